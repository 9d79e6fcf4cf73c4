#pragma once
// Small steps the roles of the live peer controller share: fixed-message failures, error
// classification and clean-up waits that swallow failures.
#include "live/contract/live_peer_authorization.h"

#include <QString>

#include <QCoroTask>

#include <exception>

namespace qf::live_peer_detail {

[[noreturn]] void throwLivePeer(LivePeerFailure failure, const char *message);
// The failure of a LivePeerException, else `fallback`.
LivePeerFailure failureOfLiveError(const std::exception_ptr &error, LivePeerFailure fallback);
// Awaits a task and swallows its failure: clean-up never fails.
QCoro::Task<> awaitIgnoringLiveFailure(QCoro::Task<> task);
// The stable printed form of an error that ended a session.
QString printedLivePeerError(const std::exception_ptr &error);

}  // namespace qf::live_peer_detail
