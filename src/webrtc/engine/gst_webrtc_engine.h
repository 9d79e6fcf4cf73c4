#pragma once
// The WebRTC engine of the desktop application, on GStreamer 1.22: peer connections on webrtcbin,
// local capture (camera and microphone, or test patterns), texture renderers that deliver BGRx
// pictures as QImage, the MP4 recorder with release receipts and the local audio level monitor,
// all behind the engine channel's methods and events. Lives on the UI thread; GStreamer's own
// threads reach it only through queued invocations.
#include "core/strict_json.h"
#include "webrtc/channel/webrtc_engine_channel.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qf {

namespace gst {
class GstPeerConnection;
class GstCaptureSource;
class GstMediaRecorder;
class GstAudioLevelMeter;
class GstRecorderRegistry;
class GstTextureRenderers;
class MediaTrackHub;
}  // namespace gst

struct GstWebRtcEngineConfiguration {
  enum class CaptureSource {
    automatic,     // the machine's camera and microphone; test patterns where it has none
    devices,       // v4l2src and pulsesrc only
    testPatterns,  // videotestsrc and audiotestsrc only
  };
  CaptureSource captureSource = CaptureSource::automatic;
  // Received audio is played on the first of `audioOutputs` that opens (launch descriptions: the
  // sound server's output, then the sound card's); off, it is decoded and discarded.
  bool audioOutput = true;
  std::vector<std::string> audioOutputs{"pulsesink", "alsasink"};
  // For tests only, with test patterns: the largest picture the test camera delivers (a request
  // above it gets this size, a mandatory minimum above it is refused, like a real camera), and the
  // test microphone's tone volume (0 is silence).
  std::optional<std::pair<int, int>> testCameraMaximumSize;
  double testToneVolume = 0.3;
  // For tests only, with test patterns: the test camera shows a dark room lit by one small light
  // instead of its moving ball.
  bool testCameraDarkRoom = false;
  // For tests and the development build, with test patterns: the test camera's ball carries each
  // picture's number along its bottom edge (gst_frame_number_strip.h).
  bool testCameraFrameNumbers = false;
};

class GstWebRtcEngine : public WebRtcEngineChannel {
  Q_OBJECT

 public:
  explicit GstWebRtcEngine(GstWebRtcEngineConfiguration configuration = {}, QObject *parent = nullptr);
  ~GstWebRtcEngine() override;

  // Runs the channel method of that name; an unknown name fails with "not_implemented".
  QCoro::Task<Json> invokeMethod(QString method, Json arguments) override;

  // Objects the engine still holds, for checks that everything was released.
  int peerConnectionCount() const { return static_cast<int>(peers_.size()); }
  int localTrackCount() const { return static_cast<int>(tracks_.size()); }
  int rendererCount() const;
  // Received audio tracks of every peer connection.
  QStringList remoteAudioTrackIds() const;
  static int livePipelineCount();
  // Video encoders running for senders (senders with equal settings of one track share one).
  static int videoEncoderCount();

 private:
  struct LocalTrack;
  struct LocalStream;
  using Method = QCoro::Task<Json> (GstWebRtcEngine::*)(Json arguments);
  static const std::map<std::string, Method> &methods();

  // Engine, capture and local tracks.
  QCoro::Task<Json> initialize(Json arguments);
  QCoro::Task<Json> createLocalMediaStream(Json arguments);
  QCoro::Task<Json> getUserMedia(Json arguments);
  QCoro::Task<Json> getSources(Json arguments);
  QCoro::Task<Json> mediaStreamTrackSetEnable(Json arguments);
  QCoro::Task<Json> mediaStreamTrackHasTorch(Json arguments);
  QCoro::Task<Json> mediaStreamTrackSetTorch(Json arguments);
  QCoro::Task<Json> trackDispose(Json arguments);
  QCoro::Task<Json> streamDispose(Json arguments);
  QCoro::Task<Json> captureFrame(Json arguments);
  QCoro::Task<Json> setVolume(Json arguments);
  // Renderers, recorders and level monitors.
  QCoro::Task<Json> createVideoRenderer(Json arguments);
  QCoro::Task<Json> videoRendererSetSrcObject(Json arguments);
  QCoro::Task<Json> videoRendererDispose(Json arguments);
  QCoro::Task<Json> startRecordToFile(Json arguments);
  QCoro::Task<Json> stopRecordToFile(Json arguments);
  QCoro::Task<Json> acknowledgeRecorderRelease(Json arguments);
  QCoro::Task<Json> startLocalAudioLevelMonitor(Json arguments);
  QCoro::Task<Json> stopLocalAudioLevelMonitor(Json arguments);
  // Peer connections.
  QCoro::Task<Json> createPeerConnection(Json arguments);
  QCoro::Task<Json> createOffer(Json arguments);
  QCoro::Task<Json> createAnswer(Json arguments);
  QCoro::Task<Json> setLocalDescription(Json arguments);
  QCoro::Task<Json> setRemoteDescription(Json arguments);
  QCoro::Task<Json> addCandidate(Json arguments);
  QCoro::Task<Json> restartIce(Json arguments);
  QCoro::Task<Json> setConfiguration(Json arguments);
  QCoro::Task<Json> addTrack(Json arguments);
  QCoro::Task<Json> addTransceiver(Json arguments);
  QCoro::Task<Json> getSenders(Json arguments);
  QCoro::Task<Json> getTransceivers(Json arguments);
  QCoro::Task<Json> rtpSenderReplaceTrack(Json arguments);
  QCoro::Task<Json> rtpSenderSetParameters(Json arguments);
  QCoro::Task<Json> getStats(Json arguments);
  QCoro::Task<Json> rtpTransceiverSetDirection(Json arguments);
  QCoro::Task<Json> peerConnectionClose(Json arguments);
  QCoro::Task<Json> peerConnectionDispose(Json arguments);

  Json sourceList();
  // A capture track for getUserMedia, not yet started; throws EngineError for what cannot be opened.
  std::unique_ptr<LocalTrack> openVideoTrack(const Json &video, bool test, const Json &sources);
  std::unique_ptr<LocalTrack> openAudioTrack(const Json &audio, bool test, const Json &sources);
  std::shared_ptr<gst::GstPeerConnection> peer(const Json &arguments);
  std::shared_ptr<gst::MediaTrackHub> localHub(const QString &trackId);
  std::shared_ptr<gst::MediaTrackHub> findTrack(const QString &trackId, const QString &owner = QString());
  void disposeTrack(const QString &trackId);
  bool useTestPatterns();

  GstWebRtcEngineConfiguration configuration_;
  std::optional<bool> testPatterns_;
  std::map<QString, std::shared_ptr<gst::GstPeerConnection>> peers_;
  std::map<QString, std::unique_ptr<LocalTrack>> tracks_;
  std::map<QString, LocalStream> streams_;
  std::unique_ptr<gst::GstTextureRenderers> renderers_;
  std::unique_ptr<gst::GstRecorderRegistry> recorders_;
  std::map<QString, std::unique_ptr<gst::GstAudioLevelMeter>> monitors_;
  qint64 nextPeer_ = 1;
};

}  // namespace qf
