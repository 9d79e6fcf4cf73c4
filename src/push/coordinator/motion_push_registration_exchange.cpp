/*
 * Carries out the exchange with the server and keeps the local records in step with it. A change
 * starts from a stored attempt, which fixes the expected revision and the idempotency key; the
 * answer is checked, written to the state record, and only then is the attempt completed.
 * Retryable failures are scheduled through retries_ and other failures are rethrown. The methods
 * that build records read session_.scope without a check, so a scope must be set before they are
 * called.
 */
#include "push/coordinator/motion_push_registration_exchange.h"

#include "push/coordinator/motion_push_coordinator_rules.h"

#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"

#include <algorithm>
#include <utility>

namespace qf {

using namespace detail;

namespace {
using Phase = MotionPushRegistrationPhase;
using Issue = MotionPushRegistrationIssue;
using StateRecord = MotionPushRegistrationStateRecord;
using AuthStatus = PlatformPushAuthorizationStatus;
}  // namespace

// Binds the attempt to the account, the device key, the auth revision and the expected server
// revision. Only a digest of the endpoint token goes into the intent, and without a token, as for
// a revoke, the endpoint stays empty.
QCoro::Task<MotionPushRegistrationAttemptRecord> MotionPushRegistrationExchange::loadOrCreateAttempt(
    MotionPushRegistrationOperation operation, qint64 expectedRevision, const std::optional<PlatformPushToken> &token) {
  std::optional<MotionPushAttemptIntent::Endpoint> endpoint;
  if (token) {
    endpoint = MotionPushAttemptIntent::Endpoint{token->provider(), token->environment(), token->appId(),
                                                 token->endpointTokenDigestSha256()};
  }
  MotionPushAttemptIntent intent(operation, session_.scope->accountId(), session_.scope->deviceKeyId(),
                                 session_.scope->deviceFingerprintSha256(), session_.scope->accountAuthRevision(),
                                 expectedRevision, std::move(endpoint));
  co_return co_await session_.attempts.loadOrCreate(std::move(intent));
}

// Settles an upsert whose outcome is unknown by asking the server instead of sending it again. An
// empty result means that a retry was scheduled and the attempt is kept.
QCoro::Task<std::optional<ControlPlaneMotionPushEndpointReconciliation>>
MotionPushRegistrationExchange::recoverUpsertAttempt(const PlatformPushToken &token, Attempt attempt) {
  std::optional<Reconciliation> reconciliation;
  std::exception_ptr failure;
  try {
    reconciliation = co_await session_.transport.reconcile(token);
  } catch (...) {
    // The handling below has to co_await, which a catch handler does not allow, so the exception
    // is stored and examined afterwards.
    failure = std::current_exception();
  }
  if (failure) {
    if (const auto retryAfter = retryableApiFailure(failure, session_.options.retryableFailure)) {
      co_await retries_.persistAttemptRetry(attempt, true, *retryAfter);
      co_return std::nullopt;
    }
    std::rethrow_exception(failure);
  }
  reconciliation->validateFor(token);
  validateStatus(reconciliation->status());
  // The server may be at or past the expected revision but not behind it. With 7 expected, 7 and 8
  // are accepted and 6 is a rollback.
  if (reconciliation->status().revision() < attempt.intent().expectedRevision) {
    throw ControlPlaneProtocolException("motion_push_reconciliation_revision_rollback");
  }
  // If the server holds a different endpoint, no token is passed on, and persistObservedStatus
  // then writes nothing for a registered status. This keeps our token from being recorded as the
  // registered one.
  co_await persistObservedStatus(reconciliation->status(),
                                 reconciliation->matchesCurrentEndpoint() ? std::optional(token) : std::nullopt);
  // Completed last: if storing the status fails, the attempt survives and can be recovered again.
  co_await session_.attempts.completeExact(attempt);
  co_return reconciliation;
}

// Counterpart of recoverUpsertAttempt for a revoke. The plain status is enough here because no
// endpoint has to be compared. The caller must look at the returned status, since the registration
// may still be active.
QCoro::Task<std::optional<ControlPlaneMotionPushRegistrationStatus>>
MotionPushRegistrationExchange::recoverRevokeAttempt(Attempt attempt) {
  std::optional<Status> status;
  std::exception_ptr failure;
  try {
    status = co_await session_.transport.status();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (const auto retryAfter = retryableApiFailure(failure, session_.options.retryableFailure)) {
      co_await retries_.persistAttemptRetry(attempt, session_.wantedState().value_or(false), *retryAfter);
      co_return std::nullopt;
    }
    std::rethrow_exception(failure);
  }
  validateStatus(*status);
  if (status->revision() < attempt.intent().expectedRevision) {
    throw ControlPlaneProtocolException("motion_push_reconciliation_revision_rollback");
  }
  co_await persistObservedStatus(*status, std::nullopt);
  co_await session_.attempts.completeExact(attempt);
  co_return status;
}

QCoro::Task<> MotionPushRegistrationExchange::performUpsert(PlatformPushToken token, Attempt attempt,
                                                            AuthStatus status) {
  const qint64 expected = attempt.intent().expectedRevision;
  std::optional<Receipt> receipt;
  std::exception_ptr failure;
  try {
    receipt = co_await session_.transport.upsert(token, expected, attempt.idempotencyKey());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The attempt is tied to a revision the server no longer accepts, so repeating it would
    // conflict again. Attempt and state are dropped, and the next pass starts from a fresh view of
    // the server.
    if (isRevisionConflict(failure)) {
      co_await session_.attempts.completeExact(attempt);
      co_await deleteStateIfAny();
      retries_.scheduleEphemeral(Issue::transientFailure, Phase::retryScheduled);
      co_return;
    }
    if (const auto retryAfter = retryableApiFailure(failure, session_.options.retryableFailure)) {
      co_await retries_.persistAttemptRetry(attempt, true, *retryAfter);
      co_return;
    }
    std::rethrow_exception(failure);
  }
  receipt->validateFor(expected, ControlPlaneMotionPushOperation::upsert);
  if (receipt->state() != RemoteState::active)
    throw ControlPlaneProtocolException("motion_push_receipt_binding_mismatch");
  // The state is stored before the attempt is completed. In the reverse order, a failure in
  // between would lose both the attempt and the proof of its result.
  co_await persistReceipt(*receipt, attempt, token);
  co_await session_.attempts.completeExact(attempt);
  retries_.settle();
  session_.emitSnapshot(Phase::enabled, true, status);
}

// Returns true only after the server's revoked receipt is stored and the attempt completed. False
// means that a retry is scheduled and the clean-up is still open.
QCoro::Task<bool> MotionPushRegistrationExchange::performRevoke(Attempt attempt) {
  const qint64 expected = attempt.intent().expectedRevision;
  std::optional<Receipt> receipt;
  std::exception_ptr failure;
  try {
    receipt = co_await session_.transport.revoke(expected, attempt.idempotencyKey());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isRevisionConflict(failure)) {
      co_await session_.attempts.completeExact(attempt);
      co_await deleteStateIfAny();
      retries_.scheduleEphemeral(Issue::cleanupPending, Phase::cleanupPending);
      co_return false;
    }
    if (const auto retryAfter = retryableApiFailure(failure, session_.options.retryableFailure)) {
      co_await retries_.persistAttemptRetry(attempt, false, *retryAfter);
      co_return false;
    }
    std::rethrow_exception(failure);
  }
  receipt->validateFor(expected, ControlPlaneMotionPushOperation::revoke);
  if (receipt->state() != RemoteState::revoked) {
    throw ControlPlaneProtocolException("motion_push_receipt_binding_mismatch");
  }
  co_await persistReceipt(*receipt, attempt, std::nullopt);
  co_await session_.attempts.completeExact(attempt);
  co_return true;
}

