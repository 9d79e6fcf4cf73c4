#include "presentation/shell/adaptive_shell.h"

#include "shell_rig.h"
#include "support/screen_text.h"

#include <QAbstractButton>
#include <QDialog>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using testing::settleWidgets;
using namespace std::chrono_literals;

AccountSpaceCameraView spaceCamera(const char *id, bool ready, bool full) {
  AccountSpaceCameraView camera;
  camera.id = QString::fromLatin1(id);
  camera.name = QStringLiteral("Front door");
  camera.readiness = ready ? AccountSpaceCameraReadiness::ready : AccountSpaceCameraReadiness::unavailable;
  camera.readyLeaseObservedAt = quillfenceMonotonicNow();
  camera.readyLeaseDuration = ready ? Micros(std::chrono::minutes(2)) : Micros(0);
  camera.priorityPreemptionAvailable = full;
  if (full) {
    // Full as the server reports a Space camera: its four viewer slots taken.
    camera.viewerCapacity = 4;
    camera.activeViewerCount = 4;
    camera.availableViewerSlots = 0;
  }
  return camera;
}

struct SpaceFlowFixture {
  // The shorter refreshes of the Watch page and of a person waiting for a slot, unless a test sets them.
  explicit SpaceFlowFixture(std::chrono::milliseconds watchRefresh = std::chrono::minutes(10),
                            std::chrono::milliseconds freeSlotCheck = std::chrono::minutes(10))
      : lock(false) {
    lock.finish(lock.start([&] { return lock.controller->initialize(); }));
    account.view = true;
    AdaptiveShellServices services;
    services.watchRefreshInterval = watchRefresh;
    services.freeSlotCheckInterval = freeSlotCheck;
    services.appLock = lock.controller.get();
    services.account = &account;
    services.liveViews = &ports;
    navigator = std::make_unique<ProtectedNavigator>(QStringLiteral("navigator"), [&](ProtectedNavigator &owner) {
      shell = new AdaptiveShell(services, &owner);
      return shell;
    });
    navigator->resize(1280, 800);
    testing::showInFront(navigator.get());
  }
  AdaptiveShellController *controller() { return shell->controller(); }
  void waitForFlowEnd() {
    EXPECT_TRUE(processUntil([&] { return !controller()->liveViewRouteRunning(); }));
  }

  testing::AppLockRig lock;
  testing::FakeAccountSnapshot account;
  testing::FakeLiveViewPorts ports;
  std::unique_ptr<ProtectedNavigator> navigator;
  QPointer<AdaptiveShell> shell;
};

TEST(SpaceCameraFlowTest, AReadyCameraOpensAPrimaryFocusedSessionOwnedByItsPage) {
  SpaceFlowFixture fixture;
  fixture.account.spaceCameras = {spaceCamera("cam-1", true, false)};
  const int refreshesBefore = fixture.account.calls;
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  ASSERT_TRUE(processUntil([&] { return fixture.ports.lastDurablePage != nullptr; }));
  ASSERT_EQ(fixture.ports.requests.size(), 1u);
  const DurableViewerSessionRequest &request = fixture.ports.requests.front();
  EXPECT_EQ(request.intent, (ViewerRecoveryIntent{LiveViewerPriority::primary, ViewerLiveSessionMode::focused, false}));
  EXPECT_EQ(request.spaceId, "space-1");
  EXPECT_TRUE(request.featuresEnabled);
  EXPECT_FALSE(request.monitor);
  EXPECT_EQ(fixture.navigator->top(), fixture.ports.lastDurablePage.data());
  fixture.navigator->pop();
  fixture.waitForFlowEnd();
  settleWidgets();
  ASSERT_TRUE(processUntil([&] { return fixture.ports.ledger->disposals[QStringLiteral("session")] == 1; }));
  EXPECT_EQ(fixture.ports.ledger->disposals[QStringLiteral("session")], 1);
  EXPECT_GT(fixture.account.calls, refreshesBefore);
}

