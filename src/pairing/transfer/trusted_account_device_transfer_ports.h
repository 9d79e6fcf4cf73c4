#pragma once
// What the trusted transfer controller asks of the account transfer service, one port per side. The
// source port authorizes a verified request under the durable source attempt and signs the receipt,
// records the acknowledgement, confirms the commit, cancels and removes an unreadable attempt; the
// destination port reads the recovery state, prepares (or restarts) the signed request, stores the
// source's receipt, activates, completes and cancels. The control-plane ports only forward to the
// service, which serialises every durable write. UI thread only; the service outlives the ports.
#include "network/transfer/account_transfer_service.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

namespace qf {

class TrustedAccountDeviceTransferSourcePort {
 public:
  virtual ~TrustedAccountDeviceTransferSourcePort() = default;
  virtual QCoro::Task<AuthorizedAccountDeviceTransferReceipt> authorize(
      QByteArray destinationProof, AccountDeviceTransferPairScope scope,
      AccountDeviceTransferRequestTranscript request) = 0;
  // The stored scope the acknowledgement was recorded for.
  virtual QCoro::Task<AccountDeviceTransferTerminalScope> acknowledge(AccountDeviceTransferTerminalScope scope) = 0;
  virtual QCoro::Task<> complete(AccountDeviceTransferTerminalScope scope) = 0;
  virtual QCoro::Task<> cancel() = 0;
  virtual QCoro::Task<> discardUnreadableAttempt() = 0;
};

class TrustedAccountDeviceTransferDestinationPort {
 public:
  virtual ~TrustedAccountDeviceTransferDestinationPort() = default;
  virtual QCoro::Task<AccountDeviceTransferDestinationRecoveryState> recoveryState() = 0;
  virtual QCoro::Task<PreparedAccountDeviceTransferRequest> prepareRequest(AccountDeviceTransferPairScope scope,
                                                                           QString deviceLabel) = 0;
  virtual QCoro::Task<PreparedAccountDeviceTransferRequest> restartAfterTerminalEvidence(
      AccountDeviceTransferPairScope scope, QString deviceLabel) = 0;
  // True when the stored authorization is already activated (a resumed transfer).
  virtual QCoro::Task<bool> stageOwnerReceipt(AccountDeviceTransferPairScope scope,
                                              AuthorizedAccountDeviceTransferReceipt receipt) = 0;
  virtual QCoro::Task<ActivatedAccountDeviceTransfer> activate() = 0;
  virtual QCoro::Task<> complete(AccountDeviceTransferTerminalScope scope) = 0;
  virtual QCoro::Task<> cancel() = 0;
};

class ControlPlaneTrustedAccountDeviceTransferSourcePort final : public TrustedAccountDeviceTransferSourcePort {
 public:
  explicit ControlPlaneTrustedAccountDeviceTransferSourcePort(ControlPlaneAccountTransferService &service)
      : service_(service) {}
  QCoro::Task<AuthorizedAccountDeviceTransferReceipt> authorize(
      QByteArray destinationProof, AccountDeviceTransferPairScope scope,
      AccountDeviceTransferRequestTranscript request) override;
  QCoro::Task<AccountDeviceTransferTerminalScope> acknowledge(AccountDeviceTransferTerminalScope scope) override;
  QCoro::Task<> complete(AccountDeviceTransferTerminalScope scope) override;
  QCoro::Task<> cancel() override;
  QCoro::Task<> discardUnreadableAttempt() override;

 private:
  ControlPlaneAccountTransferService &service_;
};

// The label is not forwarded: the destination record builds its intent with the fixed default label.
class ControlPlaneTrustedAccountDeviceTransferDestinationPort final
    : public TrustedAccountDeviceTransferDestinationPort {
 public:
  explicit ControlPlaneTrustedAccountDeviceTransferDestinationPort(ControlPlaneAccountTransferService &service)
      : service_(service) {}
  QCoro::Task<AccountDeviceTransferDestinationRecoveryState> recoveryState() override;
  QCoro::Task<PreparedAccountDeviceTransferRequest> prepareRequest(AccountDeviceTransferPairScope scope,
                                                                   QString deviceLabel) override;
  QCoro::Task<PreparedAccountDeviceTransferRequest> restartAfterTerminalEvidence(AccountDeviceTransferPairScope scope,
                                                                                 QString deviceLabel) override;
  QCoro::Task<bool> stageOwnerReceipt(AccountDeviceTransferPairScope scope,
                                      AuthorizedAccountDeviceTransferReceipt receipt) override;
  QCoro::Task<ActivatedAccountDeviceTransfer> activate() override;
  QCoro::Task<> complete(AccountDeviceTransferTerminalScope scope) override;
  QCoro::Task<> cancel() override;

 private:
  ControlPlaneAccountTransferService &service_;
};

}  // namespace qf
