/*
 * Drives the controller over the real SoundDetectionEngine with scripted level and frame sources,
 * so the phases checked here follow from real engine behaviour. The fixture's factory records the
 * shared state of every engine it builds and puts a save that can fail in front of the
 * controller's event callback. Triggers feed a loud peak to the newest session and wait for the
 * save to be attempted. The tests switch media, enablement and sensitivity, then check which
 * failures latch until a retry and which clear by themselves.
 */
#include "media/sound/camera_sound_detection_controller.h"

#include "sound_test_fakes.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using testing::ScriptedFrameSource;
using testing::ScriptedLevelSession;
using testing::ScriptedLevelSource;

class CameraSoundDetectionControllerTest : public ::testing::Test {
 protected:
  // The sources themselves belong to the engine. These shared halves stay readable after it is
  // gone, which is how a test sees that a session was closed.
  struct Made {
    std::shared_ptr<ScriptedLevelSource::Shared> level;
    std::shared_ptr<ScriptedFrameSource::Shared> frame;
    SoundDetectionConfig config;
  };
  std::vector<Made> made;
  bool factoryFails = false;
  int failingEvents = 0;
  // Copied into the level source when the factory runs, so it must be set before the controller
  // builds an engine.
  std::optional<std::string> closeFailure;
  int teardownFailures = 0;
  int saves = 0;
  // Declared after the fields its callbacks use, so it is destroyed before them.
  CameraSoundDetectionController controller{
      [this](SoundDetectionConfig config, SoundDetectionEngine::EventCallback onEvent,
             SoundDetectionEngine::ErrorCallback onError) -> std::shared_ptr<SoundDetectionEngine> {
        if (factoryFails) throw std::runtime_error("no engine today");
        // Raw at first so that the shared state can be taken out before the engine becomes the
        // owner.
        auto *levels = new ScriptedLevelSource;
        auto *frames = new ScriptedFrameSource;
        levels->shared->closeFailure = closeFailure;
        made.push_back({levels->shared, frames->shared, config});
        // Stands in for the composition root: the snapshot is saved before the controller hears.
        auto saving = [this, onEvent](SoundDetectionEvent event) -> QCoro::Task<> {
          // Counts attempts, failed ones included, because trigger waits on this number.
          ++saves;
          if (failingEvents > 0) {
            --failingEvents;
            // This lambda is not a coroutine, so the exception leaves the call itself and not a
            // returned task. The controller's own callback is then not reached, and no event is
            // counted as committed.
            throw std::runtime_error("library full");
          }
          return onEvent(std::move(event));
        };
        return std::make_shared<SoundDetectionEngine>(std::unique_ptr<SoundLevelSource>(levels),
                                                      std::unique_ptr<MotionEncodedFrameSource>(frames), config, saving,
                                                      onError);
      },
      [this](std::exception_ptr) { ++teardownFailures; }};

  CameraSoundPhase phase() const { return controller.state().phase; }
  // The session pointer is a QPointer and turns null when the engine releases the session, so null
  // means either no engine yet or a closed session.
  ScriptedLevelSession *session() const { return made.empty() ? nullptr : made.back().level->session.data(); }
  qint64 sequence = 0;
  qint64 at = 0;
  // The RMS of 0.01 is quiet; the peak of 0.9 alone sets off the event. `sequence` and `at` run on
  // across engines, so a test can trigger again after a retry.
  void trigger() {
    ASSERT_TRUE(session());
    const int before = saves;
    session()->feed(sequence++, at, 0.01, 0.9);
    // 61 s in sample time, past the 60 s after which the engine re-arms without a quiet run, so
    // the next call triggers as well.
    at += 61000;
    // The evidence is analysed on a worker thread before it reaches the save.
    ASSERT_TRUE(processUntil([&] { return saves == before + 1; }));
  }
};

TEST_F(CameraSoundDetectionControllerTest, WaitsForTheMicrophoneAndStartsWhenItIsUnmuted) {
  waitForTask(controller.setMediaActive(true, false));
  waitForTask(controller.setEnabled(true));
  EXPECT_EQ(phase(), CameraSoundPhase::waitingForMicrophone);
  EXPECT_TRUE(made.empty());
  waitForTask(controller.setMediaActive(true, true));
  EXPECT_EQ(phase(), CameraSoundPhase::active);
  ASSERT_EQ(made.size(), 1u);
  // Nothing has been committed yet, so the engine is handed the whole budget of 60.
  EXPECT_EQ(made[0].config.maximumEventsPerSession, 60);
  // A camera reported inactive takes the microphone with it.
  waitForTask(controller.setMediaActive(false, true));
  EXPECT_FALSE(controller.state().microphoneActive);
  EXPECT_EQ(phase(), CameraSoundPhase::waitingForCamera);
  EXPECT_FALSE(session());  // the engine was disposed and its session closed
}

