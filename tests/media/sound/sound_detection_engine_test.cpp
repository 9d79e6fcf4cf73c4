/*
 * Runs the engine over scripted sources and checks when it triggers, re-arms, pauses and releases.
 * A fed sample passes through the session to the engine; a trigger captures one frame, which is
 * decoded as a check and then handed to the event callback, where it is recorded or refused.
 * Failures come back as codes in `errors`. Sample times are made up by the tests, so a minute of
 * re-arm time costs no waiting, while the watchdog runs in real time. An engine takes ownership of
 * its sources, so a test that builds several must create a fresh pair before each make.
 */
#include "media/sound/sound_detection_engine.h"

#include "sound_test_fakes.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using testing::ScriptedFrameSource;
using testing::ScriptedLevelSource;

class SoundDetectionEngineTest : public ::testing::Test {
 protected:
  // Owned by the engine once make has run, after which the tests go through `level` and `frame`,
  // which stay valid when the engine is destroyed.
  ScriptedLevelSource *levels = new ScriptedLevelSource;
  ScriptedFrameSource *frames = new ScriptedFrameSource;
  std::shared_ptr<ScriptedLevelSource::Shared> level = levels->shared;
  std::shared_ptr<ScriptedFrameSource::Shared> frame = frames->shared;
  std::vector<SoundDetectionEvent> events;
  std::vector<SoundDetectionFailure> errors;
  int failingEvents = 0;
  int eventCalls = 0;
  // Declared last, so it is destroyed before the vectors and counters its callbacks write to.
  std::unique_ptr<SoundDetectionEngine> engine;

  // May run once for each pair of sources, because it moves both raw pointers into the engine.
  void make(SoundDetectionConfig config = SoundDetectionConfig::forSensitivity(CameraSoundSensitivity::balanced, 60,
                                                                               134217728),
            std::chrono::milliseconds watchdog = std::chrono::seconds(5)) {
    SoundDetectionEngine::Seams seams;
    seams.wallClockEpochMs = [] { return qint64(1700000000123); };
    seams.watchdogTimeout = watchdog;
    engine = std::make_unique<SoundDetectionEngine>(
        std::unique_ptr<SoundLevelSource>(levels), std::unique_ptr<MotionEncodedFrameSource>(frames), config,
        [this](SoundDetectionEvent event) -> QCoro::Task<> {
          // Raised before a scripted failure, so settleCommits also counts callbacks that throw.
          ++eventCalls;
          if (failingEvents > 0) {
            --failingEvents;
            // Inside a coroutine, so the engine meets this failure when it awaits the task.
            throw std::runtime_error("library full");
          }
          events.push_back(event);
          co_return;
        },
        [this](const SoundDetectionException &error) { errors.push_back(error.failure()); }, seams);
  }
  void startEngine() {
    waitForTask(engine->start());
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(level->session);
  }
  // Feeds samples 100 ms apart from `fromMs`, returning the next sequence.
  qint64 feed(qint64 sequence, qint64 fromMs, const std::vector<std::pair<double, double>> &levels) {
    qint64 at = fromMs;
    for (const auto &[rms, peak] : levels) {
      level->session->feed(sequence++, at, rms, peak);
      at += 100;
    }
    return sequence;
  }
  void settle() {
    // The condition is never true, so this pumps events for the full 30 ms, which gives an
    // unwanted trigger time to show.
    processUntil([] { return false; }, std::chrono::milliseconds(30));
  }
  // Waits until every triggered commit (valid frames only) has reached onEvent; the frame is
  // analysed on a worker thread, so this takes a moment under load.
  void settleCommits() {
    // A capture is counted when it begins and a call when its evidence arrives, so equal numbers
    // mean no frame is still under way. With refused evidence they would never meet.
    ASSERT_TRUE(processUntil([&] { return eventCalls == frame->captures; }));
  }
};

