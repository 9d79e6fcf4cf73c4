#pragma once
// The application's one window and what it shows of a runtime: the adaptive shell behind the App Lock
// gate once the runtime is ready, or else the account-deletion clean-up gate (behind the App Lock
// gate for a pending deletion, since the user must pass App Lock before acting on it; otherwise inside
// the privacy-cover reveal gate only). Content is rebuilt only when what it shows changes; replaced
// content is deleted on a later turn, dropped content at once. UI thread only.
#include "app/application/account_deletion_cleanup_gate.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QStackedLayout;

namespace qf {

class AdaptiveShell;
class AppLockController;
class AppLockGate;
class ProtectedNavigator;
class QuillfenceWindow;

class QuillfenceWindowHost {
 public:
  using ShellBuilder = std::function<AdaptiveShell *(ProtectedNavigator &navigator)>;
  using CleanupGateBuilder = std::function<AccountDeletionCleanupGate *()>;

  QuillfenceWindowHost();
  ~QuillfenceWindowHost();
  QuillfenceWindowHost(const QuillfenceWindowHost &) = delete;
  QuillfenceWindowHost &operator=(const QuillfenceWindowHost &) = delete;

  QuillfenceWindow *window() const { return window_.get(); }
  AppLockGate *appLockGate() const;
  AdaptiveShell *shell() const;
  AccountDeletionCleanupGate *cleanupGate() const;

  // The shell of the runtime recovered in `generation`, built by `buildShell` whenever the gate opens.
  void showShell(quint64 generation, AppLockController &appLock, ShellBuilder buildShell);
  // The clean-up gate in `mode`; `appLock` guards it in the pending modes. `build` makes the gate
  // whenever it is shown.
  void showCleanupGate(AccountDeletionGateMode mode, bool busy, quint64 generation, AppLockController *appLock,
                       CleanupGateBuilder build);
  // Deletes what is shown at once: it points at a runtime that is about to go.
  void drop();
  // The session's lock or sleep (or its end), which the gate and the shell do not hear from Qt.
  void forwardLifecycle(Qt::ApplicationState state);

 private:
  void replaceContent(QWidget *content);

  std::unique_ptr<QuillfenceWindow> window_;
  QStackedLayout *content_ = nullptr;
  QString shownKey_;
  QPointer<AppLockGate> appLockGate_;
  QPointer<AccountDeletionCleanupGate> cleanupGate_;
  QPointer<AdaptiveShell> shell_;
};

}  // namespace qf
