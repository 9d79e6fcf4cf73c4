/*
 * Turns one outbound live payload into the signalling message that carries it, by visiting the
 * payload variant with one overload for each kind. Descriptions, candidates and hangups are copied
 * field by field, while control payloads pass through the camera-control translations and are
 * stamped with the relay session. The caller picks whether ICE generations go on the wire and owns
 * the returned message.
 */
#include "pairing/live/live_signaling_outbound.h"

#include "pairing/live/live_camera_control_wire.h"

#include <optional>
#include <variant>

namespace qf {

namespace wire = live_camera_control_wire;

// The relay session is not checked here, so a caller sending a control payload must pass a real
// one; the other payloads do not use it.
std::unique_ptr<SignalingMessage> liveSignalingMessageOf(const LiveSignalingPayload &payload,
                                                         const QString &relaySession, LiveIceGenerationOnWire ice) {
  // There is no catch-all overload, so a payload kind added to the variant fails to compile until
  // it is handled here.
  struct Visitor {
    const QString &relay;
    bool carried;
    std::unique_ptr<SignalingMessage> operator()(const LiveDescriptionMessage &m) const {
      // An omitted generation is an empty optional, not 0: generation 3 goes out as 3 when carried
      // and as no value otherwise.
      const SessionDescriptionFields f{m.description.sdp,
                                       carried ? std::optional<qint64>(m.description.iceGeneration) : std::nullopt};
      if (m.description.type == LiveSdpType::offer) return std::make_unique<OfferMessage>(OfferFields{f});
      return std::make_unique<AnswerMessage>(AnswerFields{f});
    }
    std::unique_ptr<SignalingMessage> operator()(const LiveIceMessage &m) const {
      return std::make_unique<IceMessage>(
          IceFields{m.candidate.candidate, m.candidate.sdpMid, m.candidate.sdpMLineIndex,
                    carried ? std::optional<qint64>(m.candidate.iceGeneration) : std::nullopt});
    }
    std::unique_ptr<SignalingMessage> operator()(const LiveHangupMessage &m) const {
      return std::make_unique<HangupMessage>(HangupFields{m.reason});
    }
    std::unique_ptr<SignalingMessage> operator()(const LiveRemoteControlCommandMessage &m) const {
      ControlCommandFields f;
      // Control messages are scoped by the relay's session id, not by the live session id the
      // payload was sent under.
      f.sessionId = relay;
      f.commandId = remoteCameraControlCommandIdOf(m.request);
      f.operation = wire::networkCommand(remoteCameraControlCommandOf(m.request));
      // At most one of these three tests matches, so the message holds just the field its
      // operation needs. A torch request sets enabled and leaves zoom and profile unset; a lens
      // switch sets none of them.
      if (const auto *torch = std::get_if<SetRemoteCameraTorchRequest>(&m.request)) f.enabled = torch->enabled;
      if (const auto *zoom = std::get_if<SetRemoteCameraSensorZoomRequest>(&m.request)) f.zoom = zoom->zoom;
      if (const auto *quality = std::get_if<SetRemoteCameraVideoQualityRequest>(&m.request)) {
        f.profile = wire::networkProfile(quality->profile);
      }
      return std::make_unique<CameraControlCommandMessage>(std::move(f));
    }
    std::unique_ptr<SignalingMessage> operator()(const LiveRemoteControlResultMessage &m) const {
      return std::make_unique<CameraControlResultMessage>(ControlResultFields{
          relay, m.result.commandId, wire::networkCommand(m.result.command), wire::networkStatus(m.result.status)});
    }
    std::unique_ptr<SignalingMessage> operator()(const LiveRemoteControlCapabilitiesMessage &m) const {
      ControlCapabilitiesFields f;
      f.sessionId = relay;
      for (const auto command : m.availableCommands) f.availableCommands.insert(wire::networkCommand(command));
      return std::make_unique<CameraControlCapabilitiesMessage>(std::move(f));
    }
  };
  // The visitor keeps a reference to relaySession, which is sound because the visit ends before
  // this function returns.
  return std::visit(Visitor{relaySession, ice == LiveIceGenerationOnWire::carried}, payload);
}

}  // namespace qf
