// The camera role as a person meets it: the application over a real root that pairs through the
// local pairing service on loopback, its real widgets on the offscreen platform, driven by object
// names and accessible names.
#include "app/application/quillfence_app.h"

#include "platform/session/session_lifecycle_monitor.h"
#include "app/startup/quillfence_window.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "core/async/wait_for_task.h"
#include "network/pairing/pairing_api_client.h"
#include "pairing/controller/pairing_controller.h"
#include "platform/keychain/in_memory_keychain.h"
#include "media/capture/camera_capture_controller.h"
#include "media/recording/media_producer_registry.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_screen.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/role/device_role_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/pairing/pair_credential_vault.h"
#include "support/fake_local_authentication.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"
#include "app/application/quiet_app_options.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

// 42 times "P" and one "A" make 43 characters. Both sides of the pair present this same proof, so
// the calls in cameraOfNewPair need no separate one for the viewer.
const QString kCameraPairingProof = QString(42, QLatin1Char('P')) + QLatin1Char('A');

// Each test builds the services, seeds their vault if it needs an earlier pair, and only then
// hands them to startApp. From there on it acts through the window's widgets and polls with
// processUntil, because pages, keys and capture appear asynchronously.
class QuillfenceAppCameraRoleTest : public ::testing::Test {
 protected:
  // The service has to listen before buildServices reads its base URI. A fatal failure here makes
  // GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(service_.listen()); }
  // Disposal is awaited while the local service and the temporary directory still exist. app_ is
  // null if a test ended before startApp. A test may already have disposed the application itself,
  // so dispose() has to accept a second call.
  void TearDown() override {
    if (app_) waitForTask(app_->dispose());
  }

  // Builds a root that talks to the local service and keeps its keys in memory. Media and the app
  // lock latch live under the fixture's temporary directory, so no run sees the state of another.
  std::unique_ptr<QuillfenceServices> buildServices() {
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory_.path();
    options.trustedAuthorities = service_.trustedAuthorities();
    options.cameraHealthOnSystemBus = false;
    // Test patterns stand in for a real camera, so capture can reach its active phase on a machine
    // without one. The picture is capped at 640 by 480 below.
    options.webRtcEngine.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
    options.webRtcEngine.audioOutput = false;
    options.webRtcEngine.testCameraMaximumSize = std::pair{640, 480};
    // The latch calls its lambda after this function may have returned, so the lambda captures its
    // own copy of the path and not a reference to this local.
    const QString base = directory_.path();
    return std::make_unique<QuillfenceServices>(
        QuillfenceConfiguration(service_.baseUri(), false, std::nullopt, QStringLiteral("quillfence-control-plane"),
                                QStringLiteral("quillfence-live-signaling"), {}),
        std::make_unique<InMemoryKeychain>(),
        std::make_unique<IoAppLockPolicyLatch>(
            ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [base] { return base; })),
        std::move(options));
  }

  // The camera's credential of a live pair confirmed through the service by both sides.
  PairCredential cameraOfNewPair(QuillfenceServices &services) {
    // Plays both devices through one client, in the order the data requires: the offer yields the
    // pair id and secret, joining with them yields the confirmation code, and both roles confirm
    // with that code.
    std::unique_ptr<PairingApiClient> pairing = services.clients().createPairingClient();
    const auto offer =
        waitForTask(pairing->createOffer(QStringLiteral("qf_camera"), kCameraPairingProof, PairingPurpose::legacyLive));
    const auto joined = waitForTask(pairing->joinOffer(offer.pairId, QStringLiteral("qf_viewer"), offer.pairingSecret,
                                                       kCameraPairingProof, PairingPurpose::legacyLive));
    waitForTask(pairing->confirm(offer.pairId, QStringLiteral("qf_viewer"), PairingRole::viewer, kCameraPairingProof,
                                 joined.confirmationCode, PairingPurpose::legacyLive));
    waitForTask(pairing->confirm(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera, kCameraPairingProof,
                                 joined.confirmationCode, PairingPurpose::legacyLive));
    // The credential is read from the camera's own status, and only after both confirmations. It
    // is dereferenced below without a check, so this poll must come last.
    const auto camera = waitForTask(pairing->pollStatus(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera,
                                                        kCameraPairingProof, PairingPurpose::legacyLive));
    pairing->close();
    return *camera.credential;
  }

  // Takes ownership of the services, so a test that needs a stored pair must save it before this
  // call. Later access goes through app_->services(). The function returns void because ASSERT
  // macros need that.
  void startApp(std::unique_ptr<QuillfenceServices> services) {
    app_ = std::make_unique<QuillfenceApp>(std::move(services), testing::quietAppOptions());
    app_->start();
    app_->show();
    // Waiting for the shell here is what lets shellBusy() and the tests dereference app_->shell()
    // without a null check.
    ASSERT_TRUE(processUntil([&] { return app_->runtimeReady() && app_->shell() && roleScreenShown(); }));
  }

  // A visible role screen is not enough: the privacy cover may still lie over it, and then a
  // person could not use it.
  bool roleScreenShown() const {
    auto *role = app_->window()->findChild<DeviceRoleScreen *>("device-role-screen");
    return role && role->isVisible() && !app_->window()->privacyCover()->isCovered();
  }
  // Looked up afresh on every call and not cached, since the screen goes away when the flow ends.
  // A null result is how the tests see that it has closed.
  PairDeviceScreen *pairingScreen() const {
    return app_->window()->findChild<PairDeviceScreen *>("pair-camera-screen");
  }
  bool pairingScreenShown() const {
    PairDeviceScreen *screen = pairingScreen();
    return screen && screen->isVisible() && ProtectedNavigator::of(screen) != nullptr;
  }
  // No screen, no label and a label without text all give an empty string, so callers can poll
  // this until it is not empty.
  QString manualKeyShown() const {
    auto *label = pairingScreen() ? pairingScreen()->findChild<QLabel *>("pairing-manual-key") : nullptr;
    return label ? label->text() : QString();
  }
  // Matches the accessible name or the text, and skips hidden buttons, so null means that nobody
  // can see such a button. The root must not be null; polling callers check the screen first.
  QAbstractButton *buttonNamed(QWidget *root, const QString &name) const {
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>()) {
      if (button->isVisible() && (button->accessibleName() == name || button->text() == name)) return button;
    }
    return nullptr;
  }
  // click() triggers the card directly instead of sending a mouse event to a position, so it
  // reaches the card even while a pairing page lies over the role screen.
  void chooseCamera() {
    auto *card = app_->window()->findChild<QAbstractButton *>(DeviceRoleScreen::kCameraKey);
    ASSERT_NE(card, nullptr);
    card->click();
  }
  bool shellBusy() const { return app_->shell()->controller()->state().pairingFlowBusy; }

  // Members are destroyed in reverse order: the application goes first, then its directory, and
  // the service it talks to last.
  testing::ControlPlaneTestService service_;
  QTemporaryDir directory_;
  std::unique_ptr<QuillfenceApp> app_;
};

