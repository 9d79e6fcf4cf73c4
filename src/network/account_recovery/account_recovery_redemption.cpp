// The redemption half of the recovery service: redeeming a manual code on a clean installation,
// resuming a stored redemption, finishing a pending local save and confirming the replacement kit.
#include "core/constant_time_bytes.h"
#include "network/account_recovery/account_recovery_service_support.h"
#include "network/account_recovery/control_plane_account_recovery_service.h"
#include "network/controlplane/account_recovery_endpoints.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/wire/control_plane_protocol_exception.h"

namespace qf {
namespace {

using recovery_service_detail::recoveryServiceFailure;
using recovery_service_detail::RecoveryClientCloser;
using RedemptionOutcome = ControlPlaneAccountRecoveryRedemptionOutcome;
using Redemption = AccountRecoveryRedemptionAttempt;

// Built from the stored attempt alone, so a resumed redemption sends the same intent under the
// same idempotency key. The generation comes from the original kit; the replacement kit supplies
// its method id, public key and fingerprint.
ControlPlaneAccountRecoveryIntent intentFor(const Redemption &attempt) {
  const AccountRecoveryKit &original = attempt.originalKit();
  const AccountRecoveryKit &replacement = attempt.replacementKit();
  return ControlPlaneAccountRecoveryIntent(
      original.generation(), attempt.idempotencyKey(), canonicalRecoveryBase64Url(original.methodId()),
      canonicalRecoveryBase64Url(replacement.methodId()), attempt.destinationLabel(),
      attempt.destinationIdentity().publicKeySpki(), attempt.destinationIdentity().fingerprintSha256(),
      replacement.publicKeySpki(), replacement.fingerprintSha256());
}

// Rethrows the captured exception to inspect its type, so the pointer must not be null;
// redeemAttempt tests that first. Status and code must both match: a 401 with another code, a 500
// or a lost connection gives false, and the attempt is kept.
bool isDefinitiveRefusal(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneApiException &error) {
    return error.statusCode() == 401 && error.code() == "account_recovery_failed";
  } catch (...) {
    return false;
  }
}

}  // namespace

// Uses only values the attempt has from its creation, so the id exists before any receipt does and
// comes out the same on each resume. The label keeps it apart from the completion id.
QString ControlPlaneAccountRecoveryService::commitIdOf(const Redemption &attempt) {
  return recovery_service_detail::scopedRecoveryId(
      "quillfence-account-recovery-local-commit-v1",
      {decodeCanonicalRecoveryBase64Url(attempt.idempotencyKey(), 32),
       attempt.destinationIdentity().fingerprintSha256(), attempt.originalKit().methodId()});
}

// Depends on the receipt digest, so it throws for an attempt whose redemption has not been
// recorded yet. Callers check the receipt first when they want a different error.
QString ControlPlaneAccountRecoveryService::completionIdOf(const Redemption &attempt) {
  const auto receipt = attempt.redemptionReceiptDigestSha256();
  if (!receipt) throw recoveryServiceFailure("recovery_receipt_unavailable");
  return recovery_service_detail::scopedRecoveryId(
      "quillfence-account-recovery-completion-v1",
      {decodeCanonicalRecoveryBase64Url(attempt.idempotencyKey(), 32), *receipt});
}

QCoro::Task<RedemptionOutcome> ControlPlaneAccountRecoveryService::recover(bool acceptedEffects, QString manualCode) {
  return mutations_.run([this, acceptedEffects, manualCode] { return runRecover(acceptedEffects, manualCode); });
}

