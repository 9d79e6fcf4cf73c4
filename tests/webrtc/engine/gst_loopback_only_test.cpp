// A machine whose only interface is loopback (a camera and a viewer on one offline machine, with the
// relay on loopback too): two engine peers still find a media path, over loopback host candidates, and
// the relay-only policy still carries the video through the relay and offers nothing else. CTest runs
// this suite inside a network namespace of its own in which only loopback is up
// (GstLoopbackOnlyMachine); elsewhere, on a machine with a network, it is skipped.
#include "webrtc/engine/gst_webrtc_engine.h"

#include "core/async/wait_for_task.h"
#include "support/local_turn_relay.h"
#include "support/webrtc_loopback_peers.h"

#include <QNetworkInterface>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LocalTurnRelay;
using testing::LoopbackPeers;
using testing::waitUntil;

constexpr int kLoopbackOnlyTimeoutMs = 60000;

bool onlyLoopbackIsUp() {
  for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
    const auto flags = interface.flags();
    if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack)) continue;
    if (!interface.addressEntries().isEmpty()) return false;
  }
  return true;
}

TEST(GstLoopbackOnlyMachineTest, PeersConnectOverLoopbackDirectlyAndThroughTheRelay) {
  if (!onlyLoopbackIsUp()) {
    // The namespace CTest makes for this suite must have left only loopback up.
    if (qEnvironmentVariableIsSet("QF_TEST_LOOPBACK_ONLY")) FAIL() << "an interface other than loopback is up";
    GTEST_SKIP() << "this machine has a network; CTest runs this suite without one";
  }
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  LocalTurnRelay relay;
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
  const struct {
    const char *name;
    bool relayOnly;
    const char *gatheredType;
  } cases[] = {{"host candidates", false, " typ host"}, {"relay only", true, " typ relay"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeers peers(webrtc);
    if (c.relayOnly) {
      peers.configuration["iceServers"] = Json::array({relay.serverEntry(QStringLiteral("peer"))});
      peers.configuration["iceTransportPolicy"] = "relay";
    }
    waitForTask(peers.connect(stream));
    EXPECT_TRUE(waitUntil([&] { return peers.framesRendered >= 3; }, kLoopbackOnlyTimeoutMs));
    bool gathered = false;
    for (const QString &candidate : peers.gatheredCandidates) {
      if (candidate.trimmed().isEmpty()) continue;
      gathered = true;
      EXPECT_TRUE(candidate.contains(QLatin1String(c.gatheredType))) << candidate.toStdString();
    }
    EXPECT_TRUE(gathered);
    waitForTask(peers.close());
  }
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

}  // namespace
}  // namespace qf