TEST(SpaceCameraFlowTest, ALapsedLeaseOrAMissingPermissionRequestsNoSession) {
  SpaceFlowFixture fixture;
  AccountSpaceCameraView lapsed = spaceCamera("cam-1", true, false);
  lapsed.readyLeaseDuration = Micros(0);
  fixture.account.spaceCameras = {lapsed};
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  fixture.waitForFlowEnd();
  EXPECT_EQ(fixture.shell->shownMessage(), "That camera is no longer ready for live view. Refresh and try again.");
  fixture.account.spaceCameras = {spaceCamera("cam-1", true, false)};
  fixture.account.permissions = {QStringLiteral("talk")};
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  fixture.waitForFlowEnd();
  EXPECT_EQ(fixture.shell->shownMessage(), "Live view is no longer authorized for that camera.");
  // This installation's own camera and unknown cameras end without a word.
  AccountSpaceCameraView own = spaceCamera("cam-2", true, false);
  own.isThisInstallation = true;
  fixture.account.spaceCameras = {own};
  fixture.account.permissions = {QStringLiteral("live_view")};
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-2"));
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-9"));
  fixture.waitForFlowEnd();
  EXPECT_TRUE(fixture.ports.requests.empty());
}

TEST(SpaceCameraFlowTest, AFullCameraAsksBeforeReplacingALowerPriorityViewer) {
  SpaceFlowFixture fixture;
  fixture.account.spaceCameras = {spaceCamera("cam-1", false, true)};
  // Keep waiting: nothing opens, the snapshot is refreshed.
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  QDialog *dialog = nullptr;
  ASSERT_TRUE(processUntil([&] {
    dialog = fixture.shell->findChild<QDialog *>("priority-preemption-dialog");
    return dialog && dialog->isVisible();
  }));
  EXPECT_TRUE(testing::visibleTexts(dialog).contains(
      "Front door already has four viewers. Continuing can end exactly one lower-priority view before opening yours. "
      "Equal-priority viewers are never replaced, and no viewer identity is shown."));
  dialog->reject();  // Escape does not close it
  EXPECT_TRUE(dialog->isVisible());
  const int refreshes = fixture.account.calls;
  dialog->findChild<QAbstractButton *>("keep-waiting-priority-preemption")->click();
  fixture.waitForFlowEnd();
  EXPECT_TRUE(fixture.ports.requests.empty());
  EXPECT_GT(fixture.account.calls, refreshes);
  settleWidgets();

  // A camera the server gives fewer slots is asked about with its own count.
  AccountSpaceCameraView small = spaceCamera("cam-1", false, true);
  small.viewerCapacity = 2;
  small.activeViewerCount = 2;
  fixture.account.spaceCameras = {small};
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  ASSERT_TRUE(processUntil([&] {
    dialog = fixture.shell->findChild<QDialog *>("priority-preemption-dialog");
    return dialog && dialog->isVisible();
  }));
  EXPECT_TRUE(testing::visibleTexts(dialog).contains(
      "Front door already has two viewers. Continuing can end exactly one lower-priority view before opening yours. "
      "Equal-priority viewers are never replaced, and no viewer identity is shown."));
  dialog->findChild<QAbstractButton *>("keep-waiting-priority-preemption")->click();
  fixture.waitForFlowEnd();
  settleWidgets();
  fixture.account.spaceCameras = {spaceCamera("cam-1", false, true)};

  // Replace and open: a primary, focused session that may pre-empt.
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  ASSERT_TRUE(processUntil([&] {
    dialog = fixture.shell->findChild<QDialog *>("priority-preemption-dialog");
    return dialog && dialog->isVisible();
  }));
  dialog->findChild<QAbstractButton *>("confirm-priority-preemption")->click();
  ASSERT_TRUE(processUntil([&] { return fixture.ports.lastDurablePage != nullptr; }));
  EXPECT_EQ(fixture.ports.requests.back().intent,
            (ViewerRecoveryIntent{LiveViewerPriority::primary, ViewerLiveSessionMode::focused, true}));
}

