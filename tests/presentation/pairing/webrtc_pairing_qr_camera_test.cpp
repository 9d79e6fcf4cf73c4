// The QR scanner's camera over the real engine with its test source: pictures reach the scanner while
// it runs, a stop or a release gives every capture track and renderer back to the engine, a stop
// during a start leaves nothing running, and a machine without a camera is told apart.
#include "presentation/pairing/webrtc_pairing_qr_camera.h"

#include "../applock/app_lock_rig.h"
#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/pairing/pairing_qr_scanner_screen.h"
#include "support/screen_text.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_device_list.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono;
using testing::processUntil;

// Runs the task to its end and turns a camera exception into its error code, so a test can compare
// outcomes as plain values. An empty result means the task finished without throwing. Another
// exception type is not caught here and fails the test that called it.
std::optional<PairingQrCameraError> qrCameraFailureOf(QCoro::Task<> task) {
  try {
    waitForTask(std::move(task));
  } catch (const PairingQrCameraException &error) {
    return error.error();
  }
  return std::nullopt;
}

class WebRtcPairingQrCameraTest : public ::testing::Test {
 protected:
  // Declared before webrtc_, which is built from it: members are destroyed in reverse order, so
  // the engine outlives its user.
  GstWebRtcEngine engine_{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc_{engine_};
};

TEST_F(WebRtcPairingQrCameraTest, HandsOnTheEnginesPicturesWhileRunningAndGivesEverythingBack) {
  auto camera = webRtcPairingQrCameras(webrtc_)();
  int frames = 0;
  QSize size;
  QObject::connect(camera.get(), &PairingQrCamera::frameReady, [&](const QImage &frame) {
    ++frames;
    size = frame.size();
  });
  // The second round proves that a stop is not final: the same camera object starts again and
  // delivers pictures.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    waitForTask(camera->start());
    EXPECT_TRUE(camera->state().running);
    EXPECT_FALSE(camera->state().starting);
    EXPECT_EQ(camera->state().torchOn, std::nullopt);
    EXPECT_EQ(engine_.localTrackCount(), 1);
    // The counter runs on across both rounds, so the wait is relative to it: if round one ended at
    // 7 frames, round two waits for 10.
    const int seen = frames;
    ASSERT_TRUE(processUntil([&] { return frames >= seen + 3; }, seconds(20)));
    EXPECT_EQ(size, QSize(1280, 720));
    // The test camera has no torch.
    EXPECT_EQ(qrCameraFailureOf(camera->toggleTorch()), PairingQrCameraError::unsupported);

    waitForTask(camera->stop());
    EXPECT_FALSE(camera->state().running);
    EXPECT_EQ(engine_.localTrackCount(), 0);
    const int stoppedAt = frames;
    // The condition is never true, so this just runs the event loop for 200 ms. A picture still on
    // its way after the stop would be counted here and break the next check.
    processUntil([] { return false; }, milliseconds(200));
    EXPECT_EQ(frames, stoppedAt);
  }
  waitForTask(camera->release());
  EXPECT_EQ(engine_.rendererCount(), 0);
  // Release, unlike stop, is final: a later start fails instead of opening the camera again.
  EXPECT_EQ(qrCameraFailureOf(camera->start()), PairingQrCameraError::other);
}

TEST_F(WebRtcPairingQrCameraTest, AStopDuringTheStartLeavesNothingRunning) {
  auto camera = webRtcPairingQrCameras(webrtc_)();
  // The task is kept without waiting for it, so the checks below see the camera halfway through
  // its start.
  auto starting = camera->start();
  EXPECT_TRUE(camera->state().starting);
  EXPECT_EQ(qrCameraFailureOf(camera->start()), PairingQrCameraError::alreadyStarting);
  waitForTask(camera->stop());
  // The overtaken start ends normally: being stopped is not reported to its caller as an error.
  EXPECT_EQ(qrCameraFailureOf(std::move(starting)), std::nullopt);
  EXPECT_FALSE(camera->state().running);
  EXPECT_FALSE(camera->state().starting);
  EXPECT_EQ(engine_.localTrackCount(), 0);
  waitForTask(camera->release());
  EXPECT_EQ(engine_.rendererCount(), 0);
}

TEST(WebRtcPairingQrCameraDevicesTest, AMachineWithoutACameraIsUnsupported) {
  // The engine below uses the real devices, so a machine that has a camera cannot show the
  // unsupported case.
  if (gst::hasVideoSourceDevice()) GTEST_SKIP() << "this machine has a camera";
  GstWebRtcEngine engine({GstWebRtcEngineConfiguration::CaptureSource::devices, false});
  WebRTC webrtc(engine);
  auto camera = webRtcPairingQrCameras(webrtc)();
  EXPECT_EQ(qrCameraFailureOf(camera->start()), PairingQrCameraError::unsupported);
  EXPECT_FALSE(camera->state().running);
  EXPECT_FALSE(camera->state().starting);
  EXPECT_EQ(engine.localTrackCount(), 0);
  waitForTask(camera->release());
}

TEST_F(WebRtcPairingQrCameraTest, TheScannerReadsTheEnginesPicturesAndClosingGivesTheCameraBack) {
  testing::AppLockRig lock(false);
  waitForTask(lock.controller->initialize());
  auto *screen = new PairingQrScannerScreen(webRtcPairingQrCameras(webrtc_)(), milliseconds(2000));
  auto scope = std::make_unique<AppLockAccessScope>(lock.controller.get(), screen);
  scope->resize(480, 800);
  scope->show();
  // The test picture holds no code: the scanner decodes frame after frame and hints to hold still.
  ASSERT_TRUE(processUntil([&] { return screen->statusMessage().has_value(); }, seconds(30)));
  EXPECT_EQ(*screen->statusMessage(), QString::fromUtf8(scanner_messages::kUnreadableFrames));
  EXPECT_EQ(engine_.localTrackCount(), 1);
  scope.reset();
  // Both counts are polled because the camera's stop and release are asynchronous and may end
  // after the scope is gone.
  EXPECT_TRUE(processUntil([&] { return engine_.localTrackCount() == 0 && engine_.rendererCount() == 0; }, seconds(5)));
}

}  // namespace
}  // namespace qf
