// The Devices page's revocation of a direct pair: one revocation per pair at a time, reported as one
// of five messages; a clean-up that could not be confirmed offers its retry.
#include "presentation/shell/adaptive_shell_controller.h"

namespace qf {
namespace {

QString revocationMessage(PairRevocationOutcome outcome) {
  switch (outcome) {
    case PairRevocationOutcome::unreadableLinks:
      return QStringLiteral(
          "The pair was revoked remotely, but local protected-device links are unreadable. Reset "
          "unreadable links to repair this installation.");
    case PairRevocationOutcome::localCleanupUnconfirmed:
      return QStringLiteral("The pair was revoked remotely, but local secure-storage cleanup could not be confirmed.");
    case PairRevocationOutcome::revoked: return QStringLiteral("The protected device pair was revoked.");
    case PairRevocationOutcome::remoteUnconfirmed:
      return QStringLiteral(
          "Remote revocation could not be confirmed. The protected link remains stored so you can "
          "retry.");
    case PairRevocationOutcome::unclassified: break;
  }
  return QStringLiteral(
      "The revocation result could not be classified safely. Refresh protected devices before trying "
      "again.");
}

QString cleanupMessage(LocalPairCleanupOutcome outcome) {
  switch (outcome) {
    case LocalPairCleanupOutcome::confirmed: return QStringLiteral("Local pair-record cleanup was confirmed.");
    case LocalPairCleanupOutcome::unconfirmed:
      return QStringLiteral("Local pair-record cleanup is still unconfirmed. You can retry safely.");
    case LocalPairCleanupOutcome::unreadableLinks:
      return QStringLiteral(
          "Local protected-device links are unreadable. Use Reset unreadable links to repair this "
          "installation.");
    case LocalPairCleanupOutcome::unclassified: break;
  }
  return QStringLiteral("Local pair-record cleanup stopped because its state could not be classified safely.");
}

}  // namespace

QCoro::Task<> AdaptiveShellController::revokePairedDevice(PairCredential credential) {
  const QString pairId = credential.pairId();
  if (disposed_ || !services_.flows.revokePairedDevice || state_.revokingPairIds.contains(pairId)) co_return;
  QPointer<AdaptiveShellController> self(this);
  AdaptiveShellState revoking = state_;
  revoking.revokingPairIds.insert(pairId);
  setState(std::move(revoking));
  std::optional<PairRevocationOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await services_.flows.revokePairedDevice(std::move(credential));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || disposed_) co_return;
  AdaptiveShellState done = state_;
  done.revokingPairIds.remove(pairId);
  setState(std::move(done));
  if (failure) std::rethrow_exception(failure);
  if (!showMessage_) co_return;
  ShellMessage message{revocationMessage(*outcome), {}, {}};
  if (*outcome == PairRevocationOutcome::localCleanupUnconfirmed && services_.flows.retryLocalPairCleanup) {
    message.actionLabel = QStringLiteral("Retry cleanup");
    message.action = [self, pairId] {
      if (self) SharedOperation<>::start([self, pairId] { return self->retryLocalPairCleanup(pairId); });
    };
  }
  showMessage_(message);
}

QCoro::Task<> AdaptiveShellController::retryLocalPairCleanup(QString pairId) {
  if (disposed_ || !services_.flows.retryLocalPairCleanup) co_return;
  QPointer<AdaptiveShellController> self(this);
  LocalPairCleanupOutcome outcome = LocalPairCleanupOutcome::unclassified;
  try {
    outcome = co_await services_.flows.retryLocalPairCleanup(std::move(pairId));
  } catch (...) {
  }
  if (!self || disposed_ || !showMessage_) co_return;
  showMessage_(ShellMessage{cleanupMessage(outcome), {}, {}});
}

}  // namespace qf
