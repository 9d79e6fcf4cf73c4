// Camera Mode's indicator of a viewer's voice, over a camera-role live peer whose scripted driver has
// received one audio track and the fake engine's level monitor: a level above the floor turns it on,
// it goes off by itself once nothing loud came for the hold (quiet levels, or none at all), and the
// measuring stops when the peer or its track goes.
#include "media/station/received_talk_indicator.h"

#include "media/live/live_peer_test_doubles.h"
#include "support/manual_clock.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::LiveDriverRecord;
using testing::processUntil;
using testing::ScriptedLiveDriver;
using testing::ScriptedLivePort;

// A coroutine taking the record by value, so its frame owns a reference of its own and does not
// depend on the factory lambda that called it.
QCoro::Task<std::unique_ptr<LivePeerDriver>> talkDriver(std::shared_ptr<LiveDriverRecord> record) {
  co_return std::make_unique<ScriptedLiveDriver>(record);
}

class ReceivedTalkIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replies are set before an indicator exists, so its first request to start a monitor
    // already finds an answer.
    engine.setReply(QStringLiteral("startLocalAudioLevelMonitor"), true);
    engine.setReply(QStringLiteral("stopLocalAudioLevelMonitor"), nullptr);
    auto owned = std::make_unique<ScriptedLivePort>();
    // The controller takes ownership below; this plain pointer stays usable for delivering
    // messages while the camera lives.
    port = owned.get();
    LivePeerControllerOptions options;
    WebRTC *bridge = &webrtc;
    options.localMediaStreamProvider = [bridge]() -> QCoro::Task<MediaStreamPtr> {
      co_return std::make_shared<MediaStreamNative>(*bridge, QStringLiteral("local"), QStringLiteral("owner"));
    };
    camera = std::make_unique<LivePeerController>([this] { return talkDriver(record); }, std::move(owned),
                                                  std::move(options));
    waitForTask(camera->start(LivePeerRole::camera, QStringLiteral("pair-1")));
    port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::viewer);
    ASSERT_TRUE(processUntil([&] { return record->calls.contains(QStringLiteral("setRemote:v=0 offer")); }));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    // The viewer's talk arrives.
    record->receivedAudio = {std::make_shared<MediaStreamTrackNative>(
        webrtc, QStringLiteral("remote-talk"), QStringLiteral("remote audio"), QStringLiteral("audio"),
        QStringLiteral("pc-1"), Json::object(), true)};
    record->callbacks.onRemoteMedia(LiveRemoteMedia{false, true});
    ASSERT_TRUE(processUntil([&] { return camera->state().remoteAudioAvailable; }));
  }
  void TearDown() override {
    // The indicator closes first because it watches the camera. It is missing if SetUp failed,
    // since TearDown runs even then.
    if (indicator) waitForTask(indicator->close());
    camera->dispose();
  }

  // The monitor the indicator started reports a level.
  void level(double peak) {
    // Speaks for the latest monitor started, so a report carries the identifiers that the
    // indicator is listening for.
    const auto starts = engine.callsOf(QStringLiteral("startLocalAudioLevelMonitor"));
    ASSERT_FALSE(starts.empty());
    const Json &started = starts.back().arguments;
    engine.emitGlobal(Json{{"event", "onLocalAudioLevel"},
                           {"monitorId", started["monitorId"]},
                           {"trackId", started["trackId"]},
                           {"sequence", ++sequence},
                           {"capturedAtMonotonicMicroseconds", sequence * 200000},
                           {"normalizedRms", peak / 2},
                           {"normalizedPeak", peak}});
    QCoreApplication::processEvents();
  }
  void makeIndicator() {
    WebRTC *bridge = &webrtc;
    indicator = std::make_unique<ReceivedTalkIndicator>(
        [bridge](MediaStreamTrackPtr track) {
          return LocalAudioLevelMonitor::start(*bridge, ReceivedTalkIndicator::kInterval, std::move(track));
        },
        &clock);
    // Notes the state at each signal, so a test can check the number and order of changes as well
    // as the final value.
    QObject::connect(indicator.get(), &ReceivedTalkIndicator::changed,
                     [this] { changes.push_back(indicator->viewerHeard()); });
  }

  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  testing::ManualMonotonicClock clock;
  std::shared_ptr<LiveDriverRecord> record = std::make_shared<LiveDriverRecord>();
  ScriptedLivePort *port = nullptr;
  std::unique_ptr<LivePeerController> camera;
  std::unique_ptr<ReceivedTalkIndicator> indicator;
  std::vector<bool> changes;
  qint64 sequence = 0;
};

