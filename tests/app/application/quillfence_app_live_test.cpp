// The viewer application's live view as a person meets it, on the offscreen platform: a paired viewer
// link in the keychain shows its card on Watch, a tap opens the paired live view with the camera's
// moving test pattern (a camera installation of its own streams it through the local service's
// relays), and leaving the view hangs up the camera and releases every live object.
#include "app/application/quillfence_app.h"
#include "app/application/quillfence_app_live.h"

#include "platform/session/session_lifecycle_monitor.h"
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_live.h"
#include "app/startup/quillfence_window.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "media/live/live_peer_controller.h"
#include "media/recording/media_producer_registry.h"
#include "presentation/common/status_pill.h"
#include "presentation/applock/app_lock_gate.h"
#include "presentation/live_view/live_video_surface.h"
#include "presentation/live_view/paired_live_view_screen.h"
#include "presentation/role/device_role_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "presentation/watch/watch_screen.h"
#include "security/pairing/pair_credential_vault.h"
#include "support/fake_local_authentication.h"
#include "support/local_turn_relay.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_stream_native.h"
#include "app/application/quiet_app_options.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

constexpr int kAppLiveTimeoutMs = 60000;

QCoro::Task<MediaStreamPtr> appLiveCameraStream(MediaStreamPtr stream) { co_return stream; }

TEST(QuillfenceAppLiveTest, APairedCameraCardOnWatchOpensItsLiveVideoAndLeavingHangsUp) {
  testing::LocalTurnRelay relay;
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  service.pairing().setRelay({relay.url() + QStringLiteral("?transport=udp")}, relay.secret());

  // The camera installation: its own root, streaming the test pattern once a viewer comes.
  testing::LiveRoot cameraRoot(service, {480, 360});
  const testing::LivePairCredentials pair = testing::pairLiveDevices(*cameraRoot.services);
  MediaStreamPtr stream = waitForTask(
      MediaDeviceNative::getUserMedia(cameraRoot->media().webRtc(), testing::captureConstraints(480, 360, 15, false)));
  PairedLivePeerProviders providers;
  providers.localMediaStreamProvider = [stream] { return appLiveCameraStream(stream); };
  std::unique_ptr<LivePeerController> camera = cameraRoot->live().createLivePeerController(pair.camera, providers);
  auto cameraStarting = camera->start(LivePeerRole::camera, pair.camera.pairId());

  // The viewer application, with the viewer's link stored as pairing would have left it.
  QTemporaryDir viewerDirectory;
  auto viewerRoot = testing::liveServices(service, viewerDirectory.path());
  QuillfenceServices *viewerServices = viewerRoot.get();
  waitForTask(viewerRoot->records().pairCredentialVault().save(pair.viewer));
  {
    QuillfenceApp app(std::move(viewerRoot), testing::quietAppOptions());
    app.start();
    app.window()->resize(1100, 760);
    app.show();
    ASSERT_TRUE(processUntil([&] { return app.runtimeReady(); }));
    ASSERT_TRUE(processUntil([&] { return app.window()->findChild<QAbstractButton *>(DeviceRoleScreen::kViewerKey); }));
    app.window()->findChild<QAbstractButton *>(DeviceRoleScreen::kViewerKey)->click();

    // Watch lists the paired camera as ready to connect.
    const QString cardKey = QStringLiteral("paired-camera-") + pair.viewer.pairId();
    const QString title = QStringLiteral("Paired camera ") + pair.viewer.pairId().left(10);
    ASSERT_TRUE(processUntil([&] {
      auto *card = app.window()->findChild<QWidget *>(cardKey);
      return card && card->isVisible();
    }));
    const QStringList watchTexts = testing::visibleTexts(app.window());
    EXPECT_TRUE(watchTexts.contains(title)) << watchTexts.join(" | ").toStdString();
    auto *readiness = app.window()->findChild<QWidget *>(cardKey)->findChild<StatusPill *>();
    ASSERT_NE(readiness, nullptr);
    EXPECT_EQ(readiness->label(), QStringLiteral("Ready to connect"));

    // A tap opens the live view, which starts the viewer and draws the camera's picture.
    QWidget *card = app.window()->findChild<QWidget *>(cardKey);
    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
    PairedLiveViewPage *page = nullptr;
    ASSERT_TRUE(processUntil([&] {
      page = app.window()->findChild<PairedLiveViewPage *>(QStringLiteral("paired-live-view-page"));
      return page && page->isVisible();
    }));
    ASSERT_TRUE(testing::waitUntil([&] { return page->screen() && !page->screen()->surface()->frame().isNull(); },
                                   kAppLiveTimeoutMs))
        << livePeerPhaseName(page->controller()->state().phase).toStdString();
    waitForTask(std::move(cameraStarting));
    const QImage first = page->screen()->surface()->frame();
    EXPECT_EQ(first.size(), QSize(320, 240));  // the camera's balanced start
    // The pattern moves: a later frame differs.
    ASSERT_TRUE(testing::waitUntil([&] { return page->screen()->surface()->frame() != first; }, kAppLiveTimeoutMs));
    const QStringList liveTexts = testing::visibleTexts(app.window());
    EXPECT_TRUE(liveTexts.contains(title)) << liveTexts.join(" | ").toStdString();
    EXPECT_EQ(page->findChild<StatusPill *>(QStringLiteral("paired-live-status"))->label(), QStringLiteral("Live"));
    EXPECT_EQ(viewerServices->media().mediaProducerRegistry().producerCount(), 1);  // the view's captures
    // This desktop offers no picture-in-picture window: no button shows.
    EXPECT_FALSE(page->findChild<QPushButton *>(QStringLiteral("paired-live-picture-in-picture-button"))->isVisible());

    // Leaving hangs up the camera, and the page's live peer and captures are released.
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("paired-live-close")), Qt::LeftButton);
    ASSERT_TRUE(testing::waitUntil([&] { return camera->state().phase == LivePeerPhase::ended; }, kAppLiveTimeoutMs));
    EXPECT_EQ(camera->state().endReason, LivePeerEndReason::remoteHangup);
    ASSERT_TRUE(processUntil([&] {
      return !app.window()->findChild<QWidget *>(QStringLiteral("paired-live-view-page")) &&
             viewerServices->media().webRtcEngine().peerConnectionCount() == 0 &&
             viewerServices->media().mediaProducerRegistry().producerCount() == 0;
    }));

    // Watch follows the registry: a new viewer link gets its card, a camera-side link none.
    const testing::LivePairCredentials second = testing::pairLiveDevices(*cameraRoot.services);
    const testing::LivePairCredentials third = testing::pairLiveDevices(*cameraRoot.services);
    waitForTask(viewerServices->records().pairCredentialVault().save(second.viewer));
    waitForTask(viewerServices->records().pairCredentialVault().save(third.camera));
    waitForTask(app.shell()->controller()->services().pairedDevices->refresh());
    ASSERT_TRUE(processUntil([&] {
      return app.window()->findChild<QWidget *>(QStringLiteral("paired-camera-") + second.viewer.pairId()) != nullptr;
    }));
    EXPECT_NE(app.window()->findChild<QWidget *>(cardKey), nullptr);
    EXPECT_EQ(app.window()->findChild<QWidget *>(QStringLiteral("paired-camera-") + third.camera.pairId()), nullptr);

    waitForTask(app.dispose());
    EXPECT_EQ(viewerServices->media().webRtcEngine().rendererCount(), 0);
  }
  camera->dispose();
  waitForTask(camera->closed());
  waitForTask(stream->dispose());
}

}  // namespace
}  // namespace qf
