#pragma once
// The only road from the account Space controller and the account panel to the account trust state
// and the control plane: every operation the controller runs, as an interface so that the controller
// can be tested over a port of the test's own. Failures are thrown to the controller, which turns them
// into its fixed messages. QuillfenceAccountSpacePort is the one implementation. UI thread only.
#include "core/secret_bytes.h"
#include "presentation/account_space/account_space_views.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace qf {

class AccountSpacePort {
 public:
  virtual ~AccountSpacePort() = default;

  // Durable accounts are enabled: the deployment has an authentication origin.
  virtual bool isConfigured() const = 0;

  // The view of the stored enrollment, or none without one.
  virtual QCoro::Task<std::optional<AccountSpaceView>> load() = 0;
  virtual QCoro::Task<AccountSpaceView> refresh() = 0;
  virtual QCoro::Task<AccountSpaceView> createOwner(QString deviceLabel, QString displayName, QString spaceName,
                                                    QString timeZone) = 0;
  virtual QCoro::Task<bool> hasAbandonableOwnerBootstrapAttempt() = 0;
  virtual QCoro::Task<bool> abandonUnverifiedOwnerBootstrapAttempt() = 0;

  virtual QCoro::Task<std::optional<AccountCameraRevocationRecovery>> loadCameraRevocationRecovery() = 0;
  virtual QCoro::Task<std::optional<AccountProtectedStorageRepair>> loadProtectedStorageRepair() = 0;
  virtual QCoro::Task<AccountSpaceView> retryCameraRevocation() = 0;
  virtual QCoro::Task<AccountSpaceView> abandonUnconfirmedLocalCameraDecommission() = 0;
  // Drops the saved revocation of another camera, then refreshes.
  virtual QCoro::Task<AccountSpaceView> abandonUnconfirmedCameraRevocation() = 0;

  virtual QCoro::Task<AccountSpaceView> selectSpace(QString spaceId) = 0;
  virtual QCoro::Task<AccountSpaceView> enrollThisInstallationAsCamera(QString keyLabel, QString cameraName) = 0;
  virtual QCoro::Task<AccountSpaceView> decommissionThisInstallationCamera(QString cameraId, QString cameraName,
                                                                           qint64 cameraRevision, QString spaceId) = 0;
  virtual QCoro::Task<AccountSpaceView> revokeRemoteCamera(QString cameraId, QString cameraName, qint64 cameraRevision,
                                                           QString spaceId) = 0;
  virtual QCoro::Task<> discardCorruptCloudMediaIdentity() = 0;
  virtual QCoro::Task<> discardCorruptCameraRevocationJournals() = 0;

  virtual QCoro::Task<bool> canSignInForReview() = 0;
  virtual QCoro::Task<AccountSpaceView> signInForReview(QString username, SecretBytes password) = 0;
};

}  // namespace qf
