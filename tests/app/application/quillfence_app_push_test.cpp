// Motion push in the desktop application as a person meets it, on the offscreen platform over a real
// root with an authentication origin and the local service: the native layer of this build has no
// push provider, so Settings shows, below App Lock, that notifications are unavailable on this
// platform, and nothing is registered, stored or printed. Over a native layer the test scripts, the
// application drives the registration: the network coming back after start reconciles it, a change of
// the signed-in account, device key or authentication revision reloads it, and a start that finds an
// account deletion's local clean-up pending stops the native registration before the erase, clears
// the opt-in latch under the erase's verification and closes the port. Keeping an account whose
// deletion was never sent resumes the registration at once, and locking App Lock holds taps back for
// the session the gate last opened with, without reading the keychain again. A deletion from the
// account panel that never left the device ends at once while the registration resumes behind it.
#include "app/application/account_flows.h"
#include "app/application/quillfence_app.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/application/quillfence_push_gate.h"
#include "app/application/quillfence_push_runtime.h"

#include "app/live_root_fixture.h"
#include "app/application/quiet_app_options.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_push.h"
#include "app/services/quillfence_services_records.h"
#include "app/startup/quillfence_window.h"
#include "app/application/account_deletion_cleanup_gate.h"
#include "platform/keychain/in_memory_keychain.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/account_panel/account_panel_controller.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/role/device_role_screen.h"
#include "network/account_deletion/account_deletion_attempt_vault.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/account_deletion/control_plane_account_deletion_service.h"
#include "network/controlplane/bootstrap_wire.h"
#include "network/controlplane/control_plane_account_service.h"
#include "security/identity/account_device_identity_repository.h"
#include "push/coordinator/motion_push_registration_coordinator.h"
#include "push/port/scripted_native_push_layer.h"
#include "security/account/account_session.h"
#include "support/fake_local_authentication.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

QStringList printed;

