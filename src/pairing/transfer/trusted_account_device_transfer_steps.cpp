// The protocol steps of both sides of a trusted transfer. Each runs in the controller's queue, checks
// the phase it expects first and, after every wait, goes on only while that phase still holds.
#include "network/wire/canonical_base64url.h"
#include "pairing/transfer/trusted_account_device_transfer_impl.h"

#include <QDateTime>

namespace qf {
namespace {

using Phase = TrustedAccountDeviceTransferPhase;
using Recovery = AccountDeviceTransferDestinationRecoveryState;

// Thrown from plain functions: GCC 12 miscompiles a throw of a temporary with members inside a
// coroutine body.
[[noreturn]] void refuseTransfer(const char *code) { throw TrustedAccountDeviceTransferException(code); }
// Throws the service's exception type rather than the controller's, so callers that catch by type
// see a scope failure as a service failure. The catch blocks further down filter that type by code
// and let these codes through.
[[noreturn]] void refuseTransferScope(const char *code) { throw AccountDeviceTransferServiceException(code); }

// The only valid peer is the opposite role: a camera expects a viewer, and any other role expects
// a camera.
PairingRole peerRoleOf(const TrustedAccountDeviceTransferController::Impl &impl) {
  return impl.role == PairingRole::camera ? PairingRole::viewer : PairingRole::camera;
}

// The pairing as this device sees it; only once peer-ready came from a peer of the expected role.
AccountDeviceTransferPairScope currentPairScope(const TrustedAccountDeviceTransferController::Impl &impl,
                                                PairingRole peerRole) {
  // The null checks come first so that the peer and session can be dereferenced. This also guards
  // calls made before peer-ready has bound them.
  if (!impl.relaySessionId || !impl.peer || impl.peer->role != peerRole) {
    refuseTransferScope("transfer_pair_scope_unavailable");
  }
  return AccountDeviceTransferPairScope(impl.credential.pairId(), *impl.relaySessionId, impl.credential.deviceId(),
                                        impl.peer->deviceId);
}

// Direction, order, then the sender and session bound at peer-ready.
AccountDeviceTransferPairScope checkedTransferMessage(const TrustedAccountDeviceTransferController::Impl &impl,
                                                      PairingRole receiver, Phase expected,
                                                      const SignalingMessage &message, const QString &sessionId) {
  // Checks role before phase, so a receipt that reaches a viewer is refused for its direction
  // whatever phase the viewer is in. Both checks run before any field of the message is compared.
  if (impl.role != receiver) refuseTransfer("invalid_transfer_message_direction");
  if (impl.state.phase != expected) refuseTransfer("out_of_order_transfer_message");
  const auto &origin = message.origin();
  // The sender must match the bound peer in both role and device id, and the message must name the
  // bound relay session. A message from the right device but an earlier session is therefore
  // refused.
  if (!origin || !impl.peer || !impl.relaySessionId || origin->role != peerRoleOf(impl) ||
      origin->deviceId != impl.peer->deviceId || sessionId != *impl.relaySessionId) {
    refuseTransferScope("transfer_message_scope_mismatch");
  }
  return currentPairScope(impl, peerRoleOf(impl));
}

// Completes when the signaling send completes, so callers can move to a waiting phase only after
// their message has gone out. An exception from the send passes through to the caller.
QCoro::Task<> sendTransferMessage(TransferImpl impl, std::shared_ptr<const SignalingMessage> message) {
  auto sending = impl->signaling->send(std::move(message));
  co_await std::move(sending);
}

// --- destination ---------------------------------------------------------------------------------

QCoro::Task<> sendPreparedDestinationRequest(TransferImpl impl, PreparedAccountDeviceTransferRequest prepared,
                                             Recovery recovery) {
  // Kept in one value because both phase changes below must publish the same recovery details.
  const TransferPhaseValues values{prepared.isRecovery, recovery, prepared.didRestartAfterInvalidation, {}};
  // A refused phase change ends the step before the prepared request is stored or sent.
  if (!setTransferPhase(*impl, Phase::sendingRequest, values)) co_return;
  const quint64 generation = impl->generation;
  // Stored before sending because handleDestinationReceipt compares the receipt's request id with
  // it and takes the request digest from it.
  impl->prepared = prepared;
  const auto &transcript = prepared.transcript;
  AccountDeviceTransferRequestFields fields;
  fields.sessionId = transcript.relaySessionId();
  fields.requestId = transcript.requestId();
  fields.deviceLabel = transcript.deviceLabel();
  // The source refuses a request whose kind differs from this constant.
  fields.kind = QString::fromLatin1(kTransferDeviceKind);
  fields.publicKeySpki = transcript.publicKeySpki();
  fields.fingerprintSha256 = transcript.fingerprintSha256();
  fields.intentDigestSha256 = transcript.intentDigestSha256();
  fields.destinationProof = prepared.destinationProof;
  auto sending = sendTransferMessage(impl, std::make_shared<AccountDeviceTransferRequestMessage>(std::move(fields)));
  co_await std::move(sending);
  // The send may have been overtaken by a cancel or failure. Without this check the step would
  // overwrite that newer phase with waitingForReceipt.
  if (!isActiveTransferPhase(*impl, Phase::sendingRequest, generation)) co_return;
  setTransferPhase(*impl, Phase::waitingForReceipt, values);
}

// Stops until restartDestination is called. Both ways of learning that a restart is needed end
// here: the recovery state read up front, and the refusal to prepare a request.
void awaitDestinationRestart(TrustedAccountDeviceTransferController::Impl &impl) {
  setTransferPhase(impl, Phase::awaitingDestinationRestart, {true, Recovery::restartAvailable, {}, {}});
}

// First step of the camera after peer-ready. It reads what an earlier transfer left behind, then
// either waits for a restart decision or prepares and sends a request through
// sendPreparedDestinationRequest.
QCoro::Task<> sendDestinationRequest(TransferImpl impl) {
  if (impl->state.phase != Phase::waitingForPeer) refuseTransfer("out_of_order_transfer_message");
  const AccountDeviceTransferPairScope scope = currentPairScope(*impl, PairingRole::viewer);
  setTransferPhase(*impl, Phase::checkingRecovery);
  const quint64 generation = impl->generation;
  auto reading = impl->destinationPort->recoveryState();
  const Recovery recovery = co_await std::move(reading);
  if (!isActiveTransferPhase(*impl, Phase::checkingRecovery, generation)) co_return;
  if (recovery == Recovery::restartAvailable) {
    awaitDestinationRestart(*impl);
    co_return;
  }
  // Stays empty only when the port reports that a restart is available, which is what the test
  // after the try block relies on.
  std::optional<PreparedAccountDeviceTransferRequest> prepared;
  try {
    auto preparing = impl->destinationPort->prepareRequest(scope, impl->deviceLabel);
    prepared = co_await std::move(preparing);
  } catch (const AccountDeviceTransferServiceException &error) {
    // Only this code is an expected outcome. Any other service failure is rethrown unchanged and
    // ends the step.
    if (error.code() != "destination_transfer_restart_available") throw;
  }
  // Checked before looking at prepared, so a transfer that moved on during the wait is not pulled
  // back to awaitingDestinationRestart.
  if (!isActiveTransferPhase(*impl, Phase::checkingRecovery, generation)) co_return;
  if (!prepared) {
    awaitDestinationRestart(*impl);
    co_return;
  }
  auto sending = sendPreparedDestinationRequest(impl, std::move(*prepared), recovery);
  co_await std::move(sending);
}

// Rebuilds the activation from the wire fields; receiptFields does the reverse on the source. The
// two must stay in step, because the digest of the rebuilt activation goes into the receipt
// transcript.
ControlPlaneAccountDeviceTransferActivation activationFromReceipt(const AccountDeviceTransferReceiptFields &f) {
  ControlPlaneAccountDeviceTransferActivationFields a;
  a.transferId = f.transferId;
  a.accountId = f.accountId;
  a.homeSpaceId = f.homeSpaceId;
  a.sourceDeviceKeyId = f.sourceDeviceKeyId;
  a.sourceFingerprintSha256 = f.sourceFingerprintSha256;
  a.destinationDeviceKeyId = f.destinationDeviceKeyId;
  a.destinationPublicKeySpki = f.destinationPublicKeySpki;
  a.destinationFingerprintSha256 = f.destinationFingerprintSha256;
  a.destinationLabel = f.destinationLabel;
  a.destinationKind = f.destinationKind;
  a.destinationAssurance = f.destinationAssurance;
  a.intentDigestSha256 = f.intentDigestSha256;
  a.action = f.action;
  a.origin = f.origin;
  a.audience = f.audience;
  // The wire fields carry the nonce as bytes, while the activation holds its canonical base64url
  // text.
  a.activationNonce = canonicalBase64Url(f.activationNonce);
  // Epoch milliseconds are read as UTC, so the local time zone has no influence: 1500 becomes 1.5
  // seconds after midnight on 1 January 1970, UTC.
  a.createdAt = QDateTime::fromMSecsSinceEpoch(f.createdAtEpochMs, Qt::UTC);
  a.expiresAt = QDateTime::fromMSecsSinceEpoch(f.expiresAtEpochMs, Qt::UTC);
  return ControlPlaneAccountDeviceTransferActivation(std::move(a));
}

// Ties the receipt to the bound peer and to the request this device sent, then hands it to the
// destination port for staging. Normally the user must accept next; a transfer that was already
// activated skips that and goes straight to the acknowledgement.
QCoro::Task<> handleDestinationReceipt(TransferImpl impl, AccountDeviceTransferReceiptMessage message) {
  const auto &f = message.fields();
  const AccountDeviceTransferPairScope scope =
      checkedTransferMessage(*impl, PairingRole::camera, Phase::waitingForReceipt, message, f.sessionId);
  // The message's origin was already checked; this compares the device id written inside the
  // receipt, which must name the same peer.
  if (f.sourcePairDeviceId != impl->peer->deviceId) refuseTransfer("source_receipt_pair_scope_mismatch");
  if (!impl->prepared || impl->prepared->transcript.requestId() != f.requestId) {
    refuseTransfer("source_receipt_request_mismatch");
  }
  // A copy, so the values used after the wait do not depend on impl->prepared staying unchanged.
  const PreparedAccountDeviceTransferRequest prepared = *impl->prepared;
  ControlPlaneAccountDeviceTransferActivation activation = activationFromReceipt(f);
  // The pair, session and request digest come from this device's own records, not from the
  // receipt. A receipt made for another pairing or request thus leads to a different transcript.
  AccountDeviceTransferReceiptTranscript transcript(
      activation.digestSha256(), scope.pairId(), scope.relaySessionId(), f.requestId,
      prepared.transcript.digestSha256(), f.sourceFingerprintSha256, f.sourcePairDeviceId, f.sourcePublicKeySpki);
  AuthorizedAccountDeviceTransferReceipt receipt{std::move(activation), std::move(transcript),
                                                 f.sourcePublicKeySpki, f.sourceFingerprintSha256,
                                                 f.sourceProof,         prepared.isRecovery};
  const quint64 generation = impl->generation;
  auto staging = impl->destinationPort->stageOwnerReceipt(scope, std::move(receipt));
  const bool alreadyActivated = co_await std::move(staging);
  // The port has staged the receipt by now, but a transfer that was cancelled or failed meanwhile
  // must not ask for acceptance or activate.
  if (!isActiveTransferPhase(*impl, Phase::waitingForReceipt, generation)) co_return;
  if (alreadyActivated) {
    auto continuing = activateAndAcknowledge(impl);
    co_await std::move(continuing);
    co_return;
  }
  setTransferPhase(*impl, Phase::awaitingDestinationAcceptance, {prepared.isRecovery, {}, {}, {}});
}

QCoro::Task<> handleDestinationCommit(TransferImpl impl, AccountDeviceTransferCommitMessage message) {
  const auto &f = message.fields();
  // Called for its checks alone; the pair scope it returns is not needed, since the commit is
  // matched by terminal scope.
  checkedTransferMessage(*impl, PairingRole::camera, Phase::waitingForCommit, message, f.sessionId);
  const AccountDeviceTransferTerminalScope scope(f.requestId, f.transferId, f.destinationDeviceKeyId,
                                                 f.receiptDigestSha256);
  // activateAndAcknowledge stored this scope before sending its acknowledgement. The commit must
  // repeat the same scope, so one that belongs to another transfer cannot complete this one.
  if (!impl->terminalScope || !impl->terminalScope->hasSameScope(scope)) {
    refuseTransfer("device_transfer_commit_scope_mismatch");
  }
  const quint64 generation = impl->generation;
  auto completing = impl->destinationPort->complete(scope);
  co_await std::move(completing);
  // finishTransfer runs only after the port has recorded completion and only if the transfer is
  // still waiting for the commit.
  if (!isActiveTransferPhase(*impl, Phase::waitingForCommit, generation)) co_return;
  auto finishing = finishTransfer(impl);
  co_await std::move(finishing);
}

// --- source --------------------------------------------------------------------------------------

QCoro::Task<> handleSourceRequest(TransferImpl impl, AccountDeviceTransferRequestMessage message) {
  // Verifies the request and keeps what approveSourceRequest will need, then waits for the user.
  // Nothing is authorized here, and a refused check leaves the kept values untouched.
  const auto &f = message.fields();
  const AccountDeviceTransferPairScope scope =
      checkedTransferMessage(*impl, PairingRole::viewer, Phase::waitingForRequest, message, f.sessionId);
  if (f.kind != QLatin1String(kTransferDeviceKind)) refuseTransfer("invalid_destination_kind");
  // Rebuilt with the peer device, pair and session this side has bound, so a proof made for a
  // different pairing does not match the transcript.
  AccountDeviceTransferRequestTranscript request(scope.peerPairDeviceId(), f.deviceLabel, f.fingerprintSha256,
                                                 f.intentDigestSha256, scope.pairId(), f.publicKeySpki,
                                                 scope.relaySessionId(), f.requestId);
  if (!request.verify(f.destinationProof)) refuseTransfer("invalid_destination_request_proof");
  impl->keptScope = scope;
  impl->keptRequest = std::move(request);
  // Builds a separate byte array, so the proof outlives the message while the user decides.
  impl->keptProof = QByteArray(f.destinationProof.constData(), f.destinationProof.size());
  setTransferPhase(*impl, Phase::awaitingSourceApproval, {{}, {}, {}, f.deviceLabel});
  co_return;
}

// Records the acknowledgement, sends the commit and then completes the source side, in that order.
// Each wait is followed by a phase check, so an interruption stops the remaining steps.
QCoro::Task<> handleSourceAcknowledgement(TransferImpl impl, AccountDeviceTransferAckMessage message) {
  const auto &f = message.fields();
  checkedTransferMessage(*impl, PairingRole::viewer, Phase::waitingForAcknowledgement, message, f.sessionId);
  const AccountDeviceTransferTerminalScope acknowledged(f.requestId, f.transferId, f.destinationDeviceKeyId,
                                                        f.receiptDigestSha256);
  const quint64 generation = impl->generation;
  auto recording = impl->sourcePort->acknowledge(acknowledged);
  // The commit is built from the scope the port returns, not from the acknowledgement's own
  // fields.
  const AccountDeviceTransferTerminalScope stored = co_await std::move(recording);
  if (!isActiveTransferPhase(*impl, Phase::waitingForAcknowledgement, generation)) co_return;
  setTransferPhase(*impl, Phase::committing);
  // The commit goes out before the source records its own completion.
  AccountDeviceTransferCommitFields commit;
  commit.sessionId = f.sessionId;
  commit.requestId = stored.requestId();
  commit.transferId = stored.transferId();
  commit.destinationDeviceKeyId = stored.destinationDeviceKeyId();
  commit.receiptDigestSha256 = stored.receiptDigestSha256();
  auto sending = sendTransferMessage(impl, std::make_shared<AccountDeviceTransferCommitMessage>(std::move(commit)));
  co_await std::move(sending);
  // The generation was taken before the change to committing and is still compared here, so an
  // ordinary phase change must not alter it.
  if (!isActiveTransferPhase(*impl, Phase::committing, generation)) co_return;
  auto completing = impl->sourcePort->complete(stored);
  co_await std::move(completing);
  if (!isActiveTransferPhase(*impl, Phase::committing, generation)) co_return;
  auto finishing = finishTransfer(impl);
  co_await std::move(finishing);
}

// Needs relaySessionId and keptRequest to be set, as both are dereferenced unchecked.
// approveSourceRequest tests the kept request before it authorizes, and a request is kept only
// after the session was bound.
AccountDeviceTransferReceiptFields receiptFields(const TrustedAccountDeviceTransferController::Impl &impl,
                                                 const AuthorizedAccountDeviceTransferReceipt &receipt) {
  const auto &a = receipt.activation;
  AccountDeviceTransferReceiptFields f;
  f.sessionId = *impl.relaySessionId;
  f.requestId = impl.keptRequest->requestId();
  f.transferId = a.transferId();
  f.accountId = a.accountId();
  f.homeSpaceId = a.homeSpaceId();
  f.sourceDeviceKeyId = a.sourceDeviceKeyId();
  f.sourceFingerprintSha256 = a.sourceFingerprintSha256();
  f.destinationDeviceKeyId = a.destinationDeviceKeyId();
  f.destinationPublicKeySpki = a.destinationPublicKeySpki();
  f.destinationFingerprintSha256 = a.destinationFingerprintSha256();
  f.destinationLabel = a.destinationLabel();
  f.destinationKind = a.destinationKind();
  f.destinationAssurance = a.destinationAssurance();
  f.intentDigestSha256 = a.intentDigestSha256();
  f.action = a.action();
  f.origin = a.origin();
  f.audience = a.audience();
  // Turns the text form back into bytes, the reverse of activationFromReceipt; a nonce that cannot
  // be decoded stops the receipt from being built.
  f.activationNonce = decodeCanonicalBase64Url(a.activationNonce(), "invalid_activation_nonce", 32);
  f.createdAtEpochMs = a.createdAt().toMSecsSinceEpoch();
  f.expiresAtEpochMs = a.expiresAt().toMSecsSinceEpoch();
  // This device's own pairing id. The destination compares it with the peer it bound at
  // peer-ready.
  f.sourcePairDeviceId = impl.credential.deviceId();
  f.sourcePublicKeySpki = receipt.sourcePublicKeySpki;
  f.sourceProof = receipt.sourceProof;
  return f;
}

}  // namespace

// Routes each message by kind; the handlers check role and phase themselves. The casts rely on
// kind() matching the concrete class. Handlers take their message by value, so each coroutine owns
// its copy across waits.
QCoro::Task<> handleTransferMessage(TransferImpl impl, std::shared_ptr<const SignalingMessage> message) {
  switch (message->kind()) {
    case SignalingMessageType::error:
      failTransfer(impl, static_cast<const SignalingErrorMessage &>(*message).fields().code);
      co_return;
    // Keep-alive messages are ignored in every phase and never count as out of order.
    case SignalingMessageType::ping:
    case SignalingMessageType::pong: co_return;
    case SignalingMessageType::peerReady: {
      const auto &fields = static_cast<const PeerReadyMessage &>(*message).fields();
      const auto &origin = message->origin();
      // Peer-ready is accepted once: a second one finds relaySessionId already set and is refused.
      // One that carries permissions is refused too, as it does not describe a transfer pairing.
      if (impl->state.phase != Phase::waitingForPeer || impl->relaySessionId || !fields.relaySessionId || !origin ||
          fields.permissions) {
        refuseTransfer("invalid_transfer_peer_scope");
      }
      if (origin->role == impl->role) refuseTransfer("invalid_transfer_peer_role");
      // From here on the session and peer are fixed, and later transfer messages are compared with
      // them. Both must be set before sendDestinationRequest, which reads them for its scope.
      impl->relaySessionId = *fields.relaySessionId;
      impl->peer = *origin;
      // The viewer only waits, because the camera opens the exchange with its request.
      if (impl->role == PairingRole::viewer) {
        setTransferPhase(*impl, Phase::waitingForRequest);
        co_return;
      }
      auto sending = sendDestinationRequest(impl);
      co_await std::move(sending);
      co_return;
    }
    case SignalingMessageType::accountDeviceTransferRequest: {
      auto handling = handleSourceRequest(impl, static_cast<const AccountDeviceTransferRequestMessage &>(*message));
      co_await std::move(handling);
      co_return;
    }
    case SignalingMessageType::accountDeviceTransferReceipt: {
      auto handling =
          handleDestinationReceipt(impl, static_cast<const AccountDeviceTransferReceiptMessage &>(*message));
      co_await std::move(handling);
      co_return;
    }
    case SignalingMessageType::accountDeviceTransferAck: {
      auto handling = handleSourceAcknowledgement(impl, static_cast<const AccountDeviceTransferAckMessage &>(*message));
      co_await std::move(handling);
      co_return;
    }
    case SignalingMessageType::accountDeviceTransferCommit: {
      auto handling = handleDestinationCommit(impl, static_cast<const AccountDeviceTransferCommitMessage &>(*message));
      co_await std::move(handling);
      co_return;
    }
    default: refuseTransfer("unsupported_transfer_message");
  }
}

// Continues after the user approves on the source. The port authorizes the kept request, and the
// result is either a receipt to send or the finding that this pairing cannot be used and a fresh
// one is required.
QCoro::Task<> approveSourceRequest(TransferImpl impl) {
  if (impl->state.phase != Phase::awaitingSourceApproval) refuseTransfer("out_of_order_transfer_approval");
  if (!impl->keptScope || !impl->keptRequest || impl->keptProof.isEmpty()) refuseTransfer("source_request_unavailable");
  // Leaving awaitingSourceApproval before the wait makes a second approval fail the phase check
  // above.
  setTransferPhase(*impl, Phase::authorizing);
  const quint64 generation = impl->generation;
  std::optional<AuthorizedAccountDeviceTransferReceipt> receipt;
  try {
    auto authorizing = impl->sourcePort->authorize(impl->keptProof, *impl->keptScope, *impl->keptRequest);
    receipt = co_await std::move(authorizing);
  } catch (const AccountDeviceTransferServiceException &error) {
    // This one code leaves receipt empty and leads to the fresh-pair branch; other failures are
    // rethrown.
    if (error.code() != "source_transfer_fresh_pair_required") throw;
  }
  if (!isActiveTransferPhase(*impl, Phase::authorizing, generation)) co_return;
  if (!receipt) {
    // The terminal phase is set before the clean-up waits, so it is already visible while the pair
    // is being revoked and the connection closed.
    setTransferPhase(*impl, Phase::freshPairRequired);
    auto revoking = revokeTransferPairOnce(impl);
    co_await std::move(revoking);
    auto disconnecting = disconnectTransferQuietly(impl);
    co_await std::move(disconnecting);
    co_return;
  }
  setTransferPhase(*impl, Phase::sendingReceipt, {receipt->isRecovery, {}, {}, {}});
  auto sending =
      sendTransferMessage(impl, std::make_shared<AccountDeviceTransferReceiptMessage>(receiptFields(*impl, *receipt)));
  co_await std::move(sending);
  // Uses the generation taken while authorizing, so it detects an interruption at any point since
  // then.
  if (!isActiveTransferPhase(*impl, Phase::sendingReceipt, generation)) co_return;
  setTransferPhase(*impl, Phase::waitingForAcknowledgement);
}

// Entered from awaitingDestinationAcceptance once the user accepts, or directly from
// waitingForReceipt when staging found the transfer already activated. It activates through the
// port, then acknowledges to the source and waits for its commit.
QCoro::Task<> activateAndAcknowledge(TransferImpl impl) {
  if (impl->state.phase != Phase::awaitingDestinationAcceptance && impl->state.phase != Phase::waitingForReceipt) {
    refuseTransfer("out_of_order_transfer_acceptance");
  }
  setTransferPhase(*impl, Phase::activating);
  const quint64 generation = impl->generation;
  auto activating = impl->destinationPort->activate();
  const ActivatedAccountDeviceTransfer activated = co_await std::move(activating);
  if (!isActiveTransferPhase(*impl, Phase::activating, generation)) co_return;
  // Stored before the acknowledgement goes out, because the commit that answers it is checked
  // against this scope.
  impl->terminalScope = activated.terminalScope;
  if (!impl->relaySessionId) refuseTransferScope("transfer_relay_scope_unavailable");
  AccountDeviceTransferAckFields ack;
  ack.sessionId = *impl->relaySessionId;
  ack.requestId = activated.terminalScope.requestId();
  ack.transferId = activated.terminalScope.transferId();
  ack.destinationDeviceKeyId = activated.terminalScope.destinationDeviceKeyId();
  ack.receiptDigestSha256 = activated.terminalScope.receiptDigestSha256();
  auto sending = sendTransferMessage(impl, std::make_shared<AccountDeviceTransferAckMessage>(std::move(ack)));
  co_await std::move(sending);
  // The phase stays activating during the send, so waitingForCommit is reached only once the
  // acknowledgement has gone out.
  if (!isActiveTransferPhase(*impl, Phase::activating, generation)) co_return;
  setTransferPhase(*impl, Phase::waitingForCommit, {activated.isRecovery, {}, {}, {}});
}

// Runs only from awaitingDestinationRestart. The port supplies a new prepared request, which then
// takes the same path as a first one, through sendPreparedDestinationRequest to waitingForReceipt.
QCoro::Task<> restartDestination(TransferImpl impl) {
  if (impl->state.phase != Phase::awaitingDestinationRestart) refuseTransfer("out_of_order_transfer_restart");
  setTransferPhase(*impl, Phase::restartingDestination);
  const quint64 generation = impl->generation;
  const AccountDeviceTransferPairScope scope = currentPairScope(*impl, PairingRole::viewer);
  auto restarting = impl->destinationPort->restartAfterTerminalEvidence(scope, impl->deviceLabel);
  PreparedAccountDeviceTransferRequest prepared = co_await std::move(restarting);
  if (!isActiveTransferPhase(*impl, Phase::restartingDestination, generation)) co_return;
  // The recovery state is published as resume, replacing the restartAvailable shown while waiting.
  auto sending = sendPreparedDestinationRequest(impl, std::move(prepared), Recovery::resume);
  co_await std::move(sending);
}

// Unlike the other steps, a call in the wrong phase returns quietly instead of throwing: in
// waitingForCommit, for example, nothing happens.
QCoro::Task<> cancelTransferStep(TransferImpl impl) {
  if (!impl->state.canCancel()) co_return;
  // Cancelling can begin in many phases, so the starting one is remembered for the check after the
  // wait.
  const Phase began = impl->state.phase;
  const quint64 generation = impl->generation;
  if (impl->role == PairingRole::viewer) {
    auto cancelling = impl->sourcePort->cancel();
    co_await std::move(cancelling);
  } else {
    auto cancelling = impl->destinationPort->cancel();
    co_await std::move(cancelling);
  }
  // If the transfer moved on while the port was cancelling, the newer phase stands and the pair is
  // neither revoked nor disconnected here.
  if (!isActiveTransferPhase(*impl, began, generation)) co_return;
  clearTransferScope(*impl);
  // Set before the remaining waits, so canCancel already returns false and a repeated cancel does
  // nothing during clean-up.
  setTransferPhase(*impl, Phase::cancelled);
  auto revoking = revokeTransferPairOnce(impl);
  co_await std::move(revoking);
  auto disconnecting = disconnectTransferQuietly(impl);
  co_await std::move(disconnecting);
}

}  // namespace qf
