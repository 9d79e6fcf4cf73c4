// The application object over real composition roots (in-memory keychains, a temporary directory),
// real App Lock and shell widgets on the offscreen platform, and logind's signals from a stand-in on
// a private D-Bus bus.
#include "app/application/quillfence_app.h"
#include "app/application/members_flows.h"
#include "app/application/quillfence_app_runtime.h"
#include "presentation/members/camera_playback_policy_controller.h"
#include "presentation/shell/adaptive_shell_controller.h"

#include "support/fake_logind.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "app/startup/quillfence_window.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "core/async/wait_for_task.h"
#include "media/recording/media_producer_registry.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "platform/keychain/in_memory_keychain.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/app_lock_gate.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/common/icon_source.h"
#include "presentation/common/progress_ring.h"
#include "presentation/role/device_role_screen.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/local/app_lock_preferences_vault.h"
#include "support/fake_local_authentication.h"
#include "support/screen_text.h"
#include "support/test_bytes.h"
#include "support/test_helpers.h"
#include "platform/keep_awake/fake_desktop_services.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

// An https loopback origin with the second argument false is the pairing for which the last test
// finds an authentication origin; the same address over http with true has none.
QuillfenceConfiguration appConfiguration() {
  return QuillfenceConfiguration(QUrl(QStringLiteral("https://127.0.0.1:48443")), false, std::nullopt,
                                 QStringLiteral("quillfence-control-plane"),
                                 QStringLiteral("quillfence-live-signaling"), {});
}

// Roots over one installation's directory, each with a keychain of its own the test can read.
struct Installation {
  // Each call makes a fresh root with an empty keychain over the same directory, so files such as
  // the deletion marker carry over from one root to the next while keychain items do not. That is
  // what lets a test leave a marker with one root and watch the application finish the work with
  // another.
  std::unique_ptr<QuillfenceServices> build() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // The raw pointer is taken before ownership moves into the root, so it is valid only as long
    // as that root lives.
    keychains.push_back(keychain.get());
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory.path();
    options.cameraHealthOnSystemBus = false;
    const QString base = directory.path();
    // The folder is resolved when the root asks for it. The default makes it first; a test's own
    // function is used as it stands and nothing is created, which lets a test hand over a path
    // that cannot be a folder.
    options.cloudPlaybackCacheDirectory = cacheDirectory ? cacheDirectory : [base] {
      QDir().mkpath(base + QStringLiteral("/cache"));
      return base + QStringLiteral("/cache");
    };
    // The count goes up before the root is constructed and includes the one a test builds itself:
    // 1 at the end means the runtime was never replaced, 2 means one replacement.
    ++built;
    return std::make_unique<QuillfenceServices>(appConfiguration(), std::move(keychain),
                                                std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                    kAppLockPolicyLatchPath, [base] { return base; })),
                                                std::move(options));
  }

  // Tests read this file's existence as the state of a deletion: markCommitted() leaves it behind,
  // and a finished clean-up has removed it.
  QString markerPath() const {
    return directory.path() + "/" + QString::fromLatin1(AccountDeletionLocalCleanup::kMarkerName);
  }

  QTemporaryDir directory;
  // In build order, so index 0 is the keychain of the root the test built first.
  std::vector<InMemoryKeychain *> keychains;
  int built = 0;
  // Where the roots cache cloud clips; "cache" inside the directory unless set.
  std::function<QString()> cacheDirectory;
};

// Without a factory the application has no way to make a second runtime, and a finished deletion
// ends in runtimeReplacementUnavailable. A test that wants to read the prompts passes its own
// authentication state; otherwise a private one is made.
QuillfenceApp::Options appOptions(Installation *installation, bool withFactory,
                                  std::shared_ptr<testing::FakeLocalAuthentication::Shared> authentication = {}) {
  QuillfenceApp::Options options;
  // The factory holds a plain pointer, so the Installation must outlive the application; the tests
  // declare it first.
  if (withFactory) options.servicesFactory = [installation] { return installation->build(); };
  if (!authentication) authentication = std::make_shared<testing::FakeLocalAuthentication::Shared>();
  // Each authentication object made here works on the same shared state, so what a test reads
  // there covers every runtime of the application.
  options.authentication = [authentication] {
    return std::make_unique<testing::FakeLocalAuthentication>(authentication);
  };
  // No session bus here: the monitor watches nothing and reports nothing.
  options.sessionLifecycle = [] {
    return std::make_unique<SessionLifecycleMonitor>(QDBusConnection(QStringLiteral("quillfence-no-logind")));
  };
  options.watchConnectivity = false;
  return options;
}

