// Every fixed text of every screen the shell shows fits its widget, from the narrowest window the
// application allows to a full-HD one, at the default text size and at 1.25x text: the real
// application over a real root (the local pairing service on loopback), walked through the role
// screen, the camera's pairing offer and Camera Mode, the viewer's five destinations, and every
// result of pairing on either side: a mistyped key, an expired offer, an offer the service could
// not create, the code to compare, a code that cannot be compared and the paired devices.
#include "app/application/quillfence_app.h"

#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_records.h"
#include "app/startup/quillfence_window.h"
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "media/capture/camera_capture_controller.h"
#include "network/pairing/pairing_api_client.h"
#include "pairing/payload/pairing_transfer_payload.h"
#include "platform/keychain/in_memory_keychain.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_screen.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/pairing/pair_device_panels.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/role/device_role_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/pairing/pair_credential_vault.h"
#include "support/fake_local_authentication.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"
#include "app/application/quiet_app_options.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

const QString kTextFitPairingProof = QString(42, QLatin1Char('P')) + QLatin1Char('A');

// The narrowest window the application allows, a laptop's and a full-HD one.
const QSize kWindowSizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};

// Runs a test body at one text scale.
using TextScale = testing::ScaledText;

class QuillfenceAppTextFitTest : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    scale_ = std::make_unique<TextScale>(GetParam());
    ASSERT_TRUE(service_.listen());
  }
  void TearDown() override {
    if (app_) waitForTask(app_->dispose());
    scale_.reset();
  }

  std::unique_ptr<QuillfenceServices> buildServices() {
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory_.path();
    options.trustedAuthorities = service_.trustedAuthorities();
    options.cameraHealthOnSystemBus = false;
    options.webRtcEngine.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
    options.webRtcEngine.audioOutput = false;
    options.webRtcEngine.testCameraMaximumSize = std::pair{640, 480};
    const QString base = directory_.path();
    return std::make_unique<QuillfenceServices>(
        QuillfenceConfiguration(service_.baseUri(), false, std::nullopt, QStringLiteral("quillfence-control-plane"),
                                QStringLiteral("quillfence-live-signaling"), {}),
        std::make_unique<InMemoryKeychain>(),
        std::make_unique<IoAppLockPolicyLatch>(
            ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [base] { return base; })),
        std::move(options));
  }

  // Both credentials of a live pair confirmed through the service, stored on this installation: its
  // Watch shows the camera and Camera Mode serves it.
  void storeBothSidesOfANewPair(QuillfenceServices &services) {
    std::unique_ptr<PairingApiClient> pairing = services.clients().createPairingClient();
    const auto offer = waitForTask(
        pairing->createOffer(QStringLiteral("qf_camera"), kTextFitPairingProof, PairingPurpose::legacyLive));
    const auto joined = waitForTask(pairing->joinOffer(offer.pairId, QStringLiteral("qf_viewer"), offer.pairingSecret,
                                                       kTextFitPairingProof, PairingPurpose::legacyLive));
    for (const auto &[device, role] : {std::pair{QStringLiteral("qf_viewer"), PairingRole::viewer},
                                       std::pair{QStringLiteral("qf_camera"), PairingRole::camera}}) {
      waitForTask(pairing->confirm(offer.pairId, device, role, kTextFitPairingProof, joined.confirmationCode,
                                   PairingPurpose::legacyLive));
    }
    for (const auto &[device, role] : {std::pair{QStringLiteral("qf_camera"), PairingRole::camera},
                                       std::pair{QStringLiteral("qf_viewer"), PairingRole::viewer}}) {
      const auto status = waitForTask(
          pairing->pollStatus(offer.pairId, device, role, kTextFitPairingProof, PairingPurpose::legacyLive));
      waitForTask(services.records().pairCredentialVault().save(*status.credential));
    }
    pairing->close();
  }

  // A fresh installation has no pair: its viewer lands in pairing.
  void startApp(bool paired = true) {
    std::unique_ptr<QuillfenceServices> services = buildServices();
    if (paired) storeBothSidesOfANewPair(*services);
    app_ = std::make_unique<QuillfenceApp>(std::move(services), testing::quietAppOptions());
    app_->start();
    app_->show();
    // On a real X server the window is covered until the server makes it the active one.
    app_->window()->activateWindow();
    ASSERT_TRUE(processUntil([&] {
      auto *role = app_->window()->findChild<DeviceRoleScreen *>("device-role-screen");
      return app_->runtimeReady() && app_->shell() && role && role->isVisible() &&
             !app_->window()->privacyCover()->isCovered();
    }));
  }

  // Resizes the window to each size, lets its layouts settle and collects what is cut, by size.
  QStringList cutAtEverySize(const QString &screen) {
    return testing::cutTextsAtSizes(app_->window(), kWindowSizes, screen, 100ms);
  }

  // A result panel the page never holds still on screen (one no reply of the service can lead to: the
  // client and the pairing refuse a comparison code that is not six digits before any screen sees it;
  // or one it shows for an instant only), checked in the place where the pairing page shows the result
  // panel `shown`, at every size: `panel` stands in that panel's place, as wide as the page lets it be,
  // while the texts are measured.
  QStringList cutInPlaceOf(const QString &shown, const std::function<QWidget *()> &makePanel, const QString &where) {
    QStringList findings;
    QWidget *window = app_->window();
    for (const QSize size : kWindowSizes) {
      window->resize(size);
      processUntil([&] { return window->size() == size; }, 2s);
      processUntil([] { return false; }, 100ms);
      QWidget *result = nullptr;
      for (QWidget *widget : window->findChildren<QWidget *>(shown)) {
        if (widget->isVisible()) result = widget;
      }
      if (!result || !result->parentWidget() || !result->parentWidget()->layout()) {
        findings << QStringLiteral("%1: the page shows no %2").arg(where, shown);
        continue;
      }
      QLayout *layout = result->parentWidget()->layout();
      QWidget *panel = makePanel();
      panel->setMaximumWidth(result->maximumWidth());
      panel->setSizePolicy(result->sizePolicy());
      QLayoutItem *replaced = layout->replaceWidget(result, panel);
      if (!replaced) {
        delete panel;
        findings << QStringLiteral("%1: %2 stands outside its page's layout").arg(where, shown);
        continue;
      }
      delete replaced;
      result->hide();
      panel->show();
      processUntil([] { return false; }, 100ms);
      QStringList cut;
      processUntil(
          [&] {
            cut = testing::cutTexts(window);
            return cut.isEmpty();
          },
          3s);
      for (const QString &finding : cut) {
        findings << QStringLiteral("%1 at %2x%3: %4").arg(where).arg(size.width()).arg(size.height()).arg(finding);
      }
      delete layout->replaceWidget(panel, result);
      result->show();
      delete panel;
    }
    return findings;
  }

  bool visibleWidget(const QString &name) const {
    for (QWidget *widget : app_->window()->findChildren<QWidget *>(name)) {
      if (widget->isVisible()) return true;
    }
    return false;
  }

  QAbstractButton *visibleButton(const QString &name) const {
    for (QAbstractButton *button : app_->window()->findChildren<QAbstractButton *>()) {
      if (button->isVisible() &&
          (button->objectName() == name || button->accessibleName() == name || button->text() == name))
        return button;
    }
    return nullptr;
  }

  std::unique_ptr<TextScale> scale_;
  testing::ControlPlaneTestService service_;
  QTemporaryDir directory_;
  std::unique_ptr<QuillfenceApp> app_;
};

