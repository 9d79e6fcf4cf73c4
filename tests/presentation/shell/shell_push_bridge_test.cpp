// A notification tap through the scripted native layer, the activation coordinator and the bridge to
// a real shell: nothing opens before the gate does; then the shell checks the tap's account and Space
// against its own and brings Events to the front, also from the role screen.
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"

#include "push/scripted_native_push_layer.h"
#include "shell_rig.h"
#include "support/test_helpers.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace qf {
namespace {

const QString kAccount = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString kSpace = QStringLiteral("AgICAgICAgICAgICAgICAg");
const QString kOtherSpace = QStringLiteral("AwMDAwMDAwMDAwMDAwMDAw");

AccountSession session(const QString &space) {
  const std::string token(43, 'A');
  return AccountSession(SecretBytes(token.begin(), token.end()), 1, kAccount, QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ"),
                        QDateTime::currentMSecsSinceEpoch() + 3'600'000, space);
}

Json tap(char n) {
  return Json{{"v", 1},
              {"kind", "motion_alert_available"},
              {"notificationId", PushNotificationId(QByteArray(16, n)).text().toStdString()}};
}

struct PushShellFixture {
  PushShellFixture() : lock(false) {
    lock.finish(lock.start([&] { return lock.controller->initialize(); }));
    account.view = true;
    account.account = kAccount;
    account.space = kSpace;
    AdaptiveShellServices services;
    services.appLock = lock.controller.get();
    services.account = &account;
    services.pushBridge = &bridge;
    shell = std::make_unique<AdaptiveShell>(std::move(services), nullptr);
    shell->resize(1280, 860);
    shell->show();
    waitForTask(activation.start());
  }
  ~PushShellFixture() {
    shell.reset();
    waitForTask(activation.close());
    waitForTask(port.close());
  }
  void send(char n) {
    native->activationEvents()->send(tap(n));
    testing::settleWidgets();
  }
  const AdaptiveShellState &state() const { return shell->controller()->state(); }

  testing::AppLockRig lock;
  testing::FakeAccountSnapshot account;
  std::shared_ptr<testing::ScriptedNativePushLayer> native = std::make_shared<testing::ScriptedNativePushLayer>();
  MethodChannelPlatformPushPort port{native};
  PushActivationCoordinator activation{port, [this](PushEventsNavigation) { return bridge.openEvents(); },
                                       [this](AccountSession s) { return bridge.refreshAuthorizedFeeds(std::move(s)); },
                                       [] { return []() -> QCoro::Task<> { co_return; }(); }};
  PushShellBridge bridge{[this] { activation.retryPending(); }};
  std::unique_ptr<AdaptiveShell> shell;
};

TEST(ShellPushBridgeTest, ATapOpensEventsOnlyOnceTheGateOpens) {
  PushShellFixture fixture;
  ASSERT_TRUE(fixture.bridge.isAttached());
  EXPECT_FALSE(fixture.state().viewerRoleChosen);

  fixture.send(1);
  fixture.activation.updateGate(session(kSpace), false);
  testing::settleWidgets();
  EXPECT_FALSE(fixture.state().viewerRoleChosen);  // locked: the tap waits
  EXPECT_EQ(fixture.activation.pendingCount(), 1u);

  fixture.activation.updateGate(session(kSpace), true);
  ASSERT_TRUE(testing::processUntil([&] { return fixture.activation.pendingCount() == 0; }));
  EXPECT_TRUE(fixture.state().viewerRoleChosen);  // a tap makes this device a viewer
  EXPECT_EQ(fixture.state().selectedIndex, kShellEventsIndex);
}

TEST(ShellPushBridgeTest, ATapForAnotherSpaceDoesNotOpenEvents) {
  PushShellFixture fixture;
  fixture.shell->controller()->chooseViewerRole();
  ASSERT_TRUE(testing::processUntil([&] { return fixture.state().viewerRoleChosen; }));
  fixture.shell->controller()->selectDestination(0);
  fixture.activation.updateGate(session(kOtherSpace), true);
  fixture.send(2);
  testing::settleWidgets();
  EXPECT_EQ(fixture.state().selectedIndex, 0);
  EXPECT_EQ(fixture.activation.pendingCount(), 1u);  // kept for a retry while the scope holds
  fixture.shell.reset();
  EXPECT_FALSE(fixture.bridge.isAttached());
}

}  // namespace
}  // namespace qf