// "Keep waiting" waits: the person is told once a slot of the full camera is free. A tap on a card that
// cannot be opened says why and asks for the cameras again; a full camera is then waited for too.
TEST(SpaceCameraFlowTest, APersonWaitingForAFullCameraIsToldWhenASlotFrees) {
  SpaceFlowFixture fixture;
  AccountSpaceCameraView full = spaceCamera("cam-1", false, true);
  fixture.account.spaceCameras = {full};
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  QDialog *dialog = nullptr;
  ASSERT_TRUE(processUntil([&] {
    dialog = fixture.shell->findChild<QDialog *>("priority-preemption-dialog");
    return dialog && dialog->isVisible();
  }));
  dialog->findChild<QAbstractButton *>("keep-waiting-priority-preemption")->click();
  fixture.waitForFlowEnd();
  EXPECT_EQ(fixture.shell->shownMessage(),
            "All viewer slots of Front door are in use. Quillfence will say here when one is free.");
  settleWidgets();
  // Still full at the next refresh: nothing is said.
  emit fixture.account.stateChanged();
  EXPECT_EQ(fixture.shell->shownMessage(),
            "All viewer slots of Front door are in use. Quillfence will say here when one is free.");
  // A viewer leaves: the refresh that brings it tells the person, once.
  AccountSpaceCameraView freed = spaceCamera("cam-1", true, false);
  freed.availableViewerSlots = 1;
  fixture.account.spaceCameras = {freed};
  emit fixture.account.stateChanged();
  EXPECT_EQ(fixture.shell->shownMessage(), "Front door has a free viewer slot. Open it from its card.");

  // A card that cannot be opened: its reason is said and the cameras are asked for again at once.
  AccountSpaceCameraView off = spaceCamera("cam-2", false, false);
  off.availableViewerSlots = 1;
  AccountSpaceCameraView busy = spaceCamera("cam-3", false, false);
  busy.name = QStringLiteral("Hall");
  busy.availableViewerSlots = 0;
  fixture.account.spaceCameras = {off, busy};
  const int refreshes = fixture.account.calls;
  fixture.controller()->explainBlockedSpaceCamera(QStringLiteral("cam-2"),
                                                  QStringLiteral("Camera Mode must enable Wait for Space viewers."));
  EXPECT_EQ(fixture.shell->shownMessage(), "Camera Mode must enable Wait for Space viewers.");
  ASSERT_TRUE(processUntil([&] { return fixture.account.calls > refreshes; }));
  fixture.controller()->explainBlockedSpaceCamera(
      QStringLiteral("cam-3"), QStringLiteral("All viewer slots are in use. Refresh after a viewer leaves."));
  EXPECT_EQ(fixture.shell->shownMessage(),
            "All viewer slots of Hall are in use. Quillfence will say here when one is free.");
  busy = spaceCamera("cam-3", true, false);
  busy.name = QStringLiteral("Hall");
  busy.availableViewerSlots = 1;
  fixture.account.spaceCameras = {off, busy};
  emit fixture.account.stateChanged();
  EXPECT_EQ(fixture.shell->shownMessage(), "Hall has a free viewer slot. Open it from its card.");
  EXPECT_TRUE(fixture.ports.requests.empty());
}

// A person waiting for a full camera is told within seconds: while it waits the shell asks for the
// cameras on the short waiting period, not only on the half-minute refresh. The freed camera's card
// keeps saying a slot is free until it is opened from it, or until the camera is full again; and the
// Watch page in front follows the server on its own shorter period, which stops on other pages.
TEST(SpaceCameraFlowTest, AWaitingPersonIsToldWithinSecondsAndTheFreedCardStaysSaidUntilOpened) {
  SpaceFlowFixture fixture(std::chrono::minutes(10), 50ms);
  AccountSpaceCameraView full = spaceCamera("cam-1", false, false);
  full.viewerCapacity = 4;
  full.activeViewerCount = 4;
  full.availableViewerSlots = 0;
  fixture.account.spaceCameras = {full};
  fixture.controller()->explainBlockedSpaceCamera(
      QStringLiteral("cam-1"), QStringLiteral("All viewer slots are in use. Refresh after a viewer leaves."));
  EXPECT_TRUE(fixture.controller()->slotWatch().waitingIds().contains(QStringLiteral("cam-1")));
  EXPECT_TRUE(fixture.controller()->watchRefreshRunning());
  // Asked for again and again while it waits, with nothing else asking.
  const int asked = fixture.account.calls;
  ASSERT_TRUE(processUntil([&] { return fixture.account.calls >= asked + 3; }));

  AccountSpaceCameraView freed = spaceCamera("cam-1", true, false);
  freed.availableViewerSlots = 1;
  fixture.account.spaceCameras = {freed};
  emit fixture.account.stateChanged();
  EXPECT_EQ(fixture.shell->shownMessage(), "Front door has a free viewer slot. Open it from its card.");
  EXPECT_TRUE(fixture.controller()->slotWatch().empty());
  EXPECT_TRUE(fixture.controller()->slotWatch().freedIds().contains(QStringLiteral("cam-1")));
  // Nothing waited for and the Watch period long: the short refresh is not on the waiting period.
  emit fixture.account.stateChanged();
  EXPECT_TRUE(fixture.controller()->slotWatch().freedIds().contains(QStringLiteral("cam-1")));
  // Full again before it was opened: the card no longer says it is free.
  fixture.account.spaceCameras = {full};
  emit fixture.account.stateChanged();
  EXPECT_TRUE(fixture.controller()->slotWatch().freedIds().isEmpty());

  // Waited for and freed once more, then opened from its card: what the card said is seen.
  fixture.controller()->explainBlockedSpaceCamera(QStringLiteral("cam-1"), QString());
  fixture.account.spaceCameras = {freed};
  emit fixture.account.stateChanged();
  ASSERT_TRUE(fixture.controller()->slotWatch().freedIds().contains(QStringLiteral("cam-1")));
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  EXPECT_TRUE(fixture.controller()->slotWatch().freedIds().isEmpty());
  ASSERT_TRUE(processUntil([&] { return fixture.ports.lastDurablePage != nullptr; }));
  fixture.navigator->pop();
  fixture.waitForFlowEnd();
}

