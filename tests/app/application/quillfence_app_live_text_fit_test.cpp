// The paired live view's fixed texts fit their widgets with the camera's test pattern playing, from the
// narrowest window the application allows to a full-HD one, at the default text size and at 1.25x text:
// a camera installation of its own streams through the local service's relays to the viewer
// application, whose live view is opened from Watch as a person opens it, before the camera joins
// (the phase it waits in, without a picture) and once the picture plays.
#include "app/application/quillfence_app.h"
#include "app/application/quillfence_app_live.h"

#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "app/startup/quillfence_window.h"
#include "media/live/live_peer_controller.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/live_view/live_video_surface.h"
#include "presentation/live_view/paired_live_view_screen.h"
#include "presentation/role/device_role_screen.h"
#include "security/pairing/pair_credential_vault.h"
#include "support/fake_local_authentication.h"
#include "support/local_turn_relay.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_stream_native.h"
#include "app/application/quiet_app_options.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

constexpr int kLiveTextFitTimeoutMs = 60000;
const QSize kLiveWindowSizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};

QCoro::Task<MediaStreamPtr> liveTextFitStream(MediaStreamPtr stream) { co_return stream; }

class QuillfenceAppLiveTextFitTest : public ::testing::TestWithParam<double> {};

TEST_P(QuillfenceAppLiveTextFitTest, TheLiveViewShowsEveryTextWholeBeforeAndWithThePicture) {
  // The text scale is the application's base font, which the theme measures it against.
  const QFont savedFont = QApplication::font();
  QFont scaled = savedFont;
  scaled.setPixelSize(qRound(QuillfenceTheme::kBodyPixelSize * GetParam()));
  QApplication::setFont(scaled);
  testing::LocalTurnRelay relay;
  ASSERT_TRUE(relay.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  service.pairing().setRelay({relay.url() + QStringLiteral("?transport=udp")}, relay.secret());

  testing::LiveRoot cameraRoot(service, {480, 360});
  const testing::LivePairCredentials pair = testing::pairLiveDevices(*cameraRoot.services);
  MediaStreamPtr stream = waitForTask(
      MediaDeviceNative::getUserMedia(cameraRoot->media().webRtc(), testing::captureConstraints(480, 360, 15, false)));
  PairedLivePeerProviders providers;
  providers.localMediaStreamProvider = [stream] { return liveTextFitStream(stream); };
  std::unique_ptr<LivePeerController> camera = cameraRoot->live().createLivePeerController(pair.camera, providers);

  QTemporaryDir viewerDirectory;
  auto viewerRoot = testing::liveServices(service, viewerDirectory.path());
  waitForTask(viewerRoot->records().pairCredentialVault().save(pair.viewer));
  QStringList findings;
  {
    QuillfenceApp app(std::move(viewerRoot), testing::quietAppOptions());
    app.start();
    app.window()->resize(1100, 760);
    app.show();
    app.window()->activateWindow();
    ASSERT_TRUE(processUntil([&] { return app.runtimeReady(); }));
    ASSERT_TRUE(processUntil([&] { return app.window()->findChild<QAbstractButton *>(DeviceRoleScreen::kViewerKey); }));
    app.window()->findChild<QAbstractButton *>(DeviceRoleScreen::kViewerKey)->click();
    const QString cardKey = QStringLiteral("paired-camera-") + pair.viewer.pairId();
    ASSERT_TRUE(processUntil([&] {
      auto *card = app.window()->findChild<QWidget *>(cardKey);
      return card && card->isVisible();
    }));
    QWidget *card = app.window()->findChild<QWidget *>(cardKey);
    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
    PairedLiveViewPage *page = nullptr;
    ASSERT_TRUE(processUntil([&] {
      page = app.window()->findChild<PairedLiveViewPage *>(QStringLiteral("paired-live-view-page"));
      return page && page->isVisible();
    }));
    // The camera has not joined yet: the view says what it waits for, over a surface without a picture,
    // for as long as the camera stays away.
    ASSERT_TRUE(processUntil([&] {
      auto *state = page->findChild<QWidget *>(QStringLiteral("paired-live-surface-state"));
      return page->screen() && state && state->isVisible();
    }));
    findings =
        testing::cutTextsAtSizes(app.window(), kLiveWindowSizes, QStringLiteral("live view, camera away"), 300ms);
    app.window()->resize(1100, 760);
    auto cameraStarting = camera->start(LivePeerRole::camera, pair.camera.pairId());
    ASSERT_TRUE(testing::waitUntil([&] { return page->screen() && !page->screen()->surface()->frame().isNull(); },
                                   kLiveTextFitTimeoutMs));
    waitForTask(std::move(cameraStarting));

    findings << testing::cutTextsAtSizes(app.window(), kLiveWindowSizes, QStringLiteral("live view"), 300ms);
    waitForTask(app.dispose());
  }
  camera->dispose();
  waitForTask(camera->closed());
  waitForTask(stream->dispose());
  QApplication::setFont(savedFont);
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(TextScales, QuillfenceAppLiveTextFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
