// Motion push in the desktop application as a person meets it, on the offscreen platform over a real
// root with an authentication origin and the local service: the native layer of this build has no
// push provider, so Settings shows, below App Lock, that notifications are unavailable on this
// platform, and nothing is registered, stored or printed.
#include "app/application/quillfence_app.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/application/quillfence_push_runtime.h"

#include "app/live_root_fixture.h"
#include "app/startup/quillfence_window.h"
#include "platform/keychain/in_memory_keychain.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/role/device_role_screen.h"
#include "push/coordinator/motion_push_registration_coordinator.h"
#include "support/fake_local_authentication.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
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

}  // namespace
}  // namespace qf