TEST_F(CameraSoundDetectionControllerTest, AFactoryFailureIsShownWithoutLatching) {
  factoryFails = true;
  waitForTask(controller.setMediaActive(true, true));
  waitForTask(controller.setEnabled(true));
  EXPECT_EQ(phase(), CameraSoundPhase::error);
  EXPECT_EQ(controller.state().errorMessage, QStringLiteral("On-device sound detection could not start."));
  EXPECT_FALSE(controller.state().requiresExplicitRetry);
  factoryFails = false;
  // Changing the sensitivity is enough to try the factory again, since the earlier failure did not
  // latch.
  waitForTask(controller.setSensitivity(CameraSoundSensitivity::quieterSounds));
  EXPECT_EQ(phase(), CameraSoundPhase::active);
  EXPECT_DOUBLE_EQ(made.back().config.normalizedThreshold, 0.035);
}

TEST_F(CameraSoundDetectionControllerTest, FrameFailuresLatchOnTheThirdInARow) {
  waitForTask(controller.setMediaActive(true, true));
  waitForTask(controller.setEnabled(true));
  // Two failures followed by a save leave the count at zero, so the three failures further down
  // are needed in full before the latch closes.
  failingEvents = 2;
  trigger();
  trigger();
  EXPECT_EQ(phase(), CameraSoundPhase::error);
  EXPECT_FALSE(controller.state().requiresExplicitRetry);
  trigger();  // saved: back to active
  EXPECT_EQ(phase(), CameraSoundPhase::active);
  EXPECT_EQ(controller.state().committedEventCount, 1);
  failingEvents = 3;
  trigger();
  trigger();
  trigger();
  // trigger returns once the save has been attempted, which can be before the controller's state
  // has caught up, so the latch is awaited.
  ASSERT_TRUE(processUntil([&] { return controller.state().requiresExplicitRetry; }));
  EXPECT_EQ(controller.state().errorMessage,
            QStringLiteral("Sound snapshots paused after repeated local save failures. Retry to continue."));
  // Latched: a sensitivity change starts nothing; retry does.
  const std::size_t engines = made.size();
  waitForTask(controller.setSensitivity(CameraSoundSensitivity::loudSounds));
  EXPECT_EQ(phase(), CameraSoundPhase::error);
  EXPECT_EQ(made.size(), engines);
  waitForTask(controller.retry());
  EXPECT_EQ(phase(), CameraSoundPhase::active);
  EXPECT_EQ(made.size(), engines + 1);
}

TEST_F(CameraSoundDetectionControllerTest, TheRouteBudgetLatchesAndRetryGrantsAFreshOne) {
  waitForTask(controller.setMediaActive(true, true));
  waitForTask(controller.setEnabled(true));
  // Each round is one saved event, 61 s after the last in sample time, so the loop spends the
  // budget without waiting in real time.
  for (int i = 0; i < CameraSoundDetectionController::kRouteEventBudget; ++i) trigger();
  ASSERT_TRUE(processUntil([&] { return controller.state().requiresExplicitRetry; }));
  EXPECT_EQ(controller.state().committedEventCount, 60);
  EXPECT_EQ(controller.state().errorMessage,
            QStringLiteral("This session reached its private sound-snapshot safety limit. Retry to continue."));
  waitForTask(controller.retry());
  EXPECT_EQ(phase(), CameraSoundPhase::active);
  // The new engine gets 60 again although 60 events are already counted: the budget restarts on
  // retry, the total shown does not.
  EXPECT_EQ(made.back().config.maximumEventsPerSession, 60);
  EXPECT_EQ(controller.state().committedEventCount, 60);  // never reset
}

TEST_F(CameraSoundDetectionControllerTest, AFailedEngineDisposalGoesToTheTeardownCallbackOnce) {
  closeFailure = "monitor still running";
  waitForTask(controller.setMediaActive(true, true));
  waitForTask(controller.setEnabled(true));
  // Disabling disposes the engine. Its session refuses to close, yet the controller still ends up
  // disabled and passes the failure to the teardown callback.
  waitForTask(controller.setEnabled(false));
  EXPECT_EQ(phase(), CameraSoundPhase::disabled);
  EXPECT_EQ(teardownFailures, 1);
  // Closing the controller afterwards must not report the same engine a second time.
  waitForTask(controller.close());
  EXPECT_EQ(teardownFailures, 1);
}

}  // namespace
}  // namespace qf
