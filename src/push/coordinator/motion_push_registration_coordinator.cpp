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

QCoro::Task<std::optional<MotionPushRegistrationScope>> loadMotionPushRegistrationScope(
    AccountSessionVault &sessions, AccountDeviceIdentityRepository &identities) {
  const std::optional<AccountSession> session = co_await sessions.load();
  if (!session) co_return std::nullopt;
  const std::optional<AccountDeviceIdentity> identity = co_await identities.loadExisting();
  if (!identity) co_return std::nullopt;
  co_return MotionPushRegistrationScope(session->accountId(), session->deviceKeyId(), session->accountAuthRevision(),
                                        identity->fingerprintSha256());
}

MotionPushRegistrationCoordinator::MotionPushRegistrationCoordinator(
    PlatformPushPort &port, MotionPushRegistrationTransport &transport, MotionPushPreferenceVault &preferences,
    MotionPushOptInLatch &latch, MotionPushRegistrationAttemptVault &attempts, MotionPushRegistrationStateVault &states,
    ScopeLoader scopeLoader, Options options, QObject *parent)
    : QObject(parent),
      port_(port),
      transport_(transport),
      preferences_(preferences),
      latch_(latch),
      attempts_(attempts),
      states_(states),
      scopeLoader_(std::move(scopeLoader)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = wallClockEpochMs;
  if (!options_.retryableFailure) options_.retryableFailure = defaultRetryable;
  if (!options_.retryTimerFactory) options_.retryTimerFactory = makePlatformMotionPushRetryTimer;
  if (!options_.jitterSource) options_.jitterSource = secureUniformJitter;
}

MotionPushRegistrationCoordinator::~MotionPushRegistrationCoordinator() {
  if (retryTimer_) retryTimer_->cancel();
  QObject::disconnect(tokenConnection_);
  QObject::disconnect(tokenErrorConnection_);
}

// --- Serialisation and the guard ---

QCoro::Task<> MotionPushRegistrationCoordinator::serialize(std::function<QCoro::Task<>()> operation,
                                                           bool allowAfterClose) {
  return chain_.run([this, operation = std::move(operation), allowAfterClose]() -> QCoro::Task<> {
    if (closed_ && !allowAfterClose) failCoordinator(CoordinatorFailure::closed);
    co_await operation();
  });
}

void MotionPushRegistrationCoordinator::startInBackground(std::function<QCoro::Task<>()> operation) {
  // Runs on the chain; its outcome is the snapshot. close() drains the chain before it returns.
  (void)SharedOperation<>::start([this, operation = std::move(operation)] { return serialize(operation); });
}