TEST_F(QuillfenceAppCameraRoleTest, ChoosingCameraOffersAPairingKeyAndCancelReturnsToTheRoleScreen) {
  startApp(buildServices());
  chooseCamera();
  // The simple camera offer, made at the local service, shows its manual key over the role screen.
  ASSERT_TRUE(processUntil([&] { return pairingScreenShown() && !manualKeyShown().isEmpty(); }, 30s));
  EXPECT_TRUE(pairingScreen()->isSimple());
  // The payload is dereferenced safely only because the wait above has already seen a key.
  // Comparing the two shows that the label carries the controller's current offer.
  EXPECT_EQ(manualKeyShown(), pairingScreen()->controller()->state().transferPayload->manualKey());
  const QStringList texts = testing::visibleTexts(pairingScreen());
  EXPECT_TRUE(texts.contains("Connect your viewer"));
  // Nothing is paired yet, so the shortcut to an earlier pair is not offered.
  EXPECT_EQ(buttonNamed(pairingScreen(), QStringLiteral("Start my already paired camera")), nullptr);
  EXPECT_TRUE(shellBusy());
  // A second tap on Camera while the flow runs opens nothing more.
  chooseCamera();
  // The condition is never true, so this simply runs the event loop for 200 ms. A second page
  // opened late by the extra tap would then be counted below.
  processUntil([] { return false; }, 200ms);
  EXPECT_EQ(app_->window()->findChildren<PairDeviceScreen *>().size(), 1);

  QAbstractButton *cancel = buttonNamed(pairingScreen(), QStringLiteral("Cancel pairing"));
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  // All three must hold together: the page is gone, the role screen is uncovered, and the shell
  // has dropped its busy flag, without which the next tap might not start a flow.
  ASSERT_TRUE(processUntil([&] { return pairingScreen() == nullptr && roleScreenShown() && !shellBusy(); }));
  EXPECT_FALSE(app_->shell()->controller()->state().viewerRoleChosen);
  // The role screen stays usable: Camera offers a fresh pairing.
  chooseCamera();
  ASSERT_TRUE(processUntil([&] { return pairingScreenShown() && !manualKeyShown().isEmpty(); }, 30s));
}

