/*
 * Checks when a shell does its foreground work, who disposes of a live view, and what happens to
 * the shell when App Lock closes over it. The first tests drive a bare AdaptiveShellController
 * with hand-fed lifecycle events and count the account refreshes that follow. The flow tests put a
 * real AdaptiveShell in a navigator over fake ports, so that a camera can be opened, interrupted
 * or refused and the disposals counted afterwards. The last test runs the whole App Lock gate. App
 * Lock has to finish initializing before a bare controller or the flow fixture's shell is built,
 * and since the work is asynchronous, the tests wait on conditions with processUntil.
 */
#include "presentation/shell/adaptive_shell_controller.h"

#include "presentation/applock/app_lock_gate.h"
#include "shell_rig.h"
#include "support/fake_privacy_cover.h"
#include "support/screen_text.h"

#include <QAbstractButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using testing::settleWidgets;
using namespace std::chrono_literals;

// The generation grows with an event that leaves the work stopped and stays put on one that leaves
// it running: Inactive keeps 0, Hidden gives 1, Active while locked gives 2, and Active after
// unlocking keeps 2.
TEST(AdaptiveShellLifecycleTest, ForegroundWorkRunsOnlyWhileResumedAndUnlocked) {
  testing::AppLockRig lock(true);
  auto initializing = lock.start([&] { return lock.controller->initialize(); });
  ASSERT_TRUE(processUntil([&] { return lock.authentication->promptOpen(); }));
  // The answer has to come before finish, because initialize is still waiting on the open prompt.
  lock.authentication->answer(true);
  lock.finish(initializing);
  testing::FakeAccountSnapshot account;
  AdaptiveShellServices services;
  services.appLock = lock.controller.get();
  services.account = &account;
  AdaptiveShellController shell(services);
  EXPECT_TRUE(shell.foregroundWorkRunning());
  ASSERT_TRUE(processUntil([&] { return account.calls == 1; }));

  // A shown window without the focus still counts as resumed on the desktop.
  shell.handleLifecycle(Qt::ApplicationInactive);
  EXPECT_TRUE(shell.foregroundWorkRunning());
  EXPECT_EQ(shell.liveRouteGeneration(), 0u);
  shell.handleLifecycle(Qt::ApplicationHidden);
  EXPECT_FALSE(shell.foregroundWorkRunning());
  EXPECT_EQ(shell.liveRouteGeneration(), 1u);
  // App Lock closes before the shell hears of the resume; in the other order the shell would find
  // it open and start working again.
  lock.controller->handleInactive();
  // Resumed while App Lock is closed: still stopped.
  shell.handleLifecycle(Qt::ApplicationActive);
  EXPECT_FALSE(shell.foregroundWorkRunning());
  EXPECT_EQ(shell.liveRouteGeneration(), 2u);
  auto resuming = lock.start([&] { return lock.controller->handleResumed(); });
  ASSERT_TRUE(processUntil([&] { return lock.authentication->promptOpen(); }));
  lock.authentication->answer(true);
  lock.finish(resuming);
  // Taken after the unlock, so the wait below measures the one refresh that follows the resume.
  const int before = account.calls;
  shell.handleLifecycle(Qt::ApplicationActive);
  EXPECT_TRUE(shell.foregroundWorkRunning());
  ASSERT_TRUE(processUntil([&] { return account.calls == before + 1; }));
  EXPECT_EQ(shell.liveRouteGeneration(), 2u);
}

TEST(AdaptiveShellLifecycleTest, TicksDuringOneSlowRefreshStartOneRefresh) {
  testing::AppLockRig lock(false);
  lock.finish(lock.start([&] { return lock.controller->initialize(); }));
  testing::FakeAccountSnapshot account;
  // The first refresh waits on this operation, so it is still running when the next ticks arrive.
  account.hold = SharedOperation<>();
  AdaptiveShellServices services;
  services.appLock = lock.controller.get();
  services.account = &account;
  services.accountSnapshotRefreshInterval = 10ms;
  AdaptiveShellController shell(services);
  // Several periods pass while the first refresh is held.
  QEventLoop wait;
  // At 10 ms a period, 80 ms leaves room for about eight ticks, yet the count has to stay at 1.
  QTimer::singleShot(80, &wait, &QEventLoop::quit);
  wait.exec();
  EXPECT_EQ(account.calls, 1);
  account.hold->succeed();
  // Emptied once the held refresh is released, so later refreshes have nothing to wait for and a
  // following tick can bring the count to 2.
  account.hold.reset();
  ASSERT_TRUE(processUntil([&] { return account.calls >= 2; }));
  shell.dispose();
  EXPECT_FALSE(shell.foregroundWorkRunning());
}

