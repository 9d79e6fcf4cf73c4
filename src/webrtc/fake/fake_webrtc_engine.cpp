/*
 * Answers channel calls from what a test has set up. Each call is recorded first, then either
 * parked in its method's queue until the test settles it, or answered by the method's handler, or
 * with null when there is none. Replies and platform errors set by the test are stored as
 * handlers, so the latest setting for a method wins.
 */
#include "webrtc/fake/fake_webrtc_engine.h"

#include <stdexcept>
#include <utility>

namespace qf {

QCoro::Task<Json> FakeWebRtcEngine::invokeMethod(QString method, Json arguments) {
  calls_.push_back({method, arguments});
  // Holding takes precedence over a handler, which is not run for a held call even after it is
  // settled.
  if (held_.contains(method)) {
    SharedOperation<Json> reply;
    // The queued copy shares its outcome with the one awaited here, so settling the copy resumes
    // this call.
    pending_[method].push_back(reply);
    auto result = reply.result();
    co_return co_await std::move(result);
  }
  auto handler = handlers_.find(method);
  if (handler == handlers_.end()) co_return Json(nullptr);
  co_return handler->second(arguments);
}

void FakeWebRtcEngine::setReply(const QString &method, Json reply) {
  handlers_[method] = [reply](const Json &) { return reply; };
}

void FakeWebRtcEngine::setPlatformError(const QString &method, std::string code, std::optional<std::string> message,
                                        Json details) {
  handlers_[method] = [code, message, details](const Json &) -> Json {
    throw WebRtcPlatformException(code, message, details);
  };
}

std::size_t FakeWebRtcEngine::pendingCount(const QString &method) const {
  auto it = pending_.find(method);
  return it == pending_.end() ? 0 : it->second.size();
}

void FakeWebRtcEngine::completePending(const QString &method, Json reply) {
  // A method that never had a held call throws std::out_of_range here; a drained queue throws the
  // logic_error below.
  auto &queue = pending_.at(method);
  if (queue.empty()) throw std::logic_error("no pending reply");
  auto operation = queue.front();
  // Removed before it is settled, so a caller resumed at once can queue another call without
  // disturbing this one.
  queue.pop_front();
  operation.succeed(std::move(reply));
}

void FakeWebRtcEngine::failPending(const QString &method, std::exception_ptr failure) {
  auto &queue = pending_.at(method);
  if (queue.empty()) throw std::logic_error("no pending reply");
  auto operation = queue.front();
  queue.pop_front();
  operation.fail(std::move(failure));
}

std::vector<FakeWebRtcEngine::Call> FakeWebRtcEngine::callsOf(const QString &method) const {
  std::vector<Call> matching;
  for (const auto &call : calls_) {
    if (call.method == method) matching.push_back(call);
  }
  return matching;
}

std::vector<QString> FakeWebRtcEngine::methods() const {
  std::vector<QString> names;
  for (const auto &call : calls_) names.push_back(call.method);
  return names;
}

}  // namespace qf
