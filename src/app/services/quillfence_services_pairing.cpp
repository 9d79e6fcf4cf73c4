/*
 * Makes the controllers that pair two devices or work over a completed pair, and ends stored
 * pairs. The constructor builds the four enrollment and transfer ports once; the two factories for
 * completed pairs refuse an unfit credential, open a signaling client for it and let its role
 * choose which side, and so which port, the new controller gets. Each of those controllers also
 * receives a revoke callback that leads back to revokePairCredential, where the pairing service is
 * told first and the local record is deleted second. Short-lived pairing clients are closed on
 * success and failure alike.
 */
#include "app/services/quillfence_services_pairing.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_lifetime.h"
#include "app/services/quillfence_services_records.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/pairing/pairing_api_client.h"
#include "network/signaling/signaling_client.h"
#include "pairing/controller/pairing_api_client_adapter.h"
#include "pairing/controller/pairing_controller.h"
#include "pairing/enrollment/remote_camera_enrollment_controller.h"
#include "pairing/transfer/account_device_transfer_signaling.h"
#include "pairing/transfer/trusted_account_device_transfer_controller.h"
#include "pairing/transfer/trusted_account_device_transfer_ports.h"
#include "platform/keychain/keychain.h"
#include "security/local/installation_identity_repository.h"
#include "security/pairing/pair_credential_vault.h"

