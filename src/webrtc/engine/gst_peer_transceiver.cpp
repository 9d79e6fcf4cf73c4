/*
 * Keeps one transceiver's record in step with its media path and describes it as JSON maps. Audio
 * goes straight from the track into the sender chain's appsrc, while video passes through an
 * encoder obtained from SharedVideoEncoder. `attachTrack` builds that link and `applyEncoding`
 * adjusts it, moving video to another encoder when the key changes. `sinkToken`, `encoder` and
 * `track` together say where the current sink is registered, so the link must be detached before
 * `track` is replaced.
 */
#include "webrtc/engine/gst_peer_transceiver.h"

#include "webrtc/engine/engine_error.h"
#include "webrtc/engine/sender_parameters.h"

#include <variant>

namespace qf::gst {

// The match is exact and case-sensitive, so "SendRecv" or an empty string is rejected.
bool isTransceiverDirection(const QString &direction) {
  return direction == QLatin1String("sendrecv") || direction == QLatin1String("sendonly") ||
         direction == QLatin1String("recvonly") || direction == QLatin1String("inactive");
}

bool directionSends(const QString &direction) {
  return direction == QLatin1String("sendrecv") || direction == QLatin1String("sendonly");
}

// Any unknown string also falls through to INACTIVE, so a typo would silently stop media; check
// with `isTransceiverDirection` first.
GstWebRTCRTPTransceiverDirection nativeDirection(const QString &direction) {
  if (direction == QLatin1String("sendrecv")) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (direction == QLatin1String("sendonly")) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  if (direction == QLatin1String("recvonly")) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

Json trackMap(const MediaTrackHub &hub, bool enabled) {
  return Json{{"id", hub.id().toStdString()},
              {"label", hub.label().toStdString()},
              {"kind", hub.kind().toStdString()},
              {"enabled", enabled}};
}

// Detaching comes first, so a repeated call never leaves two sinks feeding the chain, and a call
// without a track, without a chain or on a closed connection leaves the sender unfed.
void PeerTransceiver::attachTrack(bool connectionClosed) {
  detachTrack();
  if (!track || !chain.exists() || connectionClosed) return;
  if (isVideo()) {
    feedFromEncoder(encoderSettings(encoding, true, track->width(), track->height()));
  } else {
    // The callback captures the shared flag rather than `this`, so the flag lives as long as the
    // callback does.
    auto gate = active;
    sinkToken = track->addSink(appSrcFeeder(chain.appsrc(), [gate] { return gate->load(); }));
  }
  applyEncoding();
}

void PeerTransceiver::feedFromEncoder(const EncoderSettings &settings) {
  // Taken before the current one is let go, so that an encoder this sender shares keeps running.
  auto next = SharedVideoEncoder::acquire(track, settings);
  // Must run while `encoder` still names the old encoder, because the token is only meaningful to
  // the hub that issued it.
  detachTrack();
  encoder = std::move(next);
  auto gate = active;
  sinkToken = encoder->encoded().addSink(appSrcFeeder(chain.appsrc(), [gate] { return gate->load(); }));
  chain.routeKeyFrames(encoder);
  // The receiver can only start decoding at a keyframe.
  encoder->requestKeyFrame();
}

// A set `encoder` means the token came from its encoded output; otherwise it came from the raw
// track.
void PeerTransceiver::detachTrack() {
  if (sinkToken != 0) {
    if (encoder) {
      encoder->encoded().removeSink(sinkToken);
    } else if (track) {
      track->removeSink(sinkToken);
    }
  }
  // Zero means no sink is registered, which makes a second detach harmless.
  sinkToken = 0;
  chain.routeKeyFrames(nullptr);
  encoder.reset();
}

// Relies on `encoder` being set only while `track` is, since the key comparison dereferences the
// track. Without a track the settings are computed for size 0 by 0.
void PeerTransceiver::applyEncoding() {
  const EncoderSettings settings =
      encoderSettings(encoding, isVideo(), track ? track->width() : 0, track ? track->height() : 0);
  const bool resumed = settings.active && !active->exchange(settings.active);
  chain.apply(settings);
  // Settings no other sender of the encoder has move this sender onto an encoder of its own.
  if (encoder && !(SharedVideoEncoder::keyFor(*track, settings) == encoder->key())) {
    feedFromEncoder(settings);
  } else if (encoder && resumed) {
    encoder->requestKeyFrame();  // the receiver missed the pictures in between
  }
}

bool PeerTransceiver::setParameters(const Json &parameters) {
  auto decision = acceptSenderParameters(parameters, ssrc);
  auto *accepted = std::get_if<SenderEncoding>(&decision);
  if (accepted == nullptr) return false;  // the channel answers every refusal with false
  encoding = std::move(accepted->encoding);
  degradationPreference = accepted->degradationPreference;
  applyEncoding();
  return true;
}

// The refusal throws before anything is written, so the native and recorded directions stay as
// they were. For example, "recvonly" to "sendrecv" without a chain throws, while "inactive" is
// accepted. Before binding, only the record changes.
void PeerTransceiver::setDirection(const QString &newDirection) {
  if (native) {
    if (directionSends(newDirection) && !chain.exists()) {
      failEngine("unsupported_direction_change", "This transceiver was negotiated without a sender.");
    }
    g_object_set(native.get(), "direction", nativeDirection(newDirection), nullptr);
  }
  direction = newDirection;
}

Json PeerTransceiver::senderMap(const QString &cname) const {
  const Json trackValue = track ? trackMap(*track, track->enabled()) : Json::object();
  const Json parameters = senderRtpParameters({senderId, cname, kind, payload, encoding, degradationPreference});
  return Json{
      {"senderId", senderId.toStdString()}, {"ownsTrack", true}, {"rtpParameters", parameters}, {"track", trackValue}};
}

Json PeerTransceiver::receiverMap(const std::map<QString, RemoteTrack> &remoteTracks) const {
  Json trackValue;
  auto remote = remoteTracks.find(receivedTrackId);
  if (remote != remoteTracks.end()) {
    trackValue = trackMap(*remote->second.hub, true);
  } else {
    trackValue = Json{{"id", (receiverId + QStringLiteral("-track")).toStdString()},
                      {"label", "remote"},
                      {"kind", kind.toStdString()},
                      {"enabled", true}};
  }
  return Json{
      {"receiverId", receiverId.toStdString()}, {"track", trackValue}, {"rtpParameters", receiverRtpParameters()}};
}

Json PeerTransceiver::transceiverMap(const QString &cname, const std::map<QString, RemoteTrack> &remoteTracks) const {
  Json map{{"transceiverId", id.toStdString()}, {"direction", direction.toStdString()}};
  if (native) {
    GTextHolder mid;
    g_object_get(native.get(), "mid", mid.out(), nullptr);
    // The key is left out, not set to null, while webrtcbin has assigned no mid.
    if (mid) map["mid"] = std::string(mid.get());
  }
  map["sender"] = senderMap(cname);
  map["receiver"] = receiverMap(remoteTracks);
  return map;
}

}  // namespace qf::gst
