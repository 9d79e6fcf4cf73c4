#pragma once
// The viewer of the motion-alert tests: the application itself over a given composition root, on the
// offscreen platform, entered as a viewer, with its foreground alerts, the Events badge as drawn and
// the alert cards of Events. Test-only.
#include "app/application/quillfence_app.h"
#include "app/startup/quillfence_window.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/role/device_role_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/navigation_parts.h"
#include "support/fake_local_authentication.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QDBusConnection>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace qf::testing {

// The viewer: the application over its root, in the viewer's shell.
struct AlertViewer {
  AlertViewer(std::unique_ptr<QuillfenceServices> root, std::shared_ptr<FakeLocalAuthentication::Shared> shared)
      : app(std::move(root), options(shared)) {
    app.start();
    app.window()->resize(1100, 800);
    app.show();
  }
  ~AlertViewer() { waitForTask(app.dispose()); }

  static QuillfenceApp::Options options(std::shared_ptr<FakeLocalAuthentication::Shared> shared) {
    QuillfenceApp::Options options;
    options.authentication = [shared] { return std::make_unique<FakeLocalAuthentication>(shared); };
    options.sessionLifecycle = [] {
      return std::make_unique<SessionLifecycleMonitor>(QDBusConnection(QStringLiteral("quillfence-no-logind")));
    };
    options.watchConnectivity = false;
    return options;
  }
  template <typename T>
  T *findAs(const QString &key) const {
    return app.window()->findChild<T *>(key);
  }
  void enterViewer() {
    ASSERT_TRUE(processUntil([&] { return findAs<QAbstractButton>(DeviceRoleScreen::kViewerKey) != nullptr; }));
    findAs<QAbstractButton>(DeviceRoleScreen::kViewerKey)->click();
    QWidget *pairing = nullptr;
    if (processUntil([&] { return (pairing = findAs<QWidget>(QStringLiteral("pair-viewer-screen"))) != nullptr; },
                     std::chrono::seconds(3))) {
      ProtectedNavigator::of(pairing)->popPage(pairing);
    }
    ASSERT_TRUE(processUntil([&] { return app.shell() && app.shell()->controller()->foregroundAlerts(); }));
  }
  ForegroundMotionAlertController &feed() const { return *app.shell()->controller()->foregroundAlerts(); }
  // The Events badge as drawn in the navigation.
  int badge() const {
    int shown = 0;
    for (const NavigationAlertIcon *icon : app.window()->findChildren<NavigationAlertIcon *>()) {
      if (icon->isVisibleTo(app.window())) shown = std::max(shown, icon->unreadCount());
    }
    return shown;
  }
  int alertCards() const {
    int cards = 0;
    while (findAs<QWidget>(QStringLiteral("foreground-space-alert-%1").arg(cards))) ++cards;
    return cards;
  }

  QuillfenceApp app;
};

}  // namespace qf::testing
