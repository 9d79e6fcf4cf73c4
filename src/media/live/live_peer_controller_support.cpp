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

QCoro::Task<> sendAfterLive(std::optional<SharedOperation<>> previous, QPointer<LiveSignalingPort> port,
                            LiveSignalingMessage message) {
  if (previous) {
    auto waiting = awaitIgnoringLiveFailure(previous->result());
    co_await std::move(waiting);
  }
  if (!port) throw std::runtime_error("The signaling port is closed.");
  auto sending = port->send(std::move(message));
  co_await std::move(sending);
}

}  // namespace qf::live_peer_detail
