// A camera and a viewer installation, each a composition root with its own engine of test patterns,
// stream live to each other through the peers their roots' factories make: the paired signalling
// relay and the pairing service's relay leases of the local service, with coturn as the relay.
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "media/live/live_peer_controller.h"
#include "support/local_turn_relay.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_stream_native.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::LiveRoot;

// Limit for each single wait, not for the whole test: a round has up to four such waits.
constexpr int kRootSessionTimeoutMs = 60000;

// Wraps a stream that is already open in the task type the provider must return. The parameter is
// taken by value, so the coroutine frame holds its own pointer to the stream.
QCoro::Task<MediaStreamPtr> rootCameraStream(MediaStreamPtr stream) { co_return stream; }

// Gives an empty size while there is no renderer, so it can be polled from the moment the viewer
// exists.
QSize rootViewerFrameSize(const LivePeerController &viewer) {
  const RTCVideoRenderer *renderer = viewer.remoteRenderer();
  return renderer ? renderer->currentFrame().size() : QSize();
}

TEST(QuillfenceServicesLiveSessionTest, PeersMadeByTwoRootsStreamTheCameraAndEitherSideEndsTheSession) {
  testing::LocalTurnRelay relay;
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  // The relay is configured before any peer starts, because each side leases its relay entry while
  // starting.
  service.pairing().setRelay({relay.url() + QStringLiteral("?transport=udp")}, relay.secret());
  // The camera root's test pattern is 480 by 360, the same size that is asked of getUserMedia
  // below; the frame sizes expected at the viewer follow from it.
  LiveRoot cameraRoot(service, {480, 360});
  LiveRoot viewerRoot(service);
  // One pairing and one camera stream serve both rounds; only the peers are made anew. The second
  // round thereby also shows that a hang-up ends the session but leaves the pair and the stream
  // usable.
  const testing::LivePairCredentials pair = testing::pairLiveDevices(*cameraRoot.services);
  MediaStreamPtr stream = waitForTask(
      MediaDeviceNative::getUserMedia(cameraRoot->media().webRtc(), testing::captureConstraints(480, 360, 15, true)));

  const struct {
    const char *name;
    bool viewerHangsUp;
  } rounds[] = {{"the viewer hangs up", true}, {"the camera hangs up", false}};
  for (const auto &round : rounds) {
    SCOPED_TRACE(round.name);
    PairedLivePeerProviders providers;
    providers.localMediaStreamProvider = [stream] { return rootCameraStream(stream); };
    std::unique_ptr<LivePeerController> camera = cameraRoot->live().createLivePeerController(pair.camera, providers);
    std::unique_ptr<LivePeerController> viewer = viewerRoot->live().createLivePeerController(pair.viewer);
    // Both starts are under way before either is awaited. Each side needs the other to connect, so
    // awaiting the camera's start first could wait for a viewer that has not begun.
    auto cameraStarting = camera->start(LivePeerRole::camera, pair.camera.pairId());
    auto viewerStarting = viewer->start(LivePeerRole::viewer, pair.viewer.pairId());
    // Connected alone is not enough, as the frame checks below need the remote video too. On a
    // timeout the viewer's phase and error text are printed.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return viewer->state().phase == LivePeerPhase::connected && viewer->state().remoteVideoAvailable; },
        kRootSessionTimeoutMs))
        << livePeerPhaseName(viewer->state().phase).toStdString() << " "
        << viewer->state().errorMessage.value_or(QString()).toStdString();
    waitForTask(std::move(cameraStarting));
    waitForTask(std::move(viewerStarting));
    // Both sides leased their relay entry for this pair.
    EXPECT_TRUE(camera->state().capabilities.turnServerConfigured);
    EXPECT_TRUE(viewer->state().capabilities.turnServerConfigured);

    // The camera starts balanced (two thirds of its size), and at full sends its whole picture.
    ASSERT_TRUE(
        testing::waitUntil([&] { return rootViewerFrameSize(*viewer) == QSize(320, 240); }, kRootSessionTimeoutMs))
        << rootViewerFrameSize(*viewer).width() << "x" << rootViewerFrameSize(*viewer).height();
    // Applied only once 320 by 240 has been seen (480 * 2/3 and 360 * 2/3), so the later 480 by
    // 360 proves a change in the running session and not merely the size it started with.
    waitForTask(camera->applyCameraVideoProfile(LiveVideoProfile::full));
    ASSERT_TRUE(
        testing::waitUntil([&] { return rootViewerFrameSize(*viewer) == QSize(480, 360); }, kRootSessionTimeoutMs))
        << rootViewerFrameSize(*viewer).width() << "x" << rootViewerFrameSize(*viewer).height();

    // The same checks run for both directions: the leaving side must report a local hang-up and
    // the side left behind a remote one.
    LivePeerController &leaving = round.viewerHangsUp ? *viewer : *camera;
    LivePeerController &left = round.viewerHangsUp ? *camera : *viewer;
    waitForTask(leaving.hangUp(QStringLiteral("done")));
    // The remaining side learns of the hang-up from its peer, so its end is polled. The leaving
    // side has ended by the time its own hangUp task completes and is checked without waiting.
    ASSERT_TRUE(testing::waitUntil([&] { return left.state().phase == LivePeerPhase::ended; }, kRootSessionTimeoutMs))
        << livePeerPhaseName(left.state().phase).toStdString() << " "
        << left.state().errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(left.state().endReason, LivePeerEndReason::remoteHangup);
    EXPECT_EQ(leaving.state().phase, LivePeerPhase::ended);
    EXPECT_EQ(leaving.state().endReason, LivePeerEndReason::localHangup);
    // Both peers are disposed and their closing awaited before the round's scope destroys them and
    // the next round starts on the same pair and engines.
    camera->dispose();
    viewer->dispose();
    waitForTask(camera->closed());
    waitForTask(viewer->closed());
  }
  // The shared stream goes last, after both rounds' peers have closed. The counts that follow then
  // show that neither engine kept a connection, the viewer kept no renderer, and no lease request
  // is pending on either root.
  waitForTask(stream->dispose());
  EXPECT_EQ(cameraRoot->media().webRtcEngine().peerConnectionCount(), 0);
  EXPECT_EQ(viewerRoot->media().webRtcEngine().peerConnectionCount(), 0);
  EXPECT_EQ(viewerRoot->media().webRtcEngine().rendererCount(), 0);
  EXPECT_EQ(cameraRoot->live().pendingRelayLeaseClientCount() + viewerRoot->live().pendingRelayLeaseClientCount(), 0);
}

}  // namespace
}  // namespace qf
