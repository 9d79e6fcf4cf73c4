/*
 * Each call awaits one service coroutine and passes what comes back through a small converter:
 * setupKit() for a new or resumed setup, statusOf() for a status, localCompletion() for a finished
 * redemption. A redemption, fresh or resumed, ends either as a pending local save or as a local
 * completion; finishLocalSave() takes a pending one further by its commit id. The port keeps no
 * recovery state between calls. Its clock dates replacement kits only, as setups bring the
 * service's own time.
 */
#include "presentation/recovery_kit/quillfence_account_recovery_port.h"

#include "network/account_recovery/control_plane_account_recovery_service.h"

#include <QTimeZone>

namespace qf {
namespace {

// Unlike the replacement kit in localCompletion(), this one is dated by the service's record and
// carries a confirmation id.
AccountRecoveryKitView setupKit(const ControlPlaneAccountRecoverySetupResult &setup) {
  return AccountRecoveryKitView(setup.kit.manualCode(), setup.kit.generation(),
                                QDateTime::fromMSecsSinceEpoch(setup.configuredAtEpochMs, QTimeZone::utc()),
                                setup.confirmationId);
}

// An unconfigured status becomes the default record, and its generation is not read. A configured
// one may still lack a time: generation 3 without a time gives {true, 3, nullopt}.
AccountRecoveryStatus statusOf(const ControlPlaneAccountRecoveryStatus &status) {
  if (!status.configured()) return AccountRecoveryStatus{};
  AccountRecoveryStatus converted{true, status.generation(), std::nullopt};
  if (status.configuredAtEpochMs()) {
    converted.configuredAtUtc = QDateTime::fromMSecsSinceEpoch(*status.configuredAtEpochMs(), QTimeZone::utc());
  }
  return converted;
}

}  // namespace

// An empty clock is replaced here, so safePresentationTimestamp() can call clock_ without testing
// it.
QuillfenceAccountRecoveryPort::QuillfenceAccountRecoveryPort(ControlPlaneAccountRecoveryService &service, Clock clock)
    : service_(service), clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })) {}

QCoro::Task<AccountRecoveryStatus> QuillfenceAccountRecoveryPort::loadStatus() {
  const ControlPlaneAccountRecoveryStatus status = co_await service_.loadStatus();
  co_return statusOf(status);
}

// An empty result means that no setup waits to be resumed; it is not a failure.
QCoro::Task<std::optional<AccountRecoveryKitView>> QuillfenceAccountRecoveryPort::loadPendingKitSetup() {
  const std::optional<ControlPlaneAccountRecoverySetupResult> setup = co_await service_.resumePendingSetup();
  if (!setup) co_return std::nullopt;
  co_return setupKit(*setup);
}

// Generation 0 stands for "no kit expected yet" in configureOrRotate(); rotate() refuses it, so
// the two requests cannot be mixed up.
QCoro::Task<AccountRecoveryKitView> QuillfenceAccountRecoveryPort::configure() { return configureOrRotate(0); }

QCoro::Task<AccountRecoveryKitView> QuillfenceAccountRecoveryPort::rotate(qint64 expectedGeneration) {
  // This method is no coroutine, so the exception leaves the call itself and not the later
  // co_await. For example rotate(0) throws before any task exists.
  if (expectedGeneration < 1) {
    throw AccountRecoveryArgumentError("expectedGeneration",
                                       "recovery rotation requires an existing positive generation", false);
  }
  return configureOrRotate(expectedGeneration);
}

QCoro::Task<AccountRecoveryKitView> QuillfenceAccountRecoveryPort::configureOrRotate(qint64 expectedGeneration) {
  const ControlPlaneAccountRecoverySetupResult setup = co_await service_.configureOrRotate(expectedGeneration);
  co_return setupKit(setup);
}

