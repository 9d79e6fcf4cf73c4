/*
 * Runs account pages as awaitable flows: each opens a screen or dialog, suspends until that widget
 * is destroyed, and returns what its controller reached. The controller's state changes are copied
 * into a shared value, because the controller may be gone with its screen when the coroutine
 * resumes. The two pushed pages close through popAccountPageLater(), while the recovery dialog
 * keeps its controller in the coroutine and shuts it down afterwards. Without a navigator, or when
 * the runtime accepts no flows, each flow returns its empty result at once.
 */
#include "app/application/account_flow_pages.h"

#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_pairing.h"
#include "core/async/next_signal.h"
#include "pairing/controller/pairing_controller.h"
#include "presentation/recovery_kit/account_recovery_controller.h"
#include "presentation/recovery_kit/quillfence_account_recovery_port.h"
#include "presentation/recovery_kit/account_recovery_screen.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/pairing/remote_camera_enrollment_screen.h"

#include <QDialog>

namespace qf {

// Waits for destruction, not for hiding or closing, so a page that is kept alive keeps its flow
// suspended. A null widget ends the wait at once.
QCoro::Task<> accountPageGone(QPointer<QWidget> widget) {
  if (!widget) co_return;
  co_await nextSignal(widget.data(), &QObject::destroyed);
}

// The pop is queued, so a screen's own callback returns before the screen is removed. The page
// comes in a shared box because the callbacks are built before the screen exists; the box is
// filled after construction. It reads null once the page is destroyed, and a late second call then
// pops nothing.
void popAccountPageLater(QPointer<ProtectedNavigator> navigator, std::shared_ptr<QPointer<QWidget>> page) {
  if (!navigator) return;
  QMetaObject::invokeMethod(
      navigator.data(),
      [navigator, page] {
        if (navigator && *page) navigator->popPage(*page);
      },
      Qt::QueuedConnection);
}

QCoro::Task<std::optional<PairCredential>> runAccountPairingPage(QuillfenceAppRuntime &runtime,
                                                                 QPointer<ProtectedNavigator> navigator,
                                                                 PairingMode mode, PairingPurpose purpose,
                                                                 QString key) {
  if (!navigator || !runtime.acceptsFlows()) co_return std::nullopt;
  auto page = std::make_shared<QPointer<QWidget>>();
  auto credential = std::make_shared<std::optional<PairCredential>>();
  PairDeviceScreenConfig config;
  config.controller = runtime.services().pairing().createPairingController();
  // The screen disposes its controller when it goes; the credential of a completed pairing is kept here.
  PairingController *controller = config.controller.get();
  QObject::connect(controller, &PairingController::stateChanged, controller, [controller, credential] {
    const PairingState &state = controller->state();
    // Written only on a completed pairing, so a cancelled page returns nullopt and a later state
    // change does not erase a credential already received.
    if (state.phase == PairingPhase::paired && state.credential) *credential = state.credential;
  });
  config.mode = mode;
  config.purpose = purpose;
  config.onCancelled = [navigator, page] { popAccountPageLater(navigator, page); };
  // Both endings just close the page; the caller tells them apart by whether a credential was
  // stored.
  config.onPaired = config.onCancelled;
  config.scanQrCode = runtime.pairingQrScanLauncher();
  auto *screen = new PairDeviceScreen(std::move(config));
  screen->setObjectName(key);
  *page = screen;
  navigator->push(screen);
  co_await accountPageGone(screen);
  co_return *credential;
}

QCoro::Task<RemoteCameraEnrollmentPhase> runRemoteCameraEnrollmentPage(QuillfenceAppRuntime &runtime,
                                                                       QPointer<ProtectedNavigator> navigator,
                                                                       PairCredential credential,
                                                                       std::optional<QString> cameraName,
                                                                       std::shared_ptr<LiveViewTeardowns> teardowns) {
  if (!navigator || !runtime.acceptsFlows()) co_return RemoteCameraEnrollmentPhase::idle;
  QuillfencePairingServices &pairing = runtime.services().pairing();
  RemoteCameraEnrollmentScreenConfig config;
  config.controller = cameraName ? pairing.createRemoteCameraEnrollmentController(credential, *cameraName)
                                 : pairing.createRemoteCameraEnrollmentController(credential);
  // Starts from the controller's present phase, so the result is meaningful even if no change is
  // signalled. Unlike the pairing flow, each change overwrites it, and the caller gets the last
  // phase seen, finished or not.
  auto phase = std::make_shared<RemoteCameraEnrollmentPhase>(config.controller->state().phase);
  RemoteCameraEnrollmentController *controller = config.controller.get();
  QObject::connect(controller, &RemoteCameraEnrollmentController::stateChanged, controller,
                   [controller, phase] { *phase = controller->state().phase; });
  auto page = std::make_shared<QPointer<QWidget>>();
  config.onDone = [navigator, page] { popAccountPageLater(navigator, page); };
  config.onCancelled = config.onDone;
  // The teardown goes to the caller's shared collection, which can outlive this page. teardowns is
  // used without a test and must not be null.
  config.trackTeardown = [teardowns](SharedOperation<> teardown) { teardowns->track(std::move(teardown)); };
  auto *screen = new RemoteCameraEnrollmentScreen(std::move(config));
  *page = screen;
  // Back is passed to the screen's requestBack() instead of leaving the decision to the navigator
  // alone.
  navigator->push(screen, [screen] { return screen->requestBack(); });
  co_await accountPageGone(screen);
  co_return *phase;
}

QCoro::Task<bool> runAccountRecoveryDialog(QuillfenceAppRuntime &runtime, QPointer<ProtectedNavigator> navigator,
                                           AccountRecoveryEntryPoint entryPoint,
                                           std::function<QCoro::Task<bool>()> confirmSensitiveAction) {
  if (!navigator || !runtime.acceptsFlows()) co_return false;
  auto port = std::make_unique<QuillfenceAccountRecoveryPort>(
      runtime.services().accounts().controlPlaneAccountRecoveryService());
  // The controller refers to the port, so the port is declared first: locals are destroyed in
  // reverse order, and the controller goes before it.
  auto controller = std::make_unique<AccountRecoveryController>(*port, entryPoint);
  // Set once and not cleared, so the dialog counts as completed even if the controller changes
  // phase afterwards.
  auto completed = std::make_shared<bool>(false);
  AccountRecoveryController *watched = controller.get();
  QObject::connect(watched, &AccountRecoveryController::stateChanged, watched, [watched, completed] {
    if (watched->state().phase == AccountRecoveryPhase::complete) *completed = true;
  });
  AccountRecoveryScreenInputs inputs;
  // The dialog gets a plain pointer and ownership stays here. The controller must therefore
  // outlive the dialog, which the await on its destruction ensures.
  inputs.controller = controller.get();
  inputs.confirmSensitiveAction = std::move(confirmSensitiveAction);
  inputs.scanQrCode = runtime.pairingQrScanLauncher();
  QDialog *dialog = openAccountRecoveryDialog(navigator, std::move(inputs));
  co_await accountPageGone(dialog);
  // The port lives until the controller's last operation has ended.
  controller->dispose();
  co_await controller->settled();
  co_return *completed;
}

}  // namespace qf
