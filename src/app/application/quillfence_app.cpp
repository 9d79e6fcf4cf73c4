#include "app/application/quillfence_app.h"

#include "presentation/common/scroll_wheel_guard.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <utility>

#include "app/application/quillfence_push_runtime.h"
#include "app/services/quillfence_services_records.h"
#include "security/account/account_session.h"

#include "app/application/quillfence_app_lifecycle.h"
#include "app/application/settings_flows.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/application/quillfence_window_host.h"
#include "app/startup/quillfence_window.h"
#include "platform/authenticator/polkit_local_authentication.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/role/device_role_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"

namespace qf {
namespace {

constexpr std::chrono::milliseconds kSnapshotRefreshInterval{30000};

// Runs `work` once, when the UI thread is next idle after `window` has drawn a frame; owned by the
// window, so nothing runs once it is gone.
class AfterNextFrame final : public QObject {
 public:
  AfterNextFrame(QWidget &window, std::function<void()> work) : QObject(&window), work_(std::move(work)) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject *watched, QEvent *event) override {
    // A frame is drawn while the window handles one of these; the work is queued behind it.
    if (work_ && (event->type() == QEvent::Paint || event->type() == QEvent::UpdateRequest)) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this, work = std::move(work_)] {
        deleteLater();
        work();
      });
      work_ = nullptr;
    }
    return false;
  }

 private:
  std::function<void()> work_;
};

}  // namespace

QuillfenceApp::QuillfenceApp(std::unique_ptr<QuillfenceServices> services, Options options, QObject *parent)
    : QObject(parent),
      options_(std::move(options)),
      firstServices_(std::move(services)),
      recovery_(AccountDeletionRecovery::Host{
          [this] { return this->services(); },
          [this]() -> QuillfencePushRuntime * { return runtime_ ? &runtime_->push() : nullptr; },
          [this] { return static_cast<bool>(options_.servicesFactory); },
          [this] { return replaceDeletedAccountRuntime(); }, [this] { pushGate_.closeAndForgetSession(); },
          [this] { return disposed_; }, [this] { return appLockController(); }, [this] { accountDeleted_ = true; }}),
      pushGate_(QuillfencePushGate::Inputs{[this] { return recovery_.runtimeReady(); },
                                           [this] {
                                             AppLockController *appLock = appLockController();
                                             return appLock && appLock->state().contentAccessible();
                                           },
                                           [this] { return this->services(); },
                                           [this] {
                                             if (runtime_ && !disposed_) runtime_->push().onConnectivityRestored();
                                           }},
                options_.watchConnectivity, nullptr, options_.connectivity) {
  if (!firstServices_) throw std::invalid_argument("services are required");
  // The wheel scrolls the application's panels; a combo box or slider in them takes it only with focus.
  if (qApp) qApp->installEventFilter(new ScrollWheelGuard(this));
  connect(&recovery_, &AccountDeletionRecovery::changed, this, &QuillfenceApp::render);
  connect(&recovery_, &AccountDeletionRecovery::becameReady, this, &QuillfenceApp::handleRecoveredRuntime);
  connect(&pushGate_, &QuillfencePushGate::stateChanged, this, &QuillfenceApp::stateChanged);
  connect(&pushGate_, &QuillfencePushGate::stateChanged, this, &QuillfenceApp::handlePushGateChanged);
}

QuillfenceApp::~QuillfenceApp() {
  // Widgets go first: they point at the runtime.
  host_.reset();
  runtime_.reset();
  if (firstServices_) QuillfenceServices::releaseWhenSettled(std::move(firstServices_));
}

QuillfenceWindow *QuillfenceApp::window() const { return host_ ? host_->window() : nullptr; }
QuillfenceServices *QuillfenceApp::services() const {
  if (runtime_) return &runtime_->services();
  return firstServices_.get();
}
AppLockController *QuillfenceApp::appLockController() const { return runtime_ ? &runtime_->appLock() : nullptr; }
AppLockGate *QuillfenceApp::appLockGate() const { return host_ ? host_->appLockGate() : nullptr; }
AdaptiveShell *QuillfenceApp::shell() const { return host_ ? host_->shell() : nullptr; }
AccountDeletionCleanupGate *QuillfenceApp::cleanupGate() const { return host_ ? host_->cleanupGate() : nullptr; }
Qt::ApplicationState QuillfenceApp::lifecycleState() const {
  return lifecycle_ ? lifecycle_->state() : Qt::ApplicationActive;
}

