#include "live/contract/live_peer_authorization.h"

namespace qf {

QString LivePeerAuthorization::toString() const {
  auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
  return QStringLiteral("LivePeerAuthorization(liveView: ") + flag(liveView) + QStringLiteral(", talk: ") + flag(talk) +
         QStringLiteral(", cameraControl: ") + flag(cameraControl) + QStringLiteral(", receiveAudio: ") +
         flag(receiveAudio) + QStringLiteral(")");
}

}  // namespace qf