TEST(QuillfenceAppPushTest, TheDesktopBuildShowsNotificationsUnsupportedOnSettings) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString base = directory.path();
  auto *keychainItems = new InMemoryKeychain;
  std::unique_ptr<Keychain> keychain(keychainItems);
  auto root =
      std::make_unique<QuillfenceServices>(QuillfenceConfiguration(service.baseUri(), false, QUrl(service.origin()),
                                                                   QStringLiteral("quillfence-control-plane"),
                                                                   QStringLiteral("quillfence-live-signaling"), {}),
                                           std::move(keychain),
                                           std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                               kAppLockPolicyLatchPath, [base] { return base; })),
                                           testing::liveRootOptions(service, base));
  QuillfenceApp::Options options;
  auto authentication = std::make_shared<testing::FakeLocalAuthentication::Shared>();
  options.authentication = [authentication] {
    return std::make_unique<testing::FakeLocalAuthentication>(authentication);
  };
  options.sessionLifecycle = [] {
    return std::make_unique<SessionLifecycleMonitor>(QDBusConnection(QStringLiteral("quillfence-no-logind")));
  };
  options.watchConnectivity = false;

  printed.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) { printed << message; });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  QuillfenceApp app(std::move(root), std::move(options));
  // Assertions inside leave only this body, so the output is always released below.
  const auto body = [&] {
    app.start();
    app.window()->resize(1100, 800);
    app.show();
    const auto find = [&](const QString &key) { return app.window()->findChild<QWidget *>(key); };
    ASSERT_TRUE(processUntil([&] { return find(QString::fromLatin1(DeviceRoleScreen::kViewerKey)) != nullptr; }));
    static_cast<QAbstractButton *>(find(QString::fromLatin1(DeviceRoleScreen::kViewerKey)))->click();
    QWidget *pairing = nullptr;
    if (processUntil([&] { return (pairing = find(QStringLiteral("pair-viewer-screen"))) != nullptr; },
                     std::chrono::seconds(3))) {
      ProtectedNavigator::of(pairing)->popPage(pairing);
    }
    ASSERT_TRUE(processUntil([&] { return find(QStringLiteral("settings-screen")) != nullptr; }));
    QAbstractButton *settings = nullptr;
    ASSERT_TRUE(processUntil([&] {
      for (const char *key : {"rail-destination-settings", "expanded-destination-settings",
                              "compact-destination-settings", "sidebar-destination-settings"}) {
        if (auto *button = app.window()->findChild<QAbstractButton *>(QLatin1String(key))) settings = button;
      }
      return settings != nullptr;
    }));
    settings->click();
    ASSERT_TRUE(processUntil([&] { return find(QStringLiteral("settings-screen"))->isVisible(); }));

    auto *title = app.window()->findChild<QLabel *>(QStringLiteral("motion-push-status-title"));
    ASSERT_NE(title, nullptr);
    ASSERT_TRUE(processUntil([&] { return title->text() == QStringLiteral("Unavailable on this platform"); }))
        << title->text().toStdString();
    EXPECT_EQ(app.window()->findChild<QLabel *>(QStringLiteral("motion-push-status-description"))->text(),
              QStringLiteral("This build has no vetted native notification adapter."));
    auto *toggle = app.window()->findChild<QAbstractButton *>(QStringLiteral("motion-push-enabled-switch"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_FALSE(
        app.window()
            ->findChild<QWidget *>(QStringLiteral("motion-push-retry-button"))
            ->isVisibleTo(app.window()->findChild<QWidget *>(QStringLiteral("motion-push-notifications-section"))));

    // The section stands below App Lock on the Settings page.
    QWidget *appLock = find(QStringLiteral("app-lock-section"));
    QWidget *push = find(QStringLiteral("motion-push-notifications-section"));
    ASSERT_NE(appLock, nullptr);
    ASSERT_NE(push, nullptr);
    EXPECT_LT(appLock->mapTo(app.window(), QPoint()).y(), push->mapTo(app.window(), QPoint()).y());

    EXPECT_EQ(service.motionPush().completedMutationCount(), 0);
    for (const auto &[key, value] : keychainItems->items()) EXPECT_FALSE(key.contains(QStringLiteral("motion_push")));
  };
  body();
  waitForTask(app.dispose());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  qInstallMessageHandler(previous);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(printed.isEmpty()) << printed.join(QStringLiteral(" | ")).toStdString();
}

// An installation whose roots have an authentication origin and a native push layer each that the
// test scripts; a root built after a deletion gets a fresh keychain and a fresh layer.
struct ScriptedPushInstallation {
  explicit ScriptedPushInstallation(testing::ControlPlaneTestService &service) : service(service) {}

  std::unique_ptr<QuillfenceServices> build() {
    const QString base = directory.path();
    layers.push_back(std::make_shared<testing::ScriptedNativePushLayer>());
    QuillfenceServicesOptions options = testing::liveRootOptions(service, base);
    options.nativePushLayer = layers.back();
    auto keychain = std::make_unique<InMemoryKeychain>();
    keychains.push_back(keychain.get());
    return std::make_unique<QuillfenceServices>(
        QuillfenceConfiguration(service.baseUri(), false, QUrl(service.origin()),
                                QStringLiteral("quillfence-control-plane"), QStringLiteral("quillfence-live-signaling"),
                                {}),
        std::move(keychain),
        std::make_unique<IoAppLockPolicyLatch>(
            ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [base] { return base; })),
        std::move(options));
  }
  QuillfenceApp::Options options() {
    QuillfenceApp::Options options;
    options.servicesFactory = [this] { return build(); };
    options.authentication = [shared = authentication] {
      return std::make_unique<testing::FakeLocalAuthentication>(shared);
    };
    options.sessionLifecycle = [] {
      return std::make_unique<SessionLifecycleMonitor>(QDBusConnection(QStringLiteral("quillfence-no-logind")));
    };
    // Connectivity is what the test reports: nothing known until it says so.
    options.connectivity = [this](std::function<void(bool)> report) { reportConnectivity = std::move(report); };
    return options;
  }
  // The calls the first root's native layer has answered.
  int calls(const std::string &method, std::size_t root = 0) const { return layers.at(root)->callCount(method); }

  testing::ControlPlaneTestService &service;
  QTemporaryDir directory;
  std::vector<std::shared_ptr<testing::ScriptedNativePushLayer>> layers;
  std::vector<InMemoryKeychain *> keychains;
  std::shared_ptr<testing::FakeLocalAuthentication::Shared> authentication =
      std::make_shared<testing::FakeLocalAuthentication::Shared>();
  std::function<void(bool)> reportConnectivity;
};