TEST_F(ReceivedTalkIndicatorTest, ALoudLevelTurnsItOnAndItGoesOffAfterTheHold) {
  makeIndicator();
  indicator->watch({camera.get()});
  ASSERT_TRUE(processUntil([&] { return engine.callsOf(QStringLiteral("startLocalAudioLevelMonitor")).size() == 1; }));
  EXPECT_EQ(engine.callsOf(QStringLiteral("startLocalAudioLevelMonitor")).front().arguments["trackId"], "remote-talk");
  // Watching again measures the same track once.
  indicator->watch({camera.get()});
  // The condition is never true, so this pumps events for the whole 50 ms and gives an unwanted
  // second start time to show up.
  processUntil([] { return false; }, 50ms);
  EXPECT_EQ(engine.callsOf(QStringLiteral("startLocalAudioLevelMonitor")).size(), 1u);

  level(0.001);
  EXPECT_FALSE(indicator->viewerHeard()) << "a quiet room's hiss is no voice";
  level(0.3);
  EXPECT_TRUE(indicator->viewerHeard());
  // Quiet levels within the hold keep it on; past the hold they turn it off.
  clock.advance(1s);
  level(0.001);
  EXPECT_TRUE(indicator->viewerHeard());
  // The loud level is now one second plus kHold old. The quiet level at 1 s must not have renewed
  // the hold, or the indicator would still be on.
  clock.advance(ReceivedTalkIndicator::kHold);
  level(0.001);
  EXPECT_FALSE(indicator->viewerHeard());

  // A voice and then nothing at all: it goes off by itself.
  level(0.3);
  ASSERT_TRUE(indicator->viewerHeard());
  // No level follows, so the indicator must look at the clock by itself. Exactly kHold has passed,
  // which must already count as over; the five seconds below are real time allowed for that look.
  clock.advance(ReceivedTalkIndicator::kHold);
  EXPECT_TRUE(processUntil([&] { return !indicator->viewerHeard(); }, 5s));
  // Only real changes are signalled: the first quiet level, sent while it was off, and the one
  // within the hold add no entry.
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
}

TEST_F(ReceivedTalkIndicatorTest, APeerThatGoesStopsItsMeasuringAndItsVoice) {
  makeIndicator();
  indicator->watch({camera.get()});
  ASSERT_TRUE(processUntil([&] { return engine.callsOf(QStringLiteral("startLocalAudioLevelMonitor")).size() == 1; }));
  level(0.3);
  ASSERT_TRUE(indicator->viewerHeard());
  // An empty list drops the peer. The change must wait for the event loop, so a caller of watch()
  // is not called back in the middle of its own work.
  indicator->watch({});
  EXPECT_TRUE(indicator->viewerHeard()) << "nothing is told from inside the call";
  EXPECT_TRUE(processUntil([&] { return !indicator->viewerHeard(); }));
  // The engine must be told to stop exactly once; merely ignoring the levels would leave the
  // monitor running.
  EXPECT_TRUE(processUntil([&] { return engine.callsOf(QStringLiteral("stopLocalAudioLevelMonitor")).size() == 1; }));
  // TearDown closes the indicator again, so closing twice has to work.
  waitForTask(indicator->close());
  indicator->watch({camera.get()});
  processUntil([] { return false; }, 50ms);
  EXPECT_EQ(engine.callsOf(QStringLiteral("startLocalAudioLevelMonitor")).size(), 1u) << "closed: nothing more";
}

}  // namespace
}  // namespace qf