// Loudness must hold for three samples in a row, while one high peak is enough by itself. In
// "interrupted" the 0.02 at sample 2 breaks the run, so counting restarts at sample 3 and the
// trigger comes at sample 5. "Quiet" stays below both limits with an RMS of 0.06 and a peak of
// 0.4.
TEST_F(SoundDetectionEngineTest, TriggersOnThreeLoudSamplesOrOnePeak) {
  struct Case {
    const char *name;
    std::vector<std::pair<double, double>> samples;
    int triggerAt;  // 1-based sample index, 0 for none
  };
  const std::vector<Case> cases{
      {"three loud", {{0.08, 0.1}, {0.08, 0.1}, {0.08, 0.1}}, 3},
      {"interrupted", {{0.08, 0.1}, {0.02, 0.1}, {0.08, 0.1}, {0.08, 0.1}, {0.08, 0.1}}, 5},
      {"one peak", {{0.01, 0.55}}, 1},
      {"quiet", {{0.06, 0.4}, {0.06, 0.4}, {0.06, 0.4}, {0.06, 0.4}}, 0},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // The previous engine owned the last pair. The new frame state starts with zero captures, so
    // `eventCalls` is reset to match.
    levels = new ScriptedLevelSource;
    frames = new ScriptedFrameSource;
    level = levels->shared;
    frame = frames->shared;
    events.clear();
    eventCalls = 0;
    make();
    startEngine();
    for (std::size_t i = 0; i < entry.samples.size(); ++i) {
      level->session->feed(static_cast<qint64>(i), static_cast<qint64>(i) * 100, entry.samples[i].first,
                           entry.samples[i].second);
      settle();
      // With `triggerAt` 3, samples 1 and 2 expect no capture and sample 3 expects one. Later
      // samples would still expect one, as the engine is then disarmed.
      const bool shouldHaveTriggered = entry.triggerAt != 0 && static_cast<int>(i) + 1 >= entry.triggerAt;
      EXPECT_EQ(frame->captures, shouldHaveTriggered ? 1 : 0) << "after sample " << i + 1;
    }
    settleCommits();
    if (entry.triggerAt != 0) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].occurredAtEpochMs, 1700000000123);
      EXPECT_EQ(events[0].evidenceFormat, MotionEncodedImageFormat::png);
      // The bytes arrive exactly as captured: decoding checks the evidence but does not re-encode
      // it.
      EXPECT_EQ(events[0].evidence, frame->frame);
    }
    waitForTask(engine->dispose());
  }
}

