/*
 * Turns stored device, enrollment and session records into account sessions, and creates the
 * enrollment itself through an owner or a review bootstrap. Authentication and bootstrap each run
 * as one shared operation, while saving and clearing the session go through a single mutation
 * queue. A logout counter lets a logout overtake an authentication already under way. Each
 * bootstrap stores its attempt before the bootstrap request, the verified result after it, then
 * the enrollment, and completes the attempt last, so an interrupted run resumes from the stored
 * step.
 */
#include "network/controlplane/control_plane_account_service.h"

#include "core/constant_time_bytes.h"
#include "core/monotonic_clock.h"
#include "network/controlplane/device_authentication.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_trust_errors.h"

namespace qf {
namespace {

namespace msg = account_service_messages;

// The co_return after the throw is not reached, but it makes this a coroutine, so the exception is
// held in the returned task and the caller meets it at co_await.
template <typename Exception>
QCoro::Task<AccountEnrollment> failedEnrollment(Exception failure) {
  throw failure;
  co_return AccountEnrollment(QString(), QString(), QString());
}

template <typename Exception>
QCoro::Task<AccountSession> failedSession(Exception failure) {
  throw failure;
  co_return AccountSession(SecretBytes(), 0, QString(), QString(), 0, QString());
}

// Both comparisons run before the results are combined, so a key mismatch does not skip the
// fingerprint. The label plays no part, so a request with another label still matches the device.
bool holdsKey(const AccountDeviceIdentity &identity, const ControlPlanePublicKeyInput &key) {
  const bool sameKey = constantTimeBytesEqual(identity.publicKeySpki(), key.publicKeySpki());
  const bool sameFingerprint = constantTimeBytesEqual(identity.fingerprintSha256(), key.fingerprintSha256());
  return sameKey && sameFingerprint;
}

AccountEnrollment enrollmentFromResult(const std::string &payload) {
  auto enrollment = accountEnrollmentFromPayload(payload);
  if (!enrollment) throw AccountTrustStateError(account_trust_messages::kInvalidOwnerBootstrapResult);
  return *enrollment;
}

// Closes the operation's client on every exit.
struct ClientCloser {
  // The pointer is borrowed and must not be null. Each user declares the closer after the owning
  // unique_ptr, and locals are destroyed in reverse order, so close() runs while the client still
  // exists.
  ControlPlaneApiClient *client;
  ~ClientCloser() { client->close(); }
};

}  // namespace

// The repositories and vaults are kept by reference and must outlive the service and its running
// tasks. reviewInstallationIsClear may be empty, which makes review bootstrap ineligible;
// clientFactory is called without a test and must be set.
ControlPlaneAccountService::ControlPlaneAccountService(AccountDeviceIdentityRepository &identities,
                                                       AccountBootstrapAttemptVault &ownerAttempts,
                                                       AccountEnrollmentVault &enrollments,
                                                       AccountSessionVault &sessions,
                                                       AccountReviewBootstrapAttemptVault &reviewAttempts,
                                                       ClientFactory clientFactory,
                                                       InstallationClearCheck reviewInstallationIsClear)
    : identities_(identities),
      ownerAttempts_(ownerAttempts),
      enrollments_(enrollments),
      sessions_(sessions),
      reviewAttempts_(reviewAttempts),
      clientFactory_(std::move(clientFactory)),
      reviewInstallationIsClear_(std::move(reviewInstallationIsClear)) {}

ControlPlaneAccountService::~ControlPlaneAccountService() = default;

// --- Session ---

QCoro::Task<AccountSession> ControlPlaneAccountService::authenticateEnrollment() {
  // Tested before joining: a preflight hook that awaited the running authentication would wait for
  // the operation that is itself waiting for the hook.
  if (preflightRunning_) return failedSession(AccountTrustStateError(msg::kDuringPreflight));
  if (authentication_) return authentication_->result();
  const quint64 id = ++operationCounter_;
  auto operation = SharedOperation<AccountSession>::start([this] { return runAuthentication(); },
                                                          [this, id](bool) {
                                                            if (authenticationId_ == id) authentication_.reset();
                                                          });
  // An operation that finishes inside start() has already run its callback, so storing it now
  // would leave a settled one for later callers to join. The id keeps a late callback from
  // clearing a newer operation.
  if (!operation.isSettled()) {
    authentication_ = operation;
    authenticationId_ = id;
  }
  return operation.result();
}

// Trades a signed challenge for a token and stores the resulting session. The lease is the span
// between two server times: a challenge created at 1,000,000 ms and a token expiring at 1,900,000
// ms give 900,000 ms counted from exchangeStarted. The generation is noted before the first
// co_await, so a logout during any later suspension up to the commit is noticed.
QCoro::Task<AccountSession> ControlPlaneAccountService::runAuthentication() {
  const int generation = logoutGeneration_;
  const auto enrollment = co_await enrollments_.load();
  if (!enrollment) throw AccountTrustStateError(msg::kEnrollmentRequired);
  const auto stored = co_await sessions_.load();
  // A stored session of another account or device key is about to be replaced, so the hook runs
  // first, and if it throws, no challenge is requested.
  if (stored &&
      (stored->accountId() != enrollment->accountId() || stored->deviceKeyId() != enrollment->deviceKeyId())) {
    co_await runPreflight(&ControlPlaneAccountSessionMutationPreflight::beforeSessionReplace);
  }
  const auto identity = co_await identities_.loadExisting();
  if (!identity) throw AccountTrustStateError(msg::kIdentityUnavailable);
  if (logoutGeneration_ != generation) throw AccountTrustStateError(msg::kCancelledByLogout);

  std::unique_ptr<ControlPlaneApiClient> client = clientFactory_();
  ClientCloser closer{client.get()};
  // The lease starts before the exchange: the server's lifetime counted from here can only end early.
  const Micros exchangeStarted = quillfenceMonotonicNow();
  const auto challenge =
      co_await createAuthenticationChallenge(*client, enrollment->accountId(), enrollment->deviceKeyId());
  const auto token = co_await redeemAuthenticationChallenge(*client, challenge.createProof(*identity));
  // Stored as received: the expiry is not compared with the local clock here. Its lifetime is
  // measured on the server's own clock (token expiry minus the challenge's creation) and then judged
  // on this device's monotonic clock.
  AccountSession session =
      AccountSession::forEnrollment(token.accessToken(), token.accountAuthRevision(), *enrollment,
                                    token.expiresAtEpochMs())
          .withMonotonicLease(exchangeStarted, token.expiresAtEpochMs() - challenge.createdAtEpochMs());
  co_await commitSession(session, generation);
  co_return session;
}

QCoro::Task<> ControlPlaneAccountService::commitSession(AccountSession session, int generation) {
  return sessionMutations_.run([this, session, generation]() -> QCoro::Task<> {
    if (logoutGeneration_ != generation) throw AccountTrustStateError(msg::kCancelledByLogout);
    co_await sessions_.save(session);
    // A logout may arrive while save() is suspended. The session just written is then removed
    // again, and the caller gets a cancellation in place of a session.
    if (logoutGeneration_ != generation) {
      co_await sessions_.remove();
      throw AccountTrustStateError(msg::kCancelledByLogout);
    }
  });
}

QCoro::Task<> ControlPlaneAccountService::logout() {
  // Raised before anything is queued: an authentication that started earlier can never commit after.
  ++logoutGeneration_;
  return sessionMutations_.run([this]() -> QCoro::Task<> {
    if (co_await sessions_.load()) {
      co_await runPreflight(&ControlPlaneAccountSessionMutationPreflight::beforeSessionClear);
    }
    co_await sessions_.remove();
  });
}

QCoro::Task<> ControlPlaneAccountService::clearCorruptSession() {
  ++logoutGeneration_;
  return sessionMutations_.run([this]() -> QCoro::Task<> {
    // co_await is not allowed inside a catch handler, so the handler just sets a flag and the
    // clearing happens afterwards. A load that succeeds, with or without a session, is refused.
    bool corrupt = false;
    try {
      co_await sessions_.load();
    } catch (const AccountTrustStateError &) {
      corrupt = true;
    }
    if (!corrupt) throw AccountSessionException("corrupt_session_clear_not_allowed");
    co_await runPreflight(&ControlPlaneAccountSessionMutationPreflight::beforeSessionClear);
    co_await sessions_.clearCorrupt();
  });
}

QCoro::Task<> ControlPlaneAccountService::runPreflight(PreflightCallback callback) {
  // The local shared_ptr keeps the hook alive if it is detached while its callback is suspended.
  // No hook, or an unset callback, counts as nothing to do.
  const auto hook = preflight_;
  if (!hook || !((*hook).*callback)) co_return;
  if (preflightRunning_) throw AccountTrustStateError(msg::kPreflightReentrant);
  preflightRunning_ = true;
  try {
    co_await ((*hook).*callback)();
  } catch (...) {
    // The flag has to fall on failure too; left raised, it would block later authentications and
    // preflights.
    preflightRunning_ = false;
    throw;
  }
  preflightRunning_ = false;
}

void ControlPlaneAccountService::attachSessionMutationPreflight(
    std::shared_ptr<ControlPlaneAccountSessionMutationPreflight> hook) {
  if (preflight_ && preflight_ != hook) throw AccountTrustStateError(msg::kPreflightActive);
  preflight_ = std::move(hook);
}

void ControlPlaneAccountService::detachSessionMutationPreflight(
    const std::shared_ptr<ControlPlaneAccountSessionMutationPreflight> &hook) {
  if (preflight_ == hook) preflight_.reset();
}

QCoro::Task<std::optional<AccountEnrollment>> ControlPlaneAccountService::loadEnrollment() {
  return enrollments_.load();
}

QCoro::Task<bool> ControlPlaneAccountService::hasAbandonableBootstrapAttempt() {
  if (co_await enrollments_.load()) co_return false;
  const auto attempt = co_await ownerAttempts_.load();
  co_return attempt.has_value() && !attempt->verifiedResultPayload().has_value();
}

// --- Bootstrap ---

QCoro::Task<AccountEnrollment> ControlPlaneAccountService::startBootstrap(
    std::function<QCoro::Task<AccountEnrollment>()> run, bool review) {
  const quint64 id = ++operationCounter_;
  // Raised before start(), because the operation may settle inside it; raised afterwards, the flag
  // would not be cleared by the callback.
  if (review) reviewRunning_ = true;
  auto operation = SharedOperation<AccountEnrollment>::start(std::move(run), [this, id, review](bool) {
    if (bootstrapId_ == id) bootstrap_.reset();
    if (review) reviewRunning_ = false;
  });
  if (!operation.isSettled()) {
    bootstrap_ = operation;
    bootstrapId_ = id;
  }
  return operation.result();
}

QCoro::Task<AccountEnrollment> ControlPlaneAccountService::bootstrapOwnerOrResume(
    ControlPlaneOwnerBootstrapRequest request) {
  // Tested before bootstrap_, which also holds a running review bootstrap; otherwise an owner call
  // would join that one.
  if (reviewRunning_) return failedEnrollment(ControlPlaneProtocolException("enrollment_operation_in_progress"));
  // A second owner call joins the first, whatever request it carries.
  if (bootstrap_) return bootstrap_->result();
  return startBootstrap([this, request]() { return runOwnerBootstrap(request); }, false);
}

QCoro::Task<> ControlPlaneAccountService::completeOwnerAttemptBestEffort(QString idempotencyKey) {
  try {
    co_await ownerAttempts_.complete(idempotencyKey);
  } catch (const AccountBootstrapAttemptException &) {
    // The next owner call, finding the enrollment stored, completes the attempt again.
  }
}

QCoro::Task<AccountEnrollment> ControlPlaneAccountService::runOwnerBootstrap(
    ControlPlaneOwnerBootstrapRequest request) {
  if (const auto enrollment = co_await enrollments_.load()) {
    const auto attempt = co_await ownerAttempts_.load();
    // With an enrollment stored, a leftover attempt that carries a request must have a verified
    // result of the same scope. An attempt without a request payload skips both tests and is just
    // completed.
    if (attempt && attempt->hasRequestPayload()) {
      if (!attempt->verifiedResultPayload()) throw AccountBootstrapAttemptException("bootstrap_attempt_write_conflict");
      if (!enrollmentFromResult(*attempt->verifiedResultPayload()).hasSameScope(*enrollment)) {
        throw AccountEnrollmentException("enrollment_scope_conflict");
      }
    }
    if (attempt) co_await completeOwnerAttemptBestEffort(attempt->idempotencyKey());
    co_return *enrollment;
  }
  if (co_await reviewAttempts_.load()) throw ControlPlaneProtocolException("review_bootstrap_pending");

  const AccountDeviceIdentity identity = co_await identities_.loadOrCreate();
  if (!holdsKey(identity, request.deviceKey())) throw ControlPlaneProtocolException("bootstrap_identity_mismatch");
  const AccountBootstrapAttempt attempt = co_await ownerAttempts_.loadOrCreate(
      request.intentDigestSha256(), request.canonicalIntentPayload(), request.replayScopeDigestSha256());
  // A stored attempt of this device wins over the new request: its exact request is resent.
  const auto stored = ControlPlaneOwnerBootstrapRequest::fromCanonicalIntentPayload(attempt.requestPayload());
  if (!holdsKey(identity, stored.deviceKey())) throw ControlPlaneProtocolException("bootstrap_identity_mismatch");

  if (attempt.verifiedResultPayload()) {
    const AccountEnrollment enrollment = enrollmentFromResult(*attempt.verifiedResultPayload());
    co_await enrollments_.save(enrollment);
    co_await completeOwnerAttemptBestEffort(attempt.idempotencyKey());
    co_return enrollment;
  }

  std::unique_ptr<ControlPlaneApiClient> client = clientFactory_();
  ClientCloser closer{client.get()};
  const auto result = co_await bootstrapOwner(*client, stored.withIdempotencyKey(attempt.idempotencyKey()));
  const AccountEnrollment enrollment(result.accountId(), result.deviceKeyId(), result.spaceId());
  // The order matters: once the result is bound, a stop before save() is recovered from the stored
  // attempt without a second request. Completing the attempt before the save could lose the only
  // local copy of the result.
  const AccountBootstrapAttempt bound = co_await ownerAttempts_.bindVerifiedResult(
      attempt.idempotencyKey(), attempt.requestDigestSha256(), accountEnrollmentPayload(enrollment));
  co_await enrollments_.save(enrollment);
  co_await completeOwnerAttemptBestEffort(bound.idempotencyKey());
  co_return enrollment;
}

// A stored enrollment, session or owner attempt rules review out, as does an exception from a
// store, since an unreadable state cannot be shown to be clear. A stored review attempt is allowed
// when this device holds its key and its result, if present, parses. The check leaves out
// bootstrap_ and reviewRunning_ because runReviewBootstrap calls it while both may be set.
QCoro::Task<bool> ControlPlaneAccountService::isReviewBootstrapEligible() {
  try {
    if (authentication_ || preflightRunning_) co_return false;
    if (co_await enrollments_.load()) co_return false;
    if (co_await sessions_.load()) co_return false;
    if (co_await ownerAttempts_.load()) co_return false;
    if (!reviewInstallationIsClear_ || !co_await reviewInstallationIsClear_()) co_return false;
    const auto identity = co_await identities_.loadExisting();
    const auto attempt = co_await reviewAttempts_.load();
    if (!attempt) co_return true;
    const auto intent = ControlPlaneReviewAccessIntent::fromCanonicalPayload(attempt->requestPayload());
    if (!identity || !holdsKey(*identity, intent.deviceKey())) co_return false;
    if (attempt->verifiedResultPayload() && !accountEnrollmentFromPayload(*attempt->verifiedResultPayload())) {
      co_return false;
    }
    co_return true;
  } catch (const std::exception &) {
    co_return false;
  }
}

QCoro::Task<bool> ControlPlaneAccountService::canBootstrapForReview() {
  if (bootstrap_ || reviewRunning_) co_return false;
  co_return co_await isReviewBootstrapEligible();
}

QCoro::Task<AccountEnrollment> ControlPlaneAccountService::bootstrapReviewOrResume(QString username,
                                                                                   SecretBytes password) {
  // Unlike an owner call, a second review call is refused and does not join, so a call with other
  // credentials cannot receive a result obtained with the first ones.
  if (bootstrap_ || reviewRunning_) {
    return failedEnrollment(ControlPlaneProtocolException("enrollment_operation_in_progress"));
  }
  return startBootstrap([this, username, password]() { return runReviewBootstrap(username, password); }, true);
}

QCoro::Task<AccountEnrollment> ControlPlaneAccountService::runReviewBootstrap(QString username, SecretBytes password) {
  validateControlPlaneReviewAccessCredentials(username, password);
  if (!co_await isReviewBootstrapEligible()) throw ControlPlaneProtocolException("review_access_not_eligible");

  std::unique_ptr<ControlPlaneApiClient> client = clientFactory_();
  ClientCloser closer{client.get()};
  // Credentials are verified before the identity or the attempt is created, so a failure here
  // creates neither. A stored attempt skips this step. Eligibility is asked again because the
  // awaits give other operations time to change the stores.
  if (!co_await reviewAttempts_.load()) {
    co_await verifyReviewAccessCredentials(*client, username, password);
    if (!co_await isReviewBootstrapEligible()) throw ControlPlaneProtocolException("review_access_not_eligible");
  }
  const AccountDeviceIdentity identity = co_await identities_.loadOrCreate();
  const ControlPlaneReviewAccessIntent intent(
      client->authenticationOrigin(), controlPlaneAudience(),
      controlPlanePublicKeyInputFromIdentity(identity, QStringLiteral("Review device")));
  AccountBootstrapAttempt attempt = co_await reviewAttempts_.loadOrCreate(intent);

  std::optional<AccountEnrollment> enrollment;
  if (!attempt.verifiedResultPayload()) {
    // The signature covers the intent saved with the attempt and not the one just built, so a
    // retry sends the same intent and key.
    const auto storedIntent = ControlPlaneReviewAccessIntent::fromCanonicalPayload(attempt.requestPayload());
    const auto request = ControlPlaneReviewAccessBootstrapRequest::createSigned(attempt.idempotencyKey(), identity,
                                                                                storedIntent, password, username);
    const auto result = co_await bootstrapReviewAccess(*client, request);
    enrollment.emplace(result.accountId(), result.deviceKeyId(), result.spaceId());
    attempt = co_await reviewAttempts_.bindVerifiedResult(attempt.idempotencyKey(), attempt.requestDigestSha256(),
                                                          accountEnrollmentPayload(*enrollment));
  } else {
    enrollment = enrollmentFromResult(*attempt.verifiedResultPayload());
  }
  // The stores may have changed during the exchange, so they are checked once more before the
  // enrollment is written. A refusal here keeps the bound result in the attempt for a later run.
  if (!co_await isReviewBootstrapEligible()) throw ControlPlaneProtocolException("review_access_not_eligible");
  co_await enrollments_.save(*enrollment);
  try {
    co_await reviewAttempts_.complete(attempt.idempotencyKey());
  } catch (const AccountBootstrapAttemptException &) {
    // A leftover review attempt stays stored; the enrollment stands.
  }
  co_return *enrollment;
}

// Concerns owner attempts alone. It refuses while a bootstrap of either kind is running or an
// enrollment exists, and returns false when there is nothing to discard.
QCoro::Task<bool> ControlPlaneAccountService::abandonUnverifiedBootstrapAttempt() {
  if (bootstrap_) throw AccountTrustStateError(msg::kBootstrapInProgress);
  if (co_await enrollments_.load()) throw AccountEnrollmentException("enrollment_already_exists");
  const auto attempt = co_await ownerAttempts_.load();
  if (!attempt) co_return false;
  co_await ownerAttempts_.discardUnverified(attempt->idempotencyKey());
  co_return true;
}

}  // namespace qf
