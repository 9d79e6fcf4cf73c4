// The account flows the panel hands back to the shell, over a real composition root: the Recovery
// Kit flow runs once however often it is asked for, and only a completed redemption reloads the
// account view (the account it redeemed becomes the shell's).
#include "app/application/account_flows.h"
#include "app/application/quillfence_app_runtime.h"

#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "presentation/applock/protected_navigator.h"
#include "security/local/app_lock_policy_latch.h"
#include "support/fake_local_authentication.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

// The Recovery Kit flow as a person runs it, held open until the test lets it end.
struct RecoveryScreens {
  int runs = 0;
  std::vector<AccountRecoveryEntryPoint> entryPoints;
  SharedOperation<bool> ends;
};

QCoro::Task<bool> runRecoveryScreen(RecoveryScreens *screens, AccountRecoveryEntryPoint entryPoint) {
  // Counted before the wait, so the test can see that the screen is open while its result is still
  // outstanding.
  ++screens->runs;
  screens->entryPoints.push_back(entryPoint);
  // A copy shares its outcome with the rig's operation, which the test settles to end the screen.
  const SharedOperation<bool> ends = screens->ends;
  co_return co_await ends.result();
}

// A runtime over a temporary directory and an in-memory keychain, with the recovery screen
// replaced by the held one. It counts the account controller's state changes, which is how the
// test notices a reload.
struct FlowsRig {
  FlowsRig() {
    const QString base = directory.path();
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = base;
    options.cameraHealthOnSystemBus = false;
    auto services = std::make_unique<QuillfenceServices>(
        QuillfenceConfiguration(QUrl(QStringLiteral("https://127.0.0.1:48443")), false, std::nullopt,
                                QStringLiteral("quillfence-control-plane"), QStringLiteral("quillfence-live-signaling"),
                                {}),
        std::make_unique<InMemoryKeychain>(),
        std::make_unique<IoAppLockPolicyLatch>(
            ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [base] { return base; })),
        std::move(options));
    AccountFlowScreens accountScreens;
    RecoveryScreens *held = &screens;
    // The callback passed as third argument is left unnamed and is never called, so the result of
    // the flow comes from `ends` alone.
    accountScreens.accountRecovery = [held](QPointer<ProtectedNavigator>, AccountRecoveryEntryPoint entryPoint,
                                            std::function<QCoro::Task<bool>()>) {
      return runRecoveryScreen(held, entryPoint);
    };
    runtime = std::make_unique<QuillfenceAppRuntime>(
        std::move(services),
        std::make_unique<testing::FakeLocalAuthentication>(
            std::make_shared<testing::FakeLocalAuthentication::Shared>()),
        [] { return quint64{1}; }, AccountDeletionHost{}, std::move(accountScreens));
    navigator = std::make_unique<ProtectedNavigator>(QStringLiteral("account"),
                                                     [](ProtectedNavigator &) { return new QWidget; });
    QObject::connect(&runtime->accountFlows().accountSpace(), &AccountSpaceController::stateChanged,
                     [this] { ++accountChanges; });
  }
  // The navigator goes first, then the close is awaited to its end while the members the runtime
  // uses still exist.
  ~FlowsRig() {
    navigator.reset();
    waitForTask(runtime->close());
  }

  // Members are destroyed in reverse order, so the directory and the screens, to which the
  // recovery callback holds a raw pointer, must stay declared before the runtime.
  QTemporaryDir directory;
  RecoveryScreens screens;
  std::unique_ptr<QuillfenceAppRuntime> runtime;
  std::unique_ptr<ProtectedNavigator> navigator;
  int accountChanges = 0;
};

TEST(QuillfenceAccountFlowsTest, ARecoveryAskedForTwiceRunsOnceAndOnlyARedemptionReloadsTheAccount) {
  struct Case {
    AccountRecoveryEntryPoint entryPoint;
    bool completed;
    bool reloads;
  };
  // A reload needs both conditions: the second case has the right entry point but ends with false,
  // and the third ends with true but starts from a connected home owner.
  const Case cases[] = {
      {AccountRecoveryEntryPoint::disconnectedRedemption, true, true},
      {AccountRecoveryEntryPoint::disconnectedRedemption, false, false},
      {AccountRecoveryEntryPoint::connectedHomeOwner, true, false},
  };
  for (const Case &c : cases) {
    // A fresh rig for each case, since the counts must start at zero and `ends` is settled once.
    FlowsRig rig;
    QuillfenceAccountFlows &flows = rig.runtime->accountFlows();
    QPointer<ProtectedNavigator> navigator = rig.navigator.get();
    SharedOperation<> first =
        SharedOperation<>::start([&] { return flows.openAccountRecovery(navigator, c.entryPoint); });
    // Asked for while the first flow is still open, because nothing has settled `ends` yet.
    SharedOperation<> second =
        SharedOperation<>::start([&] { return flows.openAccountRecovery(navigator, c.entryPoint); });
    ASSERT_TRUE(processUntil([&] { return rig.screens.runs == 1; }));
    rig.screens.ends.succeed(c.completed);
    // Both requests must finish, including the one that opened no screen of its own.
    waitForTask(first.result());
    waitForTask(second.result());
    // Checked again after both have ended, which also catches a second screen opened late, once
    // the first had closed.
    EXPECT_EQ(rig.screens.runs, 1);
    EXPECT_EQ(rig.screens.entryPoints, std::vector<AccountRecoveryEntryPoint>{c.entryPoint});
    // One state change or more counts as a reload, so the exact number of steps a reload takes
    // does not matter. The entry point's number and the outcome are printed on failure to tell the
    // cases apart.
    EXPECT_EQ(rig.accountChanges > 0, c.reloads) << static_cast<int>(c.entryPoint) << c.completed;
  }
}

}  // namespace
}  // namespace qf
