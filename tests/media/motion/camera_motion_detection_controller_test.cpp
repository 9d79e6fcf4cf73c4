// The camera motion controller over real engines (whose sample timers never fire here): the
// phases of the switch, the camera and the configuration, the session budget across engine
// restarts, stale callbacks, failed starts and the bounded close.
#include "media/motion/camera_motion_detection_controller.h"
#include "media/motion/motion_engine_rig.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace qf {
namespace {

using namespace qf::testing;

// Tests the camera motion controller by giving it a build function that makes real engines over
// scripted frames and keeps a copy of each engine's callbacks. The sample timers are manual and
// are not fired, so a test plays the engine itself: it calls onEvent, onActivity or onError and
// then reads the controller's state. Switch, camera and configuration calls return tasks, and some
// tests start several before awaiting them to observe the phases in between. The fixture counts
// builds, forwarded events, activity and notifications, and closes the controller at teardown.
struct BuiltMotionEngine {
  MotionDetectionConfig config;
  MotionDetectionEngine::OnEvent onEvent;
  MotionDetectionEngine::OnActivity onActivity;
  MotionDetectionEngine::OnError onError;
  std::shared_ptr<ScriptedMotionFrames> frames;
};

class CameraMotionControllerTest : public ::testing::Test {
 protected:
  CameraMotionControllerTest() {
    controller_ = std::make_unique<CameraMotionDetectionController>(
        [this](MotionDetectionConfig config, MotionDetectionEngine::OnEvent onEvent,
               MotionDetectionEngine::OnActivity onActivity, MotionDetectionEngine::OnError onError) {
          return build(std::move(config), std::move(onEvent), std::move(onActivity), std::move(onError));
        },
        [this](MotionDetectionEvent event) -> QCoro::Task<> {
          // The event ends with this coroutine, so its evidence size is kept for the tests to
          // count.
          forwarded.push_back(event.readOnlyEvidenceFrame().size());
          co_return;
        },
        [this](QDateTime at) -> QCoro::Task<> {
          activity.push_back(at);
          co_return;
        });
    QObject::connect(controller_.get(), &CameraMotionDetectionController::stateChanged, [this] { ++notifications; });
  }
  // Waits for the close while the other members still exist. controller_ is declared first and
  // therefore destroyed last, after the timers and vectors that its callbacks use, so work still
  // running at that point could reach destroyed members. A test that has already closed the
  // controller closes it once more here.
  ~CameraMotionControllerTest() override { waitForTask(controller_->close()); }

  // Takes its arguments by value because a coroutine keeps such parameters in its own frame, while
  // references could outlive the caller's objects. An injected failure leaves no entry in built,
  // so built.size() counts the builds that got past it.
  QCoro::Task<std::unique_ptr<MotionDetectionEngine>> build(MotionDetectionConfig config,
                                                            MotionDetectionEngine::OnEvent onEvent,
                                                            MotionDetectionEngine::OnActivity onActivity,
                                                            MotionDetectionEngine::OnError onError) {
    if (failBuilds > 0) {
      --failBuilds;
      // Thrown inside a coroutine, so the exception is stored in the returned task and reaches the
      // controller when it awaits the build.
      throw std::runtime_error("no camera service");
    }
    auto frames = std::make_shared<ScriptedMotionFrames>();
    // The flag is copied at build time: a test has to set hangEngineClose before the controller
    // starts the engine.
    frames->hangOnClose = hangEngineClose;
    // Copies the callbacks before they are moved into the engine below. The frames are shared with
    // the engine's source, so a test can still read closed after the engine is gone.
    built.push_back({config, onEvent, onActivity, onError, frames});
    MotionDetectionEngineOptions options;
    options.createTimer = timers.factory();
    co_return std::make_unique<MotionDetectionEngine>(
        std::move(config), std::make_unique<ScriptedMotionFrameSource>(frames), std::move(onEvent),
        std::move(onActivity), std::move(onError), options);
  }

  // What the engine's commit does after saving the evidence: awaits the controller's callback.
  void commitThrough(const BuiltMotionEngine &engine, int evidenceBytes = 1000) {
    // The bytes are filler, not a PNG; their number is what counts, both against the session's
    // byte budget and in forwarded. The 12 samples in the metrics match the 4 by 3 analysis size.
    MotionDetectionEvent event(QDateTime::currentDateTimeUtc(), QByteArray(evidenceBytes, 'e'),
                               MotionEncodedImageFormat::png, 4, 3, 4, 3, 2,
                               {{QStringLiteral("full-frame"), {0.5, 12}}});
    waitForTask(engine.onEvent(std::move(event)));
  }

