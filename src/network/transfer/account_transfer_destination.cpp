// The destination's operations of the transfer service: a fresh installation prepares its signed
// request, stores the source's verified receipt, activates with its own proof and then holds the
// account's enrollment, first session and Space selection; an interrupted transfer resumes, restarts
// or recovers as the server's status of its intent says.
#include "network/transfer/account_transfer_service.h"

#include "core/constant_time_bytes.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_endpoints.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "network/transfer/account_transfer_service_support.h"
#include "security/account/account_bootstrap_attempt.h"
#include "security/account/account_space_selection.h"
#include "network/account_devices/account_device_inventory.h"
#include "security/identity/account_device_identity_repository.h"

namespace qf {
namespace {

using Phase = AccountDeviceTransferAuthorizationPhase;
using Recovery = AccountDeviceTransferDestinationRecoveryState;

// Snapshot of what this installation has stored, filled by destinationLocalState. An empty
// sourceAttempt can mean that none is stored or that the caller did not ask for it, so only code
// that passed includeSourceAttempt as true may draw a conclusion from it.
struct DestinationLocalState {
  std::optional<AccountDeviceIdentity> identity;
  std::optional<AccountEnrollment> enrollment;
  std::optional<AccountSession> session;
  std::optional<AccountSpaceSelection> selection;
  std::optional<AccountBootstrapAttempt> bootstrap;
  std::optional<AccountDeviceTransferSourceAttempt> sourceAttempt;
  // Tells whether the device already belongs to an account. A device identity alone does not
  // count, and a bootstrap attempt counts only once it carries a verified result. With an identity
  // and an unfinished bootstrap the answer is false; with a stored session alone it is true.
  bool hasAccountState() const {
    return enrollment || session || selection || (bootstrap && bootstrap->verifiedResultPayload());
  }
};

// Reads the stores one after the other and stops at the first failure. The result is a copy that
// does not follow later writes, so steps that change a store load it again when they need the new
// value.
QCoro::Task<DestinationLocalState> destinationLocalState(TransferStatePtr state, bool includeSourceAttempt) {
  // The conflict check is optional and comes before any store is read. When it reports a conflict,
  // every step that takes this snapshot ends here.
  if (state->parts.reviewConflict) {
    auto asking = state->parts.reviewConflict();
    if (co_await std::move(asking)) throw transferServiceFailure("destination_installation_conflict");
  }
  DestinationLocalState local;
  auto identity = state->parts.identities.loadExisting();
  local.identity = co_await std::move(identity);
  auto enrollment = state->parts.enrollments.load();
  local.enrollment = co_await std::move(enrollment);
  auto session = state->parts.sessions.load();
  local.session = co_await std::move(session);
  // The selection store is optional. Without it selection stays empty and the other fields alone
  // decide what hasAccountState answers.
  if (state->parts.selections) {
    auto selection = state->parts.selections->load();
    local.selection = co_await std::move(selection);
  }
  auto bootstrap = state->parts.bootstrapAttempts.load();
  local.bootstrap = co_await std::move(bootstrap);
  if (includeSourceAttempt) {
    auto attempt = state->parts.sourceAttempts.load();
    local.sourceAttempt = co_await std::move(attempt);
  }
  co_return local;
}

// Checks that the stored record and the rest of the installation can belong to the same transfer.
// Before activation no account state may exist; afterwards enrollment, session and selection may
// each be missing, because activateStep marks the record activated before it saves them, but those
// present must match the activation.
void validateDestinationRecoveryState(const AccountDeviceTransferAuthorization &record,
                                      const DestinationLocalState &local) {
  // Status and activation proofs are signed with this identity, so a missing identity, or one that
  // does not hold the intent, cannot carry the transfer on.
  if (!local.identity || !record.intent().isHeldBy(*local.identity)) {
    throw transferServiceFailure("destination_identity_scope_mismatch");
  }
  if (record.phase() == Phase::activated) {
    const auto *a = record.activation();
    const auto sameScope = [&](const QString &account, const QString &device) {
      return account == a->accountId() && device == a->destinationDeviceKeyId();
    };
    // Enrollment and session must name the home Space, while the selection is compared by account
    // and device only. With home Space A and a selection of Space B for the same account and
    // device, the check passes.
    if ((local.enrollment && (!sameScope(local.enrollment->accountId(), local.enrollment->deviceKeyId()) ||
                              local.enrollment->spaceId() != a->homeSpaceId())) ||
        (local.session && (!sameScope(local.session->accountId(), local.session->deviceKeyId()) ||
                           local.session->spaceId() != a->homeSpaceId())) ||
        (local.selection && !sameScope(local.selection->accountId(), local.selection->deviceKeyId()))) {
      throw transferServiceFailure("destination_installation_conflict");
    }
  } else if (local.hasAccountState()) {
    // The record is not activated yet, so account state found here cannot come from this transfer.
    throw transferServiceFailure("destination_installation_conflict");
  }
}

// Asks the server what became of the intent, using a proof signed by the device identity and bound
// to the authentication origin. No account session is needed, so it also works before activation.
// The callers run validateDestinationRecoveryState first, which ensures that the identity holds
// the intent.
QCoro::Task<ControlPlaneAccountDeviceTransferStatusResult> destinationStatus(TransferStatePtr state,
                                                                             AccountDeviceTransferAuthorization record,
                                                                             AccountDeviceIdentity identity) {
  if (!state->parts.authenticationOrigin) throw transferServiceFailure("control_plane_authentication_origin_required");
  const auto proof =
      AccountDeviceTransferStatusProof::create(identity, record.intent(), *state->parts.authenticationOrigin);
  auto asking = onTransferClient<ControlPlaneAccountDeviceTransferStatusResult>(
      state, [proof](ControlPlaneApiClient &client) { return accountDeviceTransferIntentStatus(client, proof); });
  co_return co_await std::move(asking);
}

// Combines the local phase with the server's status. Absent or invalidated allows a restart,
// unobserved or pending resumes, and activated leads to recovery. A pair of states that contradict
// each other throws instead of picking a side. For example, a stored but unactivated receipt with
// the server status activated gives activatedRecovery, which covers an activation whose answer was
// lost.
Recovery recoveryStateOf(const AccountDeviceTransferAuthorization &record,
                         const ControlPlaneAccountDeviceTransferStatusResult &status) {
  const auto mismatch = transferServiceFailure("destination_reconciliation_scope_mismatch");
  const auto *activation = record.activation();
  // The ids can be compared only when both sides know them. Before a receipt is stored there is no
  // local activation, and the server's ids are then not checked here.
  if (activation && status.transferId() &&
      (*status.transferId() != activation->transferId() ||
       *status.destinationDeviceKeyId() != activation->destinationDeviceKeyId())) {
    throw mismatch;
  }
  using Status = ControlPlaneAccountDeviceTransferStatus;
  const bool activated = record.phase() == Phase::activated;
  switch (status.status()) {
    case Status::absent:
    case Status::invalidated:
      // A locally activated record must not become restartable because the server no longer knows
      // the transfer, so this is a mismatch and the record stays as it is.
      if (activated) throw mismatch;
      return Recovery::restartAvailable;
    case Status::unobserved:
    case Status::pending:
      if (activated) throw mismatch;
      return Recovery::resume;
    case Status::activated:
      // Recovery needs the stored activation for its transfer id, nonce and scope. If the server
      // reports an activation this device holds no receipt for, there is nothing to continue from.
      if (!activation) throw mismatch;
      return Recovery::activatedRecovery;
  }
  throw mismatch;
}

// Builds the signed request for one pairing. The transcript joins the intent to the pair, the
// relay session and this device's id within the pair, so resuming the same intent over a new pair
// needs a new signature.
PreparedAccountDeviceTransferRequest preparedRequest(const AccountDeviceTransferAuthorization &record,
                                                     const AccountDeviceIdentity &identity, bool isRecovery,
                                                     const AccountDeviceTransferPairScope &scope,
                                                     bool didRestart = false) {
  auto transcript = AccountDeviceTransferRequestTranscript::forIntent(
      record.intent(), scope.pairId(), scope.relaySessionId(), scope.localPairDeviceId());
  // Signing has to come before the return statement, which moves the transcript into the result.
  const QByteArray proof = transcript.sign(identity);
  return PreparedAccountDeviceTransferRequest{std::move(transcript), proof, isRecovery, didRestart};
}

// Reports how an interrupted transfer can go on without changing a local store. With no record it
// answers none at once and does not look at the rest of the installation; a conflict or
// contradiction surfaces as an exception, not as a state.
QCoro::Task<Recovery> recoveryStep(TransferStatePtr state) {
  auto loading = state->parts.authorizations.load();
  const auto record = co_await std::move(loading);
  if (!record) co_return Recovery::none;
  auto reading = destinationLocalState(state, false);
  const DestinationLocalState local = co_await std::move(reading);
  validateDestinationRecoveryState(*record, local);
  auto asking = destinationStatus(state, *record, *local.identity);
  const auto status = co_await std::move(asking);
  co_return recoveryStateOf(*record, status);
}

// Serves both a first preparation and a resumed one. All checks, including the server's status for
// an existing record, come before the identity or the record is written, so a refused preparation
// leaves the stores as they were.
QCoro::Task<PreparedAccountDeviceTransferRequest> prepareStep(TransferStatePtr state,
                                                              AccountDeviceTransferPairScope scope) {
  auto loading = state->parts.authorizations.load();
  const auto existing = co_await std::move(loading);
  auto reading = destinationLocalState(state, true);
  const DestinationLocalState local = co_await std::move(reading);
  if (!existing) {
    // A new transfer needs an installation without account state and without a source attempt. An
    // existing identity does not stand in the way and is reused below.
    if (local.hasAccountState() || local.sourceAttempt)
      throw transferServiceFailure("destination_installation_not_fresh");
  } else {
    if (local.sourceAttempt) throw transferServiceFailure("destination_installation_conflict");
    validateDestinationRecoveryState(*existing, local);
    auto asking = destinationStatus(state, *existing, *local.identity);
    const auto status = co_await std::move(asking);
    // A transfer the server has dropped is not replaced silently; the caller has to ask for
    // restartStep. Both resume and activatedRecovery continue with the preparation, and
    // contradictions have already thrown inside recoveryStateOf.
    if (recoveryStateOf(*existing, status) == Recovery::restartAvailable) {
      throw transferServiceFailure("destination_transfer_restart_available");
    }
  }
  std::optional<AccountDeviceIdentity> identity = local.identity;
  // This can happen only on a first preparation, since validation of an existing record already
  // requires an identity.
  if (!identity) {
    auto creating = state->parts.identities.loadOrCreate();
    identity = co_await std::move(creating);
  }
  auto preparing = state->parts.authorizations.prepare(identity->fingerprintSha256(), identity->publicKeySpki());
  const AccountDeviceTransferAuthorization record = co_await std::move(preparing);
  // The recovery flag tells whether a record was there before this call, not whether prepare
  // returned the same one.
  co_return preparedRequest(record, *identity, existing.has_value(), scope);
}

// Replaces a transfer the server has ended with a new one for the same identity. The server is
// asked again here, so an earlier answer from recoveryStep or prepareStep is not relied on.
QCoro::Task<PreparedAccountDeviceTransferRequest> restartStep(TransferStatePtr state,
                                                              AccountDeviceTransferPairScope scope) {
  auto loading = state->parts.authorizations.load();
  const auto existing = co_await std::move(loading);
  auto reading = destinationLocalState(state, false);
  const DestinationLocalState local = co_await std::move(reading);
  if (!existing || !local.identity) throw transferServiceFailure("destination_authorization_unavailable");
  validateDestinationRecoveryState(*existing, local);
  // Only a record with the fixed transfer label can be restarted. Another label is refused before
  // the server is asked.
  if (existing->intent().deviceLabel() != QLatin1String(kTransferDestinationLabel)) {
    throw transferServiceFailure("destination_transfer_intent_conflict");
  }
  auto asking = destinationStatus(state, *existing, *local.identity);
  const auto status = co_await std::move(asking);
  // An activated record cannot get past this point: absent or invalidated throws a mismatch in
  // recoveryStateOf, and activated gives activatedRecovery, which is refused here.
  if (recoveryStateOf(*existing, status) != Recovery::restartAvailable) {
    throw transferServiceFailure("destination_transfer_restart_not_allowed");
  }
  const auto *activation = existing->activation();
  // The request id and, if a receipt was stored, the transfer id name the record being replaced.
  // Without a receipt there is no transfer id, and nullopt says so.
  auto restarting = state->parts.authorizations.restartAfterInvalidation(
      existing->intent().requestId(), activation ? std::optional(activation->transferId()) : std::nullopt);
  const AccountDeviceTransferAuthorization fresh = co_await std::move(restarting);
  // Both flags are set: the request continues an earlier transfer, and it does so with a restarted
  // record.
  co_return preparedRequest(fresh, *local.identity, true, scope, true);
}

// Ties an activation to the configured origin and the control plane audience, both when a receipt
// is stored and when it is used. Expiry matters only until the record is activated: an activation
// that ended at 12:00 is refused at 12:05 on a first use but still accepted for recovery of an
// activated record.
void validateDestinationActivationBinding(const TransferStatePtr &state,
                                          const ControlPlaneAccountDeviceTransferActivation &activation,
                                          bool recordActivated, const QDateTime &now) {
  if (!state->parts.authenticationOrigin) throw transferServiceFailure("control_plane_authentication_origin_required");
  if (activation.origin() != *state->parts.authenticationOrigin ||
      activation.audience() != QStringLiteral("quillfence-control-plane")) {
    throw transferServiceFailure("device_transfer_binding_mismatch");
  }
  if (!recordActivated && activation.isExpiredAt(now))
    throw transferServiceFailure("device_transfer_activation_expired");
}

// Accepts the source's receipt only after pair scope, origin, expiry, contents and signature have
// all been checked, and writes nothing before that. A request must have been prepared first, since
// the receipt is measured against the stored intent.
QCoro::Task<AccountDeviceTransferAuthorization> storeStep(TransferStatePtr state, AccountDeviceTransferPairScope scope,
                                                          AuthorizedAccountDeviceTransferReceipt receipt) {
  const auto &transcript = receipt.transcript;
  // Seen from the destination, the source is the peer of the pair, so its id is compared with
  // peerPairDeviceId.
  if (transcript.pairId() != scope.pairId() || transcript.relaySessionId() != scope.relaySessionId() ||
      transcript.sourcePairDeviceId() != scope.peerPairDeviceId()) {
    throw transferServiceFailure("source_receipt_pair_scope_mismatch");
  }
  auto loading = state->parts.authorizations.load();
  const auto record = co_await std::move(loading);
  if (!record) throw transferServiceFailure("destination_transfer_not_prepared");
  const QDateTime now = state->now();
  validateDestinationActivationBinding(state, receipt.activation, record->phase() == Phase::activated, now);
  const auto &intent = record->intent();
  // The request is rebuilt from the local intent and this pair's scope instead of being taken from
  // the receipt. The scope must therefore equal the one used when the request was prepared;
  // another relay session would give a different digest.
  const auto request = AccountDeviceTransferRequestTranscript::forIntent(intent, scope.pairId(), scope.relaySessionId(),
                                                                         scope.localPairDeviceId());
  const auto &a = receipt.activation;
  bool bound = transcript.requestId() == intent.requestId() && a.destinationLabel() == intent.deviceLabel() &&
               a.destinationKind() == QLatin1String(kTransferDeviceKind) &&
               a.destinationAssurance() == QLatin1String(kTransferDeviceAssurance);
  // The comparison stands to the left of &&, so it runs even when bound is already false. A
  // mismatch in the first digest still lets the remaining ones be compared, and all of them end in
  // the same failure code below.
  bound = constantTimeBytesEqual(transcript.requestTranscriptDigestSha256(), request.digestSha256()) && bound;
  bound = constantTimeBytesEqual(transcript.activationTranscriptDigestSha256(), a.digestSha256()) && bound;
  bound = constantTimeBytesEqual(transcript.sourcePublicKeySpki(), receipt.sourcePublicKeySpki) && bound;
  bound = constantTimeBytesEqual(transcript.sourceFingerprintSha256(), receipt.sourceFingerprintSha256) && bound;
  // These three compare the activation with this device's own key, fingerprint and intent, so a
  // properly signed receipt meant for another destination is still refused.
  bound = constantTimeBytesEqual(a.destinationPublicKeySpki(), intent.publicKeySpki()) && bound;
  bound = constantTimeBytesEqual(a.destinationFingerprintSha256(), intent.fingerprintSha256()) && bound;
  bound = constantTimeBytesEqual(a.intentDigestSha256(), intent.digestSha256()) && bound;
  bound = constantTimeBytesEqual(a.sourceFingerprintSha256(), receipt.sourceFingerprintSha256) && bound;
  if (!bound) throw transferServiceFailure("source_receipt_scope_mismatch");
  // The signature is verified once the transcript's fields have been matched to the activation,
  // the request and the source key, so a valid signature over other contents does not reach the
  // store.
  if (!transcript.verify(receipt.sourceProof)) throw transferServiceFailure("invalid_source_receipt_proof");
  // The store receives the same instant that the expiry check above used, so the two cannot judge
  // the receipt by different clock readings.
  auto authorizing = state->parts.authorizations.authorize(
      AccountDeviceTransferReceiptMaterial{scope.pairId(), scope.relaySessionId(), scope.localPairDeviceId(),
                                           scope.peerPairDeviceId(), a, receipt.sourcePublicKeySpki,
                                           receipt.sourceFingerprintSha256, receipt.sourceProof},
      now);
  const AccountDeviceTransferAuthorization stored = co_await std::move(authorizing);
  // The bootstrap attempt is touched only after the authorization has been stored; a refused
  // receipt leaves an unfinished bootstrap in place.
  auto loadingBootstrap = state->parts.bootstrapAttempts.load();
  const auto bootstrap = co_await std::move(loadingBootstrap);
  if (bootstrap) {
    if (bootstrap->verifiedResultPayload()) throw transferServiceFailure("destination_installation_conflict");
    // An unfinished owner bootstrap on this device is abandoned: the device joins the account instead.
    auto abandoning = state->parts.bootstrapAttempts.complete(bootstrap->idempotencyKey());
    co_await std::move(abandoning);
  }
  co_return stored;
}

// Turns a record read back from the store into its receipt digest. A missing record, another
// phase, another transfer or a missing digest all give the same read-back failure, so callers only
// have to compare the digest.
QByteArray activatedDigestOf(const std::optional<AccountDeviceTransferAuthorization> &record,
                             const QString &transferId) {
  if (!record || record->phase() != Phase::activated || record->activation()->transferId() != transferId ||
      !record->receiptDigestSha256()) {
    throw transferServiceFailure("destination_activation_readback_failed");
  }
  return *record->receiptDigestSha256();
}

// Activates at the server, then records that, then stores enrollment, session and selection,
// reading back along the way. The order makes the step repeatable: after an interruption it can
// run again from the stored record and fill in what is missing. It needs a receipt stored by
// storeStep.
QCoro::Task<ActivatedAccountDeviceTransfer> activateStep(TransferStatePtr state) {
  auto loading = state->parts.authorizations.load();
  const auto record = co_await std::move(loading);
  if (!record || !record->activation()) throw transferServiceFailure("destination_authorization_unavailable");
  // Taken once at the start and used throughout. It describes the record before this run, even
  // after markActivated has changed the stored one.
  const bool wasActivated = record->phase() == Phase::activated;
  const ControlPlaneAccountDeviceTransferActivation activation = *record->activation();
  validateDestinationActivationBinding(state, activation, wasActivated, state->now());
  const AccountEnrollment enrollment(activation.accountId(), activation.destinationDeviceKeyId(),
                                     activation.homeSpaceId());
  auto loadingEnrollment = state->parts.enrollments.load();
  const auto storedEnrollment = co_await std::move(loadingEnrollment);
  // No enrollment is fine, and so is one of the same scope left by an earlier run. A different one
  // is refused before the server is contacted, while nothing has been activated by this run.
  if (storedEnrollment && !storedEnrollment->hasSameScope(enrollment)) {
    throw transferServiceFailure("destination_enrollment_scope_conflict");
  }
  auto loadingIdentity = state->parts.identities.loadExisting();
  const auto identity = co_await std::move(loadingIdentity);
  if (!identity || !record->intent().isHeldBy(*identity)) {
    throw transferServiceFailure("destination_identity_scope_mismatch");
  }
  // A repeated run sends the signature already stored with the record, and only a first activation
  // signs. If an earlier run stopped after the server's answer but before markActivated, the
  // record still counts as unactivated and a proof is created again.
  const ControlPlaneAccountDeviceTransferActivationProof proof =
      wasActivated ? ControlPlaneAccountDeviceTransferActivationProof(
                         activation.transferId(), activation.activationNonce(), *record->destinationActivationProof())
                   : activation.createProof(*identity);
  auto activating = onTransferClient<ControlPlaneActivatedAccountDeviceTransfer>(
      state, [proof](ControlPlaneApiClient &client) { return activateAccountDeviceTransfer(client, proof); });
  const auto answer = co_await std::move(activating);
  // The answer must repeat the account, device and home Space of the receipt before the record is
  // marked or the enrollment saved.
  if (answer.accountId() != enrollment.accountId() || answer.deviceKeyId() != enrollment.deviceKeyId() ||
      answer.homeSpaceId() != enrollment.spaceId()) {
    throw transferServiceFailure("destination_activation_scope_mismatch");
  }
  QByteArray digest;
  // Marking comes before the enrollment is saved. A stop in between leaves an activated record
  // without enrollment, which validateDestinationRecoveryState accepts and a further run
  // completes.
  if (!wasActivated) {
    auto marking = state->parts.authorizations.markActivated(proof.signature(), activation.transferId());
    const auto marked = co_await std::move(marking);
    digest = marked.receiptDigestSha256().value_or(QByteArray());
  } else {
    digest = *record->receiptDigestSha256();
  }
  // The record is loaded again so that the step continues on what the store holds, not on what
  // markActivated returned. An absent digest became empty above and cannot equal the one read
  // back.
  auto reloading = state->parts.authorizations.load();
  const auto reloaded = co_await std::move(reloading);
  if (!constantTimeBytesEqual(activatedDigestOf(reloaded, activation.transferId()), digest)) {
    throw transferServiceFailure("destination_activation_readback_failed");
  }
  auto saving = state->parts.enrollments.save(enrollment);
  co_await std::move(saving);

  // The part that needs a session. Because this lambda is a coroutine, its captures live in the
  // closure object, which therefore has to exist until the task has finished; the named variable,
  // awaited in this function, takes care of that.
  auto serverPart = [state, enrollment, wasActivated](AccountSession session) -> QCoro::Task<bool> {
    auto checking = validateHomeOwnerDirectory(state, enrollment, session);
    const std::vector<ControlPlaneAccessibleSpace> spaces = co_await std::move(checking);
    // Without a selection store the directory check is the last thing done here, and the re-reads
    // below do not run.
    if (!state->parts.selections) co_return true;
    auto loadingSelection = state->parts.selections->load();
    std::optional<AccountSpaceSelection> selection = co_await std::move(loadingSelection);
    // A first activation selects the home Space, replacing a selection that may be stored. A
    // repeated run keeps the existing one: if the user has moved from home Space A to Space B
    // since, B stays selected as long as the server still lists it.
    if (!wasActivated || !selection) {
      auto saving = state->parts.selections->save(
          AccountSpaceSelection(enrollment.accountId(), enrollment.deviceKeyId(), enrollment.spaceId()));
      selection = co_await std::move(saving);
    } else {
      bool accessible = false;
      for (const auto &space : spaces) accessible = accessible || space.id() == selection->selectedSpaceId();
      if (selection->accountId() != enrollment.accountId() || selection->deviceKeyId() != enrollment.deviceKeyId() ||
          !accessible) {
        throw transferServiceFailure("destination_selection_scope_mismatch");
      }
    }
    // All three stores are read again. The session must be the very one this part runs with, and
    // the selection must equal the one just saved or kept, so success means the next start finds a
    // matching set.
    auto rereadingEnrollment = state->parts.enrollments.load();
    const auto storedEnrollment = co_await std::move(rereadingEnrollment);
    auto rereadingSession = state->parts.sessions.load();
    const auto storedSession = co_await std::move(rereadingSession);
    auto rereadingSelection = state->parts.selections->load();
    const auto storedSelection = co_await std::move(rereadingSelection);
    if (!storedEnrollment || !storedEnrollment->hasSameScope(enrollment) || !storedSession ||
        !storedSession->isSameSession(session) || !storedSelection || !storedSelection->hasSameSelection(*selection) ||
        selection->accountId() != enrollment.accountId() || selection->deviceKeyId() != enrollment.deviceKeyId()) {
      throw transferServiceFailure("destination_account_readback_failed");
    }
    co_return true;
  };
  // The bool carries no information, since serverPart returns true or throws.
  auto settling = withTransferSession<bool>(state, enrollment, serverPart);
  co_await std::move(settling);
  // The record is checked once more after the session work, so the digest handed out below is
  // still the stored one.
  auto finalReading = state->parts.authorizations.load();
  const auto finalRecord = co_await std::move(finalReading);
  if (!constantTimeBytesEqual(activatedDigestOf(finalRecord, activation.transferId()), digest)) {
    throw transferServiceFailure("destination_activation_readback_failed");
  }
  // The scope is what acknowledgeSource and completeDestination later compare with their own
  // records. The last flag is true if either side had activated before: a first run gives false,
  // while a run whose earlier answer was lost gives true once the server reports a replay.
  co_return ActivatedAccountDeviceTransfer{
      AccountDeviceTransferTerminalScope(record->intent().requestId(), activation.transferId(),
                                         activation.destinationDeviceKeyId(), digest),
      answer.replayed(), wasActivated || answer.replayed()};
}

// Closes the destination's record once the request, transfer, device and receipt digest of the
// scope all equal the stored ones. A scope from another transfer changes nothing.
QCoro::Task<> completeStep(TransferStatePtr state, AccountDeviceTransferTerminalScope scope) {
  auto loading = state->parts.authorizations.load();
  const auto record = co_await std::move(loading);
  const QByteArray held = record ? record->receiptDigestSha256().value_or(QByteArray()) : QByteArray();
  if (!record || record->phase() != Phase::activated || !record->activation() ||
      record->intent().requestId() != scope.requestId() || record->activation()->transferId() != scope.transferId() ||
      record->activation()->destinationDeviceKeyId() != scope.destinationDeviceKeyId() ||
      !constantTimeBytesEqual(held, scope.receiptDigestSha256())) {
    throw transferServiceFailure("device_transfer_commit_scope_mismatch");
  }
  auto completing = state->parts.authorizations.complete(scope.receiptDigestSha256(), scope.transferId());
  co_await std::move(completing);
}

// Drops a transfer that has not been activated. Having no record counts as success, so cancelling
// twice does no harm. Only the local record goes; the server is not told here.
QCoro::Task<> cancelDestinationStep(TransferStatePtr state) {
  auto loading = state->parts.authorizations.load();
  const auto record = co_await std::move(loading);
  if (!record) co_return;
  if (record->phase() == Phase::activated) throw transferServiceFailure("destination_transfer_already_activated");
  auto discarding = state->parts.authorizations.discardUnactivated(record->intent().requestId());
  co_await std::move(discarding);
}

// Closes an activated transfer without a terminal scope from the caller. In its place it requires
// the server's status of the intent, the stored enrollment and the server's own record of this
// device.
QCoro::Task<> finishWithoutSourceStep(TransferStatePtr state) {
  auto loading = state->parts.authorizations.load();
  const auto record = co_await std::move(loading);
  if (!record || record->phase() != Phase::activated || !record->activation()) {
    throw transferServiceFailure("activated_destination_recovery_unavailable");
  }
  auto reading = destinationLocalState(state, false);
  const DestinationLocalState local = co_await std::move(reading);
  validateDestinationRecoveryState(*record, local);
  if (!local.identity) throw transferServiceFailure("destination_identity_scope_mismatch");
  auto asking = destinationStatus(state, *record, *local.identity);
  const auto status = co_await std::move(asking);
  if (recoveryStateOf(*record, status) != Recovery::activatedRecovery) {
    throw transferServiceFailure("activated_destination_evidence_unavailable");
  }
  const ControlPlaneAccountDeviceTransferActivation activation = *record->activation();
  const AccountEnrollment expected(activation.accountId(), activation.destinationDeviceKeyId(),
                                   activation.homeSpaceId());
  // The enrollment must already be stored, so an activation that stopped before saving it has to
  // go through activateStep again first.
  if (!local.enrollment || !local.enrollment->hasSameScope(expected)) {
    throw transferServiceFailure("destination_enrollment_scope_conflict");
  }
  auto serverPart = [state, activation](AccountSession session) -> QCoro::Task<ControlPlaneAccountDeviceRecord> {
    auto looking = onTransferClient<ControlPlaneAccountDeviceRecord>(
        state, [session, id = activation.destinationDeviceKeyId()](ControlPlaneApiClient &client) {
          return accountDeviceById(client, session, id);
        });
    co_return co_await std::move(looking);
  };
  auto looking = withTransferSession<ControlPlaneAccountDeviceRecord>(state, expected, serverPart);
  const ControlPlaneAccountDeviceRecord device = co_await std::move(looking);
  // The server must see this device as the current, unrevoked one with the fingerprint named in
  // the activation. A matching id alone is not enough to give up the record.
  if (!device.isCurrent() || device.isRevoked() || device.deviceKeyId() != activation.destinationDeviceKeyId() ||
      !constantTimeBytesEqual(device.fingerprintSha256(), activation.destinationFingerprintSha256())) {
    throw transferServiceFailure("activated_destination_inventory_mismatch");
  }
  auto abandoning = state->parts.authorizations.abandonActivatedAfterEvidence(
      activation.destinationDeviceKeyId(), activation.destinationFingerprintSha256(), record->intent().requestId(),
      activation.transferId());
  co_await std::move(abandoning);
}

}  // namespace

// Like the other public methods, this one hands its step to the lane and captures the shared state
// by value, so a step under way does not depend on the service object still existing.
QCoro::Task<> ControlPlaneAccountTransferService::finishActivatedDestinationWithoutSource() {
  return state_->lane.run([state = state_] { return finishWithoutSourceStep(state); });
}

QCoro::Task<AccountDeviceTransferDestinationRecoveryState>
ControlPlaneAccountTransferService::loadDestinationRecoveryState() {
  return state_->lane.run([state = state_] { return recoveryStep(state); });
}

// Refuses when the server has ended an earlier transfer; the caller then has to use
// restartDestinationAfterTerminalEvidence.
QCoro::Task<PreparedAccountDeviceTransferRequest> ControlPlaneAccountTransferService::prepareDestinationRequest(
    AccountDeviceTransferPairScope scope) {
  return state_->lane.run([state = state_, scope] { return prepareStep(state, scope); });
}

QCoro::Task<PreparedAccountDeviceTransferRequest>
ControlPlaneAccountTransferService::restartDestinationAfterTerminalEvidence(AccountDeviceTransferPairScope scope) {
  return state_->lane.run([state = state_, scope] { return restartStep(state, scope); });
}

QCoro::Task<AccountDeviceTransferAuthorization> ControlPlaneAccountTransferService::storeDestinationAuthorization(
    AccountDeviceTransferPairScope scope, AuthorizedAccountDeviceTransferReceipt receipt) {
  return state_->lane.run([state = state_, scope, receipt] { return storeStep(state, scope, receipt); });
}

// Takes no arguments because it works from the receipt that storeDestinationAuthorization stored.
// It may be called again after a failure or a restart of the program.
QCoro::Task<ActivatedAccountDeviceTransfer> ControlPlaneAccountTransferService::activateDestination() {
  return state_->lane.run([state = state_] { return activateStep(state); });
}

// Expects the scope returned by activateDestination, and fails if the stored record has changed
// since.
QCoro::Task<> ControlPlaneAccountTransferService::completeDestination(AccountDeviceTransferTerminalScope scope) {
  return state_->lane.run([state = state_, scope] { return completeStep(state, scope); });
}

QCoro::Task<> ControlPlaneAccountTransferService::cancelDestinationTransfer() {
  return state_->lane.run([state = state_] { return cancelDestinationStep(state); });
}

}  // namespace qf
