#pragma once
// Waits for the next emission of one signal, with an optional time-out. It resumes its waiter
// exactly once, on a later turn of the event loop: a second emission, a late timer or the sender's
// destruction after the first end changes nothing, and a destroyed sender ends the wait instead of
// leaving it hanging. QCoro's own signal awaiter resumes through a queued connection, so a second
// emission queued before the first is delivered reaches an awaiter that no longer exists.
// The wait starts when nextSignal() is called, not when its task is awaited. UI thread only.
#include <QMetaObject>
#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

namespace qf {

enum class SignalWait { emitted, timedOut, senderDestroyed };

// A time-out that never elapses.
inline constexpr std::chrono::milliseconds kWaitForever{-1};

namespace detail {

class OnceSignalAwaiter {
 public:
  // Connects the awaited signal to the callback it is given and returns the connection.
  using Connect = std::function<QMetaObject::Connection(std::function<void()> onEmitted)>;

  OnceSignalAwaiter(QObject *sender, Connect connect, std::chrono::milliseconds timeout);

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> waiter);
  SignalWait await_resume() const noexcept;

 private:
  struct State;
  static void finish(const std::shared_ptr<State> &state, SignalWait outcome);
  std::shared_ptr<State> state_;
};

}  // namespace detail

// A negative `timeout` waits for ever; a null sender counts as destroyed.
template <typename Sender, typename Signal>
QCoro::Task<SignalWait> nextSignal(Sender *sender, Signal signal, std::chrono::milliseconds timeout = kWaitForever) {
  detail::OnceSignalAwaiter awaiter(
      sender,
      [sender, signal](std::function<void()> onEmitted) {
        return QObject::connect(sender, signal, sender, [onEmitted = std::move(onEmitted)] { onEmitted(); });
      },
      timeout);
  co_return co_await awaiter;
}

}  // namespace qf
