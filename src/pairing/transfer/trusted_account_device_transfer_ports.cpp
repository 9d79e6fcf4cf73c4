/*
 * Connects the transfer controller's two ports to one account transfer service. Apart from the
 * receipt step, a method moves its arguments into the matching service call and returns that
 * call's task unchanged, so results and failures reach the controller as the service produced
 * them. The ports keep no progress of their own: both hold just a reference to the service, and
 * the order of calls is up to the controller and the service.
 */
#include "pairing/transfer/trusted_account_device_transfer_ports.h"

#include "network/transfer/account_device_transfer_authorization.h"

namespace qf {

QCoro::Task<AuthorizedAccountDeviceTransferReceipt> ControlPlaneTrustedAccountDeviceTransferSourcePort::authorize(
    QByteArray destinationProof, AccountDeviceTransferPairScope scope, AccountDeviceTransferRequestTranscript request) {
  return service_.authorizeSourceRequest(std::move(destinationProof), std::move(scope), std::move(request));
}

QCoro::Task<AccountDeviceTransferTerminalScope> ControlPlaneTrustedAccountDeviceTransferSourcePort::acknowledge(
    AccountDeviceTransferTerminalScope scope) {
  return service_.acknowledgeSource(std::move(scope));
}

QCoro::Task<> ControlPlaneTrustedAccountDeviceTransferSourcePort::complete(AccountDeviceTransferTerminalScope scope) {
  return service_.completeSourceCommit(std::move(scope));
}

QCoro::Task<> ControlPlaneTrustedAccountDeviceTransferSourcePort::cancel() { return service_.cancelSourceTransfer(); }

QCoro::Task<> ControlPlaneTrustedAccountDeviceTransferSourcePort::discardUnreadableAttempt() {
  return service_.discardUnreadableSourceAttempt();
}

QCoro::Task<AccountDeviceTransferDestinationRecoveryState>
ControlPlaneTrustedAccountDeviceTransferDestinationPort::recoveryState() {
  return service_.loadDestinationRecoveryState();
}

QCoro::Task<PreparedAccountDeviceTransferRequest>
ControlPlaneTrustedAccountDeviceTransferDestinationPort::prepareRequest(AccountDeviceTransferPairScope scope, QString) {
  return service_.prepareDestinationRequest(std::move(scope));
}

QCoro::Task<PreparedAccountDeviceTransferRequest>
ControlPlaneTrustedAccountDeviceTransferDestinationPort::restartAfterTerminalEvidence(
    AccountDeviceTransferPairScope scope, QString) {
  return service_.restartDestinationAfterTerminalEvidence(std::move(scope));
}

// The one coroutine here, because it has to look at the stored authorization before it can answer;
// a failed store propagates to the caller instead of giving false.
QCoro::Task<bool> ControlPlaneTrustedAccountDeviceTransferDestinationPort::stageOwnerReceipt(
    AccountDeviceTransferPairScope scope, AuthorizedAccountDeviceTransferReceipt receipt) {
  auto storing = service_.storeDestinationAuthorization(std::move(scope), std::move(receipt));
  const AccountDeviceTransferAuthorization stored = co_await std::move(storing);
  // Only the activated phase gives true. A receipt stored in another phase gives false, which
  // tells the caller that activation is still to be done.
  co_return stored.phase() == AccountDeviceTransferAuthorizationPhase::activated;
}

QCoro::Task<ActivatedAccountDeviceTransfer> ControlPlaneTrustedAccountDeviceTransferDestinationPort::activate() {
  return service_.activateDestination();
}

QCoro::Task<> ControlPlaneTrustedAccountDeviceTransferDestinationPort::complete(
    AccountDeviceTransferTerminalScope scope) {
  return service_.completeDestination(std::move(scope));
}

QCoro::Task<> ControlPlaneTrustedAccountDeviceTransferDestinationPort::cancel() {
  return service_.cancelDestinationTransfer();
}

}  // namespace qf
