// The owner's side of the remote enrollment: the durable enrollment of the requesting key and the
// receipt signed with the owner's account key.
#include "core/constant_time_bytes.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "pairing/enrollment/remote_camera_enrollment_ports.h"
#include "security/identity/account_device_identity_repository.h"

namespace qf {

ControlPlaneRemoteCameraEnrollmentOwnerPort::ControlPlaneRemoteCameraEnrollmentOwnerPort(
    ControlPlaneDurableCameraService &service, AccountDeviceIdentityRepository &accountIdentities)
    : service_(service), accountIdentities_(accountIdentities) {}

QCoro::Task<AuthorizedRemoteCameraEnrollment> ControlPlaneRemoteCameraEnrollmentOwnerPort::authorize(
    QByteArray cameraProof, CameraEnrollmentRequestTranscript request, QString viewerDeviceId) {
  // The proof is checked before the service is called, so a request whose signature does not
  // verify enrolls nothing.
  if (!request.verify(cameraProof)) throw RemoteCameraEnrollmentException("invalid_camera_proof");
  auto enrolling = service_.enrollRemoteCameraOrResume(request.fingerprintSha256(), request.keyLabel(),
                                                       request.cameraName(), request.publicKeySpki());
  const ControlPlaneRemoteCameraEnrollmentHandoff handoff = co_await std::move(enrolling);
  // The key is already enrolled here. A throw from this point on returns no handoff to the caller,
  // so the attempt stays uncompleted and a later authorize() goes through
  // enrollRemoteCameraOrResume() again.
  auto identityLoad = accountIdentities_.loadExisting();
  const auto owner = co_await std::move(identityLoad);
  if (!owner) throw RemoteCameraEnrollmentException("owner_identity_unavailable");
  const CameraEnrollment &enrollment = handoff.enrollment();
  // The receipt must name the key that signed this request; an enrollment returned for another key
  // stops here, before the owner signs anything.
  if (!constantTimeBytesEqual(enrollment.deviceFingerprintSha256(), request.fingerprintSha256())) {
    throw RemoteCameraEnrollmentException("control_plane_receipt_mismatch");
  }
  // Pair, relay session and request ids come from the request, the enrollment's ids and digest
  // from the control plane's handoff, so the owner's signature ties the two together.
  CameraEnrollmentReceiptTranscript receipt(
      request.pairId(), request.relaySessionId(), request.requestId(), viewerDeviceId, enrollment.accountId(),
      enrollment.spaceId(), enrollment.cameraId(), enrollment.cameraRevision(), enrollment.deviceKeyId(),
      enrollment.deviceFingerprintSha256(), enrollment.enrollmentIntentDigestSha256(), owner->publicKeySpki(),
      owner->fingerprintSha256());
  const QByteArray ownerProof = receipt.sign(*owner);
  // Both callbacks run after this coroutine has ended, so they capture copies and a plain service
  // pointer, which must still be valid then. The copied identity signs the commit with the same
  // key as the receipt, without a second load.
  ControlPlaneDurableCameraService *service = &service_;
  const AccountDeviceIdentity signer = *owner;
  co_return AuthorizedRemoteCameraEnrollment(
      std::move(receipt), ownerProof, handoff.isRecovery(),
      [service, handoff] { return service->completeRemoteCameraEnrollmentHandoff(handoff); },
      [signer](const CameraEnrollmentCommitTranscript &commit) { return commit.sign(signer); });
}

QCoro::Task<bool> ControlPlaneRemoteCameraEnrollmentOwnerPort::abandonPendingRecovery() {
  return service_.abandonRemoteCameraEnrollmentRecovery();
}

}  // namespace qf
