/*
 * Runs the Recovery Kit flow as a set of phases. A public request checks its guard, then gives
 * run() three things: the busy state to show, a function that turns a failure into a state, and
 * the coroutine that does the work. The outcome is published only if the controller still exists,
 * is not disposed and has started nothing newer. When a kit change or a redemption throws, the
 * work asks the port what it retained before giving up, and a shared flag tells the failure
 * function whether that second read failed too.
 */
#include "presentation/recovery_kit/account_recovery_controller.h"

#include <QPointer>

namespace qf {
namespace {

using Phase = AccountRecoveryPhase;
using Purpose = AccountRecoveryKitPurpose;

const QString kStatusUnknown = QStringLiteral(
    "Recovery Kit validity is still unknown. Do not rely on the previous kit or close this flow; check status again.");
const QString kStatusUnconfirmed = QStringLiteral("Recovery Kit status could not be confirmed. Nothing was changed.");
const QString kMutationUnknown = QStringLiteral(
    "The Recovery Kit change may have reached the server. Do not rely on the previous kit or close this flow; check "
    "status again to recover the retained replacement.");
const QString kConfigureNotStarted =
    QStringLiteral("Recovery Kit setup was not started by this request. Refresh status before trying again.");
const QString kRotateNotStarted =
    QStringLiteral("Rotation was not started by this request. Refresh status before relying on the previous kit.");
const QString kConfirmFailed = QStringLiteral(
    "Save confirmation could not be committed. This Recovery Kit remains visible; do not close the flow.");
const QString kSuperseded = QStringLiteral(
    "This displayed Recovery Kit was superseded and is invalid. Current server status was refreshed; create or "
    "rotate again before relying on recovery.");
const QString kRetainedUnconfirmed = QStringLiteral(
    "Retained recovery state could not be confirmed. Do not redeem another kit or close this flow; check again.");
const QString kRedemptionUnknown = QStringLiteral(
    "Recovery may have reached the server. Do not redeem a different kit or close this flow; check the retained "
    "result again.");
const QString kKitRefused = QStringLiteral("That Recovery Kit was not accepted. Check the code and try again.");
const QString kLocalSaveUnfinished = QStringLiteral(
    "The server remains committed. Protected local saving is still unfinished; try Finish locally again.");

// An operation that has already succeeded, returned where a guard refuses, so callers can await
// every request in the same way.
SharedOperation<> settledOperation() {
  SharedOperation<> done;
  done.succeed();
  return done;
}

// The kit a setup or rotation must return: exactly the expected generation, with its setup id.
void requireMutationKit(const AccountRecoveryKitView &kit, qint64 expected, const char *message) {
  // The setup id is required because confirmWork() cannot confirm a created or rotated kit without
  // it.
  if (kit.generation() != expected || !kit.setupId()) throw AccountRecoveryStateError(message);
}

AccountRecoveryStatus statusOfKit(const AccountRecoveryKitView &kit) {
  return AccountRecoveryStatus{true, kit.generation(), kit.issuedAtUtc()};
}

}  // namespace

// Lists the phases that requests publish while their work runs. A new busy phase has to be added
// here, since canClose() relies on it.
bool AccountRecoveryState::isBusy() const {
  return phase == Phase::loading || phase == Phase::configuring || phase == Phase::rotating ||
         phase == Phase::redeeming || phase == Phase::finishingLocalSave || phase == Phase::confirmingSaved;
}

// Closing is refused while a kit is held, whatever the phase, because the state may be the only
// place it is shown. An error without a kit may be closed; both reconciliation phases and an
// unfinished local save may not.
bool AccountRecoveryState::canClose() const {
  return !kit && !isBusy() && phase != Phase::committedLocalSavePending &&
         phase != Phase::setupReconciliationRequired && phase != Phase::redemptionReconciliationRequired;
}

// The kit and the two ids show only whether they are present, never their value, so the text can
// be logged without them. The error and notice messages are left out altogether.
std::string AccountRecoveryState::printed() const {
  return "AccountRecoveryState(entryPoint: " + printedName(entryPoint) + ", phase: " + printedName(phase) +
         ", configured: " + (status ? (status->configured ? "true" : "false") : "null") +
         ", kit: " + (kit ? "[REDACTED]" : "none") +
         ", kitPurpose: " + (kitPurpose ? printedName(*kitPurpose) : std::string("null")) +
         ", pendingCommit: " + (pendingCommit ? "[REDACTED]" : "none") +
         ", completion: " + (completion ? "[REDACTED]" : "none") + ")";
}

AccountRecoveryController::AccountRecoveryController(AccountRecoveryPort &port, AccountRecoveryEntryPoint entryPoint,
                                                     QObject *parent)
    : QObject(parent), port_(port) {
  state_.entryPoint = entryPoint;
}

AccountRecoveryController::~AccountRecoveryController() { dispose(); }

// Carries over the entry point and nothing else. Kit, status, ids and messages are dropped, so a
// caller must copy whatever has to survive the change of phase.
AccountRecoveryState AccountRecoveryController::blank(Phase phase) const {
  AccountRecoveryState next;
  next.entryPoint = state_.entryPoint;
  next.phase = phase;
  return next;
}

AccountRecoveryState AccountRecoveryController::kitState(Phase phase, std::optional<AccountRecoveryStatus> status,
                                                         AccountRecoveryKitView kit, Purpose purpose) const {
  AccountRecoveryState next = blank(phase);
  next.status = std::move(status);
  next.kit = std::move(kit);
  next.kitPurpose = purpose;
  return next;
}

AccountRecoveryState AccountRecoveryController::statusState(AccountRecoveryStatus status) const {
  validateAccountRecoveryStatus(status);
  AccountRecoveryState next = blank(status.configured ? Phase::configured : Phase::notConfigured);
  next.status = std::move(status);
  return next;
}

// Maps both outcomes of a redemption. One that is committed but not saved locally keeps only the
// commit id, which finishLocalSave() needs. A completed one presents the replacement kit with its
// completion id, which confirmWork() needs, and leaves the status empty until the kit is
// confirmed.
AccountRecoveryState AccountRecoveryController::redemptionState(const AccountRecoveryRedemptionResult &result) const {
  if (const auto *pending = std::get_if<AccountRecoveryCommittedLocalSavePending>(&result)) {
    AccountRecoveryState next = blank(Phase::committedLocalSavePending);
    next.pendingCommit = pending->commitId;
    return next;
  }
  const auto &completed = std::get<AccountRecoveryLocallyCompleted>(result);
  AccountRecoveryState next =
      kitState(Phase::presentingKit, std::nullopt, completed.replacementKit, Purpose::recovered);
  next.completion = completed.completionId;
  return next;
}

// The state is replaced before the signal, so slots read the new one. After disposal nothing is
// stored or announced.
void AccountRecoveryController::publish(AccountRecoveryState state) {
  if (disposed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// The single entry for all asynchronous work. While an operation runs, a new call gets that one
// back and its own arguments are dropped. Otherwise it takes a new generation number, shows the
// busy state and starts the work.
SharedOperation<> AccountRecoveryController::run(AccountRecoveryState busy, FailureState failure, Work work) {
  if (disposed_) return settledOperation();
  if (running_) return *running_;
  const quint64 generation = ++generation_;
  publish(std::move(busy));
  QPointer<AccountRecoveryController> self(this);
  SharedOperation<> operation;
  // Stored before the work starts, so that the clearing function below finds it even if the work
  // ends without suspending.
  running_ = operation;
  last_ = operation;
  operation.run(
      [self, generation, failure = std::move(failure), work = std::move(work)]() mutable {
        return runWork(self, generation, std::move(failure), std::move(work));
      },
      [self, operation](bool) {
        // Clears the slot only if it still holds this operation; the controller may be gone, or
        // dispose() may have emptied the slot already.
        if (self && self->running_ && self->running_->sameAs(operation)) self->running_.reset();
      });
  return operation;
}

// Static, with a QPointer in place of this, because the controller may be destroyed while the work
// is suspended. An exception from the work is caught and becomes a state, so it does not make the
// operation fail.
QCoro::Task<> AccountRecoveryController::runWork(QPointer<AccountRecoveryController> self, quint64 generation,
                                                 FailureState failure, Work work) {
  std::optional<AccountRecoveryState> result;
  std::exception_ptr failed;
  try {
    result = co_await work();
  } catch (...) {
    failed = std::current_exception();
  }
  // Drops a result that comes too late. The failure function is called only past this check, which
  // is why the ones given to run() may use their QPointer without testing it.
  if (!self || self->disposed_ || self->generation_ != generation) co_return;
  self->publish(result ? std::move(*result) : failure(failed));
}

SharedOperation<> AccountRecoveryController::start() {
  // Only the first call loads anything. A repeated one gets a settled operation, even while the
  // first load is still running.
  if (disposed_ || started_) return settledOperation();
  started_ = true;
  return state_.entryPoint == AccountRecoveryEntryPoint::disconnectedRedemption ? loadPendingRedemption()
                                                                                : loadStatus();
}

SharedOperation<> AccountRecoveryController::retry() {
  // Repeats the load that suits the entry point, under that load's own guard: with a kit on
  // display it does nothing, and an unfinished local save is resumed through finishLocalSave()
  // instead.
  return state_.entryPoint == AccountRecoveryEntryPoint::connectedHomeOwner ? loadStatus() : loadPendingRedemption();
}

void AccountRecoveryController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The new number makes any work still under way stale, so its result is dropped when it arrives.
  ++generation_;
  running_.reset();
  // Assigned directly because publish() ignores calls once disposed. This also removes the kit and
  // the ids from the state.
  state_ = blank(Phase::error);
  disconnect(this, &AccountRecoveryController::stateChanged, nullptr, nullptr);
}

QCoro::Task<> AccountRecoveryController::settled() {
  if (!last_) co_return;
  // The copy lives in the coroutine, so the wait survives a newer operation replacing last_ or the
  // controller going away. An operation started during the wait is not waited for.
  const SharedOperation<> last = *last_;
  co_await last.result();
}

// --- The connected owner ---

SharedOperation<> AccountRecoveryController::loadStatus() {
  if (running_) return *running_;
  // Refused while a kit is shown, because the loading state starts blank and would take the kit
  // off the screen.
  if (state_.entryPoint != AccountRecoveryEntryPoint::connectedHomeOwner || state_.kit) return settledOperation();
  AccountRecoveryState busy = blank(Phase::loading);
  // The last known status stays visible while loading and after a failure.
  busy.status = state_.status;
  // Remembered because the busy state replaces the phase. A failed check then returns to
  // reconciliation instead of an ordinary error, which would allow closing while the outcome is
  // still unknown.
  const bool wasReconciling = state_.phase == Phase::setupReconciliationRequired;
  auto retainedReadFailed = std::make_shared<bool>(false);
  QPointer<AccountRecoveryController> self(this);
  return run(
      busy,
      [self, busy, wasReconciling, retainedReadFailed](std::exception_ptr) {
        AccountRecoveryState next = busy;
        const bool unknown = wasReconciling || *retainedReadFailed;
        next.phase = unknown ? Phase::setupReconciliationRequired : Phase::error;
        next.errorMessage = unknown ? kStatusUnknown : kStatusUnconfirmed;
        return next;
      },
      [self, retainedReadFailed] { return self->loadStatusWork(retainedReadFailed); });
}

// Asks for a retained kit before the server status. If there is one, it is presented and the
// status is not requested, so an unconfirmed kit comes back after an interrupted flow.
QCoro::Task<AccountRecoveryState> AccountRecoveryController::loadStatusWork(std::shared_ptr<bool> retainedReadFailed) {
  QPointer<AccountRecoveryController> self(this);
  AccountRecoveryPort &port = port_;
  const std::optional<AccountRecoveryStatus> previous = state_.status;
  std::optional<AccountRecoveryKitView> retained;
  try {
    retained = co_await port.loadPendingKitSetup();
  } catch (...) {
    *retainedReadFailed = true;
    throw;
  }
  // The controller may have gone during the wait, so this is tested after each await before a
  // member is touched. runWork() then discards the exception.
  if (!self) throw AccountRecoveryStateError("Recovery flow closed.");
  if (retained) {
    // Generation 1 can only come from a first setup; a retained kit of generation 3, say, came
    // from a rotation.
    const Purpose purpose = retained->generation() == 1 ? Purpose::setup : Purpose::rotation;
    co_return kitState(Phase::presentingKit, previous, *retained, purpose);
  }
  AccountRecoveryStatus status = co_await port.loadStatus();
  if (!self) throw AccountRecoveryStateError("Recovery flow closed.");
  co_return statusState(std::move(status));
}

SharedOperation<> AccountRecoveryController::configure() {
  if (running_) return *running_;
  // An unknown status refuses as well, so a kit is created only after a load has shown that none
  // is configured.
  if (state_.entryPoint != AccountRecoveryEntryPoint::connectedHomeOwner || !state_.status ||
      state_.status->configured || state_.kit) {
    return settledOperation();
  }
  return runKitMutation(false);
}

SharedOperation<> AccountRecoveryController::rotate() {
  if (running_) return *running_;
  // The generation must be known, because the work sends it to the port and expects the next one
  // back.
  if (state_.entryPoint != AccountRecoveryEntryPoint::connectedHomeOwner || !state_.status ||
      !state_.status->configured || !state_.status->generation || state_.kit) {
    return settledOperation();
  }
  return runKitMutation(true);
}

// Shared by setup and rotation. The flag is set by the work when the retained setup cannot be read
// or does not match, and decides between the two failure states.
SharedOperation<> AccountRecoveryController::runKitMutation(bool rotation) {
  AccountRecoveryState busy = blank(rotation ? Phase::rotating : Phase::configuring);
  busy.status = state_.status;
  auto retainedReadFailed = std::make_shared<bool>(false);
  QPointer<AccountRecoveryController> self(this);
  return run(
      busy,
      [busy, rotation, retainedReadFailed](std::exception_ptr) {
        AccountRecoveryState next = busy;
        if (*retainedReadFailed) {
          next.phase = Phase::setupReconciliationRequired;
          next.errorMessage = kMutationUnknown;
        } else {
          next.phase = Phase::error;
          // With the status gone, configure() and rotate() both refuse until loadStatus() has
          // fetched a fresh one.
          next.status.reset();
          next.errorMessage = rotation ? kRotateNotStarted : kConfigureNotStarted;
        }
        return next;
      },
      [self, rotation, retainedReadFailed] { return self->kitMutationWork(rotation, retainedReadFailed); });
}

// Makes the change and, if that throws, looks for a kit the port retained. Only a kit of the
// expected generation is presented, from either source.
QCoro::Task<AccountRecoveryState> AccountRecoveryController::kitMutationWork(bool rotation,
                                                                             std::shared_ptr<bool> retainedReadFailed) {
  QPointer<AccountRecoveryController> self(this);
  // A local reference, because the retained read below also runs when the controller was destroyed
  // during the first call, and port_ could not be reached then.
  AccountRecoveryPort &port = port_;
  const std::optional<AccountRecoveryStatus> previous = state_.status;
  const qint64 current = previous && previous->generation ? *previous->generation : 0;
  // Rotating from generation 4 sends 4 and expects 5; a setup always expects 1.
  const qint64 expected = rotation ? current + 1 : 1;
  const Purpose purpose = rotation ? Purpose::rotation : Purpose::setup;
  std::exception_ptr first;
  try {
    AccountRecoveryKitView kit = rotation ? co_await port.rotate(current) : co_await port.configure();
    requireMutationKit(kit, expected, "Unexpected Recovery Kit generation.");
    if (!self) throw AccountRecoveryStateError("Recovery flow closed.");
    co_return kitState(Phase::presentingKit, previous, std::move(kit), purpose);
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch handler, and the next step
    // has to wait for the port.
    first = std::current_exception();
  }
  // The change may have reached the server: a retained setup is the replacement it issued.
  std::optional<AccountRecoveryKitView> retained;
  try {
    retained = co_await port.loadPendingKitSetup();
    if (retained) requireMutationKit(*retained, expected, "Unexpected retained Recovery Kit generation.");
  } catch (...) {
    *retainedReadFailed = true;
    throw;
  }
  // Nothing was retained, so the first failure stands. The flag is still false, which leads to the
  // message that the change was not started.
  if (!retained || !self) std::rethrow_exception(first);
  co_return kitState(Phase::presentingKit, previous, std::move(*retained), purpose);
}

SharedOperation<> AccountRecoveryController::confirmDisplayedKitSaved() {
  if (running_) return *running_;
  if (!state_.kit || !state_.kitPurpose) return settledOperation();
  // A snapshot with the kit in it. The busy and the failure state are both built from it, so the
  // kit stays visible throughout and closing stays blocked.
  const AccountRecoveryState shown = state_;
  AccountRecoveryState busy = shown;
  busy.phase = Phase::confirmingSaved;
  busy.pendingCommit.reset();
  busy.errorMessage.reset();
  busy.noticeMessage.reset();
  QPointer<AccountRecoveryController> self(this);
  return run(
      busy,
      [shown](std::exception_ptr) {
        AccountRecoveryState next = shown;
        // Back to presenting rather than to the error phase, so the same kit can be confirmed
        // again.
        next.phase = Phase::presentingKit;
        next.pendingCommit.reset();
        next.noticeMessage.reset();
        next.errorMessage = kConfirmFailed;
        return next;
      },
      [self, shown] { return self->confirmWork(shown); });
}

// A recovered kit is confirmed by its completion id, a created or rotated one by its setup id. On
// success the new status is taken from the kit itself, without asking the server again.
QCoro::Task<AccountRecoveryState> AccountRecoveryController::confirmWork(AccountRecoveryState shown) {
  QPointer<AccountRecoveryController> self(this);
  AccountRecoveryPort &port = port_;
  const AccountRecoveryKitView kit = *shown.kit;
  if (*shown.kitPurpose == Purpose::recovered) {
    if (!shown.completion) throw AccountRecoveryStateError("Missing recovery completion scope.");
    co_await port.confirmRecoveredKitSaved(*shown.completion);
    if (!self) throw AccountRecoveryStateError("Recovery flow closed.");
    AccountRecoveryState next = blank(Phase::complete);
    next.status = statusOfKit(kit);
    next.noticeMessage = QStringLiteral("Recovery is complete. The replacement Recovery Kit was confirmed saved.");
    co_return next;
  }
  if (!kit.setupId()) throw AccountRecoveryStateError("Missing connected setup confirmation scope.");
  std::optional<AccountRecoveryStatus> superseding;
  try {
    co_await port.confirmKitSaved(*kit.setupId());
  } catch (const AccountRecoverySetupSupersededException &superseded) {
    // Being superseded is an answer, not a failure: the exception brings the current status, which
    // is shown in place of the kit together with an error message.
    superseding = superseded.status();
  }
  if (!self) throw AccountRecoveryStateError("Recovery flow closed.");
  if (superseding) {
    AccountRecoveryState next = statusState(*superseding);
    next.errorMessage = kSuperseded;
    co_return next;
  }
  AccountRecoveryState next = blank(Phase::configured);
  next.status = statusOfKit(kit);
  next.noticeMessage = *shown.kitPurpose == Purpose::rotation
                           ? QStringLiteral("Recovery Kit rotation is complete. The previous kit is invalid.")
                           : QStringLiteral("Recovery Kit setup is complete.");
  co_return next;
}

// --- Redemption on a clean installation ---

SharedOperation<> AccountRecoveryController::loadPendingRedemption() {
  if (running_) return *running_;
  // A shown kit or an unfinished local save refuses the load, since the blank loading state would
  // lose the kit or the commit id.
  if (state_.entryPoint != AccountRecoveryEntryPoint::disconnectedRedemption || state_.kit ||
      state_.phase == Phase::committedLocalSavePending || state_.phase == Phase::finishingLocalSave) {
    return settledOperation();
  }
  QPointer<AccountRecoveryController> self(this);
  return run(
      blank(Phase::loading),
      [self](std::exception_ptr) {
        // Every failure here leads to reconciliation: without this read it is unknown whether an
        // earlier redemption left a result behind.
        AccountRecoveryState next = self->blank(Phase::redemptionReconciliationRequired);
        next.errorMessage = kRetainedUnconfirmed;
        return next;
      },
      [self] { return self->loadPendingRedemptionWork(); });
}

QCoro::Task<AccountRecoveryState> AccountRecoveryController::loadPendingRedemptionWork() {
  QPointer<AccountRecoveryController> self(this);
  const std::optional<AccountRecoveryRedemptionResult> retained = co_await port_.loadPendingRedemption();
  if (!self) throw AccountRecoveryStateError("Recovery flow closed.");
  // Nothing retained means that no redemption is open, so a kit may be entered.
  co_return retained ? redemptionState(*retained) : blank(Phase::disconnectedReady);
}

SharedOperation<> AccountRecoveryController::redeem(const QString &kitText, bool discardConfirmed) {
  // Joining and the guard come before the input check, so invalid text throws only when a
  // redemption could really start.
  if (running_) return *running_;
  if (disposed_ || state_.entryPoint != AccountRecoveryEntryPoint::disconnectedRedemption ||
      state_.phase == Phase::committedLocalSavePending || state_.kit) {
    return settledOperation();
  }
  std::optional<QString> text = acceptableRecoveryKitText(kitText);
  if (!text) throw AccountRecoveryArgumentError("recoveryKit", "is invalid");
  // Set only when the retained outcome could not be read. Otherwise the failure counts as a
  // refusal and the user may enter a kit again.
  auto marked = std::make_shared<bool>(false);
  QPointer<AccountRecoveryController> self(this);
  return run(
      blank(Phase::redeeming),
      [self, marked](std::exception_ptr) {
        AccountRecoveryState next =
            self->blank(*marked ? Phase::redemptionReconciliationRequired : Phase::disconnectedReady);
        next.errorMessage = *marked ? kRedemptionUnknown : kKitRefused;
        return next;
      },
      [self, text = *text, discardConfirmed, marked] { return self->redeemWork(text, discardConfirmed, marked); });
}

// Follows the same pattern as kitMutationWork(): one attempt, then a read of the retained outcome.
// The text is moved into the single call and is never sent a second time.
QCoro::Task<AccountRecoveryState> AccountRecoveryController::redeemWork(QString text, bool discardConfirmed,
                                                                        std::shared_ptr<bool> marked) {
  QPointer<AccountRecoveryController> self(this);
  AccountRecoveryPort &port = port_;
  std::exception_ptr first;
  try {
    const AccountRecoveryRedemptionResult result = co_await port.redeem(discardConfirmed, std::move(text));
    if (!self) throw AccountRecoveryStateError("Recovery flow closed.");
    co_return redemptionState(result);
  } catch (...) {
    first = std::current_exception();
  }
  // The redemption may have reached the server: a retained outcome is what it returned.
  std::optional<AccountRecoveryRedemptionResult> retained;
  try {
    retained = co_await port.loadPendingRedemption();
  } catch (...) {
    *marked = true;
    throw;
  }
  // Without a retained outcome the first failure is passed on and the flag stays false, so the
  // state returns to ready with the message that the kit was not accepted.
  if (!retained || !self) std::rethrow_exception(first);
  co_return redemptionState(*retained);
}

SharedOperation<> AccountRecoveryController::finishLocalSave() {
  if (running_) return *running_;
  // Only a redemption that the server has committed can be finished, and its commit id is what
  // names it to the port.
  if (state_.phase != Phase::committedLocalSavePending || !state_.pendingCommit) return settledOperation();
  AccountRecoveryState busy = blank(Phase::finishingLocalSave);
  busy.pendingCommit = state_.pendingCommit;
  QPointer<AccountRecoveryController> self(this);
  const QString commitId = *state_.pendingCommit;
  return run(
      busy,
      [self, commitId](std::exception_ptr) {
        // Returns to the pending phase with the same commit id, so finishing can be tried as often
        // as needed and closing stays blocked.
        AccountRecoveryState next = self->blank(Phase::committedLocalSavePending);
        next.pendingCommit = commitId;
        next.errorMessage = kLocalSaveUnfinished;
        return next;
      },
      [self, commitId] { return self->finishLocalSaveWork(commitId); });
}

QCoro::Task<AccountRecoveryState> AccountRecoveryController::finishLocalSaveWork(QString commitId) {
  QPointer<AccountRecoveryController> self(this);
  AccountRecoveryLocallyCompleted completed = co_await port_.finishLocalSave(std::move(commitId));
  if (!self) throw AccountRecoveryStateError("Recovery flow closed.");
  // Wrapped as a redemption result so that it takes the same path as a redemption completed at
  // once: the replacement kit is presented and still has to be confirmed.
  co_return redemptionState(AccountRecoveryRedemptionResult(std::move(completed)));
}

}  // namespace qf
