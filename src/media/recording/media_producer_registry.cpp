/*
 * Tracks producers from registration until they have finished, and closes the remaining ones
 * together. Each producer brings a close function and a completion; it leaves the list when the
 * completion succeeds, or at the end of a successful close attempt. close() shuts admission and
 * drains the list in passes, sharing one running attempt between callers. The coroutines hold the
 * state by shared pointer, so they can outlast the registry object.
 */
#include "media/recording/media_producer_registry.h"

#include <algorithm>
#include <optional>

namespace qf {

// closing is set only while a close attempt runs, and finished only after the completion has
// succeeded. The two together decide who removes the producer.
struct QuillfenceMediaProducerRegistry::Producer {
  Close close;
  std::optional<SharedOperation<>> closing;
  bool finished = false;
  // The producer's completion, mapped so that it always settles normally.
  SharedOperation<> signal;
};

struct QuillfenceMediaProducerRegistry::State {
  std::vector<std::shared_ptr<Producer>> producers;
  bool admissionClosed = false;
  std::optional<SharedOperation<>> closing;

  void remove(const std::shared_ptr<Producer> &producer) {
    producers.erase(std::remove(producers.begin(), producers.end(), producer), producers.end());
  }
};

QuillfenceMediaProducerRegistry::QuillfenceMediaProducerRegistry() : state_(std::make_shared<State>()) {}
QuillfenceMediaProducerRegistry::~QuillfenceMediaProducerRegistry() = default;

int QuillfenceMediaProducerRegistry::producerCount() const { return static_cast<int>(state_->producers.size()); }
bool QuillfenceMediaProducerRegistry::admissionClosed() const { return state_->admissionClosed; }

// Watches the completion from the start, so a producer that ends by itself leaves the list without
// being closed.
void QuillfenceMediaProducerRegistry::registerProducer(Close close, SharedOperation<> completion) {
  auto producer = std::make_shared<Producer>();
  producer->close = std::move(close);
  state_->producers.push_back(producer);
  const std::shared_ptr<State> state = state_;
  producer->signal = SharedOperation<>::start([state, producer, completion]() {
    return [](std::shared_ptr<State> s, std::shared_ptr<Producer> p, SharedOperation<> c) -> QCoro::Task<> {
      try {
        auto completed = c.result();
        co_await std::move(completed);
      } catch (...) {
        // A failed completion leaves the producer unfinished; the drain reports it.
        co_return;
      }
      p->finished = true;
      // If a close attempt is running, the removal is left to runProducerClose().
      if (!p->closing) s->remove(p);
    }(state, producer, completion);
  });
  // The signal must already be set here, because the close attempt waits on it.
  if (state_->admissionClosed) {
    closeProducer(state_, producer);
    throw MediaProducerAdmissionClosedError();
  }
}

// Joins an attempt already in progress. The member is set before run() and cleared on settling, so
// a later call can try again after a failure.
SharedOperation<> QuillfenceMediaProducerRegistry::closeProducer(std::shared_ptr<State> state,
                                                                 std::shared_ptr<Producer> producer) {
  if (producer->closing) return *producer->closing;
  SharedOperation<> operation;
  producer->closing = operation;
  operation.run([state, producer]() { return runProducerClose(state, producer); },
                [producer, operation](bool) {
                  if (producer->closing && producer->closing->sameAs(operation)) producer->closing.reset();
                });
  return operation;
}

QCoro::Task<> QuillfenceMediaProducerRegistry::runProducerClose(std::shared_ptr<State> state,
                                                                std::shared_ptr<Producer> producer) {
  bool failed = false;
  try {
    auto closing = producer->close();
    co_await std::move(closing);
  } catch (...) {
    failed = true;
  }
  // A successful close() is not enough: the producer must also have finished. The signal settles
  // normally either way, so the flag tells success from failure.
  if (!failed) {
    auto finishing = producer->signal.result();
    co_await std::move(finishing);
    failed = !producer->finished;
  }
  if (failed) throw QuillfenceMediaProducerCleanupException();
  state->remove(producer);
}

// Works in passes, so producers registered during a wait are picked up by the next one. The tried
// list gives each producer one attempt per drain; without it, a failing producer would be closed
// over and over.
QCoro::Task<> QuillfenceMediaProducerRegistry::drain(std::shared_ptr<State> state) {
  std::vector<std::shared_ptr<Producer>> tried;
  bool failed = false;
  for (;;) {
    std::vector<SharedOperation<>> pass;
    // Iterates over a copy, since a close that finishes immediately removes its producer from the
    // list.
    for (const auto &producer : std::vector<std::shared_ptr<Producer>>(state->producers)) {
      if (std::find(tried.begin(), tried.end(), producer) != tried.end()) continue;
      tried.push_back(producer);
      pass.push_back(closeProducer(state, producer));
    }
    if (pass.empty()) break;
    for (const SharedOperation<> &closing : pass) {
      try {
        auto result = closing.result();
        co_await std::move(result);
      } catch (...) {
        failed = true;
      }
    }
  }
  if (failed || !state->producers.empty()) throw QuillfenceMediaProducerCleanupException();
}

QCoro::Task<> QuillfenceMediaProducerRegistry::runClose(std::shared_ptr<State> state) {
  for (;;) {
    auto draining = drain(state);
    co_await std::move(draining);
    // A producer that arrived meanwhile is closed by its registration; drain again until none remain.
    if (state->producers.empty()) co_return;
  }
}

QCoro::Task<> QuillfenceMediaProducerRegistry::close() {
  // A local reference keeps the state alive if the registry is destroyed during the wait.
  const std::shared_ptr<State> state = state_;
  state->admissionClosed = true;
  // A copy of its own: an empty registry settles the close before run() returns.
  SharedOperation<> closing;
  if (state->closing) {
    closing = *state->closing;
  } else {
    state->closing = closing;
    closing.run([state]() { return runClose(state); },
                [state, closing](bool) {
                  // Cleared after either outcome, so a call after a failure starts a new drain.
                  if (state->closing && state->closing->sameAs(closing)) state->closing.reset();
                });
  }
  auto result = closing.result();
  co_await std::move(result);
}

}  // namespace qf