QCoro::Task<RedemptionOutcome> ControlPlaneAccountRecoveryService::runRecover(bool acceptedEffects,
                                                                              QString manualCode) {
  // Parsed before any store is read or changed, so a code that is refused here leaves the
  // installation as it was.
  const AccountRecoveryKit kit = AccountRecoveryKit::parseManualCode(manualCode);
  auto loading = redemptionAttempts_.load();
  const std::optional<Redemption> stored = co_await std::move(loading);
  // The clean check runs only without a stored attempt. With one, an earlier run may already have
  // saved the recovered enrollment, and the check would then refuse the very recovery that is
  // being resumed.
  if (!stored) {
    co_await requireCleanRecoveryDestination(acceptedEffects);
  } else if (!stored->originalKit().hasSameRecoveryKey(kit) ||
             stored->destinationLabel() != QLatin1String(kRecoveredDestinationLabel)) {
    throw recoveryServiceFailure("recovery_attempt_scope_mismatch");
  }
  // The identity has to exist before the attempt, because the attempt is bound to its public key
  // and fingerprint.
  auto creatingIdentity = identities_.loadOrCreate();
  const AccountDeviceIdentity identity = co_await std::move(creatingIdentity);
  AccountRecoveryDestinationIdentityBinding binding(identity.publicKeySpki(), identity.fingerprintSha256());
  // The replacement kit and the idempotency key are stored before anything is sent.
  auto creating = redemptionAttempts_.loadOrCreate(binding, kit);
  // This can be an attempt from an earlier run in any state; redeemAttempt decides from the state
  // whether the server still has to be asked.
  const Redemption attempt = co_await std::move(creating);
  co_return co_await redeemAttempt(attempt, identity);
}

// Works in two phases: all stores are read and all refusals decided first, and only then is
// anything cleared. A refusal therefore leaves even the unreadable records in place.
QCoro::Task<> ControlPlaneAccountRecoveryService::requireCleanRecoveryDestination(bool acceptedEffects) {
  // The callback is optional; when it is not set, only the stores below decide.
  if (reviewEnrollmentConflict_) {
    auto checking = reviewEnrollmentConflict_();
    if (co_await std::move(checking)) throw recoveryServiceFailure("clean_recovery_installation_required");
  }
  bool enrollmentStored = false;
  bool enrollmentUnreadable = false;
  try {
    auto loading = enrollments_.load();
    enrollmentStored = (co_await std::move(loading)).has_value();
  } catch (const AccountEnrollmentException &error) {
    // Only this code marks the record as unreadable. Any other failure may be a passing storage
    // error, which is no ground for erasing, so it ends the recovery. The two transfer stores are
    // handled the same way.
    if (error.code() != "invalid_stored_enrollment") throw;
    enrollmentUnreadable = true;
  }
  // A transfer record left by an earlier trusted transfer, readable or not, belongs to an account:
  // recovery may only go ahead once the user has agreed to lose what cannot be read.
  bool transferAttemptStored = false;
  bool transferAttemptUnreadable = false;
  try {
    auto loading = transferAttempts_.load();
    transferAttemptStored = (co_await std::move(loading)).has_value();
  } catch (const AccountDeviceTransferAttemptException &error) {
    if (error.code() != "device_transfer_attempt_corrupt") throw;
    transferAttemptUnreadable = true;
  }
  bool authorizationStored = false;
  bool authorizationUnreadable = false;
  try {
    auto loading = transferAuthorizations_.load();
    authorizationStored = (co_await std::move(loading)).has_value();
  } catch (const AccountDeviceTransferAuthorizationException &error) {
    if (error.code() != "invalid_stored_authorization") throw;
    authorizationUnreadable = true;
  }
  // A failure to load the session or one of the next three records is not turned into a flag: the
  // exception leaves the method before anything is cleared.
  auto loadingSession = sessions_.load();
  const bool sessionStored = (co_await std::move(loadingSession)).has_value();
  auto loadingBootstrap = bootstrapAttempts_.load();
  const bool bootstrapStored = (co_await std::move(loadingBootstrap)).has_value();
  auto loadingSelection = spaceSelections_.load();
  const bool selectionStored = (co_await std::move(loadingSelection)).has_value();
  auto loadingSetup = setupAttempts_.load();
  const bool setupStored = (co_await std::move(loadingSetup)).has_value();
  // Readable data cannot be waived by acceptedEffects. With an unreadable enrollment and a stored
  // session, for example, this throws even if the user agreed, and the enrollment is not cleared.
  if (enrollmentStored || transferAttemptStored || authorizationStored || sessionStored || bootstrapStored ||
      selectionStored || setupStored) {
    throw recoveryServiceFailure("clean_recovery_installation_required");
  }
  // One consent covers all three unreadable records, but only the first one found is named: if
  // enrollment and transfer attempt are both unreadable, the caller sees the enrollment code.
  if (enrollmentUnreadable && !acceptedEffects) {
    throw recoveryServiceFailure("corrupt_enrollment_confirmation_required");
  }
  if (transferAttemptUnreadable && !acceptedEffects) {
    throw recoveryServiceFailure("corrupt_transfer_attempt_confirmation_required");
  }
  if (authorizationUnreadable && !acceptedEffects) {
    throw recoveryServiceFailure("corrupt_transfer_authorization_confirmation_required");
  }
  if (enrollmentUnreadable) {
    auto clearing = enrollments_.clearCorrupt();
    co_await std::move(clearing);
  }
  if (transferAttemptUnreadable) {
    auto discarding = transferAttempts_.discardUnreadable();
    co_await std::move(discarding);
  }
  if (authorizationUnreadable) {
    auto discarding = transferAuthorizations_.discardUnreadable();
    co_await std::move(discarding);
  }
}

