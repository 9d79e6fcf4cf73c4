// Probe operations of the signalling codec.
#include "network/signaling/signaling_message_codec.h"
#include "probe/probe_registry.h"

namespace qf::probe {
namespace {

// Decodes one signalling frame with the shared codec and, for a kind that has an outbound form,
// encodes a local copy of the message again, so the answer shows both what was read and what would
// be written.
QF_PROBE_OPERATION("signaling.decode", [](const Json &request) -> Json {
  const QString frame = requireQString(request, "frame");
  const SignalingMessageCodec &codec = SignalingMessageCodec::shared();
  try {
    const auto message = codec.decode(frame);
    Json origin = nullptr;
    if (message->origin()) {
      origin = Json{{"deviceId", message->origin()->deviceId.toStdString()},
                    {"role", pairingRoleName(message->origin()->role).toStdString()}};
    }
    // Only the relay sends peer-ready and error: they have no outbound form.
    const bool serverOnly =
        message->kind() == SignalingMessageType::peerReady || message->kind() == SignalingMessageType::error;
    // Stays null for peerReady and error, so a null wire beside ok true means the kind is not
    // encoded, not that decoding failed.
    Json wire = nullptr;
    if (!serverOnly) wire = codec.encode(*message->localCopy()).toStdString();
    return Json{{"ok", true}, {"type", message->type().toStdString()}, {"origin", origin}, {"wire", wire}};
  } catch (const SignalingProtocolException &failure) {
    return Json{{"ok", false}, {"code", failure.code()}};
  }
});

}  // namespace
}  // namespace qf::probe
