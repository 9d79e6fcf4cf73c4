#pragma once
// The Recovery Kit flow's port over the control plane's recovery service: the service's records
// become the kits, statuses and redemption outcomes the screens show. The service's failures pass
// through unchanged. UI thread only; the service outlives the port.
#include "presentation/recovery_kit/account_recovery_port.h"

#include <QDateTime>

#include <functional>

namespace qf {

class ControlPlaneAccountRecoveryService;
struct ControlPlaneAccountRecoveryLocallyCompleted;

class QuillfenceAccountRecoveryPort : public AccountRecoveryPort {
 public:
  using Clock = std::function<QDateTime()>;
  explicit QuillfenceAccountRecoveryPort(ControlPlaneAccountRecoveryService &service, Clock clock = {});

  QCoro::Task<AccountRecoveryStatus> loadStatus() override;
  QCoro::Task<std::optional<AccountRecoveryKitView>> loadPendingKitSetup() override;
  QCoro::Task<AccountRecoveryKitView> configure() override;
  QCoro::Task<AccountRecoveryKitView> rotate(qint64 expectedGeneration) override;
  QCoro::Task<> confirmKitSaved(QString setupId) override;
  QCoro::Task<> confirmRecoveredKitSaved(QString completionId) override;
  QCoro::Task<AccountRecoveryRedemptionResult> redeem(bool discardConfirmed, QString kitText) override;
  QCoro::Task<std::optional<AccountRecoveryRedemptionResult>> loadPendingRedemption() override;
  QCoro::Task<AccountRecoveryLocallyCompleted> finishLocalSave(QString commitId) override;

 private:
  QCoro::Task<AccountRecoveryKitView> configureOrRotate(qint64 expectedGeneration);
  AccountRecoveryLocallyCompleted localCompletion(const ControlPlaneAccountRecoveryLocallyCompleted &outcome) const;
  QDateTime safePresentationTimestamp() const;

  ControlPlaneAccountRecoveryService &service_;
  Clock clock_;
};

}  // namespace qf
