/*
 * Lets tests drive a Recovery Kit flow without a server. A test queues answers on the port's
 * public members and then calls the controller, which reaches them through the port's overrides.
 * Operations that take arguments record them first, so the test can check afterwards what was
 * asked for. The small builders above the port make matching kits and statuses from a generation
 * number.
 */
#pragma once
// A Recovery Kit port the controller and screen tests script: each operation answers with the value
// or failure the test gives it, at once or once released, and counts its calls. UI thread only.
#include "presentation/recovery_kit/account_recovery_port.h"
#include "presentation/account_space/account_space_rig.h"

#include <QTimeZone>

namespace qf::testing {

// A fixed UTC instant keeps results independent of the clock and time zone of the machine.
inline QDateTime recoveryTestTime(qint64 ms = 1'772'874'300'000) {
  return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
}

// The text and the setup id both contain the generation, so recoveryTestKit(2) carries "setup-2"
// and a test can tell which kit was confirmed. Recovered kits pass false, since they must have no
// setup id.
inline AccountRecoveryKitView recoveryTestKit(qint64 generation, bool withSetup = true) {
  return AccountRecoveryKitView(
      QStringLiteral("QFRK1-TEST-KIT-%1").arg(generation), generation, recoveryTestTime(),
      withSetup ? std::optional<QString>(QStringLiteral("setup-%1").arg(generation)) : std::nullopt);
}

inline AccountRecoveryStatus recoveryTestStatus(std::optional<qint64> generation) {
  if (!generation) return AccountRecoveryStatus{};
  return AccountRecoveryStatus{true, generation, recoveryTestTime()};
}

class FakeAccountRecoveryPort final : public AccountRecoveryPort {
 public:
  // These answers apply when nothing is queued and describe a server with no kit and nothing
  // retained. Mutations, redemptions and local saves get no default, so a test that reaches them
  // queues an answer first.
  FakeAccountRecoveryPort() {
    pendingSetups.setDefault([] { return std::optional<AccountRecoveryKitView>(); });
    pendingRedemptions.setDefault([] { return std::optional<AccountRecoveryRedemptionResult>(); });
    statuses.setDefault([] { return recoveryTestStatus(std::nullopt); });
    confirms.setDefault([] {});
    recoveredConfirms.setDefault([] {});
  }

  QCoro::Task<AccountRecoveryStatus> loadStatus() override { return statuses.next(); }
  QCoro::Task<std::optional<AccountRecoveryKitView>> loadPendingKitSetup() override { return pendingSetups.next(); }
  QCoro::Task<AccountRecoveryKitView> configure() override { return mutations.next(); }
  QCoro::Task<AccountRecoveryKitView> rotate(qint64 expectedGeneration) override {
    // Recorded before the answer is taken, so it is there even when the answer is a failure or
    // still held.
    rotatedFrom = expectedGeneration;
    return mutations.next();
  }
  QCoro::Task<> confirmKitSaved(QString setupId) override {
    confirmedSetup = setupId;
    return confirms.next();
  }
  QCoro::Task<> confirmRecoveredKitSaved(QString completionId) override {
    confirmedCompletion = completionId;
    return recoveredConfirms.next();
  }
  QCoro::Task<AccountRecoveryRedemptionResult> redeem(bool discardConfirmed, QString kitText) override {
    redeemedWith = {discardConfirmed, kitText};
    return redemptions.next();
  }
  QCoro::Task<std::optional<AccountRecoveryRedemptionResult>> loadPendingRedemption() override {
    return pendingRedemptions.next();
  }
  QCoro::Task<AccountRecoveryLocallyCompleted> finishLocalSave(QString commitId) override {
    finishedCommit = commitId;
    return localSaves.next();
  }

  ScriptedAnswers<AccountRecoveryStatus> statuses;
  ScriptedAnswers<std::optional<AccountRecoveryKitView>> pendingSetups;
  // Serves both configure and rotate, in the order the answers were queued.
  ScriptedAnswers<AccountRecoveryKitView> mutations;
  ScriptedAnswers<void> confirms;
  ScriptedAnswers<void> recoveredConfirms;
  ScriptedAnswers<AccountRecoveryRedemptionResult> redemptions;
  ScriptedAnswers<std::optional<AccountRecoveryRedemptionResult>> pendingRedemptions;
  ScriptedAnswers<AccountRecoveryLocallyCompleted> localSaves;
  // The recorded arguments stay empty until their operation is called, and a later call overwrites
  // an earlier one.
  std::optional<qint64> rotatedFrom;
  std::optional<QString> confirmedSetup;
  std::optional<QString> confirmedCompletion;
  std::optional<std::pair<bool, QString>> redeemedWith;
  std::optional<QString> finishedCommit;
};

}  // namespace qf::testing