// Lets whatever the last step started run out, so that a count that should stay does.
void settle() {
  processUntil([] { return false; }, std::chrono::milliseconds(300));
}

AccountSession storedSession(qint64 revision, const QString &deviceKeyId, char token) {
  const std::string text(43, token);
  return AccountSession(SecretBytes(text.begin(), text.end()), revision, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"),
                        deviceKeyId, QDateTime::currentMSecsSinceEpoch() + 3'600'000,
                        QStringLiteral("AgICAgICAgICAgICAgICAg"));
}

TEST(QuillfenceAppPushTest, TheNetworkComingBackAfterStartReconcilesTheRegistration) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  ScriptedPushInstallation installation(service);
  QuillfenceApp app(installation.build(), installation.options());
  app.start();
  app.window()->resize(1100, 800);
  app.show();
  ASSERT_TRUE(
      processUntil([&] { return app.runtimeReady() && app.pushGate().open && installation.reportConnectivity; }));
  // Every load of the registration reads the permission first: the start's load is the first.
  ASSERT_TRUE(processUntil([&] { return installation.calls("authorizationStatus") == 1; }));
  settle();
  EXPECT_EQ(installation.calls("authorizationStatus"), 1);

  // (reported connectivity, loads of the registration afterwards)
  const std::vector<std::pair<bool, int>> steps = {
      {false, 1},  // known offline: nothing to reconcile
      {true, 2},   // back online: one forced reload
      {true, 2},   // online again (another kind of connection): nothing
      {false, 2},  // gone
      {true, 3},   // back: reconciled once more
  };
  for (std::size_t step = 0; step < steps.size(); ++step) {
    const int synchronizations = app.pushGateSynchronizations();
    installation.reportConnectivity(steps[step].first);
    ASSERT_TRUE(processUntil([&] { return installation.calls("authorizationStatus") == steps[step].second; }))
        << "step " << step;
    settle();
    EXPECT_EQ(installation.calls("authorizationStatus"), steps[step].second) << "step " << step;
    // The gate is synchronised exactly when the registration reconciles.
    EXPECT_EQ(app.pushGateSynchronizations() > synchronizations,
              step > 0 && steps[step].second > steps[step - 1].second)
        << "step " << step;
  }
  waitForTask(app.dispose());
}

TEST(QuillfenceAppPushTest, AChangedAccountContextReloadsTheRegistrationAndANewTokenDoesNot) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  ScriptedPushInstallation installation(service);
  QuillfenceApp app(installation.build(), installation.options());
  app.start();
  app.window()->resize(1100, 800);
  app.show();
  // App Lock is off: the gate opens once the shell is shown.
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady() && app.pushGate().open; }));
  ASSERT_TRUE(processUntil([&] { return installation.calls("authorizationStatus") == 1; }));
  const QString deviceKey = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ");
  const QString otherDeviceKey = QStringLiteral("AwMDAwMDAwMDAwMDAwMDAw");
  // (the stored session or none, loads of the registration after the gate synchronised)
  const std::vector<std::pair<std::optional<AccountSession>, int>> steps = {
      {storedSession(1, deviceKey, 'A'), 2},       // a session appears
      {storedSession(1, deviceKey, 'E'), 2},       // only the access token changed
      {storedSession(2, deviceKey, 'E'), 3},       // the authentication revision changed
      {storedSession(2, otherDeviceKey, 'E'), 4},  // the device key changed
      {std::nullopt, 5},                           // signed out
  };
  for (std::size_t step = 0; step < steps.size(); ++step) {
    AccountSessionVault &sessions = app.services()->records().accountSessionVault();
    if (steps[step].first) {
      waitForTask(sessions.save(*steps[step].first));
    } else {
      waitForTask(sessions.remove());
    }
    waitForTask(app.synchronizePushGate());
    ASSERT_TRUE(processUntil([&] { return installation.calls("authorizationStatus") == steps[step].second; }))
        << "step " << step;
    settle();
    EXPECT_EQ(installation.calls("authorizationStatus"), steps[step].second) << "step " << step;
  }
  waitForTask(app.dispose());
}