QCoro::Task<> MotionPushRegistrationExchange::deleteStateIfAny() {
  const std::optional<StateRecord> state = co_await session_.states.load();
  if (state) co_await session_.states.deleteExact(*state);
}

QCoro::Task<> MotionPushRegistrationExchange::persistReceipt(const Receipt &receipt, const Attempt &attempt,
                                                             const std::optional<PlatformPushToken> &endpoint) {
  // The state keeps a digest of the idempotency key, which ties it to the finished attempt without
  // storing the key itself.
  const QByteArray completionDigest = sha256(attempt.idempotencyKey());
  const qint64 completedAt = receipt.completedAtEpochMs();
  const std::optional<StateRecord> stored = co_await session_.states.load();
  // Keeps the observation time from running backwards when clocks differ. Example: now 5000,
  // completed 5200 and stored 5100 give 5200.
  const qint64 observed = std::max({session_.now(), completedAt, stored ? stored->observedAtEpochMs() : qint64{1}});
  const auto remote = receipt.operation() == ControlPlaneMotionPushOperation::upsert
                          ? MotionPushRemoteRegistrationState::active
                          : MotionPushRemoteRegistrationState::revoked;
  StateRecord record(session_.scope->accountId(), session_.scope->deviceKeyId(), session_.scope->accountAuthRevision(),
                     remote, receipt.revision(), stateEndpointOf(endpoint), observed,
                     StateRecord::Completion{completedAt, completionDigest}, session_.scope->deviceFingerprintSha256());
  co_await session_.states.replace(std::move(record));
}

