#include "app/services/quillfence_services.h"
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services_state.h"

#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/health/linux_camera_health_probe.h"
#include "media/recording/media_producer_registry.h"
#include "network/account_deletion/account_deletion_attempt_vault.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/account_deletion/control_plane_account_deletion_service.h"
#include "network/account_recovery/control_plane_account_recovery_service.h"
#include "network/controlplane/account_review_bootstrap_attempt_vault.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/durable_camera/camera_revocation_service.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/durable_camera/local_camera_decommission_service.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "network/household/invite_creation_attempt.h"
#include "network/pairing/pairing_api_client.h"
#include "network/signaling/signaling_client.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "network/transfer/account_transfer_service.h"
#include "network/transport/bounded_json_http_client.h"
#include "pairing/controller/pairing_api_client_adapter.h"
#include "pairing/controller/pairing_controller.h"
#include "platform/keychain/secret_service_keychain.h"
#include "security/account/account_bootstrap_attempt.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/account/account_space_selection.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/camera_revocation_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/account_device_identity_repository.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/local/app_lock_preferences_vault.h"
#include "security/local/installation_identity_repository.h"
#include "security/local/private_app_support_files.h"
#include "security/pairing/pair_credential_vault.h"
#include "security/recovery/account_recovery_redemption_attempt.h"
#include "security/recovery/account_recovery_setup_attempt.h"
#include "security/store/platform_secret_store.h"
#include "webrtc/channel/webrtc.h"

#include <QDBusConnection>

namespace qf {

const std::vector<QString> &installationClearCheckKeys() {
  static const std::vector<QString> keys = {
      QStringLiteral("quillfence.account.space_selection.v1"),
      QStringLiteral("quillfence.account.device_transfer_source_attempt.v1"),
      QStringLiteral("quillfence.account.device_transfer_authorization.v1"),
      QStringLiteral("quillfence.account.recovery_setup_attempt.v1"),
      QStringLiteral("quillfence.account.recovery_redemption_attempt.v1"),
      QStringLiteral("quillfence.account.deletion_attempt.v1"),
      QStringLiteral("quillfence.account.deletion_attempt.quarantine.v1"),
      QStringLiteral("quillfence.camera.device_identity.v1"),
      QStringLiteral("quillfence.camera.enrollment_attempt.v1"),
      QStringLiteral("quillfence.camera.enrollment.v1"),
      QStringLiteral("quillfence.camera.connection_session.v1"),
      QStringLiteral("quillfence.camera.revocation_attempt.v1"),
      QStringLiteral("quillfence.camera.local_decommission.v1"),
      QStringLiteral("quillfence.viewer.live_session_attempt.v1"),
      QStringLiteral("quillfence.pair.credentials.v1"),
  };
  return keys;
}

QString PairRevocationLocalCleanupException::toString() const {
  return QStringLiteral("PairRevocationLocalCleanupException(local cleanup unconfirmed)");
}

std::unique_ptr<QuillfenceServices> QuillfenceServices::production(const QuillfenceConfiguration &configuration,
                                                                   QuillfenceServicesOptions options) {
  auto keychain = std::make_unique<SecretServiceKeychain>();
  auto latch = std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(kAppLockPolicyLatchPath));
  return std::make_unique<QuillfenceServices>(configuration, std::move(keychain), std::move(latch), std::move(options));
}

// Defined here, where every member's type is complete.
QuillfenceServices::~QuillfenceServices() = default;

