/*
 * Tests CameraCaptureController over a driver kept in memory, so a test decides when a camera
 * start answers and whether a start or stop fails. The fixture gives the driver to the controller
 * and keeps a plain pointer, through which a test writes the script before it makes the call
 * concerned. The driver counts its calls in a log shared with the fixture, and tests compare those
 * counts with the controller's state. Where operations must overlap, the first task stays
 * unawaited while the second call is made.
 */
#include "media/capture/camera_capture_controller.h"

#include "core/async/shared_operation.h"
#include "support/null_camera_media_driver.h"
#include "support/test_helpers.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <deque>

namespace qf {
namespace {

using testing::processUntil;

// A driver the test scripts: starts and stops answer at once, or wait until the test settles them.
class ScriptedCameraDriver : public testing::NullCameraMediaDriver {
 public:
  struct Log {
    int starts = 0;
    int stops = 0;
    std::vector<bool> startMicrophones;
  };
  // Shared, so a holder of the pointer can still read the counts after the controller has
  // destroyed the driver.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  bool holdStarts = false;
  std::deque<SharedOperation<CameraMediaDescriptor>> heldStarts;
  std::optional<std::string> startFailure;
  std::optional<std::string> stopFailure;
  CameraMediaDescriptor descriptor;

  // The selected camera is the last of three, so a switch has to wrap around. No camera label is
  // set.
  ScriptedCameraDriver() {
    descriptor.cameraDevices = {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};
    descriptor.selectedCameraDeviceId = QStringLiteral("c");
    descriptor.hasMultipleCameras = true;
    descriptor.supportsCameraSwitch = true;
    descriptor.supportsCameraSelection = true;
    descriptor.cameraSwitchReacquiresStream = true;
    descriptor.supportsMicrophoneToggle = true;
    descriptor.supportsTorch = true;
  }

  // The call is counted before the failure check, so a refused start is logged too. As this is a
  // coroutine, the exception reaches the caller through the task instead of leaving the call
  // itself.
  QCoro::Task<CameraMediaDescriptor> start(bool microphone, bool) override {
    ++log->starts;
    log->startMicrophones.push_back(microphone);
    if (startFailure) throw std::runtime_error(*startFailure);
    if (!holdStarts) {
      CameraMediaDescriptor copy = descriptor;
      co_return copy;
    }
    // The queued copy and the local one must stand for the same operation: succeed() on the queued
    // entry is what wakes the co_await below.
    SharedOperation<CameraMediaDescriptor> held;
    heldStarts.push_back(held);
    auto answer = held.result();
    CameraMediaDescriptor answered = co_await std::move(answer);
    co_return answered;
  }
  QCoro::Task<> stop() override {
    ++log->stops;
    if (stopFailure) throw std::runtime_error(*stopFailure);
    co_return;
  }
  // Accepts an id without checking it against the list, and keeps it so that
  // selectedCameraDeviceId() and later starts report it.
  QCoro::Task<CameraMediaDescriptor> selectCameraDevice(QString deviceId) override {
    CameraMediaDescriptor selected = descriptor;
    selected.selectedCameraDeviceId = deviceId;
    descriptor = selected;
    co_return selected;
  }
  // Takes a turn of the event loop, like a real engine call.
  QCoro::Task<> setTorchEnabled(bool) override {
    // The wait leaves the torch call unfinished when it returns, which gives a test time to try
    // another control meanwhile.
    auto turn = QCoro::sleepFor(std::chrono::milliseconds(10));
    co_await std::move(turn);
  }
  QCoro::Task<CameraAdvancedControlCapabilities> inspectAdvancedControls() override {
    co_return CameraAdvancedControlCapabilities{true, false, 1.0};
  }
  std::vector<CameraInputDevice> cameraDevices() const override { return descriptor.cameraDevices; }
  std::optional<QString> selectedCameraDeviceId() const override { return descriptor.selectedCameraDeviceId; }
};

class CameraCaptureControllerTest : public ::testing::Test {
 protected:
  // Declared first because members are initialised in this order and both log and controller use
  // it. The controller's unique_ptr owns the object, so this pointer must not be deleted.
  ScriptedCameraDriver *driver = new ScriptedCameraDriver;
  std::shared_ptr<ScriptedCameraDriver::Log> log = driver->log;
  CameraCaptureController controller{std::unique_ptr<CameraMediaDriver>(driver)};

