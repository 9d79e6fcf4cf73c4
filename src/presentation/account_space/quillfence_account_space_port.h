#pragma once
// The account Space port over the account, household sharing, durable camera, camera revocation and
// local decommission services and the records they keep: it reads the enrollment and session,
// obtains a fresh session when needed (one more run after a 401, with a forced signed
// authentication), loads the Space directory and the authorised camera snapshot, classifies whether
// this installation is one of the Space's cameras, and builds the view; it also runs the owner
// bootstrap, the saved camera-removal retries, the Space switch and the narrow repairs of unreadable
// records. It keeps no state of its own: the services serialise their records. Nothing is deleted or
// rewritten by a failed read. UI thread only; every service outlives the port.
#include "presentation/account_space/account_space_port.h"

#include <functional>

namespace qf {

class AccountDeviceIdentityRepository;
class AccountEnrollment;
class AccountSession;
class AccountSessionVault;
class AccountSpaceSelection;
class AccountSpaceSelectionVault;
class CameraEnrollment;
class CameraRevocationAttemptVault;
class ControlPlaneAccountService;
class ControlPlaneCameraRevocationService;
class ControlPlaneDurableCameraService;
class ControlPlaneHouseholdSharingService;
class ControlPlaneLocalCameraDecommissionService;
class HouseholdSpaceDirectory;
class LocalCameraDecommissionAttemptVault;

// The cloud media identity record's two repair steps. Absent on an installation without the record:
// it is never reported unreadable and its reset is refused.
struct CloudMediaIdentityRepair {
  // True when the record exists and cannot be decoded; a readable identity is released at once.
  std::function<QCoro::Task<bool>()> isUnreadable;
  // Erases the record only when it exists and cannot be decoded, and reads back.
  std::function<QCoro::Task<>()> discardCorrupt;
};

class QuillfenceAccountSpacePort final : public AccountSpacePort {
 public:
  static constexpr const char *kDeviceKeyLabel = "Quillfence device";

  struct Dependencies {
    bool configured = false;
    ControlPlaneAccountService &accounts;
    ControlPlaneHouseholdSharingService &household;
    ControlPlaneDurableCameraService &durableCamera;
    ControlPlaneCameraRevocationService &revocations;
    ControlPlaneLocalCameraDecommissionService &decommissions;
    AccountDeviceIdentityRepository &identities;
    AccountSessionVault &sessions;
    AccountSpaceSelectionVault &selections;
    CameraRevocationAttemptVault &revocationAttempts;
    LocalCameraDecommissionAttemptVault &decommissionAttempts;
    CloudMediaIdentityRepair cloudMediaIdentity;
  };

  explicit QuillfenceAccountSpacePort(Dependencies dependencies);

  bool isConfigured() const override { return deps_.configured; }
  QCoro::Task<std::optional<AccountSpaceView>> load() override;
  QCoro::Task<AccountSpaceView> refresh() override;
  QCoro::Task<AccountSpaceView> createOwner(QString deviceLabel, QString displayName, QString spaceName,
                                            QString timeZone) override;
  QCoro::Task<bool> hasAbandonableOwnerBootstrapAttempt() override;
  QCoro::Task<bool> abandonUnverifiedOwnerBootstrapAttempt() override;
  QCoro::Task<std::optional<AccountCameraRevocationRecovery>> loadCameraRevocationRecovery() override;
  QCoro::Task<std::optional<AccountProtectedStorageRepair>> loadProtectedStorageRepair() override;
  QCoro::Task<AccountSpaceView> retryCameraRevocation() override;
  QCoro::Task<AccountSpaceView> abandonUnconfirmedLocalCameraDecommission() override;
  QCoro::Task<AccountSpaceView> abandonUnconfirmedCameraRevocation() override;
  QCoro::Task<AccountSpaceView> selectSpace(QString spaceId) override;
  QCoro::Task<AccountSpaceView> enrollThisInstallationAsCamera(QString keyLabel, QString cameraName) override;
  QCoro::Task<AccountSpaceView> decommissionThisInstallationCamera(QString cameraId, QString cameraName,
                                                                   qint64 cameraRevision, QString spaceId) override;
  QCoro::Task<AccountSpaceView> revokeRemoteCamera(QString cameraId, QString cameraName, qint64 cameraRevision,
                                                   QString spaceId) override;
  QCoro::Task<> discardCorruptCloudMediaIdentity() override;
  QCoro::Task<> discardCorruptCameraRevocationJournals() override;
  QCoro::Task<bool> canSignInForReview() override;
  QCoro::Task<AccountSpaceView> signInForReview(QString username, SecretBytes password) override;

 private:
  struct SessionOptions {
    bool forceAuthentication = false;
    bool mapSessionFailureToPendingEnrollment = false;
  };
  template <typename T>
  using SessionOperation = std::function<QCoro::Task<T>(const AccountEnrollment &, const AccountSession &)>;

  template <typename T>
  QCoro::Task<T> withAccountSession(SessionOperation<T> operation, std::optional<AccountEnrollment> enrollment,
                                    SessionOptions options);
  QCoro::Task<AccountEnrollment> requireEnrollment();
  QCoro::Task<AccountSession> sessionForEnrollment(AccountEnrollment enrollment, bool forceAuthentication,
                                                   bool mapSessionFailureToPendingEnrollment);
  QCoro::Task<AccountSpaceView> loadView(AccountEnrollment enrollment, AccountSession session);
  QCoro::Task<AccountSpaceView> loadViewWithDirectory(AccountEnrollment enrollment, AccountSession session,
                                                      HouseholdSpaceDirectory directory);
  QCoro::Task<AccountSpaceView> loadViewWithDirectoryUnchecked(AccountEnrollment enrollment, AccountSession session,
                                                               HouseholdSpaceDirectory directory);
  QCoro::Task<> restoreSpaceSelection(AccountEnrollment enrollment, std::optional<AccountSpaceSelection> previous);
  QCoro::Task<CameraEnrollment> requireThisInstallationCamera(QString cameraId, qint64 cameraRevision, QString spaceId);
  QCoro::Task<> requireRemoteCamera(QString cameraId, QString spaceId);
  QCoro::Task<AccountSpaceView> retryLocalDecommission(bool serverConfirmed);

  Dependencies deps_;
};

}  // namespace qf