QuillfenceServices::QuillfenceServices(QuillfenceConfiguration configuration, std::unique_ptr<Keychain> keychain,
                                       std::unique_ptr<AppLockPolicyLatch> appLockPolicyLatch,
                                       QuillfenceServicesOptions options)
    : configuration_(std::move(configuration)), options_(std::move(options)), state_(std::make_shared<State>()) {
  if (options_.mediaBaseDirectory && options_.fixedMediaBaseDirectory) {
    throw std::invalid_argument(services_messages::kOnlyOneMediaBaseDirectory);
  }
  if (!keychain || !appLockPolicyLatch) throw std::invalid_argument("keychain and App Lock policy latch are required");
  // 1-2: runtime state, the producer registry, the store and the process-wide frame capture.
  secretStore_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  mediaProducerRegistry_ = std::make_unique<QuillfenceMediaProducerRegistry>();
  frameCaptureCoordinator_ = std::make_unique<WebRtcFrameCaptureCoordinator>();
  // The process-wide WebRTC engine and the channel over it, beside the frame capture that reads it.
  webRtcEngine_ = std::make_unique<GstWebRtcEngine>(options_.webRtcEngine);
  webRtc_ = std::make_unique<WebRTC>(*webRtcEngine_);
  SecretStore &store = *secretStore_;
  // 3-4: installation and account identities.
  installationIdentityRepository_ = std::make_unique<InstallationIdentityRepository>(store);
  appLockPreferencesVault_ = std::make_unique<AppLockPreferencesVault>(store, std::move(appLockPolicyLatch));
  accountDeviceIdentityRepository_ = std::make_unique<AccountDeviceIdentityRepository>(store);
  accountBootstrapAttemptVault_ = std::make_unique<AccountBootstrapAttemptVault>(store);
  accountReviewBootstrapAttemptVault_ = std::make_unique<AccountReviewBootstrapAttemptVault>(store);
  // 5-6: account records and attempts.
  accountDeletionAttemptVault_ = std::make_unique<AccountDeletionAttemptVault>(store);
  accountEnrollmentVault_ = std::make_unique<AccountEnrollmentVault>(store);
  accountSessionVault_ = std::make_unique<AccountSessionVault>(store);
  accountSpaceSelectionVault_ = std::make_unique<AccountSpaceSelectionVault>(store);
  accountRecoverySetupAttemptVault_ = std::make_unique<AccountRecoverySetupAttemptVault>(store);
  accountRecoveryRedemptionAttemptVault_ = std::make_unique<AccountRecoveryRedemptionAttemptVault>(store);
  accountDeviceTransferSourceAttemptVault_ = std::make_unique<AccountDeviceTransferSourceAttemptVault>(store);
  std::optional<QString> origin;
  if (configuration_.authenticationOrigin()) {
    origin = configuration_.authenticationOrigin()->toString(QUrl::FullyEncoded);
  }
  accountDeviceTransferAuthorizationVault_ = std::make_unique<AccountDeviceTransferAuthorizationVault>(store, origin);
  inviteCreationAttemptVault_ = std::make_unique<InviteCreationAttemptVault>(store);
  // 7-8: this installation as a camera, and the viewer's live-session attempts.
  cameraDeviceIdentityRepository_ = std::make_unique<CameraDeviceIdentityRepository>(store);
  cameraEnrollmentAttemptVault_ = std::make_unique<CameraEnrollmentAttemptVault>(store);
  cameraEnrollmentVault_ = std::make_unique<CameraEnrollmentVault>(store);
  cameraConnectionSessionVault_ = std::make_unique<CameraConnectionSessionVault>(store);
  cameraRevocationAttemptVault_ = std::make_unique<CameraRevocationAttemptVault>(store);
  localCameraDecommissionAttemptVault_ = std::make_unique<LocalCameraDecommissionAttemptVault>(store);
  viewerLiveSessionAttemptVault_ = std::make_unique<ViewerLiveSessionAttemptVault>(store);
  // 10-12: direct pairings, camera health and the deletion clean-up.
  pairCredentialVault_ = std::make_unique<PairCredentialVault>(store);
  cameraHealthProbe_ = createLinuxCameraHealthProbe(options_.cameraHealthOnSystemBus
                                                        ? QDBusConnection::systemBus()
                                                        : QDBusConnection(QStringLiteral("quillfence-no-bus")));
  PlatformSecretStore *platformStore = secretStore_.get();
  accountDeletionLocalCleanup_ = std::make_unique<AccountDeletionLocalCleanup>(
      [platformStore] { return platformStore->deleteAllVerified(); }, [this] { return mediaBaseDirectory(); });

  // 15-22: the control-plane services, each given the root's client factory.
  auto clientFactory = [this] { return createControlPlaneClient(); };
  controlPlaneAccountService_ = std::make_unique<ControlPlaneAccountService>(
      *accountDeviceIdentityRepository_, *accountBootstrapAttemptVault_, *accountEnrollmentVault_,
      *accountSessionVault_, *accountReviewBootstrapAttemptVault_, clientFactory,
      [this] { return installationIsClear(); });
  controlPlaneAccountDeletionService_ = std::make_unique<ControlPlaneAccountDeletionService>(
      *accountDeletionAttemptVault_, *accountEnrollmentVault_, *accountSessionVault_, *controlPlaneAccountService_,
      clientFactory, *accountDeletionLocalCleanup_);
  controlPlaneAccountRecoveryService_ = std::make_unique<ControlPlaneAccountRecoveryService>(
      *accountDeviceIdentityRepository_, *accountBootstrapAttemptVault_, *accountEnrollmentVault_,
      *accountSessionVault_, *accountSpaceSelectionVault_, *accountRecoverySetupAttemptVault_,
      *accountRecoveryRedemptionAttemptVault_, *accountDeviceTransferSourceAttemptVault_,
      *accountDeviceTransferAuthorizationVault_, *controlPlaneAccountService_, clientFactory,
      [this] { return reviewEnrollmentConflict(); });
  controlPlaneDurableCameraService_ = std::make_unique<ControlPlaneDurableCameraService>(
      ControlPlaneDurableCameraService::Dependencies{*accountEnrollmentVault_,
                                                     *accountSessionVault_,
                                                     *viewerLiveSessionAttemptVault_,
                                                     *cameraEnrollmentVault_,
                                                     *cameraConnectionSessionVault_,
                                                     *cameraDeviceIdentityRepository_,
                                                     *accountDeviceIdentityRepository_,
                                                     *cameraEnrollmentAttemptVault_,
                                                     *localCameraDecommissionAttemptVault_,
                                                     clientFactory,
                                                     {}});
  controlPlaneHouseholdSharingService_ = std::make_unique<ControlPlaneHouseholdSharingService>(
      *accountEnrollmentVault_, *accountSessionVault_, *controlPlaneAccountService_, *inviteCreationAttemptVault_,
      *accountSpaceSelectionVault_, clientFactory);
  controlPlaneAccountTransferService_ = std::make_unique<ControlPlaneAccountTransferService>(
      ControlPlaneAccountTransferServiceParts{*accountEnrollmentVault_,
                                              *accountSessionVault_,
                                              *accountDeviceIdentityRepository_,
                                              *accountBootstrapAttemptVault_,
                                              *controlPlaneAccountService_,
                                              *accountDeviceTransferSourceAttemptVault_,
                                              *accountDeviceTransferAuthorizationVault_,
                                              clientFactory,
                                              origin,
                                              {},
                                              accountSpaceSelectionVault_.get(),
                                              [this] { return reviewEnrollmentConflict(); }});
  controlPlaneCameraRevocationService_ = std::make_unique<ControlPlaneCameraRevocationService>(
      *cameraRevocationAttemptVault_, *localCameraDecommissionAttemptVault_, *cameraEnrollmentVault_, clientFactory);
  ControlPlaneDurableCameraService *durable = controlPlaneDurableCameraService_.get();
  // Cloud event media is not built on this installation, so there is no cloud journal to purge.
  controlPlaneLocalCameraDecommissionService_ = std::make_unique<ControlPlaneLocalCameraDecommissionService>(
      ControlPlaneLocalCameraDecommissionService::Dependencies{*localCameraDecommissionAttemptVault_,
                                                               *cameraRevocationAttemptVault_,
                                                               *cameraEnrollmentVault_,
                                                               *cameraDeviceIdentityRepository_,
                                                               *cameraConnectionSessionVault_,
                                                               *cameraEnrollmentAttemptVault_,
                                                               [durable](CameraEnrollment enrollment) {
                                                                 return durable->pauseCameraRuntimeForDecommission(
                                                                     std::move(enrollment));
                                                               },
                                                               {},
                                                               clientFactory});
}

