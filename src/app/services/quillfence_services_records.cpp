/*
 * Builds the one secret store from the keychain and then each identity repository and vault over
 * it, so that all records share the same store and its quiescing. It also names the keys that show
 * an installation has been used, and holdsAnyOf looks for such keys in the store. For account
 * deletion it passes the quiesce steps and the verified-erasure reads on to the objects that carry
 * them out; the order of those calls is left to the caller.
 */
#include "app/services/quillfence_services_records.h"

#include "network/account_deletion/account_deletion_attempt_vault.h"
#include "network/cloud_media/device_media_key_registration_records.h"
#include "network/controlplane/account_review_bootstrap_attempt_vault.h"
#include "network/household/invite_creation_attempt.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "platform/keychain/keychain.h"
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
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/identity/account_device_identity_repository.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/local/app_lock_preferences_vault.h"
#include "security/local/installation_identity_repository.h"
#include "security/pairing/pair_credential_vault.h"
#include "security/recovery/account_recovery_redemption_attempt.h"
#include "security/recovery/account_recovery_setup_attempt.h"
#include "security/store/platform_secret_store.h"

namespace qf {

// Fifteen keys: seven for the account, six for this installation as a camera, one for viewer
// sessions and one for direct pairings. Account deletion gives two of them, its attempt record and
// its quarantine key, so either alone counts as use. A new vault is not picked up by itself; its
// key has to be added here if its presence should block a review bootstrap.
const std::vector<QString> &installationClearCheckKeys() {
  // Account records first, then this installation as a camera, the viewer's live sessions and the
  // direct pairings. The account's own identity, enrollment and session are not here: a review
  // bootstrap may find them.
  static const std::vector<QString> keys = {
      QString::fromLatin1(AccountSpaceSelectionVault::kStorageKey),
      QString::fromLatin1(AccountDeviceTransferSourceAttemptRecord::kStorageKey),
      QString::fromLatin1(AccountDeviceTransferAuthorizationRecord::kStorageKey),
      QString::fromLatin1(AccountRecoverySetupAttemptRecord::kStorageKey),
      QString::fromLatin1(AccountRecoveryRedemptionAttemptRecord::kStorageKey),
      QString::fromLatin1(AccountDeletionAttemptRecord::kStorageKey),
      QString::fromLatin1(AccountDeletionAttemptVault::kQuarantineKey),
      QString::fromLatin1(CameraDeviceIdentityRepository::kStorageKey),
      QString::fromLatin1(CameraEnrollmentAttemptVault::kStorageKey),
      QString::fromLatin1(CameraEnrollmentVault::kStorageKey),
      QString::fromLatin1(CameraConnectionSessionVault::kStorageKey),
      QString::fromLatin1(CameraRevocationAttemptVault::kStorageKey),
      QString::fromLatin1(LocalCameraDecommissionAttemptVault::kStorageKey),
      QString::fromLatin1(ViewerLiveSessionAttemptVault::kLegacyStorageKey),
      QString::fromLatin1(PairCredentialRecordRules::kStorageKey),
  };
  // The list is built on the first call and lives until the program ends, so the returned
  // reference stays valid.
  return keys;
}

// This key is not in installationClearCheckKeys, so a caller that also wants it checked has to add
// it to the list it passes to holdsAnyOf.
QString reviewBootstrapAttemptKey() { return QString::fromLatin1(AccountReviewBootstrapAttemptVault::kStorageKey); }

QuillfenceSecurityRecords::QuillfenceSecurityRecords(const QuillfenceConfiguration &configuration,
                                                     std::unique_ptr<Keychain> keychain,
                                                     std::unique_ptr<AppLockPolicyLatch> appLockPolicyLatch) {
  // Both pointers are tested before either is moved, so a null one throws before any record is
  // built.
  if (!keychain || !appLockPolicyLatch) throw std::invalid_argument("keychain and App Lock policy latch are required");
  // The store takes over the keychain; from here on the records reach it through the store alone.
  secretStore_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  // The reference is to the heap object that secretStore_ owns, and the same store is handed to
  // every record below. Destruction follows the order of the member declarations, not of these
  // assignments, so secretStore_ must stay declared ahead of the records that use it.
  SecretStore &store = *secretStore_;
  // The installation and account identities.
  installationIdentityRepository_ = std::make_unique<InstallationIdentityRepository>(store);
  // This vault also takes ownership of the App Lock latch, so the latch lasts as long as the
  // vault.
  appLockPreferencesVault_ = std::make_unique<AppLockPreferencesVault>(store, std::move(appLockPolicyLatch));
  accountDeviceIdentityRepository_ = std::make_unique<AccountDeviceIdentityRepository>(store);
  // Ordinary and review bootstraps keep their attempts in separate vaults, and just the review one
  // has its key exposed above.
  accountBootstrapAttemptVault_ = std::make_unique<AccountBootstrapAttemptVault>(store);
  accountReviewBootstrapAttemptVault_ = std::make_unique<AccountReviewBootstrapAttemptVault>(store);
  // Account records and attempts.
  accountDeletionAttemptVault_ = std::make_unique<AccountDeletionAttemptVault>(store);
  accountEnrollmentVault_ = std::make_unique<AccountEnrollmentVault>(store);
  accountSessionVault_ = std::make_unique<AccountSessionVault>(store);
  accountSpaceSelectionVault_ = std::make_unique<AccountSpaceSelectionVault>(store);
  accountRecoverySetupAttemptVault_ = std::make_unique<AccountRecoverySetupAttemptVault>(store);
  accountRecoveryRedemptionAttemptVault_ = std::make_unique<AccountRecoveryRedemptionAttemptVault>(store);
  accountDeviceTransferSourceAttemptVault_ = std::make_unique<AccountDeviceTransferSourceAttemptVault>(store);
  // The one record that takes anything from the configuration: the authentication origin, which
  // may be absent, as it is optional.
  accountDeviceTransferAuthorizationVault_ =
      std::make_unique<AccountDeviceTransferAuthorizationVault>(store, configuration.authenticationOriginText());
  inviteCreationAttemptVault_ = std::make_unique<InviteCreationAttemptVault>(store);
  // This installation as a camera, and the viewer's live-session attempts.
  cameraDeviceIdentityRepository_ = std::make_unique<CameraDeviceIdentityRepository>(store);
  cameraEnrollmentAttemptVault_ = std::make_unique<CameraEnrollmentAttemptVault>(store);
  cameraEnrollmentVault_ = std::make_unique<CameraEnrollmentVault>(store);
  cameraConnectionSessionVault_ = std::make_unique<CameraConnectionSessionVault>(store);
  cameraRevocationAttemptVault_ = std::make_unique<CameraRevocationAttemptVault>(store);
  localCameraDecommissionAttemptVault_ = std::make_unique<LocalCameraDecommissionAttemptVault>(store);
  viewerLiveSessionAttemptVault_ = std::make_unique<ViewerLiveSessionAttemptVault>(store);
  // The cloud media identity and the two media key registration vaults add no key to
  // installationClearCheckKeys, so what they hold does not make an installation count as used.
  cloudMediaIdentityVault_ = std::make_unique<CloudMediaIdentityVault>(store);
  mediaKeyRegistrationAttemptVault_ = std::make_unique<DeviceMediaKeyRegistrationAttemptVault>(store);
  mediaKeyRegistrationStateVault_ = std::make_unique<DeviceMediaKeyRegistrationStateVault>(store);
  // Direct pairings.
  pairCredentialVault_ = std::make_unique<PairCredentialVault>(store);
}

// Defined here, where every member's type is complete.
QuillfenceSecurityRecords::~QuillfenceSecurityRecords() = default;

// The keys are taken by value because a coroutine may resume after the caller's list is gone; the
// copy lives in the coroutine's own frame.
QCoro::Task<bool> QuillfenceSecurityRecords::holdsAnyOf(std::vector<QString> keys) const {
  for (const QString &key : keys) {
    // Reads run one after another and stop at the first hit: with a value under the third of
    // fifteen keys, three reads are made and twelve are skipped. An empty list gives false without
    // touching the store, and a read that throws ends the search with no answer.
    if (co_await secretStore_->read(key)) co_return true;
  }
  co_return false;
}

// Concerns the installation identity repository alone; the store keeps accepting writes from other
// records until quiesceSecretStore is called.
QCoro::Task<> QuillfenceSecurityRecords::quiesceInstallationIdentity() {
  return installationIdentityRepository_->quiesceForAccountDeletion();
}

// Acts on the store that all records share, so it affects every vault at once, unlike the identity
// step above.
QCoro::Task<> QuillfenceSecurityRecords::quiesceSecretStore() { return secretStore_->quiesceForAccountDeletion(); }

// The action is moved into the store, which supplies the lease it is called with; nothing of
// either is kept here. This call does not quiesce anything itself.
QCoro::Task<> QuillfenceSecurityRecords::withVerifiedErasureReads(
    std::function<QCoro::Task<>(SecretStoreErasureLease &)> action) {
  return secretStore_->withVerifiedErasureReads<void>(std::move(action));
}

}  // namespace qf
