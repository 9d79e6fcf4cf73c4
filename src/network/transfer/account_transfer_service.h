#pragma once
// The control-plane side of trusted device transfer on the approving device, and the account's
// device list: the source verifies the destination's signed request, creates or replays the
// transfer under its durable attempt and signs the receipt, records the destination's
// acknowledgement, confirms the commit, and cancels by revoking or reconciling; an old attempt is
// settled with the server before it is dropped. Operations run one at a time, each server call on a
// client of its own that is closed after it, with the stored session or a fresh one and one repeat
// after a 401. Failures: AccountDeviceTransferServiceException and the failures of the parts called.
// UI thread only; the vaults and the account service outlive the service.
#include "network/account_devices/account_device_inventory.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/transfer/account_device_transfer_results.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class AccountBootstrapAttemptVault;
class AccountDeviceIdentityRepository;
class AccountDeviceTransferAuthorizationVault;
class AccountDeviceTransferSourceAttemptVault;
class AccountEnrollmentVault;
class AccountSessionVault;
class AccountSpaceSelectionVault;
class ControlPlaneAccountService;
class AccountDeviceTransferAuthorization;

enum class AccountDeviceTransferDestinationRecoveryState { none, resume, restartAvailable, activatedRecovery };

struct ControlPlaneAccountTransferServiceParts {
  AccountEnrollmentVault &enrollments;
  AccountSessionVault &sessions;
  AccountDeviceIdentityRepository &identities;
  AccountBootstrapAttemptVault &bootstrapAttempts;
  ControlPlaneAccountService &accountService;
  AccountDeviceTransferSourceAttemptVault &sourceAttempts;
  AccountDeviceTransferAuthorizationVault &authorizations;
  std::function<std::unique_ptr<ControlPlaneApiClient>()> createClient;
  // The deployment's authentication origin; refused at construction unless valid.
  std::optional<QString> authenticationOrigin;
  // The UTC wall clock; the system clock when empty.
  std::function<QDateTime()> utcNow;
  AccountSpaceSelectionVault *selections = nullptr;
  // Whether a review-account enrollment of this installation keeps it from becoming a destination.
  std::function<QCoro::Task<bool>()> reviewConflict;
};

class ControlPlaneAccountTransferService {
 public:
  explicit ControlPlaneAccountTransferService(ControlPlaneAccountTransferServiceParts parts);
  ~ControlPlaneAccountTransferService();

  QCoro::Task<AuthorizedAccountDeviceTransferReceipt> authorizeSourceRequest(
      QByteArray destinationProof, AccountDeviceTransferPairScope scope,
      AccountDeviceTransferRequestTranscript request);
  QCoro::Task<AccountDeviceTransferTerminalScope> acknowledgeSource(AccountDeviceTransferTerminalScope scope);
  // Checks the acknowledged attempt and leaves it stored as evidence.
  QCoro::Task<> completeSourceCommit(AccountDeviceTransferTerminalScope scope);
  QCoro::Task<> cancelSourceTransfer();
  QCoro::Task<> discardUnreadableSourceAttempt();

  // The new device: its signed request, the source's receipt stored, the activation with the first
  // session and selection, the commit, and the recovery of an interrupted transfer.
  QCoro::Task<AccountDeviceTransferDestinationRecoveryState> loadDestinationRecoveryState();
  QCoro::Task<PreparedAccountDeviceTransferRequest> prepareDestinationRequest(AccountDeviceTransferPairScope scope);
  QCoro::Task<PreparedAccountDeviceTransferRequest> restartDestinationAfterTerminalEvidence(
      AccountDeviceTransferPairScope scope);
  QCoro::Task<AccountDeviceTransferAuthorization> storeDestinationAuthorization(
      AccountDeviceTransferPairScope scope, AuthorizedAccountDeviceTransferReceipt receipt);
  QCoro::Task<ActivatedAccountDeviceTransfer> activateDestination();
  QCoro::Task<> completeDestination(AccountDeviceTransferTerminalScope scope);
  QCoro::Task<> cancelDestinationTransfer();
  // Ends an activated transfer whose source never committed, once the server's device list shows
  // this installation's key as the account's current, unrevoked device.
  QCoro::Task<> finishActivatedDestinationWithoutSource();

  QCoro::Task<std::vector<ControlPlaneAccountDeviceRecord>> loadDeviceInventory();
  // Revoking the exact destination of this device's own transfer also settles the source attempt.
  QCoro::Task<ControlPlaneAccountDeviceRevocation> revokeDevice(QString deviceKeyId);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
