// The Recovery Kit controller over a scripted port: the owner's setup, rotation and save
// confirmation, the clean installation's redemption, the failure texts of every operation, the
// retained outcomes that turn a failed call into the result the server kept, and disposal.
#include "presentation/recovery_kit/account_recovery_controller.h"

#include "account_recovery_rig.h"
#include "core/async/wait_for_task.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::FakeAccountRecoveryPort;
using testing::recoveryTestKit;
using testing::recoveryTestStatus;
using Phase = AccountRecoveryPhase;
using Entry = AccountRecoveryEntryPoint;

// Waits for the operation to end. Failures scripted on the port don't surface here as exceptions:
// the controller turns them into a phase and an error text, which the tests read from its state.
void await(const SharedOperation<> &operation) { waitForTask(operation.result()); }

// One controller with its own scripted port. The port is declared first because the controller is
// constructed from it, and reverse destruction lets it outlive the controller.
struct Flow {
  explicit Flow(Entry entry) : controller(port, entry) {}
  FakeAccountRecoveryPort port;
  AccountRecoveryController controller;
};

// A connected owner flow whose status shows `generation` (none: no kit yet).
std::unique_ptr<Flow> ownerAt(std::optional<qint64> generation) {
  // The status is queued before start, which reads it. The retained setup read falls back to the
  // port's default of none, so the flow settles on the status alone: notConfigured without a
  // generation, configured with one.
  auto flow = std::make_unique<Flow>(Entry::connectedHomeOwner);
  flow->port.statuses.pushValue(recoveryTestStatus(generation));
  await(flow->controller.start());
  return flow;
}

// Nothing is queued, so the start finds no retained redemption and the flow ends in
// disconnectedReady, where a kit can be redeemed.
std::unique_ptr<Flow> redemption() {
  auto flow = std::make_unique<Flow>(Entry::disconnectedRedemption);
  await(flow->controller.start());
  return flow;
}

// Builds a result that satisfies the type's own checks: the invalidated generation is one below
// the replacement, and the kit carries no setup id. recovered(3) invalidates generation 2 and
// brings kit 3.
AccountRecoveryLocallyCompleted recovered(qint64 replacementGeneration) {
  return AccountRecoveryLocallyCompleted(QStringLiteral("completion-1"), replacementGeneration - 1,
                                         recoveryTestKit(replacementGeneration, false));
}

TEST(AccountRecoveryControllerTest, AnOwnerSetsUpThenRotatesAKitAndConfirmsEachSaved) {
  auto flow = ownerAt(std::nullopt);
  AccountRecoveryController &controller = flow->controller;
  EXPECT_EQ(controller.state().phase, Phase::notConfigured);
  EXPECT_TRUE(controller.state().canClose());

  flow->port.mutations.pushValue(recoveryTestKit(1));
  await(controller.configure());
  ASSERT_EQ(controller.state().phase, Phase::presentingKit);
  EXPECT_EQ(controller.state().kitPurpose, AccountRecoveryKitPurpose::setup);
  EXPECT_FALSE(controller.state().canClose()) << "a kit on display blocks closing";
  await(controller.confirmDisplayedKitSaved());
  // The id comes from the displayed kit: the test kit of generation 1 carries "setup-1".
  EXPECT_EQ(flow->port.confirmedSetup, QStringLiteral("setup-1"));
  EXPECT_EQ(controller.state().phase, Phase::configured);
  // No status was queued for this step, and the port's default reports no kit at all. Generation 1
  // therefore comes from the confirmed kit and not from a fresh status read.
  EXPECT_EQ(controller.state().status->generation, 1);
  EXPECT_EQ(controller.state().noticeMessage, QStringLiteral("Recovery Kit setup is complete."));

  await(controller.configure());
  EXPECT_EQ(flow->port.mutations.calls, 1) << "configure while configured does nothing";

  // Setup and rotation share this queue, so its call count spans both.
  flow->port.mutations.pushValue(recoveryTestKit(2));
  await(controller.rotate());
  // The controller passes on the generation it currently shows, which lets the port tell a
  // rotation based on an outdated kit.
  EXPECT_EQ(flow->port.rotatedFrom, 1);
  EXPECT_EQ(controller.state().kitPurpose, AccountRecoveryKitPurpose::rotation);
  await(controller.confirmDisplayedKitSaved());
  EXPECT_EQ(controller.state().noticeMessage,
            QStringLiteral("Recovery Kit rotation is complete. The previous kit is invalid."));
  EXPECT_EQ(controller.state().status->generation, 2);
}