// Runs the event loop until the asynchronous disposal has ended, so checks after it see a settled
// application and the destructor finds no disposal halfway.
void disposeApp(QuillfenceApp &app) { waitForTask(app.dispose()); }

// The count rises before the operation succeeds, so whoever waits on the operation already sees
// it. The operation is taken by value because a coroutine's frame must own what it uses; the
// counter is only pointed at and has to outlive the root.
QCoro::Task<> countRelease(int *releases, SharedOperation<> released) {
  ++*releases;
  released.succeed();
  co_return;
}

// Both parameters are copies held in the coroutine's frame. The log is shared because the test
// reads it after the keychain that wrote to it has been destroyed along with its root.
QCoro::Task<> noteKeychainCall(std::shared_ptr<std::vector<KeychainOperation>> log, KeychainCall call) {
  log->push_back(call.operation);
  co_return;
}

// Start-up is asynchronous, so the test waits for each stage in turn: the runtime, App Lock's
// content, the uncovered role screen, then the push gate. Looking for a later stage's widgets too
// early would find nothing.
TEST(QuillfenceAppTest, AStartWithNothingPendingShowsTheRoleScreenBehindAppLockAndOpensThePushGate) {
  Installation installation;
  QuillfenceApp app(installation.build(), appOptions(&installation, true));
  app.start();
  app.show();
  EXPECT_EQ(app.window()->windowTitle(), "Quillfence");
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady(); }));
  // The protected navigator is null while App Lock withholds content, so the role screen is looked
  // up only once it exists.
  ASSERT_TRUE(processUntil([&] { return app.appLockGate() && app.appLockGate()->protectedNavigator(); }));
  auto *role = app.window()->findChild<DeviceRoleScreen *>("device-role-screen");
  ASSERT_NE(role, nullptr);
  // A widget can be visible to Qt and still lie under the privacy cover, so both conditions are
  // awaited before the texts are read.
  ASSERT_TRUE(processUntil([&] { return role->isVisible() && !app.window()->privacyCover()->isCovered(); }));
  const QStringList texts = testing::visibleTexts(app.window());
  EXPECT_TRUE(texts.contains("How will you use this device?"));
  EXPECT_NE(app.window()->findChild<QWidget *>(DeviceRoleScreen::kCameraKey), nullptr);
  EXPECT_NE(app.window()->findChild<QWidget *>(DeviceRoleScreen::kViewerKey), nullptr);
  // App Lock is off on a fresh installation: the gate opens, and says push cannot be delivered here.
  ASSERT_TRUE(processUntil([&] { return app.pushGate().open; }));
  EXPECT_FALSE(app.pushGate().pushSupported);
  EXPECT_FALSE(app.pushGate().accountId);
  // The single build is the test's own: with no marker on disk the factory is not called.
  EXPECT_EQ(installation.built, 1);
  // A viewer without any link lands in pairing, over the shell and inside the protected navigator.
  auto *viewerCard = app.window()->findChild<QAbstractButton *>(DeviceRoleScreen::kViewerKey);
  ASSERT_NE(viewerCard, nullptr);
  viewerCard->click();
  ASSERT_TRUE(processUntil([&] {
    auto *pairing = app.window()->findChild<QWidget *>("pair-viewer-screen");
    return pairing && pairing->isVisible() && ProtectedNavigator::of(pairing) != nullptr;
  }));
  disposeApp(app);
  EXPECT_TRUE(app.services()->isDisposed());
  // The controller may already be gone or may remain in its disposed state; either is a finished
  // disposal. The root, by contrast, is still reachable through services() here.
  EXPECT_TRUE(app.appLockController() == nullptr || app.appLockController()->isDisposed());
  EXPECT_FALSE(app.window()->isVisible());
}