QString QuillfenceServices::mediaBaseDirectory() const {
  if (options_.fixedMediaBaseDirectory) return *options_.fixedMediaBaseDirectory;
  if (options_.mediaBaseDirectory) return options_.mediaBaseDirectory();
  return quillfenceMediaBaseDirectory();
}

std::unique_ptr<BoundedJsonHttpClient> QuillfenceServices::makeHttpClient() const {
  if (options_.trustedAuthorities) return BoundedJsonHttpClient::withTrustedAuthorities(*options_.trustedAuthorities);
  return BoundedJsonHttpClient::withSystemTrust();
}

std::unique_ptr<ControlPlaneApiClient> QuillfenceServices::createControlPlaneClient() const {
  requireLive();
  if (!configuration_.authenticationOrigin()) {
    throw QuillfenceServicesStateError(services_messages::kOriginRequired);
  }
  ControlPlaneApiClientOptions clientOptions;
  clientOptions.httpClient = makeHttpClient();
  return std::make_unique<ControlPlaneApiClient>(configuration_.allowInsecure(), configuration_.serverUri(),
                                                 configuration_.authenticationOrigin()->toString(QUrl::FullyEncoded),
                                                 std::move(clientOptions));
}

std::unique_ptr<PairingApiClient> QuillfenceServices::createPairingClient() const {
  PairingApiClientOptions clientOptions;
  clientOptions.httpClient = makeHttpClient();
  return std::make_unique<PairingApiClient>(configuration_.allowInsecure(), configuration_.serverUri(),
                                            std::move(clientOptions));
}