// Records a status that was read and not produced by an own receipt. A stored state must match the
// current scope, and its revision may not be higher than the one the server reports.
QCoro::Task<> MotionPushRegistrationExchange::persistObservedStatus(const Status &status,
                                                                    const std::optional<PlatformPushToken> &endpoint) {
  validateStatus(status);
  const std::optional<StateRecord> stored = co_await session_.states.load();
  if (stored && !scopeMatchesState(*session_.scope, *stored)) failCoordinator(CoordinatorFailure::recoveryRequired);
  if (stored && stored->revision() > status.revision()) {
    throw ControlPlaneProtocolException("motion_push_registration_revision_rollback");
  }
  // A registered status without a known endpoint cannot be recorded as ours, so the stored state
  // stays as it is.
  if (status.registered() && !endpoint) co_return;
  const qint64 current = session_.now();
  const qint64 observed = std::max(
      {current, status.updatedAtEpochMs().value_or(current), stored ? stored->observedAtEpochMs() : qint64{1}});
  const MotionPushRemoteRegistrationState remote = remoteStateOf(status.state());
  std::optional<StateRecord::Completion> completion;
  // The completion data still describes this state only if the revision is unchanged, so it is
  // carried over then and dropped once the server has moved on.
  if (stored && stored->revision() == status.revision() && remote != MotionPushRemoteRegistrationState::absent &&
      stored->completedAtEpochMs()) {
    completion = StateRecord::Completion{*stored->completedAtEpochMs(), stored->completionIdempotencyKeyDigestSha256()};
  }
  StateRecord record(session_.scope->accountId(), session_.scope->deviceKeyId(), session_.scope->accountAuthRevision(),
                     remote, status.revision(), stateEndpointOf(endpoint), observed, std::move(completion),
                     session_.scope->deviceFingerprintSha256());
  co_await session_.states.replace(std::move(record));
}

// Gives each new preference a later timestamp than the one before, even if the clock stands still
// or goes back. Example: previous 1000 and now 900 give 1001. At the largest value no later one
// exists, so it fails.
qint64 MotionPushRegistrationExchange::nextPreferenceTimestamp(
    const std::optional<MotionPushPreference> &previous) const {
  const qint64 current = session_.now();
  if (!previous || previous->updatedAtEpochMs() < current) return current;
  if (previous->updatedAtEpochMs() == kMaxInt64) failCoordinator(CoordinatorFailure::recoveryRequired);
  return previous->updatedAtEpochMs() + 1;
}

QCoro::Task<> MotionPushRegistrationExchange::storeAdoptedPreference(bool desiredEnabled) {
  MotionPushPreference next(session_.scope->accountId(), session_.scope->deviceKeyId(), desiredEnabled,
                            nextPreferenceTimestamp(session_.preference), session_.scope->deviceFingerprintSha256());
  // Stored first: if this throws, the preference in memory still matches the durable one.
  co_await session_.preferences.store(next);
  session_.preference = std::move(next);
}

// Has no attempt to carry a retry count, so a retryable failure uses the ephemeral schedule with
// the caller's issue and phase. An empty result tells the caller to stop, as the retry is already
// arranged.
QCoro::Task<std::optional<ControlPlaneMotionPushRegistrationStatus>>
MotionPushRegistrationExchange::fetchStatusOrScheduleRetry(Issue issue, Phase phase) {
  std::optional<Status> status;
  std::exception_ptr failure;
  try {
    status = co_await session_.transport.status();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (const auto retryAfter = retryableApiFailure(failure, session_.options.retryableFailure)) {
      retries_.scheduleEphemeral(issue, phase, *retryAfter);
      co_return std::nullopt;
    }
    std::rethrow_exception(failure);
  }
  validateStatus(*status);
  co_return status;
}

}  // namespace qf