// What the first screen does not need (the process entry starts GStreamer there) waits until the role
// screen has been drawn, and runs once however many frames follow.
TEST(QuillfenceAppTest, WorkAfterTheFirstReadyFrameRunsOnceTheRoleScreenIsDrawn) {
  Installation installation;
  QuillfenceApp::Options options = appOptions(&installation, true);
  int runs = 0;
  bool roleScreenShownFirst = false;
  // The callback needs the application, but the options are moved into its constructor, so the
  // pointer is filled in right after construction and before start().
  QuillfenceApp *running = nullptr;
  // The state of the role screen is recorded inside the callback. Checked later by the test, a
  // callback that ran too early would look right, because the screen would have appeared in the
  // meantime.
  options.afterFirstReadyFrame = [&] {
    ++runs;
    auto *role = running->window()->findChild<DeviceRoleScreen *>("device-role-screen");
    roleScreenShownFirst = running->runtimeReady() && role && role->isVisible();
  };
  QuillfenceApp app(installation.build(), std::move(options));
  running = &app;
  app.start();
  // Starting without showing the window draws no frame, so the work must still be waiting.
  EXPECT_EQ(runs, 0);
  app.show();
  // Waits for at least one run, not exactly one, so that a double run is caught by the final count
  // and not by a timeout.
  ASSERT_TRUE(processUntil([&] { return runs > 0; }));
  EXPECT_TRUE(roleScreenShownFirst);
  // Repaints on both sides of a resize by 20 pixels force further frames, and processEvents()
  // delivers what they queued; a callback tied to every frame would push the count past 1.
  app.window()->repaint();
  app.window()->resize(app.window()->size() + QSize(20, 20));
  QCoreApplication::processEvents();
  app.window()->repaint();
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
  disposeApp(app);
}

// The cloud clip caches a crashed playback left live outside the media root, in the application's
// cache folder: the start-up scrub removes them before anything is shown.
TEST(QuillfenceAppTest, AStartRemovesTheCloudClipCachesACrashLeft) {
  Installation installation;
  const QString leftover = installation.directory.path() + QStringLiteral("/cache/quillfence-cloud-playback.crashed");
  // The leftover sits in the "cache" folder that build() gives the roots by default, and is made
  // before the root exists, as after a crash in an earlier run.
  ASSERT_TRUE(QDir().mkpath(leftover));
  QFile cache(leftover + QStringLiteral("/ciphertext.cache"));
  ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
  cache.write(QByteArray(4096, 'c'));
  cache.close();
  QuillfenceApp app(installation.build(), appOptions(&installation, true));
  app.start();
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady(); }));
  // The removal is polled for separately from readiness, and with EXPECT, so the application is
  // still disposed in order when the folder stays.
  EXPECT_TRUE(processUntil([&] { return !QFileInfo::exists(leftover); }));
  disposeApp(app);
}

// The marker left by the first root makes start() run the recovery: the old root's keychain is
// erased, the marker goes, and the factory supplies the root that the shell is shown over.
TEST(QuillfenceAppTest, APendingCleanupMarkerIsFinishedAndTheRuntimeReplacedBeforeTheShellShows) {
  Installation installation;
  std::unique_ptr<QuillfenceServices> first = installation.build();
  QuillfenceServices *firstRoot = first.get();
  waitForTask(first->accounts().accountDeletionLocalCleanup().markCommitted());
  // Gives the erase something to remove, written straight into the item map so that it is no
  // keychain call of its own.
  installation.keychains[0]->items()[QStringLiteral("quillfence.pair.credentials.v1")] = testing::secretOf("[]");
  auto firstKeychainCalls = std::make_shared<std::vector<KeychainOperation>>();
  // Installed after markCommitted(), so the log holds what the application's recovery does and
  // nothing from the set-up.
  installation.keychains[0]->setAfterCall(
      [firstKeychainCalls](const KeychainCall &call) { return noteKeychainCall(firstKeychainCalls, call); });
  ASSERT_TRUE(QFileInfo::exists(installation.markerPath()));

  QuillfenceApp app(std::move(first), appOptions(&installation, true));
  app.start();
  app.show();
  // The recovery needs turns of the event loop and none has run since start(), so the gate is
  // still in its checking mode here.
  EXPECT_FALSE(app.runtimeReady());
  EXPECT_EQ(app.gateMode(), AccountDeletionGateMode::checking);
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady(); }));
  // One replacement, no second pass of the recovery in between.
  EXPECT_EQ(installation.built, 2);
  EXPECT_NE(app.services(), firstRoot);
  // The generation starts at 0 and moves on by one with a replacement, so one replacement leaves
  // it at 1.
  EXPECT_EQ(app.runtimeGeneration(), 1u);
  EXPECT_FALSE(QFileInfo::exists(installation.markerPath()));
  // The old root's keychain was erased; the old root itself is gone.
  EXPECT_NE(std::find(firstKeychainCalls->begin(), firstKeychainCalls->end(), KeychainOperation::deleteAll),
            firstKeychainCalls->end());
  ASSERT_TRUE(processUntil([&] { return app.window()->findChild<DeviceRoleScreen *>() != nullptr; }));
  disposeApp(app);
}

