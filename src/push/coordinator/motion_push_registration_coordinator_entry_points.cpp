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

QCoro::Task<> MotionPushRegistrationCoordinator::enableFromUserActionCore() {
  throwIfClosed();
  if (quiesced_) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
  co_await loadAndDrive(false);
  if (snapshot_.phase == Phase::recoveryRequired) co_return;
  if (!scopeAdopted_ || !scope_) {
    enterRecovery(Issue::noActiveScope);
    co_return;
  }
  const bool wanted = wantedState().value_or(false);
  std::optional<AuthStatus> status;
  try {
    status = co_await port_.authorizationStatus();
    if (*status != AuthStatus::unsupported && !isAuthorized(*status)) {
      emitSnapshot(Phase::authorizing, wanted, status);
      status = co_await port_.requestAuthorization();
    } else if (*status == AuthStatus::unsupported) {
      emitSnapshot(Phase::unsupported, wanted, status);
      co_return;
    }
  } catch (...) {
    status.reset();
  }
  if (!status) {
    emitSnapshot(Phase::authorizationRequired, wanted, std::nullopt, Issue::authorizationUnavailable);
    co_return;
  }
  if (isAuthorized(*status)) {
    if (!preference_ || !preference_->desiredEnabled()) co_await storeAdoptedPreference(true);
    co_await driveEnabled(true);
    co_return;
  }
  const Phase phase = *status == AuthStatus::denied        ? Phase::authorizationDenied
                      : *status == AuthStatus::unsupported ? Phase::unsupported
                                                           : Phase::authorizationRequired;
  emitSnapshot(phase, wanted, status);
}