  const CameraMotionDetectionState &state() const { return controller_->state(); }

  std::unique_ptr<CameraMotionDetectionController> controller_;
  ManualMotionTimers timers;
  std::vector<BuiltMotionEngine> built;
  std::vector<qsizetype> forwarded;
  std::vector<QDateTime> activity;
  int notifications = 0;
  int failBuilds = 0;
  bool hangEngineClose = false;
};

// Differs from the default configuration in the event limit alone, which lets a test tell from an
// engine's limit which configuration it was built for.
MotionDetectionConfig motionConfigWithEvents(int events) {
  MotionDetectionParameters parameters;
  parameters.maximumEventsPerSession = events;
  return MotionDetectionConfig(std::move(parameters));
}

TEST_F(CameraMotionControllerTest, SwitchWaitsForTheCameraThenStartsOneEngine) {
  EXPECT_EQ(state().phase, CameraMotionPhase::disabled);
  waitForTask(controller_->setEnabled(true));
  EXPECT_EQ(state().phase, CameraMotionPhase::waitingForCamera);
  EXPECT_TRUE(built.empty());
  // Held without awaiting so that the starting phase can be seen: the call has already set it when
  // it returns, and the wait below brings it to active.
  auto activating = controller_->setCameraActive(true);
  EXPECT_EQ(state().phase, CameraMotionPhase::starting);
  waitForTask(std::move(activating));
  EXPECT_EQ(state().phase, CameraMotionPhase::active);
  EXPECT_FALSE(state().errorMessage.has_value());
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].config, MotionDetectionConfig());
  waitForTask(controller_->setEnabled(false));
  EXPECT_EQ(state().phase, CameraMotionPhase::disabled);
  EXPECT_TRUE(built[0].frames->closed) << "switching off disposes the engine";
  // Waiting, starting, active and disabled make four changes of phase, hence more than three.
  EXPECT_GT(notifications, 3);
}

TEST_F(CameraMotionControllerTest, QuickChangesBuildExactlyOneEngineForTheLastConfiguration) {
  waitForTask(controller_->setEnabled(true));
  // The three calls overlap, since none is awaited until all have been made. The limit of 5 is
  // replaced by 7 before any engine is built for it.
  auto activating = controller_->setCameraActive(true);
  auto first = controller_->applyConfirmedConfig(motionConfigWithEvents(5));
  auto second = controller_->applyConfirmedConfig(motionConfigWithEvents(7));
  waitForTask(std::move(activating));
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].config.maximumEventsPerSession(), 7);
  EXPECT_EQ(state().phase, CameraMotionPhase::active);
}

TEST_F(CameraMotionControllerTest, FailedBuildShowsTheStartMessageAndRetryTriesAgain) {
  // The first build throws and counts this down to 0, so the build made by retry succeeds.
  failBuilds = 1;
  waitForTask(controller_->setEnabled(true));
  waitForTask(controller_->setCameraActive(true));
  EXPECT_EQ(state().phase, CameraMotionPhase::error);
  EXPECT_EQ(state().errorMessage, QStringLiteral("On-device motion detection could not start."));
  EXPECT_TRUE(built.empty());
  waitForTask(controller_->retry());
  EXPECT_EQ(state().phase, CameraMotionPhase::active);
  EXPECT_EQ(built.size(), 1u);
}

