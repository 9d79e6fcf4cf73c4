/*
 * Decides whether the runtime may open or the clean-up gate stays up, judging by the marker or
 * attempt that an interrupted deletion left behind. start() opens a generation, run() awaits
 * recoverState() and turns its result or its failure into readiness or a gate mode, and changed()
 * tells the listeners. The gate's two actions use the same deletion service and go back to start()
 * when the account stays or a re-confirmed deletion fails. startupDeletionQuiesced_ ties these
 * paths together: once a quiesce has begun, the next recovery asks for a fresh runtime instead of
 * reusing the stopped one.
 */
#include "app/application/account_deletion_recovery.h"

#include "app/application/quillfence_push_runtime.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_accounts.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/account_deletion/control_plane_account_deletion_service.h"
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/applock/app_lock_controller.h"

#include "security/store/platform_secret_store.h"

#include <QPointer>

namespace qf {
namespace {

// run() handles ready before it calls this, so the final checking value serves only to give the
// ready case a mode.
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

// The start-up residue scrub: temporary frames, then the cloud playback caches a crash left. Both
// run; the first failure is reported, and the whole scrub runs again on the next resume.
QCoro::Task<> scrubStartupResidue(QuillfenceServices *services) {
  // The failure is stored rather than thrown at once, so that the cache step still runs after a
  // failed frame scrub. If both steps fail, the frame error is the one rethrown.
  std::exception_ptr failure;
  try {
    co_await services->scrubTemporaryFrameResidue();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    services->reconcileCloudPlaybackCaches();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

QCoro::Task<bool> scrubAccountDeletionResidue(QuillfenceServices &services) {
  co_await services.scrubTemporaryFrameResidue();
  bool cachesGone = true;
  try {
    services.reconcileCloudPlaybackCaches();
  } catch (...) {
    cachesGone = false;
  }
  co_return cachesGone;
}

// The host's services, canReplaceRuntime, replaceRuntime, closePushGate and closed are called
// without a test, so they must be set; an empty std::function would throw. push, appLock and
// accountDeleted are tested first and may be left empty.
AccountDeletionRecovery::AccountDeletionRecovery(Host host, QObject *parent)
    : QObject(parent), host_(std::move(host)) {}

void AccountDeletionRecovery::start() {
  // A call during a running recovery is dropped, not queued. This also covers a start() made from
  // inside host_.replaceRuntime() while recoverState() awaits it: the running generation then
  // finishes and reports ready itself.
  if (inFlight_ || host_.closed()) return;
  inFlight_ = true;
  const quint64 generation = ++runtimeGeneration_;
  runtimeReady_ = false;
  gateMode_ = AccountDeletionGateMode::checking;
  emit changed();
  SharedOperation<>::start([this, generation] { return run(generation); });
}

QCoro::Task<> AccountDeletionRecovery::run(quint64 generation) {
  QPointer<AccountDeletionRecovery> self = this;
  // Stays empty when recoverState() throws. The swallowed exception is thereby told apart from the
  // four real results and shows as cleanupFailure below.
  std::optional<AccountDeletionRecoveryResult> result;
  try {
    result = co_await recoverState(generation);
  } catch (...) {
  }
  if (!self || host_.closed()) co_return;
  if (generation == runtimeGeneration_) {
    if (result == AccountDeletionRecoveryResult::ready) {
      runtimeReady_ = true;
      emit changed();
      // A slot connected to changed() may delete this object, so self is tested again after the
      // emit and before the next member is used.
      if (!self) co_return;
      emit becameReady(generation);
    } else {
      gateMode_ = result ? gateModeOf(*result) : AccountDeletionGateMode::cleanupFailure;
      emit changed();
    }
    if (!self) co_return;
  }
  // Cleared after becameReady(), so a start() called from a slot that runs directly on that signal
  // still counts as in flight and does nothing.
  inFlight_ = false;
  emit changed();
}

void AccountDeletionRecovery::announceDeletedAccount() {
  if (host_.accountDeleted) host_.accountDeleted();
}

// An exception from replaceRuntime() passes through here to run(), which shows the clean-up
// failure. Ready therefore means that the replacement was awaited to its end.
QCoro::Task<AccountDeletionRecoveryResult> AccountDeletionRecovery::replaceOrUnavailable() {
  if (!host_.canReplaceRuntime()) co_return AccountDeletionRecoveryResult::runtimeReplacementUnavailable;
  co_await host_.replaceRuntime();
  co_return AccountDeletionRecoveryResult::ready;
}

QCoro::Task<AccountDeletionRecoveryResult> AccountDeletionRecovery::pendingResult() {
  const bool cancelable =
      co_await host_.services()->accounts().controlPlaneAccountDeletionService().pendingDeletionCanBeCancelled();
  co_return cancelable ? AccountDeletionRecoveryResult::pendingCancelable
                       : AccountDeletionRecoveryResult::pendingUncertain;
}

// Checks the stored state from the furthest stage back: no runtime, then a local clean-up marker,
// then a runtime already quiesced, then an open attempt, and last the normal start. The order
// matters, because a marker means the erase must be finished whatever the attempt says. What is
// thrown here keeps the gate closed through run().
QCoro::Task<AccountDeletionRecoveryResult> AccountDeletionRecovery::recoverState(quint64 generation) {
  QPointer<AccountDeletionRecovery> self = this;
  QuillfenceServices *services = host_.services();
  // A confirmed deletion discarded the runtime and building the fresh one failed: build it now.
  if (!services) co_return co_await replaceOrUnavailable();
  ControlPlaneAccountDeletionService &deletion = services->accounts().controlPlaneAccountDeletionService();
  const AccountDeletionSteps steps{[this] { return quiesceStartupAccountDeletion(); },
                                   [this] { return verifyAccountDeletionSecureErase(); }};
  if (co_await services->accounts().accountDeletionLocalCleanup().hasPendingMarker()) {
    co_await quiesceStartupAccountDeletion();
    // The quiesce was awaited on the line before, so just the step after the erase is handed over;
    // passing both would have no use here.
    co_await deletion.resumeLocalCleanupIfPending(steps.afterSecureErase);
    announceDeletedAccount();
    co_return co_await replaceOrUnavailable();
  }
  // No marker is left, yet an earlier quiesce stopped this runtime's push and media work. It
  // cannot serve a normal start, so it is replaced; runtimeReplaced() clears the flag.
  if (startupDeletionQuiesced_) co_return co_await replaceOrUnavailable();
  if (co_await deletion.hasPendingDeletionAttempt()) {
    // Three outcomes: empty when the reconcile threw, false when the deletion is not confirmed,
    // true when it is. The empty case is handled after the catch block because C++ does not allow
    // co_await inside a handler.
    std::optional<bool> confirmed;
    try {
      confirmed = co_await deletion.reconcilePendingDeletion(steps);
    } catch (...) {
    }
    if (!confirmed) {
      // The reconcile failed: a pending clean-up keeps the application closed; a pending attempt asks the user.
      if (co_await deletion.hasPendingLocalCleanup()) {
        throw AccountDeletionLocalCleanupException("local_cleanup_pending");
      }
      // The attempt is read again, since the failed reconcile may have changed it. With an attempt
      // still stored the user gets a pending mode; with none the start goes on as ready.
      if (co_await deletion.hasPendingDeletionAttempt()) co_return co_await pendingResult();
      co_return AccountDeletionRecoveryResult::ready;
    }
    if (!*confirmed) {
      if (!co_await deletion.hasPendingDeletionAttempt()) co_return AccountDeletionRecoveryResult::ready;
      co_return co_await pendingResult();
    }
    // The ready returned here has no effect: run() repeats the same three tests before it acts on
    // a result.
    if (!self || host_.closed() || generation != runtimeGeneration_) co_return AccountDeletionRecoveryResult::ready;
    announceDeletedAccount();
    co_return co_await replaceOrUnavailable();
  }
  // Set before the scrub starts, so the scrub counts as pending until its completion callback
  // stores the outcome. The recovery does not wait for it: ready is returned while the scrub may
  // still run.
  residueScrubPending_ = true;
  SharedOperation<>::start([this] { return attemptNormalStartupResidueScrub(); });
  co_return AccountDeletionRecoveryResult::ready;
}

QCoro::Task<> AccountDeletionRecovery::quiesceStartupAccountDeletion() {
  // Set before the first await, so a quiesce that fails halfway still marks this runtime as used
  // up. The media producers are stopped before the residue scrub, so they do not leave new frames
  // behind it, and the services as a whole come last.
  startupDeletionQuiesced_ = true;
  QuillfenceServices *services = host_.services();
  // Push work stops first; the server removed the registration with the account, so only the native
  // registration is stopped.
  if (QuillfencePushRuntime *push = host_.push ? host_.push() : nullptr) {
    co_await push->quiesceForAccountDeletion();
    co_await push->completeAccountDeletionCleanupAfterServerConfirmation();
  }
  co_await services->quiesceMediaProducersForAccountDeletion();
  // Cloud caches that would not go are scrubbed again on the next resume, by the fresh runtime.
  if (!co_await scrubAccountDeletionResidue(*services)) residueScrubPending_ = true;
  co_await services->quiesceForAccountDeletion();
}

QCoro::Task<> AccountDeletionRecovery::verifyAccountDeletionSecureErase() {
  QPointer<AccountDeletionRecovery> self = this;
  QuillfenceServices *services = host_.services();
  // Read once before the await, so the latch and the close concern the same push runtime even if
  // the host's answer changes meanwhile.
  QuillfencePushRuntime *push = host_.push ? host_.push() : nullptr;
  // The keychain reads back empty under the verification's lease; push clears its opt-in latch there.
  co_await services->withAccountDeletionSecretVerification([push](SecretStoreErasureLease &lease) -> QCoro::Task<> {
    // The callback must return a task in either case; without push it is one that ends at once.
    if (!push) return []() -> QCoro::Task<> { co_return; }();
    return push->clearLatchAfterVerifiedAccountDeletionSecureErase(lease);
  });
  if (!self) co_return;
  host_.closePushGate();
  if (push) co_await push->close();
  if (!self) co_return;
  co_await services->closePlatformPushPortAfterAccountDeletionVerification();
}

QCoro::Task<> AccountDeletionRecovery::attemptNormalStartupResidueScrub() {
  // Callers arriving during a scrub copy the stored operation and await the same result. The local
  // copy keeps that operation awaitable after the callback has reset residueScrub_.
  std::optional<SharedOperation<>> running = residueScrub_;
  if (!running) {
    QPointer<AccountDeletionRecovery> self = this;
    QuillfenceServices *services = host_.services();
    SharedOperation<> scrub;
    // Stored before run(), so that a completion during the call already finds its own entry to
    // clear. The sameAs() test keeps an older scrub from clearing a newer one.
    residueScrub_ = scrub;
    scrub.run([services] { return scrubStartupResidue(services); },
              [self, scrub](bool failed) {
                if (!self) return;
                self->residueScrubPending_ = failed;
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

// Abandoning can end three ways. True means the deletion turned out confirmed, so the runtime is
// replaced; false means the account stays, so push resumes and a recovery starts; an exception
// leaves the value empty and the gate shows pendingUncertain. The busy flag keeps a second click
// from starting another action.
QCoro::Task<> AccountDeletionRecovery::keepPendingAccount() {
  QPointer<AccountDeletionRecovery> self = this;
  if (gateBusy_) co_return;
  if (restartWithoutRuntime()) co_return;
  gateBusy_ = true;
  emit changed();
  const AccountDeletionSteps steps{[this] { return quiesceStartupAccountDeletion(); },
                                   [this] { return verifyAccountDeletionSecureErase(); }};
  std::optional<bool> deleted;
  try {
    deleted = co_await host_.services()->accounts().controlPlaneAccountDeletionService().abandonPendingDeletion(steps);
  } catch (...) {
  }
  if (!self) co_return;
  if (deleted == true) {
    announceDeletedAccount();
    try {
      co_await host_.replaceRuntime();
    } catch (...) {
      // No runtime is left: the gate shows the clean-up failure, whose retry builds one again.
    }
  } else if (deleted == false) {
    // The account stays: its push registration resumes while the recovery runs again.
    if (QuillfencePushRuntime *push = host_.push ? host_.push() : nullptr) push->resumeAfterCancelledAccountDeletion();
    // Lowered before start(), whose changed() would otherwise still report a busy gate.
    gateBusy_ = false;
    start();
  } else {
    gateMode_ = AccountDeletionGateMode::pendingUncertain;
  }
  if (!self) co_return;
  gateBusy_ = false;
  emit changed();
}

// Each await can outlast the object or the application, so both are tested again before the next
// step. Push is quiesced before deleteAccount(), and the account is announced as deleted before
// the runtime is replaced. A failure at either of these stages is only noted in the try block,
// because the follow-up has to await as well.
QCoro::Task<> AccountDeletionRecovery::continuePendingAccountDeletion(QPointer<QWidget> context) {
  QPointer<AccountDeletionRecovery> self = this;
  if (gateBusy_ || host_.closed()) co_return;
  if (restartWithoutRuntime()) co_return;
  gateBusy_ = true;
  emit changed();
  bool confirmed = false;
  try {
    confirmed = co_await confirmContinuedDeletion(context);
  } catch (...) {
  }
  if (!self || host_.closed()) co_return;
  if (!confirmed) {
    endGateAction();
    co_return;
  }
  const AccountDeletionSteps steps{[this] { return quiesceStartupAccountDeletion(); },
                                   [this] { return verifyAccountDeletionSecureErase(); }};
  bool failed = false;
  try {
    // Push work stops before the request leaves: nothing registers for an account being deleted.
    if (QuillfencePushRuntime *push = host_.push ? host_.push() : nullptr) co_await push->quiesceForAccountDeletion();
    if (!self || host_.closed()) co_return;
    co_await host_.services()->accounts().controlPlaneAccountDeletionService().deleteAccount(steps);
    if (!self || host_.closed()) co_return;
    announceDeletedAccount();
    co_await host_.replaceRuntime();
  } catch (...) {
    failed = true;
  }
  if (!self || host_.closed()) co_return;
  if (failed) {
    // Push resumes only where no request can have left the device; the stored state decides the mode.
    if (!startupDeletionQuiesced_) co_await resumePushUnlessDispatched();
    if (!self || host_.closed()) co_return;
    start();
  }
  endGateAction();
}

// Returns true in two cases: the user was authenticated, or authentication was unavailable and the
// extra dialog was accepted. Any other outcome, such as a missing App Lock controller or a gate
// widget destroyed during a dialog, counts as a refusal.
QCoro::Task<bool> AccountDeletionRecovery::confirmContinuedDeletion(QPointer<QWidget> context) {
  QPointer<AccountDeletionRecovery> self = this;
  const bool confirmed = co_await confirmPermanentAccountDeletion(context.data());
  if (!confirmed || !self || !context || host_.closed()) co_return false;
  AppLockController *appLock = host_.appLock ? host_.appLock() : nullptr;
  if (!appLock) co_return false;
  const AppAuthenticationOutcome outcome = co_await appLock->confirmSensitiveAction();
  if (!self || !context || host_.closed()) co_return false;
  if (outcome == AppAuthenticationOutcome::authenticated) co_return true;
  if (outcome != AppAuthenticationOutcome::unavailable) co_return false;
  const bool continued = co_await confirmDeletionWithoutSystemAuthentication(context.data());
  co_return continued &&self &&context && !host_.closed();
}

QCoro::Task<> AccountDeletionRecovery::resumePushUnlessDispatched() {
  QPointer<AccountDeletionRecovery> self = this;
  QuillfenceServices *services = host_.services();
  if (!services) co_return;
  try {
    ControlPlaneAccountDeletionService &deletion = services->accounts().controlPlaneAccountDeletionService();
    // Push may resume if no attempt is stored or the stored one can still be cancelled. For
    // example, a stored attempt that cannot be cancelled gives false twice, and push stays
    // stopped.
    bool resumable = !co_await deletion.hasPendingDeletionAttempt();
    if (!resumable) resumable = co_await deletion.pendingDeletionCanBeCancelled();
    if (!self || !resumable) co_return;
    if (QuillfencePushRuntime *push = host_.push ? host_.push() : nullptr) push->resumeAfterCancelledAccountDeletion();
  } catch (...) {
    // Not knowing whether a request left, push stays stopped.
  }
}

// The answer depends on the services root alone: without one it is true even if start() did
// nothing because a recovery was in flight. Both gate actions call this before they set gateBusy_,
// so no busy state is left behind.
bool AccountDeletionRecovery::restartWithoutRuntime() {
  if (host_.services()) return false;
  // The runtime's replacement failed: no account action can run before a fresh one is built.
  start();
  return true;
}

void AccountDeletionRecovery::endGateAction() {
  gateBusy_ = false;
  emit changed();
}

void AccountDeletionRecovery::runtimeReplacementUnavailable() {
  gateMode_ = AccountDeletionGateMode::runtimeReplacementUnavailable;
  runtimeReady_ = false;
  emit changed();
}

// keepPendingAccount() swallows a failed replacement without choosing a mode, so the failure mode
// it relies on is the one set here.
void AccountDeletionRecovery::runtimeReplacementFailed() {
  gateMode_ = AccountDeletionGateMode::cleanupFailure;
  runtimeReady_ = false;
  emit changed();
}

void AccountDeletionRecovery::runtimeReplacementStarted() {
  runtimeReady_ = false;
  gateMode_ = AccountDeletionGateMode::checking;
  emit changed();
}

// Without this reset, recoverState() would take the fresh runtime for a quiesced one and replace
// it again on the next recovery.
void AccountDeletionRecovery::runtimeReplaced() { startupDeletionQuiesced_ = false; }

}  // namespace qf
