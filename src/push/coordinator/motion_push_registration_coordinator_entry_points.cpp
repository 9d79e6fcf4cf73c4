/*
 * Runs the coordinator's lifecycle and user operations: start, enable, disable, retry, recovery,
 * logout, account deletion and close. Each public operation passes its body to serialize, while
 * the Core methods and helpers run inside such a body and do not call serialize themselves. They
 * share session_, which holds the scope, the preference and the closed and quiesced flags, and
 * several read the snapshot phase after runGuarded to decide whether the caller must get an
 * exception. Account deletion has a fixed order: quiesceForAccountDeletion comes first, because
 * the later clean-up steps refuse to run without the quiesced flag.
 */
#include "push/coordinator/motion_push_registration_coordinator.h"

#include "push/coordinator/motion_push_coordinator_rules.h"
#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_session.h"
#include "security/identity/account_device_identity_repository.h"
#include "security/crypto/sha256.h"

#include <QDateTime>

#include <cmath>
#include <limits>
#include <utility>

namespace qf {

using namespace detail;

namespace {

// Removes the record of `vault` when it cannot be read (the load fails with `unreadable`); true when
// it did. Any other failure propagates.
template <typename Exception, typename Vault, typename Failure>
QCoro::Task<bool> purgedWhenUnreadable(Vault &vault, Failure unreadable) {
  // A coroutine may not co_await inside a catch handler, so the handler just sets this flag and
  // the purge runs after it.
  bool corrupt = false;
  try {
    auto loading = vault.load();
    (void)co_await std::move(loading);
  } catch (const Exception &failure) {
    if (failure.failure() != unreadable) throw;
    corrupt = true;
  }
  if (!corrupt) co_return false;
  auto purging = vault.purgeUnreadable();
  co_await std::move(purging);
  co_return true;
}

}  // namespace

// --- Entry points ---

QCoro::Task<> MotionPushRegistrationCoordinator::initialize() {
  return serialize([this] { return runGuarded([this] { return loadAndDrive(false); }); });
}

QCoro::Task<> MotionPushRegistrationCoordinator::onAppResumed() {
  return serialize([this] { return runGuarded([this] { return loadAndDrive(false); }); });
}

QCoro::Task<> MotionPushRegistrationCoordinator::onAccountContextChanged() {
  return serialize([this] { return runGuarded([this] { return loadAndDrive(true); }); });
}

QCoro::Task<> MotionPushRegistrationCoordinator::onConnectivityRestored() {
  return serialize([this] { return runGuarded([this] { return loadAndDrive(true); }); });
}

QCoro::Task<> MotionPushRegistrationCoordinator::enableFromUserAction() {
  return serialize([this] { return runGuarded([this] { return enableFromUserActionCore(); }); });
}

// Loads first, then asks the platform for permission, and writes the preference only once
// permission is there. A refusal therefore ends in a snapshot and does not store an enabled
// preference.
QCoro::Task<> MotionPushRegistrationCoordinator::enableFromUserActionCore() {
  session_.throwIfClosed();
  if (session_.quiesced) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
  co_await loadAndDrive(false);
  if (session_.snapshot().phase == Phase::recoveryRequired) co_return;
  // The preference is stored for the account and device key of the scope, so there is nothing to
  // write it for without one. Both tests are needed: resetRecoveryFromUserAction can leave
  // scopeAdopted true with an empty scope.
  if (!session_.scopeAdopted || !session_.scope) {
    enterRecovery(Issue::noActiveScope);
    co_return;
  }
  // Taken before the permission request, so the snapshots on the way still show the earlier wish
  // and not the one being asked for.
  const bool wanted = session_.wantedState().value_or(false);
  std::optional<AuthStatus> status;
  try {
    status = co_await session_.port.authorizationStatus();
    // The request is made for any supported status that is not yet authorized, denied included.
    if (*status != AuthStatus::unsupported && !isAuthorized(*status)) {
      session_.emitSnapshot(Phase::authorizing, wanted, status);
      status = co_await session_.port.requestAuthorization();
    } else if (*status == AuthStatus::unsupported) {
      session_.emitSnapshot(Phase::unsupported, wanted, status);
      co_return;
    }
  } catch (...) {
    // Clears the status even if the first query succeeded. Otherwise a failing permission request
    // would leave the old answer behind and it would be reported as the result.
    status.reset();
  }
  if (!status) {
    session_.emitSnapshot(Phase::authorizationRequired, wanted, std::nullopt, Issue::authorizationUnavailable);
    co_return;
  }
  if (isAuthorized(*status)) {
    // Skipped when the preference is already on, which avoids a rewrite with a new timestamp. The
    // store comes before driveEnabled, so the wish is durable before registration work starts.
    if (!session_.preference || !session_.preference->desiredEnabled()) co_await exchange_.storeAdoptedPreference(true);
    co_await driveEnabled(true);
    co_return;
  }
  const Phase phase = *status == AuthStatus::denied        ? Phase::authorizationDenied
                      : *status == AuthStatus::unsupported ? Phase::unsupported
                                                           : Phase::authorizationRequired;
  session_.emitSnapshot(phase, wanted, status);
}

// Outside recovery this is an ordinary disable. In recovery the records may not be usable for
// that, so resetRecoveryFromUserAction takes over and clears what it finds.
QCoro::Task<> MotionPushRegistrationCoordinator::disableFromUserAction() {
  return serialize([this]() -> QCoro::Task<> {
    if (session_.quiesced) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
    if (session_.snapshot().phase != Phase::recoveryRequired) {
      co_await runGuarded([this]() -> QCoro::Task<> {
        // Nothing has been loaded yet, so a missing latch is repaired first; the load after it
        // would otherwise meet the same recovery state. Without an adopted scope there is no
        // registration to disable.
        if (!session_.loaded) {
          co_await repairMissingPreferenceLatch();
          co_await loadAndDrive(true, false);
          if (!session_.scopeAdopted) co_return;
        }
        if (session_.preference) co_await disableCore(true);
      });
      if (session_.snapshot().phase == Phase::recoveryRequired) failCoordinator(CoordinatorFailure::recoveryRequired);
      co_return;
    }
    // Remembered before the reset starts, because a failed reset must put the coordinator back
    // into recovery with the issue the user already saw.
    const Issue remembered = session_.snapshot().issue.value_or(Issue::durableStateInvalid);
    bool reset = true;
    try {
      co_await resetRecoveryFromUserAction();
    } catch (...) {
      reset = false;
    }
    if (!reset) {
      enterRecovery(remembered);
      failCoordinator(CoordinatorFailure::recoveryRequired);
    }
  });
}

// Takes one of two ways out of recovery. If the records belong to the current account and device,
// the normal disable runs. Otherwise the local records are dropped and, when a scope exists, a
// registration still held by the server is revoked.
QCoro::Task<> MotionPushRegistrationCoordinator::resetRecoveryFromUserAction() {
  session_.throwIfClosed();
  const MotionPushPreferenceLoadResult loadedPreference = co_await session_.preferences.load();
  std::optional<MotionPushPreference> preference;
  if (loadedPreference.state == MotionPushPreferenceLoadState::available) preference = loadedPreference.preference;
  const std::optional<MotionPushRegistrationScope> scope = co_await scopeLoader_();
  std::optional<Attempt> attempt = co_await session_.attempts.load();
  std::optional<StateRecord> state = co_await session_.states.load();
  // The preference and the scope must both exist, but a missing attempt or state does not stand in
  // the way. A single record of another principal is enough to choose the full reset below.
  if (preference && scope && scopeHasPreferencePrincipal(*scope, *preference) &&
      (!attempt || scopeHasAttemptPrincipal(*scope, *attempt)) && (!state || scopeHasStatePrincipal(*scope, *state))) {
    session_.scope = scope;
    session_.preference = preference;
    session_.scopeAdopted = true;
    session_.loaded = true;
    co_await disableCore(true);
    co_return;
  }
  cancelTokenObservation();
  retries_.cancel();
  if (scope) {
    session_.scope = scope;
    const Status status = co_await session_.transport.status();
    validateStatus(status);
    // The old records go before the revoke attempt is created, so that loadOrCreateAttempt does
    // not meet an attempt made for another scope or operation.
    if (attempt) co_await session_.attempts.completeExact(*attempt);
    if (state) co_await session_.states.deleteExact(*state);
    if (status.registered()) {
      Attempt revoke = co_await exchange_.loadOrCreateAttempt(MotionPushRegistrationOperation::revoke,
                                                              status.revision(), std::nullopt);
      // The record of another account is gone; the receipt is not kept for this one either.
      const qint64 expected = revoke.intent().expectedRevision;
      std::optional<ControlPlaneMotionPushRegistrationReceipt> receipt;
      std::exception_ptr failure;
      try {
        receipt = co_await session_.transport.revoke(expected, revoke.idempotencyKey());
        receipt->validateFor(expected, ControlPlaneMotionPushOperation::revoke);
      } catch (...) {
        failure = std::current_exception();
      }
      // Leaves before completeExact, so the revoke attempt and its idempotency key stay stored for
      // a later try.
      if (failure) failCoordinator(CoordinatorFailure::recoveryRequired);
      co_await session_.attempts.completeExact(revoke);
    }
  }
  co_await session_.port.stopRegistration();
  session_.registrationStarted = false;
  // Loaded again because the branch above is skipped without a scope, and then the old attempt and
  // state are still stored.
  if (std::optional<Attempt> left = co_await session_.attempts.load()) co_await session_.attempts.completeExact(*left);
  co_await exchange_.deleteStateIfAny();
  co_await session_.preferences.resetForRecovery(preference);
  // The session fields change only after the durable records are gone, so a failure above does not
  // make the session look clean. The scope may be empty here.
  session_.scope = scope;
  session_.preference.reset();
  session_.scopeAdopted = true;
  session_.loaded = true;
  retries_.resetCount();
  co_await emitCleanPlatformState();
}

// Repairs a single case: the secure preference is present but its latch is missing. For other
// results it returns without a change and leaves the decision to the load that follows.
QCoro::Task<> MotionPushRegistrationCoordinator::repairMissingPreferenceLatch() {
  MotionPushPreferenceLoadResult result = co_await session_.preferences.load();
  if (result.state != MotionPushPreferenceLoadState::recoveryRequired ||
      result.recoveryReason != MotionPushPreferenceRecoveryReason::securePresentLatchMissing) {
    co_return;
  }
  // The latch is written and the preference read again, since only a load that reports available
  // proves that the two agree.
  co_await session_.latch.storeEnabled();
  result = co_await session_.preferences.load();
  if (result.state != MotionPushPreferenceLoadState::available) failCoordinator(CoordinatorFailure::recoveryRequired);
}

QCoro::Task<> MotionPushRegistrationCoordinator::retryNow() {
  return serialize([this]() -> QCoro::Task<> {
    // Cancels the pending timer first, so the manual retry is not followed by a second pass from
    // the old schedule.
    retries_.cancel();
    co_await runGuarded([this]() -> QCoro::Task<> {
      if (session_.snapshot().phase == Phase::recoveryRequired) co_await repairMissingPreferenceLatch();
      co_await loadAndDrive(true);
    });
    if (session_.snapshot().phase == Phase::recoveryRequired) failCoordinator(CoordinatorFailure::recoveryRequired);
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::resetCorruptStateFromUserAction() {
  return serialize([this]() -> QCoro::Task<> {
    // Purging destroys records, so it is allowed only while the coordinator reports corrupt
    // durable state. Other recovery issues are refused here.
    if (session_.snapshot().phase != Phase::recoveryRequired ||
        session_.snapshot().issue != Issue::durableStateCorrupt) {
      failCoordinator(CoordinatorFailure::recoveryRequired);
    }
    co_await runGuarded([this] { return resetCorruptStateCore(); });
    if (session_.snapshot().phase == Phase::recoveryRequired) failCoordinator(CoordinatorFailure::recoveryRequired);
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::resetCorruptStateCore() {
  session_.throwIfClosed();
  cancelTokenObservation();
  retries_.cancel();
  auto purgingAttempt = purgedWhenUnreadable<MotionPushRegistrationAttemptException>(
      session_.attempts, MotionPushRegistrationAttemptFailure::storedRecordCorrupt);
  const bool attemptPurged = co_await std::move(purgingAttempt);
  auto purgingState = purgedWhenUnreadable<MotionPushRegistrationStateException>(
      session_.states, MotionPushRegistrationStateFailure::storedRecordCorrupt);
  const bool statePurged = co_await std::move(purgingState);
  // At least one record must have been unreadable. Example: a corrupt attempt and a readable state
  // give true and false, and the reset goes on; with two readable records nothing was repaired, so
  // it fails.
  if (!attemptPurged && !statePurged) failCoordinator(CoordinatorFailure::recoveryRequired);
  retries_.resetCount();
  co_await loadAndDrive(true);
}

// Disables the registration and then checks that nothing is left over. A preference still held, a
// pending clean-up, a scheduled retry or a recovery state makes it throw cleanupPending, so the
// caller knows the logout clean-up is not finished.
QCoro::Task<> MotionPushRegistrationCoordinator::prepareForLogout() {
  return serialize([this]() -> QCoro::Task<> {
    co_await runGuarded([this]() -> QCoro::Task<> {
      if (!session_.loaded) co_await loadAndDrive(true, false);
      if (session_.snapshot().phase != Phase::recoveryRequired) co_await disableCore(true);
    });
    const Phase phase = session_.snapshot().phase;
    if (session_.preference || phase == Phase::cleanupPending || phase == Phase::retryScheduled ||
        phase == Phase::recoveryRequired) {
      failCoordinator(CoordinatorFailure::cleanupPending);
    }
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::quiesceForAccountDeletion() {
  return serialize([this]() -> QCoro::Task<> {
    cancelTokenObservation();
    retries_.cancel();
    // From here on token events and retry expiry are ignored and enable or disable requests are
    // refused. resumeAfterCancelledAccountDeletion or a successful clearLatchCore lifts the flag.
    session_.quiesced = true;
    session_.emitSnapshot(Phase::accountDeletionQuiesced, session_.wantedState());
    co_return;
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::resumeAfterCancelledAccountDeletion() {
  return serialize([this] {
    return runGuarded([this]() -> QCoro::Task<> {
      session_.quiesced = false;
      co_await loadAndDrive(true);
    });
  });
}

// Stops the platform registration but neither touches the stored records nor lifts the quiesced
// flag. Both are left to the latch step, which needs the flag still set.
QCoro::Task<> MotionPushRegistrationCoordinator::completeAccountDeletionCleanupAfterServerConfirmation() {
  return serialize([this]() -> QCoro::Task<> {
    if (!session_.quiesced) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
    co_await runGuarded([this]() -> QCoro::Task<> {
      co_await session_.port.stopRegistration();
      session_.registrationStarted = false;
      retries_.resetCount();
      session_.emitSnapshot(Phase::accountDeletionQuiesced, session_.wantedState());
    });
    if (session_.snapshot().phase == Phase::recoveryRequired) failCoordinator(CoordinatorFailure::cleanupPending);
  });
}

// A null verifiedReads means that the session's own vaults are read. Coordinator exceptions reach
// the caller unchanged; other failures become accountDeletionEraseUnconfirmed, because the erase
// could not be proven.
QCoro::Task<> MotionPushRegistrationCoordinator::clearLatchAfterVerifiedAccountDeletionSecureErase(
    SecretStore *verifiedReads) {
  return serialize([this, verifiedReads]() -> QCoro::Task<> {
    if (!session_.quiesced) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
    std::exception_ptr failure;
    try {
      co_await clearLatchCore(verifiedReads);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    try {
      std::rethrow_exception(failure);
    } catch (const MotionPushRegistrationCoordinatorException &) {
      throw;
    } catch (...) {
      failCoordinator(CoordinatorFailure::accountDeletionEraseUnconfirmed);
    }
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::clearLatchCore(SecretStore *verifiedReads) {
  co_await session_.port.stopRegistration();
  session_.registrationStarted = false;
  // Under a verification the records are read back through its lease, with vaults of their own over it.
  std::optional<MotionPushPreferenceVault> leasedPreferences;
  std::optional<MotionPushRegistrationAttemptVault> leasedAttempts;
  std::optional<MotionPushRegistrationStateVault> leasedStates;
  if (verifiedReads) {
    leasedPreferences.emplace(*verifiedReads, session_.latch);
    leasedAttempts.emplace(*verifiedReads);
    leasedStates.emplace(*verifiedReads);
  }
  // The references point either at the leased vaults or at those of the session. The optionals
  // live in the coroutine frame, so the references stay valid across the suspensions below.
  MotionPushPreferenceVault &preferences = leasedPreferences ? *leasedPreferences : session_.preferences;
  MotionPushRegistrationAttemptVault &attempts = leasedAttempts ? *leasedAttempts : session_.attempts;
  MotionPushRegistrationStateVault &states = leasedStates ? *leasedStates : session_.states;
  const MotionPushPreferenceLoadResult preference = co_await preferences.load();
  const std::optional<Attempt> attempt = co_await attempts.load();
  const std::optional<StateRecord> state = co_await states.load();
  // After an erase the latch can still be set although the secure record is gone. That state
  // counts as gone here, because the latch is cleared in the next step.
  const bool preferenceGone =
      preference.state == MotionPushPreferenceLoadState::absent ||
      (preference.state == MotionPushPreferenceLoadState::recoveryRequired &&
       preference.recoveryReason == MotionPushPreferenceRecoveryReason::latchEnabledSecureMissing);
  if (attempt || state || !preferenceGone) failCoordinator(CoordinatorFailure::accountDeletionEraseUnconfirmed);
  // The latch goes last, once all three records are confirmed missing. The preference is then
  // loaded again and must be absent; if not, the method fails with the quiesced flag still set, so
  // the step can be repeated.
  co_await session_.latch.clear();
  if ((co_await preferences.load()).state != MotionPushPreferenceLoadState::absent) {
    failCoordinator(CoordinatorFailure::accountDeletionEraseUnconfirmed);
  }
  session_.preference.reset();
  session_.scope.reset();
  session_.quiesced = false;
  retries_.resetCount();
  co_await emitCleanPlatformState();
}

QCoro::Task<> MotionPushRegistrationCoordinator::close() {
  auto closing = serialize(
      [this]() -> QCoro::Task<> {
        // A second close finds the flag set and does nothing, so the closed snapshot is sent once.
        if (session_.closed) co_return;
        retries_.cancel();
        session_.closed = true;
        cancelTokenObservation();
        // Must come before closeStream, or listeners would miss the final phase.
        session_.emitSnapshot(Phase::closed, session_.wantedState());
        session_.closeStream();
        co_return;
      },
      true);
  co_await std::move(closing);
  // Work queued behind close() (a late endpoint event) only finds the coordinator closed.
  co_await chain_.drainUntilIdle();
}

}  // namespace qf