TEST_F(CameraMotionControllerTest, SessionBudgetCarriesAcrossRestartsUntilRetryOrSwitch) {
  waitForTask(controller_->applyConfirmedConfig(motionConfigWithEvents(60)));
  waitForTask(controller_->setEnabled(true));
  waitForTask(controller_->setCameraActive(true));
  for (int i = 0; i < 20; ++i) commitThrough(built.back());
  EXPECT_EQ(state().committedEventCount, 20);
  EXPECT_EQ(forwarded.size(), 20u);
  waitForTask(controller_->setCameraActive(false));
  waitForTask(controller_->setCameraActive(true));
  ASSERT_EQ(built.size(), 2u);
  // The 60 allowed events less the 20 committed leave 40. The byte limit shrinks in the same way,
  // by 20 * 1000 to 134,197,728.
  EXPECT_EQ(built[1].config.maximumEventsPerSession(), 40);
  EXPECT_EQ(built[1].config.maximumEvidenceBytesPerSession(), 134'217'728 - 20 * 1000);
  // 20 + 39 = 59 events keep the engine active; the commit after the loop is the 60th and uses up
  // the budget.
  for (int i = 0; i < 39; ++i) commitThrough(built.back());
  EXPECT_EQ(state().phase, CameraMotionPhase::active);
  commitThrough(built.back());
  EXPECT_EQ(state().phase, CameraMotionPhase::error);
  EXPECT_EQ(state().errorMessage,
            QStringLiteral("This session reached its private motion-snapshot safety limit. Retry to continue."));
  EXPECT_EQ(state().committedEventCount, 60);
  // A camera restart with the budget used up builds nothing; retry resets it.
  waitForTask(controller_->setCameraActive(false));
  waitForTask(controller_->setCameraActive(true));
  EXPECT_EQ(state().phase, CameraMotionPhase::error);
  EXPECT_EQ(built.size(), 2u);
  waitForTask(controller_->retry());
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[2].config.maximumEventsPerSession(), 60);
  // Spends one event of the renewed 60. If the switch below did not restore the budget, the next
  // engine would get 59 and the comparison would fail.
  commitThrough(built.back());
  waitForTask(controller_->setEnabled(false));
  // The camera is still active, so switching on builds an engine without another camera call.
  waitForTask(controller_->setEnabled(true));
  ASSERT_EQ(built.size(), 4u);
  EXPECT_EQ(built[3].config, motionConfigWithEvents(60)) << "switching off and on restores the full budget";
  // The count in the state is separate from the budget: neither retry nor the switch sets it back,
  // so it reads 60 + 1.
  EXPECT_EQ(state().committedEventCount, 61);
}

TEST_F(CameraMotionControllerTest, EngineReportsReachThePhaseOnlyWhileCurrentAndSwitchedOn) {
  waitForTask(controller_->setEnabled(true));
  waitForTask(controller_->setCameraActive(true));
  // Keeps the first engine's callbacks so that they can be called after the camera stops, when
  // that engine is no longer current.
  const auto engine = built.back();
  engine.onError(motionFailure(MotionDetectionFailure::captureFailed, motion_messages::kCaptureTimedOut));
  EXPECT_EQ(state().phase, CameraMotionPhase::error);
  EXPECT_EQ(state().errorMessage, QStringLiteral("The local camera did not provide a motion-analysis frame in time."));
  // An error does not make the engine stale: its activity still gets through.
  waitForTask(engine.onActivity(QDateTime::currentDateTimeUtc()));
  EXPECT_EQ(activity.size(), 1u);

  waitForTask(controller_->setCameraActive(false));
  EXPECT_EQ(state().phase, CameraMotionPhase::waitingForCamera);
  engine.onError(motionFailure(MotionDetectionFailure::decodeFailed, motion_messages::kDecodeFailed));
  EXPECT_EQ(state().phase, CameraMotionPhase::waitingForCamera);
  waitForTask(engine.onActivity(QDateTime::currentDateTimeUtc()));
  EXPECT_EQ(activity.size(), 1u);
  // A stale engine's committed event still counts against the session, not on the screen.
  commitThrough(engine);
  EXPECT_EQ(state().committedEventCount, 0);
  waitForTask(controller_->setCameraActive(true));
  // The default limit of 60 less the one stale commit, although the state's count stayed at 0.
  EXPECT_EQ(built.back().config.maximumEventsPerSession(), 59);
}

TEST_F(CameraMotionControllerTest, CloseIsBoundedAndSilencesEverything) {
  hangEngineClose = true;
  waitForTask(controller_->setEnabled(true));
  waitForTask(controller_->setCameraActive(true));
  QElapsedTimer elapsed;
  elapsed.start();
  auto first = controller_->close();
  // Called before the first close is awaited; both tasks have to finish although the engine hangs.
  auto second = controller_->close();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_LT(elapsed.elapsed(), 20'000) << "a hanging engine dispose does not hold close";
  const int notified = notifications;
  // Has to be a copy: state() returns a reference to the controller's live state, which would
  // later be compared with itself.
  const auto before = state();
  waitForTask(controller_->setEnabled(false));
  waitForTask(controller_->retry());
  waitForTask(controller_->applyConfirmedConfig(motionConfigWithEvents(3)));
  EXPECT_EQ(notifications, notified);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(built.size(), 1u);
}

}  // namespace
}  // namespace qf
