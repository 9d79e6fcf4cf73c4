// The motion clip recorder's custody rules with a scripted native side and store, a manual clock
// and manual finish timers: the clip window and its extension, busy and disposed triggers,
// cancellation while a start waits, a native start that never answers, a stop that fails, and
// close. The real engine and library are exercised in motion_event_clip_recording_test.cpp.
#include "media/recording/motion_event_clip_recorder.h"

#include "media/recording/recording_test_support.h"
#include "media/recording/webrtc_motion_event_clip_native_adapter.h"

#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using Result = MotionEventClipTriggerResult;
using testing::processUntil;
using testing::ScriptedAdapter;
using testing::ScriptedStore;
using testing::scriptedGate;

// A valid UTC time after the epoch, as trigger() demands. It only stamps the clip; the clip window
// runs on the manual clock, so this value has no part in the durations.
const QDateTime kAt = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);

class MotionEventClipRecorderTest : public ::testing::Test {
 protected:
  // All members are initialized before this body runs, so build() can use them although they are
  // declared further down.
  MotionEventClipRecorderTest() { build(time_.seams()); }

  // Replaces recorder_ with one that uses the given seams, so a test can change the timing before
  // its first trigger. The callbacks read the fixture's members when called, which lets a test
  // change stream_ or failHandoff_ later.
  void build(const MotionEventClipRecorder::Seams &seams) {
    MotionEventClipRecorder::Callbacks callbacks;
    callbacks.readCurrentStream = [this]() { return stream_; };
    callbacks.isCurrentStream = [this](const MediaStreamPtr &s) { return s && s == stream_; };
    callbacks.onSaved = [this](MediaLibraryItem item) -> QCoro::Task<> {
      saved_.push_back(item);
      co_return;
    };
    callbacks.onFailure = [this](MotionEventClipException failure) -> QCoro::Task<> {
      failures_.push_back(failure.message());
      co_return;
    };
    // Runs when a native start is given up while it is still unsettled; the count shows how often.
    callbacks.onUnquiescedNativeStart = [this]() -> QCoro::Task<> {
      ++captureStops_;
      co_return;
    };
    // Awaited after the native stop and before the commit, so throwing here reaches the point
    // where a finished file exists but is not yet in the store.
    callbacks.onFinalizedBeforeCommit = [this]() -> QCoro::Task<> {
      if (failHandoff_) throw std::runtime_error("handoff");
      co_return;
    };
    recorder_ = std::make_shared<MotionEventClipRecorder>(std::move(callbacks), &adapter_, &store_,
                                                          MotionEventClipRecorder::kDefaultRecordingDuration, seams);
  }

  void advanceTo(std::chrono::microseconds at) { time_.advanceTo(at); }
  std::optional<std::chrono::microseconds> armedDue() const { return time_.armedDue(); }

  FakeWebRtcEngine engine_;
  WebRTC webrtc_{engine_};
  MediaStreamPtr stream_ = std::make_shared<MediaStreamNative>(webrtc_, QStringLiteral("s1"), QStringLiteral("local"));
  testing::ManualRecorderTime time_;
  testing::ManualMonotonicClock &clock_ = time_.clock;
  ScriptedAdapter adapter_;
  ScriptedStore store_;
  std::vector<MediaLibraryItem> saved_;
  std::vector<QString> failures_;
  int captureStops_ = 0;
  bool failHandoff_ = false;
  // Declared last and so released first, since it holds plain pointers to adapter_ and store_.
  std::shared_ptr<MotionEventClipRecorder> recorder_;
};