QCoro::Task<> MotionPushRegistrationCoordinator::runGuarded(std::function<QCoro::Task<>()> work) {
  std::exception_ptr failure;
  try {
    co_await work();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await handleGuardFailure(failure);
}

QCoro::Task<> MotionPushRegistrationCoordinator::handleGuardFailure(std::exception_ptr failure) {
  enum class Action { storageRetry, recovery, passOn, apiRetry, authEpoch };
  Action action = Action::recovery;
  Issue issue = Issue::durableStateInvalid;
  std::optional<std::chrono::seconds> retryAfter;
  try {
    std::rethrow_exception(failure);
  } catch (const MotionPushRegistrationStateException &state) {
    if (state.failure() == MotionPushRegistrationStateFailure::secureStorageUnavailable) action = Action::storageRetry;
    if (state.failure() == MotionPushRegistrationStateFailure::storedRecordCorrupt) issue = Issue::durableStateCorrupt;
  } catch (const MotionPushRegistrationAttemptException &attempt) {
    if (attempt.failure() == MotionPushRegistrationAttemptFailure::secureStorageUnavailable) {
      action = Action::storageRetry;
    }
    if (attempt.failure() == MotionPushRegistrationAttemptFailure::storedRecordCorrupt) {
      issue = Issue::durableStateCorrupt;
    }
  } catch (const MotionPushPreferenceException &preference) {
    if (preference.failure() == MotionPushPreferenceFailure::secureStorageUnavailable) action = Action::storageRetry;
    issue = Issue::preferenceRecoveryRequired;
  } catch (const MotionPushOptInLatchException &) {
    issue = Issue::preferenceRecoveryRequired;
  } catch (const MotionPushRegistrationCoordinatorException &coordinator) {
    if (coordinator.failure() == CoordinatorFailure::closed ||
        coordinator.failure() == CoordinatorFailure::accountDeletionNotQuiesced) {
      action = Action::passOn;
    }
  } catch (const ControlPlaneMotionPushApiException &) {
    if (options_.retryableFailure(failure)) {
      action = Action::apiRetry;
      retryAfter = retryableApiFailure(failure, options_.retryableFailure).value_or(std::nullopt);
    } else {
      issue = Issue::serviceRejected;
    }
  } catch (const ControlPlaneProtocolException &protocol) {
    if (protocol.code() == "motion_push_auth_epoch_changed") {
      action = Action::authEpoch;
    } else {
      issue = Issue::serviceRejected;
    }
  } catch (...) {
  }

  if (action == Action::passOn) std::rethrow_exception(failure);
  if (action == Action::authEpoch) {
    bool reloaded = true;
    try {
      co_await loadAndDrive(true);
    } catch (...) {
      reloaded = false;
    }
    if (!reloaded) enterRecovery(Issue::authenticationEpochChanged);
    co_return;
  }
  try {
    if (action == Action::storageRetry) {
      scheduleEphemeralRetry(Issue::secureStorageUnavailable, Phase::retryScheduled);
    } else if (action == Action::apiRetry) {
      scheduleEphemeralRetry(Issue::transientFailure,
                             wantedState().value_or(false) ? Phase::retryScheduled : Phase::cleanupPending, retryAfter);
    } else {
      enterRecovery(issue);
    }
  } catch (...) {
    enterRecovery(Issue::durableStateInvalid);
  }
}

// --- Snapshot and small helpers ---

void MotionPushRegistrationCoordinator::emitSnapshot(Phase phase, std::optional<bool> wanted,
                                                     std::optional<AuthStatus> status, std::optional<Issue> issue,
                                                     qint64 retryCount, std::optional<qint64> nextRetryAt) {
  snapshot_ = MotionPushRegistrationSnapshot{phase, wanted, status, issue, retryCount, nextRetryAt};
  if (!streamClosed_) emit snapshotChanged(snapshot_);
}

std::optional<bool> MotionPushRegistrationCoordinator::wantedState() const {
  if (!preference_) return std::nullopt;
  return preference_->desiredEnabled();
}

qint64 MotionPushRegistrationCoordinator::now() const {
  const qint64 value = options_.clock();
  if (value <= 0) failCoordinator(CoordinatorFailure::recoveryRequired);
  return value;
}

void MotionPushRegistrationCoordinator::throwIfClosed() const {
  if (closed_) failCoordinator(CoordinatorFailure::closed);
}

void MotionPushRegistrationCoordinator::enterRecovery(Issue issue) {
  cancelRetryTimer();
  registrationStarted_ = false;
  detachTokenObservation();
  emitSnapshot(Phase::recoveryRequired, wantedState(), std::nullopt, issue);
}

// --- Load and drive ---

QCoro::Task<> MotionPushRegistrationCoordinator::loadAndDrive(bool force, bool drive) {
  throwIfClosed();
  scopeAdopted_ = false;
  if (quiesced_) {
    emitSnapshot(Phase::accountDeletionQuiesced, wantedState());
    co_return;
  }
  loaded_ = true;
  const MotionPushPreferenceLoadResult preference = co_await preferences_.load();
  std::optional<Attempt> attempt = co_await attempts_.load();
  std::optional<StateRecord> state = co_await states_.load();
  const std::optional<MotionPushRegistrationScope> scope = co_await scopeLoader_();

  if (preference.state == MotionPushPreferenceLoadState::recoveryRequired) {
    enterRecovery(Issue::preferenceRecoveryRequired);
    co_return;
  }
  if (preference.state == MotionPushPreferenceLoadState::absent) {
    if (attempt || state) {
      enterRecovery(Issue::durableStateInvalid);
      co_return;
    }
    cancelTokenObservation();
    cancelRetryTimer();
    scope_ = scope;
    preference_.reset();
    scopeAdopted_ = true;
    const std::optional<AuthStatus> status = co_await readAuthorizationStatusForReconciliation();
    if (status) {
      emitSnapshot(*status == AuthStatus::unsupported ? Phase::unsupported : Phase::disabled, false, status);
    }
    co_return;
  }
  const MotionPushPreference &stored = *preference.preference;
  if (!scope) {
    enterRecovery(Issue::noActiveScope);
    co_return;
  }
  if (!scopeHasPreferencePrincipal(*scope, stored) || (attempt && !scopeHasAttemptPrincipal(*scope, *attempt)) ||
      (state && !scopeHasStatePrincipal(*scope, *state))) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  if (attempt && attempt->intent().accountAuthRevision != scope->accountAuthRevision()) {
    co_await attempts_.completeExact(*attempt);
    force = true;
  }
  if (state && state->accountAuthRevision() != scope->accountAuthRevision()) {
    co_await states_.deleteExact(*state);
    force = true;
  }
  scope_ = scope;
  preference_ = stored;
  scopeAdopted_ = true;
  if (!drive) co_return;
  if (stored.desiredEnabled()) {
    co_await driveEnabled(force);
  } else {
    co_await disableCore(force);
  }
}

QCoro::Task<std::optional<PlatformPushAuthorizationStatus>>
MotionPushRegistrationCoordinator::readAuthorizationStatusForReconciliation() {
  bool failed = false;
  std::optional<AuthStatus> status;
  try {
    status = co_await port_.authorizationStatus();
  } catch (...) {
    failed = true;
  }
  if (failed) {
    scheduleEphemeralRetry(Issue::authorizationUnavailable, Phase::retryScheduled);
    co_return std::nullopt;
  }
  co_return status;
}

QCoro::Task<> MotionPushRegistrationCoordinator::emitCleanPlatformState() {
  std::optional<AuthStatus> status;
  try {
    status = co_await port_.authorizationStatus();
  } catch (...) {
  }
  if (!status) {
    emitSnapshot(Phase::disabled, false, std::nullopt, Issue::authorizationUnavailable);
    co_return;
  }
  emitSnapshot(*status == AuthStatus::unsupported ? Phase::unsupported : Phase::disabled, false, status);
}

// --- The enabling drive ---

QCoro::Task<> MotionPushRegistrationCoordinator::driveEnabled(bool force) {
  if (!scope_ || !preference_ || !preference_->desiredEnabled()) {
    enterRecovery(Issue::durableStateInvalid);
    co_return;
  }
  const std::optional<AuthStatus> read = co_await readAuthorizationStatusForReconciliation();
  if (!read) co_return;
  const AuthStatus status = *read;
  if (status == AuthStatus::unsupported) {
    cancelTokenObservation();
    registrationStarted_ = false;
    emitSnapshot(Phase::unsupported, true, status);
    co_return;
  }
  if (!isAuthorized(status)) {
    cancelTokenObservation();
    registrationStarted_ = false;
    emitSnapshot(status == AuthStatus::denied ? Phase::authorizationDenied : Phase::authorizationRequired, true,
                 status);
    co_return;
  }
  ensureTokenObservation();

  std::optional<PlatformPushToken> token;
  std::exception_ptr endpointFailure;
  try {
    if (!registrationStarted_) {
      token = co_await port_.startRegistration();
      registrationStarted_ = true;
    }
    if (!token) token = co_await port_.currentToken();
  } catch (...) {
    endpointFailure = std::current_exception();
  }
  if (endpointFailure) {
    const std::string code = platformCode(endpointFailure);
    if (code == "notification_permission_required") {
      registrationStarted_ = false;
      emitSnapshot(Phase::authorizationDenied, true, AuthStatus::denied);
    } else if (code == "native_push_unsupported") {
      cancelTokenObservation();
      registrationStarted_ = false;
      emitSnapshot(Phase::unsupported, true, AuthStatus::unsupported);
    } else if (code == "invalid_arguments" || code == "native_push_closed") {
      enterRecovery(Issue::serviceRejected);
    } else {
      scheduleEphemeralRetry(Issue::endpointUnavailable, Phase::retryScheduled);
    }
    co_return;
  }
  if (!token) {
    emitSnapshot(Phase::waitingForEndpoint, true, status);
    co_return;
  }

  std::optional<Attempt> attempt = co_await attempts_.load();
  if (attempt && !scopeMatchesAttempt(*scope_, *attempt)) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  std::optional<StateRecord> state = co_await states_.load();
  if (state && !scopeMatchesState(*scope_, *state)) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  const bool settled = !attempt && state && state->remoteState() == MotionPushRemoteRegistrationState::active &&
                       stateMatchesEndpoint(*state, *token);
  if (settled && !force) {
    cancelRetryTimer();
    retryCount_ = 0;
    emitSnapshot(Phase::enabled, true, status);
    co_return;
  }

  std::optional<Status> serverStatus;
  bool recoveredRevoke = false;
  if (attempt) {
    const auto &intent = attempt->intent();
    const bool stale =
        attempt->operation() == MotionPushRegistrationOperation::upsert &&
        (!intent.endpoint || !token->hasExactEndpointTokenDigest(intent.endpoint->endpointTokenDigestSha256));
    if (!force && !stale && now() < attempt->nextEligibleAtEpochMs()) {
      scheduleAttemptRetry(*attempt);
      co_return;
    }
    if (attempt->operation() == MotionPushRegistrationOperation::revoke) {
      std::optional<Status> recovered = co_await recoverRevokeAttempt(*attempt);
      if (!recovered) co_return;
      serverStatus = std::move(recovered);
      recoveredRevoke = true;
    } else {
      std::optional<Reconciliation> recovered = co_await recoverUpsertAttempt(*token, *attempt);
      if (!recovered) co_return;
      if (recovered->matchesCurrentEndpoint()) {
        cancelRetryTimer();
        retryCount_ = 0;
        emitSnapshot(Phase::enabled, true, status);
        co_return;
      }
      serverStatus = recovered->status();
    }
  }

  if (!attempt || (serverStatus && serverStatus->registered())) {
    std::optional<Reconciliation> reconciliation;
    std::exception_ptr failure;
    try {
      reconciliation = co_await transport_.reconcile(*token);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (const auto retryAfter = retryableApiFailure(failure, options_.retryableFailure)) {
        scheduleEphemeralRetry(Issue::transientFailure, settled ? Phase::enabled : Phase::retryScheduled, *retryAfter);
        co_return;
      }
      std::rethrow_exception(failure);
    }
    reconciliation->validateFor(*token);
    validateStatus(reconciliation->status());
    if (reconciliation->matchesCurrentEndpoint()) {
      co_await persistObservedStatus(reconciliation->status(), token);
      cancelRetryTimer();
      retryCount_ = 0;
      emitSnapshot(Phase::enabled, true, status);
      co_return;
    }
    co_await persistObservedStatus(reconciliation->status(), std::nullopt);
    serverStatus = reconciliation->status();
  } else if (recoveredRevoke) {
    co_await persistObservedStatus(*serverStatus, std::nullopt);
  }

  Attempt upsert =
      co_await loadOrCreateAttempt(MotionPushRegistrationOperation::upsert, serverStatus->revision(), token);
  emitSnapshot(Phase::registering, true, status);
  co_await performUpsert(*token, std::move(upsert), status);
}

QCoro::Task<MotionPushRegistrationAttemptRecord> MotionPushRegistrationCoordinator::loadOrCreateAttempt(
    MotionPushRegistrationOperation operation, qint64 expectedRevision, const std::optional<PlatformPushToken> &token) {
  std::optional<MotionPushAttemptIntent::Endpoint> endpoint;
  if (token) {
    endpoint = MotionPushAttemptIntent::Endpoint{token->provider(), token->environment(), token->appId(),
                                                 token->endpointTokenDigestSha256()};
  }
  MotionPushAttemptIntent intent(operation, scope_->accountId(), scope_->deviceKeyId(),
                                 scope_->deviceFingerprintSha256(), scope_->accountAuthRevision(), expectedRevision,
                                 std::move(endpoint));
  co_return co_await attempts_.loadOrCreate(std::move(intent));
}

QCoro::Task<std::optional<ControlPlaneMotionPushEndpointReconciliation>>
MotionPushRegistrationCoordinator::recoverUpsertAttempt(const PlatformPushToken &token, Attempt attempt) {
  std::optional<Reconciliation> reconciliation;
  std::exception_ptr failure;
  try {
    reconciliation = co_await transport_.reconcile(token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (const auto retryAfter = retryableApiFailure(failure, options_.retryableFailure)) {
      co_await persistAttemptRetry(attempt, true, *retryAfter);
      co_return std::nullopt;
    }
    std::rethrow_exception(failure);
  }
  reconciliation->validateFor(token);
  validateStatus(reconciliation->status());
  if (reconciliation->status().revision() < attempt.intent().expectedRevision) {
    throw ControlPlaneProtocolException("motion_push_reconciliation_revision_rollback");
  }
  co_await persistObservedStatus(reconciliation->status(),
                                 reconciliation->matchesCurrentEndpoint() ? std::optional(token) : std::nullopt);
  co_await attempts_.completeExact(attempt);
  co_return reconciliation;
}

QCoro::Task<std::optional<ControlPlaneMotionPushRegistrationStatus>>
MotionPushRegistrationCoordinator::recoverRevokeAttempt(Attempt attempt) {
  std::optional<Status> status;
  std::exception_ptr failure;
  try {
    status = co_await transport_.status();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (const auto retryAfter = retryableApiFailure(failure, options_.retryableFailure)) {
      co_await persistAttemptRetry(attempt, wantedState().value_or(false), *retryAfter);
      co_return std::nullopt;
    }
    std::rethrow_exception(failure);
  }
  validateStatus(*status);
  if (status->revision() < attempt.intent().expectedRevision) {
    throw ControlPlaneProtocolException("motion_push_reconciliation_revision_rollback");
  }
  co_await persistObservedStatus(*status, std::nullopt);
  co_await attempts_.completeExact(attempt);
  co_return status;
}

QCoro::Task<> MotionPushRegistrationCoordinator::performUpsert(PlatformPushToken token, Attempt attempt,
                                                               AuthStatus status) {
  const qint64 expected = attempt.intent().expectedRevision;
  std::optional<Receipt> receipt;
  std::exception_ptr failure;
  try {
    receipt = co_await transport_.upsert(token, expected, attempt.idempotencyKey());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isRevisionConflict(failure)) {
      co_await attempts_.completeExact(attempt);
      co_await deleteStateIfAny();
      scheduleEphemeralRetry(Issue::transientFailure, Phase::retryScheduled);
      co_return;
    }
    if (const auto retryAfter = retryableApiFailure(failure, options_.retryableFailure)) {
      co_await persistAttemptRetry(attempt, true, *retryAfter);
      co_return;
    }
    std::rethrow_exception(failure);
  }
  receipt->validateFor(expected, ControlPlaneMotionPushOperation::upsert);
  if (receipt->state() != RemoteState::active)
    throw ControlPlaneProtocolException("motion_push_receipt_binding_mismatch");
  co_await persistReceipt(*receipt, attempt, token);
  co_await attempts_.completeExact(attempt);
  cancelRetryTimer();
  retryCount_ = 0;
  emitSnapshot(Phase::enabled, true, status);
}

QCoro::Task<bool> MotionPushRegistrationCoordinator::performRevoke(Attempt attempt) {
  const qint64 expected = attempt.intent().expectedRevision;
  std::optional<Receipt> receipt;
  std::exception_ptr failure;
  try {
    receipt = co_await transport_.revoke(expected, attempt.idempotencyKey());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isRevisionConflict(failure)) {
      co_await attempts_.completeExact(attempt);
      co_await deleteStateIfAny();
      scheduleEphemeralRetry(Issue::cleanupPending, Phase::cleanupPending);
      co_return false;
    }
    if (const auto retryAfter = retryableApiFailure(failure, options_.retryableFailure)) {
      co_await persistAttemptRetry(attempt, false, *retryAfter);
      co_return false;
    }
    std::rethrow_exception(failure);
  }
  receipt->validateFor(expected, ControlPlaneMotionPushOperation::revoke);
  if (receipt->state() != RemoteState::revoked) {
    throw ControlPlaneProtocolException("motion_push_receipt_binding_mismatch");
  }
  co_await persistReceipt(*receipt, attempt, std::nullopt);
  co_await attempts_.completeExact(attempt);
  co_return true;
}