TEST_F(SoundDetectionEngineTest, RearmsAfterAQuietRunAndThirtySecondsOrAfterSixtySeconds) {
  make();
  startEngine();
  qint64 sequence = feed(0, 0, {{0.01, 0.9}});  // trigger at T = 0
  settleCommits();
  ASSERT_EQ(frame->captures, 1);
  // Quiet before T + 30 s does not re-arm; a loud sample then would not trigger.
  sequence = feed(sequence, 1000, {{0.01, 0.02}, {0.01, 0.02}, {0.01, 0.02}, {0.01, 0.02}, {0.01, 0.02}});
  // The five quiet samples ran from 1000 to 1400 ms, far short of 30 s, so this peak finds the
  // engine still disarmed.
  sequence = feed(sequence, 2000, {{0.01, 0.9}});
  settle();
  EXPECT_EQ(frame->captures, 1);
  // At T + 30 s, five quiet samples re-arm; the next peak triggers.
  sequence = feed(sequence, 30000, {{0.01, 0.02}, {0.01, 0.02}, {0.01, 0.02}, {0.01, 0.02}, {0.01, 0.02}});
  // Quiet samples at 30000 to 30400 ms complete the run, and this peak at 30600 ms becomes the new
  // trigger time T.
  sequence = feed(sequence, 30600, {{0.01, 0.9}});
  settleCommits();
  EXPECT_EQ(frame->captures, 2);
  // In a steadily loud room the first sample at or after 60 s re-arms (and, loud, triggers).
  sequence = feed(sequence, 31000, {{0.5, 0.6}, {0.5, 0.6}});
  // Loud samples at 31000 and 31100 ms neither count as quiet nor reach the 60 s limit, so the
  // count of captures stays at 2.
  settle();
  EXPECT_EQ(frame->captures, 2);
  // 90600 ms is exactly 60 s after the trigger at 30600 ms, which shows that the limit itself is
  // included.
  feed(sequence, 30600 + 60000, {{0.5, 0.9}});
  settleCommits();
  EXPECT_EQ(frame->captures, 3);
  // A repeated sequence or a sample under 100 ms after the last is ignored.
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(SoundDetectionEngineTest, SilenceFromTheMonitorStopsTheSessionOnce) {
  make(SoundDetectionConfig::forSensitivity(CameraSoundSensitivity::balanced, 60, 134217728),
       std::chrono::milliseconds(150));
  // No sample is ever fed, so the 150 ms watchdog runs out in real time.
  startEngine();
  ASSERT_TRUE(processUntil([&] { return !errors.empty(); }, std::chrono::seconds(3)));
  // Waits two more watchdog periods, so a repeated report would be caught by the comparison below.
  processUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(errors, std::vector<SoundDetectionFailure>{SoundDetectionFailure::monitorUnavailable});
  EXPECT_FALSE(engine->isRunning());
  EXPECT_TRUE(processUntil([&] { return !level->session; }));  // closed and released
}

// The count budget lets its last event through and then pauses: with a maximum of 1, one event is
// committed. The byte budget is checked against the frame before it is delivered: with half a
// frame allowed, none is.
TEST_F(SoundDetectionEngineTest, BudgetsPauseTheSession) {
  struct Case {
    int maximumEvents;
    qint64 maximumBytes;
    std::size_t committed;
  };
  // Measured, not written as a constant, so the case holds whatever size the PNG encoder produces.
  const qint64 frameSize = testing::pngFrame().size();
  const std::vector<Case> cases{{1, 134217728, 1}, {60, frameSize / 2, 0}};
  for (const auto &entry : cases) {
    levels = new ScriptedLevelSource;
    frames = new ScriptedFrameSource;
    level = levels->shared;
    frame = frames->shared;
    events.clear();
    errors.clear();
    make(SoundDetectionConfig::forSensitivity(CameraSoundSensitivity::balanced, entry.maximumEvents,
                                              entry.maximumBytes));
    startEngine();
    feed(0, 0, {{0.01, 0.9}});
    ASSERT_TRUE(processUntil([&] { return !errors.empty(); }));
    EXPECT_EQ(events.size(), entry.committed);
    EXPECT_EQ(errors, std::vector<SoundDetectionFailure>{SoundDetectionFailure::sessionBudgetReached});
    EXPECT_FALSE(engine->isRunning());
    waitForTask(engine->dispose());
  }
}

// Follows the failure count through two failures, a success and three more failures. Without the
// reset the first of the last three would already be the third, and the engine would have stopped
// before the isRunning check.
TEST_F(SoundDetectionEngineTest, ThreeConsecutiveEventFailuresPauseButASuccessResetsTheCount) {
  make();
  startEngine();
  qint64 sequence = 0;
  qint64 at = 0;
  auto trigger = [&] {
    sequence = feed(sequence, at, {{0.01, 0.9}});
    at += 61000;  // the next sample re-arms unconditionally
    settleCommits();
  };
  failingEvents = 2;
  trigger();
  trigger();
  EXPECT_EQ(errors, (std::vector<SoundDetectionFailure>{SoundDetectionFailure::frameCaptureFailed,
                                                        SoundDetectionFailure::frameCaptureFailed}));
  trigger();  // succeeds: the count starts again
  EXPECT_EQ(events.size(), 1u);
  failingEvents = 3;
  trigger();
  trigger();
  EXPECT_TRUE(engine->isRunning());
  trigger();
  // The third failure in a row is reported under this code in place of frameCaptureFailed, and it
  // stops the engine.
  EXPECT_EQ(errors.back(), SoundDetectionFailure::repeatedEventFailure);
  EXPECT_FALSE(engine->isRunning());
}

// Evidence that does not decode within the limits is an event failure, reported and survived.
TEST_F(SoundDetectionEngineTest, EvidenceThatIsNotABoundedImageIsAnEventFailure) {
  // Three ways to be refused: bytes that are no image, a PNG cut off after 40 bytes, when
  // signature and header alone take 33, and a complete PNG that is too wide at 8193 pixels.
  const std::vector<QByteArray> refused{QByteArray("not an image"), testing::pngFrame().left(40),
                                        testing::pngFrame(8193, 1)};
  make();
  startEngine();
  qint64 sequence = 0;
  qint64 at = 0;
  for (const auto &bytes : refused) {
    frame->frame = bytes;
    sequence = feed(sequence, at, {{0.01, 0.9}});
    at += 61000;
    // One sample is fed per round, so `sequence` equals the number of errors due by now.
    // settleCommits cannot serve here, as refused evidence never reaches the callback.
    ASSERT_TRUE(processUntil([&] { return errors.size() == static_cast<std::size_t>(sequence); }));
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(errors, (std::vector<SoundDetectionFailure>{SoundDetectionFailure::frameCaptureFailed,
                                                        SoundDetectionFailure::frameCaptureFailed,
                                                        SoundDetectionFailure::repeatedEventFailure}));
}

// Holds a capture open, starts the disposal and shows that it stays pending until the capture is
// answered. The frame then delivered is valid, yet no event follows, and the failed close of the
// level session comes out of dispose as an exception.
TEST_F(SoundDetectionEngineTest, DisposeWaitsForTheCommitInFlightAndRaisesAnUnconfirmedRelease) {
  make();
  frame->hold = true;
  // Must be set before the engine starts, because the source copies it into the session on
  // opening.
  level->closeFailure = "monitor still running";
  startEngine();
  feed(0, 0, {{0.01, 0.9}});
  ASSERT_TRUE(processUntil([&] { return frame->held.size() == 1; }));
  auto disposing = engine->dispose();
  // Wrapped in a shared operation so the test can ask whether it has settled without blocking on
  // it.
  auto disposed = SharedOperation<>::start([&disposing]() { return std::move(disposing); });
  settle();
  EXPECT_FALSE(disposed.isSettled());
  frame->held.front().succeed(frame->frame);
  EXPECT_EQ(testing::failureOf<SoundDetectionException>(disposed.result()),
            SoundDetectionFailure::nativeReleaseUnconfirmed);
  EXPECT_TRUE(events.empty());  // the commit stopped after dispose
  // The frame source is closed once even though closing the level session failed.
  EXPECT_EQ(frame->closes, 1);
  // A disposed engine cannot be started again and answers with its own failure code.
  EXPECT_EQ(testing::failureOf<SoundDetectionException>(engine->start()), SoundDetectionFailure::disposed);
}

}  // namespace
}  // namespace qf