// The cloud clip caches hold ciphertext only: a cache folder that cannot be listed does not hold up
// the erase of an interrupted deletion, and the start-up scrub stays pending for the next resume.
TEST(QuillfenceAppTest, ACloudCacheThatCannotBeScrubbedDoesNotHoldUpAnInterruptedDeletion) {
  Installation installation;
  // The cache folder's path names a file: it cannot be listed.
  const QString blocked = installation.directory.path() + QStringLiteral("/not-a-folder");
  QFile file(blocked);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
  file.close();
  // Must be set before build(), which copies the function into the options. The replacement root
  // then gets the same unusable path, so the scrub can succeed for neither.
  installation.cacheDirectory = [blocked] { return blocked; };
  std::unique_ptr<QuillfenceServices> first = installation.build();
  waitForTask(first->accounts().accountDeletionLocalCleanup().markCommitted());
  QuillfenceApp app(std::move(first), appOptions(&installation, true));
  app.start();
  app.show();
  // Waits for either outcome, so a clean-up that fails ends the wait at once and the next check
  // prints the gate's mode instead of running into a timeout.
  ASSERT_TRUE(
      processUntil([&] { return app.runtimeReady() || app.gateMode() == AccountDeletionGateMode::cleanupFailure; }));
  EXPECT_TRUE(app.runtimeReady()) << accountDeletionGateModeName(app.gateMode());
  EXPECT_EQ(installation.built, 2);
  EXPECT_FALSE(QFileInfo::exists(installation.markerPath()));
  disposeApp(app);
}

// When the fresh runtime cannot be built after a deletion's erase, no runtime is left: the gate shows
// the clean-up failure, and its "Retry cleanup" builds the runtime and shows the role screen.
TEST(QuillfenceAppTest, AFreshRuntimeThatCouldNotBeBuiltIsBuiltByRetryCleanup) {
  Installation installation;
  std::unique_ptr<QuillfenceServices> first = installation.build();
  waitForTask(first->accounts().accountDeletionLocalCleanup().markCommitted());
  QuillfenceApp::Options options = appOptions(&installation, true);
  // Counts calls of the factory, while the installation's own counter sees just those that reach
  // build(). The first call throws before that, so the retry is attempt 2.
  int attempts = 0;
  options.servicesFactory = [&installation, &attempts]() -> std::unique_ptr<QuillfenceServices> {
    if (++attempts == 1) throw std::runtime_error("The media base directory is unavailable.");
    return installation.build();
  };
  QuillfenceApp app(std::move(first), std::move(options));
  app.start();
  app.show();
  QPushButton *retry = nullptr;
  // The button is looked up again on each poll because the gate may be rebuilt between modes. It
  // must also be enabled: a busy gate disables its buttons, and click() on a disabled button does
  // nothing.
  ASSERT_TRUE(processUntil([&] {
    retry = app.window()->findChild<QPushButton *>(QString::fromLatin1(AccountDeletionCleanupGate::kRetryCleanupKey));
    return !app.recoveryInFlight() && retry && retry->isVisible() && retry->isEnabled();
  }));
  EXPECT_EQ(app.gateMode(), AccountDeletionGateMode::cleanupFailure);
  EXPECT_TRUE(testing::visibleTexts(app.window()).contains("Local cleanup needs attention"));
  // The old runtime is closed before the factory is called, so a throwing factory leaves no root
  // at all and code using services() in this mode has to expect null.
  EXPECT_EQ(app.services(), nullptr);
  EXPECT_FALSE(QFileInfo::exists(installation.markerPath())) << "the erase itself finished";
  // The marker is already gone, so this retry has no erase left to finish; what it must still do
  // is call the factory again.
  retry->click();
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady(); }));
  EXPECT_EQ(attempts, 2);
  ASSERT_NE(app.services(), nullptr);
  EXPECT_FALSE(app.services()->isDisposed());
  ASSERT_TRUE(processUntil([&] {
    auto *role = app.window()->findChild<DeviceRoleScreen *>("device-role-screen");
    return role && role->isVisible();
  }));
  disposeApp(app);
}