QCoro::Task<> MotionPushRegistrationCoordinator::disableFromUserAction() {
  return serialize([this]() -> QCoro::Task<> {
    if (quiesced_) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
    if (snapshot_.phase != Phase::recoveryRequired) {
      co_await runGuarded([this]() -> QCoro::Task<> {
        if (!loaded_) {
          co_await repairMissingPreferenceLatch();
          co_await loadAndDrive(true, false);
          if (!scopeAdopted_) co_return;
        }
        if (preference_) co_await disableCore(true);
      });
      if (snapshot_.phase == Phase::recoveryRequired) failCoordinator(CoordinatorFailure::recoveryRequired);
      co_return;
    }
    const Issue remembered = snapshot_.issue.value_or(Issue::durableStateInvalid);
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

QCoro::Task<> MotionPushRegistrationCoordinator::resetRecoveryFromUserAction() {
  throwIfClosed();
  const MotionPushPreferenceLoadResult loadedPreference = co_await preferences_.load();
  std::optional<MotionPushPreference> preference;
  if (loadedPreference.state == MotionPushPreferenceLoadState::available) preference = loadedPreference.preference;
  const std::optional<MotionPushRegistrationScope> scope = co_await scopeLoader_();
  std::optional<Attempt> attempt = co_await attempts_.load();
  std::optional<StateRecord> state = co_await states_.load();
  if (preference && scope && scopeHasPreferencePrincipal(*scope, *preference) &&
      (!attempt || scopeHasAttemptPrincipal(*scope, *attempt)) && (!state || scopeHasStatePrincipal(*scope, *state))) {
    scope_ = scope;
    preference_ = preference;
    scopeAdopted_ = true;
    loaded_ = true;
    co_await disableCore(true);
    co_return;
  }
  cancelTokenObservation();
  cancelRetryTimer();
  if (scope) {
    scope_ = scope;
    const Status status = co_await transport_.status();
    validateStatus(status);
    if (attempt) co_await attempts_.completeExact(*attempt);
    if (state) co_await states_.deleteExact(*state);
    if (status.registered()) {
      Attempt revoke =
          co_await loadOrCreateAttempt(MotionPushRegistrationOperation::revoke, status.revision(), std::nullopt);
      // The record of another account is gone; the receipt is not kept for this one either.
      const qint64 expected = revoke.intent().expectedRevision;
      std::optional<Receipt> receipt;
      std::exception_ptr failure;
      try {
        receipt = co_await transport_.revoke(expected, revoke.idempotencyKey());
        receipt->validateFor(expected, ControlPlaneMotionPushOperation::revoke);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) failCoordinator(CoordinatorFailure::recoveryRequired);
      co_await attempts_.completeExact(revoke);
    }
  }
  co_await port_.stopRegistration();
  registrationStarted_ = false;
  if (std::optional<Attempt> left = co_await attempts_.load()) co_await attempts_.completeExact(*left);
  co_await deleteStateIfAny();
  co_await preferences_.resetForRecovery(preference);
  scope_ = scope;
  preference_.reset();
  scopeAdopted_ = true;
  loaded_ = true;
  retryCount_ = 0;
  co_await emitCleanPlatformState();
}

QCoro::Task<> MotionPushRegistrationCoordinator::repairMissingPreferenceLatch() {
  MotionPushPreferenceLoadResult result = co_await preferences_.load();
  if (result.state != MotionPushPreferenceLoadState::recoveryRequired ||
      result.recoveryReason != MotionPushPreferenceRecoveryReason::securePresentLatchMissing) {
    co_return;
  }
  co_await latch_.storeEnabled();
  result = co_await preferences_.load();
  if (result.state != MotionPushPreferenceLoadState::available) failCoordinator(CoordinatorFailure::recoveryRequired);
}

QCoro::Task<> MotionPushRegistrationCoordinator::retryNow() {
  return serialize([this]() -> QCoro::Task<> {
    cancelRetryTimer();
    co_await runGuarded([this]() -> QCoro::Task<> {
      if (snapshot_.phase == Phase::recoveryRequired) co_await repairMissingPreferenceLatch();
      co_await loadAndDrive(true);
    });
    if (snapshot_.phase == Phase::recoveryRequired) failCoordinator(CoordinatorFailure::recoveryRequired);
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::resetCorruptStateFromUserAction() {
  return serialize([this]() -> QCoro::Task<> {
    if (snapshot_.phase != Phase::recoveryRequired || snapshot_.issue != Issue::durableStateCorrupt) {
      failCoordinator(CoordinatorFailure::recoveryRequired);
    }
    co_await runGuarded([this] { return resetCorruptStateCore(); });
    if (snapshot_.phase == Phase::recoveryRequired) failCoordinator(CoordinatorFailure::recoveryRequired);
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::resetCorruptStateCore() {
  throwIfClosed();
  cancelTokenObservation();
  cancelRetryTimer();
  auto purgingAttempt = purgedWhenUnreadable<MotionPushRegistrationAttemptException>(
      attempts_, MotionPushRegistrationAttemptFailure::storedRecordCorrupt);
  const bool attemptPurged = co_await std::move(purgingAttempt);
  auto purgingState = purgedWhenUnreadable<MotionPushRegistrationStateException>(
      states_, MotionPushRegistrationStateFailure::storedRecordCorrupt);
  const bool statePurged = co_await std::move(purgingState);
  if (!attemptPurged && !statePurged) failCoordinator(CoordinatorFailure::recoveryRequired);
  retryCount_ = 0;
  co_await loadAndDrive(true);
}

QCoro::Task<> MotionPushRegistrationCoordinator::prepareForLogout() {
  return serialize([this]() -> QCoro::Task<> {
    co_await runGuarded([this]() -> QCoro::Task<> {
      if (!loaded_) co_await loadAndDrive(true, false);
      if (snapshot_.phase != Phase::recoveryRequired) co_await disableCore(true);
    });
    const Phase phase = snapshot_.phase;
    if (preference_ || phase == Phase::cleanupPending || phase == Phase::retryScheduled ||
        phase == Phase::recoveryRequired) {
      failCoordinator(CoordinatorFailure::cleanupPending);
    }
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::quiesceForAccountDeletion() {
  return serialize([this]() -> QCoro::Task<> {
    cancelTokenObservation();
    cancelRetryTimer();
    quiesced_ = true;
    emitSnapshot(Phase::accountDeletionQuiesced, wantedState());
    co_return;
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::resumeAfterCancelledAccountDeletion() {
  return serialize([this] {
    return runGuarded([this]() -> QCoro::Task<> {
      quiesced_ = false;
      co_await loadAndDrive(true);
    });
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::completeAccountDeletionCleanupAfterServerConfirmation() {
  return serialize([this]() -> QCoro::Task<> {
    if (!quiesced_) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
    co_await runGuarded([this]() -> QCoro::Task<> {
      co_await port_.stopRegistration();
      registrationStarted_ = false;
      retryCount_ = 0;
      emitSnapshot(Phase::accountDeletionQuiesced, wantedState());
    });
    if (snapshot_.phase == Phase::recoveryRequired) failCoordinator(CoordinatorFailure::cleanupPending);
  });
}

QCoro::Task<> MotionPushRegistrationCoordinator::clearLatchAfterVerifiedAccountDeletionSecureErase(
    SecretStore *verifiedReads) {
  return serialize([this, verifiedReads]() -> QCoro::Task<> {
    if (!quiesced_) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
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
  co_await port_.stopRegistration();
  registrationStarted_ = false;
  // Under a verification the records are read back through its lease, with vaults of their own over it.
  std::optional<MotionPushPreferenceVault> leasedPreferences;
  std::optional<MotionPushRegistrationAttemptVault> leasedAttempts;
  std::optional<MotionPushRegistrationStateVault> leasedStates;
  if (verifiedReads) {
    leasedPreferences.emplace(*verifiedReads, latch_);
    leasedAttempts.emplace(*verifiedReads);
    leasedStates.emplace(*verifiedReads);
  }
  MotionPushPreferenceVault &preferences = leasedPreferences ? *leasedPreferences : preferences_;
  MotionPushRegistrationAttemptVault &attempts = leasedAttempts ? *leasedAttempts : attempts_;
  MotionPushRegistrationStateVault &states = leasedStates ? *leasedStates : states_;
  const MotionPushPreferenceLoadResult preference = co_await preferences.load();
  const std::optional<Attempt> attempt = co_await attempts.load();
  const std::optional<StateRecord> state = co_await states.load();
  const bool preferenceGone =
      preference.state == MotionPushPreferenceLoadState::absent ||
      (preference.state == MotionPushPreferenceLoadState::recoveryRequired &&
       preference.recoveryReason == MotionPushPreferenceRecoveryReason::latchEnabledSecureMissing);
  if (attempt || state || !preferenceGone) failCoordinator(CoordinatorFailure::accountDeletionEraseUnconfirmed);
  co_await latch_.clear();
  if ((co_await preferences.load()).state != MotionPushPreferenceLoadState::absent) {
    failCoordinator(CoordinatorFailure::accountDeletionEraseUnconfirmed);
  }
  preference_.reset();
  scope_.reset();
  quiesced_ = false;
  retryCount_ = 0;
  co_await emitCleanPlatformState();
}

QCoro::Task<> MotionPushRegistrationCoordinator::close() {
  auto closing = serialize(
      [this]() -> QCoro::Task<> {
        if (closed_) co_return;
        cancelRetryTimer();
        closed_ = true;
        cancelTokenObservation();
        emitSnapshot(Phase::closed, wantedState());
        streamClosed_ = true;
        co_return;
      },
      true);
  co_await std::move(closing);
  // Work queued behind close() (a late endpoint event) only finds the coordinator closed.
  co_await chain_.drainUntilIdle();
}

}  // namespace qf
