// Live media forced through a local TURN relay: only relayed candidates cross the signalling, so
// the video can reach the viewer only through coturn with REST-style lease credentials.
#include "core/async/wait_for_task.h"
#include "live_driver_pair.h"
#include "support/local_turn_relay.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LiveDriverPair;
using testing::waitUntil;

// Bounds the wait for the first relayed frame, and is a ceiling rather than a delay, since the
// wait ends as soon as a frame is there.
constexpr int kLiveRelayTimeoutMs = 60000;

class LiveRelayTest : public ::testing::Test {
 protected:
  // The engine is declared before the bridge built on it, so it is constructed first and destroyed
  // last.
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};

  MediaStreamPtr capture(bool audio) {
    return waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, audio)));
  }
};

TEST_F(LiveRelayTest, RelayOnlyIceThroughTheLocalRelayCarriesTheVideo) {
  // Declared before the pair, so the relay outlives every connection that sends through it.
  testing::LocalTurnRelay relay;
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  // Each side gets a server entry under its own label, so viewer and camera do not share one
  // entry.
  const auto viewerServers =
      QuillfenceIceServer::parseObjectValue(Json::array({relay.serverEntry(QStringLiteral("viewer"))}), true);
  const auto cameraServers =
      QuillfenceIceServer::parseObjectValue(Json::array({relay.serverEntry(QStringLiteral("camera"))}), true);
  auto stream = capture(false);
  {
    LiveDriverPair pair(webrtc, {true, false, false, false}, viewerServers, cameraServers, true);
    waitForTask(pair.connect(stream));
    EXPECT_TRUE(pair.viewer.capabilities.turnServerConfigured);
    EXPECT_TRUE(pair.viewer.capabilities.iceServersConfigured);
    EXPECT_TRUE(pair.camera.capabilities.turnServerConfigured);
    RTCVideoRenderer *renderer = pair.viewer.driver->remoteRenderer();
    ASSERT_NE(renderer, nullptr);
    // A null frame means nothing has been decoded yet. The counts in the failure message tell a
    // side that produced no relayed candidates from one whose candidates did not lead to video.
    ASSERT_TRUE(waitUntil([&] { return !renderer->currentFrame().isNull(); }, kLiveRelayTimeoutMs))
        << "relayed candidates: viewer " << pair.viewer.forwarded << ", camera " << pair.camera.forwarded;
    EXPECT_EQ(renderer->currentFrame().size(), QSize(320, 240));
    EXPECT_GT(pair.viewer.forwarded, 0);
    EXPECT_GT(pair.camera.forwarded, 0);
    EXPECT_TRUE(pair.viewer.errors.empty());
    // The pair is closed and its scope left before the stream is disposed, so the count of zero
    // below covers both connections.
    waitForTask(pair.close());
  }
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

}  // namespace
}  // namespace qf
