// A camera and a viewer live peer controller in one process, each over an engine-backed driver,
// negotiating through linked signalling ports and sending real test-pattern video on loopback.
#include "core/async/wait_for_task.h"
#include "linked_live_ports.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "support/local_turn_relay.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LinkedLivePort;
using testing::LinkedLiveRelay;
using testing::waitUntil;

constexpr int kLiveSessionTimeoutMs = 60000;

// The server list is taken by value and moved into the driver, so each driver owns its copy. The
// bridge is a plain pointer and must outlive the driver.
QCoro::Task<std::unique_ptr<LivePeerDriver>> makeLiveSessionDriver(WebRTC *webrtc, QuillfenceIceServerList servers) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, std::move(servers));
  co_return driver;
}

// Passes on a stream that the test itself captured and later disposes.
QCoro::Task<MediaStreamPtr> provideLiveSessionStream(MediaStreamPtr stream) { co_return stream; }

// Counts the entries of a /proc directory. QDir::System is needed because descriptors of sockets
// and pipes show up as links to no real file, which Qt would otherwise leave out. A descriptor
// opened for the listing itself would be in both counts and cancel out.
int liveSessionEntries(const char *directory) {
  return static_cast<int>(QDir(directory).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

class LiveSessionTest : public ::testing::Test {
 protected:
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};

  struct Session {
    std::shared_ptr<LinkedLiveRelay> relay = std::make_shared<LinkedLiveRelay>();
    // The ports belong to the controllers. These pointers let a test act on the signalling and are
    // valid only as long as the controllers that own them.
    LinkedLivePort *cameraPort = nullptr;
    LinkedLivePort *viewerPort = nullptr;
    std::unique_ptr<LivePeerController> camera;
    std::unique_ptr<LivePeerController> viewer;
  };

  // The camera provider in cameraOptions is overwritten with the given stream, so callers set only
  // the other options. The viewer runs with default options, and without server lists both drivers
  // get empty ones.
  Session makeSession(MediaStreamPtr stream, LivePeerControllerOptions cameraOptions = {},
                      QuillfenceIceServerList cameraServers = {}, QuillfenceIceServerList viewerServers = {}) {
    Session session;
    auto [cameraPort, viewerPort] = LinkedLivePort::pair(session.relay);
    // Taken before the ports are moved into the controllers below, since the local unique_ptrs are
    // empty afterwards.
    session.cameraPort = cameraPort.get();
    session.viewerPort = viewerPort.get();
    WebRTC *bridge = &webrtc;
    // The factories keep their own copy of the server list, so they can be called after
    // makeSession has returned, and more than once.
    auto cameraFactory = [bridge, cameraServers] { return makeLiveSessionDriver(bridge, cameraServers); };
    auto viewerFactory = [bridge, viewerServers] { return makeLiveSessionDriver(bridge, viewerServers); };
    cameraOptions.localMediaStreamProvider = [stream] { return provideLiveSessionStream(stream); };
    session.camera = std::make_unique<LivePeerController>(cameraFactory, std::move(cameraPort), cameraOptions);
    session.viewer = std::make_unique<LivePeerController>(viewerFactory, std::move(viewerPort));
    return session;
  }

  static void startBoth(Session &session) {
    // Both tasks are created before the first wait, so the two starts overlap as they would with
    // two separate devices.
    auto cameraStarting = session.camera->start(LivePeerRole::camera, QStringLiteral("live-1"));
    auto viewerStarting = session.viewer->start(LivePeerRole::viewer, QStringLiteral("live-1"));
    waitForTask(std::move(cameraStarting));
    waitForTask(std::move(viewerStarting));
  }

  static bool bothConnected(const Session &session) {
    return session.camera->state().phase == LivePeerPhase::connected &&
           session.viewer->state().phase == LivePeerPhase::connected;
  }

  static void dispose(Session &session) {
    // Asks both sides to shut down first and then waits for each, so neither waits on a peer that
    // has not been told yet. Callers dispose the stream after this.
    session.camera->dispose();
    session.viewer->dispose();
    waitForTask(session.camera->closed());
    waitForTask(session.viewer->closed());
  }

  MediaStreamPtr capture() {
    return waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, true)));
  }
};

