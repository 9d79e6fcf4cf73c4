/*
 * Races an engine call against a timer over one shared outcome: each holds a copy, and the first
 * to settle it decides what the caller gets.
 */
#include "webrtc/channel/timed_invoke.h"

#include "core/async/shared_operation.h"
#include "webrtc/channel/webrtc.h"

#include <QTimer>

#include <utility>

namespace qf {

namespace {

// Text and arguments are taken by value because this coroutine can outlive the caller's frame
// after a time-out.
QCoro::Task<> runInto(WebRTC *webrtc, QString method, Json arguments, SharedOperation<Json> outcome) {
  try {
    Json reply = co_await webrtc->invokeMethod(std::move(method), std::move(arguments));
    outcome.succeed(std::move(reply));
  } catch (...) {
    outcome.fail(std::current_exception());
  }
}

}  // namespace

QCoro::Task<Json> invokeWithTimeout(WebRTC &webrtc, QString method, Json arguments, std::chrono::milliseconds timeout) {
  SharedOperation<Json> outcome;
  // A reply does not cancel the timer; it still fires, too late to matter.
  QTimer::singleShot(timeout, [outcome]() mutable { outcome.fail(std::make_exception_ptr(WebRtcTimeoutException())); });
  auto running = runInto(&webrtc, std::move(method), std::move(arguments), outcome);
  Q_UNUSED(running);  // the runner catches everything; a late reply settles nothing
  auto result = outcome.result();
  co_return co_await std::move(result);
}

}  // namespace qf