// After a failed rotation the controller asks the port for a retained setup. From generation 4
// only 5 can be the answer to this request, so kit 5 is shown. Kit 6 must come from some other
// change, so the flow goes to reconciliation instead of presenting it.
TEST(AccountRecoveryControllerTest, AFailedRotationShowsTheRetainedReplacementOnlyOfTheExpectedGeneration) {
  for (const auto &[retained, expected] :
       {std::pair{5, Phase::presentingKit}, std::pair{6, Phase::setupReconciliationRequired}}) {
    auto flow = ownerAt(4);
    flow->port.mutations.pushFailure(std::runtime_error("lost answer"));
    flow->port.pendingSetups.pushValue(std::optional<AccountRecoveryKitView>(recoveryTestKit(retained)));
    await(flow->controller.rotate());
    EXPECT_EQ(flow->controller.state().phase, expected) << retained;
    if (expected == Phase::presentingKit) {
      EXPECT_EQ(flow->controller.state().kitPurpose, AccountRecoveryKitPurpose::rotation);
      EXPECT_EQ(flow->controller.state().kit->generation(), 5);
    }
  }
}

// Each case first brings a flow to the point before the failure, then runs the one operation under
// test. The loop compares the whole error text, so any leak of the exception's own message would
// fail the case.
TEST(AccountRecoveryControllerTest, EachFailureEndsInItsPhaseWithItsFixedText) {
  struct Case {
    const char *name;
    std::function<std::unique_ptr<Flow>()> arrange;
    std::function<SharedOperation<>(Flow &)> act;
    Phase phase;
    QString error;
  };
  // The cases share one exception with one message, so the differing texts and phases can only
  // come from the operation and from what the retained read reports.
  const auto fail = [] { return std::runtime_error("server text never shown"); };
  const std::vector<Case> cases = {
      {"status read",
       [&] {
         auto flow = std::make_unique<Flow>(Entry::connectedHomeOwner);
         flow->port.statuses.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.start(); }, Phase::error,
       QStringLiteral("Recovery Kit status could not be confirmed. Nothing was changed.")},
      {"retained setup read",
       [&] {
         // The status read would succeed here. The unreadable retained setup alone is enough to
         // hold the flow in reconciliation, because a kit issued earlier may still be waiting for
         // its confirmation.
         auto flow = std::make_unique<Flow>(Entry::connectedHomeOwner);
         flow->port.pendingSetups.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.start(); }, Phase::setupReconciliationRequired,
       QStringLiteral("Recovery Kit validity is still unknown. Do not rely on the previous kit or close this flow; "
                      "check status again.")},
      {"configure",
       [&] {
         // The mutation fails and the retained read then answers none by default. That pair is
         // what allows the firm statement that nothing was started.
         auto flow = ownerAt(std::nullopt);
         flow->port.mutations.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.configure(); }, Phase::error,
       QStringLiteral("Recovery Kit setup was not started by this request. Refresh status before trying again.")},
      {"rotate",
       [&] {
         auto flow = ownerAt(3);
         flow->port.mutations.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.rotate(); }, Phase::error,
       QStringLiteral("Rotation was not started by this request. Refresh status before relying on the previous kit.")},
      {"rotate, retained read fails",
       [&] {
         // With the retained read failing too, nobody can say whether the server rotated. The
         // result is reconciliation rather than a plain error, and the previous kit must not be
         // relied on.
         auto flow = ownerAt(3);
         flow->port.mutations.pushFailure(fail());
         flow->port.pendingSetups.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.rotate(); }, Phase::setupReconciliationRequired,
       QStringLiteral("The Recovery Kit change may have reached the server. Do not rely on the previous kit or close "
                      "this flow; check status again to recover the retained replacement.")},
      {"save confirmation",
       [&] {
         // The kit has to be on display before its confirmation can fail. The phase stays
         // presentingKit, because leaving it would take away a kit the owner may not have saved.
         auto flow = ownerAt(std::nullopt);
         flow->port.mutations.pushValue(recoveryTestKit(1));
         await(flow->controller.configure());
         flow->port.confirms.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.confirmDisplayedKitSaved(); }, Phase::presentingKit,
       QStringLiteral("Save confirmation could not be committed. This Recovery Kit remains visible; do not close the "
                      "flow.")},
      {"superseded kit",
       [&] {
         // Kit 1 is on display while the exception brings a status of generation 2. The controller
         // takes that status and leaves the display, so the phase is configured although the
         // confirmation failed.
         auto flow = ownerAt(std::nullopt);
         flow->port.mutations.pushValue(recoveryTestKit(1));
         await(flow->controller.configure());
         flow->port.confirms.pushFailure(AccountRecoverySetupSupersededException(recoveryTestStatus(2)));
         return flow;
       },
       [](Flow &flow) { return flow.controller.confirmDisplayedKitSaved(); }, Phase::configured,
       QStringLiteral("This displayed Recovery Kit was superseded and is invalid. Current server status was refreshed; "
                      "create or rotate again before relying on recovery.")},
      {"retained redemption read",
       [&] {
         // The failure is queued before the first start, since the start itself reads the retained
         // redemption. Without that answer another kit must not be redeemed, so the flow does not
         // reach disconnectedReady.
         auto flow = std::make_unique<Flow>(Entry::disconnectedRedemption);
         flow->port.pendingRedemptions.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.start(); }, Phase::redemptionReconciliationRequired,
       QStringLiteral("Retained recovery state could not be confirmed. Do not redeem another kit or close this flow; "
                      "check again.")},
      {"refused kit",
       [&] {
         // The redemption fails and the retained read reports nothing kept, so the kit counts as
         // refused and the flow returns to where another try is possible.
         auto flow = redemption();
         flow->port.redemptions.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.redeem(QStringLiteral("QFRK1-WRONG"), true); }, Phase::disconnectedReady,
       QStringLiteral("That Recovery Kit was not accepted. Check the code and try again.")},
      {"redemption, retained read fails",
       [&] {
         // The helper's start has already used the port's default answer for the retained read, so
         // the failure queued here meets the read that follows the failed redemption.
         auto flow = redemption();
         flow->port.redemptions.pushFailure(fail());
         flow->port.pendingRedemptions.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.redeem(QStringLiteral("QFRK1-KIT"), true); },
       Phase::redemptionReconciliationRequired,
       QStringLiteral("Recovery may have reached the server. Do not redeem a different kit or close this flow; check "
                      "the retained result again.")},
      {"finish locally",
       [&] {
         // A retained commit makes the start go straight to committedLocalSavePending. A failed
         // local save keeps that phase, so the step can be repeated for the same commit.
         auto flow = std::make_unique<Flow>(Entry::disconnectedRedemption);
         flow->port.pendingRedemptions.pushValue(std::optional<AccountRecoveryRedemptionResult>(
             AccountRecoveryCommittedLocalSavePending(QStringLiteral("commit-1"))));
         await(flow->controller.start());
         flow->port.localSaves.pushFailure(fail());
         return flow;
       },
       [](Flow &flow) { return flow.controller.finishLocalSave(); }, Phase::committedLocalSavePending,
       QStringLiteral("The server remains committed. Protected local saving is still unfinished; try Finish locally "
                      "again.")},
  };
  for (const Case &test : cases) {
    std::unique_ptr<Flow> flow = test.arrange();
    await(test.act(*flow));
    EXPECT_EQ(flow->controller.state().phase, test.phase) << test.name;
    EXPECT_EQ(flow->controller.state().errorMessage, test.error) << test.name;
    // A failed operation must also clear the busy state, or the user could not act on the message.
    EXPECT_FALSE(flow->controller.state().isBusy()) << test.name;
  }
}

