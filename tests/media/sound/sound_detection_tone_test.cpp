// The whole sound path on the real engine: the test microphone's tone (or silence) is measured by
// the engine's level monitor, and a loud tone saves one camera frame as evidence.
#include "media/capture/camera_capture_controller.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/sound/sound_detection_factory.h"

#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

// Gives the event callback a finished task to return, as it has nothing to save.
QCoro::Task<> storedNowhere() { co_return; }

struct ToneRun {
  std::vector<SoundDetectionEvent> events;
  std::vector<SoundDetectionFailure> errors;
};

// Every object here refers to ones declared above it, so the order of declaration matters for
// teardown. `listen` is an upper bound: waiting ends at the first event or error, and silence uses
// all of it.
ToneRun listenTo(double toneVolume, std::chrono::milliseconds listen) {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  // Fixes the picture size that the loud test later expects of its evidence.
  configuration.testCameraMaximumSize = std::pair{640, 480};
  configuration.testToneVolume = toneVolume;
  GstWebRtcEngine engine{configuration};
  WebRTC webrtc{engine};
  auto controller = createCameraCaptureController(webrtc);
  waitForTask(controller->start());
  EXPECT_EQ(controller->state().phase, CameraCapturePhase::active);
  QTemporaryDir frames;
  WebRtcFrameCaptureCoordinator::Seams seams;
  const QString path = frames.path();
  // Frame files go to a temporary directory that is removed when this function returns.
  seams.temporaryDirectory = [path]() { return path; };
  WebRtcFrameCaptureCoordinator coordinator(seams);
  ToneRun run;
  auto detector = createSoundDetectionEngine(
      *controller, webrtc, coordinator,
      SoundDetectionConfig::forSensitivity(CameraSoundSensitivity::balanced, 60, 134217728),
      [&run](SoundDetectionEvent event) {
        run.events.push_back(event);
        return storedNowhere();
      },
      [&run](const SoundDetectionException &error) { run.errors.push_back(error.failure()); });
  waitForTask(detector->start());
  processUntil([&] { return !run.events.empty() || !run.errors.empty(); }, listen);
  // The detector goes first, while the camera and microphone it listens to are still running; the
  // last pump lets queued teardown work finish.
  waitForTask(detector->dispose());
  waitForTask(controller->stop());
  controller->dispose();
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  return run;
}

TEST(SoundDetectionToneTest, ALoudToneRaisesASoundEventWithACameraFrame) {
  const ToneRun run = listenTo(0.8, std::chrono::seconds(10));
  EXPECT_TRUE(run.errors.empty());
  // Exactly one, although the tone keeps sounding: listening ends with the first event, and ten
  // seconds are too short for the engine to re-arm.
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].evidenceFormat, MotionEncodedImageFormat::png);
  EXPECT_EQ(QImage::fromData(run.events[0].evidence, "PNG").size(), QSize(640, 480));
}

TEST(SoundDetectionToneTest, SilenceRaisesNothing) {
  // Runs the full two seconds, since neither an event nor an error is expected to end it early.
  const ToneRun run = listenTo(0.0, std::chrono::seconds(2));
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(run.errors.empty());
}

}  // namespace
}  // namespace qf
