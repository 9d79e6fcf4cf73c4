#pragma once
// The application-side handle of one native peer connection with its senders and transceivers.
// Every operation is one engine call keyed by the peer connection's identifier; every event arrives
// on the connection's own event stream, subscribed at construction and cancelled by dispose. The
// owner sets the five callbacks after creation and clears them before closing. UI thread only.
#include "core/strict_json.h"
#include "webrtc/channel/media_stream_native.h"
#include "webrtc/channel/rtc_rtp_parameters.h"
#include "webrtc/channel/webrtc_event_routes.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class WebRTC;

enum class RTCPeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class RTCIceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed, Count };

// Any text outside the known values reads as Closed.
RTCPeerConnectionState rtcPeerConnectionStateFromText(const QString &text);
RTCIceConnectionState rtcIceConnectionStateFromText(const QString &text);

struct RTCSessionDescription {
  QString sdp;
  QString type;
  Json toMap() const;
};

struct RTCIceCandidate {
  std::optional<QString> candidate;
  std::optional<QString> sdpMid;
  std::optional<qint64> sdpMLineIndex;
  Json toMap() const;
};

struct RTCTrackEvent {
  std::vector<MediaStreamPtr> streams;
  MediaStreamTrackPtr track;
};

struct StatsReport {
  QString id;
  QString type;
  double timestamp = 0;
  Json values;
};

class RTCRtpSenderNative {
 public:
  RTCRtpSenderNative(WebRTC &webrtc, QString peerConnectionId, QString senderId, MediaStreamTrackPtr track,
                     RTCRtpParameters parameters);
  // Sender map: "senderId", "ownsTrack", "rtpParameters", "track" (an empty map for none). The
  // track is always built with owner "local".
  static std::shared_ptr<RTCRtpSenderNative> fromMap(WebRTC &webrtc, const QString &peerConnectionId, const Json &map);

  const QString &peerConnectionId() const { return peerConnectionId_; }
  const QString &senderId() const { return senderId_; }
  const MediaStreamTrackPtr &track() const { return track_; }
  const RTCRtpParameters &parameters() const { return parameters_; }

  // Wrapped. With no track the engine receives an empty "trackId".
  QCoro::Task<> replaceTrack(MediaStreamTrackPtr track);
  // Wrapped. True only when the engine answered exactly {"result": true}; the sender then keeps
  // the given parameters.
  QCoro::Task<bool> setParameters(RTCRtpParameters parameters);
  QCoro::Task<std::vector<StatsReport>> getStats();

 private:
  WebRTC *webrtc_;
  QString peerConnectionId_;
  QString senderId_;
  MediaStreamTrackPtr track_;
  RTCRtpParameters parameters_;
};

using RTCRtpSenderPtr = std::shared_ptr<RTCRtpSenderNative>;

class RTCRtpTransceiverNative {
 public:
  RTCRtpTransceiverNative(WebRTC &webrtc, QString peerConnectionId, QString transceiverId,
                          TransceiverDirection direction, std::optional<QString> mid, RTCRtpSenderPtr sender);
  static std::shared_ptr<RTCRtpTransceiverNative> fromMap(WebRTC &webrtc, const QString &peerConnectionId,
                                                          const Json &map);

  const QString &transceiverId() const { return transceiverId_; }
  TransceiverDirection direction() const { return direction_; }
  const std::optional<QString> &mid() const { return mid_; }
  const RTCRtpSenderPtr &sender() const { return sender_; }

  QCoro::Task<> setDirection(TransceiverDirection direction);

 private:
  WebRTC *webrtc_;
  QString peerConnectionId_;
  QString transceiverId_;
  TransceiverDirection direction_;
  std::optional<QString> mid_;
  RTCRtpSenderPtr sender_;
};

using RTCRtpTransceiverPtr = std::shared_ptr<RTCRtpTransceiverNative>;

class RTCPeerConnectionNative : public QObject {
  Q_OBJECT

 public:
  RTCPeerConnectionNative(WebRTC &webrtc, QString peerConnectionId);
  ~RTCPeerConnectionNative() override;

  const QString &peerConnectionId() const { return peerConnectionId_; }
  const std::vector<MediaStreamPtr> &remoteStreams() const { return remoteStreams_; }
  std::optional<RTCIceConnectionState> iceConnectionState() const { return iceConnectionState_; }
  std::optional<RTCPeerConnectionState> connectionState() const { return connectionState_; }

  std::function<void(const RTCIceCandidate &)> onIceCandidate;
  std::function<void(RTCPeerConnectionState)> onConnectionState;
  std::function<void(RTCIceConnectionState)> onIceConnectionState;
  std::function<void(const RTCTrackEvent &)> onTrack;
  std::function<void(const MediaStreamPtr &)> onAddStream;

  QCoro::Task<RTCSessionDescription> createOffer(Json constraints);
  QCoro::Task<RTCSessionDescription> createAnswer(Json constraints);
  QCoro::Task<> setLocalDescription(RTCSessionDescription description);
  QCoro::Task<> setRemoteDescription(RTCSessionDescription description);
  QCoro::Task<> addCandidate(RTCIceCandidate candidate);
  QCoro::Task<> restartIce();
  // Passes the platform error through unchanged so the caller can read its code.
  QCoro::Task<> setConfiguration(Json configuration);
  QCoro::Task<RTCRtpSenderPtr> addTrack(MediaStreamTrackPtr track, MediaStreamPtr stream);
  QCoro::Task<RTCRtpTransceiverPtr> addTransceiver(RTCRtpMediaType kind, TransceiverDirection direction);
  QCoro::Task<std::vector<RTCRtpSenderPtr>> getSenders();
  QCoro::Task<std::vector<RTCRtpTransceiverPtr>> getTransceivers();
  QCoro::Task<> close();
  // Cancels the event subscription, then releases the native connection (platform errors pass).
  QCoro::Task<> dispose();

 private:
  Json base() const;
  void onEvent(const Json &event);
  void handleEvent(const Json &event);
  MediaStreamPtr remoteStream(const QString &streamId, bool create);

  WebRTC *webrtc_;
  QString peerConnectionId_;
  WebRtcEventRoute route_;
  std::vector<MediaStreamPtr> remoteStreams_;
  std::optional<RTCIceConnectionState> iceConnectionState_;
  std::optional<RTCPeerConnectionState> connectionState_;
};

// The factory of the engine's peer connections and empty local streams.
class RTCFactoryNative {
 public:
  static Json defaultConstraints();
  // An empty constraints map is replaced by the default constraints.
  static QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>> createPeerConnection(WebRTC &webrtc, Json configuration,
                                                                                    Json constraints);
  static QCoro::Task<MediaStreamPtr> createLocalMediaStream(WebRTC &webrtc, QString label);
};

}  // namespace qf