// Each queued failure is used up once. The first retry reads the retained setup successfully but
// fails on the status, so the uncertainty remains. The second gets both default answers, no
// retained setup and no kit, and leaves reconciliation.
TEST(AccountRecoveryControllerTest, AStatusCheckThatFailsDuringReconciliationStaysInReconciliation) {
  auto flow = std::make_unique<Flow>(Entry::connectedHomeOwner);
  flow->port.pendingSetups.pushFailure(std::runtime_error("x"));
  await(flow->controller.start());
  ASSERT_EQ(flow->controller.state().phase, Phase::setupReconciliationRequired);
  EXPECT_FALSE(flow->controller.state().canClose());
  flow->port.statuses.pushFailure(std::runtime_error("x"));
  await(flow->controller.retry());
  EXPECT_EQ(flow->controller.state().phase, Phase::setupReconciliationRequired);
  await(flow->controller.retry());
  EXPECT_EQ(flow->controller.state().phase, Phase::notConfigured);
}

TEST(AccountRecoveryControllerTest, RedemptionChecksTheKitTextAndTakesTheRetainedOutcomeOfALostAnswer) {
  auto flow = redemption();
  AccountRecoveryController &controller = flow->controller;
  ASSERT_EQ(controller.state().phase, Phase::disconnectedReady);
  // Three texts fail before the port is called: one that is blank once trimmed, one that is a
  // character over the limit of 16384, and one with a NUL character in it.
  for (const QString &refused :
       {QStringLiteral("   "), QString(16385, QLatin1Char('a')), QStringLiteral("kit") + QChar(u'\0')}) {
    // A bad argument is thrown straight from the call instead of ending in the operation or the
    // error text, and the phase does not change.
    EXPECT_THROW(controller.redeem(refused, true), AccountRecoveryArgumentError);
    EXPECT_EQ(controller.state().phase, Phase::disconnectedReady);
  }
  EXPECT_EQ(flow->port.redemptions.calls, 0);

  // The answer was lost after the server committed: the retained commit is shown, not an error.
  flow->port.redemptions.pushFailure(std::runtime_error("lost"));
  // Queued after the start, so it answers the read that follows the lost redemption. Queued
  // earlier, the start would have taken it and gone past disconnectedReady.
  flow->port.pendingRedemptions.pushValue(std::optional<AccountRecoveryRedemptionResult>(
      AccountRecoveryCommittedLocalSavePending(QStringLiteral("commit-1"))));
  // The raw text has 16387 characters: two spaces, 16384 letters and one more space. It passes
  // because trimming comes before the length check.
  await(controller.redeem(QStringLiteral("  ") + QString(16384, QLatin1Char('a')) + QStringLiteral(" "), true));
  EXPECT_EQ(flow->port.redeemedWith->second.size(), 16384) << "trimmed text at the limit passes";
  EXPECT_TRUE(flow->port.redeemedWith->first);
  ASSERT_EQ(controller.state().phase, Phase::committedLocalSavePending);
  EXPECT_FALSE(controller.state().canClose());
  await(controller.redeem(QStringLiteral("another kit"), true));
  EXPECT_EQ(flow->port.redemptions.calls, 1) << "no second redemption over a pending commit";

  flow->port.localSaves.pushValue(recovered(3));
  await(controller.finishLocalSave());
  EXPECT_EQ(flow->port.finishedCommit, QStringLiteral("commit-1"));
  ASSERT_EQ(controller.state().phase, Phase::presentingKit);
  EXPECT_EQ(controller.state().kitPurpose, AccountRecoveryKitPurpose::recovered);
  // A recovered kit has no setup id, so this confirmation goes to the port by completion id,
  // through a different operation than after setup or rotation.
  await(controller.confirmDisplayedKitSaved());
  EXPECT_EQ(flow->port.confirmedCompletion, QStringLiteral("completion-1"));
  EXPECT_EQ(controller.state().phase, Phase::complete);
  EXPECT_EQ(controller.state().status->generation, 3);
  EXPECT_TRUE(controller.state().canClose());
}