TEST(QuillfenceAppTest, DisposingWhileADeletedAccountsRuntimeIsReplacedDisposesTheFreshRootAndShowsNothing) {
  Installation installation;
  std::unique_ptr<QuillfenceServices> first = installation.build();
  waitForTask(first->accounts().accountDeletionLocalCleanup().markCommitted());
  QuillfenceApp::Options options = appOptions(&installation, true);
  // A registered producer shows when the fresh root is disposed.
  int freshDisposals = 0;
  QuillfenceApp *running = nullptr;
  // The gap between the deleted account's runtime closing and the next one being built can open and
  // close within one turn of the event loop: the disposal starts inside it, from the factory, rather
  // than on a poll that may miss it. Nothing here waits on the wall clock.
  SharedOperation<> disposal;
  // Set inside the factory, the one moment at which the gap between the two runtimes is certain to
  // be observable.
  bool replacedRuntimeGone = false;
  options.servicesFactory = [&] {
    replacedRuntimeGone = running->services() == nullptr;
    // The disposal begins while the application is still waiting for this factory to return. It
    // therefore has to cope with a root that arrives after it was told to close.
    disposal.run([running] { return running->dispose(); });
    std::unique_ptr<QuillfenceServices> fresh = installation.build();
    SharedOperation<> released;
    // The registry calls this release when the fresh root is disposed, which makes an otherwise
    // invisible disposal countable; 0 would mean a leaked root, 2 a root disposed twice.
    fresh->media().mediaProducerRegistry().registerProducer(
        [&freshDisposals, released] { return countRelease(&freshDisposals, released); }, released);
    return fresh;
  };
  QuillfenceApp app(std::move(first), std::move(options));
  running = &app;
  app.start();
  app.show();
  // Waits for the disposal begun in the factory, so the test ends without a second dispose().
  waitForTask(disposal.result());
  EXPECT_TRUE(replacedRuntimeGone);
  // The disposal ended only once the fresh root had settled.
  EXPECT_EQ(freshDisposals, 1);
  EXPECT_EQ(installation.built, 2);
  EXPECT_EQ(app.services(), nullptr);
  EXPECT_FALSE(app.runtimeReady());
  // The generation still moves to 1 although the fresh root is not kept: it counts the
  // replacement, not a runtime in use.
  EXPECT_EQ(app.runtimeGeneration(), 1u);
  EXPECT_FALSE(app.window()->isVisible());
}

TEST(QuillfenceAppTest, WithoutAServicesFactoryAConfirmedDeletionLeavesTheApplicationClosed) {
  Installation installation;
  std::unique_ptr<QuillfenceServices> first = installation.build();
  waitForTask(first->accounts().accountDeletionLocalCleanup().markCommitted());
  QuillfenceApp app(std::move(first), appOptions(&installation, false));
  app.start();
  app.show();
  // Readiness never comes in this case, so the wait is for the recovery to end.
  ASSERT_TRUE(processUntil([&] { return !app.recoveryInFlight(); }));
  EXPECT_FALSE(app.runtimeReady());
  EXPECT_EQ(app.gateMode(), AccountDeletionGateMode::runtimeReplacementUnavailable);
  ASSERT_TRUE(processUntil([&] { return app.cleanupGate() && app.cleanupGate()->isVisible(); }));
  const QStringList texts = testing::visibleTexts(app.window());
  EXPECT_TRUE(texts.contains("Runtime restart required"));
  EXPECT_EQ(app.window()->findChild<DeviceRoleScreen *>(), nullptr);
  // With no factory a retry could achieve nothing, so the gate must offer no button, not even a
  // disabled one.
  EXPECT_EQ(app.window()->findChildren<QPushButton *>().size(), 0);
  disposeApp(app);
}

