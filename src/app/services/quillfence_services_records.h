#pragma once
// Every security record of one installation over its one secret store: the installation identity,
// the App Lock preference, the account and camera identities, each vault and attempt record of the
// account, camera and viewer, and the pair credentials. The module owns them (destroyed in reverse
// order of construction, the store last) and knows which of their keys mark an installation as
// used. The services over these records live in the account services module. UI thread only.
#include "app/configuration/quillfence_configuration.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <vector>

namespace qf {

class AccountBootstrapAttemptVault;
class AccountDeletionAttemptVault;
class AccountDeviceIdentityRepository;
class AccountDeviceTransferAuthorizationVault;
class AccountDeviceTransferSourceAttemptVault;
class AccountEnrollmentVault;
class AccountRecoveryRedemptionAttemptVault;
class AccountRecoverySetupAttemptVault;
class AccountReviewBootstrapAttemptVault;
class AccountSessionVault;
class AccountSpaceSelectionVault;
class AppLockPolicyLatch;
class AppLockPreferencesVault;
class CameraConnectionSessionVault;
class CameraDeviceIdentityRepository;
class CameraEnrollmentAttemptVault;
class CameraEnrollmentVault;
class CameraRevocationAttemptVault;
class CloudMediaIdentityVault;
class DeviceMediaKeyRegistrationAttemptVault;
class DeviceMediaKeyRegistrationStateVault;
class InstallationIdentityRepository;
class InviteCreationAttemptVault;
class Keychain;
class LocalCameraDecommissionAttemptVault;
class PairCredentialVault;
class PlatformSecretStore;
class SecretStoreErasureLease;
class ViewerLiveSessionAttemptVault;

// The record keys whose presence means this installation is not clear for a review-account
// bootstrap, in the order they are read; each is the storage key its own vault declares.
const std::vector<QString> &installationClearCheckKeys();
// The key of the review bootstrap attempt, whose presence is a review conflict for recovery and transfer.
QString reviewBootstrapAttemptKey();

class QuillfenceSecurityRecords {
 public:
  // Builds the store over `keychain`, then every record in a fixed order.
  QuillfenceSecurityRecords(const QuillfenceConfiguration &configuration, std::unique_ptr<Keychain> keychain,
                            std::unique_ptr<AppLockPolicyLatch> appLockPolicyLatch);
  ~QuillfenceSecurityRecords();
  QuillfenceSecurityRecords(const QuillfenceSecurityRecords &) = delete;
  QuillfenceSecurityRecords &operator=(const QuillfenceSecurityRecords &) = delete;

  PlatformSecretStore &secretStore() const { return *secretStore_; }
  InstallationIdentityRepository &installationIdentityRepository() const { return *installationIdentityRepository_; }
  AppLockPreferencesVault &appLockPreferencesVault() const { return *appLockPreferencesVault_; }
  AccountDeviceIdentityRepository &accountDeviceIdentityRepository() const { return *accountDeviceIdentityRepository_; }
  AccountBootstrapAttemptVault &accountBootstrapAttemptVault() const { return *accountBootstrapAttemptVault_; }
  AccountReviewBootstrapAttemptVault &accountReviewBootstrapAttemptVault() const {
    return *accountReviewBootstrapAttemptVault_;
  }
  AccountDeletionAttemptVault &accountDeletionAttemptVault() const { return *accountDeletionAttemptVault_; }
  AccountEnrollmentVault &accountEnrollmentVault() const { return *accountEnrollmentVault_; }
  AccountSessionVault &accountSessionVault() const { return *accountSessionVault_; }
  AccountSpaceSelectionVault &accountSpaceSelectionVault() const { return *accountSpaceSelectionVault_; }
  AccountRecoverySetupAttemptVault &accountRecoverySetupAttemptVault() const {
    return *accountRecoverySetupAttemptVault_;
  }
  AccountRecoveryRedemptionAttemptVault &accountRecoveryRedemptionAttemptVault() const {
    return *accountRecoveryRedemptionAttemptVault_;
  }
  AccountDeviceTransferSourceAttemptVault &accountDeviceTransferSourceAttemptVault() const {
    return *accountDeviceTransferSourceAttemptVault_;
  }
  AccountDeviceTransferAuthorizationVault &accountDeviceTransferAuthorizationVault() const {
    return *accountDeviceTransferAuthorizationVault_;
  }
  InviteCreationAttemptVault &inviteCreationAttemptVault() const { return *inviteCreationAttemptVault_; }
  CameraDeviceIdentityRepository &cameraDeviceIdentityRepository() const { return *cameraDeviceIdentityRepository_; }
  CameraEnrollmentAttemptVault &cameraEnrollmentAttemptVault() const { return *cameraEnrollmentAttemptVault_; }
  CameraEnrollmentVault &cameraEnrollmentVault() const { return *cameraEnrollmentVault_; }
  CameraConnectionSessionVault &cameraConnectionSessionVault() const { return *cameraConnectionSessionVault_; }
  CameraRevocationAttemptVault &cameraRevocationAttemptVault() const { return *cameraRevocationAttemptVault_; }
  LocalCameraDecommissionAttemptVault &localCameraDecommissionAttemptVault() const {
    return *localCameraDecommissionAttemptVault_;
  }
  ViewerLiveSessionAttemptVault &viewerLiveSessionAttemptVault() const { return *viewerLiveSessionAttemptVault_; }
  // This device's cloud media identity and its media key registration with the control plane.
  CloudMediaIdentityVault &cloudMediaIdentityVault() const { return *cloudMediaIdentityVault_; }
  DeviceMediaKeyRegistrationAttemptVault &mediaKeyRegistrationAttemptVault() const {
    return *mediaKeyRegistrationAttemptVault_;
  }
  DeviceMediaKeyRegistrationStateVault &mediaKeyRegistrationStateVault() const {
    return *mediaKeyRegistrationStateVault_;
  }
  PairCredentialVault &pairCredentialVault() const { return *pairCredentialVault_; }

