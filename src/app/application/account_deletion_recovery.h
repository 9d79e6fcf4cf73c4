#pragma once
// The recovery of an interrupted account deletion that runs first on every start and after every
// runtime replacement, before anything else is shown: a pending clean-up marker resumes the local
// clean-up, a pending deletion attempt is reconciled with the server, and otherwise the start-up
// residue scrub runs. Quiescing for a deletion stops push first (its registration coordinator is
// quiesced and the native registration stopped), and the verification of the erase clears push's
// opt-in latch, closes the push runtime and then the platform push port. It holds what the clean-up gate shows (its
// mode and busy flag) and whether the runtime is ready, and the gate's two actions for a deletion that was prepared
// but not confirmed: keep the account, or re-confirm the deletion. A confirmed deletion replaces the whole runtime
// through the application; when the fresh runtime could not be built, the next recovery (the gate's retry) builds
// it. Each recovery has its own generation. UI thread only.
#include "app/application/account_deletion_cleanup_gate.h"
#include "core/async/shared_operation.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace qf {

class AppLockController;
class QuillfencePushRuntime;
class QuillfenceServices;

enum class AccountDeletionRecoveryResult { ready, runtimeReplacementUnavailable, pendingCancelable, pendingUncertain };

// The residue scrub of an account deletion's quiesce. Leftover temporary frames must go: their
// failure fails the quiesce. The cloud clip caches hold ciphertext only and must not hold up the
// erase: false when one could not go (a later start-up scrub tries again).
QCoro::Task<bool> scrubAccountDeletionResidue(QuillfenceServices &services);

class AccountDeletionRecovery : public QObject {
  Q_OBJECT

 public:
  // What the recovery needs of the application.
  struct Host {
    // The current root, or null while a runtime is being replaced.
    std::function<QuillfenceServices *()> services;
    // The current runtime's push runtime, or null while a runtime is being replaced.
    std::function<QuillfencePushRuntime *()> push;
    // Whether a fresh runtime can be built after a deletion (a services factory was given).
    std::function<bool()> canReplaceRuntime;
    // Replaces the whole runtime after a confirmed deletion and starts the next recovery.
    std::function<QCoro::Task<>()> replaceRuntime;
    std::function<void()> closePushGate;
    // The application is being disposed: nothing starts or changes any more.
    std::function<bool()> closed;
    // The current runtime's App Lock controller, or null while a runtime is being replaced.
    std::function<AppLockController *()> appLock;
    // The server confirmed the deletion and the local data was erased: the fresh runtime says so.
    std::function<void()> accountDeleted;
  };

  explicit AccountDeletionRecovery(Host host, QObject *parent = nullptr);

  bool runtimeReady() const { return runtimeReady_; }
  AccountDeletionGateMode gateMode() const { return gateMode_; }
  bool gateBusy() const { return gateBusy_; }
  quint64 runtimeGeneration() const { return runtimeGeneration_; }
  bool inFlight() const { return inFlight_; }
  bool residueScrubPending() const { return residueScrubPending_; }

  // Starts a recovery under a new generation unless one runs.
  void start();
  // The clean-up gate's "keep my account": abandons the prepared deletion; a deletion that turns out
  // confirmed replaces the runtime, one that is gone starts a new recovery.
  QCoro::Task<> keepPendingAccount();
  // The clean-up gate's "Re-confirm deletion", its dialogs opened over `context` (the gate): the
  // permanent-deletion confirmation, the operating system's confirmation of the user (or, where it
  // cannot, the dialog that says so), then the deletion itself; a confirmed deletion replaces the
  // runtime, a failed one starts a new recovery. A stop in the confirmations only ends the busy state.
  QCoro::Task<> continuePendingAccountDeletion(QPointer<QWidget> context);
  // Scrubs temporary frame residue once (callers share a scrub in flight); a failed scrub stays
  // pending for the next resume.
  QCoro::Task<> attemptNormalStartupResidueScrub();

  // The runtime replacement's steps: no factory to build a new runtime; a replacement began (the
  // runtime is not ready, the gate checks); the new runtime is in place (it was never quiesced).
  void runtimeReplacementUnavailable();
  void runtimeReplacementStarted();
  void runtimeReplaced();
  // The old runtime is gone and the fresh one could not be built: the gate shows the clean-up
  // failure, whose retry builds it again.
  void runtimeReplacementFailed();

 signals:
  // The gate's mode or busy flag, readiness or in-flight state changed.
  void changed();
  // The recovery of `generation` ended ready: the shell may show and push may run.
  void becameReady(quint64 generation);

 private:
  QCoro::Task<> run(quint64 generation);
  QCoro::Task<AccountDeletionRecoveryResult> recoverState(quint64 generation);
  QCoro::Task<> quiesceStartupAccountDeletion();
  QCoro::Task<> verifyAccountDeletionSecureErase();
  QCoro::Task<AccountDeletionRecoveryResult> pendingResult();
  QCoro::Task<AccountDeletionRecoveryResult> replaceOrUnavailable();
  // Tells the host the deletion is done: confirmed by the server and erased here.
  void announceDeletedAccount();
  QCoro::Task<bool> confirmContinuedDeletion(QPointer<QWidget> context);
  QCoro::Task<> resumePushUnlessDispatched();
  void endGateAction();
  // Without a runtime (its replacement failed) a gate action starts the recovery that builds one;
  // true when it did.
  bool restartWithoutRuntime();

  Host host_;
  quint64 runtimeGeneration_ = 0;
  bool inFlight_ = false;
  bool runtimeReady_ = false;
  AccountDeletionGateMode gateMode_ = AccountDeletionGateMode::checking;
  bool gateBusy_ = false;
  // This runtime has been quiesced for an account deletion.
  bool startupDeletionQuiesced_ = false;
  bool residueScrubPending_ = false;
  std::optional<SharedOperation<>> residueScrub_;
};

}  // namespace qf