TEST(SpaceCameraFlowTest, TheWatchPageInFrontFollowsTheServerOnItsShorterPeriod) {
  SpaceFlowFixture fixture(50ms);
  ASSERT_EQ(fixture.controller()->state().selectedIndex, 0);
  // The role question is no Watch page.
  EXPECT_FALSE(fixture.controller()->watchRefreshRunning());
  fixture.controller()->chooseViewerRole();
  ASSERT_TRUE(processUntil([&] { return fixture.controller()->state().viewerRoleChosen; }));
  EXPECT_TRUE(fixture.controller()->watchRefreshRunning());
  const int asked = fixture.account.calls;
  ASSERT_TRUE(processUntil([&] { return fixture.account.calls >= asked + 3; }));
  // Another destination: only the half-minute refresh runs.
  fixture.controller()->selectDestination(3);
  EXPECT_FALSE(fixture.controller()->watchRefreshRunning());
  fixture.controller()->selectDestination(0);
  EXPECT_TRUE(fixture.controller()->watchRefreshRunning());
  fixture.controller()->handleLifecycle(Qt::ApplicationHidden);
  EXPECT_FALSE(fixture.controller()->watchRefreshRunning());
}

// A server slow to answer: the short refresh still waiting for its answer is the only one asked for,
// however many of its periods pass, so that slow answers neither pile up nor come back out of order.
TEST(SpaceCameraFlowTest, AShortRefreshNotYetAnsweredIsNotAskedForAgain) {
  SpaceFlowFixture fixture(50ms);
  fixture.controller()->chooseViewerRole();
  ASSERT_TRUE(processUntil([&] { return fixture.controller()->state().viewerRoleChosen; }));
  ASSERT_TRUE(processUntil([&] { return fixture.account.calls >= 2; }));
  fixture.account.hold = SharedOperation<>();
  const int asked = fixture.account.calls;
  ASSERT_TRUE(processUntil([&] { return fixture.account.calls > asked; }));
  const int held = fixture.account.calls;
  EXPECT_FALSE(processUntil([&] { return fixture.account.calls > held; }, 500ms));
  // Answered: the next period asks again.
  fixture.account.hold->succeed();
  fixture.account.hold.reset();
  EXPECT_TRUE(processUntil([&] { return fixture.account.calls > held; }));
}