TEST(QuillfenceAppTest, CleanupGateModesShowTheirTextsAndOnlyTheirActions) {
  struct Case {
    AccountDeletionGateMode mode;
    const char *title;
    std::vector<const char *> enabledButtons;
  };
  const std::vector<Case> cases = {
      {AccountDeletionGateMode::checking, "Checking private account state…", {}},
      {AccountDeletionGateMode::cleanupFailure,
       "Local cleanup needs attention",
       {AccountDeletionCleanupGate::kRetryCleanupKey}},
      {AccountDeletionGateMode::runtimeReplacementUnavailable, "Runtime restart required", {}},
      {AccountDeletionGateMode::pendingCancelable,
       "Deletion was not sent",
       {AccountDeletionCleanupGate::kRetryStatusKey, AccountDeletionCleanupGate::kKeepKey,
        AccountDeletionCleanupGate::kContinueKey}},
      {AccountDeletionGateMode::pendingUncertain,
       "Deletion status needs confirmation",
       {AccountDeletionCleanupGate::kRetryStatusKey, AccountDeletionCleanupGate::kKeepKey,
        AccountDeletionCleanupGate::kContinueKey}},
  };
  // Object names are sorted because the order of the child widgets need not match the order in the
  // table; the comparison is about which buttons are enabled, not where they stand.
  const auto enabledButtons = [](const AccountDeletionCleanupGate &gate) {
    std::vector<std::string> enabled;
    for (QPushButton *button : gate.findChildren<QPushButton *>()) {
      if (button->isEnabled()) enabled.push_back(button->objectName().toStdString());
    }
    std::sort(enabled.begin(), enabled.end());
    return enabled;
  };
  for (const Case &c : cases) {
    // Turning the keys into std::string makes the comparison one of text; comparing the table's
    // char pointers would compare addresses.
    std::vector<std::string> expected(c.enabledButtons.begin(), c.enabledButtons.end());
    std::sort(expected.begin(), expected.end());
    // Each mode is built once idle and once busy and then switched, so both the constructor's flag
    // and setBusy() are tested in both directions.
    for (bool busy : {false, true}) {
      int presses = 0;
      // One counter serves all three callbacks. The third also notes the widget it is given, which
      // the caller needs as the parent for its confirmation.
      const auto action = [&presses] { ++presses; };
      QWidget *context = nullptr;
      AccountDeletionCleanupGate gate(c.mode, busy, action, action, [&](QWidget *given) {
        ++presses;
        context = given;
      });
      gate.resize(700, 700);
      gate.show();
      EXPECT_TRUE(testing::visibleTexts(&gate).contains(QString::fromUtf8(c.title))) << c.title;
      EXPECT_EQ(enabledButtons(gate), busy ? std::vector<std::string>{} : expected) << c.title;
      // The busy flag changes in place, and every action reaches its caller; re-confirming gets the gate.
      gate.setBusy(!busy);
      EXPECT_EQ(enabledButtons(gate), busy ? expected : std::vector<std::string>{}) << c.title;
      gate.setBusy(false);
      // Every button is clicked, including those the mode does not enable, since click() on a
      // disabled button is ignored. The total is then the number of enabled actions: 0 for
      // checking, 1 for cleanupFailure, 3 for pendingCancelable.
      for (QPushButton *button : gate.findChildren<QPushButton *>()) button->click();
      EXPECT_EQ(presses, static_cast<int>(expected.size())) << c.title;
      // Re-confirming exists in the pending modes alone; in the others the context stays null.
      if (accountDeletionGateModeIsPending(c.mode)) EXPECT_EQ(context, &gate);
    }
  }
}

