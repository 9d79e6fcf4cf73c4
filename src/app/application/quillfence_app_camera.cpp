// The camera role of the application: a pairing offer in the simple layout (or this device's
// already paired camera), then Camera Mode with the resulting credential.
#include "app/application/paired_devices_shell_port.h"
#include "app/application/quillfence_app.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_pairing.h"
#include "pairing/controller/pairing_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/pairing/pairing_qr_scanner_screen.h"
#include "presentation/pairing/webrtc_pairing_qr_camera.h"

namespace qf {

namespace {

// Completes once `widget` is gone (popped, or retired with its navigator on lock).
QCoro::Task<> widgetDestroyed(QPointer<QWidget> widget) {
  if (!widget) co_return;
  SharedOperation<> destroyed;
  QObject::connect(widget.data(), &QObject::destroyed, [destroyed]() mutable { destroyed.succeed(); });
  co_await destroyed.result();
}

// Pops `page` on a later turn: pages report their end from inside their own handlers.
void popLater(QPointer<ProtectedNavigator> navigator, std::shared_ptr<QPointer<QWidget>> page) {
  if (!navigator) return;
  QMetaObject::invokeMethod(
      navigator.data(),
      [navigator, page] {
        if (navigator && *page) navigator->popPage(*page);
      },
      Qt::QueuedConnection);
}

}  // namespace

std::function<QCoro::Task<std::optional<QString>>(QWidget *)> QuillfenceApp::pairingQrScanLauncher() const {
  if (!services_) return {};
  // The engine outlives every page: pages go with the runtime's content before its root does.
  auto cameras = webRtcPairingQrCameras(services_->media().webRtc());
  return [cameras](QWidget *context) { return launchPairingQrScanner(context, cameras); };
}

std::optional<PairCredential> QuillfenceApp::firstStoredCameraCredential() const {
  if (!pairedDevicesPort_) return std::nullopt;
  for (const PairCredential &credential : pairedDevicesPort_->state().credentials) {
    if (credential.role() == PairingRole::camera) return credential;
  }
  return std::nullopt;
}

QCoro::Task<QuillfenceApp::CameraPairingOutcome> QuillfenceApp::runCameraPairingPage(
    QPointer<ProtectedNavigator> navigator, bool offerExistingCamera) {
  auto outcome = std::make_shared<CameraPairingOutcome>();
  if (!navigator || disposed_ || !services_ || services_->isDisposed()) co_return *outcome;
  auto page = std::make_shared<QPointer<QWidget>>();
  const auto close = [navigator, page] { popLater(navigator, page); };
  PairDeviceScreenConfig config;
  config.controller = services_->pairing().createPairingController();
  // The screen disposes its controller when it goes; the credential of a completed pairing is kept here.
  PairingController *controller = config.controller.get();
  QObject::connect(controller, &PairingController::stateChanged, controller, [controller, outcome] {
    const PairingState &state = controller->state();
    if (state.phase == PairingPhase::paired && state.credential) outcome->credential = state.credential;
  });
  config.mode = PairingMode::cameraOffer;
  config.purpose = PairingPurpose::legacyLive;
  config.onCancelled = close;
  config.onPaired = close;
  config.scanQrCode = pairingQrScanLauncher();
  config.simpleFlow = true;
  if (offerExistingCamera) {
    config.onStartExistingCamera = [outcome, page, close] {
      outcome->existingCameraChosen = true;
      if (auto *screen = qobject_cast<PairDeviceScreen *>(page->data())) screen->controller()->cancel();
      close();
    };
  }
  auto *screen = new PairDeviceScreen(std::move(config));
  screen->setObjectName(QStringLiteral("pair-camera-screen"));
  *page = screen;
  navigator->push(screen);
  co_await widgetDestroyed(screen);
  co_return *outcome;
}

QCoro::Task<> QuillfenceApp::runCameraRole(QPointer<ProtectedNavigator> navigator) {
  // The shell has refreshed the registry and holds its busy flag while this runs.
  if (!navigator || disposed_ || !services_ || services_->isDisposed()) co_return;
  QPointer<QuillfenceApp> self = this;
  const quint64 generation = runtimeGeneration_;
  const std::optional<PairCredential> existing = firstStoredCameraCredential();
  const CameraPairingOutcome outcome = co_await runCameraPairingPage(navigator, existing.has_value());
  if (!self || disposed_ || generation != runtimeGeneration_ || !navigator) co_return;
  const std::optional<PairCredential> credential = outcome.existingCameraChosen ? existing : outcome.credential;
  // Anything but a live camera pair leaves the role screen as it is; the pairing screen reported
  // its own failures.
  if (!credential || credential->role() != PairingRole::camera || credential->purpose() != PairingPurpose::legacyLive) {
    co_return;
  }
  co_await openCameraStation(navigator, credential);
}

}  // namespace qf
