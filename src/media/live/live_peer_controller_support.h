#pragma once
// Small steps the live peer controller's sources share: fixed-message failures, error
// classification, clean-up waits that swallow failures and the ordered send of one message.
#include "core/async/shared_operation.h"
#include "live/contract/live_peer_authorization.h"
#include "live/contract/live_signaling_port.h"

#include <QPointer>

#include <exception>
#include <optional>

namespace qf::live_peer_detail {

[[noreturn]] void throwLivePeer(LivePeerFailure failure, const char *message);
// The failure of a LivePeerException, else `fallback`.
LivePeerFailure failureOfLiveError(const std::exception_ptr &error, LivePeerFailure fallback);
// Awaits a task and swallows its failure: clean-up never fails.
QCoro::Task<> awaitIgnoringLiveFailure(QCoro::Task<> task);
// Sends once the previous send of the queue has ended, whatever its outcome.
QCoro::Task<> sendAfterLive(std::optional<SharedOperation<>> previous, QPointer<LiveSignalingPort> port,
                            LiveSignalingMessage message);

}  // namespace qf::live_peer_detail
