// Permanent account deletion from the account panel: the operating system confirms the user (or, where
// it cannot, the person confirms once more), the deletion service deletes the account at the server and,
// once it confirmed, quiesces the shell and the root and erases this installation's data under its
// verified reads; then the whole runtime is replaced. A deletion that never left the device is reported
// as not dispatched, its prepared attempt cancelled.
#include "app/application/account_flows.h"
#include "app/application/account_deletion_recovery.h"
#include "app/application/events_flows.h"
#include "app/application/quillfence_push_runtime.h"
#include "app/application/settings_flows.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services_accounts.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/account_deletion/control_plane_account_deletion_service.h"
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/shell/adaptive_shell.h"
#include "security/store/platform_secret_store.h"
#include "security/store/secret_store.h"

#include <QDialog>
#include <QTimer>

namespace qf {

QCoro::Task<> QuillfenceAccountFlows::deleteAccountPermanently(QPointer<ProtectedNavigator> navigator) {
  if (!accountDeletion_) {
    QPointer<QuillfenceAccountFlows> self(this);
    SharedOperation<> deletion;
    accountDeletion_ = deletion;
    deletion.run([self, navigator] { return self->runAccountDeletion(navigator); },
                 [self, deletion](bool) {
                   if (self && self->accountDeletion_ && self->accountDeletion_->sameAs(deletion)) {
                     self->accountDeletion_.reset();
                   }
                 });
    flows_->track(deletion);
  }
  const SharedOperation<> running = *accountDeletion_;
  co_await running.result();
}

QCoro::Task<> QuillfenceAccountFlows::runAccountDeletion(QPointer<ProtectedNavigator> navigator) {
  QPointer<QuillfenceAccountFlows> self(this);
  const AppAuthenticationOutcome outcome = co_await runtime_.appLock().confirmSensitiveAction();
  if (!self) throw AccountDeletionNotRequestedException();
  if (outcome == AppAuthenticationOutcome::unavailable) {
    QWidget *context = panel_ ? static_cast<QWidget *>(panel_.data()) : navigator.data();
    if (!context || !co_await confirmDeletionWithoutSystemAuthentication(context)) {
      throw AccountDeletionNotRequestedException();
    }
    if (!self) throw AccountDeletionNotRequestedException();
  } else if (outcome != AppAuthenticationOutcome::authenticated) {
    throw AccountDeletionNotRequestedException();
  }
  ControlPlaneAccountDeletionService &deletion = runtime_.services().accounts().controlPlaneAccountDeletionService();
  // Push work stops before the request leaves: nothing registers for an account being deleted.
  co_await runtime_.push().quiesceForAccountDeletion();
  if (!self) throw AccountDeletionNotRequestedException();
  const AccountDeletionSteps steps{[self] {
                                     if (!self) throw QuillfenceServicesStateError(services_messages::kDisposed);
                                     return self->quiesceForAccountDeletion();
                                   },
                                   [self] {
                                     if (!self) throw QuillfenceServicesStateError(services_messages::kDisposed);
                                     return self->verifyAccountDeletionSecureErase();
                                   }};
  std::exception_ptr failure;
  bool alreadyDeleted = false;
  try {
    co_await deletion.deleteAccount(steps);
  } catch (const ControlPlaneAccountDeletionServiceException &error) {
    alreadyDeleted = error.code() == "account_already_deleted";
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self)
    std::rethrow_exception(failure ? failure : std::make_exception_ptr(AccountDeletionNotRequestedException()));
  if (!failure) {
    co_await afterConfirmedDeletion();
    co_return;
  }
  if (alreadyDeleted && !co_await runtime_.services().accounts().accountDeletionLocalCleanup().hasPendingMarker()) {
    co_await afterConfirmedDeletion();
    co_return;
  }
  bool notDispatched = false;
  try {
    notDispatched = co_await deletionWasNotDispatched();
  } catch (...) {
  }
  if (!notDispatched) std::rethrow_exception(failure);
  if (self) runtime_.push().resumeAfterCancelledAccountDeletion();
  throw AccountDeletionNotDispatchedException();
}

// Whether no request may have left the device; a prepared attempt is cancelled on the way. Throws when
// that cannot be decided.
QCoro::Task<bool> QuillfenceAccountFlows::deletionWasNotDispatched() {
  QuillfenceAccountServices &accounts = runtime_.services().accounts();
  ControlPlaneAccountDeletionService &deletion = accounts.controlPlaneAccountDeletionService();
  if (co_await accounts.accountDeletionLocalCleanup().hasPendingMarker()) co_return false;
  if (!co_await deletion.hasPendingDeletionAttempt()) co_return true;
  if (!co_await deletion.pendingDeletionCanBeCancelled()) co_return false;
  co_await deletion.cancelPendingDeletion();
  co_return true;
}

QCoro::Task<> QuillfenceAccountFlows::afterConfirmedDeletion() {
  // The runtime is replaced once this flow has ended: its replacement closes everything this runtime
  // runs, this flow included.
  if (host_.replaceRuntime) QTimer::singleShot(0, this, [replace = host_.replaceRuntime] { replace(); });
  co_return;
}

QCoro::Task<> QuillfenceAccountFlows::quiesceForAccountDeletion() {
  QPointer<QuillfenceAccountFlows> self(this);
  // The server removed the registration with the account: only the native registration stops here.
  co_await runtime_.push().completeAccountDeletionCleanupAfterServerConfirmation();
  if (!self) co_return;
  if (AdaptiveShell *shell = *shell_; shell && shell->controller()) shell->controller()->quiesceForAccountDeletion();
  // The released alert and clip feeds close, and the saved media ends, before the root quiesces.
  runtime_.eventsFlows().dispose();
  co_await runtime_.eventsFlows().settled();
  if (!self) co_return;
  controller_->dispose();
  // A cleanup apply, export or import still running writes into the media about to be erased.
  runtime_.settingsFlows().dispose();
  co_await runtime_.settingsFlows().settled();
  if (!self) co_return;
  QuillfenceServices &services = runtime_.services();
  co_await services.quiesceMediaProducersForAccountDeletion();
  // Cloud clips this viewer cached live outside the media root go with the account; caches that
  // would not go hold ciphertext only and are scrubbed again when the fresh runtime starts.
  (void)co_await scrubAccountDeletionResidue(services);
  co_await services.quiesceForAccountDeletion();
}

QCoro::Task<> QuillfenceAccountFlows::verifyAccountDeletionSecureErase() {
  QPointer<QuillfenceAccountFlows> self(this);
  QuillfencePushRuntime *push = &runtime_.push();
  // The keychain reads back empty under the verification's lease: the opt-in latch that outlived it
  // goes there, once push confirmed that none of its records is left.
  co_await runtime_.services().withAccountDeletionSecretVerification([push](SecretStoreErasureLease &lease) {
    return push->clearLatchAfterVerifiedAccountDeletionSecureErase(lease);
  });
  if (!self) co_return;
  co_await runtime_.services().closePlatformPushPortAfterAccountDeletionVerification();
  if (self && host_.closePushGate) host_.closePushGate();
}

}  // namespace qf
