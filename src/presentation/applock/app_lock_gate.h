#pragma once
// Stands between the window and the protected content. While the App Lock controller says content is
// accessible it shows a protected navigator (the shell and every page pushed over it) inside an access
// scope; otherwise the locked surface. The moment content stops being accessible the navigator is
// retired whole: hidden at once and deleted from the event loop, with every dialog parented inside
// it, and every parentless window hidden; a new, empty navigator is built when content is
// accessible again. It drives the controller from the application lifecycle and arms the privacy
// cover reveal on every resume; a frame is safe to reveal only when no retired navigator remains and
// the navigator is shown exactly when content is accessible. The gate never disposes the
// controller. UI thread only; controller, cover and scheduler outlive the gate.
#include "platform/privacy_cover/platform_native_privacy_cover.h"
#include "platform/privacy_cover/privacy_cover_frame_scheduler.h"
#include "platform/privacy_cover/privacy_cover_reveal_handshake.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/app_lock_locked_surface.h"
#include "presentation/applock/protected_navigator.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <optional>
#include <vector>

class QStackedLayout;

namespace qf {

class AppLockAccessScope;

class AppLockGate : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kOwnerLabel = "Quillfence App Lock";
  static constexpr const char *kNavigatorKeyPrefix = "app-lock-protected-navigator-";

  AppLockGate(AppLockController *controller, ProtectedNavigator::RootBuilder builder, PlatformNativePrivacyCover *cover,
              PrivacyCoverFrameScheduler *scheduler,
              std::chrono::milliseconds revealFrameTimeout = std::chrono::seconds(2), QWidget *parent = nullptr);
  ~AppLockGate() override;

  // Replaces the controller: the navigator is retired and the new controller initialised.
  void setController(AppLockController *controller);
  AppLockController *controller() const { return controller_; }

  // The application's lifecycle as the platform reports it; connected to the application state.
  void handleLifecycleState(Qt::ApplicationState state);

  // The mounted navigator, or nullptr while content is not accessible.
  ProtectedNavigator *protectedNavigator() const;
  AppLockLockedSurface *lockedSurface() const { return surface_; }
  const QString &protectedNavigatorKey() const { return navigatorKey_; }
  qint64 lifecycleGeneration() const { return lifecycleGeneration_; }
  int retiredNavigatorsStillMounted() const;
  bool privacyCoverFrameIsSafe() const;

  // Whether every gate of the process exists and shows content (false when there is no gate).
  static bool everyGateAccessible();

 private:
  void afterFirstFrame();
  qint64 nextLifecycleGeneration();
  void handleControllerChanged();
  void retireProtectedNavigator();
  void rebuild();
  void connectController();

  QPointer<AppLockController> controller_;
  ProtectedNavigator::RootBuilder builder_;
  PrivacyCoverFrameScheduler *scheduler_;
  PrivacyCoverRevealHandshake handshake_;
  QStackedLayout *stack_;
  AppLockLockedSurface *surface_;
  QPointer<AppLockAccessScope> scope_;
  std::vector<QPointer<QWidget>> retired_;
  QString navigatorKey_;
  int navigatorKeySerial_ = 0;
  qint64 lifecycleGeneration_ = 0;
  bool contentWasAccessible_ = false;
  std::optional<Qt::ApplicationState> lifecycleState_;
  QMetaObject::Connection controllerConnection_;
};

}  // namespace qf
