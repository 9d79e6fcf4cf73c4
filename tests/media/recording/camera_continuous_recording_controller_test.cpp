// Rolling history over two real segment recorders whose native side and store are scripted: the
// windows, the capacity check before a run, the rollover from one recorder to the other with each
// segment trimmed by retention, the failures that end a run, and the camera going away.
#include "media/recording/camera_continuous_recording_controller.h"

#include "media/recording/recording_test_support.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using LoopPhase = CameraContinuousRecordingPhase;
using Window = CameraContinuousRecordingWindow;
using testing::processUntil;

// Builds a scripted retention answer in which one flag sets both the limits and the room for
// another item. The deleted count matters because the controller adds it to its own total.
ScopedMediaRetentionResult retentionOutcome(std::int64_t deleted, std::int64_t residual = 0, bool satisfied = true) {
  ScopedMediaRetentionResult result;
  result.deletion.deletedItems = deleted;
  result.deletion.residualAssetFiles = residual;
  result.limitsSatisfied = satisfied;
  result.canCommitAnotherItem = satisfied;
  return result;
}

// The arguments of one capacity check, kept so that a test can compare them with the chosen
// window.
struct PreflightCall {
  std::int64_t segments, bytes, prospective;
};

// Supplies the controller with scripted retention, real segment recorders and two clocks: time_
// drives the recorders, while wallClock_ is the date the controller reads.
class CameraContinuousRecordingControllerTest : public ::testing::Test {
 public:
  // The lambdas capture the fixture and read its members when called, so a test can change the
  // stream or the preflight result after the binding is made. The fixture must therefore outlive
  // the controller.
  ContinuousRecordingBinding binding() {
    ContinuousRecordingBinding binding;
    binding.preflight = [this](std::int64_t segments, std::int64_t bytes,
                               std::int64_t prospective) -> QCoro::Task<ScopedMediaRetentionResult> {
      preflights_.push_back({segments, bytes, prospective});
      co_return preflightResult_;
    };
    // Records which item triggered trimming and reports one deletion per call, which makes the
    // expected total easy to count.
    binding.enforce = [this](MediaLibraryItem item, std::int64_t,
                             std::int64_t) -> QCoro::Task<ScopedMediaRetentionResult> {
      enforced_.push_back(item.id());
      co_return retentionOutcome(1);
    };
    // Passes the controller's three callbacks on to a real recorder, so a commit in the scripted
    // store travels back through onSaved to the controller as it would in a real run.
    binding.createSegmentRecorder =
        [this](std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
               std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
               std::function<QCoro::Task<>()> onFinalized) -> QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> {
      MotionEventClipRecorder::Callbacks callbacks;
      callbacks.readCurrentStream = [this]() { return stream_; };
      // The null check matters: with stream_ reset, a null stream would otherwise compare equal
      // and count as current.
      callbacks.isCurrentStream = [this](const MediaStreamPtr &s) { return s && s == stream_; };
      callbacks.onSaved = std::move(onSaved);
      callbacks.onFailure = std::move(onFailure);
      callbacks.onFinalizedBeforeCommit = std::move(onFinalized);
      callbacks.onUnquiescedNativeStart = []() -> QCoro::Task<> { co_return; };
      // All recorders share one adapter, one store and one manual time, so a single time step
      // reaches both halves of a rollover. The 30 s is the clip cap that the controller has to
      // stay under.
      auto recorder =
          std::make_shared<MotionEventClipRecorder>(std::move(callbacks), &adapter_, &store_, 30s, time_.seams());
      // A second owner keeps the recorder alive for inspection after the controller has closed or
      // been replaced.
      recorders_.push_back(recorder);
      co_return recorder;
    };
    return binding;
  }

  // The byte limit given here is 134,217,728, and the controller reports 134,219,952 as the
  // prospective stored size, 2,224 bytes more; the rollover test checks that this larger figure
  // reaches preflight. The clock is read through a lambda, so changes to wallClock_ take effect
  // later too.
  void makeController() {
    controller_ =
        std::make_unique<CameraContinuousRecordingController>(binding(), 134'217'728, [this]() { return wallClock_; });
  }

  // The pointer is null if a test made no controller. The error cases close their controller
  // themselves, so close runs a second time on the last one.
  void TearDown() override {
    if (controller_) waitForTask(controller_->close());
  }