TEST(SpaceCameraFlowTest, AnAnswerGivenAfterLeavingTheForegroundStartsNoSession) {
  SpaceFlowFixture fixture;
  fixture.account.spaceCameras = {spaceCamera("cam-1", false, true)};
  std::optional<SharedOperation<bool>> answer;
  fixture.controller()->setPreemptionPrompt([&](const AccountSpaceCameraView &) {
    answer = SharedOperation<bool>();
    return answer->result();
  });
  fixture.controller()->openAuthorizedCamera(QStringLiteral("cam-1"));
  ASSERT_TRUE(processUntil([&] { return answer.has_value(); }));
  fixture.controller()->handleLifecycle(Qt::ApplicationHidden);
  fixture.controller()->handleLifecycle(Qt::ApplicationActive);
  answer->succeed(true);
  fixture.waitForFlowEnd();
  EXPECT_TRUE(fixture.ports.requests.empty());
  EXPECT_EQ(fixture.shell->shownMessage(), "");
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

TEST(MonitorWallFlowTest, OnlyTwoToFourDistinctReadyCamerasWithoutSavedSessionsOpenTheWall) {
  struct Case {
    const char *name;
    QStringList selection;
    QStringList saved;
    bool opens;
  };
  const std::vector<Case> cases{
      {"one camera", {"a"}, {}, false},
      {"five cameras", {"a", "b", "c", "d", "e"}, {}, false},
      {"the same camera twice", {"a", "a"}, {}, false},
      {"a camera that is not ready", {"a", "lapsed"}, {}, false},
      {"a camera with a saved session", {"a", "b"}, {"b"}, false},
      {"two ready cameras", {"a", "b"}, {}, true},
      {"four ready cameras", {"a", "b", "c", "d"}, {}, true},
  };
  for (const Case &c : cases) {
    SpaceFlowFixture fixture;
    for (const char *id : {"a", "b", "c", "d", "e"})
      fixture.account.spaceCameras.push_back(spaceCamera(id, true, false));
    fixture.account.spaceCameras.push_back(spaceCamera("lapsed", false, false));
    fixture.ports.savedRecoveries = c.saved;
    fixture.controller()->openMonitorWall(c.selection);
    if (c.opens) {
      ASSERT_TRUE(processUntil([&] { return fixture.ports.lastMonitorPage != nullptr; })) << c.name;
      ASSERT_NE(fixture.ports.monitorWall, nullptr);
      EXPECT_EQ(static_cast<qsizetype>(fixture.ports.monitorWall->cameras.size()), c.selection.size()) << c.name;
      EXPECT_EQ(fixture.ports.probes, c.selection) << c.name;
      EXPECT_EQ(fixture.ports.probedIntents.front(),
                (ViewerRecoveryIntent{LiveViewerPriority::background, ViewerLiveSessionMode::monitor, false}));
      // The wall's sessions are background monitor sessions with every feature off.
      const DurableViewerSessionRequest request = fixture.ports.monitorWall->sessionRequest(QStringLiteral("a"));
      EXPECT_EQ(request.cameraId, "a");
      EXPECT_EQ(request.spaceId, fixture.ports.monitorWall->spaceId);
      EXPECT_EQ(request.intent,
                (ViewerRecoveryIntent{LiveViewerPriority::background, ViewerLiveSessionMode::monitor, false}));
      EXPECT_TRUE(request.monitor);
      EXPECT_FALSE(request.featuresEnabled);
      EXPECT_FALSE(request.requireRecovery);
      fixture.navigator->pop();
      fixture.waitForFlowEnd();
    } else {
      fixture.waitForFlowEnd();
      EXPECT_EQ(fixture.ports.lastMonitorPage, nullptr) << c.name;
      EXPECT_EQ(fixture.shell->shownMessage(),
                "Monitor wall could not start. Refresh and choose two to four ready cameras.")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

TEST(ViewerRecoveryFlowTest, ASavedSessionResumesWithItsOwnIntentAndNeverAsksToPreempt) {
  SpaceFlowFixture fixture;
  fixture.account.spaceCameras = {spaceCamera("cam-1", false, true)};
  fixture.controller()->openViewerRecovery(QStringLiteral("cam-1"));
  fixture.waitForFlowEnd();
  EXPECT_EQ(fixture.shell->shownMessage(), "That saved live-session recovery is already clear.");
  EXPECT_TRUE(fixture.ports.requests.empty());

  const ViewerRecoveryIntent saved{LiveViewerPriority::standard, ViewerLiveSessionMode::focused, true};
  fixture.ports.savedIntent = saved;
  fixture.controller()->openViewerRecovery(QStringLiteral("cam-1"));
  ASSERT_TRUE(processUntil([&] { return fixture.ports.lastDurablePage != nullptr; }));
  EXPECT_EQ(fixture.shell->findChild<QDialog *>("priority-preemption-dialog"), nullptr);
  ASSERT_EQ(fixture.ports.requests.size(), 1u);
  EXPECT_EQ(fixture.ports.requests.front().intent, saved);
  EXPECT_TRUE(fixture.ports.requests.front().requireRecovery);
  fixture.navigator->pop();
  fixture.waitForFlowEnd();

  fixture.ports.failRecoveryLookup = true;
  fixture.controller()->openViewerRecovery(QStringLiteral("cam-1"));
  fixture.waitForFlowEnd();
  EXPECT_EQ(fixture.shell->shownMessage(), "Saved live-session recovery could not be opened.");
}

}  // namespace
}  // namespace qf
