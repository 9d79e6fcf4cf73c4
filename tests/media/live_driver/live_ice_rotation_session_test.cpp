// Relay lease renewals during a live session of two controllers over engine-backed drivers: a
// renewal that keeps the servers moves both sides to the next ICE generation with the video still
// flowing; one that brings new relay credentials cannot reach a live connection of this engine, so
// both sessions end for a new connection, which the new credentials then carry through coturn.
#include "core/async/wait_for_task.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "rotating_linked_ports.h"
#include "support/local_turn_relay.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LinkedIceLease;
using testing::LinkedLiveRelay;
using testing::LocalTurnRelay;
using testing::RotatingLinkedLivePort;
using testing::waitUntil;

constexpr int kRotationSessionTimeoutMs = 60000;

// The servers are taken by value, so the coroutine owns its list and the controller's factory can
// be called again with the same one.
QCoro::Task<std::unique_ptr<LivePeerDriver>> makeRotationDriver(WebRTC *webrtc, QuillfenceIceServerList servers) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, std::move(servers));
  co_return driver;
}
QCoro::Task<MediaStreamPtr> provideRotationStream(MediaStreamPtr stream) { co_return stream; }

// Wraps the relay's entry for one user in a list of its own. Different user names stand for
// different leases, which is how the tests express new credentials.
QuillfenceIceServerList relayLease(const LocalTurnRelay &relay, const QString &user) {
  return QuillfenceIceServer::parseObjectValue(Json::array({relay.serverEntry(user)}), true);
}

class LiveIceRotationSessionTest : public ::testing::Test {
 protected:
  // Declared before the bridge that is built on it, so it is also destroyed after it. The test
  // patterns replace a real camera.
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};

  // Both ports share the relay and the lease, so a test can renew the lease for both sides at once
  // and read the progress from one place.
  struct Session {
    std::shared_ptr<LinkedLiveRelay> relay = std::make_shared<LinkedLiveRelay>();
    std::shared_ptr<LinkedIceLease> lease = std::make_shared<LinkedIceLease>();
    std::unique_ptr<LivePeerController> camera;
    std::unique_ptr<LivePeerController> viewer;
    std::vector<LivePeerPhase> viewerPhases;
    int frames = 0;
  };

  std::unique_ptr<Session> start(MediaStreamPtr stream, QuillfenceIceServerList cameraServers,
                                 QuillfenceIceServerList viewerServers, bool relayOnly) {
    auto session = std::make_unique<Session>();
    session->relay->relayOnly = relayOnly;
    auto [cameraPort, viewerPort] = RotatingLinkedLivePort::pair(session->relay, session->lease);
    WebRTC *bridge = &webrtc;
    LivePeerControllerOptions cameraOptions;
    cameraOptions.localMediaStreamProvider = [stream] { return provideRotationStream(stream); };
    session->camera = std::make_unique<LivePeerController>(
        [bridge, cameraServers] { return makeRotationDriver(bridge, cameraServers); }, std::move(cameraPort),
        cameraOptions);
    session->viewer = std::make_unique<LivePeerController>(
        [bridge, viewerServers] { return makeRotationDriver(bridge, viewerServers); }, std::move(viewerPort));
    // The signal handlers keep this plain pointer. The session lives on the heap, so its address
    // stays the same when ownership passes to the caller.
    Session *raw = session.get();
    // Connected before either side starts, so the phases of the first negotiation are recorded
    // too.
    QObject::connect(session->viewer.get(), &LivePeerController::stateChanged,
                     [raw] { raw->viewerPhases.push_back(raw->viewer->state().phase); });
    // Both sides are started before either is waited for, because a linked port finishes
    // connecting only when its peer has joined the same session.
    auto cameraStarting = session->camera->start(LivePeerRole::camera, QStringLiteral("durable-1"));
    auto viewerStarting = session->viewer->start(LivePeerRole::viewer, QStringLiteral("durable-1"));
    waitForTask(std::move(cameraStarting));
    waitForTask(std::move(viewerStarting));
    // Without a renderer no frame is ever counted, and flowing then fails by timeout.
    if (RTCVideoRenderer *renderer = session->viewer->remoteRenderer()) {
      QObject::connect(renderer, &RTCVideoRenderer::frameChanged, [raw] { ++raw->frames; });
    }
    return session;
  }
  // Both controllers are told to stop before either is waited for, and the session must outlive
  // the waits because the handlers write into it.
  static void dispose(Session &session) {
    session.camera->dispose();
    session.viewer->dispose();
    waitForTask(session.camera->closed());
    waitForTask(session.viewer->closed());
  }
  // Counts frames since the start of the session, so it proves that video began, not that it still
  // runs later. The phases are read once, after the frames have arrived.
  static bool flowing(Session &session) {
    return waitUntil([&] { return session.frames >= 3; }, kRotationSessionTimeoutMs) &&
           session.camera->state().phase == LivePeerPhase::connected &&
           session.viewer->state().phase == LivePeerPhase::connected;
  }
};