// A shell inside its navigator, as the App Lock gate builds it.
struct FlowFixture {
  FlowFixture() : lock(false) {
    lock.finish(lock.start([&] { return lock.controller->initialize(); }));
    AdaptiveShellServices services;
    services.appLock = lock.controller.get();
    services.pairedDevices = &devices;
    services.liveViews = &ports;
    // The builder reads the local services by reference, so it may run only while this constructor
    // does.
    navigator = std::make_unique<ProtectedNavigator>(QStringLiteral("navigator"), [&](ProtectedNavigator &owner) {
      shell = new AdaptiveShell(services, &owner);
      return shell;
    });
    navigator->resize(1280, 800);
    testing::showInFront(navigator.get());
    // Waiting for the first device refresh gives tests a steady count to compare against. It is an
    // EXPECT because a fatal ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(processUntil([&] { return devices.refreshes >= 1; }));
  }
  AdaptiveShellController *controller() { return shell->controller(); }
  int disposals(const char *name) { return ports.ledger->disposals[QString::fromLatin1(name)]; }

  // Members are destroyed in reverse order, so the navigator and its shell go before the lock,
  // devices and ports that the shell's services point to. Keep the navigator declared after them.
  testing::AppLockRig lock;
  testing::FakePairedDevices devices;
  testing::FakeLiveViewPorts ports;
  std::unique_ptr<ProtectedNavigator> navigator;
  QPointer<AdaptiveShell> shell;
};

TEST(AdaptiveShellFlowTest, ThePushedPageOwnsTheLiveViewAndIsTheOnlyOneToDisposeIt) {
  FlowFixture fixture;
  ASSERT_TRUE(QGuiApplication::applicationState() == Qt::ApplicationActive);
  fixture.controller()->openPairedCamera(testing::viewerLink("pair-0123456789abcdef"));
  ASSERT_TRUE(processUntil([&] { return fixture.ports.lastPage != nullptr; }));
  EXPECT_EQ(fixture.navigator->top(), fixture.ports.lastPage.data());
  // The title shows only the first ten characters of the pairing id: pair-0123456789abcdef becomes
  // pair-01234.
  EXPECT_EQ(fixture.ports.lastPage->text(), "Paired camera pair-01234");
  // Picture-in-picture only with App Lock off, as here.
  EXPECT_TRUE(fixture.ports.lastPage->handOver().pictureInPictureAllowed);
  EXPECT_FALSE(fixture.ports.lastPage->handOver().appLockEnabled);
  EXPECT_TRUE(fixture.controller()->liveViewRouteRunning());
  // A second tap while the flow runs is ignored.
  EXPECT_FALSE(fixture.controller()->launchLiveViewRoute([](quint64) -> QCoro::Task<> { co_return; }));

  fixture.navigator->pop();
  // The flow lasts as long as its page: it was still running with the page on top, and ends only
  // after the pop.
  ASSERT_TRUE(processUntil([&] { return !fixture.controller()->liveViewRouteRunning(); }));
  settleWidgets();
  EXPECT_EQ(fixture.disposals("peer"), 1);
  EXPECT_EQ(fixture.disposals("capture"), 1);
}

TEST(AdaptiveShellFlowTest, APageThatCannotBeShownDisposesWhatItTookAndTheFlowNothingMore) {
  FlowFixture fixture;
  // With no navigator the finished page has nowhere to go, so the flow ends with a message. One
  // disposal each shows that page and flow do not both clean up.
  fixture.controller()->setNavigator([] { return nullptr; });
  fixture.controller()->openPairedCamera(testing::viewerLink("pair-0123456789abcdef"));
  ASSERT_TRUE(processUntil([&] { return !fixture.controller()->liveViewRouteRunning(); }));
  settleWidgets();
  ASSERT_TRUE(processUntil([&] { return fixture.disposals("peer") == 1; }));
  EXPECT_EQ(fixture.disposals("peer"), 1);
  EXPECT_EQ(fixture.disposals("capture"), 1);
  EXPECT_EQ(fixture.shell->shownMessage(), "The protected live viewer could not be opened.");
}