TEST_F(LiveSessionTest, ViewerSeesTheCameraThroughTheControllersAndEitherSideCanHangUp) {
  // Each round uses a new capture and a new session on the same engine, so the second round also
  // shows that the first left nothing behind that blocks a connection.
  for (const auto hangingUp : {LivePeerRole::viewer, LivePeerRole::camera}) {
    SCOPED_TRACE(hangingUp == LivePeerRole::viewer ? "viewer hangs up" : "camera hangs up");
    auto stream = capture();
    auto session = makeSession(stream);
    startBoth(session);
    RTCVideoRenderer *renderer = session.viewer->remoteRenderer();
    ASSERT_NE(renderer, nullptr);
    // The camera receives no video, so it has no renderer to offer.
    EXPECT_EQ(session.camera->remoteRenderer(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !renderer->currentFrame().isNull(); }, kLiveSessionTimeoutMs));
    EXPECT_EQ(renderer->currentFrame().size(), QSize(320, 240));
    // Frames may arrive before both controllers report the connected phase, so the phase gets a
    // wait of its own.
    ASSERT_TRUE(waitUntil([&] { return bothConnected(session); }, kLiveSessionTimeoutMs))
        << livePeerPhaseName(session.camera->state().phase).toStdString() << " / "
        << livePeerPhaseName(session.viewer->state().phase).toStdString();
    EXPECT_TRUE(waitUntil([&] { return session.viewer->state().remoteVideoAvailable; }, 5000));
    const auto &viewerState = session.viewer->state();
    EXPECT_TRUE(viewerState.capabilities.talk);
    EXPECT_TRUE(viewerState.capabilities.receiveAudio);
    EXPECT_EQ(viewerState.talkPhase, LiveTalkPhase::ready);
    EXPECT_FALSE(viewerState.failure.has_value());

    // Picks the two ends by role, so the same checks cover both directions: the side that hangs up
    // must report localHangup, and its peer remoteHangup.
    auto &local = hangingUp == LivePeerRole::viewer ? *session.viewer : *session.camera;
    auto &remote = hangingUp == LivePeerRole::viewer ? *session.camera : *session.viewer;
    waitForTask(local.hangUp(QStringLiteral("done")));
    EXPECT_EQ(local.state().phase, LivePeerPhase::ended);
    EXPECT_EQ(local.state().endReason, LivePeerEndReason::localHangup);
    ASSERT_TRUE(waitUntil([&] { return remote.state().phase == LivePeerPhase::ended; }, kLiveSessionTimeoutMs))
        << livePeerPhaseName(remote.state().phase).toStdString();
    EXPECT_EQ(remote.state().endReason, LivePeerEndReason::remoteHangup);
    // The viewer drops its renderer when the session ends, so the pointer taken earlier must not
    // be used from here on.
    EXPECT_EQ(session.viewer->remoteRenderer(), nullptr);
    // Checked before dispose(), so it is the hang-up on both sides that has to release the
    // connections and renderers.
    EXPECT_EQ(engine.peerConnectionCount(), 0);
    EXPECT_EQ(engine.rendererCount(), 0);
    dispose(session);
    waitForTask(stream->dispose());
  }
}

TEST_F(LiveSessionTest, RelayOnlySessionThroughTheLocalRelayConnectsWithBoundedCameraVideo) {
  testing::LocalTurnRelay turn;
  ASSERT_TRUE(turn.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  auto stream = capture();
  LivePeerControllerOptions cameraOptions;
  // Starts at the ceiling, which leaves the step down to saver later in the test as the change to
  // observe.
  cameraOptions.initialCameraVideoProfile = LiveVideoProfile::full;
  cameraOptions.maximumCameraVideoProfile = LiveVideoProfile::full;
  auto session = makeSession(
      stream, cameraOptions,
      QuillfenceIceServer::parseObjectValue(Json::array({turn.serverEntry(QStringLiteral("camera"))}), true),
      QuillfenceIceServer::parseObjectValue(Json::array({turn.serverEntry(QStringLiteral("viewer"))}), true));
  // Has to be set before the start, because candidates begin to cross the signalling once the
  // controllers run.
  session.relay->relayOnly = true;
  startBoth(session);
  EXPECT_TRUE(session.viewer->state().capabilities.turnServerConfigured);
  EXPECT_TRUE(session.camera->state().capabilities.turnServerConfigured);
  RTCVideoRenderer *renderer = session.viewer->remoteRenderer();
  ASSERT_NE(renderer, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !renderer->currentFrame().isNull(); }, kLiveSessionTimeoutMs));
  EXPECT_EQ(renderer->currentFrame().size(), QSize(320, 240));
  ASSERT_TRUE(waitUntil([&] { return bothConnected(session); }, kLiveSessionTimeoutMs));
  EXPECT_EQ(session.camera->appliedCameraVideoProfile(), LiveVideoProfile::full);
  // Here the camera side changes its own profile directly, without a viewer command. The viewer
  // then sees the 240 lines halved to 120 once the smaller frames arrive.
  waitForTask(session.camera->applyCameraVideoProfile(LiveVideoProfile::saver));
  EXPECT_EQ(session.camera->appliedCameraVideoProfile(), LiveVideoProfile::saver);
  EXPECT_TRUE(waitUntil([&] { return renderer->videoHeight() == 120; }, kLiveSessionTimeoutMs));
  waitForTask(session.camera->hangUp(QStringLiteral("done")));
  EXPECT_TRUE(waitUntil([&] { return session.viewer->state().phase == LivePeerPhase::ended; }, kLiveSessionTimeoutMs));
  EXPECT_EQ(session.viewer->state().endReason, LivePeerEndReason::remoteHangup);
  dispose(session);
  waitForTask(stream->dispose());
}

