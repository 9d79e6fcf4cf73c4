#include "media/live/live_peer_controller_support.h"

namespace qf::live_peer_detail {

[[noreturn]] void throwLivePeer(LivePeerFailure failure, const char *message) {
  throw LivePeerException(failure, message);
}

LivePeerFailure failureOfLiveError(const std::exception_ptr &error, LivePeerFailure fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const LivePeerException &exception) {
    return exception.failure();
  } catch (...) {
    return fallback;
  }
}

// Awaits a task and swallows its failure: clean-up never fails.
QCoro::Task<> awaitIgnoringLiveFailure(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

QString printedLivePeerError(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const LivePeerException &) {
    // It has no printed form of its own: the failure tells the cause.
    return QStringLiteral("LivePeerException");
  } catch (const std::exception &exception) {
    return QString::fromUtf8(exception.what());
  } catch (...) {
    return QStringLiteral("Unknown live session error");
  }
}

}  // namespace qf::live_peer_detail