TEST(AdaptiveShellFlowTest, LeavingTheForegroundDuringTheFlowStopsItSilently) {
  FlowFixture fixture;
  // Holds the flow at the capture service, the step before the peer, so the shell can be hidden
  // midway.
  fixture.ports.captureHold = SharedOperation<>();
  fixture.controller()->openPairedCamera(testing::viewerLink("pair-0123456789abcdef"));
  ASSERT_TRUE(fixture.controller()->liveViewRouteRunning());
  fixture.controller()->handleLifecycle(Qt::ApplicationHidden);
  fixture.ports.captureHold->succeed();
  ASSERT_TRUE(processUntil([&] { return !fixture.controller()->liveViewRouteRunning(); }));
  EXPECT_EQ(fixture.ports.peers, 0);
  // The capture service arrived after the flow had been stopped and no page was there to take it,
  // yet it is still disposed of once.
  EXPECT_EQ(fixture.disposals("capture"), 1);
  EXPECT_EQ(fixture.navigator->pushedCount(), 0);
  EXPECT_EQ(fixture.shell->shownMessage(), "");
}

TEST(AdaptiveShellFlowTest, AnExpiredLinkRefreshesTheRegistryAndSaysSo) {
  FlowFixture fixture;
  const int before = fixture.devices.refreshes;
  // A lifetime of minus one second makes the link expired from the start.
  fixture.controller()->openPairedCamera(testing::viewerLink("pair-expired", -1s));
  ASSERT_TRUE(processUntil([&] { return !fixture.controller()->liveViewRouteRunning(); }));
  EXPECT_EQ(fixture.devices.refreshes, before + 1);
  EXPECT_EQ(fixture.shell->shownMessage(), "This protected camera link expired.");
  EXPECT_EQ(fixture.ports.peers, 0);
  // A capture service that cannot start leaves the live view without captures.
  fixture.ports.failCapture = true;
  // This can start only because the expired flow was waited out above; a launch during a running
  // flow is refused.
  fixture.controller()->openPairedCamera(testing::viewerLink("pair-0123456789abcdef"));
  ASSERT_TRUE(processUntil([&] { return fixture.ports.lastPage != nullptr; }));
  EXPECT_EQ(fixture.ports.lastPage->handOver().captureService, nullptr);
  EXPECT_NE(fixture.ports.lastPage->handOver().livePeer, nullptr);
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// The whole frame as the application builds it: the App Lock gate with the shell inside.
TEST(AdaptiveShellGateTest, TurningAppLockOnFromSettingsPromptsOverTheWindowAndRebuildsTheShell) {
  testing::AppLockRig lock(false);
  testing::FakePrivacyCover cover;
  testing::FakeFrameScheduler scheduler;
  QPointer<AdaptiveShell> shell;
  // Declared after the lock, cover, scheduler and shell pointer, which it or its builder uses, so
  // it is destroyed before them.
  AppLockGate gate(
      lock.controller.get(),
      [&](ProtectedNavigator &navigator) {
        AdaptiveShellServices services;
        services.appLock = lock.controller.get();
        shell = new AdaptiveShell(services, &navigator);
        return shell.data();
      },
      &cover, &scheduler);
  testing::useDarkTheme(&gate);
  gate.resize(1280, 860);
  gate.show();
  gate.handleLifecycleState(Qt::ApplicationActive);
  scheduler.finishFrame();
  ASSERT_TRUE(processUntil([&] { return shell != nullptr; }));
  // The builder overwrites shell on a rebuild, so this second pointer keeps following the old one
  // and turns null when that is deleted.
  QPointer<AdaptiveShell> first = shell;
  shell->findChild<QAbstractButton *>("choose-viewer-role")->click();
  ASSERT_TRUE(processUntil([&] { return shell->controller()->state().viewerRoleChosen; }));
  shell->controller()->selectDestination(4);
  settleWidgets();
  auto *toggle = shell->findChild<QAbstractButton *>("app-lock-enabled-switch");
  ASSERT_NE(toggle, nullptr);
  // findChild also finds widgets on pages that are not in front, so visibility is checked up to
  // the gate.
  ASSERT_TRUE(toggle->isVisibleTo(&gate));
  toggle->click();
  ASSERT_TRUE(processUntil([&] { return lock.authentication->promptOpen(); }));
  settleWidgets();
  // The old shell is gone while the prompt is still open, and toggle went with it, so it must not
  // be used from here on.
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(testing::screenshotShowsText(&gate, "Confirm it’s you"));
  lock.authentication->answer(true);
  ASSERT_TRUE(processUntil([&] { return lock.controller->state().phase == AppLockPhase::unlocked; }));
  settleWidgets();
  // A new shell, starting again at the role choice.
  ASSERT_NE(shell, nullptr);
  EXPECT_NE(shell.data(), first.data());
  EXPECT_FALSE(shell->controller()->state().viewerRoleChosen);
  EXPECT_TRUE(testing::screenshotShowsText(&gate, "How will you use this device?"));
  EXPECT_EQ(*lock.latch, AppLockPolicyLatchState::enabled);
}

}  // namespace
}  // namespace qf