TEST_P(QuillfenceAppTextFitTest, TheViewersScreensShowEveryTextWhole) {
  startApp();
  QStringList findings = cutAtEverySize(QStringLiteral("role screen"));
  auto *viewer = app_->window()->findChild<QAbstractButton *>(DeviceRoleScreen::kViewerKey);
  ASSERT_NE(viewer, nullptr);
  viewer->click();
  AdaptiveShellController *shell = app_->shell()->controller();
  ASSERT_TRUE(processUntil([&] { return shell->state().viewerRoleChosen && !shell->state().pairingFlowBusy; }, 30s));
  const QStringList destinations{"Watch", "Events", "Devices", "Members", "Settings"};
  for (int index = 0; index < destinations.size(); ++index) {
    shell->selectDestination(index);
    // Pages that open stores or refresh lists settle first; Events never stays on opening its storage.
    if (destinations[index] == QStringLiteral("Events")) {
      EXPECT_TRUE(processUntil([&] { return !visibleWidget(QStringLiteral("events-real-loading")); }, 15s));
    }
    processUntil([] { return false; }, 500ms);
    findings << cutAtEverySize(destinations[index]);
  }
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

TEST_P(QuillfenceAppTextFitTest, TheCamerasOfferAndCameraModeShowEveryTextWhole) {
  startApp();
  auto *camera = app_->window()->findChild<QAbstractButton *>(DeviceRoleScreen::kCameraKey);
  ASSERT_NE(camera, nullptr);
  camera->click();
  ASSERT_TRUE(processUntil(
      [&] {
        auto *screen = app_->window()->findChild<PairDeviceScreen *>("pair-camera-screen");
        auto *key = screen ? screen->findChild<QLabel *>("pairing-manual-key") : nullptr;
        return key && key->isVisible() && !key->text().isEmpty() &&
               visibleButton(QStringLiteral("Start my already paired camera"));
      },
      30s));
  QStringList findings = cutAtEverySize(QStringLiteral("camera offer"));
  visibleButton(QStringLiteral("Start my already paired camera"))->click();
  CameraStationScreen *station = nullptr;
  ASSERT_TRUE(processUntil(
      [&] {
        station = app_->window()->findChild<CameraStationScreen *>();
        return station && station->isVisible() &&
               station->controller()->capture().state().phase == CameraCapturePhase::active;
      },
      30s));
  findings << cutAtEverySize(QStringLiteral("Camera Mode"));
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

// The viewer's side of pairing: a mistyped key, then the right one, the code to compare and the pair.
TEST_P(QuillfenceAppTextFitTest, TheViewersPairingResultsShowTheirMessagesWhole) {
  startApp(false);
  app_->window()->findChild<QAbstractButton *>(DeviceRoleScreen::kViewerKey)->click();
  QPointer<QWidget> pairing;
  ASSERT_TRUE(processUntil(
      [&] {
        pairing = app_->window()->findChild<QWidget *>("pair-viewer-screen");
        return pairing && pairing->isVisible();
      },
      30s));
  std::unique_ptr<PairingApiClient> camera = app_->services()->clients().createPairingClient();
  const PairingOffer offer =
      waitForTask(camera->createOffer(QStringLiteral("qf_camera"), kTextFitPairingProof, PairingPurpose::legacyLive));
  const QString key = PairingTransferPayload::fromOffer(offer).manualKey();
  const auto enter = [&](const QString &text) {
    auto *field = pairing->findChild<QLineEdit *>(QStringLiteral("pairing-code-field"));
    ASSERT_TRUE(field && field->isVisible());
    field->setText(text);
    QAbstractButton *join = visibleButton(QStringLiteral("Connect camera"));
    if (!join) join = visibleButton(QStringLiteral("Join camera"));
    ASSERT_NE(join, nullptr);
    join->click();
  };
  QStringList findings = cutAtEverySize(QStringLiteral("key entry"));

  // One character off at the end of the key.
  QString mistyped = key;
  mistyped.back() = mistyped.back() == QLatin1Char('1') ? QLatin1Char('2') : QLatin1Char('1');
  enter(mistyped);
  ASSERT_TRUE(processUntil([&] { return visibleWidget(QStringLiteral("pairing-error-panel")); }, 30s));
  findings << cutAtEverySize(QStringLiteral("join failure"));
  findings << cutInPlaceOf(
      QStringLiteral("pairing-error-panel"), [] { return verificationUnavailablePanel({}, {}); },
      QStringLiteral("verification unavailable"));

  visibleButton(QStringLiteral("Enter another code"))->click();
  ASSERT_TRUE(processUntil([&] { return pairing->findChild<QLineEdit *>(QStringLiteral("pairing-code-field")); }));
  enter(key);
  std::optional<QString> code;
  ASSERT_TRUE(processUntil(
      [&] {
        code = waitForTask(camera->pollStatus(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera,
                                              kTextFitPairingProof, PairingPurpose::legacyLive))
                   .confirmationCode;
        return code.has_value() && visibleButton(QStringLiteral("Codes match — confirm"));
      },
      30s));
  findings << cutAtEverySize(QStringLiteral("code to compare"));
  // Once both sides confirmed, the viewer's page closes by itself on the next turn of the event loop,
  // so the paired panel is on screen for an instant only, too short to be measured there (and whether
  // a wait even sees it depends on the machine's speed): it is checked where the page shows it.
  findings << cutInPlaceOf(
      QStringLiteral("pairing-verification-panel"), [] { return pairedPanel(PairingPurpose::legacyLive, {}); },
      QStringLiteral("paired"));

  waitForTask(camera->confirm(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera, kTextFitPairingProof,
                              *code, PairingPurpose::legacyLive));
  visibleButton(QStringLiteral("Codes match — confirm"))->click();
  // The page closes only once paired or cancelled; the stored credential tells which.
  ASSERT_TRUE(processUntil([&] { return !pairing || !pairing->isVisible(); }, 30s));
  const std::vector<PairCredential> stored = waitForTask(app_->services()->records().pairCredentialVault().loadAll());
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const PairCredential &credential) {
    return credential.pairId() == offer.pairId && credential.role() == PairingRole::viewer;
  }));
  camera->close();
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

// The camera's side: an offer that expires, and a new one the service cannot create.
TEST_P(QuillfenceAppTextFitTest, TheCamerasPairingResultsShowTheirMessagesWhole) {
  service_.pairing().setOfferLifetimeMs(3000);
  startApp(false);
  app_->window()->findChild<QAbstractButton *>(DeviceRoleScreen::kCameraKey)->click();
  ASSERT_TRUE(processUntil([&] { return visibleWidget(QStringLiteral("pairing-expired-panel")); }, 30s));
  QStringList findings = cutAtEverySize(QStringLiteral("expired offer"));

  service_.injectFault(QStringLiteral("/v1/pairs"),
                       testing::ControlPlaneFault::replacing(503, R"({"error":"service_unavailable"})"));
  visibleButton(QStringLiteral("Create new code"))->click();
  ASSERT_TRUE(processUntil([&] { return visibleWidget(QStringLiteral("pairing-error-panel")); }, 30s));
  findings << cutAtEverySize(QStringLiteral("offer not created"));
  findings << cutInPlaceOf(
      QStringLiteral("pairing-error-panel"), [] { return verificationUnavailablePanel({}, {}); },
      QStringLiteral("verification unavailable"));
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(TextScales, QuillfenceAppTextFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