std::unique_ptr<QuillfenceAppRuntime> QuillfenceApp::newRuntime(std::unique_ptr<QuillfenceServices> &services) {
  // The root stays with the caller until the runtime has taken it, so a failure here leaves it to be
  // disposed there.
  std::unique_ptr<LocalAuthentication> authentication =
      options_.authentication ? options_.authentication() : std::make_unique<PolkitLocalAuthentication>();
  QPointer<QuillfenceApp> self(this);
  AccountDeletionHost deletionHost;
  // The shell asks for this only once the server confirmed the deletion and the local data is erased.
  deletionHost.replaceRuntime = [self] {
    if (!self) return;
    self->accountDeleted_ = true;
    SharedOperation<>::start([self] { return self->replaceDeletedAccountRuntime(); });
  };
  deletionHost.closePushGate = [self] {
    if (self) self->pushGate_.closeAndForgetSession();
  };
  auto runtime = std::make_unique<QuillfenceAppRuntime>(
      std::move(services), std::move(authentication), [this] { return recovery_.runtimeGeneration(); },
      std::move(deletionHost));
  runtime->setPushGateSynchronization([self]() -> QCoro::Task<> {
    if (!self) return []() -> QCoro::Task<> { co_return; }();
    return self->synchronizePushGate();
  });
  connect(&runtime->appLock(), &AppLockController::stateChanged, &pushGate_, &QuillfencePushGate::reevaluate);
  connect(&runtime->appLock(), &AppLockController::stateChanged, this, &QuillfenceApp::watchFirstReadyFrame);
  return runtime;
}

void QuillfenceApp::start() {
  runtime_ = newRuntime(firstServices_);
  lifecycle_ = std::make_unique<QuillfenceAppLifecycle>(
      options_.sessionLifecycle ? options_.sessionLifecycle() : std::make_unique<SessionLifecycleMonitor>());
  connect(lifecycle_.get(), &QuillfenceAppLifecycle::changed, this, &QuillfenceApp::handleLifecycleChanged);
  host_ = std::make_unique<QuillfenceWindowHost>();
  recoverPendingAccountDeletionCleanup();
}

void QuillfenceApp::show() {
  if (QuillfenceWindow *shown = window()) shown->show();
}

void QuillfenceApp::recoverPendingAccountDeletionCleanup() { recovery_.start(); }

QCoro::Task<> QuillfenceApp::synchronizePushGate() { return pushGate_.synchronize(); }

// --- Rendering ---

AdaptiveShell *QuillfenceApp::buildShell(ProtectedNavigator &navigator) {
  AdaptiveShellServices shellServices;
  shellServices.accountSnapshotRefreshInterval = kSnapshotRefreshInterval;
  shellServices.lifecycleAtStart = lifecycleState();
  // A changed account or Space view may mean another stored session: the push gate re-reads it.
  QPointer<QuillfenceApp> self(this);
  shellServices.onAccountContextChanged = [self]() -> QCoro::Task<> {
    if (!self) return []() -> QCoro::Task<> { co_return; }();
    return self->synchronizePushGate();
  };
  const auto shellSlot = runtime_->addToShell(shellServices, &navigator);
  auto *shell = new AdaptiveShell(std::move(shellServices), &navigator);
  *shellSlot = shell;
  if (announceAccountDeleted_) {
    announceAccountDeleted_ = false;
    shell->roleScreen()->showNotice(QStringLiteral("Account deleted"),
                                    QStringLiteral("Your account was permanently deleted, and its keys, settings and "
                                                   "recordings were erased from this installation."));
  }
  return shell;
}

AccountDeletionCleanupGate *QuillfenceApp::buildCleanupGate() {
  const AccountDeletionGateMode mode = recovery_.gateMode();
  std::function<void()> retry;
  std::function<void()> keep;
  std::function<void(QWidget *)> continueDeletion;
  if (mode == AccountDeletionGateMode::cleanupFailure || accountDeletionGateModeIsPending(mode)) {
    retry = [this] { recoverPendingAccountDeletionCleanup(); };
  }
  if (accountDeletionGateModeIsPending(mode)) {
    keep = [this] { SharedOperation<>::start([this] { return recovery_.keepPendingAccount(); }); };
    continueDeletion = [this](QWidget *context) {
      QPointer<QWidget> gate(context);
      SharedOperation<>::start([this, gate] { return recovery_.continuePendingAccountDeletion(gate); });
    };
  }
  return new AccountDeletionCleanupGate(mode, recovery_.gateBusy(), retry, keep, continueDeletion);
}

void QuillfenceApp::render() {
  if (!host_ || disposed_) return;
  if (recovery_.runtimeReady() && runtime_) {
    host_->showShell(recovery_.runtimeGeneration(), runtime_->appLock(),
                     [this](ProtectedNavigator &navigator) { return buildShell(navigator); });
  } else {
    host_->showCleanupGate(recovery_.gateMode(), recovery_.gateBusy(), recovery_.runtimeGeneration(),
                           appLockController(), [this] { return buildCleanupGate(); });
  }
  emit stateChanged();
}

// --- Lifecycle ---

void QuillfenceApp::handleLifecycleChanged(Qt::ApplicationState state, bool fromSession) {
  if (disposed_) return;
  if (fromSession && host_) host_->forwardLifecycle(state);
  if (state == Qt::ApplicationActive && recovery_.runtimeReady()) {
    SharedOperation<>::start([this] { return synchronizePushGate(); });
    if (recovery_.residueScrubPending())
      SharedOperation<>::start([this] { return recovery_.attemptNormalStartupResidueScrub(); });
    if (runtime_) runtime_->settingsFlows().applicationResumed();
    if (runtime_) runtime_->push().onAppResumed();
  }
  emit stateChanged();
}

