#pragma once
// One asynchronous operation whose result several callers await, each getting its own copy. It runs
// to its end whatever happens to its waiters: one that stops waiting (a time-out) leaves it running,
// and its settle callback and settle signal still fire when it ends. The first settle wins; the
// callback runs before any waiter resumes, and waiters resume on a later turn of the event loop.
// Copies share one operation. UI thread only.
#include <QFuture>
#include <QPromise>

#include <QCoroFuture>
#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qf {

template <typename T = void>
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

  // An operation not yet settled: run() gives it its work, or succeed() and fail() settle it by hand.
  // Its settle signal exists from here on, so it can be registered before the work starts.
  SharedOperation() : state_(std::make_shared<State>()) { state_->settled.start(); }

  // Starts the work of an operation made with the default constructor; call at most once.
  template <typename Start>
  void run(Start start, SettleCallback onSettled = {}) {
    state_->onSettled = std::move(onSettled);
    QCoro::Task<T> task;
    try {
      task = start();
    } catch (...) {
      settle(*state_, std::nullopt, std::current_exception());
      return;
    }
    // Runs detached: it never throws, and owns what it needs through the shared state.
    drive(state_, std::move(task));
  }

  // Settle by hand; once settled, later calls are ignored.
  template <typename U = T>
  requires(!std::is_void_v<U>) void succeed(U value) { settle(*state_, Stored(std::move(value)), nullptr); }
  template <typename U = T>
  requires std::is_void_v<U>
  void succeed() { settle(*state_, Stored{}, nullptr); }
  void fail(std::exception_ptr failure) { settle(*state_, std::nullopt, std::move(failure)); }

  QFuture<void> settledFuture() const { return state_->settled.future(); }
  bool isSettled() const { return state_->done; }
  bool succeeded() const { return state_->done && !state_->failure; }
  bool sameAs(const SharedOperation &other) const { return state_ == other.state_; }
  // How many copies and waiters share the operation; tests use it to see that nothing is left
  // holding one that may never settle.
  long holderCount() const { return state_.use_count(); }

  // The operation's value (a copy for each caller) or its failure.
  QCoro::Task<T> result() const { return resultOf(state_); }

 private:
  struct State {
    QPromise<void> settled;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr failure;
    SettleCallback onSettled;
  };

  static QCoro::Task<T> resultOf(std::shared_ptr<State> state) {
    if (!state->done) {
      auto settled = state->settled.future();
      co_await settled;
    }
    if (state->failure) std::rethrow_exception(state->failure);
    if constexpr (!std::is_void_v<T>) {
      // QCoro 0.8 moves from a non-const lvalue given to co_return: hand it a copy of its own.
      T copy = *state->value;
      co_return copy;
    }
  }

  static void settle(State &state, std::optional<Stored> value, std::exception_ptr failure) {
    if (state.done) return;
    state.value = std::move(value);
    state.failure = std::move(failure);
    state.done = true;
    if (auto callback = std::move(state.onSettled)) {
      state.onSettled = nullptr;
      callback(state.failure != nullptr);
    }
    state.settled.finish();
  }

  static QCoro::Task<> drive(std::shared_ptr<State> state, QCoro::Task<T> task) {
    std::optional<Stored> value;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        value.emplace();
      } else {
        value.emplace(co_await std::move(task));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    settle(*state, std::move(value), std::move(failure));
  }

  std::shared_ptr<State> state_;
};

// Waits until `settled` completes or `bound` has passed; true when the time ran out first. The
// awaited work is never cancelled: it goes on, and whoever owns it still sees its end.
QCoro::Task<bool> settledWithin(QFuture<void> settled, std::chrono::milliseconds bound);

template <typename T>
QCoro::Task<bool> settledWithin(const SharedOperation<T> &operation, std::chrono::milliseconds bound) {
  return settledWithin(operation.settledFuture(), bound);
}

}  // namespace qf