TEST(QuillfenceAppPushTest, AStartWithAPendingCleanUpStopsPushBeforeTheEraseAndClosesThePortAfterIt) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  ScriptedPushInstallation installation(service);
  const QDir base(installation.directory.path());
  // A confirmed deletion whose local clean-up was interrupted, with the opt-in latch still on.
  ASSERT_TRUE(base.mkpath(QStringLiteral("security")));
  for (const auto &[name, content] :
       {std::pair{QString::fromLatin1(AccountDeletionLocalCleanup::kMarkerName),
                  AccountDeletionLocalCleanup::markerContent()},
        std::pair{QString::fromLatin1(kMotionPushOptInLatchPath), QByteArray(R"({"version":1,"state":"enabled"})")}}) {
    QFile file(base.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  std::unique_ptr<QuillfenceServices> first = installation.build();
  int stopsBeforeErase = -1;
  installation.keychains.front()->setBeforeCall([&](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::deleteAll) stopsBeforeErase = installation.calls("stopRegistration");
    co_return;
  });
  QuillfenceApp app(std::move(first), installation.options());
  app.start();
  // The runtime is replaced within the start's own recovery, which then ends ready for the new one.
  ASSERT_TRUE(processUntil([&] { return installation.layers.size() == 2 && app.runtimeReady(); }));
  EXPECT_EQ(app.runtimeGeneration(), 1u);
  // The native registration stopped before the erase (the server removed its record with the
  // account); the latch was cleared once the erase was verified (the registration stops once more
  // there and reports a clean platform state); then the port closed.
  EXPECT_EQ(stopsBeforeErase, 1);
  EXPECT_EQ(installation.layers.front()->calls(),
            (std::vector<std::string>{"stopRegistration", "stopRegistration", "authorizationStatus", "close"}));
  EXPECT_FALSE(base.exists(QString::fromLatin1(AccountDeletionLocalCleanup::kMarkerName)));
  EXPECT_FALSE(base.exists(QString::fromLatin1(kMotionPushOptInLatchPath)));
  // The new runtime starts push over its own port.
  ASSERT_TRUE(processUntil([&] { return installation.calls("authorizationStatus", 1) == 1; }));
  waitForTask(app.dispose());
  EXPECT_EQ(installation.calls("close", 0), 1);
}

TEST(QuillfenceAppPushTest, KeepingAnAccountWhoseDeletionWasNeverSentResumesTheRegistration) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  ScriptedPushInstallation installation(service);
  std::unique_ptr<QuillfenceServices> first = installation.build();
  // A deletion prepared but stopped before its request could leave the device.
  waitForTask(first->records().accountDeletionAttemptVault().loadOrCreate(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"),
                                                                          QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ")));
  QuillfenceApp app(std::move(first), installation.options());
  app.start();
  app.show();
  ASSERT_TRUE(processUntil([&] { return app.gateMode() == AccountDeletionGateMode::pendingCancelable; }));
  settle();
  EXPECT_EQ(installation.calls("authorizationStatus"), 0) << "nothing of push runs behind the gate";
  ASSERT_TRUE(processUntil([&] {
    return app.cleanupGate() &&
           app.cleanupGate()->findChild<QAbstractButton *>(QStringLiteral("cancel-pending-account-deletion"));
  }));
  app.cleanupGate()->findChild<QAbstractButton *>(QStringLiteral("cancel-pending-account-deletion"))->click();
  // The kept account's registration resumes (one load), then the recovery ends ready and push starts
  // (the second); the same runtime goes on.
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady() && installation.calls("authorizationStatus") == 2; }));
  settle();
  EXPECT_EQ(installation.calls("authorizationStatus"), 2);
  EXPECT_EQ(installation.layers.size(), 1u);
  EXPECT_FALSE(
      waitForTask(app.services()->accounts().controlPlaneAccountDeletionService().hasPendingDeletionAttempt()));
  waitForTask(app.dispose());
}

