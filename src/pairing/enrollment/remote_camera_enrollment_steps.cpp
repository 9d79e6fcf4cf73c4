// The protocol steps of the remote camera enrollment: on the camera the request, the receipt, the
// acceptance and the commit; on the owner's device the request, the approval, the acknowledgement
// and the abandonment of a pending recovery. Each awaited step re-checks that the session is still
// the one it began with before it changes anything.
#include "core/constant_time_bytes.h"
#include "pairing/enrollment/remote_camera_enrollment_controller_state.h"
#include "security/camera/camera_enrollment_attempt.h"

namespace qf {
namespace {

using StepPhase = RemoteCameraEnrollmentPhase;

// kRevocationExpires and kAbandoned are set as warnings beside a completed or cancelled
// enrollment. kOwnAttemptOpen and kAbandonFailed are written into errorMessage by the abandon step
// itself; the others are handed to failEnrollment.
const QString kRequestUnprepared = QStringLiteral("The camera enrollment request could not be prepared.");
const QString kRequestUnsent = QStringLiteral("The signed camera enrollment request could not be sent.");
const QString kReceiptMismatch = QStringLiteral("The owner enrollment receipt did not match this camera request.");
const QString kReceiptUnverified = QStringLiteral("The owner-signed enrollment receipt could not be verified.");
const QString kReceiptUnavailable = QStringLiteral("The verified owner receipt is unavailable.");
const QString kEnrollmentUnsaved = QStringLiteral("The verified camera enrollment could not be saved.");
const QString kStoreFailed =
    QStringLiteral("The verified enrollment could not be stored securely. Nothing was acknowledged.");
const QString kCommitMismatch = QStringLiteral("The owner commit did not match the saved enrollment receipt.");
const QString kStaleRequest = QStringLiteral("The camera enrollment request was stale or duplicated.");
const QString kRequestUnverified = QStringLiteral("The camera key proof could not be verified.");
const QString kRequestUnavailable = QStringLiteral("The verified camera request is unavailable.");
const QString kOwnerScopeUnavailable = QStringLiteral("The owner enrollment scope is unavailable.");
const QString kAuthorizationUnconfirmed =
    QStringLiteral("The owner-authorized camera enrollment could not be confirmed. The secure retry was preserved.");
const QString kAcknowledgementMismatch = QStringLiteral("The camera acknowledgement did not match the signed receipt.");
const QString kCleanupPending =
    QStringLiteral("The camera saved the enrollment, but owner recovery cleanup is still pending.");
const QString kConfirmationInterrupted = QStringLiteral(
    "The camera saved the enrollment and owner cleanup completed, but final device confirmation was interrupted.");
const QString kRevocationExpires =
    QStringLiteral("Enrollment completed. The short-lived enrollment channel will expire automatically.");
const QString kAbandoned =
    QStringLiteral("The abandoned camera authorization was revoked and its retry slot was released.");
const QString kOwnAttemptOpen = QStringLiteral(
    "A pending enrollment for this device is still open. Finish or retry Enroll this device in Account settings "
    "first.");
const QString kAbandonFailed =
    QStringLiteral("The pending camera could not be safely revoked. Its exact recovery record was preserved.");

// Starts from a copy of the current state, so names, ids and fingerprint gathered so far carry
// over. Both messages are cleared, or a text from an earlier phase would linger in the new one; a
// step that wants a warning has to set it after this call.
RemoteCameraEnrollmentState withPhase(const RemoteCameraEnrollmentState &current, StepPhase phase) {
  RemoteCameraEnrollmentState next = current;
  next.phase = phase;
  next.errorMessage.reset();
  next.warningMessage.reset();
  return next;
}

// Only shortened ids go into the state. Later messages are checked against the full ids in the
// receipt transcript, not against these.
RemoteCameraEnrollmentState withReceiptScope(const RemoteCameraEnrollmentState &current, StepPhase phase,
                                             const CameraEnrollmentReceiptTranscript &receipt) {
  RemoteCameraEnrollmentState next = withPhase(current, phase);
  next.spaceId = shortEnrollmentId(receipt.spaceId());
  next.cameraId = shortEnrollmentId(receipt.cameraId());
  return next;
}

// Takes both arguments by value, so the coroutine frame keeps its own copies while the send is
// suspended. An exception from the send reaches the awaiting step, which decides what the failure
// means.
QCoro::Task<> sendEnrollmentMessage(EnrollmentImpl impl, std::shared_ptr<const SignalingMessage> message) {
  auto sending = impl->signaling->send(std::move(message));
  co_await std::move(sending);
}

// Compares ids alone. Both callers check the receipt digest and the signature separately, so a
// true result says nothing yet about who signed the message.
bool sameReceiptIds(const CameraEnrollmentReceiptTranscript &receipt, const QString &sessionId,
                    const QString &requestId, const QString &cameraId) {
  return sessionId == receipt.relaySessionId() && requestId == receipt.requestId() && cameraId == receipt.cameraId();
}

}  // namespace

// --- Camera side ---

QCoro::Task<> prepareCameraRequestStep(EnrollmentImpl impl) {
  // The request id must already be set when this step starts; it is passed to the camera port here
  // and not created.
  if (!impl->peer || !impl->requestId || !impl->cameraPort) {
    failEnrollment(impl, kRequestUnprepared);
    co_return;
  }
  // impl->peer can change while a call is awaited, so the step keeps the peer it began with and
  // hands this copy to enrollmentSessionActive after each await.
  const std::optional<EnrollmentBoundPeer> began = impl->peer;
  setEnrollmentState(*impl, withPhase(impl->state, StepPhase::sendingRequest));
  try {
    auto preparing =
        impl->cameraPort->prepareRequest(impl->credential.deviceId(), impl->ownCameraName, impl->keyLabel,
                                         impl->credential.pairId(), began->relaySessionId, *impl->requestId);
    const PreparedCameraEnrollmentRequest prepared = co_await std::move(preparing);
    if (!enrollmentSessionActive(*impl, began)) co_return;
    // The camera checks its own proof before anything leaves the device. A proof that does not fit
    // its transcript throws into the handler below, so no request is sent and impl->prepared stays
    // untouched.
    if (!prepared.transcript().verify(prepared.cameraProof())) {
      throw RemoteCameraEnrollmentException("local_camera_proof_failed");
    }
    // Stored before the send, because handleOwnerReceipt takes the request id and the camera
    // fingerprint to compare from here.
    impl->prepared = prepared;
    const auto &t = prepared.transcript();
    auto message = std::make_shared<const CameraEnrollmentRequestMessage>(
        CameraEnrollmentRequestFields{t.relaySessionId(), t.requestId(), t.cameraName(), t.keyLabel(),
                                      t.publicKeySpki(), t.fingerprintSha256(), prepared.cameraProof()});
    auto sending = sendEnrollmentMessage(impl, message);
    co_await std::move(sending);
    if (!enrollmentSessionActive(*impl, began)) co_return;
    RemoteCameraEnrollmentState next = withPhase(impl->state, StepPhase::waitingForReceipt);
    next.cameraFingerprint = shortEnrollmentFingerprint(t.fingerprintSha256());
    setEnrollmentState(*impl, next);
  } catch (...) {
    // Collects each exception of the block under one text, including those from prepareRequest and
    // from the local proof check, not just a failed send.
    failEnrollment(impl, kRequestUnsent);
  }
}

// Works in two stages: the message must first belong to the running session, request and phase,
// then the receipt transcript is rebuilt from its fields and the owner's signature is verified
// over it. Nothing is stored in impl until both have passed, and any failure ends the enrollment.
void handleOwnerReceipt(const EnrollmentImpl &impl, const CameraEnrollmentReceiptMessage &message) {
  const auto &f = message.fields();
  // The two presence tests have to stay in front, since the later operands dereference prepared
  // and peer.
  if (!impl->prepared || !impl->peer || f.sessionId != impl->peer->relaySessionId ||
      f.requestId != impl->prepared->transcript().requestId() || impl->state.phase != StepPhase::waitingForReceipt ||
      !constantTimeBytesEqual(f.fingerprintSha256, impl->prepared->transcript().fingerprintSha256())) {
    failEnrollment(impl, kReceiptMismatch);
    return;
  }
  // The transcript's constructor can throw on unusable fields, hence the optional filled inside
  // the try. The pair id comes from the camera's own credential and the owner's device id from the
  // relay's statement of origin, so the message cannot choose either of them itself.
  std::optional<CameraEnrollmentReceiptTranscript> receipt;
  try {
    receipt.emplace(impl->credential.pairId(), f.sessionId, f.requestId, message.origin()->deviceId, f.accountId,
                    f.spaceId, f.cameraId, f.cameraRevision, f.deviceKeyId, f.fingerprintSha256,
                    f.enrollmentIntentDigestSha256, f.ownerPublicKeySpki, f.ownerFingerprintSha256);
  } catch (const std::exception &) {
    failEnrollment(impl, kReceiptUnverified);
    return;
  }
  // An owner key equal to the camera's own would let the camera vouch for itself.
  if (!receipt->verify(f.ownerProof) ||
      constantTimeBytesEqual(receipt->ownerFingerprintSha256(), impl->prepared->transcript().fingerprintSha256())) {
    failEnrollment(impl, kReceiptUnverified);
    return;
  }
  // Receipt and proof belong together: acceptance persists both, and the commit check recomputes
  // the digest from both. At this point they are held in memory only; saving waits for
  // acceptOwnerReceiptStep.
  impl->receipt = receipt;
  impl->ownerProof = f.ownerProof;
  RemoteCameraEnrollmentState next = withReceiptScope(impl->state, StepPhase::awaitingCameraAcceptance, *receipt);
  next.cameraName = impl->ownCameraName;
  next.cameraFingerprint = shortEnrollmentFingerprint(impl->prepared->transcript().fingerprintSha256());
  setEnrollmentState(*impl, next);
}

// Saves first and acknowledges second, so the owner never receives an acknowledgement for an
// enrollment the camera failed to store. Failures before the save end as errors; after it they end
// through endSavedWithoutOwnerConfirmation.
QCoro::Task<> acceptOwnerReceiptStep(EnrollmentImpl impl) {
  if (!impl->receipt || impl->ownerProof.isEmpty()) {
    failEnrollment(impl, kReceiptUnavailable);
    co_return;
  }
  if (!impl->cameraPort || !impl->peer) {
    failEnrollment(impl, kEnrollmentUnsaved);
    co_return;
  }
  const std::optional<EnrollmentBoundPeer> began = impl->peer;
  // The copy keeps the saved and the acknowledged receipt identical, even if impl->receipt changes
  // while the save is awaited.
  const CameraEnrollmentReceiptTranscript receipt = *impl->receipt;
  setEnrollmentState(*impl, withPhase(impl->state, StepPhase::saving));
  std::optional<PersistedCameraEnrollmentAcknowledgement> acknowledgement;
  try {
    auto persisting = impl->cameraPort->persistVerifiedReceipt(impl->ownerProof, receipt);
    acknowledgement = co_await std::move(persisting);
  } catch (...) {
    failEnrollment(impl, kStoreFailed);
    co_return;
  }
  // From here on every failure or loss ends as saved without the owner's confirmation.
  impl->saved = true;
  // Unlike in the request step, a lost session is no silent return here: the enrollment already
  // exists on the camera, and the state has to say so.
  if (!enrollmentSessionActive(*impl, began)) {
    endSavedWithoutOwnerConfirmation(impl);
    co_return;
  }
  // Kept before the send because handleOwnerCommit needs this exact proof to rebuild the
  // transcript the owner signs.
  impl->ownAcknowledgementProof = acknowledgement->cameraProof();
  try {
    auto message = std::make_shared<const CameraEnrollmentAckMessage>(
        CameraEnrollmentAckFields{receipt.relaySessionId(), receipt.requestId(), receipt.cameraId(),
                                  acknowledgement->receiptDigestSha256(), acknowledgement->cameraProof()});
    auto sending = sendEnrollmentMessage(impl, message);
    co_await std::move(sending);
  } catch (...) {
    endSavedWithoutOwnerConfirmation(impl);
    co_return;
  }
  if (!enrollmentSessionActive(*impl, began)) {
    endSavedWithoutOwnerConfirmation(impl);
    co_return;
  }
  setEnrollmentState(*impl, withPhase(impl->state, StepPhase::waitingForOwnerCommit));
}

// Checks in layers, each of which runs only if the one before held: presence and phase, then ids,
// then digest and signature. The phase test means a commit that arrives before the acknowledgement
// step has finished, or a second one after completion, is a mismatch.
void handleOwnerCommit(const EnrollmentImpl &impl, const CameraEnrollmentCommitMessage &message) {
  const auto &f = message.fields();
  bool matches = impl->receipt && !impl->ownerProof.isEmpty() && impl->ownAcknowledgementProof && impl->peer &&
                 impl->state.phase == StepPhase::waitingForOwnerCommit;
  if (matches) {
    matches = f.sessionId == impl->peer->relaySessionId &&
              sameReceiptIds(*impl->receipt, f.sessionId, f.requestId, f.cameraId);
  }
  if (matches) {
    try {
      // The digest is recomputed from the receipt and proof the camera holds, and the message's
      // digest is merely compared with it. The signature must also cover this camera's own
      // acknowledgement proof, so a commit made for another acknowledgement does not verify. A
      // transcript that cannot be built counts as a mismatch.
      const QByteArray digest = impl->receipt->receiptDigestSha256(impl->ownerProof);
      const CameraEnrollmentCommitTranscript commit(*impl->receipt, digest, *impl->ownAcknowledgementProof);
      matches = constantTimeBytesEqual(f.receiptDigestSha256, digest) && commit.verify(f.ownerProof);
    } catch (const std::exception &) {
      matches = false;
    }
  }
  if (!matches) {
    failEnrollment(impl, kCommitMismatch);
    return;
  }
  // The camera neither disconnects nor revokes: its enrollment credential runs out on its own.
  setEnrollmentState(*impl, withPhase(impl->state, StepPhase::complete));
}

// --- Owner side ---

void handleCameraRequest(const EnrollmentImpl &impl, const CameraEnrollmentRequestMessage &message) {
  // One request is accepted per wait. Once a request is verified the phase becomes
  // awaitingOwnerApproval, so a second request, even an identical one, fails the enrollment as
  // stale.
  const auto &f = message.fields();
  if (!impl->peer || f.sessionId != impl->peer->relaySessionId || impl->state.phase != StepPhase::waitingForRequest) {
    failEnrollment(impl, kStaleRequest);
    return;
  }
  std::optional<CameraEnrollmentRequestTranscript> request;
  try {
    // The camera's device id is taken from the relay's statement of origin and the pair id from
    // the local credential, not from the message's fields.
    request.emplace(impl->credential.pairId(), f.sessionId, f.requestId, message.origin()->deviceId, f.cameraName,
                    f.keyLabel, f.publicKeySpki, f.fingerprintSha256);
  } catch (const std::exception &) {
    failEnrollment(impl, kRequestUnverified);
    return;
  }
  if (!request->verify(f.cameraProof)) {
    failEnrollment(impl, kRequestUnverified);
    return;
  }
  // Request and proof are replaced together, and an authorization left from an earlier request is
  // dropped. Since the acknowledgement check requires authorized, no acknowledgement can match
  // until this request has been approved.
  impl->request = request;
  impl->cameraProof = f.cameraProof;
  impl->authorized.reset();
  RemoteCameraEnrollmentState next = withPhase(impl->state, StepPhase::awaitingOwnerApproval);
  next.cameraName = request->cameraName();
  next.cameraFingerprint = shortEnrollmentFingerprint(request->fingerprintSha256());
  setEnrollmentState(*impl, next);
}

QCoro::Task<> approveCameraRequestStep(EnrollmentImpl impl) {
  if (!impl->request || impl->cameraProof.isEmpty() || !impl->peer) {
    failEnrollment(impl, kRequestUnavailable);
    co_return;
  }
  // The verified request may stem from an earlier relay session. Its session id must equal that of
  // the present peer, or the approval would be given to a different connection.
  if (!impl->ownerPort || impl->peer->relaySessionId != impl->request->relaySessionId()) {
    failEnrollment(impl, kOwnerScopeUnavailable);
    co_return;
  }
  const std::optional<EnrollmentBoundPeer> began = impl->peer;
  // Approval works on a copy, so the request that is authorized is also the one the returned
  // receipt is compared with after the await.
  const CameraEnrollmentRequestTranscript request = *impl->request;
  setEnrollmentState(*impl, withPhase(impl->state, StepPhase::enrolling));
  try {
    auto authorizing = impl->ownerPort->authorize(impl->cameraProof, request, impl->credential.deviceId());
    const AuthorizedRemoteCameraEnrollment authorized = co_await std::move(authorizing);
    // A lost session leaves the durable attempt for the next approval of the same camera.
    if (!enrollmentSessionActive(*impl, began)) co_return;
    const auto &receipt = authorized.transcript();
    // The receipt from the owner port is verified before it is sent, and its camera fingerprint
    // must be that of the approved request. A receipt for another key throws and is not stored.
    if (!receipt.verify(authorized.ownerProof()) ||
        !constantTimeBytesEqual(receipt.cameraFingerprintSha256(), request.fingerprintSha256())) {
      throw RemoteCameraEnrollmentException("invalid_local_owner_receipt");
    }
    // Both values are in place before the receipt goes out, because the acknowledgement handler
    // reads them to match the camera's answer.
    impl->authorized = authorized;
    impl->receiptDigest = receipt.receiptDigestSha256(authorized.ownerProof());
    RemoteCameraEnrollmentState next = withReceiptScope(impl->state, StepPhase::sendingReceipt, receipt);
    next.isRecovery = authorized.isRecovery();
    setEnrollmentState(*impl, next);
    auto message = std::make_shared<const CameraEnrollmentReceiptMessage>(CameraEnrollmentReceiptFields{
        receipt.relaySessionId(), receipt.requestId(), receipt.accountId(), receipt.spaceId(), receipt.cameraId(),
        receipt.cameraRevision(), receipt.deviceKeyId(), receipt.cameraFingerprintSha256(),
        receipt.enrollmentIntentDigestSha256(), receipt.ownerPublicKeySpki(), receipt.ownerFingerprintSha256(),
        authorized.ownerProof()});
    auto sending = sendEnrollmentMessage(impl, message);
    co_await std::move(sending);
    if (!enrollmentSessionActive(*impl, began)) co_return;
    setEnrollmentState(*impl, withPhase(impl->state, StepPhase::waitingForAcknowledgement));
  } catch (...) {
    failEnrollment(impl, kAuthorizationUnconfirmed);
  }
}

// The fields come by value, because the coroutine can outlive the message they were read from. The
// acknowledgement must match the session, the receipt ids and the stored digest, and its proof
// must verify under the public key of the request approved earlier.
QCoro::Task<> handleCameraAcknowledgementStep(EnrollmentImpl impl, CameraEnrollmentAckFields f) {
  bool matches = impl->authorized && !impl->receiptDigest.isEmpty() && impl->request && impl->peer &&
                 impl->state.phase == StepPhase::waitingForAcknowledgement;
  if (matches) {
    const auto &receipt = impl->authorized->transcript();
    matches = f.sessionId == impl->peer->relaySessionId &&
              sameReceiptIds(receipt, f.sessionId, f.requestId, f.cameraId) &&
              constantTimeBytesEqual(f.receiptDigestSha256, impl->receiptDigest);
    if (matches) {
      try {
        const CameraEnrollmentAcknowledgementTranscript acknowledgement(receipt, impl->receiptDigest,
                                                                        impl->request->publicKeySpki());
        matches = acknowledgement.verify(f.cameraProof);
      } catch (const std::exception &) {
        matches = false;
      }
    }
  }
  if (!matches) {
    failEnrollment(impl, kAcknowledgementMismatch);
    co_return;
  }
  const std::optional<EnrollmentBoundPeer> began = impl->peer;
  const AuthorizedRemoteCameraEnrollment authorized = *impl->authorized;
  setEnrollmentState(*impl, withPhase(impl->state, StepPhase::committing));
  // Tells the handler below how far the step got. If complete() throws, closed is still false and
  // kCleanupPending is reported; if complete() returns and the send then throws, closed is true
  // and kConfirmationInterrupted is reported.
  bool closed = false;
  try {
    // The owner's attempt is completed before the commit is signed and sent, so a camera holding a
    // commit knows that the owner side has finished.
    auto completing = authorized.complete();
    co_await std::move(completing);
    closed = true;
    // Throws where the other steps simply return: the camera has saved its enrollment by now, so a
    // lost session must be reported as an interrupted confirmation.
    if (!enrollmentSessionActive(*impl, began))
      throw RemoteCameraEnrollmentException("owner_commit_channel_interrupted");
    const auto &receipt = authorized.transcript();
    const CameraEnrollmentCommitTranscript commit(receipt, impl->receiptDigest, f.cameraProof);
    auto message = std::make_shared<const CameraEnrollmentCommitMessage>(
        CameraEnrollmentCommitFields{receipt.relaySessionId(), receipt.requestId(), receipt.cameraId(),
                                     impl->receiptDigest, authorized.signCommit(commit)});
    auto sending = sendEnrollmentMessage(impl, message);
    co_await std::move(sending);
    if (!enrollmentSessionActive(*impl, began))
      throw RemoteCameraEnrollmentException("owner_commit_channel_interrupted");
  } catch (...) {
    failEnrollment(impl, closed ? kConfirmationInterrupted : kCleanupPending);
    co_return;
  }
  // The outcome is fixed before the channel is torn down. A failing disconnect is swallowed, as it
  // cannot undo an enrollment that both sides have recorded.
  setEnrollmentState(*impl, withPhase(impl->state, StepPhase::complete));
  try {
    auto disconnecting = impl->signaling->disconnect();
    co_await std::move(disconnecting);
  } catch (...) {
  }
  auto revoking = revokeEnrollmentPairOnce(impl);
  const bool revoked = co_await std::move(revoking);
  // The phase is read again because it may have changed during the awaits. A failed revocation
  // only adds a warning and leaves the enrollment complete.
  if (!revoked && impl->state.phase == StepPhase::complete) {
    RemoteCameraEnrollmentState next = impl->state;
    next.warningMessage = kRevocationExpires;
    setEnrollmentState(*impl, next);
  }
}

// Runs only from the error phase. It returns true once the pending attempt is given up and the
// state is cancelled; a false from the owner port leaves the state as it was, and an exception
// replaces the error text.
QCoro::Task<bool> abandonOwnerRecoveryStep(EnrollmentImpl impl) {
  if (impl->disposed || impl->state.phase != StepPhase::error || !impl->ownerPort) co_return false;
  QString refusal;
  try {
    auto abandoning = impl->ownerPort->abandonPendingRecovery();
    const bool abandoned = co_await std::move(abandoning);
    if (!abandoned) co_return false;
    RemoteCameraEnrollmentState next = withPhase(impl->state, StepPhase::cancelled);
    // The ids and the recovery mark described the authorization that has just been given up, so
    // they must not carry over into the cancelled state.
    next.spaceId.reset();
    next.cameraId.reset();
    next.isRecovery = false;
    next.warningMessage = kAbandoned;
    setEnrollmentState(*impl, next);
    co_return true;
  } catch (const CameraEnrollmentAttemptException &error) {
    // This one code means the pending attempt is the device's own enrollment, which needs
    // different advice; other codes and other exceptions share the general refusal.
    refusal = error.code() == "enrollment_abandon_not_remote" ? kOwnAttemptOpen : kAbandonFailed;
  } catch (...) {
    refusal = kAbandonFailed;
  }
  // The phase stays error, so the owner can try to abandon the attempt again.
  RemoteCameraEnrollmentState next = impl->state;
  next.errorMessage = refusal;
  setEnrollmentState(*impl, next);
  co_return false;
}

}  // namespace qf
