// The camera's side of the remote enrollment: its signed request, and the verified receipt turned
// into a stored connection session and enrollment before anything is acknowledged.
#include "core/constant_time_bytes.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/spaces/camera_authentication_wire.h"
#include "network/spaces/live_session_credentials.h"
#include "pairing/enrollment/remote_camera_enrollment_ports.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"

#include <QDateTime>

namespace qf {
namespace {

using CameraPortFailure = RemoteCameraEnrollmentException;

// Account, space, camera, device key and audience must all agree; a difference in one of them
// makes the stored session foreign to this enrollment.
bool sessionBelongsTo(const CameraConnectionSession &session, const CameraEnrollment &enrollment) {
  return session.accountId() == enrollment.accountId() && session.spaceId() == enrollment.spaceId() &&
         session.cameraId() == enrollment.cameraId() && session.deviceKeyId() == enrollment.deviceKeyId() &&
         session.audience() == liveSignalingAudience();
}

}  // namespace

SecureRemoteCameraEnrollmentCameraPort::SecureRemoteCameraEnrollmentCameraPort(
    CameraDeviceIdentityRepository &identities, CameraEnrollmentVault &enrollments,
    CameraConnectionSessionVault &connections, ClientFactory createClient, WallClock wallClock)
    : identities_(identities),
      enrollments_(enrollments),
      connections_(connections),
      createClient_(std::move(createClient)),
      wallClock_(std::move(wallClock)) {}

QCoro::Task<PreparedCameraEnrollmentRequest> SecureRemoteCameraEnrollmentCameraPort::prepareRequest(
    QString cameraDeviceId, QString cameraName, QString keyLabel, QString pairId, QString relaySessionId,
    QString requestId) {
  // A device that has never been a camera gets its camera key here.
  auto loading = identities_.loadOrCreate();
  const CameraDeviceIdentity identity = co_await std::move(loading);
  CameraEnrollmentRequestTranscript transcript(pairId, relaySessionId, requestId, cameraDeviceId, cameraName, keyLabel,
                                               identity.publicKeySpki(), identity.fingerprintSha256());
  // Signed while the transcript is still whole: the next line moves it into the result.
  const QByteArray proof = transcript.sign(identity);
  co_return PreparedCameraEnrollmentRequest(std::move(transcript), proof);
}

// Checks the receipt, then stores the session and the enrollment, and signs the acknowledgement
// last. A throw at any step means the caller gets no acknowledgement to send.
QCoro::Task<PersistedCameraEnrollmentAcknowledgement> SecureRemoteCameraEnrollmentCameraPort::persistVerifiedReceipt(
    QByteArray ownerProof, CameraEnrollmentReceiptTranscript receipt) {
  if (!receipt.verify(ownerProof)) throw CameraPortFailure("invalid_owner_proof");
  auto identityLoad = identities_.loadExisting();
  const auto identity = co_await std::move(identityLoad);
  // The receipt must name the key this device holds now. A missing identity is refused in the same
  // way as a different fingerprint.
  if (!identity || !constantTimeBytesEqual(identity->fingerprintSha256(), receipt.cameraFingerprintSha256())) {
    throw CameraPortFailure("camera_identity_scope_mismatch");
  }
  // Built first: a receipt the record cannot hold (a revision beyond its range) stores nothing.
  const CameraEnrollment enrollment(receipt.accountId(), receipt.spaceId(), receipt.cameraId(),
                                    receipt.cameraRevision(), receipt.deviceKeyId(), receipt.cameraFingerprintSha256(),
                                    receipt.enrollmentIntentDigestSha256());
  auto enrollmentLoad = enrollments_.load();
  const auto storedEnrollment = co_await std::move(enrollmentLoad);
  // An enrollment of the same scope may be saved again, so a repeated receipt passes; one of
  // another scope is never overwritten.
  if (storedEnrollment && !storedEnrollment->hasSameScope(enrollment)) {
    throw CameraPortFailure("camera_enrollment_scope_conflict");
  }
  // One reading of the clock, taken before the network calls, judges both the stored session and a
  // newly issued token.
  const qint64 now = wallClock_ ? wallClock_() : QDateTime::currentMSecsSinceEpoch();
  auto sessionLoad = connections_.load();
  const auto storedSession = co_await std::move(sessionLoad);
  bool usableSession = false;
  if (storedSession) {
    // A session of another scope stops the whole operation, even if it has expired, because this
    // test comes before the expiry test.
    if (!sessionBelongsTo(*storedSession, enrollment)) throw CameraPortFailure("camera_connection_scope_conflict");
    if (storedSession->isExpiredAt(now)) {
      // Deletes by the token just loaded and then falls through to asking for a new session.
      auto deleting = connections_.deleteExact(storedSession->cameraConnectionToken());
      co_await std::move(deleting);
    } else {
      usableSession = true;
    }
  }
  // A session that still fits spares the server exchange. If an earlier attempt saved the session
  // but not the enrollment, the next one picks up here and only saves the enrollment.
  if (!usableSession) {
    std::optional<ControlPlaneCameraConnectionToken> token;
    auto client = createClient_();
    try {
      auto asking = createCameraAuthenticationChallenge(
          *client, CameraChallengeScope{enrollment.accountId(), enrollment.spaceId(), enrollment.cameraId(),
                                        enrollment.cameraRevision(), enrollment.deviceKeyId(),
                                        QString::fromLatin1(kCameraConnectionAction)});
      const auto challenge = co_await std::move(asking);
      // Compared before the proof is made, so this device signs no challenge that was issued for
      // another key.
      if (!constantTimeBytesEqual(challenge.deviceFingerprintSha256(), identity->fingerprintSha256())) {
        throw CameraPortFailure("server_camera_key_mismatch");
      }
      auto redeeming = redeemCameraAuthenticationChallenge(*client, challenge.createProof(*identity));
      token = co_await std::move(redeeming);
      client->close();
    } catch (...) {
      // The client is closed on the failing path too, before the exception goes on to the caller.
      client->close();
      throw;
    }
    // The token must match the enrollment's camera and key and the live signaling audience. With
    // now at 1000, an expiry of 1000 is refused and 1001 is accepted.
    if (token->cameraId() != enrollment.cameraId() || token->deviceKeyId() != enrollment.deviceKeyId() ||
        token->audience() != liveSignalingAudience() || token->expiresAtEpochMs() <= now) {
      throw CameraPortFailure("server_camera_receipt_mismatch");
    }
    // The session goes first: an enrollment is never stored without a way to claim live sessions.
    auto saving = connections_.save(CameraConnectionSession(
        enrollment.accountId(), enrollment.spaceId(), enrollment.cameraId(), enrollment.deviceKeyId(),
        token->cameraConnectionToken(), token->audience(), token->expiresAtEpochMs()));
    co_await std::move(saving);
  }
  auto savingEnrollment = enrollments_.save(enrollment);
  co_await std::move(savingEnrollment);
  // The digest covers the receipt together with the owner's proof, and the acknowledgement signed
  // below includes it. That binds the camera's answer to this one receipt.
  const QByteArray digest = receipt.receiptDigestSha256(ownerProof);
  const CameraEnrollmentAcknowledgementTranscript acknowledgement(receipt, digest, identity->publicKeySpki());
  const QByteArray proof = acknowledgement.sign(*identity);
  co_return PersistedCameraEnrollmentAcknowledgement(proof, digest);
}

}  // namespace qf
