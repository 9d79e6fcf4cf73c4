#pragma once
// The one service through which the account and Space screens read the household: the Spaces this
// device's account may open, which one is selected here (falling back to the home Space when the
// stored choice is no longer listed), and the cameras of a Space. It owns no state: the enrollment,
// session and selection come from their vaults, and each server call uses a client of its own that
// is closed after it. A request refused with 401 is repeated once after a fresh authentication.
// UI thread only; the vaults and the account service outlive it.
#include "network/controlplane/control_plane_api_client.h"
#include "network/spaces/authorized_camera_snapshot.h"
#include "security/account/account_trust_errors.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <vector>

namespace qf {

class AccountEnrollmentVault;
class AccountSessionVault;
class AccountSpaceSelectionVault;
class ControlPlaneAccountService;

class ControlPlaneHouseholdSharingException : public AccountTrustCodeException {
 public:
  explicit ControlPlaneHouseholdSharingException(std::string code)
      : AccountTrustCodeException("ControlPlaneHouseholdSharingException", std::move(code)) {}
};

class HouseholdSpaceDirectory {
 public:
  // Both ids are checked ("invalid_space_id"); the list must be non-empty, hold unique ids and contain
  // both Spaces ("invalid_space_directory").
  HouseholdSpaceDirectory(QString homeSpaceId, QString selectedSpaceId, std::vector<ControlPlaneAccessibleSpace> spaces,
                          bool didFallBackFromUnavailableSelection = false);
  const QString &homeSpaceId() const { return homeSpaceId_; }
  const QString &selectedSpaceId() const { return selectedSpaceId_; }
  const std::vector<ControlPlaneAccessibleSpace> &spaces() const { return spaces_; }
  bool didFallBackFromUnavailableSelection() const { return didFallBack_; }
  const ControlPlaneAccessibleSpace &selectedSpace() const;

 private:
  QString homeSpaceId_;
  QString selectedSpaceId_;
  std::vector<ControlPlaneAccessibleSpace> spaces_;
  bool didFallBack_;
};

class ControlPlaneHouseholdSharingService {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;

  ControlPlaneHouseholdSharingService(AccountEnrollmentVault &enrollments, AccountSessionVault &sessions,
                                      ControlPlaneAccountService &accountService,
                                      AccountSpaceSelectionVault &selections, ClientFactory createClient);

  QCoro::Task<HouseholdSpaceDirectory> loadSpaceDirectory();
  // The snapshot must be of the requested Space and show the expected role
  // ("space_membership_role_mismatch").
  QCoro::Task<ControlPlaneAuthorizedCameraSnapshot> authorizedCameraSnapshot(QString spaceId,
                                                                             ControlPlaneMembershipRole expectedRole);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
