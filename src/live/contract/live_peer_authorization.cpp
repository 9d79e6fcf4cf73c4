/*
 * Gives the text forms of live peer failures and of a session's grants. The LivePeerException
 * constructor passes the failure name to its base class, so each enumerator needs a case here to
 * be told apart from "unknown".
 */
#include "live/contract/live_peer_authorization.h"

namespace qf {

const char *livePeerFailureName(LivePeerFailure value) noexcept {
  switch (value) {
    case LivePeerFailure::connection: return "connection";
    case LivePeerFailure::localMediaUnavailable: return "localMediaUnavailable";
    case LivePeerFailure::negotiation: return "negotiation";
    case LivePeerFailure::protocol: return "protocol";
    case LivePeerFailure::signaling: return "signaling";
    case LivePeerFailure::unsupported: return "unsupported";
    case LivePeerFailure::unknown: return "unknown";
  }
  // Also covers a value outside the enumerators, so callers get a valid static string and never
  // null.
  return "unknown";
}

QString LivePeerAuthorization::toString() const {
  auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
  return QStringLiteral("LivePeerAuthorization(liveView: ") + flag(liveView) + QStringLiteral(", talk: ") + flag(talk) +
         QStringLiteral(", cameraControl: ") + flag(cameraControl) + QStringLiteral(", receiveAudio: ") +
         flag(receiveAudio) + QStringLiteral(")");
}

}  // namespace qf
