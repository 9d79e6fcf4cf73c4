/*
 * Brings the push registration into line with the stored preference. A load reads preference,
 * attempt, state and scope, checks that they belong together, adopts them into session_ and then
 * drives either enabling or disabling. Operations passed to serialize take turns on one chain, and
 * runGuarded turns most escaping failures into a retry, a reload or the recovery phase. A step
 * that returns nothing or false has already published or scheduled the outcome, so its caller must
 * simply stop. Local records are written in an order that lets an interrupted run be resumed by
 * the next load.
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

QCoro::Task<std::optional<MotionPushRegistrationScope>> loadMotionPushRegistrationScope(
    AccountSessionVault &sessions, AccountDeviceIdentityRepository &identities) {
  const std::optional<AccountSession> session = co_await sessions.load();
  // Without a session the identity is not read at all. A missing scope is an error for
  // loadAndDrive only when a preference is stored; it then reports noActiveScope.
  if (!session) co_return std::nullopt;
  const std::optional<AccountDeviceIdentity> identity = co_await identities.loadExisting();
  if (!identity) co_return std::nullopt;
  co_return MotionPushRegistrationScope(session->accountId(), session->deviceKeyId(), session->accountAuthRevision(),
                                        identity->fingerprintSha256());
}

// Members are built in declaration order: retries_ takes session_, and exchange_ takes both, so
// the class must keep declaring them in this sequence. The callbacks capture this, which ties them
// to the coordinator's lifetime.
MotionPushRegistrationCoordinator::MotionPushRegistrationCoordinator(
    PlatformPushPort &port, MotionPushRegistrationTransport &transport, MotionPushPreferenceVault &preferences,
    MotionPushOptInLatch &latch, MotionPushRegistrationAttemptVault &attempts, MotionPushRegistrationStateVault &states,
    ScopeLoader scopeLoader, Options options, QObject *parent)
    : QObject(parent),
      session_(port, transport, preferences, latch, attempts, states, std::move(options),
               [this](const MotionPushRegistrationSnapshot &snapshot) { emit snapshotChanged(snapshot); }),
      retries_(session_, [this] { retryExpired(); }),
      exchange_(session_, retries_),
      scopeLoader_(std::move(scopeLoader)) {}

MotionPushRegistrationCoordinator::~MotionPushRegistrationCoordinator() {
  // Disconnected here, while the members still exist; QObject's own destructor would do it only
  // after they are gone.
  QObject::disconnect(tokenConnection_);
  QObject::disconnect(tokenErrorConnection_);
}

// --- Serialisation and the guard ---

QCoro::Task<> MotionPushRegistrationCoordinator::serialize(std::function<QCoro::Task<>()> operation,
                                                           bool allowAfterClose) {
  // The closed check runs when the operation's turn comes, not when it is queued, so work queued
  // ahead of a close still fails with closed if the close gets there first.
  return chain_.run([this, operation = std::move(operation), allowAfterClose]() -> QCoro::Task<> {
    if (session_.closed && !allowAfterClose) failCoordinator(CoordinatorFailure::closed);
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
    // The failure is carried out of the handler because C++ forbids co_await inside a catch block,
    // and the handling below has to await.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await handleGuardFailure(failure);
}

QCoro::Task<> MotionPushRegistrationCoordinator::handleGuardFailure(std::exception_ptr failure) {
  enum class Action { storageRetry, recovery, passOn, apiRetry, authEpoch };
  // Recovery with durableStateInvalid is the default; the handlers below only change what differs.
  // A corrupt attempt record keeps the action and changes the issue, while unavailable storage
  // changes the action to a retry. An unknown exception type keeps both defaults.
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
    // These two must reach the caller as exceptions. Other coordinator failures end in the
    // recovery phase.
    if (coordinator.failure() == CoordinatorFailure::closed ||
        coordinator.failure() == CoordinatorFailure::accountDeletionNotQuiesced) {
      action = Action::passOn;
    }
  } catch (const ControlPlaneMotionPushApiException &) {
    if (session_.options.retryableFailure(failure)) {
      action = Action::apiRetry;
      // Flattens the nested optional: a Retry-After of 30 s stays 30 s, and a retryable failure
      // without one becomes no delay hint.
      retryAfter = retryableApiFailure(failure, session_.options.retryableFailure).value_or(std::nullopt);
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
      // Loading again fetches the current scope and discards records of an older auth revision. It
      // is called directly and not through runGuarded, so a second epoch change during the reload
      // ends in recovery instead of looping.
      co_await loadAndDrive(true);
    } catch (...) {
      reloaded = false;
    }
    if (!reloaded) enterRecovery(Issue::authenticationEpochChanged);
    co_return;
  }
  try {
    if (action == Action::storageRetry) {
      retries_.scheduleEphemeral(Issue::secureStorageUnavailable, Phase::retryScheduled);
    } else if (action == Action::apiRetry) {
      // The same failure reads differently by intent: a wanted registration is shown as a
      // scheduled retry, an unwanted or undetermined one as a pending clean-up.
      retries_.scheduleEphemeral(Issue::transientFailure,
                                 session_.wantedState().value_or(false) ? Phase::retryScheduled : Phase::cleanupPending,
                                 retryAfter);
    } else {
      enterRecovery(issue);
    }
  } catch (...) {
    enterRecovery(Issue::durableStateInvalid);
  }
}

// --- Snapshot and small helpers ---

void MotionPushRegistrationCoordinator::enterRecovery(Issue issue) {
  // Cancels the retry timer first, so that no pending expiry moves the coordinator out of
  // recovery. Clearing registrationStarted makes the next enabling drive start the platform
  // registration again. The wanted state is still published, so the user's choice stays visible.
  retries_.cancel();
  session_.registrationStarted = false;
  detachTokenObservation();
  session_.emitSnapshot(Phase::recoveryRequired, session_.wantedState(), std::nullopt, issue);
}

// --- Load and drive ---

QCoro::Task<> MotionPushRegistrationCoordinator::loadAndDrive(bool force, bool drive) {
  session_.throwIfClosed();
  // Stays false until every check below has passed; disableCore refuses to work with a scope that
  // was not adopted.
  session_.scopeAdopted = false;
  // While quiesced for account deletion the load publishes the phase and touches no stored record.
  if (session_.quiesced) {
    session_.emitSnapshot(Phase::accountDeletionQuiesced, session_.wantedState());
    co_return;
  }
  session_.loaded = true;
  const MotionPushPreferenceLoadResult preference = co_await session_.preferences.load();
  std::optional<Attempt> attempt = co_await session_.attempts.load();
  std::optional<StateRecord> state = co_await session_.states.load();
  const std::optional<MotionPushRegistrationScope> scope = co_await scopeLoader_();

  if (preference.state == MotionPushPreferenceLoadState::recoveryRequired) {
    enterRecovery(Issue::preferenceRecoveryRequired);
    co_return;
  }
  if (preference.state == MotionPushPreferenceLoadState::absent) {
    // finishDisabling deletes the preference last, so an interrupted clean-up leaves a preference
    // without records, not records without a preference. The latter is therefore treated as
    // invalid.
    if (attempt || state) {
      enterRecovery(Issue::durableStateInvalid);
      co_return;
    }
    cancelTokenObservation();
    retries_.cancel();
    session_.scope = scope;
    session_.preference.reset();
    session_.scopeAdopted = true;
    const std::optional<AuthStatus> status = co_await readAuthorizationStatusForReconciliation();
    // No status means the read failed and its retry is already scheduled, so nothing is published
    // over it.
    if (status) {
      session_.emitSnapshot(*status == AuthStatus::unsupported ? Phase::unsupported : Phase::disabled, false, status);
    }
    co_return;
  }
  const MotionPushPreference &stored = *preference.preference;
  if (!scope) {
    enterRecovery(Issue::noActiveScope);
    co_return;
  }
  // Only account, device key and fingerprint are compared here. A different auth revision is no
  // mismatch and is dealt with next.
  if (!scopeHasPreferencePrincipal(*scope, stored) || (attempt && !scopeHasAttemptPrincipal(*scope, *attempt)) ||
      (state && !scopeHasStatePrincipal(*scope, *state))) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  // A record of the same principal under another auth revision is dropped: with the attempt at
  // revision 4 and the scope at 5, registerEndpoint would otherwise stop with scopeMismatch.
  // Setting force makes the drive ask the server instead of relying on back-off or local state.
  if (attempt && attempt->intent().accountAuthRevision != scope->accountAuthRevision()) {
    co_await session_.attempts.completeExact(*attempt);
    force = true;
  }
  if (state && state->accountAuthRevision() != scope->accountAuthRevision()) {
    co_await session_.states.deleteExact(*state);
    force = true;
  }
  session_.scope = scope;
  session_.preference = stored;
  session_.scopeAdopted = true;
  // disableCore loads with drive off to obtain the adopted scope and preference without being
  // entered a second time.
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
    status = co_await session_.port.authorizationStatus();
  } catch (...) {
    failed = true;
  }
  // A failed read becomes a scheduled retry, and the empty result tells the caller to stop.
  if (failed) {
    retries_.scheduleEphemeral(Issue::authorizationUnavailable, Phase::retryScheduled);
    co_return std::nullopt;
  }
  co_return status;
}

QCoro::Task<> MotionPushRegistrationCoordinator::emitCleanPlatformState() {
  std::optional<AuthStatus> status;
  try {
    status = co_await session_.port.authorizationStatus();
  } catch (...) {
  }
  // Unlike the read used for reconciliation, a failure here schedules no retry: the snapshot says
  // disabled and carries the issue.
  if (!status) {
    session_.emitSnapshot(Phase::disabled, false, std::nullopt, Issue::authorizationUnavailable);
    co_return;
  }
  session_.emitSnapshot(*status == AuthStatus::unsupported ? Phase::unsupported : Phase::disabled, false, status);
}

// --- The enabling drive ---

QCoro::Task<> MotionPushRegistrationCoordinator::driveEnabled(bool force) {
  // Expects a scope and a preference that wants push, as loadAndDrive adopts them; anything else
  // is an inconsistent session.
  if (!session_.scope || !session_.preference || !session_.preference->desiredEnabled()) {
    enterRecovery(Issue::durableStateInvalid);
    co_return;
  }
  const std::optional<AuthStatus> status = co_await readDriveAuthorization();
  if (!status) co_return;
  // Observation begins before the platform registration is started, so a token event raised during
  // the start has a listener.
  ensureTokenObservation();
  std::optional<PlatformPushToken> token = co_await startEndpoint(*status);
  if (!token) co_return;
  co_await registerEndpoint(std::move(*token), *status, force);
}

QCoro::Task<std::optional<PlatformPushAuthorizationStatus>>
MotionPushRegistrationCoordinator::readDriveAuthorization() {
  const std::optional<AuthStatus> status = co_await readAuthorizationStatusForReconciliation();
  if (!status) co_return std::nullopt;
  if (*status == AuthStatus::unsupported) {
    cancelTokenObservation();
    session_.registrationStarted = false;
    session_.emitSnapshot(Phase::unsupported, true, status);
    co_return std::nullopt;
  }
  // Wanted stays true although the drive stops, since the user's choice has not changed. Clearing
  // registrationStarted lets a drive after a later permission grant start the registration anew.
  if (!isAuthorized(*status)) {
    cancelTokenObservation();
    session_.registrationStarted = false;
    session_.emitSnapshot(*status == AuthStatus::denied ? Phase::authorizationDenied : Phase::authorizationRequired,
                          true, status);
    co_return std::nullopt;
  }
  co_return status;
}

QCoro::Task<std::optional<PlatformPushToken>> MotionPushRegistrationCoordinator::startEndpoint(AuthStatus status) {
  std::optional<PlatformPushToken> token;
  std::exception_ptr endpointFailure;
  try {
    // The platform registration is started once and the flag is set only after the call succeeded,
    // so a failed start is repeated by the next drive. If it was started earlier, or the start
    // gave no token, the current token is asked for.
    if (!session_.registrationStarted) {
      token = co_await session_.port.startRegistration();
      session_.registrationStarted = true;
    }
    if (!token) token = co_await session_.port.currentToken();
  } catch (...) {
    endpointFailure = std::current_exception();
  }
  if (endpointFailure) {
    reportEndpointFailure(endpointFailure);
    co_return std::nullopt;
  }
  // No token yet is a normal outcome: the phase is published without a retry, and the empty result
  // ends the drive.
  if (!token) session_.emitSnapshot(Phase::waitingForEndpoint, true, status);
  co_return token;
}

void MotionPushRegistrationCoordinator::reportEndpointFailure(const std::exception_ptr &failure) {
  const std::string code = platformCode(failure);
  // A missing permission is reported as denied, an unsupported platform also ends the observation,
  // and the two codes that lead to recovery are not retried. Whatever else went wrong counts as
  // temporary.
  if (code == "notification_permission_required") {
    session_.registrationStarted = false;
    session_.emitSnapshot(Phase::authorizationDenied, true, AuthStatus::denied);
  } else if (code == "native_push_unsupported") {
    cancelTokenObservation();
    session_.registrationStarted = false;
    session_.emitSnapshot(Phase::unsupported, true, AuthStatus::unsupported);
  } else if (code == "invalid_arguments" || code == "native_push_closed") {
    enterRecovery(Issue::serviceRejected);
  } else {
    retries_.scheduleEphemeral(Issue::endpointUnavailable, Phase::retryScheduled);
  }
}

QCoro::Task<> MotionPushRegistrationCoordinator::registerEndpoint(PlatformPushToken token, AuthStatus status,
                                                                  bool force) {
  // Both records are read again here, because the load may just have deleted them and the steps in
  // between awaited the platform.
  std::optional<Attempt> attempt = co_await session_.attempts.load();
  if (attempt && !scopeMatchesAttempt(*session_.scope, *attempt)) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  std::optional<StateRecord> state = co_await session_.states.load();
  if (state && !scopeMatchesState(*session_.scope, *state)) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  // Settled needs no pending attempt, an active record and an endpoint equal to this token.
  // Without force that is enough to report enabled and skip the server.
  const bool settled = !attempt && state && state->remoteState() == MotionPushRemoteRegistrationState::active &&
                       stateMatchesEndpoint(*state, token);
  if (settled && !force) {
    markEnabled(status);
    co_return;
  }
  std::optional<Status> serverStatus;
  if (attempt) {
    serverStatus = co_await settlePendingAttempt(token, *attempt, status, force);
    if (!serverStatus) co_return;
  }
  // Decides whether the server must be asked about this endpoint. Without an attempt it must.
  // After one it must if the server still has a registration, as that may belong to another token.
  // If a pending revoke ended unregistered at revision 7, that status is stored and the upsert
  // below is given revision 7.
  if (!attempt || serverStatus->registered()) {
    serverStatus = co_await reconcileEndpoint(token, status, settled);
    if (!serverStatus) co_return;
  } else if (attempt->operation() == MotionPushRegistrationOperation::revoke) {
    co_await exchange_.persistObservedStatus(*serverStatus, std::nullopt);
  }
  Attempt upsert =
      co_await exchange_.loadOrCreateAttempt(MotionPushRegistrationOperation::upsert, serverStatus->revision(), token);
  session_.emitSnapshot(Phase::registering, true, status);
  co_await exchange_.performUpsert(token, std::move(upsert), status);
}

QCoro::Task<std::optional<ControlPlaneMotionPushRegistrationStatus>>
MotionPushRegistrationCoordinator::settlePendingAttempt(const PlatformPushToken &token, Attempt attempt,
                                                        AuthStatus status, bool force) {
  const auto &intent = attempt.intent();
  // An upsert for another token, or without an endpoint, is stale and skips the back-off. With now
  // at 1000 and eligibility at 5000, an attempt for the current token is only rescheduled, while
  // one for a replaced token is settled at once.
  const bool stale =
      attempt.operation() == MotionPushRegistrationOperation::upsert &&
      (!intent.endpoint || !token.hasExactEndpointTokenDigest(intent.endpoint->endpointTokenDigestSha256));
  if (!force && !stale && session_.now() < attempt.nextEligibleAtEpochMs()) {
    retries_.scheduleAttempt(attempt);
    co_return std::nullopt;
  }
  if (attempt.operation() == MotionPushRegistrationOperation::revoke) {
    co_return co_await exchange_.recoverRevokeAttempt(std::move(attempt));
  }
  // The attempt is moved from here, so intent, which may refer into it, must not be read
  // afterwards.
  const std::optional<Reconciliation> recovered = co_await exchange_.recoverUpsertAttempt(token, std::move(attempt));
  if (!recovered) co_return std::nullopt;
  // The server already has this endpoint, so the earlier upsert got through and no new one is
  // needed. Otherwise the status goes back to registerEndpoint, which carries on from its
  // revision.
  if (recovered->matchesCurrentEndpoint()) {
    markEnabled(status);
    co_return std::nullopt;
  }
  co_return recovered->status();
}

QCoro::Task<std::optional<ControlPlaneMotionPushRegistrationStatus>>
MotionPushRegistrationCoordinator::reconcileEndpoint(const PlatformPushToken &token, AuthStatus status, bool settled) {
  std::optional<Reconciliation> reconciliation;
  std::exception_ptr failure;
  try {
    reconciliation = co_await session_.transport.reconcile(token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Retryable failures are handled here and not left to the guard, because only this place knows
    // whether the registration was settled: a forced check that fails temporarily then keeps
    // showing enabled. Other failures are rethrown.
    if (const auto retryAfter = retryableApiFailure(failure, session_.options.retryableFailure)) {
      retries_.scheduleEphemeral(Issue::transientFailure, settled ? Phase::enabled : Phase::retryScheduled,
                                 *retryAfter);
      co_return std::nullopt;
    }
    std::rethrow_exception(failure);
  }
  // The answer is checked against the token and for consistency before any of it is stored.
  reconciliation->validateFor(token);
  validateStatus(reconciliation->status());
  if (reconciliation->matchesCurrentEndpoint()) {
    co_await exchange_.persistObservedStatus(reconciliation->status(), token);
    markEnabled(status);
    co_return std::nullopt;
  }
  // Stored without an endpoint, so the record cannot pass for a settled registration of this token
  // should the following upsert be interrupted.
  co_await exchange_.persistObservedStatus(reconciliation->status(), std::nullopt);
  co_return reconciliation->status();
}

void MotionPushRegistrationCoordinator::markEnabled(AuthStatus status) {
  retries_.settle();
  session_.emitSnapshot(Phase::enabled, true, status);
}

// --- The disabling path ---

QCoro::Task<> MotionPushRegistrationCoordinator::disableCore(bool force) {
  session_.throwIfClosed();
  // This failure passes through the guard, so the caller learns that disabling did not happen.
  if (session_.quiesced) failCoordinator(CoordinatorFailure::accountDeletionNotQuiesced);
  if (!session_.loaded) {
    co_await loadAndDrive(force, false);
    // loadAndDrive returns no result, so the published phase is the way to see that it stopped in
    // recovery.
    if (session_.snapshot().phase == Phase::recoveryRequired) co_return;
  }
  if (!session_.preference) {
    co_await emitCleanPlatformState();
    co_return;
  }
  if (!session_.scopeAdopted || !session_.scope ||
      !scopeHasPreferencePrincipal(*session_.scope, *session_.preference)) {
    enterRecovery(Issue::scopeMismatch);
    co_return;
  }
  // The unwanted state is made durable before anything is revoked. If the process ends midway, the
  // next load finds desiredEnabled false and resumes disabling instead of enabling again.
  if (session_.preference->desiredEnabled()) co_await exchange_.storeAdoptedPreference(false);
  cancelTokenObservation();
  retries_.cancel();
  session_.emitSnapshot(Phase::disabling, false);
  // The server's registration goes first; the platform registration and the local records are kept
  // until it is settled.
  if (!co_await revokeRemoteRegistration(force)) co_return;
  co_await finishDisabling();
}

QCoro::Task<bool> MotionPushRegistrationCoordinator::revokeRemoteRegistration(bool force) {
  std::optional<Attempt> attempt = co_await session_.attempts.load();
  if (attempt && !scopeMatchesAttempt(*session_.scope, *attempt)) {
    enterRecovery(Issue::scopeMismatch);
    co_return false;
  }
  // An attempt still in back-off is rescheduled, not sent; force skips the wait.
  if (attempt && !force && session_.now() < attempt->nextEligibleAtEpochMs()) {
    retries_.scheduleAttempt(*attempt);
    co_return false;
  }
  std::optional<Status> serverStatus;
  // A pending attempt is resolved first, even if it is an upsert, since it may have reached the
  // server.
  if (attempt) {
    // Wanted is false by now: a retry of the attempt is published as a clean-up.
    serverStatus = co_await exchange_.recoverRevokeAttempt(*attempt);
  } else {
    const std::optional<StateRecord> state = co_await session_.states.load();
    if (state && !scopeMatchesState(*session_.scope, *state)) {
      enterRecovery(Issue::scopeMismatch);
      co_return false;
    }
    // An active local record supplies the revision, so the revoke is sent without asking for the
    // status first. With no record, or one that is not active, the server is asked.
    if (state && state->remoteState() == MotionPushRemoteRegistrationState::active) {
      Attempt revoke = co_await exchange_.loadOrCreateAttempt(MotionPushRegistrationOperation::revoke,
                                                              state->revision(), std::nullopt);
      co_return co_await exchange_.performRevoke(std::move(revoke));
    }
    serverStatus = co_await exchange_.fetchStatusOrScheduleRetry(Issue::cleanupPending, Phase::cleanupPending);
  }
  if (!serverStatus) co_return false;
  // The server still has a registration, so a revoke is prepared with the revision it just
  // reported, not an older local one.
  if (serverStatus->registered()) {
    Attempt revoke = co_await exchange_.loadOrCreateAttempt(MotionPushRegistrationOperation::revoke,
                                                            serverStatus->revision(), std::nullopt);
    co_return co_await exchange_.performRevoke(std::move(revoke));
  }
  co_await exchange_.persistObservedStatus(*serverStatus, std::nullopt);
  co_return true;
}

QCoro::Task<> MotionPushRegistrationCoordinator::finishDisabling() {
  bool stopped = true;
  try {
    co_await session_.port.stopRegistration();
  } catch (...) {
    stopped = false;
  }
  // The records stay in place when the platform cannot be stopped, so the scheduled retry can run
  // the disabling path again.
  if (!stopped) {
    retries_.scheduleEphemeral(Issue::cleanupPending, Phase::cleanupPending);
    co_return;
  }
  session_.registrationStarted = false;
  // An attempt left over at this point contradicts a finished revocation, so the remaining records
  // are kept and recovery is entered.
  if (co_await session_.attempts.load()) {
    enterRecovery(Issue::durableStateInvalid);
    co_return;
  }
  co_await exchange_.deleteStateIfAny();
  const MotionPushPreferenceLoadResult reread = co_await session_.preferences.load();
  // The preference is read again and deleted only if it is still unwanted and equal to the adopted
  // one. A value that changed during the awaits is kept and leads to recovery.
  if (reread.state == MotionPushPreferenceLoadState::available && !reread.preference->desiredEnabled() &&
      reread.preference->hasExactValue(*session_.preference)) {
    co_await session_.preferences.deleteExact(*reread.preference);
    session_.preference.reset();
    retries_.settle();
    co_await emitCleanPlatformState();
    co_return;
  }
  enterRecovery(Issue::durableStateInvalid);
}

}  // namespace qf
