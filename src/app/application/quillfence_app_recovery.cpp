// Start-up recovery of an interrupted account deletion, the clean-up gate's actions and the
// replacement of a runtime whose account was deleted.
#include "app/application/paired_devices_shell_port.h"
#include "app/application/quillfence_app.h"
#include "app/registry/paired_device_registry.h"
#include "app/startup/quillfence_window.h"
#include "app/services/quillfence_services_accounts.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/account_deletion/control_plane_account_deletion_service.h"
#include "platform/authenticator/platform_app_authenticator.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/app_lock_gate.h"
#include "presentation/shell/adaptive_shell.h"

#include <QStackedLayout>

namespace qf {
namespace {

void startDetached(std::function<QCoro::Task<>()> body) { SharedOperation<>::start(std::move(body)); }

// ready has no gate of its own and falls through to checking; runRecovery() handles that result
// before it asks for a mode.
AccountDeletionGateMode gateModeOf(AccountDeletionRecoveryResult result) {
  switch (result) {
    case AccountDeletionRecoveryResult::runtimeReplacementUnavailable:
      return AccountDeletionGateMode::runtimeReplacementUnavailable;
    case AccountDeletionRecoveryResult::pendingCancelable: return AccountDeletionGateMode::pendingCancelable;
    case AccountDeletionRecoveryResult::pendingUncertain: return AccountDeletionGateMode::pendingUncertain;
    case AccountDeletionRecoveryResult::ready: break;
  }
  return AccountDeletionGateMode::checking;
}

}  // namespace

// Closes the application behind the checking gate and starts one recovery. A call made while
// another is in flight does nothing, which replaceDeletedAccountRuntime() relies on when a
// recovery itself is replacing the runtime.
void QuillfenceApp::recoverPendingAccountDeletionCleanup() {
  if (recoveryInFlight_ || disposed_) return;
  recoveryInFlight_ = true;
  const quint64 generation = ++runtimeGeneration_;
  runtimeReady_ = false;
  gateMode_ = AccountDeletionGateMode::checking;
  render();
  startDetached([this, generation] { return runRecovery(generation); });
}

// Turns the outcome of recoverAccountDeletionState() into either a started runtime or a gate mode.
// An exception leaves the result empty, and an empty result shows as cleanupFailure.
QCoro::Task<> QuillfenceApp::runRecovery(quint64 generation) {
  QPointer<QuillfenceApp> self = this;
  std::optional<AccountDeletionRecoveryResult> result;
  try {
    result = co_await recoverAccountDeletionState(generation);
  } catch (...) {
  }
  if (!self || disposed_) co_return;
  // A result from a superseded generation changes neither the gate nor the runtime; the in-flight
  // flag is still released below so that a later recovery can start.
  if (generation == runtimeGeneration_) {
    if (result == AccountDeletionRecoveryResult::ready) {
      runtimeReady_ = true;
      render();
      startRecoveredRuntime(generation);
      handlePushGateChanged();
    } else {
      gateMode_ = result ? gateModeOf(*result) : AccountDeletionGateMode::cleanupFailure;
      render();
    }
  }
  recoveryInFlight_ = false;
  emit stateChanged();
}

// The check comes before the replacement because replaceDeletedAccountRuntime() returns normally
// without a factory too, which would otherwise be reported here as ready.
QCoro::Task<AccountDeletionRecoveryResult> QuillfenceApp::replaceOrUnavailable() {
  if (!options_.servicesFactory) co_return AccountDeletionRecoveryResult::runtimeReplacementUnavailable;
  co_await replaceDeletedAccountRuntime();
  co_return AccountDeletionRecoveryResult::ready;
}

QCoro::Task<AccountDeletionRecoveryResult> QuillfenceApp::pendingResult() {
  const bool cancelable =
      co_await services_->accounts().controlPlaneAccountDeletionService().pendingDeletionCanBeCancelled();
  co_return cancelable ? AccountDeletionRecoveryResult::pendingCancelable
                       : AccountDeletionRecoveryResult::pendingUncertain;
}

// Checks from the furthest advanced deletion to none: a local clean-up marker, services already
// quiesced, a pending attempt, then a normal start. The deletion service is reached through
// services_, so nothing here may use it once replaceOrUnavailable() has run.
QCoro::Task<AccountDeletionRecoveryResult> QuillfenceApp::recoverAccountDeletionState(quint64 generation) {
  QPointer<QuillfenceApp> self = this;
  QuillfenceServices *services = services_.get();
  ControlPlaneAccountDeletionService &deletion = services->accounts().controlPlaneAccountDeletionService();
  const AccountDeletionSteps steps{[this] { return quiesceStartupAccountDeletion(); },
                                   [this] { return verifyAccountDeletionSecureErase(); }};
  if (co_await services->accounts().accountDeletionLocalCleanup().hasPendingMarker()) {
    // Quiesced by hand, since resuming the clean-up is given just the step that follows the secure
    // erase.
    co_await quiesceStartupAccountDeletion();
    co_await deletion.resumeLocalCleanupIfPending(steps.afterSecureErase);
    co_return co_await replaceOrUnavailable();
  }
  // No marker is left, but an earlier pass has already begun to quiesce these services, so they
  // are replaced instead of being started.
  if (startupDeletionQuiesced_) co_return co_await replaceOrUnavailable();
  if (co_await deletion.hasPendingDeletionAttempt()) {
    // Three outcomes matter: empty when the reconcile threw, false when the deletion is not
    // confirmed, true when it is.
    std::optional<bool> confirmed;
    try {
      confirmed = co_await deletion.reconcilePendingDeletion(steps);
    } catch (...) {
    }
    if (!confirmed) {
      // The reconcile failed: a pending clean-up keeps the application closed; a pending attempt asks the user.
      if (co_await deletion.hasPendingLocalCleanup()) {
        // Caught in runRecovery(), where it leaves the result empty and so ends in the
        // cleanupFailure gate.
        throw AccountDeletionLocalCleanupException("local_cleanup_pending");
      }
      if (co_await deletion.hasPendingDeletionAttempt()) co_return co_await pendingResult();
      co_return AccountDeletionRecoveryResult::ready;
    }
    // Not confirmed: with no attempt left the account simply goes on, otherwise the gate shows
    // whether the attempt can still be cancelled.
    if (!*confirmed) {
      if (!co_await deletion.hasPendingDeletionAttempt()) co_return AccountDeletionRecoveryResult::ready;
      co_return co_await pendingResult();
    }
    // The value returned here has no effect, because runRecovery() makes the same checks and
    // discards it; what matters is that the runtime is not replaced on behalf of an outdated
    // recovery.
    if (!self || disposed_ || generation != runtimeGeneration_) co_return AccountDeletionRecoveryResult::ready;
    co_return co_await replaceOrUnavailable();
  }
  // Set before the scrub starts and cleared once one succeeds. The scrub runs detached, so a slow
  // or failing one does not hold back the start.
  residueScrubPending_ = true;
  startDetached([this] { return attemptNormalStartupResidueScrub(); });
  co_return AccountDeletionRecoveryResult::ready;
}

QCoro::Task<> QuillfenceApp::quiesceStartupAccountDeletion() {
  // Set before the first await: if a step below throws, the next recovery still knows that these
  // services are partly stopped and must be replaced. Media producers stop ahead of the scrub so
  // that they add no frames behind it.
  startupDeletionQuiesced_ = true;
  QuillfenceServices *services = services_.get();
  co_await services->quiesceMediaProducersForAccountDeletion();
  co_await services->scrubTemporaryFrameResidue();
  co_await services->quiesceForAccountDeletion();
}

QCoro::Task<> QuillfenceApp::verifyAccountDeletionSecureErase() {
  // Nothing of this installation keeps state that must be cleared under the verified reads, but the
  // erasure itself is still verified before the runtime goes on.
  co_await services_->withAccountDeletionSecretVerification(
      [](SecretStoreErasureLease &) -> QCoro::Task<> { co_return; });
  // Reached when the verification has not thrown; a failure leaves through the exception and the
  // gate is not touched here.
  closePushGate();
}

// Joins a scrub already running instead of starting a second one. The local copy keeps the
// operation awaitable after the completion handler has reset residueScrub_.
QCoro::Task<> QuillfenceApp::attemptNormalStartupResidueScrub() {
  std::optional<SharedOperation<>> running = residueScrub_;
  if (!running) {
    QPointer<QuillfenceApp> self = this;
    QuillfenceServices *services = services_.get();
    SharedOperation<> scrub;
    // Stored before run(), so that a scrub finishing at once finds its own entry to clear, and
    // other callers can join it meanwhile.
    residueScrub_ = scrub;
    scrub.run([services] { return services->scrubTemporaryFrameResidue(); },
              [self, scrub](bool failed) {
                if (!self) return;
                self->residueScrubPending_ = failed;
                // Clears the entry just when it is still this scrub, so a late completion cannot
                // drop a newer one.
                if (self->residueScrub_ && self->residueScrub_->sameAs(scrub)) self->residueScrub_.reset();
              });
    running = scrub;
  }
  try {
    co_await running->result();
  } catch (...) {
    // Tried again on the next resume.
  }
}

// Failures are swallowed because only the end of the calls matters here; separate try blocks make
// sure the registry is awaited even when the controller fails.
QCoro::Task<> QuillfenceApp::settleRuntimeUsers(AppLockController *appLock, PairedDeviceRegistry *registry) {
  // The controller and the registry may still be inside a vault call: the root they read must outlive
  // it. Each call below joins the operation in flight (or reads once more) and ends after it.
  try {
    co_await appLock->initialize();
  } catch (...) {
  }
  try {
    co_await registry->refresh();
  } catch (...) {
  }
}

void QuillfenceApp::dropRuntimeContent() {
  renderedKey_.clear();
  appLockGate_ = nullptr;
  shell_ = nullptr;
  cleanupGate_ = nullptr;
  if (!content_) return;
  // Synchronously: the gate and the shell point at the controller and registry about to go.
  while (content_->count() > 0) {
    // Taking the widget out lowers count(), which ends the loop, but does not delete it; that is
    // left to the next line.
    QWidget *old = content_->widget(0);
    content_->removeWidget(old);
    delete old;
  }
}

// Swaps the whole runtime in a fixed order: content goes first, then users of the old services
// settle, then everything is disposed, and only then is the new root built.
QCoro::Task<> QuillfenceApp::replaceDeletedAccountRuntime() {
  QPointer<QuillfenceApp> self = this;
  if (!options_.servicesFactory) {
    gateMode_ = AccountDeletionGateMode::runtimeReplacementUnavailable;
    runtimeReady_ = false;
    render();
    co_return;
  }
  closePushGate();
  runtimeReady_ = false;
  gateMode_ = AccountDeletionGateMode::checking;
  dropRuntimeContent();
  render();
  // From here until the new root is installed services_ is null. The old services are the first
  // local declared, so they are destroyed last, after the objects that were built over them.
  std::unique_ptr<QuillfenceServices> oldServices = std::move(services_);
  std::unique_ptr<AppLockController> oldAppLock = std::move(appLock_);
  std::unique_ptr<PlatformAppAuthenticator> oldAuthenticator = std::move(authenticator_);
  std::unique_ptr<PairedDevicesShellPort> oldPort = std::move(pairedDevicesPort_);
  std::unique_ptr<PairedDeviceRegistry> oldRegistry = std::move(pairedDevices_);
  co_await settleCameraStations();
  co_await settleRuntimeUsers(oldAppLock.get(), oldRegistry.get());
  // Closed live views still hold live peers over the old root.
  co_await settleLiveViews();
  oldAppLock->dispose();
  oldRegistry->dispose();
  oldServices->dispose();
  co_await oldServices->settled();
  std::unique_ptr<QuillfenceServices> fresh = options_.servicesFactory();
  // Services built for an application that has since been disposed are taken down here and not
  // installed.
  if (!self || disposed_) {
    fresh->dispose();
    co_await fresh->settled();
    co_return;
  }
  services_ = std::move(fresh);
  newAppLockController();
  // The new services are not quiesced. Left set, the flag would send the next recovery without a
  // marker straight into another replacement.
  startupDeletionQuiesced_ = false;
  render();
  // Returns at once when a recovery is itself awaiting this replacement; that recovery then
  // reports ready and starts the new runtime. Called from keepPendingAccount() with none in
  // flight, it starts a fresh recovery.
  recoverPendingAccountDeletionCleanup();
}

// Tries to abandon the pending deletion. True means the account is deleted after all and the
// runtime is replaced, false means recovery runs again, and an exception leaves the
// pendingUncertain gate.
QCoro::Task<> QuillfenceApp::keepPendingAccount() {
  QPointer<QuillfenceApp> self = this;
  if (gateBusy_) co_return;
  gateBusy_ = true;
  render();
  const AccountDeletionSteps steps{[this] { return quiesceStartupAccountDeletion(); },
                                   [this] { return verifyAccountDeletionSecureErase(); }};
  std::optional<bool> deleted;
  try {
    deleted = co_await services_->accounts().controlPlaneAccountDeletionService().abandonPendingDeletion(steps);
  } catch (...) {
  }
  if (!self) co_return;
  if (deleted == true) {
    std::exception_ptr failure;
    try {
      co_await replaceDeletedAccountRuntime();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && self) gateMode_ = AccountDeletionGateMode::pendingUncertain;
  } else if (deleted == false) {
    // Cleared ahead of the recovery, which renders before it returns.
    gateBusy_ = false;
    recoverPendingAccountDeletionCleanup();
  } else {
    gateMode_ = AccountDeletionGateMode::pendingUncertain;
  }
  if (!self) co_return;
  gateBusy_ = false;
  render();
}

}  // namespace qf
