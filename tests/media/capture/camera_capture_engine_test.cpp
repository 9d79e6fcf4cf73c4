// The capture controller over the real engine, whose test patterns stand in for a camera and a
// microphone: no hardware is needed.
#include "media/capture/camera_capture_controller.h"
#include "media/capture/webrtc_camera_media_driver.h"
#include "media/frame_capture/frame_capture_coordinator.h"

#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

GstWebRtcEngineConfiguration testPatterns(std::optional<std::pair<int, int>> maximumSize = std::nullopt) {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  configuration.testCameraMaximumSize = maximumSize;
  return configuration;
}

TEST(CameraCaptureEngineTest, CapturesPausesForPrivacyWithTheTracksStoppedAndResumes) {
  GstWebRtcEngine engine{testPatterns()};
  WebRTC webrtc{engine};
  auto controller = createCameraCaptureController(webrtc);
  waitForTask(controller->start());
  ASSERT_EQ(controller->state().phase, CameraCapturePhase::active) << controller->state().errorMessage->toStdString();
  EXPECT_EQ(controller->state().cameraLabel, QStringLiteral("Test camera"));
  auto stream = controller->localStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->getVideoTracks().size(), 1u);
  EXPECT_EQ(stream->getAudioTracks().size(), 1u);
  EXPECT_EQ(stream->getVideoTracks()[0]->getSettings()["width"], 1280);
  EXPECT_EQ(engine.localTrackCount(), 2);

  // One frame of the live camera, through the coordinator, into a private directory.
  QTemporaryDir frames;
  WebRtcFrameCaptureCoordinator::Seams seams;
  const QString framePath = frames.path();
  seams.temporaryDirectory = [framePath]() { return framePath; };
  WebRtcFrameCaptureCoordinator coordinator(seams);
  QByteArray frame;
  ASSERT_TRUE(processUntil([&] {
    try {
      frame = waitForTask(
          coordinator.capture(WebRtcFrameCaptureCoordinator::kDetectionFrameLimitBytes, stream->getVideoTracks()[0]));
      return true;
    } catch (const std::exception &) {
      return false;
    }
  }));
  EXPECT_EQ(QImage::fromData(frame, "PNG").size(), QSize(1280, 720));

  waitForTask(controller->setPrivacyPaused(true));
  EXPECT_EQ(controller->state().phase, CameraCapturePhase::paused);
  EXPECT_EQ(controller->state().pauseReason, CameraPauseReason::privacy);
  EXPECT_EQ(engine.localTrackCount(), 0);  // the engine holds no capture track any more
  EXPECT_EQ(controller->localStream(), nullptr);

  waitForTask(controller->setPrivacyPaused(false));
  EXPECT_EQ(controller->state().phase, CameraCapturePhase::active);
  EXPECT_EQ(engine.localTrackCount(), 2);

  waitForTask(controller->stop());
  EXPECT_EQ(controller->state().phase, CameraCapturePhase::stopped);
  EXPECT_EQ(engine.localTrackCount(), 0);
  controller->dispose();
  processUntil([] { return false; }, std::chrono::milliseconds(50));
}

// A camera that cannot deliver 720p: the ideal request comes back smaller, the mandatory 720p and
// 540p requests are refused, and the 480p profile verifies.
TEST(CameraCaptureEngineTest, FallsBackToTheProfileTheCameraDelivers) {
  GstWebRtcEngine engine{testPatterns(std::pair{640, 480})};
  WebRTC webrtc{engine};
  WebRtcCameraMediaDriver driver(webrtc);
  const auto descriptor = waitForTask(driver.start(false, false));
  EXPECT_EQ(descriptor.cameraLabel, QStringLiteral("Test camera"));
  ASSERT_TRUE(driver.localStream());
  const Json settings = driver.localStream()->getVideoTracks()[0]->getSettings();
  EXPECT_EQ(settings["width"], 640);
  EXPECT_EQ(settings["height"], 480);
  EXPECT_TRUE(driver.localStream()->getAudioTracks().empty());
  EXPECT_EQ(engine.localTrackCount(), 1);  // the refused deliveries were released
  waitForTask(driver.close());
  EXPECT_EQ(engine.localTrackCount(), 0);
}

}  // namespace
}  // namespace qf