// Brings an attempt to the redeemed state with the server, then hands it to the local save. An
// attempt already redeemed skips the server part. One that stopped earlier asks for a new
// challenge with the same intent instead of reusing the old one.
QCoro::Task<RedemptionOutcome> ControlPlaneAccountRecoveryService::redeemAttempt(Redemption attempt,
                                                                                 AccountDeviceIdentity identity) {
  if (attempt.state() != AccountRecoveryRedemptionState::redeemed) {
    const ControlPlaneAccountRecoveryIntent intent = intentFor(attempt);
    std::optional<ControlPlaneAccountRecoveryChallenge> challenge;
    {
      std::unique_ptr<ControlPlaneApiClient> client = clientFactory_();
      // Declared after client and so destroyed before it, while the pointer is still valid. The
      // block ends the client's use before the vault work below begins.
      RecoveryClientCloser closer{client.get()};
      auto challenging = createAccountRecoveryChallenge(*client, intent);
      challenge = co_await std::move(challenging);
    }
    // The same bytes go to bindChallenge and createProof, so what is signed is what was stored.
    const QByteArray transcript = challenge->recoveryTranscriptBytes();
    // The challenge is stored before anything is signed, the signature before it is sent.
    auto binding = redemptionAttempts_.bindChallenge(transcript, challenge->challengeId(),
                                                     challenge->destinationDeviceKeyId(), attempt.idempotencyKey());
    co_await std::move(binding);
    auto proving = redemptionAttempts_.createProof(transcript, challenge->challengeId(), attempt.idempotencyKey());
    const Redemption proven = co_await std::move(proving);
    const std::optional<QByteArray> signature = proven.proofSignature();
    if (!signature) throw recoveryServiceFailure("recovery_proof_unavailable");
    const ControlPlaneAccountRecoveryProof proof =
        challenge->createProof(identity, proven.originalKit().publicKeySpki(), *signature);
    std::optional<ControlPlaneAccountRecoveryResult> result;
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and the discard below has to await. Leaving the block also ends the client's use
    // first.
    std::exception_ptr failure;
    {
      std::unique_ptr<ControlPlaneApiClient> client = clientFactory_();
      RecoveryClientCloser closer{client.get()};
      try {
        auto completing = completeAccountRecovery(*client, proof);
        result = co_await std::move(completing);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      if (isDefinitiveRefusal(failure)) {
        // The kit was refused for good: drop the attempt so the kit can be entered again.
        try {
          // A failed discard is swallowed so that the caller still gets the server's refusal,
          // which is rethrown below. After any other failure the attempt stays stored, and a retry
          // uses the same idempotency key.
          auto discarding =
              redemptionAttempts_.discardDefinitivelyRejected(challenge->challengeId(), attempt.idempotencyKey());
          co_await std::move(discarding);
        } catch (...) {
        }
      }
      std::rethrow_exception(failure);
    }
    try {
      // The account and Space from the result are bound before the receipt. The attempt returned
      // by the receipt step is the one commitRecoveredEnrollment accepts as redeemed.
      auto scoping = redemptionAttempts_.bindAuthoritativeScope(result->accountId(), challenge->challengeId(),
                                                                result->spaceId(), attempt.idempotencyKey());
      co_await std::move(scoping);
      auto receipting = redemptionAttempts_.bindRedemptionReceipt(challenge->challengeId(), attempt.idempotencyKey(),
                                                                  result->receiptDigestSha256());
      attempt = co_await std::move(receipting);
    } catch (...) {
      // Here attempt may still be the value from before the exchange. That is enough for
      // commitIdOf, which reads only the idempotency key, the destination identity and the
      // original kit.
      failure = std::current_exception();
    }
    // The server side is done; the local side resumes later with the same attempt.
    if (failure) co_return ControlPlaneAccountRecoveryLocalSavePending{commitIdOf(attempt)};
  }
  co_return co_await commitRecoveredEnrollment(attempt);
}

// Saves the enrollment, then tries to have a session for it. Failures in the local stores give the
// pending outcome, which finishLocalSave can take up again; a missing sign-in alone does not hold
// back completion.
QCoro::Task<RedemptionOutcome> ControlPlaneAccountRecoveryService::commitRecoveredEnrollment(Redemption attempt) {
  if (attempt.state() != AccountRecoveryRedemptionState::redeemed || !attempt.challengeId() ||
      !attempt.redemptionReceiptDigestSha256()) {
    throw recoveryServiceFailure("recovery_receipt_unavailable");
  }
  if (!attempt.destinationDeviceKeyId()) throw recoveryServiceFailure("recovery_destination_device_key_unavailable");
  // Made before the first save so that each local failure below returns the same commit id.
  const ControlPlaneAccountRecoveryLocalSavePending pending{commitIdOf(attempt)};
  // Account and Space come from the original kit, but the device key is the new one assigned to
  // this installation; the check above makes the dereference valid.
  const AccountEnrollment enrollment(attempt.originalKit().accountId(), *attempt.destinationDeviceKeyId(),
                                     attempt.originalKit().homeSpaceId());
  std::optional<AccountSession> session;
  bool failed = false;
  try {
    auto saving = enrollments_.save(enrollment);
    co_await std::move(saving);
    auto loading = sessions_.load();
    session = co_await std::move(loading);
  } catch (...) {
    failed = true;
  }
  if (failed) co_return pending;
  // Carries the replacement kit for the user to save, and the completion id that
  // confirmRecoveredKitSaved expects back.
  const ControlPlaneAccountRecoveryLocallyCompleted completed{
      completionIdOf(attempt), attempt.originalKit().generation(), attempt.replacementKit()};
  // An unexpired session with the same account, device key and Space makes a new sign-in
  // unnecessary, for example when a finished save is resumed.
  if (session && !session->isExpired() && session->accountId() == enrollment.accountId() &&
      session->deviceKeyId() == enrollment.deviceKeyId() && session->spaceId() == enrollment.spaceId()) {
    co_return completed;
  }
  // The handlers sort failures in three ways: enrollment and session errors count as an unfinished
  // local save, a protocol error goes to the caller, and the rest is tolerated. The protocol
  // handler must stay before the catch-all, or a malformed answer would be reported as completed.
  try {
    auto authenticating = accounts_.authenticateEnrollment();
    co_await std::move(authenticating);
  } catch (const AccountEnrollmentException &) {
    failed = true;
  } catch (const AccountSessionException &) {
    failed = true;
  } catch (const ControlPlaneProtocolException &) {
    throw;
  } catch (...) {
    // Network or server refusal: the enrollment is saved; the next authenticated use signs in.
  }
  if (failed) co_return pending;
  co_return completed;
}

QCoro::Task<RedemptionOutcome> ControlPlaneAccountRecoveryService::resumeStored(Redemption attempt) {
  // Loads without creating: a fresh key could not match the identity the attempt is bound to. A
  // missing or different key stops the resume before any request is made.
  auto loading = identities_.loadExisting();
  const std::optional<AccountDeviceIdentity> identity = co_await std::move(loading);
  if (!identity || !constantTimeBytesEqual(identity->publicKeySpki(), attempt.destinationIdentity().publicKeySpki())) {
    throw recoveryServiceFailure("recovery_destination_identity_unavailable");
  }
  co_return co_await redeemAttempt(attempt, *identity);
}

QCoro::Task<std::optional<RedemptionOutcome>> ControlPlaneAccountRecoveryService::resumePendingRecovery() {
  // The captures of a coroutine lambda live in the closure and not in the coroutine frame, so this
  // relies on mutations_.run keeping the closure until the task ends. The body calls resumeStored
  // directly, since going through recover would enter mutations_ a second time.
  return mutations_.run([this]() -> QCoro::Task<std::optional<RedemptionOutcome>> {
    auto loading = redemptionAttempts_.load();
    const std::optional<Redemption> stored = co_await std::move(loading);
    if (!stored) co_return std::nullopt;
    RedemptionOutcome outcome = co_await resumeStored(*stored);
    co_return outcome;
  });
}

QCoro::Task<RedemptionOutcome> ControlPlaneAccountRecoveryService::finishLocalSave(QString commitId) {
  return mutations_.run([this, commitId]() -> QCoro::Task<RedemptionOutcome> {
    auto loading = redemptionAttempts_.load();
    const std::optional<Redemption> stored = co_await std::move(loading);
    // The id is computed again from the stored attempt, so an id left from an earlier attempt
    // fails just like a missing attempt.
    if (!stored || !constantTimeTextEqual(commitIdOf(*stored), commitId)) {
      throw recoveryServiceFailure("recovery_commit_mismatch");
    }
    // Despite the method's name this may contact the server: if the receipt was not stored, the
    // attempt is not yet redeemed and the exchange is repeated.
    co_return co_await resumeStored(*stored);
  });
}

QCoro::Task<> ControlPlaneAccountRecoveryService::confirmRecoveredKitSaved(QString completionId) {
  return mutations_.run([this, completionId]() -> QCoro::Task<> {
    auto loading = redemptionAttempts_.load();
    const std::optional<Redemption> stored = co_await std::move(loading);
    // The receipt is tested before completionIdOf is called, which would otherwise throw
    // recovery_receipt_unavailable instead of the mismatch.
    if (!stored || stored->state() != AccountRecoveryRedemptionState::redeemed ||
        !stored->redemptionReceiptDigestSha256() || !constantTimeTextEqual(completionIdOf(*stored), completionId)) {
      throw recoveryServiceFailure("recovery_completion_mismatch");
    }
    if (!stored->destinationDeviceKeyId()) throw recoveryServiceFailure("recovery_destination_device_key_unavailable");
    // The enrollment is read again from storage, because the attempt may be closed only once this
    // installation really holds the recovered account, Space and device key.
    auto loadingEnrollment = enrollments_.load();
    const std::optional<AccountEnrollment> enrollment = co_await std::move(loadingEnrollment);
    if (!enrollment || enrollment->accountId() != stored->originalKit().accountId() ||
        enrollment->spaceId() != stored->originalKit().homeSpaceId() ||
        enrollment->deviceKeyId() != *stored->destinationDeviceKeyId()) {
      throw recoveryServiceFailure("recovery_local_enrollment_unavailable");
    }
    // This comes last on purpose: until it runs, the attempt stays stored and
    // resumePendingRecovery can hand out the same completion id and replacement kit again, for
    // example after a restart before the user saved the kit.
    auto completing = redemptionAttempts_.complete(stored->idempotencyKey(), *stored->redemptionReceiptDigestSha256());
    co_await std::move(completing);
  });
}

}  // namespace qf