TEST_F(MotionEventClipRecorderTest, ClipWindowEndsTenSecondsAfterStartOrAfterActivityAndNeverPastTheCap) {
  struct Case {
    const char *name;
    std::vector<std::chrono::seconds> activityAt;  // seconds after the start
    std::chrono::microseconds finishAt;            // when the timer fires, after the start
    std::chrono::microseconds committed;           // the committed duration
  };
  const std::vector<Case> cases = {
      {"no activity", {}, 10s, 10s},
      {"activity at 8 s", {8s}, 18s, 18s},
      {"continued activity", {8s, 16s, 24s, 28s}, 29'500ms, 29'500ms},
  };
  // The cases share one recorder, so each clip has to be finished before the next trigger, and
  // times are counted from that clip's own start.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::microseconds start = clock_.now();
    ASSERT_EQ(waitForTask(recorder_->trigger(kAt)), Result::started);
    // Busy is a plain answer and not a failure: failures_ is still empty at the end.
    EXPECT_EQ(waitForTask(recorder_->trigger(kAt)), Result::busy);
    // Each activity must come before the finish then due, or the clip would already have ended: 16
    // s is before 18 s, 24 s before 26 s, and 28 s before the capped 29.5 s.
    for (auto at : c.activityAt) {
      advanceTo(start + at);
      waitForTask(recorder_->noteActivity());
    }
    EXPECT_EQ(armedDue(), start + c.finishAt);
    advanceTo(start + c.finishAt);
    ASSERT_TRUE(processUntil([&] { return !recorder_->hasActiveClip(); }, 2s));
    ASSERT_FALSE(store_.commits.empty());
    // The manual clock stands still while the stop runs, so the committed duration equals the due
    // time exactly.
    EXPECT_EQ(store_.commits.back(), c.committed);
    advanceTo(clock_.now() + 1s);
  }
  EXPECT_EQ(saved_.size(), cases.size());
  EXPECT_TRUE(failures_.empty());
  // Activity after the cap changes nothing.
  waitForTask(recorder_->noteActivity());
  EXPECT_FALSE(armedDue());
}

// A stop done 1.5 s past the 30 s limit is still within the grace, and the clip is committed as 30
// s. One done 2.5 s past it is refused with a failure.
TEST_F(MotionEventClipRecorderTest, AStopLateAfterTheCapIsRejectedAndOneWithinGraceIsCut) {
  struct Case {
    std::chrono::microseconds stopDoneAfterCap;
    bool committed;
  };
  for (const Case &c : {Case{1'500ms, true}, Case{2'500ms, false}}) {
    SCOPED_TRACE(c.stopDoneAfterCap.count());
    const std::chrono::microseconds start = clock_.now();
    ASSERT_EQ(waitForTask(recorder_->trigger(kAt)), Result::started);
    // Activity up to 24 s moves the finish to the 29.5 s cap. The single jump afterwards, to 31.5
    // s or 32.5 s, then passes both the due time and the limit.
    for (auto at : {8s, 16s, 24s}) {
      advanceTo(start + at);
      waitForTask(recorder_->noteActivity());
    }
    // The timer fires late, when the stop is already done past the cap.
    advanceTo(start + 30s + c.stopDoneAfterCap);
    ASSERT_TRUE(processUntil([&] { return !recorder_->hasActiveClip(); }, 2s));
    if (c.committed) {
      ASSERT_EQ(store_.commits.size(), 1u);
      EXPECT_EQ(store_.commits.back(), 30s);
    } else {
      // The one commit is from the first case, as both cases use the same store; the second adds a
      // failure only.
      EXPECT_EQ(store_.commits.size(), 1u);
      ASSERT_EQ(failures_.size(), 1u);
      EXPECT_EQ(failures_.back(), "The motion event clip exceeded its maximum recording window.");
    }
  }
}

