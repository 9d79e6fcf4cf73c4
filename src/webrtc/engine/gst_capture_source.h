#pragma once
// A local capture track: a camera (v4l2src) or microphone (pulsesrc), or a test pattern
// (videotestsrc, audiotestsrc) where the configuration or the machine has no device, converted to
// the engine's raw formats (BGRx video, S16 mono 48 kHz audio) and pushed into the track's hub.
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/media_track_hub.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qf::gst {

struct VideoCaptureRequest {
  int width = 640;
  int height = 480;
  int frameRate = 30;
  std::optional<QString> devicePath;  // v4l2 device; none: the default device
  bool testPattern = false;
  // The test pattern's scene: a dark room (three levels above black) with one light of 2 × 2 pixels
  // just off its centre, instead of the moving ball.
  bool darkRoom = false;
  // The test pattern's ball carries each picture's number along its bottom edge
  // (gst_frame_number_strip.h), so that a picture tells which moment of the camera it shows.
  bool frameNumbers = false;
};

struct AudioCaptureRequest {
  std::optional<QString> device;  // pulse source name
  bool testPattern = false;
  double testToneVolume = 0.3;  // the test pattern's sine volume; 0 is silence
};

class GstCaptureSource {
 public:
  // Builds the pipeline; throws std::runtime_error when it cannot be built.
  static std::unique_ptr<GstCaptureSource> video(const VideoCaptureRequest &request,
                                                 std::shared_ptr<MediaTrackHub> hub);
  static std::unique_ptr<GstCaptureSource> audio(const AudioCaptureRequest &request,
                                                 std::shared_ptr<MediaTrackHub> hub);
  ~GstCaptureSource();

  // Starts capturing. `firstSample` and `failed` are called once, on the UI thread through
  // `context`, whichever comes first.
  void start(QObject *context, std::function<void()> firstSample, std::function<void(QString)> failed);
  void stop();
  const std::shared_ptr<MediaTrackHub> &hub() const { return hub_; }

 private:
  GstCaptureSource(GstPipeline pipeline, std::shared_ptr<MediaTrackHub> hub);

  GstPipeline pipeline_;
  std::shared_ptr<MediaTrackHub> hub_;
  std::shared_ptr<std::atomic<bool>> reported_;
};

}  // namespace qf::gst
