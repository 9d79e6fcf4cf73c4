#include "webrtc/channel/timed_invoke.h"

#include "webrtc/channel/shared_outcome.h"
#include "webrtc/channel/webrtc.h"

#include <QTimer>

#include <utility>

namespace qf {

namespace {

QCoro::Task<> runInto(WebRTC *webrtc, QString method, Json arguments, SharedOutcome<Json> outcome) {
  try {
    Json reply = co_await webrtc->invokeMethod(std::move(method), std::move(arguments));
    outcome.succeed(std::move(reply));
  } catch (...) {
    outcome.fail(std::current_exception());
  }
}

}  // namespace

QCoro::Task<Json> invokeWithTimeout(WebRTC &webrtc, QString method, Json arguments, std::chrono::milliseconds timeout) {
  SharedOutcome<Json> outcome;
  QTimer::singleShot(timeout, [outcome]() mutable {
    outcome.fail(std::make_exception_ptr(WebRtcTimeoutException()));
  });
  auto running = runInto(&webrtc, std::move(method), std::move(arguments), outcome);
  Q_UNUSED(running);  // the runner catches everything; a late reply settles nothing
  co_return co_await outcome.wait();
}

}  // namespace qf
