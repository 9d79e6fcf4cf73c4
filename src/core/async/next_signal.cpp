#include "core/async/next_signal.h"

#include <QTimer>

namespace qf::detail {

struct OnceSignalAwaiter::State {
  std::coroutine_handle<> waiter;
  QMetaObject::Connection emitted;
  QMetaObject::Connection destroyed;
  std::unique_ptr<QTimer> timer;
  bool done = false;
  SignalWait outcome = SignalWait::senderDestroyed;
};

OnceSignalAwaiter::OnceSignalAwaiter(QObject *sender, Connect connect, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()) {
  if (!sender) {
    state_->done = true;
    return;
  }
  // The connections and the timer hold the state; finishing drops them all, which ends the cycle.
  auto state = state_;
  state->emitted = connect([state] { finish(state, SignalWait::emitted); });
  state->destroyed =
      QObject::connect(sender, &QObject::destroyed, [state] { finish(state, SignalWait::senderDestroyed); });
  if (timeout.count() >= 0) {
    state->timer = std::make_unique<QTimer>();
    state->timer->setSingleShot(true);
    QObject::connect(state->timer.get(), &QTimer::timeout, [state] { finish(state, SignalWait::timedOut); });
    state->timer->start(timeout);
  }
}

bool OnceSignalAwaiter::await_ready() const noexcept { return state_->done; }

void OnceSignalAwaiter::await_suspend(std::coroutine_handle<> waiter) { state_->waiter = waiter; }

SignalWait OnceSignalAwaiter::await_resume() const noexcept { return state_->outcome; }

void OnceSignalAwaiter::finish(const std::shared_ptr<State> &state, SignalWait outcome) {
  if (state->done) return;
  state->done = true;
  state->outcome = outcome;
  QObject::disconnect(state->emitted);
  QObject::disconnect(state->destroyed);
  if (state->timer) {
    // This may run inside the timer's own timeout: let the loop delete it.
    state->timer->stop();
    state->timer.release()->deleteLater();
  }
  // Resume from the loop, never from inside the sender's emission; a wait that ended before its
  // coroutine suspended (impossible on one thread, kept safe anyway) is seen by await_ready.
  QTimer::singleShot(0, [state] {
    if (auto waiter = std::exchange(state->waiter, nullptr)) waiter.resume();
  });
}

}  // namespace qf::detail
