#pragma once
// One peer connection of the engine on webrtcbin (max-bundle, RTCP multiplexed, DTLS-SRTP), with
// the transceivers, senders and receivers the channel protocol names. Transceivers are the
// engine's own records, bound to webrtcbin's transceivers in m-line order when an offer is created
// or a remote offer is applied, so that senders added before the remote offer still meet its
// m-lines. Received media is decoded into track hubs. All methods run on the UI thread; webrtcbin's
// signals are marshalled to it, and events leave through the `emitEvent` callback. This class owns
// the pipeline; SDP reading, statistics, the bandwidth estimate and sender parameters are the
// pure units beside it.
#include "core/strict_json.h"
#include "webrtc/engine/engine_error.h"
#include "webrtc/engine/gst_holders.h"
#include "webrtc/engine/gst_ice_transport_watch.h"
#include "webrtc/engine/gst_peer_transceiver.h"
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/gst_receive_branch.h"
#include "webrtc/engine/media_track_hub.h"
#include "webrtc/engine/receiver_reports.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qf::gst {

class GstPeerConnection : public std::enable_shared_from_this<GstPeerConnection> {
 public:
  using EventSink = std::function<void(const Json &event)>;
  using Options = ReceiveOptions;

  // Throws EngineError for an unusable configuration.
  // Silence on every ICE transport that counts as a lost path: received video arrives many times a
  // second; a connection that only sends still hears the receiver's reports every few seconds.
  static constexpr std::chrono::milliseconds kSilentPathWithVideo{5000};
  static constexpr std::chrono::milliseconds kSilentPathWithoutVideo{15000};

  static std::shared_ptr<GstPeerConnection> create(QString id, QObject *context, const Json &configuration,
                                                   Options options, EventSink emitEvent);
  ~GstPeerConnection();

  const QString &id() const { return id_; }

  QCoro::Task<Json> createOffer(Json constraints);
  QCoro::Task<Json> createAnswer(Json constraints);
  QCoro::Task<> setLocalDescription(Json description);
  QCoro::Task<> setRemoteDescription(Json description);
  void addCandidate(const Json &candidate);
  // webrtcbin 1.22 has no ICE restart (an offer keeps its credentials and gathered candidates), so
  // this refuses with "ice_restart_unsupported" rather than pretend.
  void restartIce();
  // Only the configuration the connection was made with is accepted: relay servers and the
  // transport policy are fixed for its life ("set_configuration_unsupported").
  void setConfiguration(const Json &configuration);

  Json addTrack(std::shared_ptr<MediaTrackHub> track, QStringList streamIds);
  Json addTransceiver(const QString &kind, const QString &direction);
  Json getSenders() const;
  Json getTransceivers() const;
  void replaceTrack(const QString &senderId, std::shared_ptr<MediaTrackHub> track);
  bool setParameters(const QString &senderId, const Json &parameters);
  void setDirection(const QString &transceiverId, const QString &direction);
  QCoro::Task<Json> getStats(std::optional<QString> trackId);

  // Remote tracks received so far, by track id.
  const std::map<QString, RemoteTrack> &remoteTracks() const { return remoteTracks_; }
  bool setVolume(const QString &trackId, double volume);

  void close();
  bool isClosed() const { return closed_; }

 private:
  struct SignalContext;

  GstPeerConnection(QString id, QObject *context, Options options, EventSink emitEvent);
  void applyIceServers(const Json &configuration);
  void applyTransportPolicy(const Json &configuration);
  PeerTransceiver &newTransceiver(const QString &kind, const QString &direction);
  void bindTransceiver(PeerTransceiver &transceiver, int mline, std::optional<int> payloadType);
  void bindForOffer();
  void bindForRemoteOffer(const QString &sdp);
  PeerTransceiver *bySender(const QString &senderId);
  PeerTransceiver *byNative(GstWebRTCRTPTransceiver *native);
  QCoro::Task<Json> createDescription(bool offer, Json constraints);
  QCoro::Task<> setDescription(bool local, Json description);

  // Streaming-thread entry points (static: they reach this object only through posted work).
  static void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data);
  static void onPadAdded(GstElement *, GstPad *pad, gpointer data);
  static void onStateNotify(GObject *, GParamSpec *spec, gpointer data);
  void registerRemoteTrack(RemoteTrack track, std::optional<QString> mid, GstWebRTCRTPTransceiver *native);
  // Once ICE connects: watch its transports, and report a path that went silent as disconnected
  // (and connected again when packets return, or failed once its consent expired).
  void watchIcePath();
  void checkIcePath();

  QString id_;
  QObject *context_;
  Options options_;
  EventSink emitEvent_;
  GstPipeline pipeline_;
  GstElement *webrtc_ = nullptr;  // owned by the pipeline
  std::unique_ptr<SignalContext> signals_;
  std::vector<std::unique_ptr<PeerTransceiver>> transceivers_;
  std::map<QString, RemoteTrack> remoteTracks_;
  std::vector<QString> localMids_;
  std::vector<QString> remoteMids_;
  QString remoteSdp_;
  Json iceServers_;
  bool relayOnly_ = false;
  bool closed_ = false;
  IceTransportWatch iceWatch_;
  std::shared_ptr<ReceiverReportLog> receiverReports_ = std::make_shared<ReceiverReportLog>();
  std::unique_ptr<QTimer> icePathTimer_;
  // Since the first connecting: a path that never comes up fails in time.
  QElapsedTimer icePathStarted_;
  bool icePathUp_ = false;
  bool icePathLost_ = false;
  bool icePathFailed_ = false;
  int nextTransceiver_ = 0;
  int boundCount_ = 0;
};

}  // namespace qf::gst
