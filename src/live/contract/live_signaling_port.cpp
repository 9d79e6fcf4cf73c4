/*
 * Turns the enums and records of the signalling contract into text and reads common facts out of
 * the camera-control variant. A request's command follows from which alternative the variant
 * holds, and the printed forms spell it through the same name functions that callers use. Those
 * forms put a fixed marker in place of command ids and ICE servers, so the values themselves stay
 * out of the text.
 */
#include "live/contract/live_signaling_port.h"

namespace qf {

QString liveSignalingStatusName(LiveSignalingStatus status) {
  switch (status) {
    case LiveSignalingStatus::connecting: return QStringLiteral("connecting");
    case LiveSignalingStatus::connected: return QStringLiteral("connected");
    case LiveSignalingStatus::reconnecting: return QStringLiteral("reconnecting");
    case LiveSignalingStatus::disconnected: return QStringLiteral("disconnected");
    case LiveSignalingStatus::failed: return QStringLiteral("failed");
    case LiveSignalingStatus::peerRejoined: return QStringLiteral("peerRejoined");
  }
  // Reached only by a value outside the enumerators and gives a null QString. With no default
  // case, a compiler that checks enum switches can report a new enumerator left out here.
  return {};
}

QString liveVideoProfileName(LiveVideoProfile profile) {
  switch (profile) {
    case LiveVideoProfile::saver: return QStringLiteral("saver");
    case LiveVideoProfile::balanced: return QStringLiteral("balanced");
    case LiveVideoProfile::full: return QStringLiteral("full");
  }
  return {};
}

// A missing mid and an empty mid give the same text. Generation 2 with candidate "c", mid "0" and
// line index 0 gives "2|c|0|0"; without mid and index it gives "2|c||".
QString LiveIceCandidate::identity() const {
  return QString::number(iceGeneration) + QLatin1Char('|') + candidate + QLatin1Char('|') + sdpMid.value_or(QString()) +
         QLatin1Char('|') + (sdpMLineIndex ? QString::number(*sdpMLineIndex) : QString());
}

QString remoteCameraControlCommandName(RemoteCameraControlCommand command) {
  switch (command) {
    case RemoteCameraControlCommand::switchLens: return QStringLiteral("switchLens");
    case RemoteCameraControlCommand::setTorch: return QStringLiteral("setTorch");
    case RemoteCameraControlCommand::setSensorZoom: return QStringLiteral("setSensorZoom");
    case RemoteCameraControlCommand::setVideoQuality: return QStringLiteral("setVideoQuality");
  }
  return {};
}

QString remoteCameraControlStatusName(RemoteCameraControlStatus status) {
  switch (status) {
    case RemoteCameraControlStatus::applied: return QStringLiteral("applied");
    case RemoteCameraControlStatus::rejected: return QStringLiteral("rejected");
    case RemoteCameraControlStatus::unsupported: return QStringLiteral("unsupported");
    case RemoteCameraControlStatus::failed: return QStringLiteral("failed");
  }
  return {};
}

RemoteCameraControlCommand remoteCameraControlCommandOf(const RemoteCameraControlRequest &request) {
  // One overload per alternative and no generic one, so a new request type fails to compile until
  // it gets a command.
  struct Visitor {
    RemoteCameraControlCommand operator()(const SwitchRemoteCameraLensRequest &) const {
      return RemoteCameraControlCommand::switchLens;
    }
    RemoteCameraControlCommand operator()(const SetRemoteCameraTorchRequest &) const {
      return RemoteCameraControlCommand::setTorch;
    }
    RemoteCameraControlCommand operator()(const SetRemoteCameraSensorZoomRequest &) const {
      return RemoteCameraControlCommand::setSensorZoom;
    }
    RemoteCameraControlCommand operator()(const SetRemoteCameraVideoQualityRequest &) const {
      return RemoteCameraControlCommand::setVideoQuality;
    }
  };
  return std::visit(Visitor{}, request);
}

const QString &remoteCameraControlCommandIdOf(const RemoteCameraControlRequest &request) {
  // The written return type matters: plain deduction would make the lambda return a copy and leave
  // this function with a dangling reference. The result points into the request and lives no
  // longer than it.
  return std::visit([](const auto &r) -> const QString & { return r.commandId; }, request);
}

QString printedRemoteCameraControlRequest(const RemoteCameraControlRequest &request) {
  // Same order as the alternatives of RemoteCameraControlRequest, because the variant index picks
  // the name: index 1 is the torch request.
  static constexpr const char *kClassNames[] = {"SwitchRemoteCameraLensRequest", "SetRemoteCameraTorchRequest",
                                                "SetRemoteCameraSensorZoomRequest",
                                                "SetRemoteCameraVideoQualityRequest"};
  return QLatin1String(kClassNames[request.index()]) + QStringLiteral("(command: ") +
         remoteCameraControlCommandName(remoteCameraControlCommandOf(request)) +
         QStringLiteral(", commandId: [REDACTED])");
}

QString RemoteCameraControlResult::toString() const {
  return QStringLiteral("RemoteCameraControlResult(command: ") + remoteCameraControlCommandName(command) +
         QStringLiteral(", status: ") + remoteCameraControlStatusName(status) +
         QStringLiteral(", commandId: [REDACTED])");
}

QString LiveIceConfigurationProposalEvent::toString() const {
  return QStringLiteral(
             "LiveIceConfigurationProposalEvent(leaseRevision: %1, iceGeneration: %2, iceServers: [REDACTED])")
      .arg(leaseRevision)
      .arg(iceGeneration);
}

}  // namespace qf
