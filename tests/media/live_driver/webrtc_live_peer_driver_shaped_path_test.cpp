// The camera's adaptation over a real thin path: a camera and a viewer driver of one engine, playing
// the 1280x720 test pattern, over a loopback that CTest shapes with tc's token bucket in a network
// namespace of its own (QF_TEST_SHAPED_PATH_BPS names its rate), the camera's sender sampled every
// five seconds and its profile moved by the real adaptation policy and budget, as the camera's live
// runtime moves it. The path carries the pattern at balanced but not at full: full is tried once, on
// the room the path is taken to have until it loses, and once the path has shown what it carries (far
// less than balanced is allowed) the camera steps down, is offered no room to step back up, and holds
// its profile for the rest of the run. A machine too busy to encode Full beyond the path's rate (two
// cores shared with other encoders) keeps Full, rightly: the token bucket's own counters say which.
#include "live_driver_pair.h"
#include "media/live/live_video_profiles.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "support/one_viewer_adaptation.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <string>
#include <vector>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LiveDriverPair;
using testing::waitUntil;

constexpr int kSampleMs = 5000;
constexpr int kSamples = 24;

// One sample as the failure message shows it: the second, then loss, round trip, room, limitation and
// how many receiver reports had come.
std::string describedReading(qint64 atMs, const LiveVideoNetworkSample &reading) {
  if (!reading.isUsable()) return std::to_string(atMs / 1000) + " s: unusable; ";
  return std::to_string(atMs / 1000) + " s: loss " + std::to_string(*reading.lossFraction) + ", rtt " +
         std::to_string(reading.roundTripTime->count() / 1000) + " ms, room " +
         std::to_string(*reading.availableOutgoingBitrate) + (*reading.bandwidthLimited ? " limited" : "") +
         ", report " + (reading.reportsReceived ? std::to_string(*reading.reportsReceived) : "?") + "; ";
}

struct Change {
  qint64 atMs;
  LiveVideoProfile profile;
};

// What the loopback's token bucket has passed and dropped so far, in packets.
struct QueueCounts {
  qint64 sent = 0;
  qint64 dropped = 0;
};

QueueCounts loopbackQueue() {
  QProcess tc;
  tc.start(QStringLiteral("tc"), {QStringLiteral("-s"), QStringLiteral("qdisc"), QStringLiteral("show"),
                                  QStringLiteral("dev"), QStringLiteral("lo")});
  if (!tc.waitForFinished(10000)) return {};
  static const QRegularExpression counts(QStringLiteral("Sent \\d+ bytes (\\d+) pkt \\(dropped (\\d+)"));
  const auto match = counts.match(QString::fromUtf8(tc.readAllStandardOutput()));
  if (!match.hasMatch()) return {};
  return {match.captured(1).toLongLong(), match.captured(2).toLongLong()};
}

TEST(LiveVideoShapedPathTest, AThinPathHoldsOneProfileAfterFullIsTriedOnce) {
  if (!qEnvironmentVariableIsSet("QF_TEST_SHAPED_PATH_BPS")) {
    GTEST_SKIP() << "CTest runs this suite over a loopback it shapes, in a network namespace of its own";
  }
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(1280, 720, 30, false)));
  std::vector<Change> changes;
  {
    LiveDriverPair pair(webrtc, {true, false, false, false});
    pair.camera.driver->configureInitialCameraVideoPolicy(LiveVideoProfile::full, LiveVideoPriority::primary,
                                                          LiveVideoProfile::balanced);
    waitForTask(pair.connect(stream));
    ASSERT_TRUE(waitUntil([&] { return pair.camera.connected(); }, 60000));
    testing::OneViewerAdaptation adaptation(LiveVideoProfile::balanced, LiveVideoProfile::full);
    QElapsedTimer since;
    since.start();
    // The room the samples offer once the camera has stepped down, against what a step back up needs.
    std::vector<std::string> roomAfterStepDown;
    std::string readings;
    // What the path passed and dropped while the camera sent Full.
    QueueCounts atFull;
    QueueCounts queue = loopbackQueue();
    for (int sample = 1; sample <= kSamples; ++sample) {
      waitUntil([&] { return since.elapsed() >= sample * kSampleMs; }, kSampleMs * 2);
      const LiveVideoNetworkSample reading = waitForTask(pair.camera.driver->sampleCameraVideoNetwork());
      readings += describedReading(since.elapsed(), reading);
      const LiveVideoProfile applied = adaptation.applied();
      const QueueCounts now = loopbackQueue();
      if (applied == LiveVideoProfile::full) {
        atFull.sent += now.sent - queue.sent;
        atFull.dropped += now.dropped - queue.dropped;
      }
      queue = now;
      if (changes.size() > 1 && applied != LiveVideoProfile::full && reading.isUsable()) {
        const auto up = static_cast<LiveVideoProfile>(static_cast<int>(applied) + 1);
        if (*reading.availableOutgoingBitrate >= senderProfile(up).maxBitrate * 15 / 10) {
          roomAfterStepDown.push_back(std::to_string(since.elapsed() / 1000) +
                                      " s: " + std::to_string(*reading.availableOutgoingBitrate) + " bit/s");
        }
      }
      const auto next = adaptation.take(std::chrono::milliseconds(since.elapsed()), reading);
      if (!next) continue;
      waitForTask(pair.camera.driver->applyCameraVideoProfile(*next));
      changes.push_back({since.elapsed(), *next});
    }
    std::string printed;
    for (const auto &change : changes) {
      printed +=
          std::to_string(change.atMs / 1000) + " s: " + liveVideoProfileName(change.profile).toStdString() + "; ";
    }
    printed += "samples: " + readings + "at Full the path passed " + std::to_string(atFull.sent) +
               " packets and dropped " + std::to_string(atFull.dropped);
    // Up to full once, then only down: never raised again into what the path lost.
    ASSERT_FALSE(changes.empty()) << "the camera never tried full";
    EXPECT_EQ(changes.front().profile, LiveVideoProfile::full) << printed;
    EXPECT_LE(changes.size(), 3u) << printed;
    for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_LT(changes[i].profile, changes[i - 1].profile) << printed;
    // A machine too busy to encode Full beyond the path's rate sends what the path carries, and keeping
    // Full is right there; where the path dropped what a step down is for (8 % of it), Full is left.
    if (atFull.dropped * 100 >= (atFull.sent + atFull.dropped) * 8) {
      EXPECT_NE(adaptation.applied(), LiveVideoProfile::full) << printed;
    }
    // Stepped down, the camera is not told of room to be raised into what the path lost again.
    for (const auto &room : roomAfterStepDown) ADD_FAILURE() << "room to step up at " << room << "; " << printed;
    EXPECT_EQ(pair.camera.driver->appliedCameraVideoProfile(), adaptation.applied()) << printed;
    waitForTask(pair.close());
  }
  waitForTask(stream->dispose());
}

}  // namespace
}  // namespace qf