TEST_F(QuillfenceAppCameraRoleTest, AnAlreadyPairedCameraCanStartWithoutANewPair) {
  std::unique_ptr<QuillfenceServices> services = buildServices();
  // Pairing and saving happen before the application starts, so it finds the pair in its vault as
  // it would after an earlier run.
  const PairCredential paired = cameraOfNewPair(*services);
  waitForTask(services->records().pairCredentialVault().save(paired));
  startApp(std::move(services));
  chooseCamera();
  ASSERT_TRUE(processUntil([&] { return pairingScreenShown(); }, 30s));
  QAbstractButton *existing = nullptr;
  // The shortcut is awaited separately, since the page can be visible before the button is. The
  // screen is looked up again on each pass because buttonNamed needs a root that exists.
  ASSERT_TRUE(processUntil([&] {
    existing =
        pairingScreen() ? buttonNamed(pairingScreen(), QStringLiteral("Start my already paired camera")) : nullptr;
    return existing != nullptr;
  }));
  existing->click();
  // Camera Mode opens over the role screen with the stored pair, and its camera runs.
  CameraStationScreen *station = nullptr;
  ASSERT_TRUE(processUntil(
      [&] {
        // A visible page does not yet mean a running camera, so the wait also requires the active
        // capture phase. The null check comes first because the station does not exist on early
        // passes.
        station = app_->window()->findChild<CameraStationScreen *>();
        return pairingScreen() == nullptr && station && station->isVisible() &&
               station->controller()->capture().state().phase == CameraCapturePhase::active;
      },
      30s));
  ASSERT_TRUE(station->controller()->pairedCredential());
  EXPECT_EQ(station->controller()->pairedCredential()->pairId(), paired.pairId());
  EXPECT_NE(ProtectedNavigator::of(station), nullptr);
  EXPECT_GT(app_->services()->media().webRtcEngine().localTrackCount(), 0);
  EXPECT_TRUE(shellBusy());
  // No new pair was stored.
  const std::vector<PairCredential> stored = waitForTask(app_->services()->records().pairCredentialVault().loadAll());
  // Fatal on purpose: front() below must not run on an empty list. A size of one also rules out a
  // second pair created on the way.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().pairId(), paired.pairId());

  // Escape asks the station first: it offers to stop instead of leaving, and "Keep running" keeps it.
  ProtectedNavigator *navigator = ProtectedNavigator::of(station);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // sendEvent delivers the key to the navigator synchronously and without regard to focus. It does
  // not take ownership, so an event on the stack is fine.
  QCoreApplication::sendEvent(navigator, &escape);
  QAbstractButton *keep = nullptr;
  ASSERT_TRUE(processUntil([&] {
    for (auto *dialog : app_->window()->findChildren<QDialog *>(QStringLiteral("stop-camera-mode-dialog"))) {
      if (dialog->isVisible()) keep = dialog->findChild<QAbstractButton *>(QStringLiteral("keep-camera-running"));
    }
    return keep != nullptr;
  }));
  // The station's parent is still the navigator's top page, so Escape has not popped it while the
  // question is open.
  EXPECT_EQ(navigator->top(), station->parentWidget());
  keep->click();
  // The dialog is deleted once the station has heard the answer.
  ASSERT_TRUE(processUntil(
      [&] { return app_->window()->findChildren<QDialog *>(QStringLiteral("stop-camera-mode-dialog")).isEmpty(); }));
  // The same pointer as before shows that the station was kept, not closed and opened again.
  ASSERT_EQ(app_->window()->findChild<CameraStationScreen *>(), station);
  EXPECT_EQ(station->controller()->capture().state().phase, CameraCapturePhase::active);

  // Stopping Camera Mode releases the camera, closes the page and shows the role screen again.
  auto *stop = station->findChild<QAbstractButton *>(QStringLiteral("stop-camera-button"));
  ASSERT_NE(stop, nullptr);
  stop->click();
  QAbstractButton *confirm = nullptr;
  // The first dialog was awaited until it was gone, so a visible one found here belongs to this
  // second request.
  ASSERT_TRUE(processUntil([&] {
    for (auto *dialog : app_->window()->findChildren<QDialog *>(QStringLiteral("stop-camera-mode-dialog"))) {
      if (dialog->isVisible()) confirm = dialog->findChild<QAbstractButton *>(QStringLiteral("confirm-stop-camera"));
    }
    return confirm != nullptr;
  }));
  confirm->click();
  ASSERT_TRUE(processUntil(
      [&] {
        return app_->window()->findChild<CameraStationScreen *>() == nullptr && roleScreenShown() && !shellBusy();
      },
      30s));
  EXPECT_EQ(app_->services()->media().webRtcEngine().localTrackCount(), 0);
  EXPECT_FALSE(app_->shell()->controller()->state().viewerRoleChosen);
}

