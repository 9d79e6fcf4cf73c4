#pragma once
// One peer connection of the engine on webrtcbin (max-bundle, RTCP multiplexed, DTLS-SRTP), with
// the transceivers, senders and receivers the channel protocol names. Transceivers are the
// engine's own records, bound to webrtcbin's transceivers in m-line order when an offer is created
// or a remote offer is applied, so that senders added before the remote offer still meet its
// m-lines. Received media is decoded into track hubs. All methods run on the UI thread; webrtcbin's
// signals are marshalled to it, and events leave through the `emitEvent` callback.
#include "core/strict_json.h"
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/media_track_hub.h"

#include <gst/webrtc/webrtc.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qf::gst {

// The platform errors of the engine: a code and a message (details when the call carries them).
struct EngineError {
  std::string code;
  std::string message;
};

struct RemoteTrack {
  std::shared_ptr<MediaTrackHub> hub;
  QString streamId;
  GstElement *volume = nullptr;  // audio only; owned by the pipeline
};

class GstPeerConnection : public std::enable_shared_from_this<GstPeerConnection> {
 public:
  using EventSink = std::function<void(const Json &event)>;

  struct Options {
    bool audioOutput = true;
    std::optional<QString> h264Decoder;  // element factory used for received H.264
  };

  // Throws EngineError for an unusable configuration.
  static std::shared_ptr<GstPeerConnection> create(QString id, QObject *context, const Json &configuration,
                                                   Options options, EventSink emitEvent);
  ~GstPeerConnection();

  const QString &id() const { return id_; }

  QCoro::Task<Json> createOffer(Json constraints);
  QCoro::Task<Json> createAnswer(Json constraints);
  QCoro::Task<> setLocalDescription(Json description);
  QCoro::Task<> setRemoteDescription(Json description);
  void addCandidate(const Json &candidate);
  void restartIce() { iceRestartPending_ = true; }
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
  struct Transceiver;
  struct SignalContext;

  GstPeerConnection(QString id, QObject *context, Options options, EventSink emitEvent);
  void applyIceServers(const Json &configuration);
  Transceiver &newTransceiver(const QString &kind, const QString &direction);
  void bindTransceiver(Transceiver &transceiver, int mline, std::optional<int> payloadType);
  void bindForOffer();
  void bindForRemoteOffer(const QString &sdp);
  void attachTrack(Transceiver &transceiver);
  void detachTrack(Transceiver &transceiver);
  void applyEncoding(Transceiver &transceiver);
  Json senderMap(const Transceiver &transceiver) const;
  Json receiverMap(const Transceiver &transceiver) const;
  Json transceiverMap(const Transceiver &transceiver) const;
  Transceiver *bySender(const QString &senderId);
  Transceiver *byNative(GstWebRTCRTPTransceiver *native);
  QCoro::Task<GstStructure *> awaitPromise(std::function<void(GstPromise *)> send);
  QCoro::Task<Json> createDescription(bool offer, Json constraints);
  QCoro::Task<> setDescription(bool local, Json description);

  // Streaming-thread entry points (static: they reach this object only through posted work).
  static void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data);
  static void onPadAdded(GstElement *, GstPad *pad, gpointer data);
  static void onStateNotify(GObject *, GParamSpec *spec, gpointer data);
  void registerRemoteTrack(RemoteTrack track, std::optional<QString> mid, GstWebRTCRTPTransceiver *native);

  QString id_;
  QObject *context_;
  Options options_;
  EventSink emitEvent_;
  GstPipeline pipeline_;
  GstElement *webrtc_ = nullptr;  // owned by the pipeline
  SignalContext *signals_ = nullptr;
  std::vector<std::unique_ptr<Transceiver>> transceivers_;
  std::map<QString, RemoteTrack> remoteTracks_;
  std::vector<QString> localMids_;
  std::vector<QString> remoteMids_;
  QString remoteSdp_;
  Json iceServers_;
  bool iceRestartPending_ = false;
  bool closed_ = false;
  int nextTransceiver_ = 0;
  int boundCount_ = 0;
};

}  // namespace qf::gst