  // Declaration order matters from here: webrtc_ is built on engine_, and stream_ on webrtc_.
  FakeWebRtcEngine engine_;
  WebRTC webrtc_{engine_};
  MediaStreamPtr stream_ = std::make_shared<MediaStreamNative>(webrtc_, QStringLiteral("s1"), QStringLiteral("local"));
  testing::ManualRecorderTime time_;
  testing::ScriptedAdapter adapter_;
  testing::ScriptedStore store_;
  QDateTime wallClock_ = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
  ScopedMediaRetentionResult preflightResult_ = retentionOutcome(2);
  std::vector<PreflightCall> preflights_;
  std::vector<QString> enforced_;
  std::vector<std::shared_ptr<MotionEventClipRecorder>> recorders_;
  // Declared last and so destroyed first, while the recorders, stream and scripts that its
  // callbacks use still exist.
  std::unique_ptr<CameraContinuousRecordingController> controller_;
};

TEST(CameraContinuousRecordingWindowTest, WindowsGiveTheirCapacity) {
  struct Case {
    Window window;
    std::int64_t segments;
    std::int64_t bytes;
    const char *label;
  };
  // With 30 s segments, 15 minutes is 900 / 30 = 30 segments, and the byte limit grows in step: 1
  // GiB for 15 minutes, 2 GiB for 30 and 4 GiB for 60.
  for (const Case &c : {Case{Window::fifteenMinutes, 30, 1'073'741'824, "15-minute capacity"},
                        Case{Window::thirtyMinutes, 60, 2'147'483'648, "30-minute capacity"},
                        Case{Window::sixtyMinutes, 120, 4'294'967'296, "60-minute capacity"}}) {
    EXPECT_EQ(continuousRecordingWindowMaximumSegments(c.window), c.segments);
    EXPECT_EQ(continuousRecordingWindowMaximumTotalBytes(c.window), c.bytes);
    EXPECT_EQ(continuousRecordingWindowLabel(c.window), c.label);
  }
}

TEST_F(CameraContinuousRecordingControllerTest, SegmentsRollOverBetweenTwoRecordersAndAreTrimmed) {
  makeController();
  // Saved items must carry the continuous trigger, or the controller ends the run at the first
  // commit.
  store_.trigger = MediaLibraryTrigger::continuous;
  EXPECT_EQ(controller_->prospectiveStoredBytes(), 134'219'952);
  EXPECT_TRUE(controller_->setWindow(Window::thirtyMinutes));
  // False here means that nothing changed, since this window is already selected.
  EXPECT_FALSE(controller_->setWindow(Window::thirtyMinutes));
  waitForTask(controller_->setEnabled(true));
  EXPECT_EQ(controller_->state().phase, LoopPhase::waitingForCamera);
  EXPECT_FALSE(controller_->setWindow(Window::sixtyMinutes));  // only while disabled
  // A run needs both the switch and an active camera. Enabling alone only waited, so the capacity
  // check and the recorders come with this call.
  waitForTask(controller_->setCameraActive(true));
  ASSERT_EQ(controller_->state().phase, LoopPhase::recording);
  ASSERT_EQ(preflights_.size(), 1u);
  EXPECT_EQ(preflights_[0].segments, 60);
  EXPECT_EQ(preflights_[0].bytes, 2'147'483'648);
  EXPECT_EQ(preflights_[0].prospective, 134'219'952);
  EXPECT_EQ(controller_->state().deletedSegmentCount, 2);
  ASSERT_EQ(recorders_.size(), 2u);
  // Both recorders are created before the first segment starts, so the standby is ready when the
  // first one ends.
  EXPECT_TRUE(recorders_[0]->hasActiveClip());
  EXPECT_FALSE(recorders_[1]->hasActiveClip());

  // Each segment ends 500 ms before its 30 s cap; the other recorder takes over before it commits.
  for (int segment = 1; segment <= 3; ++segment) {
    time_.advanceTo(time_.clock.now() + 29'500ms);
    ASSERT_TRUE(processUntil([&] { return controller_->state().committedSegmentCount == segment; }, 2s));
    EXPECT_EQ(controller_->state().phase, LoopPhase::recording);
    // The index alternates with the segment count: after commit 1 recorder 1 is active, after
    // commit 2 recorder 0, and after commit 3 recorder 1 again.
    EXPECT_TRUE(recorders_[segment % 2]->hasActiveClip());
  }
  // Trimming is awaited separately, because a raised commit count does not show that enforce has
  // been called for that segment.
  ASSERT_TRUE(processUntil([&] { return enforced_.size() == 3; }, 2s));
  EXPECT_EQ(store_.commits, (std::vector<std::chrono::microseconds>{29'500ms, 29'500ms, 29'500ms}));
  // Two deletions from the preflight plus one for each of the three trimmed segments.
  EXPECT_EQ(controller_->state().deletedSegmentCount, 5);
  EXPECT_FALSE(controller_->state().errorMessage);

  // The camera going away ends the recording segment at once and saves nothing of it.
  waitForTask(controller_->setCameraActive(false));
  EXPECT_EQ(controller_->state().phase, LoopPhase::waitingForCamera);
  EXPECT_EQ(store_.commits.size(), 3u);
  // Recorder 1 held the unfinished fourth segment, so it is the one that must now refuse triggers,
  // and the commit count stays at 3.
  EXPECT_FALSE(recorders_[1]->canAcceptTriggers());
}

TEST_F(CameraContinuousRecordingControllerTest, RunsThatCannotStartSafelyEndInError) {
  struct Case {
    const char *name;
    std::function<void(CameraContinuousRecordingControllerTest &)> arrange;
    // Shows how far the run got: 0 means it was refused at the capacity check, 2 that both
    // recorders already existed when the clock or the stream was found unusable.
    std::size_t recordersMade;
    const char *message;
  };
  // In the first case the limits are satisfied and a single residual file is still enough to
  // refuse the run.
  const std::vector<Case> cases = {
      {"residual files", [](auto &t) { t.preflightResult_ = retentionOutcome(0, 1); }, 0,
       "Continuous recording could not confirm bounded private storage capacity."},
      {"limits not satisfied", [](auto &t) { t.preflightResult_ = retentionOutcome(0, 0, false); }, 0,
       "Continuous recording could not confirm bounded private storage capacity."},
      {"clock at the epoch", [](auto &t) { t.wallClock_ = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); }, 2,
       "Continuous recording stopped because the device clock was invalid."},
      {"no camera stream", [](auto &t) { t.stream_.reset(); }, 2,
       "Continuous recording stopped because its active camera source changed."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so recorders, preflight result, clock and stream are all put
    // back before a case changes its one condition.
    recorders_.clear();
    preflightResult_ = retentionOutcome(0);
    wallClock_ = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
    stream_ = std::make_shared<MediaStreamNative>(webrtc_, QStringLiteral("s1"), QStringLiteral("local"));
    c.arrange(*this);
    makeController();
    // The camera is active first here, the reverse of the rollover test, so it is setEnabled that
    // attempts the run.
    waitForTask(controller_->setCameraActive(true));
    waitForTask(controller_->setEnabled(true));
    EXPECT_EQ(controller_->state().phase, LoopPhase::error);
    EXPECT_EQ(controller_->state().errorMessage, c.message);
    EXPECT_EQ(recorders_.size(), c.recordersMade);
    waitForTask(controller_->close());
    for (const auto &recorder : recorders_) EXPECT_FALSE(recorder->canAcceptTriggers());
  }
}

TEST_F(CameraContinuousRecordingControllerTest, ASavedItemOfAnotherScopeEndsTheRun) {
  makeController();
  // The scripted store will label the saved segment as a motion clip, which does not belong to a
  // continuous recording.
  store_.trigger = MediaLibraryTrigger::motion;
  waitForTask(controller_->setCameraActive(true));
  waitForTask(controller_->setEnabled(true));
  ASSERT_EQ(controller_->state().phase, LoopPhase::recording);
  time_.advanceTo(time_.clock.now() + 29'500ms);
  ASSERT_TRUE(processUntil([&] { return controller_->state().phase == LoopPhase::error; }, 2s));
  EXPECT_EQ(controller_->state().errorMessage,
            "Continuous recording stopped because its saved segment scope was invalid.");
  // The foreign item must not reach retention, so the run ends before enforce is called.
  EXPECT_TRUE(enforced_.empty());

  // Retry after the error starts a new run with new recorders.
  store_.trigger = MediaLibraryTrigger::continuous;
  // Retry needs no new call to setEnabled or setCameraActive; both conditions still hold from
  // before the error.
  waitForTask(controller_->retry());
  EXPECT_EQ(controller_->state().phase, LoopPhase::recording);
  // Two recorders from the failed run and two from the new one, as the list is not cleared in
  // between.
  EXPECT_EQ(recorders_.size(), 4u);
}

}  // namespace
}  // namespace qf