  // True when any of `keys` holds a value, read in order up to the first that does; store failures propagate.
  QCoro::Task<bool> holdsAnyOf(std::vector<QString> keys) const;

  // --- Account deletion ---
  // Refuses new installation ids and waits for a pending load.
  QCoro::Task<> quiesceInstallationIdentity();
  // Refuses further writes and waits until every keychain call in flight has finished.
  QCoro::Task<> quiesceSecretStore();
  // Runs `action` under the store's verified-erasure reads.
  QCoro::Task<> withVerifiedErasureReads(std::function<QCoro::Task<>(SecretStoreErasureLease &)> action);

 private:
  std::unique_ptr<PlatformSecretStore> secretStore_;
  std::unique_ptr<InstallationIdentityRepository> installationIdentityRepository_;
  std::unique_ptr<AppLockPreferencesVault> appLockPreferencesVault_;
  std::unique_ptr<AccountDeviceIdentityRepository> accountDeviceIdentityRepository_;
  std::unique_ptr<AccountBootstrapAttemptVault> accountBootstrapAttemptVault_;
  std::unique_ptr<AccountReviewBootstrapAttemptVault> accountReviewBootstrapAttemptVault_;
  std::unique_ptr<AccountDeletionAttemptVault> accountDeletionAttemptVault_;
  std::unique_ptr<AccountEnrollmentVault> accountEnrollmentVault_;
  std::unique_ptr<AccountSessionVault> accountSessionVault_;
  std::unique_ptr<AccountSpaceSelectionVault> accountSpaceSelectionVault_;
  std::unique_ptr<AccountRecoverySetupAttemptVault> accountRecoverySetupAttemptVault_;
  std::unique_ptr<AccountRecoveryRedemptionAttemptVault> accountRecoveryRedemptionAttemptVault_;
  std::unique_ptr<AccountDeviceTransferSourceAttemptVault> accountDeviceTransferSourceAttemptVault_;
  std::unique_ptr<AccountDeviceTransferAuthorizationVault> accountDeviceTransferAuthorizationVault_;
  std::unique_ptr<InviteCreationAttemptVault> inviteCreationAttemptVault_;
  std::unique_ptr<CameraDeviceIdentityRepository> cameraDeviceIdentityRepository_;
  std::unique_ptr<CameraEnrollmentAttemptVault> cameraEnrollmentAttemptVault_;
  std::unique_ptr<CameraEnrollmentVault> cameraEnrollmentVault_;
  std::unique_ptr<CameraConnectionSessionVault> cameraConnectionSessionVault_;
  std::unique_ptr<CameraRevocationAttemptVault> cameraRevocationAttemptVault_;
  std::unique_ptr<LocalCameraDecommissionAttemptVault> localCameraDecommissionAttemptVault_;
  std::unique_ptr<ViewerLiveSessionAttemptVault> viewerLiveSessionAttemptVault_;
  std::unique_ptr<CloudMediaIdentityVault> cloudMediaIdentityVault_;
  std::unique_ptr<DeviceMediaKeyRegistrationAttemptVault> mediaKeyRegistrationAttemptVault_;
  std::unique_ptr<DeviceMediaKeyRegistrationStateVault> mediaKeyRegistrationStateVault_;
  std::unique_ptr<PairCredentialVault> pairCredentialVault_;
};

}  // namespace qf
