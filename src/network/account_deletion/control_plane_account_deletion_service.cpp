/*
 * Drives a permanent account deletion from the stored attempt to the local erase. The attempt
 * carries one idempotency key through every send, so after a crash or lost answer the server can
 * be asked whether it already committed. Once it has, control passes to completeConfirmedDeletion,
 * which writes the cleanup marker, drops the attempt and erases local data. The public operations
 * that change the attempt look for that marker first, because its presence means the account is
 * already gone.
 */
#include "network/account_deletion/control_plane_account_deletion_service.h"

#include "network/controlplane/control_plane_api_exception.h"
#include "network/wire/control_plane_protocol_exception.h"

namespace qf {
namespace {

using Receipt = ControlPlaneAccountDeletionReceipt;
using ServiceError = ControlPlaneAccountDeletionServiceException;

// Closes the use's client on every exit.
struct DeletionClientCloser {
  // Not owned and must not be null. The closer is declared after the unique_ptr that owns the
  // client, so it is destroyed first and closes a client that still exists.
  ControlPlaneApiClient *client;
  ~DeletionClientCloser() { client->close(); }
};

// An empty step counts as completed.
QCoro::Task<> runStep(const std::function<QCoro::Task<>()> &step) {
  if (!step) co_return;
  auto running = step();
  co_await std::move(running);
}

bool isUnauthorized(const ControlPlaneApiException &failure) { return failure.statusCode() == 401; }

}  // namespace

// Account, device key and space must all match the enrollment and the session must be unexpired.
// It is called before a token is used to delete or abandon, so a session of another account cannot
// be applied to this one.
void requireDeletionSessionScope(const AccountEnrollment &enrollment, const AccountSession &session) {
  if (session.accountId() != enrollment.accountId() || session.deviceKeyId() != enrollment.deviceKeyId() ||
      session.spaceId() != enrollment.spaceId() || session.isExpired()) {
    throw ServiceError("account_session_scope_mismatch");
  }
}

// Apart from the client factory, the collaborators are kept as references and must outlive the
// service.
ControlPlaneAccountDeletionService::ControlPlaneAccountDeletionService(
    AccountDeletionAttemptVault &attempts, AccountEnrollmentVault &enrollments, AccountSessionVault &sessions,
    ControlPlaneAccountService &accounts, ClientFactory clientFactory, AccountDeletionLocalCleanup &cleanup)
    : attempts_(attempts),
      enrollments_(enrollments),
      sessions_(sessions),
      accounts_(accounts),
      clientFactory_(std::move(clientFactory)),
      cleanup_(cleanup) {}

ControlPlaneAccountDeletionService::~ControlPlaneAccountDeletionService() = default;

// A caller arriving during a running deletion gets that deletion's result, and its own steps are
// not used. The operation captures this, so the service must outlive it.
QCoro::Task<Receipt> ControlPlaneAccountDeletionService::deleteAccount(AccountDeletionSteps steps) {
  if (inFlight_) return inFlight_->result();
  const quint64 id = ++inFlightId_;
  auto operation = SharedOperation<Receipt>::start([this, steps] { return runDeleteAccount(steps); },
                                                   [this, id](bool) {
                                                     // The id keeps a late callback from clearing a newer
                                                     // operation.
                                                     if (inFlightId_ == id) inFlight_.reset();
                                                   });
  // An operation that has already settled is not stored, as nothing would clear it later and it
  // would block cancelling and abandoning.
  if (!operation.isSettled()) inFlight_ = operation;
  return operation.result();
}

// Quiescing comes first so that background work cannot write into directories being erased. If it
// fails, nothing is erased and the marker remains for another try.
QCoro::Task<> ControlPlaneAccountDeletionService::finishPendingCleanup(AccountDeletionSteps steps) {
  co_await runStep(steps.quiesce);
  auto resuming = cleanup_.resumeIfPending(steps.afterSecureErase);
  co_await std::move(resuming);
}

// Prefers the stored session and authenticates anew only when there is none or it has expired.
QCoro::Task<AccountSession> ControlPlaneAccountDeletionService::usableSession() {
  auto loading = sessions_.load();
  const std::optional<AccountSession> stored = co_await std::move(loading);
  if (stored && !stored->isExpired()) {
    AccountSession copy = *stored;
    co_return copy;
  }
  auto authenticating = accounts_.authenticateEnrollment();
  co_return co_await std::move(authenticating);
}

QCoro::Task<Receipt> ControlPlaneAccountDeletionService::runDeleteAccount(AccountDeletionSteps steps) {
  auto checking = cleanup_.hasPendingMarker();
  if (co_await std::move(checking)) {
    co_await finishPendingCleanup(steps);
    // Thrown even though the cleanup succeeded: this call sent no request and has no receipt to
    // return.
    throw ServiceError("account_already_deleted");
  }
  auto loadingEnrollment = enrollments_.load();
  const std::optional<AccountEnrollment> enrollment = co_await std::move(loadingEnrollment);
  if (!enrollment) throw ServiceError("account_enrollment_unavailable");
  // An attempt left by an earlier run comes back with its old key, so a repeated deletion is the
  // same request to the server.
  auto creating = attempts_.loadOrCreate(enrollment->accountId(), enrollment->deviceKeyId());
  AccountDeletionAttempt attempt = co_await std::move(creating);

  std::exception_ptr failure;
  std::optional<Receipt> committed;
  try {
    // Asks before sending: if the previous answer was lost after the commit, the receipt is
    // fetched here and no session is needed.
    auto reconciling = reconcileCommitted(attempt);
    committed = co_await std::move(reconciling);
  } catch (...) {
    // The exception is kept for later because co_await is not allowed inside a catch handler.
    failure = std::current_exception();
  }
  if (failure) {
    co_await cancelIfStillPrepared(attempt);
    std::rethrow_exception(failure);
  }
  if (committed) {
    // This path has not logged out yet, hence true.
    co_await completeConfirmedDeletion(steps, attempt, true);
    Receipt copy = *committed;
    co_return copy;
  }

  std::optional<AccountSession> session;
  try {
    auto obtaining = usableSession();
    session = co_await std::move(obtaining);
    requireDeletionSessionScope(*enrollment, *session);
    // Obtaining the session and logging out happen before the attempt is marked, so a failure here
    // can still cancel a new attempt completely.
    auto loggingOut = accounts_.logout();
    co_await std::move(loggingOut);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await cancelIfStillPrepared(attempt);
    std::rethrow_exception(failure);
  }

  // Must precede the send. If the process died after sending with the attempt still prepared, the
  // next run would treat it as never sent and could cancel a deletion the server had carried out.
  auto marking = attempts_.markMayHaveBeenDispatched(attempt);
  attempt = co_await std::move(marking);

  std::unique_ptr<ControlPlaneApiClient> client = clientFactory_();
  DeletionClientCloser closer{client.get()};
  std::optional<Receipt> receipt;
  bool reauthenticate = false;
  try {
    auto sending = qf::deleteAccount(*client, attempt.idempotencyKey(), session->accessToken());
    receipt = co_await std::move(sending);
  } catch (const ControlPlaneApiException &refusal) {
    // Other failures, such as a server error, leave the attempt marked as possibly dispatched, and
    // the next call starts by reconciling it.
    if (!isUnauthorized(refusal)) throw;
    reauthenticate = true;
  }
  if (reauthenticate) {
    // One fresh session and one resend of the same request; a second refusal reaches the caller.
    auto authenticating = accounts_.authenticateEnrollment();
    const AccountSession fresh = co_await std::move(authenticating);
    requireDeletionSessionScope(*enrollment, fresh);
    auto loggingOut = accounts_.logout();
    co_await std::move(loggingOut);
    // The key is unchanged, so both sends count as one deletion; only the access token differs.
    auto resending = qf::deleteAccount(*client, attempt.idempotencyKey(), fresh.accessToken());
    receipt = co_await std::move(resending);
  }
  // Both ways to this point have already logged out, hence false.
  co_await completeConfirmedDeletion(steps, attempt, false);
  Receipt copy = *receipt;
  co_return copy;
}

// Withdraws an attempt that failed before it was marked. One that was already possibly dispatched
// when loaded is kept, since its key is needed to learn the outcome.
QCoro::Task<> ControlPlaneAccountDeletionService::cancelIfStillPrepared(AccountDeletionAttempt attempt) {
  if (attempt.phase() != AccountDeletionAttemptPhase::prepared) co_return;
  // The caller reports its own failure; a failed cancel leaves a prepared attempt the user may drop later.
  try {
    auto cancelling = attempts_.cancelPrepared();
    co_await std::move(cancelling);
  } catch (...) {
  }
}

// Gives the committed receipt, or nothing when the server has none for this key. A prepared
// attempt was never sent, so it yields nothing without a request.
QCoro::Task<std::optional<Receipt>> ControlPlaneAccountDeletionService::reconcileCommitted(
    AccountDeletionAttempt attempt) {
  if (attempt.phase() == AccountDeletionAttemptPhase::prepared) co_return std::nullopt;
  std::unique_ptr<ControlPlaneApiClient> client = clientFactory_();
  DeletionClientCloser closer{client.get()};
  std::optional<Receipt> replay;
  try {
    // No bearer: the server answers only with the receipt it already committed for this key.
    auto replaying = qf::deleteAccount(*client, attempt.idempotencyKey(), std::nullopt);
    replay = co_await std::move(replaying);
  } catch (const ControlPlaneApiException &refusal) {
    // Exactly 401 with "missing_credential" means that no receipt is stored for the key. Any other
    // refusal leaves the outcome open and is passed on rather than read as "not deleted".
    if (refusal.statusCode() != 401 || refusal.code() != "missing_credential") throw;
  }
  if (!replay) co_return std::nullopt;
  // A request without a bearer may only return an earlier receipt, so one not flagged as replayed
  // is rejected.
  if (!replay->replayed()) throw ControlPlaneProtocolException("account_deletion_receipt_not_replayed");
  co_return replay;
}

QCoro::Task<> ControlPlaneAccountDeletionService::completeConfirmedDeletion(AccountDeletionSteps steps,
                                                                            AccountDeletionAttempt attempt,
                                                                            bool logout) {
  // The marker is durable before anything else changes: from here on every start finishes the erase.
  auto marking = cleanup_.markCommitted();
  co_await std::move(marking);
  // Removed only once the marker exists. In the reverse order, a crash between the two would leave
  // neither record, and the local erase would never be resumed.
  auto removing = attempts_.removeExact(attempt);
  co_await std::move(removing);
  if (logout) {
    auto loggingOut = accounts_.logout();
    co_await std::move(loggingOut);
  }
  co_await finishPendingCleanup(steps);
}

// Succeeds when there is no attempt as well; it fails only for one possibly dispatched, a running
// deletion, an existing marker or an error below.
QCoro::Task<> ControlPlaneAccountDeletionService::cancelPendingDeletion() {
  if (inFlight_) throw ServiceError("account_deletion_in_progress");
  auto checking = cleanup_.hasPendingMarker();
  if (co_await std::move(checking)) throw ServiceError("account_already_deleted");
  auto cancelling = attempts_.cancelPrepared();
  if (!co_await std::move(cancelling)) throw ServiceError("account_deletion_cannot_be_cancelled");
}

// Returns true when the account turned out to be deleted and the local erase was completed, false
// when no deletion is pending any more.
QCoro::Task<bool> ControlPlaneAccountDeletionService::abandonPendingDeletion(AccountDeletionSteps steps) {
  if (inFlight_) throw ServiceError("account_deletion_in_progress");
  auto checking = cleanup_.hasPendingMarker();
  if (co_await std::move(checking)) throw ServiceError("account_already_deleted");
  auto loading = attempts_.load();
  const std::optional<AccountDeletionAttempt> attempt = co_await std::move(loading);
  if (!attempt) co_return false;
  if (attempt->phase() == AccountDeletionAttemptPhase::prepared) {
    auto cancelling = attempts_.cancelPrepared();
    if (!co_await std::move(cancelling)) throw ServiceError("account_deletion_cannot_be_cancelled");
    co_return false;
  }
  // Reconciling needs no session, so a deletion that was already committed is finished even if
  // authentication would now fail.
  auto reconciling = reconcileCommitted(*attempt);
  if (co_await std::move(reconciling)) {
    co_await completeConfirmedDeletion(steps, *attempt, true);
    co_return true;
  }
  auto loadingEnrollment = enrollments_.load();
  const std::optional<AccountEnrollment> enrollment = co_await std::move(loadingEnrollment);
  // The enrollment may have changed since the attempt was stored; abandoning with another
  // account's session would not concern this attempt.
  if (!enrollment || enrollment->accountId() != attempt->accountId() ||
      enrollment->deviceKeyId() != attempt->deviceKeyId()) {
    throw ServiceError("account_enrollment_unavailable");
  }
  auto obtaining = usableSession();
  const AccountSession session = co_await std::move(obtaining);
  requireDeletionSessionScope(*enrollment, session);
  std::unique_ptr<ControlPlaneApiClient> client = clientFactory_();
  DeletionClientCloser closer{client.get()};
  auto abandoning = abandonAccountDeletion(*client, session.accessToken(), attempt->idempotencyKey());
  const ControlPlaneAccountDeletionAbandonmentResult result = co_await std::move(abandoning);
  // The server did not abandon, which is taken as the deletion having been committed, so the local
  // side is completed too.
  if (!result.abandoned()) {
    co_await completeConfirmedDeletion(steps, *attempt, true);
    co_return true;
  }
  // The attempt goes only after the server confirmed the abandonment. If that call throws, the
  // record and its key remain for another try.
  auto removing = attempts_.removeExact(*attempt);
  co_await std::move(removing);
  co_return false;
}

// False covers both no attempt and one without a committed receipt; the latter stays stored and
// nothing is sent again with a session.
QCoro::Task<bool> ControlPlaneAccountDeletionService::reconcilePendingDeletion(AccountDeletionSteps steps) {
  auto checking = cleanup_.hasPendingMarker();
  if (co_await std::move(checking)) {
    co_await finishPendingCleanup(steps);
    throw ServiceError("account_already_deleted");
  }
  auto loading = attempts_.load();
  const std::optional<AccountDeletionAttempt> attempt = co_await std::move(loading);
  if (!attempt) co_return false;
  auto reconciling = reconcileCommitted(*attempt);
  if (!co_await std::move(reconciling)) co_return false;
  co_await completeConfirmedDeletion(steps, *attempt, true);
  co_return true;
}

// Runs no quiesce step, unlike finishPendingCleanup.
QCoro::Task<> ControlPlaneAccountDeletionService::resumeLocalCleanupIfPending(
    std::function<QCoro::Task<>()> afterSecureErase) {
  return cleanup_.resumeIfPending(std::move(afterSecureErase));
}

QCoro::Task<bool> ControlPlaneAccountDeletionService::hasPendingDeletionAttempt() {
  auto loading = attempts_.load();
  co_return (co_await std::move(loading)).has_value();
}

// Only a snapshot: the phase can change afterwards, so cancelPendingDeletion decides again from
// the stored record.
QCoro::Task<bool> ControlPlaneAccountDeletionService::pendingDeletionCanBeCancelled() {
  auto loading = attempts_.load();
  const auto attempt = co_await std::move(loading);
  co_return attempt && attempt->phase() == AccountDeletionAttemptPhase::prepared;
}

QCoro::Task<bool> ControlPlaneAccountDeletionService::hasPendingLocalCleanup() { return cleanup_.hasPendingMarker(); }

}  // namespace qf
