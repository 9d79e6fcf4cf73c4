#pragma once
// One asynchronous operation whose result several callers await, and which runs to its end whatever
// happens to them: a caller that stops waiting (a time-out) leaves the operation running, and its
// settle signal still completes when it ends. Its settle callback runs before any waiter resumes.
// UI thread only.
#include <QFuture>
#include <QPromise>

#include <QCoroFuture>
#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace qf {

// Waits until `settled` completes or `bound` has passed; true when the time ran out first.
QCoro::Task<bool> settledWithin(QFuture<void> settled, std::chrono::milliseconds bound);

template <typename T>
class SharedOperation {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  // Called once when the operation settles, with whether it failed.
  using SettleCallback = std::function<void(bool failed)>;

  // Starts `start()` at once; a synchronous throw becomes the operation's failure.
  template <typename Start>
  static SharedOperation start(Start start, SettleCallback onSettled = {}) {
    SharedOperation operation;
    operation.run(std::move(start), std::move(onSettled));
    return operation;
  }

  // Creates the operation's settle signal first, so it can be registered before the call starts.
  SharedOperation() : state_(std::make_shared<State>()) { state_->settled.start(); }

  // Starts the operation of an object made with the default constructor; call once.
  template <typename Start>
  void run(Start start, SettleCallback onSettled = {}) {
    state_->onSettled = std::move(onSettled);
    QCoro::Task<T> task;
    try {
      task = start();
    } catch (...) {
      settle(*state_, std::current_exception());
      return;
    }
    // Runs detached: it never throws, and owns what it needs through the shared state.
    drive(state_, std::move(task));
  }

  QFuture<void> settledFuture() const { return state_->settled.future(); }
  bool isSettled() const { return state_->done; }

  // The operation's value (a copy for each caller) or its failure.
  QCoro::Task<T> result() const {
    auto state = state_;
    if (!state->done) co_await state->settled.future();
    if (state->failure) std::rethrow_exception(state->failure);
    if constexpr (!std::is_void_v<T>) {
      // QCoro 0.8 moves from a non-const lvalue given to co_return: hand it a copy of its own.
      T copy = *state->value;
      co_return copy;
    }
  }

 private:
  struct State {
    QPromise<void> settled;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr failure;
    SettleCallback onSettled;
  };

  static void settle(State &state, std::exception_ptr failure) {
    state.failure = std::move(failure);
    state.done = true;
    if (auto callback = std::move(state.onSettled)) {
      state.onSettled = nullptr;
      callback(state.failure != nullptr);
    }
    state.settled.finish();
  }

  static QCoro::Task<> drive(std::shared_ptr<State> state, QCoro::Task<T> task) {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->value.emplace();
      } else {
        state->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    settle(*state, std::move(failure));
  }

  std::shared_ptr<State> state_;
};

}  // namespace qf