QCoro::Task<> MotionPushRegistrationCoordinator::deleteStateIfAny() {
  const std::optional<StateRecord> state = co_await states_.load();
  if (state) co_await states_.deleteExact(*state);
}

QCoro::Task<> MotionPushRegistrationCoordinator::persistReceipt(const Receipt &receipt, const Attempt &attempt,
                                                                const std::optional<PlatformPushToken> &endpoint) {
  const QByteArray completionDigest = sha256(attempt.idempotencyKey());
  const qint64 completedAt = receipt.completedAtEpochMs();
  const std::optional<StateRecord> stored = co_await states_.load();
  const qint64 observed = std::max({now(), completedAt, stored ? stored->observedAtEpochMs() : qint64{1}});
  const auto remote = receipt.operation() == ControlPlaneMotionPushOperation::upsert
                          ? MotionPushRemoteRegistrationState::active
                          : MotionPushRemoteRegistrationState::revoked;
  StateRecord record(scope_->accountId(), scope_->deviceKeyId(), scope_->accountAuthRevision(), remote,
                     receipt.revision(), stateEndpointOf(endpoint), observed,
                     StateRecord::Completion{completedAt, completionDigest}, scope_->deviceFingerprintSha256());
  co_await states_.replace(std::move(record));
}

QCoro::Task<> MotionPushRegistrationCoordinator::persistObservedStatus(
    const Status &status, const std::optional<PlatformPushToken> &endpoint) {
  validateStatus(status);
  const std::optional<StateRecord> stored = co_await states_.load();
  if (stored && !scopeMatchesState(*scope_, *stored)) failCoordinator(CoordinatorFailure::recoveryRequired);
  if (stored && stored->revision() > status.revision()) {
    throw ControlPlaneProtocolException("motion_push_registration_revision_rollback");
  }
  if (status.registered() && !endpoint) co_return;
  const qint64 current = now();
  const qint64 observed = std::max(
      {current, status.updatedAtEpochMs().value_or(current), stored ? stored->observedAtEpochMs() : qint64{1}});
  const MotionPushRemoteRegistrationState remote = remoteStateOf(status.state());
  std::optional<StateRecord::Completion> completion;
  if (stored && stored->revision() == status.revision() && remote != MotionPushRemoteRegistrationState::absent &&
      stored->completedAtEpochMs()) {
    completion = StateRecord::Completion{*stored->completedAtEpochMs(), stored->completionIdempotencyKeyDigestSha256()};
  }
  StateRecord record(scope_->accountId(), scope_->deviceKeyId(), scope_->accountAuthRevision(), remote,
                     status.revision(), stateEndpointOf(endpoint), observed, std::move(completion),
                     scope_->deviceFingerprintSha256());
  co_await states_.replace(std::move(record));
}