  CameraCapturePhase phase() const { return controller.state().phase; }
};

// Holding the answer keeps the first start open while the second is made. One succeed() must then
// finish both tasks.
TEST_F(CameraCaptureControllerTest, TwoStartsShareOneAcquisition) {
  driver->holdStarts = true;
  auto first = controller.start();
  auto second = controller.start();
  ASSERT_TRUE(processUntil([&] { return driver->heldStarts.size() == 1; }));
  EXPECT_EQ(phase(), CameraCapturePhase::starting);
  driver->heldStarts.front().succeed(driver->descriptor);
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_EQ(log->starts, 1);
  EXPECT_EQ(phase(), CameraCapturePhase::active);
  EXPECT_EQ(controller.state().cameraLabel, std::nullopt);
  EXPECT_TRUE(controller.state().audioActive());
}

// The order matters: the pause comes while the driver's start is unanswered, and the answer comes
// afterwards. That late descriptor must not turn the phase active.
TEST_F(CameraCaptureControllerTest, ALifecyclePauseDuringStartingDiscardsTheStartAndReleasesItsStream) {
  driver->holdStarts = true;
  auto starting = controller.start();
  ASSERT_TRUE(processUntil([&] { return driver->heldStarts.size() == 1; }));
  auto pausing = controller.pauseForLifecycle();
  EXPECT_EQ(log->stops, 1);  // the cut-off runs at once
  driver->heldStarts.front().succeed(driver->descriptor);
  waitForTask(std::move(starting));
  waitForTask(std::move(pausing));
  EXPECT_EQ(phase(), CameraCapturePhase::paused);
  EXPECT_EQ(controller.state().pauseReason, CameraPauseReason::lifecycle);
  EXPECT_EQ(log->stops, 2);  // the stale start's stream was released too
}

// Both pauses can hold at once, and privacy is then the reason shown. Lifting privacy reveals the
// lifecycle pause without a new start; resuming from that one makes the second start.
TEST_F(CameraCaptureControllerTest, APrivacyReleaseDuringALifecyclePauseKeepsTheCameraOff) {
  waitForTask(controller.start());
  waitForTask(controller.setPrivacyPaused(true));
  EXPECT_EQ(controller.state().pauseReason, CameraPauseReason::privacy);
  const int stops = log->stops;
  waitForTask(controller.setPrivacyPaused(true));  // joins, no second cut-off
  EXPECT_EQ(log->stops, stops);
  waitForTask(controller.pauseForLifecycle());
  EXPECT_EQ(controller.state().pauseReason, CameraPauseReason::privacy);
  waitForTask(controller.setPrivacyPaused(false));
  EXPECT_EQ(phase(), CameraCapturePhase::paused);
  EXPECT_EQ(controller.state().pauseReason, CameraPauseReason::lifecycle);
  EXPECT_EQ(log->starts, 1);
  waitForTask(controller.resumeAfterLifecycle());
  EXPECT_EQ(phase(), CameraCapturePhase::active);
  EXPECT_EQ(log->starts, 2);
}

// The driver could not confirm the tracks stopped: the controller must not claim paused or
// stopped, and fails closed instead.
TEST_F(CameraCaptureControllerTest, APauseOrStopWhoseReleaseFailedEndsInError) {
  for (bool privacy : {true, false}) {
    SCOPED_TRACE(privacy ? "privacy pause" : "stop");
    auto *scripted = new ScriptedCameraDriver;
    CameraCaptureController local{std::unique_ptr<CameraMediaDriver>(scripted)};
    waitForTask(local.start());
    // Set once the start is done, so the failure hits the release under test.
    scripted->stopFailure = "Camera capture release could not be confirmed.";
    EXPECT_THROW(waitForTask(privacy ? local.setPrivacyPaused(true) : local.stop()), std::runtime_error);
    EXPECT_EQ(local.state().phase, CameraCapturePhase::error);
    EXPECT_EQ(local.state().errorMessage, QStringLiteral("Camera capture release could not be confirmed."));
    EXPECT_EQ(local.state().failure, CameraCaptureFailure::unknown);
    EXPECT_GE(scripted->log->stops, 2);  // the cut-off, then the fail-closed stop
  }
}

// Retry does nothing before a failure and restarts after one, while a stopped controller stays
// stopped when started again. The failure text names both NotFoundError and a microphone, and must
// count as a missing camera.
TEST_F(CameraCaptureControllerTest, StartFailuresAreClassifiedAndRetryOnlyRunsInError) {
  waitForTask(controller.retry());
  EXPECT_EQ(log->starts, 0);
  driver->startFailure = "Unable to getUserMedia: NotFoundError microphone";
  waitForTask(controller.start());
  EXPECT_EQ(phase(), CameraCapturePhase::error);
  EXPECT_EQ(controller.state().failure, CameraCaptureFailure::noCamera);
  EXPECT_EQ(log->stops, 1);  // failed closed
  driver->startFailure.reset();
  waitForTask(controller.retry());
  EXPECT_EQ(phase(), CameraCapturePhase::active);
  waitForTask(controller.stop());
  EXPECT_EQ(phase(), CameraCapturePhase::stopped);
  waitForTask(controller.start());
  EXPECT_EQ(phase(), CameraCapturePhase::stopped);
}

TEST(CameraCaptureFailureTest, ClassifiesByTheFirstMatchingRule) {
  struct Case {
    const char *text;
    CameraCaptureFailure failure;
  };
  // Order decides for a text that fits two rules: "NotFound microphone" is a missing camera, while
  // a microphone that is not ready is noMicrophone. "Already IN USE" shows that capitals match
  // too.
  const std::vector<Case> cases{
      {"NotAllowedError: Permission denied", CameraCaptureFailure::permissionDenied},
      {"NotFound microphone", CameraCaptureFailure::noCamera},
      {"No camera video track was created for ideal-720p.", CameraCaptureFailure::noCamera},
      {"The microphone is not ready", CameraCaptureFailure::noMicrophone},
      {"Device busy", CameraCaptureFailure::deviceBusy},
      {"Already IN USE", CameraCaptureFailure::deviceBusy},
      {"Not implemented here", CameraCaptureFailure::unsupported},
      {"Something odd", CameraCaptureFailure::unknown},
  };
  for (const auto &entry : cases) EXPECT_EQ(classifyCameraCaptureFailure(entry.text), entry.failure) << entry.text;
  EXPECT_EQ(cameraCaptureFailureText(std::nullopt),
            QStringLiteral("Camera Mode could not start. Check device permissions and try again."));
}

TEST_F(CameraCaptureControllerTest, ControlsSwitchByListOrderAndRefuseWhileAnotherRuns) {
  waitForTask(controller.start());
  EXPECT_TRUE(waitForTask(controller.switchCamera()));  // "c" was last: wraps to "a"
  EXPECT_EQ(controller.state().selectedCameraDeviceId, QStringLiteral("a"));
  // Left unawaited so the torch call is still in its 10 ms wait when the next control comes. That
  // one is refused rather than queued, and the first still ends with the torch on.
  auto torch = controller.setTorchEnabled(true);
  EXPECT_FALSE(waitForTask(controller.setTorchEnabled(false)));  // a control is running
  EXPECT_TRUE(waitForTask(std::move(torch)));
  EXPECT_TRUE(controller.state().torchEnabled);
  // The scripted driver would take this id, so the refusal comes from the controller.
  EXPECT_FALSE(waitForTask(controller.selectCameraDevice(QStringLiteral("unknown"))));
}

// Changing the microphone while idle only records the choice: no start is made, and the later one
// passes false to the driver.
TEST_F(CameraCaptureControllerTest, MicrophoneChoiceWhileIdleIsUsedByTheNextStart) {
  waitForTask(controller.setMicrophoneEnabled(false));
  EXPECT_FALSE(controller.state().microphoneEnabled);
  EXPECT_EQ(log->starts, 0);
  waitForTask(controller.start());
  EXPECT_EQ(log->startMicrophones, std::vector<bool>{false});
  EXPECT_FALSE(controller.state().audioActive());
}

// The state is copied after the start and compared whole at the end. After dispose() a stop and a
// privacy pause still finish without throwing, but they may not change a field.
TEST_F(CameraCaptureControllerTest, DisposeFreezesTheState) {
  waitForTask(controller.start());
  const CameraCaptureState before = controller.state();
  controller.dispose();
  waitForTask(controller.stop());
  waitForTask(controller.setPrivacyPaused(true));
  EXPECT_FALSE(waitForTask(controller.switchCamera()));
  EXPECT_EQ(controller.state(), before);
}

}  // namespace
}  // namespace qf
