// What the application itself gives its live objects, not what a test rig supplies: Camera Mode is
// opened through the camera application's own screens (the station built from its composition root),
// and the viewer's peers come from the viewer root's own factories, the ones the live views use. Over
// them the camera's audio reaches the viewer, the viewer talks through its root's microphone (the
// engine's test tone) and Camera Mode shows it, the camera's person allows remote control and the
// viewer's quality request acts on the camera, and Camera Mode's own preview keeps moving meanwhile.
#include "app/application/quillfence_app.h"

#include "app/application/quiet_app_options.h"
#include "paired_camera_mode.h"
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_durable_viewer.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "app/startup/quillfence_window.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "media/capture/camera_capture_controller.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/station/camera_station_publisher.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_screen.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/role/device_role_screen.h"
#include "security/pairing/pair_credential_vault.h"
#include "support/durable_live_session_fixture.h"
#include "support/local_turn_relay.h"
#include "support/moving_picture.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/local_audio_level_monitor.h"

#include <QAbstractButton>
#include <QLabel>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

constexpr auto kWiringBound = 60s;

// The loudest level one received audio track carries over the next moments; -1 when it cannot be
// measured.
double loudestReceived(WebRTC &webrtc, const LivePeerController &peer) {
  const std::vector<MediaStreamTrackPtr> tracks = peer.receivedAudioTracks();
  if (tracks.empty()) return -1.0;
  auto monitor = waitForTask(LocalAudioLevelMonitor::start(webrtc, 100ms, tracks.front()));
  double loudest = 0.0;
  QObject::connect(monitor.get(), &LocalAudioLevelMonitor::sample,
                   [&](const LocalAudioLevelSample &sample) { loudest = std::max(loudest, sample.normalizedPeak); });
  processUntil([&] { return loudest > 0.05; }, 10s);
  waitForTask(monitor->close());
  return loudest;
}

// The camera application in Camera Mode on its stored pair; the viewer's parts come from its own root.
class QuillfenceAppLiveWiringTest : public testing::PairedCameraModeTest {};

TEST_F(QuillfenceAppLiveWiringTest, APairedViewerHearsTheCameraTalksToItAndControlsItThroughTheApplicationsOwnParts) {
  const auto opened = openCameraMode(kWiringBound);
  const testing::LivePairCredentials &pair = opened.first;
  CameraStationScreen *screen = opened.second;
  ASSERT_NE(screen, nullptr);
  CameraStationController *station = screen->controller();

  testing::LiveRoot viewerRoot(service_);
  std::unique_ptr<LivePeerController> viewer = viewerRoot->live().createLivePeerController(pair.viewer);
  waitForTask(viewer->start(LivePeerRole::viewer, pair.viewer.pairId()));
  ASSERT_TRUE(processUntil(
      [&] { return viewer->state().phase == LivePeerPhase::connected && viewer->state().remoteVideoAvailable; },
      kWiringBound))
      << livePeerPhaseName(viewer->state().phase).toStdString();
  ASSERT_TRUE(processUntil([&] { return station->publisherState()->phase == LivePeerPhase::connected; }, kWiringBound));

  // Audio: the camera's microphone (its test tone) plays on the viewer.
  ASSERT_TRUE(processUntil([&] { return viewer->state().remoteAudioAvailable; }, kWiringBound));
  EXPECT_FALSE(viewer->state().remoteAudioMuted);
  EXPECT_GT(loudestReceived(viewerRoot->media().webRtc(), *viewer), 0.05);

  // Camera Mode's own preview keeps showing what the camera captures while the viewer watches.
  EXPECT_TRUE(testing::drawsMovingPicture(screen->findChild<QWidget *>(QStringLiteral("camera-preview-surface"))));

  // Talk: the viewer's root opens the microphone, and Camera Mode shows that a viewer talks to it
  // where its person looks: whole, within the window, not below the fold of a scrolled panel.
  app_->window()->resize(1100, 760);
  ASSERT_TRUE(viewer->state().canStartTalking());
  EXPECT_TRUE(waitForTask(viewer->startTalking()))
      << viewer->state().talkErrorMessage.value_or(QString()).toStdString();
  EXPECT_EQ(viewer->state().talkPhase, LiveTalkPhase::active);
  const auto talkShown = [&] {
    auto *line = screen->findChild<QLabel *>(QStringLiteral("camera-viewer-talking"));
    if (!line || !line->isVisible() || line->text() != QStringLiteral("A viewer is talking through this camera.")) {
      return false;
    }
    const QRect inWindow(line->mapTo(line->window(), QPoint(0, 0)), line->size());
    return line->window()->rect().contains(inWindow) && line->visibleRegion().boundingRect() == line->rect() &&
           line->accessibleName() == line->text();
  };
  ASSERT_TRUE(processUntil([&] { return station->viewerTalking() && talkShown(); }, kWiringBound));
  waitForTask(viewer->stopTalking());
  EXPECT_EQ(viewer->state().talkPhase, LiveTalkPhase::ready);
  EXPECT_TRUE(processUntil([&] { return !station->viewerTalking() && !talkShown(); }, kWiringBound));

  // Camera control: the camera's person allows it, the viewer hears what it may do, and its quality
  // request is carried out by the camera's sender.
  auto *consent = screen->findChild<QAbstractButton *>(QStringLiteral("remote-camera-control-consent"));
  ASSERT_NE(consent, nullptr);
  ASSERT_TRUE(consent->isEnabled());
  consent->click();
  ASSERT_TRUE(processUntil(
      [&] {
        return viewer->state().availableRemoteCameraControls.contains(RemoteCameraControlCommand::setVideoQuality);
      },
      kWiringBound));
  const RemoteCameraControlResult quality = waitForTask(viewer->setRemoteCameraVideoQuality(LiveVideoProfile::saver));
  EXPECT_EQ(quality.status, RemoteCameraControlStatus::applied);
  EXPECT_TRUE(station->remoteCameraControlsAllowed());
  ASSERT_NE(station->publisher()->publisher(), nullptr);
  EXPECT_EQ(station->publisher()->publisher()->appliedCameraVideoProfile(), LiveVideoProfile::saver);

  waitForTask(viewer->hangUp(QStringLiteral("viewer-left")));
  viewer->dispose();
  waitForTask(viewer->closed());
}