// Disposes the application while capture is active, then checks the root's counters. The local
// service is still running at that point, as TearDown has not begun.
TEST_F(QuillfenceAppCameraRoleTest, ClosingTheApplicationInCameraModeEndsTheStationBeforeItsRoot) {
  std::unique_ptr<QuillfenceServices> services = buildServices();
  waitForTask(services->records().pairCredentialVault().save(cameraOfNewPair(*services)));
  startApp(std::move(services));
  chooseCamera();
  QAbstractButton *existing = nullptr;
  ASSERT_TRUE(processUntil(
      [&] {
        existing =
            pairingScreen() ? buttonNamed(pairingScreen(), QStringLiteral("Start my already paired camera")) : nullptr;
        return existing != nullptr;
      },
      30s));
  existing->click();
  ASSERT_TRUE(processUntil(
      [&] {
        auto *station = app_->window()->findChild<CameraStationScreen *>();
        return station && station->controller()->capture().state().phase == CameraCapturePhase::active;
      },
      30s));
  // QPointer becomes null when its widget is deleted, so the last check can test for that without
  // touching a dangling pointer.
  QPointer<CameraStationScreen> station = app_->window()->findChild<CameraStationScreen *>();
  // The page goes with the window's content; the application awaits the station's teardown, which
  // releases the camera, before it disposes the root.
  waitForTask(app_->dispose());
  // Disposing does not destroy the services object: app_ still owns it, so its state and counters
  // can be read here.
  EXPECT_TRUE(app_->services()->isDisposed());
  EXPECT_EQ(app_->services()->media().webRtcEngine().localTrackCount(), 0);
  EXPECT_EQ(app_->services()->media().mediaProducerRegistry().producerCount(), 0);
  // The widget may be deleted only after dispose() has finished, so the event loop gets time to do
  // it.
  EXPECT_TRUE(processUntil([&] { return station.isNull(); }));
}

// Reaches Camera Mode from the viewer shell instead of the role screen. The stored pair is a
// camera credential, so choosing the viewer role still leads to pairing first.
TEST_F(QuillfenceAppCameraRoleTest, TheShellsCameraModeControlOpensTheStationWithTheStoredCameraPair) {
  std::unique_ptr<QuillfenceServices> services = buildServices();
  const PairCredential paired = cameraOfNewPair(*services);
  waitForTask(services->records().pairCredentialVault().save(paired));
  startApp(std::move(services));
  // A viewer without viewer links lands in pairing first; leaving it shows the viewer shell.
  auto *viewerCard = app_->window()->findChild<QAbstractButton *>(DeviceRoleScreen::kViewerKey);
  ASSERT_NE(viewerCard, nullptr);
  viewerCard->click();
  QWidget *viewerPairing = nullptr;
  ASSERT_TRUE(processUntil([&] {
    viewerPairing = app_->window()->findChild<QWidget *>("pair-viewer-screen");
    return viewerPairing && viewerPairing->isVisible();
  }));
  QAbstractButton *cancel = buttonNamed(viewerPairing, QStringLiteral("Cancel pairing"));
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  QAbstractButton *cameraMode = nullptr;
  ASSERT_TRUE(processUntil([&] {
    // Reset on every pass, so a button found earlier that has since been hidden or deleted is not
    // clicked.
    cameraMode = nullptr;
    if (app_->window()->findChild<QWidget *>("pair-viewer-screen")) return false;
    // The control has a different object name in each shell layout, so the visible one is taken
    // and the test does not depend on the window's width.
    for (const char *key : {"desktop-camera-mode", "topbar-camera-mode", "compact-camera-mode"}) {
      for (QAbstractButton *button : app_->window()->findChildren<QAbstractButton *>(key)) {
        if (button->isVisible()) cameraMode = button;
      }
    }
    return cameraMode != nullptr;
  }));
  cameraMode->click();
  CameraStationScreen *station = nullptr;
  ASSERT_TRUE(processUntil(
      [&] {
        station = app_->window()->findChild<CameraStationScreen *>();
        return station && station->isVisible() &&
               station->controller()->capture().state().phase == CameraCapturePhase::active;
      },
      30s));
  ASSERT_TRUE(station->controller()->pairedCredential());
  EXPECT_EQ(station->controller()->pairedCredential()->pairId(), paired.pairId());
  EXPECT_EQ(app_->window()->findChildren<CameraStationScreen *>().size(), 1);
  // The viewer shell stays chosen under Camera Mode.
  EXPECT_TRUE(app_->shell()->controller()->state().viewerRoleChosen);
}

}  // namespace
}  // namespace qf