qint64 MotionPushRegistrationCoordinator::nextPreferenceTimestamp(
    const std::optional<MotionPushPreference> &previous) const {
  const qint64 current = now();
  if (!previous || previous->updatedAtEpochMs() < current) return current;
  if (previous->updatedAtEpochMs() == kMaxInt64) failCoordinator(CoordinatorFailure::recoveryRequired);
  return previous->updatedAtEpochMs() + 1;
}

QCoro::Task<> MotionPushRegistrationCoordinator::storeAdoptedPreference(bool desiredEnabled) {
  MotionPushPreference next(scope_->accountId(), scope_->deviceKeyId(), desiredEnabled,
                            nextPreferenceTimestamp(preference_), scope_->deviceFingerprintSha256());
  co_await preferences_.store(next);
  preference_ = std::move(next);
}

// --- The disabling path ---

QCoro::Task<> MotionPushRegistrationCoordinator::disableCore(bool force) {
  throwIfClosed();
  if (quiesced_) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
  if (!loaded_) {
    co_await loadAndDrive(force, false);
    if (snapshot_.phase == Phase::recoveryRequired) co_return;
  }
  if (!preference_) {
    co_await emitCleanPlatformState();
    co_return;
  }
  if (!scopeAdopted_ || !scope_ || !scopeHasPreferencePrincipal(*scope_, *preference_)) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  if (preference_->desiredEnabled()) {
    MotionPushPreference next(preference_->accountId(), preference_->deviceKeyId(), false,
                              nextPreferenceTimestamp(preference_), preference_->deviceFingerprintSha256());
    co_await preferences_.store(next);
    preference_ = std::move(next);
  }
  cancelTokenObservation();
  cancelRetryTimer();
  emitSnapshot(Phase::disabling, false);

  std::optional<Attempt> attempt = co_await attempts_.load();
  if (attempt && !scopeMatchesAttempt(*scope_, *attempt)) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  if (attempt && !force && now() < attempt->nextEligibleAtEpochMs()) {
    scheduleAttemptRetry(*attempt);
    co_return;
  }
  std::optional<Status> serverStatus;
  if (!attempt) {
    const std::optional<StateRecord> state = co_await states_.load();
    if (state && !scopeMatchesState(*scope_, *state)) {
      enterRecovery(Issue::scopeMismatch);
      co_return;
    }
    if (state && state->remoteState() == MotionPushRemoteRegistrationState::active) {
      Attempt revoke =
          co_await loadOrCreateAttempt(MotionPushRegistrationOperation::revoke, state->revision(), std::nullopt);
      if (!co_await performRevoke(std::move(revoke))) co_return;
    } else {
      std::exception_ptr failure;
      try {
        serverStatus = co_await transport_.status();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (const auto retryAfter = retryableApiFailure(failure, options_.retryableFailure)) {
          scheduleEphemeralRetry(Issue::cleanupPending, Phase::cleanupPending, *retryAfter);
          co_return;
        }
        std::rethrow_exception(failure);
      }
      validateStatus(*serverStatus);
    }
  } else {
    std::exception_ptr failure;
    try {
      serverStatus = co_await transport_.status();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (const auto retryAfter = retryableApiFailure(failure, options_.retryableFailure)) {
        co_await persistAttemptRetry(*attempt, false, *retryAfter);
        co_return;
      }
      std::rethrow_exception(failure);
    }
    validateStatus(*serverStatus);
    if (serverStatus->revision() < attempt->intent().expectedRevision) {
      throw ControlPlaneProtocolException("motion_push_reconciliation_revision_rollback");
    }
    co_await persistObservedStatus(*serverStatus, std::nullopt);
    co_await attempts_.completeExact(*attempt);
  }
  if (serverStatus) {
    if (serverStatus->registered()) {
      Attempt revoke =
          co_await loadOrCreateAttempt(MotionPushRegistrationOperation::revoke, serverStatus->revision(), std::nullopt);
      if (!co_await performRevoke(std::move(revoke))) co_return;
    } else {
      co_await persistObservedStatus(*serverStatus, std::nullopt);
    }
  }
  bool stopped = true;
  try {
    co_await port_.stopRegistration();
  } catch (...) {
    stopped = false;
  }
  if (!stopped) {
    scheduleEphemeralRetry(Issue::cleanupPending, Phase::cleanupPending);
    co_return;
  }
  registrationStarted_ = false;
  if (co_await attempts_.load()) {
    enterRecovery(Issue::durableStateInvalid);
    co_return;
  }
  co_await deleteStateIfAny();
  const MotionPushPreferenceLoadResult reread = co_await preferences_.load();
  if (reread.state == MotionPushPreferenceLoadState::available && !reread.preference->desiredEnabled() &&
      reread.preference->hasExactValue(*preference_)) {
    co_await preferences_.deleteExact(*reread.preference);
    preference_.reset();
    cancelRetryTimer();
    retryCount_ = 0;
    co_await emitCleanPlatformState();
    co_return;
  }
  enterRecovery(Issue::durableStateInvalid);
}

}  // namespace qf