// The entry point fixes which operations apply: an owner flow ignores redeem without calling the
// port. While an operation runs, a repeated request gets the running one back, so one tap too many
// cannot create a second kit.
TEST(AccountRecoveryControllerTest, OperationsOfTheOtherEntryPointDoNothingAndASecondRequestJoins) {
  auto owner = ownerAt(std::nullopt);
  await(owner->controller.redeem(QStringLiteral("kit"), true));
  EXPECT_EQ(owner->port.redemptions.calls, 0);
  EXPECT_EQ(owner->controller.state().phase, Phase::notConfigured);

  // The answer is held until the gate is released, which keeps the first configure open while the
  // second is requested.
  SharedOperation<> gate = owner->port.mutations.pushHeld([] { return recoveryTestKit(1); });
  const SharedOperation<> first = owner->controller.configure();
  const SharedOperation<> second = owner->controller.configure();
  EXPECT_TRUE(first.sameAs(second));
  EXPECT_TRUE(owner->controller.state().isBusy());
  gate.succeed();
  await(first);
  EXPECT_EQ(owner->port.mutations.calls, 1);
  EXPECT_EQ(owner->controller.state().phase, Phase::presentingKit);
}

TEST(AccountRecoveryControllerTest, AResultAfterDisposeIsDroppedAndNoListenerIsTold) {
  auto flow = std::make_unique<Flow>(Entry::connectedHomeOwner);
  SharedOperation<> gate = flow->port.statuses.pushHeld([] { return recoveryTestStatus(1); });
  const SharedOperation<> start = flow->controller.start();
  int told = 0;
  // Connected after the start began, so the counter covers just what happens from dispose onwards.
  QObject::connect(&flow->controller, &AccountRecoveryController::stateChanged, [&] { ++told; });
  flow->controller.dispose();
  gate.succeed();
  // The start still completes after dispose, so a caller waiting on it does not hang; its status
  // is dropped, as the empty status below shows.
  await(start);
  EXPECT_EQ(told, 0);
  EXPECT_EQ(flow->controller.state().phase, Phase::error);
  EXPECT_FALSE(flow->controller.state().status);
  await(flow->controller.start());
  EXPECT_EQ(flow->port.statuses.calls, 1) << "no second status read after dispose";
}

