#pragma once
// Lets a screen ask whether protected content may be shown now: the nearest scope above the asking
// widget answers from its App Lock controller. Content with no scope above it (a window opened
// outside the protected navigator) is accessible only while every App Lock gate of the process is
// open, and never when there is no gate: it fails closed. UI thread only.
#include "presentation/applock/app_lock_controller.h"

#include <QPointer>
#include <QWidget>

namespace qf {

class AppLockAccessScope : public QWidget {
  Q_OBJECT

 public:
  AppLockAccessScope(AppLockController *controller, QWidget *content, QWidget *parent = nullptr);

  AppLockController *controller() const { return controller_; }
  QWidget *content() const { return content_; }

  static bool canAccessContent(const QWidget *caller);
  // The nearest scope above `caller`, or nullptr.
  static AppLockAccessScope *of(const QWidget *caller);

 private:
  QPointer<AppLockController> controller_;
  QWidget *content_;
};

}  // namespace qf