// Each mode's icon, in the error colour where something needs the person's attention, and the
// buttons' icons: refresh to check again, undo to keep the account, delete-forever to re-confirm.
TEST(QuillfenceAppTest, CleanupGateModesAndButtonsShowTheirIcons) {
  struct Case {
    AccountDeletionGateMode mode;
    const char *icon;
    QRgb color;
  };
  const std::vector<Case> cases = {
      {AccountDeletionGateMode::checking, "delete_sweep", 0x5FE0C0},
      {AccountDeletionGateMode::cleanupFailure, "shield", 0xFF6675},
      {AccountDeletionGateMode::runtimeReplacementUnavailable, "restart_alt", 0xFF6675},
      {AccountDeletionGateMode::pendingCancelable, "undo", 0x5FE0C0},
      {AccountDeletionGateMode::pendingUncertain, "policy", 0xFF6675},
  };
  for (const Case &c : cases) {
    // The gate is never shown: icon names and colours are set by construction, so no frame has to
    // be drawn.
    AccountDeletionCleanupGate gate(
        c.mode, false, [] {}, [] {}, [](QWidget *) {});
    auto *icon = gate.findChild<IconView *>(QStringLiteral("account-deletion-cleanup-icon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->iconName(), c.icon);
    // rgb() carries the alpha in its top byte, so the opaque colour 0xFF5FE0C0 is masked down to
    // 0x5FE0C0 before it is compared with the table.
    EXPECT_EQ(icon->color().rgb() & 0xFFFFFF, c.color) << c.icon;
  }
  AccountDeletionCleanupGate pending(
      AccountDeletionGateMode::pendingCancelable, false, [] {}, [] {}, [](QWidget *) {});
  const auto buttonIcon = [&pending](const char *key) {
    return pending.findChild<QPushButton *>(QString::fromLatin1(key))->property("iconName").toString();
  };
  EXPECT_EQ(buttonIcon(AccountDeletionCleanupGate::kRetryStatusKey), "refresh");
  EXPECT_EQ(buttonIcon(AccountDeletionCleanupGate::kKeepKey), "undo");
  EXPECT_EQ(buttonIcon(AccountDeletionCleanupGate::kContinueKey), "delete_forever");
  // Empty callbacks will do here, because the checking mode enables no button that could call
  // them.
  AccountDeletionCleanupGate checking(AccountDeletionGateMode::checking, false, {}, {}, {});
  EXPECT_NE(checking.findChild<ProgressRing *>(AccountDeletionCleanupGate::kProgressKey), nullptr)
      << "a circular indicator";
}

TEST(QuillfenceAppTest, TheSessionsLockAndSleepLockAppLockAndTheirEndUnlocksIt) {
  testing::PrivateDesktopBus bus;
  if (!bus.isRunning()) GTEST_SKIP() << "needs dbus-daemon";
  QDBusConnection serviceSide = bus.connect(QStringLiteral("logind"));
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.registerOn(serviceSide));

  Installation installation;
  std::unique_ptr<QuillfenceServices> services = installation.build();
  // Stored before the application takes the root over, so App Lock is on from its first start and
  // the start itself has to be authenticated.
  waitForTask(services->records().appLockPreferencesVault().setEnabled(true));
  auto authentication = std::make_shared<testing::FakeLocalAuthentication::Shared>();
  QuillfenceApp::Options options = appOptions(&installation, true, authentication);
  // The factory refers to the bus by reference; the bus is declared before the application and so
  // outlives it.
  options.sessionLifecycle = [&bus] {
    return std::make_unique<SessionLifecycleMonitor>(bus.connect(QStringLiteral("application")));
  };
  QuillfenceApp app(std::move(services), std::move(options));
  app.start();
  app.show();
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady() && logind.sessionQueries == 1; }));
  ASSERT_TRUE(processUntil([&] { return app.appLockGate() && app.appLockGate()->protectedNavigator(); }));
  // The fake authentication has answered the first prompt by now. With one more after waking and
  // one after the session's unlock, at least three reasons are recorded by the end.
  EXPECT_EQ(app.appLockController()->state().phase, AppLockPhase::unlocked);

  struct Step {
    std::function<void()> send;
    Qt::ApplicationState lifecycle;
    bool contentShown;
  };
  // The order matters: each lock is followed by its own end, so every step starts from the
  // opposite state and its waits cannot be met by what the step before left behind.
  const std::vector<Step> steps = {
      {[&] { logind.prepareForSleep(true); }, Qt::ApplicationSuspended, false},
      {[&] { logind.prepareForSleep(false); }, Qt::ApplicationActive, true},
      {[&] { logind.sessionSignal(QStringLiteral("Lock")); }, Qt::ApplicationSuspended, false},
      {[&] { logind.sessionSignal(QStringLiteral("Unlock")); }, Qt::ApplicationActive, true},
  };
  int step = 0;
  for (const Step &s : steps) {
    s.send();
    ASSERT_TRUE(processUntil([&] { return app.lifecycleState() == s.lifecycle; })) << "step " << step;
    // The widget tree and the controller's state must agree. Content still reachable after the
    // controller has locked, or withheld after it has unlocked, keeps this wait from ending.
    ASSERT_TRUE(processUntil([&] {
      return (app.appLockGate()->protectedNavigator() != nullptr) == s.contentShown &&
             app.appLockController()->state().contentAccessible() == s.contentShown;
    })) << "step "
        << step;
    // The push gate follows App Lock.
    ASSERT_TRUE(processUntil([&] { return app.pushGate().open == s.contentShown; })) << "step " << step;
    ++step;
  }
  // Each unlock after a lock asked the user again.
  EXPECT_GE(authentication->reasons.size(), 3u);
  disposeApp(app);
}