std::unique_ptr<PairingController> QuillfenceServices::createPairingController() const {
  return std::make_unique<PairingController>(
      [this] { return std::make_unique<PairingApiClientAdapter>(createPairingClient()); }, *pairCredentialVault_,
      *installationIdentityRepository_);
}

std::unique_ptr<SignalingClient> QuillfenceServices::createSignalingClient(const PairCredential &credential) const {
  if (credential.isExpired()) throw QuillfenceServicesStateError(services_messages::kCredentialExpired);
  SignalingClientCollaborators collaborators;
  if (options_.trustedAuthorities) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(*options_.trustedAuthorities);
    collaborators.socketFactory = nativeSignalingSocketFactory(tls);
  }
  return std::make_unique<SignalingClient>(configuration_.serverUri(), credential, configuration_.allowInsecure(),
                                           std::move(collaborators));
}

QCoro::Task<> QuillfenceServices::revokePairCredential(PairCredential credential) {
  const QString pairId = credential.pairId();
  {
    std::unique_ptr<PairingApiClient> client = createPairingClient();
    std::exception_ptr failure;
    try {
      co_await client->revokePair(std::move(credential));
    } catch (...) {
      failure = std::current_exception();
    }
    client->close();
    if (failure) std::rethrow_exception(failure);
  }
  try {
    co_await pairCredentialVault_->deletePair(pairId);
  } catch (const PairCredentialVaultMutationUnconfirmedException &) {
    throw PairRevocationLocalCleanupException();
  } catch (const KeychainException &) {
    throw PairRevocationLocalCleanupException();
  }
}

QCoro::Task<bool> QuillfenceServices::installationIsClear() {
  if (isDisposed() || accountDeletionQuiesceInFlight()) co_return false;
  for (const QString &key : installationClearCheckKeys()) {
    if (co_await secretStore_->read(key)) co_return false;
  }
  if (co_await accountDeletionLocalCleanup_->hasPendingMarker()) co_return false;
  co_return !isDisposed() && !accountDeletionQuiesceInFlight();
}

QCoro::Task<bool> QuillfenceServices::reviewEnrollmentConflict() {
  co_return (co_await secretStore_->read(QString::fromLatin1(kReviewBootstrapAttemptKey))).has_value();
}

}  // namespace qf