// The durable viewer's peer as the application makes it for a Space view talks through the root's
// microphone, and the camera receives it.
TEST(QuillfenceDurableViewerWiringTest, ASpaceViewersPeerFromTheRootTalksAndTheCameraReceivesIt) {
  testing::DurableLiveSessionFixture fixture;
  ASSERT_TRUE(fixture.start());
  testing::LiveRoot viewerRoot(fixture.server);
  testing::LiveRoot cameraRoot(fixture.server, {640, 480});
  const testing::DurableLiveSessionFixture::Credentials credentials = fixture.openSession();

  std::shared_ptr<DurableLivePeerBundle> bundle = createDurableViewerLivePeer(
      *viewerRoot.services, credentials.viewer, false, LivePeerViewerFeaturePolicy::allOn());
  LivePeerController &viewer = bundle->controller();
  MediaStreamPtr stream = waitForTask(
      MediaDeviceNative::getUserMedia(cameraRoot->media().webRtc(), testing::captureConstraints(640, 480, 15, true)));
  LivePeerControllerOptions cameraOptions;
  cameraOptions.localMediaStreamProvider = [stream]() -> QCoro::Task<MediaStreamPtr> { co_return stream; };
  QuillfenceLiveSessions *cameraLive = &cameraRoot->live();
  LivePeerController camera(
      [cameraLive]() -> QCoro::Task<std::unique_ptr<LivePeerDriver>> {
        std::unique_ptr<LivePeerDriver> driver = cameraLive->createLivePeerDriver();
        co_return driver;
      },
      std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.cameraClient(credentials.camera)),
      std::move(cameraOptions));
  auto cameraStarting = camera.start(LivePeerRole::camera, credentials.camera.sessionId());
  auto viewerStarting = viewer.start(LivePeerRole::viewer, credentials.viewer.sessionId());
  ASSERT_TRUE(processUntil(
      [&] { return viewer.state().phase == LivePeerPhase::connected && viewer.state().remoteVideoAvailable; },
      kWiringBound))
      << livePeerPhaseName(viewer.state().phase).toStdString();
  waitForTask(std::move(cameraStarting));
  waitForTask(std::move(viewerStarting));

  ASSERT_TRUE(viewer.state().canStartTalking());
  EXPECT_TRUE(waitForTask(viewer.startTalking())) << viewer.state().talkErrorMessage.value_or(QString()).toStdString();
  ASSERT_TRUE(processUntil([&] { return camera.state().remoteAudioAvailable; }, kWiringBound));
  EXPECT_GT(loudestReceived(cameraRoot->media().webRtc(), camera), 0.05);
  waitForTask(viewer.stopTalking());

  viewer.dispose();
  camera.dispose();
  waitForTask(viewer.closed());
  waitForTask(camera.closed());
  waitForTask(stream->dispose());
}

}  // namespace
}  // namespace qf