// These printed forms may end up in logs or failure output, so kit text, ids and messages must not
// appear in them. Generations and phases may.
TEST(AccountRecoveryControllerTest, PrintedFormsNeverShowAKitAnIdOrAMessage) {
  AccountRecoveryState state;
  state.entryPoint = Entry::disconnectedRedemption;
  state.phase = Phase::presentingKit;
  state.kit = recoveryTestKit(3, false);
  state.kitPurpose = AccountRecoveryKitPurpose::recovered;
  state.pendingCommit = QStringLiteral("commit-secret");
  state.completion = QStringLiteral("completion-secret");
  // The expected text below has no field for the error message at all, not even a redacted one.
  state.errorMessage = QStringLiteral("message-text");
  EXPECT_EQ(state.printed(),
            "AccountRecoveryState(entryPoint: AccountRecoveryEntryPoint.disconnectedRedemption, phase: "
            "AccountRecoveryPhase.presentingKit, configured: null, kit: [REDACTED], kitPurpose: "
            "AccountRecoveryKitPurpose.recovered, pendingCommit: [REDACTED], completion: [REDACTED])");
  EXPECT_EQ(recoveryTestKit(2).printed(), "AccountRecoveryKit(generation: 2, value: [REDACTED], setupId: [REDACTED])");
  EXPECT_EQ(recovered(2).printed(),
            "AccountRecoveryLocallyCompleted(invalidatedGeneration: 1, replacementKit: [REDACTED], completionId: "
            "[REDACTED])");
  EXPECT_STREQ(AccountRecoverySetupSupersededException(recoveryTestStatus(std::nullopt)).what(),
               "AccountRecoverySetupSupersededException(status: AccountRecoveryStatus(configured: false, generation: "
               "none))");
  // A replacement must be the next generation and carry no setup scope.
  EXPECT_THROW(AccountRecoveryLocallyCompleted(QStringLiteral("c"), 1, recoveryTestKit(3, false)),
               AccountRecoveryArgumentError);
  // Generation 2 rightly follows 1 here, so the setup id alone causes the refusal.
  EXPECT_THROW(AccountRecoveryLocallyCompleted(QStringLiteral("c"), 1, recoveryTestKit(2, true)),
               AccountRecoveryArgumentError);
  // The view refuses padded kit text instead of trimming it, unlike redeem, which accepts what a
  // user typed with spaces around it.
  EXPECT_THROW(AccountRecoveryKitView(QStringLiteral(" padded "), 1, testing::recoveryTestTime()),
               AccountRecoveryArgumentError);
}

}  // namespace
}  // namespace qf
