#pragma once
// The full-window locked screen: an emblem, the title and message for the App Lock state, a progress
// indicator while the policy is read or a prompt is open, otherwise the Unlock (or, when secure
// storage failed, the retry) button, and the footer. It renders one state and only calls back.
// UI thread only.
#include "presentation/applock/app_lock_controller.h"

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace qf {

class ProgressRing;

struct AppLockSurfaceCopy {
  QString title;
  QString message;
};

// The phase decides first, then the notice.
AppLockSurfaceCopy appLockSurfaceCopyFor(const AppLockState &state);

class AppLockLockedSurface : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kKey = "app-lock-gate";
  static constexpr const char *kProgressKey = "app-lock-progress";
  static constexpr const char *kUnlockKey = "app-lock-unlock";
  static constexpr const char *kFooter = "Authentication stays with your device";

  explicit AppLockLockedSurface(QWidget *parent = nullptr);

  // Either callback may be empty: the button then stays hidden.
  void render(const AppLockState &state, std::function<void()> onUnlock, std::function<void()> onRetryStorage);
  QPushButton *actionButton() const { return button_; }

 private:
  QLabel *title_;
  QLabel *message_;
  ProgressRing *progress_;
  QPushButton *button_;
  QWidget *column_;
  std::function<void()> action_;
};

}  // namespace qf
