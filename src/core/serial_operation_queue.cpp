#include "core/serial_operation_queue.h"

namespace qf {

SerialOperationQueue::SerialOperationQueue() : state_(std::make_shared<State>()) {}

QCoro::Task<> SerialOperationQueue::awaitTurn(std::shared_ptr<QFuture<void>> previous) {
  if (previous) {
    co_await *previous;
  } else {
    // Never start inside run() itself, even on an idle queue.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  }
}

void SerialOperationQueue::settle(State &state, QPromise<void> &promise, const std::shared_ptr<QFuture<void>> &gate) {
  // The tail bookkeeping runs before the caller sees the result, so an idle queue is idle by then.
  if (state.tail == gate) state.tail.reset();
  promise.finish();
}

QCoro::Task<> SerialOperationQueue::drainUntilIdle() {
  auto state = state_;
  while (auto tail = state->tail) {
    co_await *tail;
    if (!state->tail || state->tail == tail) co_return;
  }
}

}  // namespace qf