void QuillfenceApp::watchFirstReadyFrame() {
  // Ready: the recovery has ended ready and App Lock knows whether the shell or its lock screen shows.
  AppLockController *appLock = appLockController();
  if (firstReadyFrameWatched_ || !options_.afterFirstReadyFrame || disposed_ || !recovery_.runtimeReady() || !appLock ||
      appLock->state().phase == AppLockPhase::initializing || !window()) {
    return;
  }
  firstReadyFrameWatched_ = true;
  new AfterNextFrame(*window(), options_.afterFirstReadyFrame);
}

void QuillfenceApp::handleRecoveredRuntime() {
  watchFirstReadyFrame();
  // Connectivity matters only to a registration that reconciles when the network comes back: a build
  // without an authentication origin has none, and watches nothing.
  if (runtime_ && runtime_->push().registration()) pushGate_.startConnectivityMonitoring();
  pushGate_.reevaluate();
  // Push runs only once a pending account deletion has been settled.
  if (runtime_) runtime_->push().start(pushGate_.online().value_or(false));
}

void QuillfenceApp::handlePushGateChanged() {
  if (disposed_ || !runtime_ || !recovery_.runtimeReady()) return;
  const std::optional<AccountSession> &session = pushGate_.session();
  QuillfencePushRuntime &push = runtime_->push();
  // A closed gate holds taps back for the session it last opened with; nothing is read again.
  if (!pushGate_.state().open) {
    if (session) push.updateGate(*session, false);
    return;
  }
  push.updateGate(session, true);
  // The registration reloads whenever the signed-in account, device key or authentication revision
  // changed, a session appearing or disappearing included.
  std::optional<std::tuple<QString, QString, qint64>> context;
  if (session) context.emplace(session->accountId(), session->deviceKeyId(), session->accountAuthRevision());
  if (context == pushAccountContext_) return;
  pushAccountContext_ = std::move(context);
  push.onAccountContextChanged();
}

// --- Runtime replacement and disposal ---

QCoro::Task<> QuillfenceApp::replaceDeletedAccountRuntime() {
  // One replacement at a time: a second caller (the recovery and the shell's deletion) joins it.
  std::optional<SharedOperation<>> running = replacement_;
  if (!running) {
    QPointer<QuillfenceApp> self(this);
    SharedOperation<> replacing;
    replacement_ = replacing;
    replacing.run([self] { return self->replaceRuntimeNow(); },
                  [self, replacing](bool) {
                    if (self && self->replacement_ && self->replacement_->sameAs(replacing)) self->replacement_.reset();
                  });
    running = replacing;
  }
  co_await running->result();
}

QCoro::Task<> QuillfenceApp::replaceRuntimeNow() {
  QPointer<QuillfenceApp> self = this;
  // A disposal closes the runtime it finds; nothing is built after it.
  if (disposed_) co_return;
  if (!options_.servicesFactory) {
    recovery_.runtimeReplacementUnavailable();
    co_return;
  }
  pushGate_.closeAndForgetSession();
  // The content goes at once: it points at the runtime about to go.
  if (host_) host_->drop();
  recovery_.runtimeReplacementStarted();
  pushAccountContext_.reset();
  std::unique_ptr<QuillfenceAppRuntime> old = std::move(runtime_);
  std::unique_ptr<QuillfenceServices> fresh;
  try {
    if (old) co_await old->close();
    if (!self) co_return;
    fresh = options_.servicesFactory();
    if (!disposed_) runtime_ = newRuntime(fresh);
  } catch (...) {
    if (fresh) QuillfenceServices::releaseWhenSettled(std::move(fresh));
    // The old runtime is gone and no fresh one exists: the gate's retry builds it again.
    if (self && !disposed_) recovery_.runtimeReplacementFailed();
    throw;
  }
  if (disposed_) {
    fresh->dispose();
    co_await fresh->settled();
    co_return;
  }
  recovery_.runtimeReplaced();
  // A replacement after a quiesce whose deletion did not go through says nothing.
  announceAccountDeleted_ = std::exchange(accountDeleted_, false);
  render();
  recoverPendingAccountDeletionCleanup();
}

QCoro::Task<> QuillfenceApp::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  if (lifecycle_) lifecycle_->stop();
  pushGate_.stop();
  if (host_) {
    if (QuillfenceWindow *shown = host_->window()) shown->hide();
    host_->drop();
  }
  // While a runtime is being replaced there is none here: the replacement closes the old one and
  // disposes the fresh root once it sees the disposal; this ends after it.
  if (replacement_) {
    QPointer<QuillfenceApp> self(this);
    const SharedOperation<> replacing = *replacement_;
    try {
      co_await replacing.result();
    } catch (...) {
    }
    if (!self) co_return;
  }
  if (!runtime_) co_return;
  co_await runtime_->close();
}

}  // namespace qf