TEST_F(LiveSessionTest, ViewerThatLosesTheCameraWaitsToReconnectAndCanThenHangUp) {
  auto stream = capture();
  auto session = makeSession(stream);
  startBoth(session);
  ASSERT_TRUE(waitUntil([&] { return bothConnected(session); }, kLiveSessionTimeoutMs));
  // The loss is reported on the viewer's port alone, while the media path is untouched, so the
  // phase change comes from the signalling status.
  session.viewerPort->losePeer(LiveSignalingStatus::reconnecting);
  ASSERT_TRUE(
      waitUntil([&] { return session.viewer->state().phase == LivePeerPhase::reconnecting; }, kLiveSessionTimeoutMs));
  EXPECT_EQ(session.viewer->state().talkPhase, LiveTalkPhase::unavailable);
  // A later failed status turns the wait into an error with the signaling failure, and the
  // renderer is released with it. The session is then closed through dispose().
  session.viewerPort->losePeer(LiveSignalingStatus::failed);
  ASSERT_TRUE(waitUntil([&] { return session.viewer->state().phase == LivePeerPhase::error; }, kLiveSessionTimeoutMs));
  EXPECT_EQ(session.viewer->state().failure, LivePeerFailure::signaling);
  EXPECT_EQ(session.viewer->remoteRenderer(), nullptr);
  dispose(session);
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

TEST_F(LiveSessionTest, TwentyStartAndHangUpCyclesLeaveNoPipelinesThreadsOrDescriptors) {
  // One full session from capture to disposal. It returns whether a frame was seen instead of
  // stopping on a failure, so the cleanup runs in either case and the counts afterwards stay
  // meaningful.
  auto cycle = [&] {
    auto stream = capture();
    auto session = makeSession(stream);
    startBoth(session);
    RTCVideoRenderer *renderer = session.viewer->remoteRenderer();
    const bool rendered =
        renderer != nullptr && waitUntil([&] { return !renderer->currentFrame().isNull(); }, kLiveSessionTimeoutMs);
    waitForTask(session.viewer->hangUp(QStringLiteral("cycle")));
    // The result is not checked; the wait gives the camera time to end through the remote hang-up
    // before it is disposed.
    waitUntil([&] { return session.camera->state().phase == LivePeerPhase::ended; }, kLiveSessionTimeoutMs);
    dispose(session);
    waitForTask(stream->dispose());
    return rendered;
  };
  ASSERT_TRUE(cycle());  // warm-up: plug-ins, thread pools and sockets that live for the process
  // The condition cannot become true, so this is simply a pause of half a second that lets the
  // warm-up settle before the baselines are taken.
  waitUntil([] { return false; }, 500);
  const int threadsBefore = liveSessionEntries("/proc/self/task");
  const int descriptorsBefore = liveSessionEntries("/proc/self/fd");
  // This count is static, not tied to this engine object, so it is compared with a baseline
  // instead of zero.
  const int pipelinesBefore = GstWebRtcEngine::livePipelineCount();
  int rendered = 0;
  for (int i = 0; i < 20; ++i) rendered += cycle() ? 1 : 0;
  EXPECT_EQ(rendered, 20);
  EXPECT_EQ(engine.peerConnectionCount(), 0);
  EXPECT_EQ(engine.localTrackCount(), 0);
  EXPECT_EQ(engine.rendererCount(), 0);
  EXPECT_EQ(GstWebRtcEngine::livePipelineCount(), pipelinesBefore);
  // Idle pool threads wind down on their own; give them a moment before counting.
  EXPECT_TRUE(waitUntil([&] { return liveSessionEntries("/proc/self/task") <= threadsBefore + 6; }, 20000))
      << threadsBefore << " -> " << liveSessionEntries("/proc/self/task");
  // Read after the wait for the threads, with the same allowance: one descriptor left open per
  // cycle would give 20 more and fail.
  EXPECT_LE(liveSessionEntries("/proc/self/fd"), descriptorsBefore + 6);
}

}  // namespace
}  // namespace qf