TEST_F(LiveIceRotationSessionTest, ARenewalThatKeepsTheServersMovesBothSidesOnWithTheVideoFlowing) {
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
  {
    // No servers and no relay filter: the two sides reach each other directly.
    auto session = start(stream, {}, {}, false);
    ASSERT_TRUE(flowing(*session));
    EXPECT_FALSE(session->viewer->state().reconnectAllowed);
    // Compared again at the end: a renewal that keeps the servers must not make the viewer pass
    // through any other phase, even briefly.
    const auto phasesBefore = session->viewerPhases.size();
    for (qint64 generation = 1; generation <= 2; ++generation) {
      // Empty lists match the ones the session began with, so the servers count as unchanged.
      RotatingLinkedLivePort::renew(session->lease, {}, {});
      // Each renewal is waited for before the next one begins, so the two generations cannot
      // overlap.
      ASSERT_TRUE(waitUntil([&] { return session->lease->readiesDelivered == generation; }, kRotationSessionTimeoutMs))
          << livePeerPhaseName(session->viewer->state().phase).toStdString();
      EXPECT_EQ(session->lease->generation, generation);
    }
    // Taken after both renewals, so the ten further frames must have arrived on the last
    // generation.
    const int framesAfter = session->frames;
    EXPECT_TRUE(waitUntil([&] { return session->frames >= framesAfter + 10; }, kRotationSessionTimeoutMs));
    EXPECT_EQ(session->viewer->state().phase, LivePeerPhase::connected);
    EXPECT_EQ(session->camera->state().phase, LivePeerPhase::connected);
    EXPECT_EQ(session->viewerPhases.size(), phasesBefore);
    dispose(*session);
  }
  waitForTask(stream->dispose());
  // Checked after the session has left its scope, when no controller holds a connection any more;
  // a count above zero means that one was left behind.
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

TEST_F(LiveIceRotationSessionTest, NewRelayCredentialsEndTheSessionAndCarryTheNextOneThroughTheRelay) {
  LocalTurnRelay relay;
  // A machine without coturn fails this test rather than skipping it.
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
  {
    // Direct candidates are dropped, so any frame that arrives has passed through the relay with
    // these credentials.
    auto session = start(stream, relayLease(relay, QStringLiteral("camera-1")),
                         relayLease(relay, QStringLiteral("viewer-1")), true);
    ASSERT_TRUE(flowing(*session));
    RotatingLinkedLivePort::renew(session->lease, relayLease(relay, QStringLiteral("camera-2")),
                                  relayLease(relay, QStringLiteral("viewer-2")));
    // Both sides have to end: a session in which one of them stays connected does not satisfy the
    // wait.
    ASSERT_TRUE(waitUntil(
        [&] {
          return session->camera->state().phase == LivePeerPhase::error &&
                 session->viewer->state().phase == LivePeerPhase::error;
        },
        kRotationSessionTimeoutMs));
    for (const auto *controller : {session->camera.get(), session->viewer.get()}) {
      EXPECT_EQ(controller->state().failure, LivePeerFailure::connection);
      EXPECT_EQ(controller->state().errorMessage, QStringLiteral("LivePeerException"));
    }
    // The renewal never completed as an ICE generation; the sessions ended instead.
    EXPECT_EQ(session->lease->generation, 0);
    dispose(*session);
  }
  {
    // The next session starts on the renewed credentials, relayed only.
    auto session = start(stream, relayLease(relay, QStringLiteral("camera-2")),
                         relayLease(relay, QStringLiteral("viewer-2")), true);
    ASSERT_TRUE(flowing(*session));
    // The frame arrives at the captured size of 320 x 240, so the relayed path delivers a full
    // picture and not just a connection.
    EXPECT_EQ(session->viewer->remoteRenderer()->currentFrame().size(), QSize(320, 240));
    dispose(*session);
  }
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

}  // namespace
}  // namespace qf
