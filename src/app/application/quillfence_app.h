#pragma once
// The running application: a window host, one runtime at a time (a composition root with the App
// Lock controller, the paired device registry and the role flows over it), the recovery of an
// interrupted account deletion, the push gate and the lifecycle. Every start, and every runtime that
// replaces a deleted account's, first recovers an interrupted account deletion behind the closed
// clean-up gate; only a recovery that ends ready shows the shell behind the App Lock gate. It follows
// the application's lifecycle (Qt's application state merged with the session's screen lock and
// sleep), observes connectivity and keeps the push gate, which on this platform only ever reports that
// push is unsupported. dispose() tears down in the order of start reversed and awaits it. UI thread only.
#include "app/application/account_deletion_cleanup_gate.h"
#include "app/application/account_deletion_recovery.h"
#include "app/application/quillfence_push_gate.h"
#include "app/services/quillfence_services.h"
#include "app/startup/quillfence_launch.h"
#include "core/async/shared_operation.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace qf {

class AdaptiveShell;
class AppLockController;
class AppLockGate;
class LocalAuthentication;
class ProtectedNavigator;
class QuillfenceAppLifecycle;
class QuillfenceAppRuntime;
class QuillfenceWindow;
class QuillfenceWindowHost;
class SessionLifecycleMonitor;

class QuillfenceApp : public QObject, public QuillfenceRunningRuntime {
  Q_OBJECT

 public:
  using ServicesFactory = std::function<std::unique_ptr<QuillfenceServices>()>;
  using AuthenticationFactory = std::function<std::unique_ptr<LocalAuthentication>()>;

  struct Options {
    // Builds a fresh root after a permanent account deletion; without one that runtime stays closed.
    ServicesFactory servicesFactory;
    // The operating system's authentication for App Lock; polkit on the system bus unless given.
    AuthenticationFactory authentication;
    // The session's lock and sleep signals; logind on the system bus unless given.
    std::function<std::unique_ptr<SessionLifecycleMonitor>()> sessionLifecycle;
    // Whether connectivity is watched (only ever with a motion-push registration, which reconciles
    // when the network comes back).
    bool watchConnectivity = true;
    // Where connectivity is read; Qt's network information unless given.
    QuillfencePushGate::ConnectivitySource connectivity;
    // Runs once, on the UI thread, once the window has drawn its first frame after the first recovery
    // that ends ready and App Lock's first decision (the shell or its lock screen): work the first
    // screen does not need waits for it (the process entry starts GStreamer here).
    std::function<void()> afterFirstReadyFrame;
  };

  QuillfenceApp(std::unique_ptr<QuillfenceServices> services, Options options, QObject *parent = nullptr);
  ~QuillfenceApp() override;

  // Builds the first runtime and the window and starts the first recovery.
  void start();
  QuillfenceWindow *window() const override;
  void show();

  // The current runtime's; null before start() and while a runtime is being replaced.
  QuillfenceServices *services() const;
  AppLockController *appLockController() const;
  AppLockGate *appLockGate() const;
  AdaptiveShell *shell() const;
  AccountDeletionCleanupGate *cleanupGate() const;

  bool runtimeReady() const { return recovery_.runtimeReady(); }
  AccountDeletionGateMode gateMode() const { return recovery_.gateMode(); }
  bool gateBusy() const { return recovery_.gateBusy(); }
  quint64 runtimeGeneration() const { return recovery_.runtimeGeneration(); }
  bool recoveryInFlight() const { return recovery_.inFlight(); }
  // The lifecycle the application acts on: Qt's state unless the screen is locked or the machine sleeps.
  Qt::ApplicationState lifecycleState() const;
  std::optional<bool> online() const { return pushGate_.online(); }
  const QuillfencePushGateState &pushGate() const { return pushGate_.state(); }
  int pushGateSynchronizations() const { return pushGate_.synchronizations(); }

  // Starts a recovery unless one runs (the clean-up gate's retry).
  void recoverPendingAccountDeletionCleanup();
  // Replaces the whole runtime after a confirmed account deletion; the shell calls it after its own.
  // Callers share one replacement in flight. When the fresh runtime cannot be built none is left, and
  // the clean-up gate's retry builds it again.
  QCoro::Task<> replaceDeletedAccountRuntime();
  QCoro::Task<> synchronizePushGate();
  // Stops lifecycle and connectivity observation and closes the push gate, drops the window's content,
  // then closes the runtime (its users, its App Lock controller and registry, its root); completes
  // when the root has settled, after a runtime replacement in flight has ended. Only the first call
  // acts.
  QCoro::Task<> dispose();

 signals:
  void stateChanged();

 private:
  // Takes `services` only once the runtime over them is built.
  std::unique_ptr<QuillfenceAppRuntime> newRuntime(std::unique_ptr<QuillfenceServices> &services);
  QCoro::Task<> replaceRuntimeNow();
  void render();
  AdaptiveShell *buildShell(ProtectedNavigator &navigator);
  AccountDeletionCleanupGate *buildCleanupGate();
  void handleLifecycleChanged(Qt::ApplicationState state, bool fromSession);
  void handleRecoveredRuntime();
  void watchFirstReadyFrame();
  // Feeds the push runtime the gate of taps and, when the signed-in account changed, a reload.
  void handlePushGateChanged();

  Options options_;
  // The root given to the constructor, until start() builds the first runtime over it.
  std::unique_ptr<QuillfenceServices> firstServices_;
  AccountDeletionRecovery recovery_;
  QuillfencePushGate pushGate_;
  std::unique_ptr<QuillfenceAppRuntime> runtime_;
  std::unique_ptr<QuillfenceAppLifecycle> lifecycle_;
  // Last, so it goes first: its content points at the runtime.
  std::unique_ptr<QuillfenceWindowHost> host_;
  // The account context (account, device key, authentication revision) last given to the registration.
  std::optional<std::tuple<QString, QString, qint64>> pushAccountContext_;
  // The runtime replacement in flight; dispose() waits for it.
  std::optional<SharedOperation<>> replacement_;
  bool disposed_ = false;
  bool firstReadyFrameWatched_ = false;
  // The account was deleted (confirmed and erased) and the runtime is about to be replaced; then the
  // fresh runtime's first shell still has to say so on its role question.
  bool accountDeleted_ = false;
  bool announceAccountDeleted_ = false;
};

}  // namespace qf
