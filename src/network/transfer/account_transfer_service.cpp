/*
 * Carries out the source device's side of a transfer, lists and revokes the account's devices, and
 * sets up the service object. Public methods hand their step to the state's lane, and steps that
 * need the server load the enrollment and then work inside a transfer session. The stored source
 * attempt ties the steps together: authorizing creates or reuses it and binds the server's
 * activation to it, acknowledging adds the destination's receipt digest, and committing checks
 * both. The server's view decides when cancelling, revoking or a new transfer may remove that
 * attempt. The home directory check also serves the destination's activation.
 */
#include "network/transfer/account_transfer_service.h"

#include "network/controlplane/space_camera_endpoints.h"
#include "network/transfer/account_transfer_service_support.h"

#include "core/constant_time_bytes.h"
#include "core/serial_operation_queue.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_endpoints.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/account/account_bootstrap_attempt.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/identity/account_device_identity_repository.h"

namespace qf {

// The caller chooses the failure code, so the same missing enrollment is reported as
// source_enrollment_required when authorizing and as account_enrollment_required when cancelling,
// listing or revoking.
QCoro::Task<AccountEnrollment> requiredTransferEnrollment(TransferStatePtr state, const char *code) {
  auto loading = state->parts.enrollments.load();
  const std::optional<AccountEnrollment> enrollment = co_await std::move(loading);
  if (!enrollment) throw transferServiceFailure(code);
  AccountEnrollment found = *enrollment;
  co_return found;
}

// Only the owner of the home Space approves, and the server must see this device as the current one.
QCoro::Task<std::vector<ControlPlaneAccessibleSpace>> validateHomeOwnerDirectory(TransferStatePtr state,
                                                                                 AccountEnrollment enrollment,
                                                                                 AccountSession session) {
  auto checking = onTransferClient<std::vector<ControlPlaneAccessibleSpace>>(
      state,
      [enrollment, session](ControlPlaneApiClient &client) -> QCoro::Task<std::vector<ControlPlaneAccessibleSpace>> {
        auto listing = accessibleSpaces(client, session);
        std::vector<ControlPlaneAccessibleSpace> spaces = co_await std::move(listing);
        // Exactly one entry may carry the home Space's id, and it must have the owner role. Two
        // entries with one owner give 2 and 1 and are refused, and so is a single entry of another
        // role, with 1 and 0.
        int owned = 0;
        int entries = 0;
        for (const auto &space : spaces) {
          if (space.id() != enrollment.spaceId()) continue;
          ++entries;
          owned += space.role() == ControlPlaneMembershipRole::owner ? 1 : 0;
        }
        if (entries != 1 || owned != 1) throw transferServiceFailure("home_directory_scope_mismatch");
        auto reading = accountDeviceInventory(client, session);
        const auto inventory = co_await std::move(reading);
        int current = 0;
        // Holds the result for the last current device seen, so it means something only together
        // with the check that there was exactly one.
        bool currentIsThis = false;
        for (const auto &device : inventory) {
          if (!device.isCurrent()) continue;
          ++current;
          currentIsThis = device.deviceKeyId() == enrollment.deviceKeyId();
        }
        if (current != 1 || !currentIsThis) throw transferServiceFailure("device_inventory_scope_mismatch");
        // The Spaces are returned so that activateStep can test a kept selection against them
        // without asking the server again.
        co_return spaces;
      });
  co_return co_await std::move(checking);
}

namespace {

// Decides whether a device record is the very destination this attempt was activated for. An
// attempt without an activation matches nothing. The record must not be the current device,
// because the source is the one asking. Revocation is left out on purpose of the comparison:
// callers need a match for revoked records too and test isRevoked themselves.
bool isExactAttemptDestination(const AccountDeviceTransferSourceAttempt &attempt,
                               const ControlPlaneAccountDeviceRecord &record) {
  if (!attempt.activation()) return false;
  const auto &a = *attempt.activation();
  const bool sameFingerprint = constantTimeBytesEqual(a.destinationFingerprintSha256(), record.fingerprintSha256());
  return a.destinationDeviceKeyId() == record.deviceKeyId() && a.destinationLabel() == record.label() &&
         a.destinationKind() == QLatin1String(kTransferDeviceKind) &&
         a.destinationAssurance() == QLatin1String(kTransferDeviceAssurance) &&
         record.kind() == ControlPlaneAccountDeviceKind::viewer &&
         record.assurance() == ControlPlaneAccountDeviceAssurance::softwareProtected && !record.isCurrent() &&
         sameFingerprint;
}

QCoro::Task<ControlPlaneAccountDeviceRecord> lookUpTransferDevice(TransferStatePtr state, AccountSession session,
                                                                  QString deviceKeyId) {
  auto looking =
      onTransferClient<ControlPlaneAccountDeviceRecord>(state, [session, deviceKeyId](ControlPlaneApiClient &client) {
        return accountDeviceById(client, session, deviceKeyId);
      });
  co_return co_await std::move(looking);
}

// Settles an attempt with the server before it is dropped.
QCoro::Task<> reconcileSourceAttempt(TransferStatePtr state, AccountDeviceTransferSourceAttempt attempt,
                                     AccountSession session) {
  // The query is built from the attempt's nonce, Space, idempotency key and intent, so it also
  // works for an attempt that never had an activation bound; the transfer id then comes from the
  // answer.
  auto reconciling = onTransferClient<ControlPlaneAccountDeviceTransferStatusResult>(
      state, [attempt, session](ControlPlaneApiClient &client) {
        return reconcileAccountDeviceTransferAttempt(client, session, attempt.activationNonce(), attempt.homeSpaceId(),
                                                     attempt.idempotencyKey(), attempt.intent());
      });
  const auto result = co_await std::move(reconciling);
  // Both ids are needed to clear the attempt below, so an answer without them cannot settle it.
  if (!result.transferId() || !result.destinationDeviceKeyId()) {
    throw transferServiceFailure("source_reconciliation_scope_mismatch");
  }
  if (attempt.activation() && (attempt.activation()->transferId() != *result.transferId() ||
                               attempt.activation()->destinationDeviceKeyId() != *result.destinationDeviceKeyId())) {
    throw transferServiceFailure("source_reconciliation_scope_mismatch");
  }
  using Status = ControlPlaneAccountDeviceTransferStatus;
  // An activated transfer needs an exact device match plus either revocation or an
  // acknowledgement. Revoked without acknowledgement clears, acknowledged without revocation
  // clears, and neither throws. An attempt with no bound activation cannot match, so an activated
  // answer for it always ends in the failure below.
  if (result.status() == Status::activated) {
    auto looking = lookUpTransferDevice(state, session, *result.destinationDeviceKeyId());
    const auto record = co_await std::move(looking);
    // An activated transfer is dropped only once the destination acknowledged it or was revoked.
    if (!isExactAttemptDestination(attempt, record) ||
        (!record.isRevoked() && !attempt.acknowledgedReceiptDigestSha256())) {
      throw transferServiceFailure("destination_activation_not_confirmed");
    }
  } else if (result.status() != Status::invalidated) {
    // Any status other than activated or invalidated, such as pending, leaves the attempt stored,
    // because the transfer could still be completed.
    throw transferServiceFailure("source_reconciliation_scope_mismatch");
  }
  // Reached only for a settled transfer. The ids come from the server's answer and the keys from
  // the attempt, so the store is told exactly which attempt is meant.
  auto clearing = state->parts.sourceAttempts.clearAfterReconciliation(
      *result.destinationDeviceKeyId(), attempt.idempotencyKey(), attempt.intent().requestId(), *result.transferId());
  co_await std::move(clearing);
}

// Answers a destination's signed request with a signed receipt. Local checks come first, then a
// stored attempt for something else is settled, then the transfer is created at the server and
// bound to the attempt, and only then is the receipt signed.
QCoro::Task<AuthorizedAccountDeviceTransferReceipt> authorizeSource(TransferStatePtr state, QByteArray proof,
                                                                    AccountDeviceTransferPairScope scope,
                                                                    AccountDeviceTransferRequestTranscript request) {
  // Here the destination is the peer of the pair. The signature is verified last, after the
  // request is known to belong to this pair and relay session.
  if (request.pairId() != scope.pairId() || request.relaySessionId() != scope.relaySessionId() ||
      request.destinationPairDeviceId() != scope.peerPairDeviceId() || !request.verify(proof)) {
    throw transferServiceFailure("invalid_destination_request_proof");
  }
  auto loadingAuthorization = state->parts.authorizations.load();
  const auto destinationRecord = co_await std::move(loadingAuthorization);
  auto loadingBootstrap = state->parts.bootstrapAttempts.load();
  const auto bootstrapAttempt = co_await std::move(loadingBootstrap);
  // A device that holds a destination record or a bootstrap attempt is itself still joining or
  // founding an account, so it cannot act as the source.
  if (destinationRecord || bootstrapAttempt) throw transferServiceFailure("source_installation_conflict");
  auto loadingEnrollment = requiredTransferEnrollment(state, "source_enrollment_required");
  const AccountEnrollment enrollment = co_await std::move(loadingEnrollment);
  auto loadingIdentity = state->parts.identities.loadExisting();
  const std::optional<AccountDeviceIdentity> identity = co_await std::move(loadingIdentity);
  if (!identity) throw transferServiceFailure("source_identity_unavailable");
  const AccountDeviceTransferIntent intent = request.intent();

  auto serverPart = [state, enrollment, identity = *identity, intent, scope,
                     request](AccountSession session) -> QCoro::Task<AuthorizedAccountDeviceTransferReceipt> {
    auto loadingAttempt = state->parts.sourceAttempts.load();
    std::optional<AccountDeviceTransferSourceAttempt> stored = co_await std::move(loadingAttempt);
    bool matchingExisted = false;
    if (stored) {
      // An attempt for the same account, Space, intent and device is reused. Any other has to be
      // settled first; if the server still counts it as open, reconcileSourceAttempt throws and
      // the old attempt is kept.
      if (stored->matchesScope(enrollment.accountId(), enrollment.spaceId(), intent, enrollment.deviceKeyId())) {
        matchingExisted = true;
      } else {
        auto reconciling = reconcileSourceAttempt(state, *stored, session);
        co_await std::move(reconciling);
      }
    }
    // The attempt is obtained before the create request is sent. If the answer is lost, the next
    // call finds the attempt and repeats the request with the same nonce and idempotency key.
    auto creatingAttempt = state->parts.sourceAttempts.loadOrCreate(enrollment.accountId(), enrollment.spaceId(),
                                                                    intent, enrollment.deviceKeyId());
    const AccountDeviceTransferSourceAttempt attempt = co_await std::move(creatingAttempt);
    auto checkingOwner = validateHomeOwnerDirectory(state, enrollment, session);
    co_await std::move(checkingOwner);

    std::optional<ControlPlaneCreatedAccountDeviceTransfer> created;
    // The failure is carried out of the handler in a flag because co_await is not allowed inside a
    // catch block, and reconciling has to await.
    bool notPending = false;
    try {
      const QDateTime now = state->now();
      auto creating = onTransferClient<ControlPlaneCreatedAccountDeviceTransfer>(
          state, [session, attempt, enrollment, intent, identity, now](ControlPlaneApiClient &client) {
            return createAccountDeviceTransfer(client, session, attempt.activationNonce(), enrollment.spaceId(),
                                               attempt.idempotencyKey(), intent, identity.fingerprintSha256(), now);
          });
      created = co_await std::move(creating);
    } catch (const ControlPlaneApiException &error) {
      // Other errors pass through and leave the attempt stored, so the same request can be tried
      // again.
      if (error.code() != "device_transfer_not_pending") throw;
      notPending = true;
    }
    // The transfer is no longer pending, so no receipt can come from it. Reconciling clears the
    // attempt if the server has settled it, and the call fails either way: with the code below, or
    // with reconciling's own error if the attempt has to stay.
    if (notPending) {
      auto reconciling = reconcileSourceAttempt(state, attempt, session);
      co_await std::move(reconciling);
      throw transferServiceFailure("source_transfer_fresh_pair_required");
    }
    // The activation is bound to the stored attempt before the receipt is signed, so
    // acknowledging, cancelling and revoking can find the transfer even if the receipt never
    // reaches the destination.
    auto binding = state->parts.sourceAttempts.bindActivation(created->activation(), attempt.idempotencyKey());
    const AccountDeviceTransferSourceAttempt bound = co_await std::move(binding);
    const auto &activation = *bound.activation();
    // The transcript joins the activation's digest to the request's digest and to this pair. The
    // destination's storeStep recomputes both digests and compares them, so a receipt made for one
    // request does not fit another.
    const AccountDeviceTransferReceiptTranscript transcript(
        activation.digestSha256(), scope.pairId(), scope.relaySessionId(), request.requestId(), request.digestSha256(),
        identity.fingerprintSha256(), scope.localPairDeviceId(), identity.publicKeySpki());
    const QByteArray sourceProof = transcript.sign(identity);
    // The last flag marks a repeat: it is true if a matching attempt was already stored or the
    // server replayed the creation, and false only when both were new.
    co_return AuthorizedAccountDeviceTransferReceipt{activation,
                                                     transcript,
                                                     identity.publicKeySpki(),
                                                     identity.fingerprintSha256(),
                                                     sourceProof,
                                                     matchingExisted || created->replayed()};
  };
  auto running = withTransferSession<AuthorizedAccountDeviceTransferReceipt>(state, enrollment, serverPart);
  co_return co_await std::move(running);
}

// Records that the destination has activated, using the scope it reported. The request, transfer
// and device must match the stored attempt before the receipt digest is written. This
// acknowledgement later lets reconcileSourceAttempt drop an activated transfer whose device is not
// revoked.
QCoro::Task<AccountDeviceTransferTerminalScope> acknowledgeSourceStep(TransferStatePtr state,
                                                                      AccountDeviceTransferTerminalScope scope) {
  auto loading = state->parts.sourceAttempts.load();
  const auto attempt = co_await std::move(loading);
  if (!attempt || !attempt->activation() || attempt->intent().requestId() != scope.requestId() ||
      attempt->activation()->transferId() != scope.transferId() ||
      attempt->activation()->destinationDeviceKeyId() != scope.destinationDeviceKeyId()) {
    throw transferServiceFailure("device_transfer_ack_scope_mismatch");
  }
  auto acknowledging = state->parts.sourceAttempts.acknowledge(scope.destinationDeviceKeyId(),
                                                               scope.receiptDigestSha256(), scope.transferId());
  co_await std::move(acknowledging);
  // The attempt is loaded again, and the scope is returned only if the store now holds the digest.
  // A vanished attempt or a missing digest becomes an empty array and fails the comparison.
  auto reloading = state->parts.sourceAttempts.load();
  const auto stored = co_await std::move(reloading);
  const QByteArray held = stored ? stored->acknowledgedReceiptDigestSha256().value_or(QByteArray()) : QByteArray();
  if (!constantTimeBytesEqual(held, scope.receiptDigestSha256())) {
    throw transferServiceFailure("device_transfer_ack_readback_failed");
  }
  co_return scope;
}

// Only verifies and writes nothing. It fails unless acknowledgeSourceStep has stored the same
// digest before. The attempt stays stored afterwards, until a later authorization, cancellation or
// revocation settles it.
QCoro::Task<> completeSourceStep(TransferStatePtr state, AccountDeviceTransferTerminalScope scope) {
  auto loading = state->parts.sourceAttempts.load();
  const auto attempt = co_await std::move(loading);
  const QByteArray held = attempt ? attempt->acknowledgedReceiptDigestSha256().value_or(QByteArray()) : QByteArray();
  if (!attempt || !attempt->activation() || attempt->intent().requestId() != scope.requestId() ||
      attempt->activation()->transferId() != scope.transferId() ||
      attempt->activation()->destinationDeviceKeyId() != scope.destinationDeviceKeyId() ||
      !constantTimeBytesEqual(held, scope.receiptDigestSha256())) {
    throw transferServiceFailure("device_transfer_commit_scope_mismatch");
  }
}

// Withdraws the source's transfer. No attempt counts as success; otherwise the attempt is dropped
// only after the server has revoked the transfer or reported it as settled.
QCoro::Task<> cancelSourceStep(TransferStatePtr state) {
  auto loading = state->parts.sourceAttempts.load();
  const std::optional<AccountDeviceTransferSourceAttempt> attempt = co_await std::move(loading);
  if (!attempt) co_return;
  auto loadingEnrollment = requiredTransferEnrollment(state, "account_enrollment_required");
  const AccountEnrollment enrollment = co_await std::move(loadingEnrollment);
  auto serverPart = [state, attempt = *attempt](AccountSession session) -> QCoro::Task<bool> {
    // Without a bound activation there is no transfer id to revoke. The server is asked about the
    // attempt instead, and if it still counts the transfer as open the cancellation fails and the
    // attempt stays.
    if (!attempt.activation()) {
      auto reconciling = reconcileSourceAttempt(state, attempt, session);
      co_await std::move(reconciling);
      co_return true;
    }
    // As in authorizeSource, the error is only noted in the handler and dealt with after it, where
    // awaiting is allowed.
    bool notPending = false;
    try {
      const QString transferId = attempt.activation()->transferId();
      auto revoking = onTransferClient<ControlPlaneDeviceTransferRevocation>(
          state, [session, transferId](ControlPlaneApiClient &client) {
            return revokeAccountDeviceTransfer(client, session, transferId);
          });
      co_await std::move(revoking);
    } catch (const ControlPlaneApiException &error) {
      if (error.code() != "device_transfer_not_pending") throw;
      notPending = true;
    }
    // The transfer may have been activated or invalidated in the meantime. Reconciling finds out
    // which: an invalidated one is cleared, while one activated but neither acknowledged nor
    // revoked makes the cancellation fail.
    if (notPending) {
      auto reconciling = reconcileSourceAttempt(state, attempt, session);
      co_await std::move(reconciling);
      co_return true;
    }
    // Reached only after the server accepted the revocation, so no destination can still activate
    // with the attempt given up here.
    auto abandoning = state->parts.sourceAttempts.abandonAfterInvalidation(attempt.activation()->transferId());
    co_await std::move(abandoning);
    co_return true;
  };
  auto running = withTransferSession<bool>(state, enrollment, serverPart);
  co_await std::move(running);
}

QCoro::Task<std::vector<ControlPlaneAccountDeviceRecord>> inventoryStep(TransferStatePtr state) {
  auto loadingEnrollment = requiredTransferEnrollment(state, "account_enrollment_required");
  const AccountEnrollment enrollment = co_await std::move(loadingEnrollment);
  // The device list needs a session but no ownership check, so a device that does not own the home
  // Space can load it too as far as this step is concerned.
  auto running = withTransferSession<std::vector<ControlPlaneAccountDeviceRecord>>(
      state, enrollment, [state](AccountSession session) {
        return onTransferClient<std::vector<ControlPlaneAccountDeviceRecord>>(
            state, [session](ControlPlaneApiClient &client) { return accountDeviceInventory(client, session); });
      });
  co_return co_await std::move(running);
}

// Revokes another device of the account and, if it is the destination of the stored attempt,
// settles that attempt as well. Device record and attempt are compared before the server is asked
// to revoke.
QCoro::Task<ControlPlaneAccountDeviceRevocation> revokeDeviceStep(TransferStatePtr state, QString deviceKeyId) {
  auto loadingEnrollment = requiredTransferEnrollment(state, "account_enrollment_required");
  const AccountEnrollment enrollment = co_await std::move(loadingEnrollment);
  auto serverPart = [state, deviceKeyId](AccountSession session) -> QCoro::Task<ControlPlaneAccountDeviceRevocation> {
    // Compared with the session's own device before any lookup, so a device cannot revoke itself
    // through this step.
    if (deviceKeyId == session.deviceKeyId()) throw transferServiceFailure("current_device_revoke_forbidden");
    auto loadingAttempt = state->parts.sourceAttempts.load();
    const std::optional<AccountDeviceTransferSourceAttempt> attempt = co_await std::move(loadingAttempt);
    auto looking = lookUpTransferDevice(state, session, deviceKeyId);
    const ControlPlaneAccountDeviceRecord record = co_await std::move(looking);
    const bool exact = attempt && isExactAttemptDestination(*attempt, record);
    // The id belongs to the attempt's destination but some other detail, such as the label or
    // fingerprint, differs. Revoking would then leave unclear whether the attempt may be cleared,
    // so the step stops. A device with another id is treated as an ordinary one.
    if (attempt && attempt->activation() && attempt->activation()->destinationDeviceKeyId() == deviceKeyId && !exact) {
      throw transferServiceFailure("device_reconciliation_scope_mismatch");
    }
    // An exact destination that is already revoked may be revoked again: that finishes its clean-up.
    if (!record.canRevoke() && !(exact && record.isRevoked())) throw transferServiceFailure("device_not_revocable");
    auto revoking = onTransferClient<ControlPlaneAccountDeviceRevocation>(
        state, [session, deviceKeyId](ControlPlaneApiClient &client) {
          return revokeAccountDevice(client, session, deviceKeyId);
        });
    const ControlPlaneAccountDeviceRevocation revocation = co_await std::move(revoking);
    // Only the attempt's own destination needs the follow-up. For other devices the revocation is
    // returned directly and a stored attempt stays untouched.
    if (exact) {
      auto rereading = lookUpTransferDevice(state, session, deviceKeyId);
      const ControlPlaneAccountDeviceRecord after = co_await std::move(rereading);
      // The device is looked up again, and the attempt is cleared only if the server now shows
      // that same device as revoked. If this fails, the attempt remains and the revocation can be
      // repeated.
      if (!after.isRevoked() || !isExactAttemptDestination(*attempt, after)) {
        throw transferServiceFailure("device_revocation_readback_failed");
      }
      const auto &activation = *attempt->activation();
      auto clearing = state->parts.sourceAttempts.clearAfterReconciliation(
          activation.destinationDeviceKeyId(), attempt->idempotencyKey(), attempt->intent().requestId(),
          activation.transferId());
      co_await std::move(clearing);
    }
    co_return revocation;
  };
  auto running = withTransferSession<ControlPlaneAccountDeviceRevocation>(state, enrollment, serverPart);
  co_return co_await std::move(running);
}

}  // namespace

ControlPlaneAccountTransferService::ControlPlaneAccountTransferService(ControlPlaneAccountTransferServiceParts parts)
    : state_(std::make_shared<State>(std::move(parts))) {
  // A configured origin is validated at once, so a bad one stops construction. A missing one is
  // accepted here, and the destination steps that need it fail when they are called.
  if (state_->parts.authenticationOrigin) {
    validateControlPlaneAuthenticationOrigin(*state_->parts.authenticationOrigin);
  }
}

// Steps hold their own shared pointer to the state, so the state outlives the service while one of
// them still keeps it.
ControlPlaneAccountTransferService::~ControlPlaneAccountTransferService() = default;

// The proof, scope and request are copied into the closure, since the step may run after this call
// has returned.
QCoro::Task<AuthorizedAccountDeviceTransferReceipt> ControlPlaneAccountTransferService::authorizeSourceRequest(
    QByteArray destinationProof, AccountDeviceTransferPairScope scope, AccountDeviceTransferRequestTranscript request) {
  return state_->lane.run([state = state_, destinationProof, scope, request] {
    return authorizeSource(state, destinationProof, scope, request);
  });
}

QCoro::Task<AccountDeviceTransferTerminalScope> ControlPlaneAccountTransferService::acknowledgeSource(
    AccountDeviceTransferTerminalScope scope) {
  return state_->lane.run([state = state_, scope] { return acknowledgeSourceStep(state, scope); });
}

// Has to follow acknowledgeSource with the same scope; without the stored acknowledgement it
// fails.
QCoro::Task<> ControlPlaneAccountTransferService::completeSourceCommit(AccountDeviceTransferTerminalScope scope) {
  return state_->lane.run([state = state_, scope] { return completeSourceStep(state, scope); });
}

QCoro::Task<> ControlPlaneAccountTransferService::cancelSourceTransfer() {
  return state_->lane.run([state = state_] { return cancelSourceStep(state); });
}

// Goes straight to the store without loading the attempt first, unlike cancelSourceTransfer, which
// cannot get past an attempt that fails to load. Neither a session nor the server is involved.
QCoro::Task<> ControlPlaneAccountTransferService::discardUnreadableSourceAttempt() {
  return state_->lane.run([state = state_] { return state->parts.sourceAttempts.discardUnreadable(); });
}

QCoro::Task<std::vector<ControlPlaneAccountDeviceRecord>> ControlPlaneAccountTransferService::loadDeviceInventory() {
  return state_->lane.run([state = state_] { return inventoryStep(state); });
}

// May be called again for the transfer's destination after it was revoked, which lets an
// interrupted clean-up of the attempt finish.
QCoro::Task<ControlPlaneAccountDeviceRevocation> ControlPlaneAccountTransferService::revokeDevice(QString deviceKeyId) {
  return state_->lane.run([state = state_, deviceKeyId] { return revokeDeviceStep(state, deviceKeyId); });
}

}  // namespace qf
