#pragma once
// The engine's record of one transceiver of a peer connection: its ids and direction, the track
// its sender sends and the encoding applied to it, the webrtcbin transceiver and sender chain once
// bound, the remote track received on it and the sender's bandwidth estimate. It also answers
// with the sender, receiver and transceiver maps of the channel protocol. UI thread.
#include "core/strict_json.h"
#include "webrtc/engine/bandwidth_estimate.h"
#include "webrtc/engine/gst_holders.h"
#include "webrtc/engine/gst_receive_branch.h"
#include "webrtc/engine/gst_sender_chain.h"
#include "webrtc/engine/gst_shared_video_encoder.h"
#include "webrtc/engine/media_track_hub.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <memory>

namespace qf::gst {

bool isTransceiverDirection(const QString &direction);
bool directionSends(const QString &direction);
GstWebRTCRTPTransceiverDirection nativeDirection(const QString &direction);

struct PeerTransceiver {
  QString id;
  QString kind;
  QString direction;
  QString senderId;
  QString receiverId;
  QStringList streamIds;
  guint32 ssrc = 0;
  int payload = 0;
  std::shared_ptr<MediaTrackHub> track;
  int sinkToken = 0;                            // on the track (audio) or the encoder (video)
  std::shared_ptr<SharedVideoEncoder> encoder;  // video, while the track is fed
  GstRef<GstWebRTCRTPTransceiver> native;       // once bound
  GstSenderChain chain;                         // once bound with a sending direction
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  Json encoding;  // the applied encoding
  QString degradationPreference = QStringLiteral("balanced");
  QString receivedTrackId;  // the remote track on this transceiver, once media arrived
  SenderBandwidthEstimate estimate;

  bool isVideo() const { return kind == QLatin1String("video"); }

  // Feeds the track into the sender chain (when both exist and the connection is open).
  void attachTrack(bool connectionClosed);
  void detachTrack();
  // Feeds the sender from the shared encoder of those settings (video).
  void feedFromEncoder(const EncoderSettings &settings);
  void applyEncoding();
  // Refusals leave everything as it was and return false.
  bool setParameters(const Json &parameters);
  // Throws EngineError when a bound transceiver without a sender chain is asked to send.
  void setDirection(const QString &newDirection);

  Json senderMap(const QString &cname) const;
  Json receiverMap(const std::map<QString, RemoteTrack> &remoteTracks) const;
  Json transceiverMap(const QString &cname, const std::map<QString, RemoteTrack> &remoteTracks) const;
};

// A track as the channel's maps show it.
Json trackMap(const MediaTrackHub &hub, bool enabled);

}  // namespace qf::gst
