#pragma once
// Pairing over the root's pairing-service clients and pair credential vault: a pairing controller per
// pairing screen, the remote camera enrollment and trusted device transfer controllers that run over
// a completed pairing (with the ports they share, which the module keeps for every controller it
// makes), and the revocation of a stored pair. UI thread only; the records, the clients and the
// account services outlive the module and every controller it makes.
#include "domain/pairing/pair_credential.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <stdexcept>

namespace qf {

class ControlPlaneRemoteCameraEnrollmentOwnerPort;
class ControlPlaneTrustedAccountDeviceTransferDestinationPort;
class ControlPlaneTrustedAccountDeviceTransferSourcePort;
class PairingController;
class QuillfenceAccountServices;
class QuillfenceSecurityRecords;
class QuillfenceServiceClients;
class RemoteCameraEnrollmentController;
class SecureRemoteCameraEnrollmentCameraPort;
class TrustedAccountDeviceTransferController;

namespace services_messages {
inline constexpr char kCameraEnrollmentCredentialRequired[] = "A camera-enrollment credential is required.";
inline constexpr char kTransferCredentialRequired[] = "A trusted-device transfer credential is required.";
}  // namespace services_messages

// The pair is revoked at the pairing service but may still be stored on this device.
class PairRevocationLocalCleanupException : public std::runtime_error {
 public:
  PairRevocationLocalCleanupException() : std::runtime_error("local cleanup unconfirmed") {}
  // "PairRevocationLocalCleanupException(local cleanup unconfirmed)"
  QString toString() const;
};

class QuillfencePairingServices {
 public:
  QuillfencePairingServices(QuillfenceSecurityRecords &records, const QuillfenceServiceClients &clients,
                            QuillfenceAccountServices &accounts);
  ~QuillfencePairingServices();
  QuillfencePairingServices(const QuillfencePairingServices &) = delete;
  QuillfencePairingServices &operator=(const QuillfencePairingServices &) = delete;

  // A new controller owned by the caller, over a fresh pairing client for each of its exchanges.
  std::unique_ptr<PairingController> createPairingController() const;
  // The enrollment over an unexpired camera-enrollment pair: the owner's side for a viewer credential,
  // the camera's for a camera credential; the pair is revoked through revokePairCredential. State
  // errors: "The paired-device credential has expired.", "A camera-enrollment credential is required."
  std::unique_ptr<RemoteCameraEnrollmentController> createRemoteCameraEnrollmentController(
      const PairCredential &credential, QString cameraName = QStringLiteral("Quillfence camera"),
      QString keyLabel = QStringLiteral("Quillfence remote camera key"));
  // The transfer over an unexpired account-transfer pair: the source for a viewer credential, the
  // destination for a camera credential. "A trusted-device transfer credential is required."
  std::unique_ptr<TrustedAccountDeviceTransferController> createTrustedAccountDeviceTransferController(
      const PairCredential &credential);
  // Revokes the pair at the pairing service, then forgets it locally; a local deletion that cannot be
  // confirmed is PairRevocationLocalCleanupException.
  QCoro::Task<> revokePairCredential(PairCredential credential);
  // Whether the pairing service has ended the pair (it refuses the credential as no longer valid, as
  // after a re-pairing of the same two devices). Any other answer keeps the pair; a malformed answer
  // reaches the caller.
  QCoro::Task<bool> isPairEndedAtService(PairCredential credential);

 private:
  QuillfenceSecurityRecords &records_;
  const QuillfenceServiceClients &clients_;
  std::unique_ptr<ControlPlaneRemoteCameraEnrollmentOwnerPort> enrollmentOwnerPort_;
  std::unique_ptr<SecureRemoteCameraEnrollmentCameraPort> enrollmentCameraPort_;
  std::unique_ptr<ControlPlaneTrustedAccountDeviceTransferSourcePort> transferSourcePort_;
  std::unique_ptr<ControlPlaneTrustedAccountDeviceTransferDestinationPort> transferDestinationPort_;
};

}  // namespace qf
