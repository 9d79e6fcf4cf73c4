// Two engine peers forced onto a local coturn with the relay-only ICE transport policy, and what a
// live connection refuses: a second set of relay servers and an ICE restart.
#include "webrtc/engine/gst_webrtc_engine.h"

#include "core/async/wait_for_task.h"
#include "support/local_turn_relay.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/webrtc_bridge_errors.h"
#include "webrtc/channel/webrtc_engine_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LocalTurnRelay;
using testing::LoopbackPeers;
using testing::waitUntil;

constexpr int kRelayPolicyTimeoutMs = 60000;

// The relay's entry with the transport named in its URL, as a lease may give it.
Json relayEntryOver(const LocalTurnRelay &relay, const QString &user, const char *transport) {
  Json entry = relay.serverEntry(user);
  entry["urls"] = Json::array(
      {QStringLiteral("turn:127.0.0.1:%1?transport=%2").arg(relay.port()).arg(QLatin1String(transport)).toStdString()});
  return entry;
}

std::string platformCodeOf(const std::function<void()> &call) {
  try {
    call();
  } catch (const WebRtcPlatformException &error) {
    return error.code();
  }
  return "none";
}

class GstRelayPolicyTest : public ::testing::Test {
 protected:
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
};

TEST_F(GstRelayPolicyTest, RelayOnlyPolicyCarriesVideoThroughTheRelayAndGathersNothingElse) {
  LocalTurnRelay relay;
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
  {
    LoopbackPeers peers(webrtc);
    peers.configuration["iceServers"] = Json::array({relayEntryOver(relay, QStringLiteral("peer"), "tcp")});
    peers.configuration["iceTransportPolicy"] = "relay";
    waitForTask(peers.connect(stream));
    ASSERT_TRUE(waitUntil([&] { return peers.framesRendered >= 3; }, kRelayPolicyTimeoutMs));
    EXPECT_EQ(peers.renderer->videoWidth(), 320);
    ASSERT_FALSE(peers.gatheredCandidates.empty());
    for (const QString &candidate : peers.gatheredCandidates) {
      if (candidate.trimmed().isEmpty()) continue;
      EXPECT_TRUE(candidate.contains(QLatin1String(" typ relay"))) << candidate.toStdString();
    }

    // A rotated credential cannot reach the live connection, nor can an ICE restart; the media
    // keeps flowing on the relay it has.
    Json rotated = peers.configuration;
    rotated["iceServers"] = Json::array({relayEntryOver(relay, QStringLiteral("rotated"), "tcp")});
    EXPECT_EQ(platformCodeOf([&] { waitForTask(peers.viewer->setConfiguration(rotated)); }),
              "set_configuration_unsupported");
    Json policyChanged = peers.configuration;
    policyChanged["iceTransportPolicy"] = "all";
    EXPECT_EQ(platformCodeOf([&] { waitForTask(peers.viewer->setConfiguration(policyChanged)); }),
              "set_configuration_unsupported");
    EXPECT_EQ(platformCodeOf([&] { waitForTask(peers.viewer->setConfiguration(peers.configuration)); }), "none");
    try {
      waitForTask(peers.viewer->restartIce());
      ADD_FAILURE() << "an ICE restart was reported as done";
    } catch (const WebRtcBridgeException &error) {
      EXPECT_STREQ(error.what(),
                   "Unable to RTCPeerConnection::resartIce: This engine cannot restart ICE on a live connection.");
    }
    const int before = peers.framesRendered;
    EXPECT_TRUE(waitUntil([&] { return peers.framesRendered >= before + 5; }, kRelayPolicyTimeoutMs));
    waitForTask(peers.close());
  }
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

// A lease may name the TURN transport or leave it out; each form must gather a relayed candidate
// and carry the video (webrtcbin gathered nothing for an explicit "?transport=udp").
TEST_F(GstRelayPolicyTest, EveryTurnUrlFormGathersARelayedCandidate) {
  LocalTurnRelay relay;
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
  for (const char *transport : {"udp", ""}) {
    SCOPED_TRACE(transport);
    LoopbackPeers peers(webrtc);
    Json entry = relay.serverEntry(QStringLiteral("peer"));
    if (*transport != 0) entry = relayEntryOver(relay, QStringLiteral("peer"), transport);
    peers.configuration["iceServers"] = Json::array({entry});
    peers.configuration["iceTransportPolicy"] = "relay";
    waitForTask(peers.connect(stream));
    EXPECT_TRUE(waitUntil([&] { return peers.framesRendered >= 3; }, kRelayPolicyTimeoutMs));
    EXPECT_TRUE(std::any_of(peers.gatheredCandidates.begin(), peers.gatheredCandidates.end(),
                            [](const QString &candidate) { return candidate.contains(QLatin1String(" typ relay")); }));
    waitForTask(peers.close());
  }
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

TEST_F(GstRelayPolicyTest, AnUnknownTransportPolicyIsRefused) {
  for (const Json &policy : {Json("none"), Json("RELAY"), Json(1), Json::array()}) {
    Json configuration = testing::loopbackPeerConfiguration();
    configuration["iceTransportPolicy"] = policy;
    EXPECT_EQ(platformCodeOf(
                  [&] { waitForTask(RTCFactoryNative::createPeerConnection(webrtc, configuration, Json::object())); }),
              "invalid_configuration")
        << policy.dump();
  }
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

}  // namespace
}  // namespace qf
