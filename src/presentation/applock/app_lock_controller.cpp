/*
 * Drives App Lock from policy read to prompt to published state, with three slots of shared
 * operations that let concurrent callers join work already running. An operation takes a new
 * generation_, awaits the authenticator or the preferences vault, and publishes its result only if
 * that generation is still the newest. Lifecycle handlers use the same counter to overrule a
 * pending step, while foreground_ keeps a late success from opening content in the background.
 * initialize has to run first: until then unlock, setEnabled and confirmSensitiveAction are
 * refused. policyUnverified_ links the paths: a failed read or an interrupted write sets it, and
 * the next unlock then reads the policy again before prompting.
 */
#include "presentation/applock/app_lock_controller.h"

#include <QPointer>

namespace qf {
namespace {

using Phase = AppLockPhase;
using Notice = AppLockNotice;

// Reduces a confirmation to the bool that promptOperation_ holds. The operation is taken by value
// so that the coroutine keeps its own handle while it is suspended.
QCoro::Task<bool> appLockOutcomeAuthenticated(SharedOperation<AppAuthenticationOutcome> confirmation) {
  auto waiting = confirmation.result();
  co_return (co_await std::move(waiting)) == AppAuthenticationOutcome::authenticated;
}

}  // namespace

const char *appLockPhaseName(AppLockPhase phase) noexcept {
  switch (phase) {
    case Phase::initializing: return "initializing";
    case Phase::disabled: return "disabled";
    case Phase::locked: return "locked";
    case Phase::authenticating: return "authenticating";
    case Phase::unlocked: return "unlocked";
  }
  // Reached only by a value outside the enum, which then reads as closed. Leaving out a default
  // label lets the compiler warn when a new phase has no case.
  return "locked";
}

const char *appLockNoticeName(AppLockNotice notice) noexcept {
  switch (notice) {
    case Notice::none: return "none";
    case Notice::canceled: return "canceled";
    case Notice::rejected: return "rejected";
    case Notice::unsupportedPlatform: return "unsupportedPlatform";
    case Notice::notConfigured: return "notConfigured";
    case Notice::temporarilyUnavailable: return "temporarilyUnavailable";
    case Notice::lockedOut: return "lockedOut";
    case Notice::storageUnavailable: return "storageUnavailable";
  }
  return "none";
}

// The names do not match one to one: authenticate() returns unavailable when no authentication is
// configured and failed when it is temporarily unavailable or the prompt throws.
AppLockNotice appLockNoticeForOutcome(AppAuthenticationOutcome outcome) noexcept {
  switch (outcome) {
    case AppAuthenticationOutcome::authenticated: return Notice::none;
    case AppAuthenticationOutcome::rejected: return Notice::rejected;
    case AppAuthenticationOutcome::canceled: return Notice::canceled;
    case AppAuthenticationOutcome::unavailable: return Notice::notConfigured;
    case AppAuthenticationOutcome::lockedOut: return Notice::lockedOut;
    case AppAuthenticationOutcome::failed: return Notice::temporarilyUnavailable;
  }
  return Notice::temporarilyUnavailable;
}

AppLockController::AppLockController(PlatformAppAuthenticator &authenticator, AppLockPreferencesVault &preferences,
                                     QObject *parent)
    : QObject(parent), authenticator_(authenticator), preferences_(preferences) {}

AppLockController::~AppLockController() { dispose(); }

// The state is stored before the signal, so a listener that reads state() sees the new value.
// After dispose the last state stays as it was.
void AppLockController::setState(AppLockState state) {
  if (disposed_) return;
  state_ = state;
  emit stateChanged();
}

template <typename T, typename Start>
SharedOperation<T> AppLockController::startTracked(std::optional<SharedOperation<T>> AppLockController::*slot,
                                                   Start start) {
  // The slot is filled before the operation runs, so one that settles at once finds itself there
  // and clears it. The slot may therefore be empty on return, and callers wait on the returned
  // operation instead. The sameAs check keeps an older operation from clearing a newer one.
  SharedOperation<T> operation;
  this->*slot = operation;
  QPointer<AppLockController> self(this);
  // The callback drops its own copy once it has run, so the operation does not keep itself alive.
  operation.run(std::move(start), [self, slot, operation](bool) {
    if (self && (self->*slot) && (self->*slot)->sameAs(operation)) (self->*slot).reset();
  });
  return operation;
}

QCoro::Task<AppAuthenticationOutcome> AppLockController::authenticate(quint64 generation, bool sensitiveAction) {
  QPointer<AppLockController> self(this);
  try {
    auto checking = authenticator_.checkAvailability();
    const AppAuthenticationAvailability availability = co_await std::move(checking);
    // The application may have left the foreground during the availability check; a superseded
    // request must not open a prompt.
    if (!self || !isCurrent(generation)) co_return AppAuthenticationOutcome::canceled;
    if (availability == AppAuthenticationAvailability::notConfigured) co_return AppAuthenticationOutcome::unavailable;
    if (availability == AppAuthenticationAvailability::temporarilyUnavailable)
      co_return AppAuthenticationOutcome::failed;
    // Set only around the prompt itself, because handleInactive ignores inactivity while it is
    // true.
    promptOpen_ = true;
    std::optional<AppAuthenticationOutcome> outcome;
    // The inner catch makes sure promptOpen_ is lowered when the prompt throws. If it stayed true,
    // handleInactive would ignore real inactivity and no longer lock. The empty outcome then
    // becomes failed.
    try {
      auto prompting = sensitiveAction ? authenticator_.authenticateSensitiveAction() : authenticator_.authenticate();
      outcome = co_await std::move(prompting);
    } catch (...) {
    }
    if (self) promptOpen_ = false;
    co_return outcome.value_or(AppAuthenticationOutcome::failed);
  } catch (...) {
    co_return AppAuthenticationOutcome::failed;
  }
}

QCoro::Task<> AppLockController::initialize() {
  if (disposed_) co_return;
  // Callers during a running read join it; a call after it has settled reads the policy again
  // under a new generation.
  if (!initialization_) {
    const quint64 generation = ++generation_;
    setState({Phase::initializing, true, Notice::none});
    startTracked(&AppLockController::initialization_, [this, generation] { return initializeBody(generation); });
  }
  // Empty when the read already settled inside startTracked, so there is nothing left to wait for.
  if (!initialization_) co_return;
  auto running = initialization_->result();
  co_await std::move(running);
}

QCoro::Task<> AppLockController::initializeBody(quint64 generation) {
  QPointer<AppLockController> self(this);
  bool enabled = true;
  bool readFailed = false;
  try {
    auto loading = preferences_.loadEnabled();
    enabled = co_await std::move(loading);
  } catch (...) {
    readFailed = true;
  }
  if (!self || !isCurrent(generation)) co_return;
  if (readFailed) {
    // Fail closed: an unreadable or invalid policy keeps content hidden until a retry reads it.
    policyUnverified_ = true;
    setState({Phase::locked, true, Notice::storageUnavailable});
    co_return;
  }
  policyUnverified_ = false;
  if (!enabled) {
    setState({Phase::disabled, false, Notice::none});
    co_return;
  }
  setState({Phase::locked, true, Notice::none});
  // In the background the state stays locked and handleResumed prompts later. Awaiting unlock here
  // keeps initialization_ occupied until the first prompt ends, so whoever waits for
  // initialization waits for that prompt too.
  if (foreground_) {
    auto unlocking = unlock();
    co_await std::move(unlocking);
  }
}

QCoro::Task<bool> AppLockController::unlock() {
  // Forgets inactivity seen during an earlier prompt; left set, it would make the next
  // handleResumed skip its unlock.
  inactiveDuringPrompt_ = false;
  if (disposed_ || !foreground_) co_return false;
  if (state_.phase == Phase::disabled) co_return true;
  // Holds while App Lock is being turned on: the state is then (authenticating, not enabled), and
  // that prompt belongs to setEnabled.
  if (!state_.enabled) co_return false;
  // Before the policy was first read there is nothing to unlock: a prompt started now would be
  // superseded by initialize, which would then join it and wait on a result it discards.
  if (state_.phase == Phase::initializing && !initialization_ && !promptOperation_) co_return false;
  if (!promptOperation_) {
    // One prompt at a time: a second caller shares the running one.
    const bool reconcile = policyUnverified_;
    auto started = startTracked(&AppLockController::promptOperation_, [this, reconcile] {
      return reconcile ? reconcilePolicyBeforeUnlock() : authenticateForUnlock();
    });
    auto waiting = started.result();
    co_return co_await std::move(waiting);
  }
  // The running operation may also be a policy change or a sensitive confirmation; the caller then
  // receives that operation's result.
  auto waiting = promptOperation_->result();
  co_return co_await std::move(waiting);
}

QCoro::Task<bool> AppLockController::authenticateForUnlock() {
  QPointer<AppLockController> self(this);
  const quint64 generation = ++generation_;
  setState({Phase::authenticating, true, Notice::none});
  auto prompting = authenticate(generation, false);
  const AppAuthenticationOutcome outcome = co_await std::move(prompting);
  if (!self || !isCurrent(generation)) co_return false;
  if (outcome == AppAuthenticationOutcome::authenticated && foreground_) {
    setState({Phase::unlocked, true, Notice::none});
    co_return true;
  }
  // A success that arrives in the background also ends here, locked but with notice none, because
  // authenticated maps to none.
  setState({Phase::locked, true, appLockNoticeForOutcome(outcome)});
  co_return false;
}

QCoro::Task<bool> AppLockController::reconcilePolicyBeforeUnlock() {
  QPointer<AppLockController> self(this);
  const quint64 generation = ++generation_;
  setState({Phase::initializing, true, Notice::none});
  bool enabled = true;
  bool readFailed = false;
  try {
    auto loading = preferences_.loadEnabled();
    enabled = co_await std::move(loading);
  } catch (...) {
    readFailed = true;
  }
  if (!self || !isCurrent(generation)) co_return false;
  if (readFailed) {
    // policyUnverified_ stays true, so the next unlock tries the read again.
    setState({Phase::locked, true, Notice::storageUnavailable});
    co_return false;
  }
  policyUnverified_ = false;
  if (!enabled) {
    setState({Phase::disabled, false, Notice::none});
    co_return true;
  }
  setState({Phase::locked, true, Notice::none});
  // lockWithoutCancel leaves the initializing phase and its generation alone, so a read survives
  // going inactive and this check is what stops the prompt.
  if (!foreground_) co_return false;
  // Calls the prompt step directly: unlock would find promptOperation_ occupied by this very
  // operation and wait for itself.
  auto unlocking = authenticateForUnlock();
  co_return co_await std::move(unlocking);
}

QCoro::Task<bool> AppLockController::setEnabled(bool enabled) {
  if (disposed_ || !foreground_) co_return false;
  if (enabled == state_.enabled && state_.contentAccessible()) co_return true;
  // A second change is refused, not joined, since the running operation may be for another value.
  // Requiring accessible content means a locked App Lock cannot be turned off.
  if (promptOperation_ || !state_.contentAccessible()) co_return false;
  auto started = startTracked(&AppLockController::promptOperation_,
                              [this, enabled] { return authenticateForPolicyChange(enabled); });
  auto waiting = started.result();
  co_return co_await std::move(waiting);
}

QCoro::Task<bool> AppLockController::authenticateForPolicyChange(bool enabled) {
  QPointer<AppLockController> self(this);
  const bool current = state_.enabled;
  const quint64 generation = ++generation_;
  setState({Phase::authenticating, current, Notice::none});
  auto prompting = authenticate(generation, false);
  const AppAuthenticationOutcome outcome = co_await std::move(prompting);
  if (!self || !isCurrent(generation)) co_return false;
  // foreground_ needs its own check: while App Lock is off, lockWithoutCancel returns without
  // raising the generation, so inactivity during the availability check shows only here.
  if (outcome != AppAuthenticationOutcome::authenticated || !foreground_) {
    // Goes back to the accessible phase it started from. Turning App Lock on and cancelling the
    // prompt gives (disabled, false, canceled); the same while turning it off gives (unlocked,
    // true, canceled).
    setState({current ? Phase::unlocked : Phase::disabled, current, appLockNoticeForOutcome(outcome)});
    co_return false;
  }
  // From here until the write ends, handleInactive and handlePaused go through
  // invalidatePolicyMutation. policyUnverified_ is raised before the write, so an interruption at
  // any point forces a fresh read.
  policyWriteInProgress_ = true;
  policyUnverified_ = true;
  bool writeFailed = false;
  try {
    auto writing = preferences_.setEnabled(enabled);
    co_await std::move(writing);
  } catch (...) {
    writeFailed = true;
  }
  if (!self) co_return false;
  if (writeFailed) {
    // Also when turning App Lock off: a policy that may be half written keeps content hidden.
    if (isCurrent(generation)) setState({Phase::locked, true, Notice::storageUnavailable});
    policyWriteInProgress_ = false;
    co_return false;
  }
  // Lowered before the generation check, because a superseded write has to clear it too. Such a
  // write returns false although the stored value may have changed, and policyUnverified_ stays
  // true to settle that at the next unlock.
  policyWriteInProgress_ = false;
  if (!isCurrent(generation) || !foreground_) co_return false;
  policyUnverified_ = false;
  setState(enabled ? AppLockState{Phase::unlocked, true, Notice::none}
                   : AppLockState{Phase::disabled, false, Notice::none});
  co_return true;
}

QCoro::Task<AppAuthenticationOutcome> AppLockController::confirmSensitiveAction() {
  if (!sensitiveConfirmation_) {
    // A confirmation needs content that is already accessible and no other prompt or policy write;
    // otherwise it fails at once without prompting.
    if (disposed_ || !foreground_ || !state_.contentAccessible() || promptOperation_ || policyWriteInProgress_)
      co_return AppAuthenticationOutcome::failed;
    auto confirmation =
        startTracked(&AppLockController::sensitiveConfirmation_, [this] { return authenticateForSensitiveAction(); });
    // unlock, setEnabled and handleResumed wait for the confirmation as for any prompt.
    if (!confirmation.isSettled()) {
      startTracked(&AppLockController::promptOperation_,
                   [confirmation] { return appLockOutcomeAuthenticated(confirmation); });
    }
    auto waiting = confirmation.result();
    co_return co_await std::move(waiting);
  }
  auto waiting = sensitiveConfirmation_->result();
  co_return co_await std::move(waiting);
}

QCoro::Task<AppAuthenticationOutcome> AppLockController::authenticateForSensitiveAction() {
  QPointer<AppLockController> self(this);
  // The phase is not changed during the confirmation, so content stays visible behind the prompt.
  // handlePaused therefore recognises this case by sensitiveConfirmation_ and not by the phase.
  const AppLockState saved = state_;
  const quint64 generation = ++generation_;
  auto prompting = authenticate(generation, true);
  const AppAuthenticationOutcome outcome = co_await std::move(prompting);
  // Even an authenticated result counts as canceled once the application was paused, so the action
  // is not permitted.
  if (!self || !isCurrent(generation) || !foreground_) co_return AppAuthenticationOutcome::canceled;
  setState(saved);
  co_return outcome;
}

void AppLockController::lockWithoutCancel() {
  // With the policy off there is nothing to lock. During initializing the content is already
  // hidden, and raising the generation would throw away the running read.
  if (!state_.enabled || state_.phase == Phase::initializing) return;
  ++generation_;
  setState({Phase::locked, true, Notice::none});
}

void AppLockController::invalidatePolicyMutation() {
  ++generation_;
  policyUnverified_ = true;
  // Locks even if App Lock was off before, since the stored policy is unknown: (disabled, false)
  // becomes (locked, true, storageUnavailable) until a read settles it.
  setState({Phase::locked, true, Notice::storageUnavailable});
}

QCoro::Task<> AppLockController::cancelPrompt() {
  auto canceling = authenticator_.cancel();
  co_await std::move(canceling);
}

void AppLockController::handleInactive() {
  if (disposed_) return;
  // The prompt itself makes the application inactive; that must not lock or prompt again.
  if (promptOpen_) {
    // foreground_ stays true so that the prompt's result is still accepted; handleResumed reads
    // this mark later.
    inactiveDuringPrompt_ = true;
    return;
  }
  inactiveDuringPrompt_ = false;
  foreground_ = false;
  if (policyWriteInProgress_) {
    invalidatePolicyMutation();
  } else {
    lockWithoutCancel();
  }
}

QCoro::Task<> AppLockController::handlePaused() {
  if (disposed_) co_return;
  // Unlike inactivity, a pause is not excused by an open prompt: the prompt is overruled and
  // cancelled.
  inactiveDuringPrompt_ = false;
  foreground_ = false;
  if (policyWriteInProgress_) {
    invalidatePolicyMutation();
  } else if (sensitiveConfirmation_ || state_.phase == Phase::authenticating) {
    ++generation_;
    // An unlocked state with a confirmation running becomes locked. An interrupted attempt to turn
    // App Lock on falls back to (disabled, false, canceled), as nothing was written yet.
    setState(state_.enabled ? AppLockState{Phase::locked, true, Notice::none}
                            : AppLockState{Phase::disabled, false, Notice::canceled});
  } else {
    lockWithoutCancel();
    co_return;
  }
  // Asked only after the new state is published, so hiding content does not wait for the
  // authenticator.
  auto canceling = cancelPrompt();
  co_await std::move(canceling);
}

QCoro::Task<> AppLockController::handleResumed() {
  if (disposed_) co_return;
  QPointer<AppLockController> self(this);
  // Read before the waits below, because unlock clears the flag and may run during them.
  const bool interrupted = inactiveDuringPrompt_;
  foreground_ = true;
  if (initialization_) {
    auto waiting = initialization_->result();
    co_await std::move(waiting);
    if (!self) co_return;
  }
  if (promptOperation_) {
    auto waiting = promptOperation_->result();
    try {
      co_await std::move(waiting);
    } catch (...) {
    }
    if (!self) co_return;
  }
  // Checked after the waits, which may have unlocked content or seen the application leave again.
  // interrupted prevents a prompt loop: the prompt makes the application inactive, the user
  // cancels, and the resume that follows must not prompt again.
  if (disposed_ || !foreground_ || interrupted || !state_.enabled || state_.contentAccessible()) co_return;
  auto unlocking = unlock();
  co_await std::move(unlocking);
}

void AppLockController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // Makes pending steps fail isCurrent, so they end without publishing anything.
  ++generation_;
  // Not awaited: the running prompt ends on its own and its result is discarded by the generation.
  SharedOperation<void>::start([&authenticator = authenticator_] { return authenticator.cancel(); });
  // Drops the listeners connected so far; one connected later hears nothing either, since setState
  // returns early once disposed_ is set.
  disconnect(this, &AppLockController::stateChanged, nullptr, nullptr);
}

// Repeated requests during one prompt do not stack up, because unlock joins the running operation.
void AppLockController::requestUnlock() {
  SharedOperation<bool>::start([this] { return unlock(); });
}

// A change refused by the first checks of setEnabled publishes no state, and its false result is
// dropped here.
void AppLockController::requestEnabled(bool enabled) {
  SharedOperation<bool>::start([this, enabled] { return setEnabled(enabled); });
}

// Also serves as a retry after a failed read, since a settled initialization leaves its slot
// empty.
void AppLockController::requestInitialize() {
  SharedOperation<>::start([this] { return initialize(); });
}

void AppLockController::requestResumed() {
  SharedOperation<>::start([this] { return handleResumed(); });
}

void AppLockController::requestPaused() {
  SharedOperation<>::start([this] { return handlePaused(); });
}

}  // namespace qf