// The shell asks for the future playback controller only when an authentication origin is
// configured; without one the Members page has no such controller and shows no future playback card.
TEST(QuillfenceAppTest, TheShellHasAFuturePlaybackControllerOnlyWithAnAuthenticationOrigin) {
  // The scheme and the configuration's second argument change together: https with false, then
  // http with true the other way round. The root is built by hand because Installation knows just
  // the first pairing.
  for (const bool withOrigin : {false, true}) {
    QTemporaryDir directory;
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory.path();
    options.cameraHealthOnSystemBus = false;
    const QString base = directory.path();
    auto services = std::make_unique<QuillfenceServices>(
        QuillfenceConfiguration(
            QUrl(withOrigin ? QStringLiteral("https://127.0.0.1:48443") : QStringLiteral("http://127.0.0.1:48443")),
            !withOrigin, std::nullopt, QStringLiteral("quillfence-control-plane"),
            QStringLiteral("quillfence-live-signaling"), {}),
        std::make_unique<InMemoryKeychain>(),
        std::make_unique<IoAppLockPolicyLatch>(
            ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [base] { return base; })),
        std::move(options));
    // Checks the premise first; if the configuration did not differ in this way, the comparison of
    // the shells below would prove nothing.
    ASSERT_EQ(services->configuration().authenticationOrigin().has_value(), withOrigin);
    auto runtime =
        std::make_unique<QuillfenceAppRuntime>(std::move(services),
                                               std::make_unique<testing::FakeLocalAuthentication>(
                                                   std::make_shared<testing::FakeLocalAuthentication::Shared>()),
                                               [] { return quint64{0}; });
    AdaptiveShellServices shell;
    // Fills in the shell's factory functions. One that is left empty converts to false, and that
    // is how the shell learns that there is no future playback controller.
    runtime->membersFlows().addToShell(shell);
    EXPECT_EQ(static_cast<bool>(shell.createCameraPlaybackPolicy), withOrigin);
    if (withOrigin) {
      // The controller is held in this inner scope, so the test's reference is released before the
      // runtime it came from is destroyed.
      std::shared_ptr<CameraPlaybackPolicyController> controller = shell.createCameraPlaybackPolicy();
      ASSERT_NE(controller, nullptr);
      EXPECT_EQ(controller->state().phase, CameraPlaybackPolicyPhase::disconnected);
    }
    // Ends the runtime while the directory still exists. The shell's functions outlive it here and
    // must not be called from this point on.
    runtime.reset();
  }
}

}  // namespace
}  // namespace qf
