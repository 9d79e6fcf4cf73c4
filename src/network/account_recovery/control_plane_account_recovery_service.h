#pragma once
// The one place the Recovery Kit flows reach the control plane and the recovery records. On a
// signed-in device it reads the recovery status, sets up the first kit or rotates to a new one and
// records that the user saved it; on a clean installation it redeems a saved kit, enrolls this
// device into the recovered account and hands back the replacement kit. Every state-changing
// operation is durable: the setup or redemption attempt is stored before the first request, so an
// interruption resumes with the same idempotency key and kit. Mutations run one at a time in call
// order on the service's own lane; a failed one never blocks the next. Every client made here is
// closed when its call ends. UI thread only; the vaults and services outlive every operation.
#include "core/serial_operation_queue.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/recovery/account_recovery_wire.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "security/account/account_space_selection.h"
#include "security/recovery/account_recovery_redemption_attempt.h"
#include "security/recovery/account_recovery_setup_attempt.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace qf {

class ControlPlaneAccountRecoveryServiceException : public AccountTrustCodeException {
 public:
  explicit ControlPlaneAccountRecoveryServiceException(std::string code)
      : AccountTrustCodeException("ControlPlaneAccountRecoveryServiceException", std::move(code)) {}
};

struct ControlPlaneAccountRecoverySetupResult {
  AccountRecoveryKit kit;
  QString confirmationId;
  qint64 configuredAtEpochMs = 0;
  std::string printed() const;
};

struct ControlPlaneAccountRecoverySetupConfirmation {
  ControlPlaneAccountRecoveryStatus status;
  bool kitIsCurrent = false;
  std::string printed() const;
};

// The server accepted the redemption; this device has not saved its enrollment or session yet.
struct ControlPlaneAccountRecoveryLocalSavePending {
  QString commitId;
  std::string printed() const { return "ControlPlaneAccountRecoveryLocalSavePending(commitId: [REDACTED])"; }
};

// The account is on this device; the user must now save the replacement kit and confirm it.
struct ControlPlaneAccountRecoveryLocallyCompleted {
  QString completionId;
  qint64 invalidatedGeneration = 0;
  AccountRecoveryKit replacementKit;
  std::string printed() const;
};

using ControlPlaneAccountRecoveryRedemptionOutcome =
    std::variant<ControlPlaneAccountRecoveryLocalSavePending, ControlPlaneAccountRecoveryLocallyCompleted>;

class ControlPlaneAccountRecoveryService {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;
  // True while a review-account bootstrap runs or a review bootstrap attempt is stored.
  using ReviewEnrollmentConflict = std::function<QCoro::Task<bool>()>;

  ControlPlaneAccountRecoveryService(
      AccountDeviceIdentityRepository &identities, AccountBootstrapAttemptVault &bootstrapAttempts,
      AccountEnrollmentVault &enrollments, AccountSessionVault &sessions, AccountSpaceSelectionVault &spaceSelections,
      AccountRecoverySetupAttemptVault &setupAttempts, AccountRecoveryRedemptionAttemptVault &redemptionAttempts,
      AccountDeviceTransferSourceAttemptVault &transferAttempts,
      AccountDeviceTransferAuthorizationVault &transferAuthorizations, ControlPlaneAccountService &accounts,
      ClientFactory clientFactory, ReviewEnrollmentConflict reviewEnrollmentConflict = {});
  ~ControlPlaneAccountRecoveryService();
  ControlPlaneAccountRecoveryService(const ControlPlaneAccountRecoveryService &) = delete;
  ControlPlaneAccountRecoveryService &operator=(const ControlPlaneAccountRecoveryService &) = delete;

  QCoro::Task<ControlPlaneAccountRecoveryStatus> loadStatus();
  // `expectedGeneration` is the generation of the status the user saw (0 without a kit).
  QCoro::Task<ControlPlaneAccountRecoverySetupResult> configureOrRotate(qint64 expectedGeneration);
  QCoro::Task<std::optional<ControlPlaneAccountRecoverySetupResult>> resumePendingSetup();
  QCoro::Task<ControlPlaneAccountRecoverySetupConfirmation> confirmSetupKitSaved(QString confirmationId);

  // `acceptedEffects`: the user accepted that earlier access is revoked and that unreadable local
  // enrollment or transfer retry data may be removed.
  QCoro::Task<ControlPlaneAccountRecoveryRedemptionOutcome> recover(bool acceptedEffects, QString manualCode);
  QCoro::Task<std::optional<ControlPlaneAccountRecoveryRedemptionOutcome>> resumePendingRecovery();
  QCoro::Task<ControlPlaneAccountRecoveryRedemptionOutcome> finishLocalSave(QString commitId);
  QCoro::Task<> confirmRecoveredKitSaved(QString completionId);

  // The ids the screens hold: each names one attempt without revealing it.
  static QString setupConfirmationIdOf(const AccountRecoverySetupAttempt &attempt);
  static QString commitIdOf(const AccountRecoveryRedemptionAttempt &attempt);
  static QString completionIdOf(const AccountRecoveryRedemptionAttempt &attempt);

 private:
  QCoro::Task<ControlPlaneAccountRecoverySetupResult> runSetup(std::optional<qint64> expectedGeneration);
  QCoro::Task<ControlPlaneAccountRecoveryRedemptionOutcome> runRecover(bool acceptedEffects, QString manualCode);
  QCoro::Task<ControlPlaneAccountRecoveryRedemptionOutcome> resumeStored(AccountRecoveryRedemptionAttempt attempt);
  QCoro::Task<ControlPlaneAccountRecoveryRedemptionOutcome> redeemAttempt(AccountRecoveryRedemptionAttempt attempt,
                                                                          AccountDeviceIdentity identity);
  QCoro::Task<ControlPlaneAccountRecoveryRedemptionOutcome> commitRecoveredEnrollment(
      AccountRecoveryRedemptionAttempt attempt);
  QCoro::Task<> requireCleanRecoveryDestination(bool acceptedEffects);
  QCoro::Task<AccountSession> sessionForCall(bool fresh);

  AccountDeviceIdentityRepository &identities_;
  AccountBootstrapAttemptVault &bootstrapAttempts_;
  AccountEnrollmentVault &enrollments_;
  AccountSessionVault &sessions_;
  AccountSpaceSelectionVault &spaceSelections_;
  AccountRecoverySetupAttemptVault &setupAttempts_;
  AccountRecoveryRedemptionAttemptVault &redemptionAttempts_;
  AccountDeviceTransferSourceAttemptVault &transferAttempts_;
  AccountDeviceTransferAuthorizationVault &transferAuthorizations_;
  ControlPlaneAccountService &accounts_;
  ClientFactory clientFactory_;
  ReviewEnrollmentConflict reviewEnrollmentConflict_;
  SerialOperationQueue mutations_;
};

}  // namespace qf