TEST(QuillfenceAppPushTest, LockingClosesTheGateForTheSessionItHeldWithoutReadingItAgain) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  ScriptedPushInstallation installation(service);
  std::unique_ptr<QuillfenceServices> first = installation.build();
  waitForTask(first->records().appLockPreferencesVault().setEnabled(true));
  waitForTask(
      first->records().accountSessionVault().save(storedSession(1, QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ"), 'A')));
  QuillfenceApp app(std::move(first), installation.options());
  app.start();
  app.show();
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady() && app.appLockController(); }));
  waitForTask(app.appLockController()->unlock());
  ASSERT_TRUE(processUntil([&] { return app.pushGate().open && app.pushGate().accountId.has_value(); }));
  settle();

  int sessionReads = 0;
  installation.keychains.front()->setBeforeCall([&](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::read && call.key == QLatin1String(AccountSessionVault::kStorageKey)) {
      ++sessionReads;
    }
    co_return;
  });
  app.appLockController()->handleInactive();
  ASSERT_TRUE(processUntil([&] { return !app.pushGate().open; }));
  settle();
  EXPECT_EQ(sessionReads, 0);
  // Coming back unlocks, which reads the stored session afresh.
  waitForTask(app.appLockController()->handleResumed());
  ASSERT_TRUE(processUntil([&] { return app.pushGate().open; }));
  EXPECT_GE(sessionReads, 1);
  waitForTask(app.dispose());
}

// A build without an authentication origin has no registration to reconcile when the network comes
// back: the application subscribes to no connectivity at all, and push still starts.
TEST(QuillfenceAppPushTest, WithoutARegistrationNoConnectivityIsWatched) {
  QTemporaryDir directory;
  const QString base = directory.path();
  QuillfenceServicesOptions rootOptions;
  rootOptions.fixedMediaBaseDirectory = base;
  rootOptions.cameraHealthOnSystemBus = false;
  // Only a cleartext loopback server has no authentication origin.
  auto root = std::make_unique<QuillfenceServices>(
      QuillfenceConfiguration(QUrl(QStringLiteral("http://127.0.0.1:9")), true, std::nullopt,
                              QStringLiteral("quillfence-control-plane"), QStringLiteral("quillfence-live-signaling"),
                              {}),
      std::make_unique<InMemoryKeychain>(),
      std::make_unique<IoAppLockPolicyLatch>(
          ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [base] { return base; })),
      std::move(rootOptions));
  int subscriptions = 0;
  QuillfenceApp::Options options = testing::quietAppOptions();
  options.watchConnectivity = true;
  options.connectivity = [&subscriptions](std::function<void(bool)> report) {
    ++subscriptions;
    report(true);
  };
  QuillfenceApp app(std::move(root), std::move(options));
  app.start();
  app.show();
  ASSERT_TRUE(processUntil([&] { return app.runtimeReady() && app.pushGate().open; }));
  settle();
  ASSERT_NE(app.services(), nullptr);
  EXPECT_FALSE(app.services()->motionPush().available());
  EXPECT_EQ(subscriptions, 0);
  EXPECT_FALSE(app.online().has_value());
  waitForTask(app.dispose());
}