// The checks come in an order that shows in the results: the time is checked before anything is
// reserved, and a closed recorder answers disposed before it looks for a stream.
TEST_F(MotionEventClipRecorderTest, RefusedTriggers) {
  // Not UTC, not a time, at the epoch, before it: refused before anything is reserved.
  const QDateTime refused[] = {kAt.toLocalTime(), QDateTime(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC),
                               QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC)};
  for (const QDateTime &at : refused) {
    SCOPED_TRACE(at.toString(Qt::ISODateWithMs).toStdString());
    // Cleared for each value so that the size check counts this attempt alone.
    failures_.clear();
    EXPECT_EQ(waitForTask(recorder_->trigger(at)), Result::failed);
    EXPECT_EQ(store_.reserves, 0);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_.front(), "A motion clip requires a valid UTC trigger time.");
  }
  // One millisecond after the epoch is the first accepted time; the epoch itself was refused
  // above.
  EXPECT_EQ(waitForTask(recorder_->trigger(QDateTime::fromMSecsSinceEpoch(1, Qt::UTC))), Result::started);
  // Ends the clip, since the next trigger would otherwise be answered with busy instead of
  // reaching the stream check.
  waitForTask(recorder_->cancelActive());

  stream_.reset();
  EXPECT_EQ(waitForTask(recorder_->trigger(kAt)), Result::failed);
  EXPECT_EQ(failures_.back(), "Motion event recording requires an active local camera.");

  waitForTask(recorder_->close());
  EXPECT_FALSE(recorder_->canAcceptTriggers());
  // The stream is still missing, yet the answer is disposed and not failed.
  EXPECT_EQ(waitForTask(recorder_->trigger(kAt)), Result::disposed);
  // The constructor itself throws for a duration just under 1 s or just over 30 s, so no recorder
  // can exist with one.
  EXPECT_THROW(MotionEventClipRecorder({}, &adapter_, &store_, 999ms), std::invalid_argument);
  EXPECT_THROW(MotionEventClipRecorder({}, &adapter_, &store_, 30'001ms), std::invalid_argument);
}

TEST_F(MotionEventClipRecorderTest, CancelWhileTheReservationIsPendingCancelsTheTriggerAndDiscards) {
  // The reservation is held by the store's gate alone, never by how long this machine takes to look.
  MotionEventClipRecorder::Seams seams = time_.seams();
  seams.timing.startTimeout = std::chrono::minutes(5);
  build(seams);
  // An unsettled gate holds the reservation open until the test lets it through.
  store_.reserveGate = scriptedGate(false);
  auto triggering = recorder_->trigger(kAt);
  // Waits until the store has been asked, so that the cancel lands during the reservation and not
  // before it.
  ASSERT_TRUE(processUntil([&] { return store_.reserves == 1; }));
  // Only started here and awaited later, because the reservation it has to undo is still held by
  // the gate.
  auto cancelling = recorder_->cancelActive();
  store_.reserveGate.succeed();
  EXPECT_EQ(waitForTask(std::move(triggering)), Result::cancelled);
  waitForTask(std::move(cancelling));
  // The reservation was granted after the cancel and still has to be given back, or it would stay
  // behind in the store.
  EXPECT_EQ(store_.discards, 1);
  EXPECT_TRUE(adapter_.handles.empty());  // nothing reached the native side
  EXPECT_TRUE(recorder_->canAcceptTriggers());
  EXPECT_FALSE(recorder_->hasPendingOperation());
}

TEST_F(MotionEventClipRecorderTest, CancelWhileRecordingStopsDiscardsAndStaysOpen) {
  ASSERT_EQ(waitForTask(recorder_->trigger(kAt)), Result::started);
  waitForTask(recorder_->cancelActive());
  ASSERT_EQ(adapter_.handles.size(), 1u);
  EXPECT_EQ(adapter_.handles[0]->stops, 1);
  EXPECT_EQ(store_.discards, 1);
  // The finish timer is disarmed with the clip, so it cannot fire into the clip started below.
  EXPECT_FALSE(armedDue());
  EXPECT_TRUE(recorder_->canAcceptTriggers());
  EXPECT_EQ(waitForTask(recorder_->trigger(kAt)), Result::started);
  // The recorder does not report a cancel through onFailure. Telling the user's side that the
  // event got no clip is the controller's work.
  EXPECT_TRUE(failures_.empty());
  waitForTask(recorder_->close());
}

TEST_F(MotionEventClipRecorderTest, ANativeStartThatNeverAnswersFailsClosedAndIsCleanedUpWhenItSettles) {
  // The native start stays unsettled until the test settles it, so the trigger has to give up by
  // itself.
  adapter_.startsAtOnce = false;
  EXPECT_EQ(waitForTask(recorder_->trigger(kAt)), Result::failed);
  EXPECT_EQ(captureStops_, 1);
  // The recorder takes no more clips while the outcome of the old start is unknown.
  EXPECT_FALSE(recorder_->canAcceptTriggers());
  ASSERT_FALSE(failures_.empty());
  EXPECT_EQ(failures_.back(), "The native recorder did not start in time.");
  // The reservation is not discarded while the native start may still write into it.
  EXPECT_EQ(store_.discards, 0);
  EXPECT_TRUE(recorder_->hasPendingOperation());
  // The late success settles the start, and only then can the recorder end what was started and
  // discard the reservation.
  adapter_.starts[0].succeed();
  ASSERT_TRUE(processUntil([&] { return store_.discards == 1; }, 2s));
  waitForTask(recorder_->close());
  EXPECT_TRUE(recorder_->closedCompletion().succeeded());
}

TEST_F(MotionEventClipRecorderTest, AFailingStopLeavesTheClipOwedUntilCloseCanStopIt) {
  ASSERT_EQ(waitForTask(recorder_->trigger(kAt)), Result::started);
  // Set after the start, so the clip runs normally and only its stop fails.
  adapter_.handles[0]->failStop = true;
  advanceTo(clock_.now() + 10s);
  // The clip no longer counts as active once its stop has failed, although the recorder still has
  // to stop and discard it.
  ASSERT_TRUE(processUntil([&] { return !recorder_->hasActiveClip(); }, 2s));
  EXPECT_EQ(store_.discards, 0);  // the writer may still be writing
  EXPECT_FALSE(recorder_->canAcceptTriggers());
  EXPECT_EQ(failures_.back(), "The motion event clip could not be finalized.");

  EXPECT_THROW(waitForTask(recorder_->close()), MotionEventClipException);
  // Left unsettled, not failed, so that a later close can still settle it with success.
  EXPECT_FALSE(recorder_->closedCompletion().isSettled());
  adapter_.handles[0]->failStop = false;
  waitForTask(recorder_->close());  // a failed close may be called again
  // The discard comes only after a stop that worked, when nothing can write to the file any more.
  EXPECT_EQ(store_.discards, 1);
  EXPECT_TRUE(recorder_->closedCompletion().succeeded());
}

TEST_F(MotionEventClipRecorderTest, AFailedHandoffDiscardsTheFinalizedClip) {
  failHandoff_ = true;
  ASSERT_EQ(waitForTask(recorder_->trigger(kAt)), Result::started);
  advanceTo(clock_.now() + 10s);
  ASSERT_TRUE(processUntil([&] { return !failures_.empty(); }, 2s));
  EXPECT_EQ(failures_.back(), "The finalized recording handoff could not continue safely.");
  EXPECT_TRUE(store_.commits.empty());
  EXPECT_EQ(store_.discards, 1);
  // Unlike after a failed stop, the recorder stays open: the native side has ended and the
  // reservation is gone, so nothing is owed.
  EXPECT_TRUE(recorder_->canAcceptTriggers());
}

// The second close starts before the first is awaited. One stop and one discard show that they
// share the work, and the running clip is dropped, not saved.
TEST_F(MotionEventClipRecorderTest, ConcurrentClosesShareOneCleanup) {
  ASSERT_EQ(waitForTask(recorder_->trigger(kAt)), Result::started);
  auto first = recorder_->close();
  auto second = recorder_->close();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_EQ(adapter_.handles[0]->stops, 1);
  EXPECT_EQ(store_.discards, 1);
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(recorder_->closedCompletion().succeeded());
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// Neither stream has a video track, so the messages also show the order of the checks: the
// stream's owner, then the path, then the track. The relative path is reported although the track
// is missing too.
TEST(WebRtcMotionEventClipNativeAdapterTest, RefusesWhatItCannotRecordBeforeTouchingTheEngine) {
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  WebRtcMotionEventClipNativeAdapter adapter(webrtc);
  auto local = std::make_shared<MediaStreamNative>(webrtc, QStringLiteral("s1"), QStringLiteral("local"));
  auto remote = std::make_shared<MediaStreamNative>(webrtc, QStringLiteral("s2"), QStringLiteral("remote"));
  struct Case {
    const char *name;
    MediaStreamPtr stream;
    QString path;
    MotionEventClipFailure failure;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"remote stream", remote, QStringLiteral("/media/staging/a.mp4.part"), MotionEventClipFailure::invalidLocalStream,
       "Motion event recording accepts only a local camera stream."},
      {"relative path", local, QStringLiteral("staging/a.mp4.part"), MotionEventClipFailure::storageUnavailable,
       "The motion clip destination is unavailable."},
      {"no video track", local, QStringLiteral("/media/staging/a.mp4.part"), MotionEventClipFailure::invalidLocalStream,
       "Motion event recording requires exactly one active local video track."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The refusal is thrown from the call itself, so the caller gets no start to wait for or
      // clean up.
      adapter.beginStart(c.stream, c.path);
      ADD_FAILURE() << "started";
    } catch (const MotionEventClipException &e) {
      EXPECT_EQ(e.failure(), c.failure);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Covers the creation of the two streams as well, which makes no engine call either.
  EXPECT_TRUE(engine.calls().empty());
  // One microsecond outside each end of the allowed range; the two checks below show that 1 ms and
  // 30 s themselves are accepted.
  for (auto timeout : {std::chrono::microseconds(999), std::chrono::microseconds(30'000'001)}) {
    EXPECT_THROW(WebRtcMotionEventClipNativeAdapter(webrtc, timeout), std::invalid_argument);
  }
  EXPECT_NO_THROW(WebRtcMotionEventClipNativeAdapter(webrtc, 1ms));
  EXPECT_NO_THROW(WebRtcMotionEventClipNativeAdapter(webrtc, 30s));
}

}  // namespace
}  // namespace qf
