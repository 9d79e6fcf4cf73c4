#pragma once
// The account services of one composition root over its security records: the account-deletion local
// clean-up and the control-plane services of the account (bootstrap, sessions, deletion, recovery,
// household sharing, transfer) and of this installation as a camera (durable camera, revocation, local
// decommission), each given the root's control-plane client factory. Also the two checks the account
// services ask before changing whom this installation belongs to, and the account Space port the
// account panel and its controller reach all of them through. UI thread only; the records, the
// clients and the media runtime outlive the module.
#include "app/services/quillfence_services_lifetime.h"

#include <QCoroTask>

#include <memory>

namespace qf {

class AccountDeletionLocalCleanup;
class AccountSpacePort;
class HouseholdSharingPort;
class ControlPlaneAccountDeletionService;
class ControlPlaneAccountRecoveryService;
class ControlPlaneAccountService;
class ControlPlaneAccountTransferService;
class ControlPlaneCameraRevocationService;
class ControlPlaneDurableCameraService;
class ControlPlaneHouseholdSharingService;
class ControlPlaneLocalCameraDecommissionService;
class QuillfenceConfiguration;
class QuillfenceMediaRuntime;
class QuillfenceSecurityRecords;
class QuillfenceServiceClients;

class QuillfenceAccountServices {
 public:
  QuillfenceAccountServices(const QuillfenceConfiguration &configuration, QuillfenceSecurityRecords &records,
                            const QuillfenceServiceClients &clients, const QuillfenceMediaRuntime &media,
                            std::shared_ptr<const QuillfenceServicesLifetime> lifetime);
  ~QuillfenceAccountServices();
  QuillfenceAccountServices(const QuillfenceAccountServices &) = delete;
  QuillfenceAccountServices &operator=(const QuillfenceAccountServices &) = delete;

  AccountDeletionLocalCleanup &accountDeletionLocalCleanup() const { return *accountDeletionLocalCleanup_; }
  ControlPlaneAccountService &controlPlaneAccountService() const { return *controlPlaneAccountService_; }
  ControlPlaneAccountDeletionService &controlPlaneAccountDeletionService() const {
    return *controlPlaneAccountDeletionService_;
  }
  ControlPlaneAccountRecoveryService &controlPlaneAccountRecoveryService() const {
    return *controlPlaneAccountRecoveryService_;
  }
  ControlPlaneDurableCameraService &controlPlaneDurableCameraService() const {
    return *controlPlaneDurableCameraService_;
  }
  ControlPlaneHouseholdSharingService &controlPlaneHouseholdSharingService() const {
    return *controlPlaneHouseholdSharingService_;
  }
  ControlPlaneAccountTransferService &controlPlaneAccountTransferService() const {
    return *controlPlaneAccountTransferService_;
  }
  ControlPlaneCameraRevocationService &controlPlaneCameraRevocationService() const {
    return *controlPlaneCameraRevocationService_;
  }
  ControlPlaneLocalCameraDecommissionService &controlPlaneLocalCameraDecommissionService() const {
    return *controlPlaneLocalCameraDecommissionService_;
  }
  // The port over these services for the account panel and its controller; owned by the caller, it
  // must go before the module.
  std::unique_ptr<AccountSpacePort> createAccountSpacePort() const;
  // The port of the Members destination over the household sharing service; shared with the
  // operations still in flight, all of which must have ended before the module goes.
  std::shared_ptr<HouseholdSharingPort> createHouseholdSharingPort() const;

  // True only when no account, camera, viewer or pair record and no deletion marker exists and the
  // root is live with no account-deletion drain running; store failures propagate.
  QCoro::Task<bool> installationIsClear();
  // True while a review-account enrollment of this installation is stored.
  QCoro::Task<bool> reviewEnrollmentConflict();

  // --- Teardown steps ---
  // Drops the durable camera service's cached presence token.
  void close();
  // The durable camera service refuses new operations, waits for its own and drops its token.
  QCoro::Task<> quiesceForAccountDeletion();

 private:
  void buildAccountServices(const QuillfenceConfiguration &configuration, const QuillfenceServiceClients &clients);
  void buildCameraServices(const QuillfenceServiceClients &clients);

  QuillfenceSecurityRecords &records_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
  bool accountsConfigured_;

  // Members in construction order; C++ destroys them in reverse.
  std::unique_ptr<AccountDeletionLocalCleanup> accountDeletionLocalCleanup_;
  std::unique_ptr<ControlPlaneAccountService> controlPlaneAccountService_;
  std::unique_ptr<ControlPlaneAccountDeletionService> controlPlaneAccountDeletionService_;
  std::unique_ptr<ControlPlaneAccountRecoveryService> controlPlaneAccountRecoveryService_;
  std::unique_ptr<ControlPlaneDurableCameraService> controlPlaneDurableCameraService_;
  std::unique_ptr<ControlPlaneHouseholdSharingService> controlPlaneHouseholdSharingService_;
  std::unique_ptr<ControlPlaneAccountTransferService> controlPlaneAccountTransferService_;
  std::unique_ptr<ControlPlaneCameraRevocationService> controlPlaneCameraRevocationService_;
  std::unique_ptr<ControlPlaneLocalCameraDecommissionService> controlPlaneLocalCameraDecommissionService_;
};

}  // namespace qf
