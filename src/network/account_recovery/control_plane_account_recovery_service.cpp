// The service object, its shared machinery, the status read and kit setup, rotation and confirmation.
#include "network/account_recovery/control_plane_account_recovery_service.h"

#include "core/constant_time_bytes.h"
#include "network/account_recovery/account_recovery_service_support.h"
#include "network/controlplane/account_recovery_endpoints.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/controlplane/control_plane_session_retry.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"

#include <QDateTime>

namespace qf {
namespace {

using recovery_service_detail::recoveryServiceFailure;
using recovery_service_detail::RecoveryClientCloser;

// Decides whether `runSetup` may delete its stored attempt, so it answers true only for a refusal
// naming this configuration challenge or proof. A lost connection, a 503 or a 401
// "invalid_credential" gives false, because the same attempt may still succeed or may already have
// been accepted. `failure` must not be null.
bool isDefinitiveDeadSetupChallenge(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneApiException &error) {
    return error.statusCode() == 401 && error.code() == "account_recovery_configuration_failed";
  } catch (const ControlPlaneProtocolException &error) {
    return error.code() == "challenge_expired" || error.code() == "account_recovery_challenge_binding_mismatch" ||
           error.code() == "account_recovery_proof_binding_mismatch";
  } catch (...) {
    return false;
  }
}

// Generation and fingerprint must both match: at generation 4 with another kit's fingerprint, this
// kit is not the current one. A status without a fingerprint is compared as empty bytes. The
// fingerprint comparison runs before the generation test, so it is not skipped when the
// generations differ.
bool kitIsCurrent(const ControlPlaneAccountRecoveryStatus &status, const AccountRecoveryKit &kit) {
  const QByteArray fingerprint = status.recoveryFingerprintSha256().value_or(QByteArray());
  const bool sameFingerprint = constantTimeBytesEqual(fingerprint, kit.fingerprintSha256());
  return status.generation() == kit.generation() && sameFingerprint;
}

AccountRecoverySetupSupersessionEvidence evidenceOf(const ControlPlaneAccountRecoveryStatus &status) {
  return AccountRecoverySetupSupersessionEvidence(status.generation(), status.recoveryFingerprintSha256());
}

// `expectedGeneration` is the generation the kit replaces, one below the kit's own: a kit of
// generation 4 is digested with 3. `runSetup` uses this both to store an attempt and to check a
// loaded one, so changing the inputs makes attempts already stored fail with a generation
// conflict.
QByteArray setupDigestFor(qint64 expectedGeneration, const AccountRecoveryKit &kit) {
  return ControlPlaneAccountRecoveryConfigurationIntent::setupScopeDigest(
      expectedGeneration, kit.fingerprintSha256(), canonicalRecoveryBase64Url(kit.methodId()), kit.publicKeySpki());
}

// Zero, which a setup result carries when the status gave no configuration time, prints as
// 1970-01-01T00:00:00.000Z.
std::string utcText(qint64 epochMs) {
  return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

}  // namespace

namespace recovery_service_detail {

ControlPlaneAccountRecoveryServiceException recoveryServiceFailure(const char *code) {
  return ControlPlaneAccountRecoveryServiceException(code);
}

// The zero byte keeps label and parts apart, but nothing marks where one part ends and the next
// begins: "ab", "c" and "a", "bc" give the same id. Callers therefore need parts of fixed length,
// or at most one that varies.
QString scopedRecoveryId(const char *label, std::initializer_list<QByteArray> parts) {
  QByteArray input(label);
  input.append('\0');
  for (const QByteArray &part : parts) input.append(part);
  return canonicalRecoveryBase64Url(sha256(input));
}

// The code is tested as well as the status because a 401 can also mean a refused configuration,
// which a new session would not cure and which `runSetup` has to see as it is.
bool isUnauthorizedCredential(const ControlPlaneApiException &error) {
  return error.statusCode() == 401 && error.code() == "invalid_credential";
}

}  // namespace recovery_service_detail

// The confirmation id is hidden along with the kit because it is what `confirmSetupKitSaved`
// accepts as proof that the caller means this attempt.
std::string ControlPlaneAccountRecoverySetupResult::printed() const {
  return "ControlPlaneAccountRecoverySetupResult(generation: " + std::to_string(kit.generation()) +
         ", configuredAt: " + utcText(configuredAtEpochMs) + ", kit: [REDACTED], confirmationId: [REDACTED])";
}

std::string ControlPlaneAccountRecoverySetupConfirmation::printed() const {
  return "ControlPlaneAccountRecoverySetupConfirmation(generation: " + std::to_string(status.generation()) +
         ", kitIsCurrent: " + (kitIsCurrent ? "true" : "false") + ", fingerprint: [REDACTED])";
}

std::string ControlPlaneAccountRecoveryLocallyCompleted::printed() const {
  return "ControlPlaneAccountRecoveryLocallyCompleted(invalidatedGeneration: " + std::to_string(invalidatedGeneration) +
         ", completionId: [REDACTED], replacementKit: [REDACTED])";
}

ControlPlaneAccountRecoveryService::ControlPlaneAccountRecoveryService(
    AccountDeviceIdentityRepository &identities, AccountBootstrapAttemptVault &bootstrapAttempts,
    AccountEnrollmentVault &enrollments, AccountSessionVault &sessions, AccountSpaceSelectionVault &spaceSelections,
    AccountRecoverySetupAttemptVault &setupAttempts, AccountRecoveryRedemptionAttemptVault &redemptionAttempts,
    AccountDeviceTransferSourceAttemptVault &transferAttempts,
    AccountDeviceTransferAuthorizationVault &transferAuthorizations, ControlPlaneAccountService &accounts,
    ClientFactory clientFactory, ReviewEnrollmentConflict reviewEnrollmentConflict)
    : identities_(identities),
      bootstrapAttempts_(bootstrapAttempts),
      enrollments_(enrollments),
      sessions_(sessions),
      spaceSelections_(spaceSelections),
      setupAttempts_(setupAttempts),
      redemptionAttempts_(redemptionAttempts),
      transferAttempts_(transferAttempts),
      transferAuthorizations_(transferAuthorizations),
      accounts_(accounts),
      clientFactory_(std::move(clientFactory)),
      reviewEnrollmentConflict_(std::move(reviewEnrollmentConflict)) {}

ControlPlaneAccountRecoveryService::~ControlPlaneAccountRecoveryService() = default;

// Derived from the attempt each time instead of being stored, so an attempt loaded again after a
// restart yields the id a screen was given earlier. The key is decoded to its 32 raw bytes, which
// fixes the boundary to the digest that follows.
QString ControlPlaneAccountRecoveryService::setupConfirmationIdOf(const AccountRecoverySetupAttempt &attempt) {
  return recovery_service_detail::scopedRecoveryId(
      "quillfence-account-recovery-setup-confirmation-v1",
      {decodeCanonicalRecoveryBase64Url(attempt.idempotencyKey(), 32), attempt.requestDigestSha256()});
}

// With `fresh` the stored session is not even read, since the server has just refused it;
// otherwise it serves as long as it has not expired. A missing or expired one leads to the same
// new authentication as a refused one.
QCoro::Task<AccountSession> ControlPlaneAccountRecoveryService::sessionForCall(bool fresh) {
  if (!fresh) {
    auto loading = sessions_.load();
    const std::optional<AccountSession> stored = co_await std::move(loading);
    if (stored && !stored->isExpired()) {
      AccountSession copy = *stored;
      co_return copy;
    }
  }
  auto authenticating = accounts_.authenticateEnrollment();
  co_return co_await std::move(authenticating);
}

// Runs `action` with a client and a usable session; one 401 "invalid_credential" gets exactly one
// fresh session and one repeat with a new client.
template <typename T>
static QCoro::Task<T> withAuthenticatedRecoveryClient(
    ControlPlaneAccountRecoveryService *service, std::function<QCoro::Task<AccountSession>(bool fresh)> sessionFor,
    std::function<std::unique_ptr<ControlPlaneApiClient>()> clients,
    std::function<QCoro::Task<T>(ControlPlaneApiClient &, AccountSession)> action) {
  (void)service;
  return withSessionRetriedOnce<T>(
      std::move(sessionFor),
      [clients, action](AccountSession session) -> QCoro::Task<T> {
        std::unique_ptr<ControlPlaneApiClient> client = clients();
        // Declared after `client` and so destroyed before it: `close()` runs while the client
        // still exists, also when the action throws.
        RecoveryClientCloser closer{client.get()};
        auto running = action(*client, std::move(session));
        co_return co_await std::move(running);
      },
      recovery_service_detail::isUnauthorizedCredential);
}

// Stays outside the mutation lane, because `runSetup` and `confirmSetupKitSaved` call it while
// they hold that lane. A status read from elsewhere can thus overlap a running setup.
QCoro::Task<ControlPlaneAccountRecoveryStatus> ControlPlaneAccountRecoveryService::loadStatus() {
  return withAuthenticatedRecoveryClient<ControlPlaneAccountRecoveryStatus>(
      this, [this](bool fresh) { return sessionForCall(fresh); }, clientFactory_,
      [](ControlPlaneApiClient &client, AccountSession session) { return accountRecoveryStatus(client, session); });
}

QCoro::Task<ControlPlaneAccountRecoverySetupResult> ControlPlaneAccountRecoveryService::configureOrRotate(
    qint64 expectedGeneration) {
  // The new kit gets the expected generation plus one, so the highest accepted value, 2147483645,
  // leads to 2147483646, the last generation `runSetup` allows.
  if (expectedGeneration < 0 || expectedGeneration > 2147483645) {
    // The `co_return` is never reached; it makes the lambda a coroutine, so the refusal arrives
    // where the task is awaited, like every other failure, and is not thrown by the call itself.
    return []() -> QCoro::Task<ControlPlaneAccountRecoverySetupResult> {
      throw recoveryServiceFailure("invalid_expected_recovery_generation");
      co_return *static_cast<ControlPlaneAccountRecoverySetupResult *>(nullptr);
    }();
  }
  return mutations_.run([this, expectedGeneration] { return runSetup(expectedGeneration); });
}

QCoro::Task<std::optional<ControlPlaneAccountRecoverySetupResult>>
ControlPlaneAccountRecoveryService::resumePendingSetup() {
  return mutations_.run([this]() -> QCoro::Task<std::optional<ControlPlaneAccountRecoverySetupResult>> {
    auto loading = setupAttempts_.load();
    if (!co_await std::move(loading)) co_return std::nullopt;
    std::optional<ControlPlaneAccountRecoverySetupResult> result;
    try {
      // Calls `runSetup` directly because this body already occupies the lane; going through
      // `configureOrRotate` would queue behind itself and never finish.
      auto running = runSetup(std::nullopt);
      result = co_await std::move(running);
    } catch (const ControlPlaneAccountRecoveryServiceException &error) {
      // With these two codes `runSetup` has already removed the attempt, so nothing is pending and
      // the result stays empty. Other failures leave this handler unchanged.
      if (error.code() != "recovery_setup_superseded" && error.code() != "recovery_setup_abandoned") throw;
    }
    co_return result;
  });
}

// Carries one setup from stored attempt to accepted kit and must run inside the mutation lane. An
// empty `expectedGeneration` means resume only: a stored attempt is continued, but no new kit is
// made. The enrollment, the device identity and a newly read status are all required before the
// attempt is looked at.
QCoro::Task<ControlPlaneAccountRecoverySetupResult> ControlPlaneAccountRecoveryService::runSetup(
    std::optional<qint64> expectedGeneration) {
  auto loadingEnrollment = enrollments_.load();
  const std::optional<AccountEnrollment> enrollment = co_await std::move(loadingEnrollment);
  if (!enrollment) throw recoveryServiceFailure("account_enrollment_required");
  auto loadingIdentity = identities_.loadExisting();
  const std::optional<AccountDeviceIdentity> identity = co_await std::move(loadingIdentity);
  if (!identity) throw recoveryServiceFailure("account_device_identity_unavailable");
  auto reading = loadStatus();
  const ControlPlaneAccountRecoveryStatus status = co_await std::move(reading);

  auto loadingAttempt = setupAttempts_.load();
  std::optional<AccountRecoverySetupAttempt> attempt = co_await std::move(loadingAttempt);
  if (!attempt) {
    if (status.generation() >= 2147483646) throw recoveryServiceFailure("recovery_generation_exhausted");
    // Stops a rotation based on an outdated screen before a kit exists: if the user saw generation
    // 3 and the server is now at 4, nothing is generated or stored.
    if (!expectedGeneration || *expectedGeneration != status.generation()) {
      throw recoveryServiceFailure("recovery_setup_generation_conflict");
    }
    // The kit is stored before anything is sent: a lost answer resumes with this same kit.
    AccountRecoveryKit kit =
        AccountRecoveryKit::generate(enrollment->accountId(), status.generation() + 1, enrollment->spaceId());
    auto creating = setupAttempts_.loadOrCreate(kit, setupDigestFor(status.generation(), kit));
    attempt = co_await std::move(creating);
  }
  // Refers into `attempt`, so `attempt` must not be reassigned or reset from here on.
  const AccountRecoveryKit &kit = attempt->kit();
  const qint64 generation = kit.generation();
  if (generation >= 2147483647) throw recoveryServiceFailure("recovery_generation_exhausted");
  // A stored attempt may come from an earlier enrollment, so it is checked against the present
  // account and space. A mismatch leaves it stored.
  if (kit.accountId() != enrollment->accountId() || kit.homeSpaceId() != enrollment->spaceId() || generation < 1) {
    throw recoveryServiceFailure("recovery_setup_scope_mismatch");
  }
  // With a stored kit of generation 4, an expected 3 resumes it, while an expected 4 asks for a
  // fifth generation and is refused. The digest is recomputed with 3 to show that key, kit and
  // request still belong together.
  if ((expectedGeneration && generation != *expectedGeneration + 1) ||
      !constantTimeBytesEqual(attempt->requestDigestSha256(), setupDigestFor(generation - 1, kit))) {
    throw recoveryServiceFailure("recovery_setup_generation_conflict");
  }
  const QString confirmationId = setupConfirmationIdOf(*attempt);
  // Comes before the remaining generation test, which would otherwise report a plain conflict and
  // leave a replaced kit stored, blocking each later setup.
  if (evidenceOf(status).provesSupersessionOf(kit)) {
    auto discarding = setupAttempts_.discardSuperseded(evidenceOf(status), attempt->idempotencyKey(), kit,
                                                       attempt->requestDigestSha256());
    co_await std::move(discarding);
    throw recoveryServiceFailure("recovery_setup_superseded");
  }
  if (kitIsCurrent(status, kit)) {
    // The server already holds this kit: the earlier answer was lost.
    co_return ControlPlaneAccountRecoverySetupResult{kit, confirmationId, status.configuredAtEpochMs().value_or(0)};
  }
  // What remains is a kit the server has not taken, which fits only directly after the server's
  // generation: kit 4 needs status 3. Otherwise the attempt is kept and the conflict reported.
  if (status.generation() != generation - 1) throw recoveryServiceFailure("recovery_setup_generation_conflict");

  const ControlPlaneAccountRecoveryConfigurationIntent intent(generation - 1, attempt->idempotencyKey(),
                                                              canonicalRecoveryBase64Url(kit.methodId()),
                                                              kit.publicKeySpki(), kit.fingerprintSha256());
  std::optional<ControlPlaneAccountRecoveryConfigurationResult> result;
  // The failure is carried out of the handler because C++ forbids `co_await` inside a catch block,
  // and deleting the attempt has to be awaited.
  std::exception_ptr failure;
  try {
    auto challenging = withAuthenticatedRecoveryClient<ControlPlaneAccountRecoveryConfigurationChallenge>(
        this, [this](bool fresh) { return sessionForCall(fresh); }, clientFactory_,
        [intent](ControlPlaneApiClient &client, AccountSession session) {
          return createAccountRecoveryConfigurationChallenge(client, session, intent);
        });
    const ControlPlaneAccountRecoveryConfigurationChallenge challenge = co_await std::move(challenging);
    const ControlPlaneAccountRecoveryConfigurationProof proof = challenge.createProof(*identity);
    // The proof has its own session retry, apart from the challenge's: a refused session here
    // repeats only this call, with the same proof, and requests no second challenge.
    auto completing = withAuthenticatedRecoveryClient<ControlPlaneAccountRecoveryConfigurationResult>(
        this, [this](bool fresh) { return sessionForCall(fresh); }, clientFactory_,
        [proof](ControlPlaneApiClient &client, AccountSession session) {
          return completeAccountRecoveryConfiguration(client, session, proof);
        });
    result = co_await std::move(completing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An unclear failure goes to the caller unchanged and the attempt stays, so the next run
    // repeats with the same key and kit, or finds the kit already current.
    if (!isDefinitiveDeadSetupChallenge(failure)) std::rethrow_exception(failure);
    auto deleting = setupAttempts_.deleteExact(attempt->idempotencyKey(), kit, attempt->requestDigestSha256());
    co_await std::move(deleting);
    throw recoveryServiceFailure("recovery_setup_abandoned");
  }
  // Checked outside the try block, so an answer for another account or generation is not taken for
  // a dead challenge and the attempt survives.
  if (result->accountId() != enrollment->accountId() || result->generation() != generation) {
    throw ControlPlaneProtocolException("account_recovery_configuration_scope_mismatch");
  }
  // The attempt stays: the kit must remain displayable until the user confirms it saved.
  co_return ControlPlaneAccountRecoverySetupResult{kit, confirmationId, result->configuredAtEpochMs()};
}

QCoro::Task<ControlPlaneAccountRecoverySetupConfirmation> ControlPlaneAccountRecoveryService::confirmSetupKitSaved(
    QString confirmationId) {
  return mutations_.run([this, confirmationId]() -> QCoro::Task<ControlPlaneAccountRecoverySetupConfirmation> {
    auto loading = setupAttempts_.load();
    const std::optional<AccountRecoverySetupAttempt> attempt = co_await std::move(loading);
    // A missing attempt and a wrong id give the same failure, so confirming a second time after
    // success also ends here.
    if (!attempt || !constantTimeTextEqual(setupConfirmationIdOf(*attempt), confirmationId)) {
      throw recoveryServiceFailure("recovery_setup_confirmation_mismatch");
    }
    // The user's word alone does not remove the kit. The status is read again, and the attempt
    // goes only if the server holds this kit or has provably moved past it.
    auto reading = loadStatus();
    const ControlPlaneAccountRecoveryStatus status = co_await std::move(reading);
    const bool current = kitIsCurrent(status, attempt->kit());
    if (current) {
      auto deleting =
          setupAttempts_.deleteExact(attempt->idempotencyKey(), attempt->kit(), attempt->requestDigestSha256());
      co_await std::move(deleting);
    } else if (evidenceOf(status).provesSupersessionOf(attempt->kit())) {
      auto discarding = setupAttempts_.discardSuperseded(evidenceOf(status), attempt->idempotencyKey(), attempt->kit(),
                                                         attempt->requestDigestSha256());
      co_await std::move(discarding);
    } else {
      // Neither current nor provably replaced: the attempt stays, so the kit can still be shown
      // and confirmed later.
      throw recoveryServiceFailure("recovery_setup_confirmation_ambiguous");
    }
    // `current` is false when the saved kit was replaced meanwhile: the attempt is gone, yet the
    // caller must not present that kit as valid.
    co_return ControlPlaneAccountRecoverySetupConfirmation{status, current};
  });
}

}  // namespace qf