// The gate opens with the stored session; an expired one is replaced by a fresh session only when that
// names the same account, device key and Space: any other refreshed session is dropped and the gate
// holds the stored one.
TEST(QuillfenceAppPushTest, TheGateTakesARefreshedSessionOnlyOfTheSameAccountKeyAndSpace) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  ScriptedPushInstallation installation(service);
  std::unique_ptr<QuillfenceServices> root = installation.build();
  const AccountDeviceIdentity identity = waitForTask(root->records().accountDeviceIdentityRepository().loadOrCreate());
  const AccountEnrollment enrollment = waitForTask(
      root->accounts().controlPlaneAccountService().bootstrapOwnerOrResume(ControlPlaneOwnerBootstrapRequest(
          QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC"),
          controlPlanePublicKeyInputFromIdentity(identity, QStringLiteral("Quillfence device")))));
  QuillfencePushGate gate(
      QuillfencePushGate::Inputs{[] { return true; }, [] { return true; }, [&root] { return root.get(); }, {}}, false);
  const QString other = QStringLiteral("BwcHBwcHBwcHBwcHBwcHBw");
  struct Case {
    const char *name;
    QString accountId;
    QString deviceKeyId;
    QString spaceId;
    bool refreshed;
  };
  const Case cases[] = {
      {"the same scope", enrollment.accountId(), enrollment.deviceKeyId(), enrollment.spaceId(), true},
      {"another Space", enrollment.accountId(), enrollment.deviceKeyId(), other, false},
      {"another device key", enrollment.accountId(), other, enrollment.spaceId(), false},
      {"another account", other, enrollment.deviceKeyId(), enrollment.spaceId(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token(43, 'E');
    const AccountSession expired(SecretBytes(token.begin(), token.end()), 1, c.accountId, c.deviceKeyId,
                                 QDateTime::currentMSecsSinceEpoch() - 60'000, c.spaceId);
    waitForTask(root->records().accountSessionVault().save(expired));
    waitForTask(gate.synchronize());
    ASSERT_TRUE(gate.state().open);
    ASSERT_TRUE(gate.session().has_value());
    EXPECT_EQ(gate.session()->isExpired(), !c.refreshed);
    EXPECT_EQ(gate.session()->spaceId(), c.spaceId);
    EXPECT_EQ(gate.session()->deviceKeyId(), c.deviceKeyId);
    EXPECT_EQ(gate.state().accountId, std::optional<QString>(c.accountId));
  }
  gate.stop();
  root->dispose();
  waitForTask(root->settled());
}

// Deletes the account from the panel's flow and records how it ended.
QCoro::Task<> deleteAndRecord(QuillfenceAccountFlows &flows, std::optional<std::string> *outcome) {
  try {
    co_await flows.deleteAccountPermanently(nullptr);
    *outcome = "deleted";
  } catch (const AccountDeletionNotDispatchedException &) {
    *outcome = "not dispatched";
  } catch (...) {
    *outcome = "other failure";
  }
}

TEST(QuillfenceAppPushTest, ADeletionThatNeverLeftTheDeviceEndsWhileTheRegistrationResumesBehindIt) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  ScriptedPushInstallation installation(service);
  QuillfenceAppRuntime runtime(installation.build(),
                               std::make_unique<testing::FakeLocalAuthentication>(installation.authentication),
                               [] { return quint64(0); });
  waitForTask(runtime.appLock().initialize());
  waitForTask(runtime.appLock().handleResumed());
  // The resumed registration's first native call does not answer until the test lets it.
  SharedOperation<Json> held = installation.layers.front()->hold("authorizationStatus");

  // Nothing is enrolled: the deletion fails before any request could leave the device.
  std::optional<std::string> outcome;
  SharedOperation<>::start([&runtime, &outcome] { return deleteAndRecord(runtime.accountFlows(), &outcome); });
  ASSERT_TRUE(processUntil([&] { return outcome.has_value(); }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(*outcome, "not dispatched");
  // The resume runs behind the answer: its first native call comes, and stays unanswered.
  EXPECT_TRUE(
      processUntil([&] { return installation.calls("authorizationStatus") == 1; }, std::chrono::milliseconds(5000)))
      << "the registration did not resume";
  held.succeed(Json("unsupported"));
  waitForTask(runtime.close());
}

}  // namespace
}  // namespace qf
