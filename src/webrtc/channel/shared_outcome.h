#pragma once
// One asynchronous outcome that several callers await: the first succeed() or fail() settles it and
// later ones are ignored. wait() may be called any number of times, before or after settling.
// UI thread only.
#include <QFuture>
#include <QPromise>

#include <QCoroFuture>
#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace qf {

template <typename T>
class SharedOutcome {
 public:
  SharedOutcome() : state_(std::make_shared<State>()) {
    state_->promise.start();
    state_->future = state_->promise.future();
  }

  bool isDone() const { return state_->done; }
  bool succeeded() const { return state_->done && !state_->failure; }

  void succeed(T value) {
    if (state_->done) return;
    state_->value.emplace(std::move(value));
    settle();
  }
  void fail(std::exception_ptr failure) {
    if (state_->done) return;
    state_->failure = std::move(failure);
    settle();
  }

  QCoro::Task<T> wait() const {
    auto state = state_;
    if (!state->done) co_await state->future;
    if (state->failure) std::rethrow_exception(state->failure);
    // QCoro 0.8 moves from a non-const lvalue given to co_return: every waiter gets its own copy.
    T copy = *state->value;
    co_return copy;
  }

  bool sameAs(const SharedOutcome &other) const { return state_ == other.state_; }

 private:
  struct State {
    QPromise<void> promise;
    QFuture<void> future;
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
  };

  void settle() {
    state_->done = true;
    state_->promise.finish();
  }

  std::shared_ptr<State> state_;
};

// The value of an operation that has no result.
struct OperationDone {};
using SharedVoidOutcome = SharedOutcome<OperationDone>;

}  // namespace qf
