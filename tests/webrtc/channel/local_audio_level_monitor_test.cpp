/*
 * Drives the level monitor against a scripted engine: a test sets or holds the reply to the start
 * call, feeds level events in through emitGlobal, and checks the samples emitted and the calls
 * recorded. The cases follow a monitor's life from argument checks through start and filtering to
 * close. A recurring check is that a start that was dispatched but did not succeed, and a close,
 * each send exactly one stop call.
 */
#include "webrtc/channel/local_audio_level_monitor.h"

#include "core/async/wait_for_task.h"
#include "support/webrtc_fake_engine_fixture.h"
#include "webrtc/channel/timed_invoke.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qf {
namespace {

using testing::WebRtcFakeEngineTest;

class LocalAudioLevelMonitorTest : public WebRtcFakeEngineTest {
 protected:
  MediaStreamTrackPtr audio = MediaStreamTrackNative::fromMap(webrtc, trackMap("mic", "audio"), "local");

  // Scripts an accepting reply before starting, so tests of refusal or timeout call
  // LocalAudioLevelMonitor::start themselves.
  std::unique_ptr<LocalAudioLevelMonitor> startMonitor(std::chrono::duration<double, std::milli> interval = 100ms) {
    engine.setReply("startLocalAudioLevelMonitor", true);
    return waitForTask(LocalAudioLevelMonitor::start(webrtc, interval, audio));
  }
  // The sequence is a Json value rather than an integer so that a test can send one of the wrong
  // number type. The monitor's own id and the track id "mic" make the event match unless a test
  // overwrites them.
  Json level(const LocalAudioLevelMonitor &monitor, Json sequence, double rms, double peak) {
    return Json{
        {"event", "onLocalAudioLevel"}, {"monitorId", monitor.monitorId().toStdString()}, {"trackId", "mic"},
        {"sequence", sequence},         {"capturedAtMonotonicMicroseconds", 1000},        {"normalizedRms", rms},
        {"normalizedPeak", peak}};
  }
};

TEST_F(LocalAudioLevelMonitorTest, StartRefusesBadArgumentsBeforeAnyCall) {
  auto video = MediaStreamTrackNative::fromMap(webrtc, trackMap("cam", "video"), "local");
  EXPECT_THROW(waitForTask(LocalAudioLevelMonitor::start(webrtc, 100ms, video)), WebRtcArgumentError);
  auto disabled = MediaStreamTrackNative::fromMap(webrtc, trackMap("mic", "audio", false), "local");
  try {
    waitForTask(LocalAudioLevelMonitor::start(webrtc, 100ms, disabled));
    FAIL();
  } catch (const WebRtcStateError &error) {
    EXPECT_STREQ(error.what(), "The local audio track must already be enabled.");
  }
  // Both values lie just outside the accepted range; 100 ms and 1000 ms are used successfully by
  // other tests here.
  for (auto interval : {99.0, 1001.0}) {
    EXPECT_THROW(
        waitForTask(LocalAudioLevelMonitor::start(webrtc, std::chrono::duration<double, std::milli>(interval), audio)),
        WebRtcArgumentError);
  }
  // Covers all the refusals above: wrong kind, disabled track and bad interval are found before
  // the engine is involved, so there is nothing to stop.
  EXPECT_TRUE(engine.calls().empty());
}

TEST_F(LocalAudioLevelMonitorTest, IntervalIsSentInWholeMillisecondsRoundedUp) {
  auto a = startMonitor(150.5ms);
  auto b = startMonitor(1000ms);
  auto calls = engine.callsOf("startLocalAudioLevelMonitor");
  // 150.5 ms becomes 151, while 1000 ms is already whole and stays at the upper limit instead of
  // being pushed past it.
  EXPECT_EQ(calls[0].arguments["intervalMs"], 151);
  EXPECT_EQ(calls[1].arguments["intervalMs"], 1000);
  EXPECT_EQ(calls[0].arguments["trackId"], "mic");
  EXPECT_TRUE(a->monitorId().startsWith("local-audio-level-"));
  EXPECT_NE(a->monitorId(), b->monitorId());
}

TEST_F(LocalAudioLevelMonitorTest, RefusedStartStopsAndCloses) {
  engine.setReply("startLocalAudioLevelMonitor", false);
  try {
    waitForTask(LocalAudioLevelMonitor::start(webrtc, 100ms, audio));
    FAIL();
  } catch (const WebRtcUnsupportedError &error) {
    EXPECT_STREQ(error.what(), "The native WebRTC audio-level monitor is unavailable.");
  }
  // A false reply still leads to a stop call, so nothing is left running on the engine's side.
  EXPECT_EQ(engine.callsOf("stopLocalAudioLevelMonitor").size(), 1u);
}

TEST_F(LocalAudioLevelMonitorTest, OnlyFreshValidEventsOfThisMonitorBecomeSamples) {
  auto monitor = startMonitor();
  std::vector<qint64> sequences;
  QObject::connect(monitor.get(), &LocalAudioLevelMonitor::sample,
                   [&](const LocalAudioLevelSample &s) { sequences.push_back(s.sequence); });
  engine.emitGlobal(level(*monitor, 5, 0.1, 0.2));
  // The same sequence again, then a lower one: a sample must be strictly newer than the last
  // accepted.
  engine.emitGlobal(level(*monitor, 5, 0.1, 0.2));
  engine.emitGlobal(level(*monitor, 4, 0.1, 0.2));
  // RMS exceeds peak by 0.0000005 here and is accepted, but by 0.01 in the next event and is
  // refused. The refused events from here on all carry sequences above 6, so freshness cannot be
  // what rejects them.
  engine.emitGlobal(level(*monitor, 6, 0.5, 0.4999995));  // within the tolerance
  engine.emitGlobal(level(*monitor, 7, 0.5, 0.49));       // RMS above peak
  engine.emitGlobal(level(*monitor, 8, 1.2, 1.5));
  engine.emitGlobal(level(*monitor, 9, -0.1, 0.5));
  // The JSON library stores 10.0 as a floating-point number, and a sequence must be an integer
  // even when the value is whole.
  engine.emitGlobal(level(*monitor, 10.0, 0.1, 0.2));
  Json foreign = level(*monitor, 11, 0.1, 0.2);
  foreign["monitorId"] = "local-audio-level-999999";
  engine.emitGlobal(foreign);
  Json otherTrack = level(*monitor, 12, 0.1, 0.2);
  otherTrack["trackId"] = "other";
  engine.emitGlobal(otherTrack);
  Json negativeTime = level(*monitor, 13, 0.1, 0.2);
  negativeTime["capturedAtMonotonicMicroseconds"] = -1;
  engine.emitGlobal(negativeTime);
  EXPECT_EQ(sequences, (std::vector<qint64>{5, 6}));

  bool ended = false;
  QObject::connect(monitor.get(), &LocalAudioLevelMonitor::samplesClosed, [&] { ended = true; });
  // The second close begins before the first is awaited; both complete, yet the engine sees one
  // stop.
  auto first = monitor->close();
  auto second = monitor->close();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_TRUE(ended);
  EXPECT_EQ(engine.callsOf("stopLocalAudioLevelMonitor").size(), 1u);
  // Sequence 20 would be fresh and valid, so only the closed state can keep it out.
  engine.emitGlobal(level(*monitor, 20, 0.1, 0.2));
  EXPECT_EQ(sequences.size(), 2u);
}

TEST_F(LocalAudioLevelMonitorTest, FailedStopStillReleasesTheStream) {
  auto monitor = startMonitor();
  bool ended = false;
  QObject::connect(monitor.get(), &LocalAudioLevelMonitor::samplesClosed, [&] { ended = true; });
  // The error reaches the caller of close(), but listeners are still told that no more samples
  // will come.
  engine.setPlatformError("stopLocalAudioLevelMonitor", "e", "stuck");
  EXPECT_THROW(waitForTask(monitor->close()), WebRtcPlatformException);
  EXPECT_TRUE(ended);
}

TEST_F(LocalAudioLevelMonitorTest, StartThatNeverAnswersTimesOut) {
  // The reply is withheld, so the start ends by its own time limit and then sends a stop, because
  // the engine may have begun monitoring without answering.
  engine.holdReplies("startLocalAudioLevelMonitor");
  EXPECT_THROW(waitForTask(LocalAudioLevelMonitor::start(webrtc, 100ms, audio)), WebRtcTimeoutException);
  EXPECT_EQ(engine.callsOf("stopLocalAudioLevelMonitor").size(), 1u);
  engine.completePending("startLocalAudioLevelMonitor", true);  // late reply is dropped
}

}  // namespace
}  // namespace qf