QCoro::Task<> QuillfenceAccountRecoveryPort::confirmKitSaved(QString setupId) {
  const ControlPlaneAccountRecoverySetupConfirmation confirmation =
      co_await service_.confirmSetupKitSaved(std::move(setupId));
  // The confirmation went through but another kit is the current one. The exception carries the
  // status reported with it, so the caller can show that without another load.
  if (!confirmation.kitIsCurrent) throw AccountRecoverySetupSupersededException(statusOf(confirmation.status));
}

QCoro::Task<> QuillfenceAccountRecoveryPort::confirmRecoveredKitSaved(QString completionId) {
  co_await service_.confirmRecoveredKitSaved(std::move(completionId));
}

QCoro::Task<AccountRecoveryRedemptionResult> QuillfenceAccountRecoveryPort::redeem(bool discardConfirmed,
                                                                                   QString kitText) {
  const ControlPlaneAccountRecoveryRedemptionOutcome outcome =
      co_await service_.recover(discardConfirmed, std::move(kitText));
  // The commit id is what finishLocalSave() needs later, so it is all that is kept of a pending
  // outcome.
  if (const auto *pending = std::get_if<ControlPlaneAccountRecoveryLocalSavePending>(&outcome)) {
    co_return AccountRecoveryCommittedLocalSavePending(pending->commitId);
  }
  co_return localCompletion(std::get<ControlPlaneAccountRecoveryLocallyCompleted>(outcome));
}

QCoro::Task<std::optional<AccountRecoveryRedemptionResult>> QuillfenceAccountRecoveryPort::loadPendingRedemption() {
  const std::optional<ControlPlaneAccountRecoveryRedemptionOutcome> outcome = co_await service_.resumePendingRecovery();
  if (!outcome) co_return std::nullopt;
  // &*outcome steps through the optional to the variant inside, since get_if takes a pointer to
  // the variant.
  if (const auto *pending = std::get_if<ControlPlaneAccountRecoveryLocalSavePending>(&*outcome)) {
    co_return AccountRecoveryRedemptionResult(AccountRecoveryCommittedLocalSavePending(pending->commitId));
  }
  co_return AccountRecoveryRedemptionResult(
      localCompletion(std::get<ControlPlaneAccountRecoveryLocallyCompleted>(*outcome)));
}

QCoro::Task<AccountRecoveryLocallyCompleted> QuillfenceAccountRecoveryPort::finishLocalSave(QString commitId) {
  const ControlPlaneAccountRecoveryRedemptionOutcome outcome = co_await service_.finishLocalSave(std::move(commitId));
  const auto *completed = std::get_if<ControlPlaneAccountRecoveryLocallyCompleted>(&outcome);
  // A save that is still pending is thrown as a state error, so a returned value means the save is
  // complete.
  if (!completed) throw AccountRecoveryStateError("Protected local account recovery saving remains unfinished.");
  co_return localCompletion(*completed);
}

// The completion's kit is dated by the port's clock at the moment of conversion; a resumed
// completion therefore shows the time it was resumed.
AccountRecoveryLocallyCompleted QuillfenceAccountRecoveryPort::localCompletion(
    const ControlPlaneAccountRecoveryLocallyCompleted &outcome) const {
  AccountRecoveryKitView kit(outcome.replacementKit.manualCode(), outcome.replacementKit.generation(),
                             safePresentationTimestamp());
  return AccountRecoveryLocallyCompleted(outcome.completionId, outcome.invalidatedGeneration, std::move(kit));
}

QDateTime QuillfenceAccountRecoveryPort::safePresentationTimestamp() const {
  const QDateTime now = clock_().toUTC();
  // An invalid time, or one at or before 1 ms after the epoch, becomes exactly 1 ms, so the kit's
  // date is valid and positive. A clock at epoch 0 gives 00:00:00.001 UTC on 1 January 1970.
  if (!now.isValid() || now.toMSecsSinceEpoch() <= 1) return QDateTime::fromMSecsSinceEpoch(1, QTimeZone::utc());
  return now;
}

}  // namespace qf
