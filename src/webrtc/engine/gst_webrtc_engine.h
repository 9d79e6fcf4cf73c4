#pragma once
// The WebRTC engine of the desktop application, on GStreamer 1.22: peer connections on webrtcbin,
// local capture (camera and microphone, or test patterns), texture renderers that deliver BGRx
// pictures as QImage, the MP4 recorder with release receipts and the local audio level monitor,
// all behind the engine channel's methods and events. Lives on the UI thread; GStreamer's own
// threads reach it only through queued invocations.
#include "core/strict_json.h"
#include "webrtc/channel/webrtc_engine_channel.h"

#include <QString>

#include <map>
#include <memory>

namespace qf {

namespace gst {
class GstPeerConnection;
class GstCaptureSource;
class GstMediaRecorder;
class GstAudioLevelMeter;
class MediaTrackHub;
}  // namespace gst

struct GstWebRtcEngineConfiguration {
  enum class CaptureSource {
    automatic,     // the machine's camera and microphone; test patterns where it has none
    devices,       // v4l2src and pulsesrc only
    testPatterns,  // videotestsrc and audiotestsrc only
  };
  CaptureSource captureSource = CaptureSource::automatic;
  // Received audio is played on the default output; off, it is decoded and discarded.
  bool audioOutput = true;
};

class GstWebRtcEngine : public WebRtcEngineChannel {
  Q_OBJECT

 public:
  explicit GstWebRtcEngine(GstWebRtcEngineConfiguration configuration = {}, QObject *parent = nullptr);
  ~GstWebRtcEngine() override;

  QCoro::Task<Json> invokeMethod(QString method, Json arguments) override;

  // Objects the engine still holds, for checks that everything was released.
  int peerConnectionCount() const { return static_cast<int>(peers_.size()); }
  int localTrackCount() const { return static_cast<int>(tracks_.size()); }
  int rendererCount() const { return static_cast<int>(renderers_.size()); }
  static int livePipelineCount();

 private:
  struct LocalTrack;
  struct LocalStream;
  struct Renderer;
  struct Recorder;
  struct ReleasedRecorder;

  QCoro::Task<Json> dispatch(QString method, Json arguments);
  QCoro::Task<Json> getUserMedia(Json constraints);
  Json getSources();
  std::shared_ptr<gst::GstPeerConnection> peer(const Json &arguments);
  std::shared_ptr<gst::MediaTrackHub> findTrack(const QString &trackId, const QString &owner = QString());
  void setRendererSource(Renderer &renderer, std::shared_ptr<gst::MediaTrackHub> hub);
  QCoro::Task<Json> startRecorder(Json arguments);
  QCoro::Task<Json> stopRecorder(Json arguments);
  Json startLevelMonitor(const Json &arguments);
  Json captureFrame(const Json &arguments);
  void disposeTrack(const QString &trackId);
  bool useTestPatterns();

  GstWebRtcEngineConfiguration configuration_;
  std::optional<bool> testPatterns_;
  std::map<QString, std::shared_ptr<gst::GstPeerConnection>> peers_;
  std::map<QString, std::unique_ptr<LocalTrack>> tracks_;
  std::map<QString, LocalStream> streams_;
  std::map<qint64, std::unique_ptr<Renderer>> renderers_;
  std::map<qint64, std::unique_ptr<Recorder>> recorders_;
  std::map<qint64, std::unique_ptr<ReleasedRecorder>> released_;
  std::map<QString, std::unique_ptr<gst::GstAudioLevelMeter>> monitors_;
  qint64 nextTexture_ = 1;
  qint64 nextPeer_ = 1;
};

}  // namespace qf
