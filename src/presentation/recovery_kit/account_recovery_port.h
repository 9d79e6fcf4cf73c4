#pragma once
// The Recovery Kit flow's only way out: the control plane's recovery operations in the records the
// screens use. Failures of the service pass through unchanged. UI thread only.
#include "presentation/recovery_kit/account_recovery_records.h"

#include <QCoroTask>

#include <optional>

namespace qf {

class AccountRecoveryPort {
 public:
  virtual ~AccountRecoveryPort() = default;

  virtual QCoro::Task<AccountRecoveryStatus> loadStatus() = 0;
  // The setup or rotation retained from an earlier, unconfirmed attempt, if any.
  virtual QCoro::Task<std::optional<AccountRecoveryKitView>> loadPendingKitSetup() = 0;
  virtual QCoro::Task<AccountRecoveryKitView> configure() = 0;
  // Throws AccountRecoveryArgumentError "expectedGeneration" below 1.
  virtual QCoro::Task<AccountRecoveryKitView> rotate(qint64 expectedGeneration) = 0;
  // Throws AccountRecoverySetupSupersededException when the kit is no longer the current one.
  virtual QCoro::Task<> confirmKitSaved(QString setupId) = 0;
  virtual QCoro::Task<> confirmRecoveredKitSaved(QString completionId) = 0;
  virtual QCoro::Task<AccountRecoveryRedemptionResult> redeem(bool discardConfirmed, QString kitText) = 0;
  virtual QCoro::Task<std::optional<AccountRecoveryRedemptionResult>> loadPendingRedemption() = 0;
  // Throws AccountRecoveryStateError while protected local saving remains unfinished.
  virtual QCoro::Task<AccountRecoveryLocallyCompleted> finishLocalSave(QString commitId) = 0;
};

}  // namespace qf
