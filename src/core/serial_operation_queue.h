#pragma once
// Runs asynchronous operations one at a time, in the order they were queued. An operation always
// starts after run() has returned; its failure reaches its own caller and never blocks the
// operations behind it. This queue is the system's only mutual exclusion: an operation must never
// wait for its own queue, or that queue deadlocks. UI thread only.
#include <QFuture>
#include <QPromise>

#include <QCoroFuture>
#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class SerialOperationQueue {
 public:
  SerialOperationQueue();

  template <typename Operation>
  auto run(Operation operation) -> decltype(operation()) {
    using TaskType = decltype(operation());
    auto state = state_;
    auto previous = state->tail;
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto gate = std::make_shared<QFuture<void>>(promise->future());
    state->tail = gate;
    return runAfter<TaskType>(std::move(state), std::move(previous), std::move(promise), std::move(gate),
                              std::move(operation));
  }

  // Completes when nothing is queued, including operations added while it waited.
  QCoro::Task<> drainUntilIdle();
  bool isIdle() const { return state_->tail == nullptr; }

 private:
  struct State {
    std::shared_ptr<QFuture<void>> tail;
  };

  static QCoro::Task<> awaitTurn(std::shared_ptr<QFuture<void>> previous);
  static void settle(State &state, QPromise<void> &promise, const std::shared_ptr<QFuture<void>> &gate);

  template <typename TaskType, typename Operation>
  static TaskType runAfter(std::shared_ptr<State> state, std::shared_ptr<QFuture<void>> previous,
                           std::shared_ptr<QPromise<void>> promise, std::shared_ptr<QFuture<void>> gate,
                           Operation operation) {
    co_await awaitTurn(std::move(previous));
    std::exception_ptr failure;
    if constexpr (std::is_same_v<TaskType, QCoro::Task<void>>) {
      try {
        co_await operation();
      } catch (...) {
        failure = std::current_exception();
      }
      settle(*state, *promise, gate);
      if (failure) std::rethrow_exception(failure);
    } else {
      using Value = typename TaskType::value_type;
      std::optional<Value> value;
      try {
        value.emplace(co_await operation());
      } catch (...) {
        failure = std::current_exception();
      }
      settle(*state, *promise, gate);
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*value);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace qf