namespace qf {

QString PairRevocationLocalCleanupException::toString() const {
  return QStringLiteral("PairRevocationLocalCleanupException(local cleanup unconfirmed)");
}

QuillfencePairingServices::QuillfencePairingServices(QuillfenceSecurityRecords &records,
                                                     const QuillfenceServiceClients &clients,
                                                     QuillfenceAccountServices &accounts)
    : records_(records), clients_(clients) {
  // The camera port's factory captures the client module's address, not this object's, and makes a
  // control-plane client each time the port calls it rather than once here.
  const QuillfenceServiceClients *clientSource = &clients_;
  enrollmentOwnerPort_ = std::make_unique<ControlPlaneRemoteCameraEnrollmentOwnerPort>(
      accounts.controlPlaneDurableCameraService(), records_.accountDeviceIdentityRepository());
  enrollmentCameraPort_ = std::make_unique<SecureRemoteCameraEnrollmentCameraPort>(
      records_.cameraDeviceIdentityRepository(), records_.cameraEnrollmentVault(),
      records_.cameraConnectionSessionVault(), [clientSource] { return clientSource->createControlPlaneClient(); });
  transferSourcePort_ = std::make_unique<ControlPlaneTrustedAccountDeviceTransferSourcePort>(
      accounts.controlPlaneAccountTransferService());
  transferDestinationPort_ = std::make_unique<ControlPlaneTrustedAccountDeviceTransferDestinationPort>(
      accounts.controlPlaneAccountTransferService());
}

// Defined here, where every member's type is complete.
QuillfencePairingServices::~QuillfencePairingServices() = default;

std::unique_ptr<RemoteCameraEnrollmentController> QuillfencePairingServices::createRemoteCameraEnrollmentController(
    const PairCredential &credential, QString cameraName, QString keyLabel) {
  // Expiry is tested before purpose, so an expired credential of the wrong kind is reported as
  // expired. Both tests come before the signaling client is made, so a refused credential opens
  // none.
  if (credential.isExpired()) throw QuillfenceServicesStateError(services_messages::kCredentialExpired);
  if (credential.purpose() != PairingPurpose::cameraEnrollment) {
    throw QuillfenceServicesStateError(services_messages::kCameraEnrollmentCredentialRequired);
  }
  auto signaling = std::make_unique<NativeRemoteCameraEnrollmentSignaling>(clients_.createSignalingClient(credential));
  // The credential is captured by value because the parameter is a reference that may be gone when
  // the controller revokes. The raw this means the callback needs the module alive.
  auto revoke = [this, credential] { return revokePairCredential(credential); };
  // Any role but viewer falls through to the camera side. The camera name and key label are used
  // just there; a viewer's call ignores them.
  if (credential.role() == PairingRole::viewer) {
    return RemoteCameraEnrollmentController::viewer(credential, *enrollmentOwnerPort_, std::move(revoke),
                                                    std::move(signaling));
  }
  return RemoteCameraEnrollmentController::camera(std::move(cameraName), *enrollmentCameraPort_, credential,
                                                  std::move(keyLabel), std::move(revoke), std::move(signaling));
}

std::unique_ptr<TrustedAccountDeviceTransferController>
QuillfencePairingServices::createTrustedAccountDeviceTransferController(const PairCredential &credential) {
  // Same order as for enrollment: expiry, then purpose, then the signaling client.
  if (credential.isExpired()) throw QuillfenceServicesStateError(services_messages::kCredentialExpired);
  if (credential.purpose() != PairingPurpose::accountDeviceTransfer) {
    throw QuillfenceServicesStateError(services_messages::kTransferCredentialRequired);
  }
  auto signaling = std::make_unique<NativeAccountDeviceTransferSignaling>(clients_.createSignalingClient(credential));
  auto revoke = [this, credential] { return revokePairCredential(credential); };
  // The viewer of the pair is the sending side and gets the source port; any other role becomes
  // the destination.
  if (credential.role() == PairingRole::viewer) {
    return TrustedAccountDeviceTransferController::source(credential, std::move(revoke), std::move(signaling),
                                                          *transferSourcePort_);
  }
  return TrustedAccountDeviceTransferController::destination(credential, *transferDestinationPort_, std::move(revoke),
                                                             std::move(signaling));
}

// The controller gets a factory instead of a client, so each call of it wraps a new pairing client
// in its own adapter.
std::unique_ptr<PairingController> QuillfencePairingServices::createPairingController() const {
  const QuillfenceServiceClients *clients = &clients_;
  return std::make_unique<PairingController>(
      [clients] { return std::make_unique<PairingApiClientAdapter>(clients->createPairingClient()); },
      records_.pairCredentialVault(), records_.installationIdentityRepository());
}

QCoro::Task<> QuillfencePairingServices::revokePairCredential(PairCredential credential) {
  // Taken before the credential is moved into the request, since the local deletion below still
  // needs the id.
  const QString pairId = credential.pairId();
  {
    // The inner block destroys the client before the local deletion starts.
    std::unique_ptr<PairingApiClient> client = clients_.createPairingClient();
    std::exception_ptr failure;
    try {
      co_await client->revokePair(std::move(credential));
    } catch (...) {
      failure = std::current_exception();
    }
    client->close();
    // A failed request leaves here with its original exception, before deletePair, so the pair
    // stays stored and can be revoked again later.
    if (failure) std::rethrow_exception(failure);
  }
  // From here on the service has accepted the revocation. Unconfirmed mutations and keychain
  // errors become the one exception that tells the caller just the local half is in doubt; other
  // exceptions pass unchanged.
  try {
    co_await records_.pairCredentialVault().deletePair(pairId);
  } catch (const PairCredentialVaultMutationUnconfirmedException &) {
    throw PairRevocationLocalCleanupException();
  } catch (const KeychainException &) {
    throw PairRevocationLocalCleanupException();
  }
}

QCoro::Task<bool> QuillfencePairingServices::isPairEndedAtService(PairCredential credential) {
  std::unique_ptr<PairingApiClient> client = clients_.createPairingClient();
  bool ended = false;
  std::exception_ptr failure;
  try {
    // The ICE server request serves as a probe and its result is dropped: success leaves ended
    // false, the code "invalid_credential" makes it true, and another PairingApiException leaves
    // it false.
    co_await client->fetchIceServers(std::move(credential));
  } catch (const PairingApiException &refusal) {
    // Any other refusal (no relay, a busy service, a link about to expire) says nothing of its end.
    ended = refusal.code() == "invalid_credential";
  } catch (...) {
    // Anything but a PairingApiException is kept until the client is closed, then rethrown, so it
    // is not mistaken for a living pair.
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
  co_return ended;
}

}  // namespace qf
