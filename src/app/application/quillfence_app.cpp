#include "app/application/quillfence_app.h"

#include "app/application/paired_devices_shell_port.h"
#include "app/application/quillfence_app_live.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "app/registry/paired_device_registry.h"
#include "app/startup/quillfence_window.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_pairing.h"
#include "app/services/quillfence_services_records.h"
#include "platform/authenticator/platform_app_authenticator.h"
#include "platform/authenticator/polkit_local_authentication.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/app_lock_gate.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/pairing/pairing_qr_scanner_screen.h"
#include "pairing/controller/pairing_controller.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/security/native_privacy_cover_reveal_gate.h"
#include "network/controlplane/control_plane_account_service.h"
#include "security/account/account_session.h"

#include <QGuiApplication>
#include <QNetworkInformation>
#include <QStackedLayout>

namespace qf {
namespace {

constexpr std::chrono::milliseconds kRevealLimit{2000};
constexpr std::chrono::milliseconds kSnapshotRefreshInterval{30000};

// Starts `body` without a waiter; its outcome is kept by the operation and ignored.
void runDetached(std::function<QCoro::Task<>()> body) { SharedOperation<>::start(std::move(body)); }

bool isPendingMode(AccountDeletionGateMode mode) {
  return mode == AccountDeletionGateMode::pendingCancelable || mode == AccountDeletionGateMode::pendingUncertain;
}

}  // namespace

QuillfenceApp::QuillfenceApp(std::unique_ptr<QuillfenceServices> services, Options options, QObject *parent)
    : QObject(parent), options_(std::move(options)), services_(std::move(services)) {
  if (!services_) throw std::invalid_argument("services are required");
}

QuillfenceApp::~QuillfenceApp() {
  // Widgets go first: they point at the controller and the registry.
  window_.reset();
  if (appLock_) appLock_->dispose();
  if (pairedDevices_) pairedDevices_->dispose();
  if (services_) QuillfenceServices::releaseWhenSettled(std::move(services_));
}

AdaptiveShell *QuillfenceApp::shell() const { return shell_; }
AppLockGate *QuillfenceApp::appLockGate() const { return appLockGate_; }

void QuillfenceApp::newAppLockController() {
  std::unique_ptr<LocalAuthentication> authentication =
      options_.authentication ? options_.authentication() : std::make_unique<PolkitLocalAuthentication>();
  authenticator_ = std::make_unique<PlatformAppAuthenticator>(std::move(authentication));
  appLock_ = std::make_unique<AppLockController>(*authenticator_, services_->records().appLockPreferencesVault());
  connect(appLock_.get(), &AppLockController::stateChanged, this, &QuillfenceApp::handlePushGateChanged);
  pairedDevices_ = std::make_unique<PairedDeviceRegistry>(services_->records().pairCredentialVault());
  pairedDevicesPort_ = std::make_unique<PairedDevicesShellPort>(*pairedDevices_);
}

void QuillfenceApp::start() {
  newAppLockController();
  if (qGuiApp) {
    applicationState_ = qGuiApp->applicationState();
    lifecycle_ = applicationState_;
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &QuillfenceApp::handleApplicationState);
  }
  sessionLifecycle_ =
      options_.sessionLifecycle ? options_.sessionLifecycle() : std::make_unique<SessionLifecycleMonitor>();
  if (sessionLifecycle_) {
    connect(sessionLifecycle_.get(), &SessionLifecycleMonitor::changed, this, &QuillfenceApp::updateLifecycle);
  }
  window_ = std::make_unique<QuillfenceWindow>([this](QuillfenceWindow &) {
    auto *host = new QWidget;
    host->setObjectName(QStringLiteral("quillfence-app-content"));
    content_ = new QStackedLayout(host);
    content_->setContentsMargins(0, 0, 0, 0);
    return host;
  });
  recoverPendingAccountDeletionCleanup();
}

void QuillfenceApp::show() {
  if (window_) window_->show();
}

// --- Rendering ---

QWidget *QuillfenceApp::buildShell(ProtectedNavigator &navigator) {
  AdaptiveShellServices shellServices;
  shellServices.appLock = appLock_.get();
  shellServices.pairedDevices = pairedDevicesPort_.get();
  shellServices.accountSnapshotRefreshInterval = kSnapshotRefreshInterval;
  shellServices.lifecycleAtStart = lifecycle_;
  QPointer<ProtectedNavigator> protectedNavigator = &navigator;
  shellServices.flows.openPairViewer = [this, protectedNavigator] { return openPairViewer(protectedNavigator); };
  shellServices.flows.runCameraRole = [this, protectedNavigator] { return runCameraRole(protectedNavigator); };
  shellServices.flows.openCameraStation = [this, protectedNavigator] {
    return openCameraStation(protectedNavigator, std::nullopt);
  };
  const auto liveShell = addViewerLiveViews(shellServices, protectedNavigator);
  auto *shell = new AdaptiveShell(std::move(shellServices), &navigator);
  *liveShell = shell;
  shell_ = shell;
  return shell;
}

QCoro::Task<> QuillfenceApp::openPairViewer(QPointer<ProtectedNavigator> navigator) {
  if (!navigator || disposed_ || !services_ || services_->isDisposed()) co_return;
  // The screen reports its end from inside its own handlers: its page is popped on a later turn.
  auto page = std::make_shared<QPointer<QWidget>>();
  QPointer<PairedDevicesShellPort> port = pairedDevicesPort_.get();
  const auto close = [navigator, page, port] {
    QMetaObject::invokeMethod(
        navigator.data(),
        [navigator, page, port] {
          if (navigator && *page) navigator->popPage(*page);
          if (port) SharedOperation<>::start([port] { return port->refreshAfterMutation(); });
        },
        Qt::QueuedConnection);
  };
  PairDeviceScreenConfig config;
  config.controller = services_->pairing().createPairingController();
  config.mode = PairingMode::viewerJoin;
  config.purpose = PairingPurpose::legacyLive;
  config.onCancelled = close;
  config.onPaired = close;
  config.scanQrCode = pairingQrScanLauncher();
  auto *screen = new PairDeviceScreen(std::move(config));
  screen->setObjectName(QStringLiteral("pair-viewer-screen"));
  *page = screen;
  navigator->push(screen);
  co_return;
}

QWidget *QuillfenceApp::buildCleanupGate() {
  std::function<void()> retry;
  std::function<void()> keep;
  if (gateMode_ == AccountDeletionGateMode::cleanupFailure || isPendingMode(gateMode_)) {
    retry = [this] { recoverPendingAccountDeletionCleanup(); };
  }
  if (isPendingMode(gateMode_)) {
    keep = [this] { runDetached([this] { return keepPendingAccount(); }); };
  }
  // Re-confirming a deletion needs the permanent-deletion dialogs, which this installation lacks: the
  // button stays disabled.
  auto *gate = new AccountDeletionCleanupGate(gateMode_, gateBusy_, retry, keep, {});
  cleanupGate_ = gate;
  return gate;
}

void QuillfenceApp::renderContent(QWidget *content) {
  while (content_->count() > 0) {
    QWidget *old = content_->widget(0);
    content_->removeWidget(old);
    old->hide();
    old->deleteLater();
  }
  if (content) {
    content_->addWidget(content);
    content_->setCurrentWidget(content);
  }
}

void QuillfenceApp::render() {
  if (!content_ || disposed_) return;
  QString key;
  if (runtimeReady_) {
    key = QStringLiteral("shell:%1").arg(runtimeGeneration_);
  } else {
    key = QStringLiteral("gate:%1:%2:%3")
              .arg(QString::fromLatin1(accountDeletionGateModeName(gateMode_)))
              .arg(gateBusy_)
              .arg(isPendingMode(gateMode_) ? runtimeGeneration_ : 0);
  }
  if (key != renderedKey_) {
    renderedKey_ = key;
    if (runtimeReady_) {
      renderContent(new AppLockGate(
          appLock_.get(), [this](ProtectedNavigator &navigator) { return buildShell(navigator); },
          window_->privacyCover(), window_->frameScheduler(), kRevealLimit));
      appLockGate_ = qobject_cast<AppLockGate *>(content_->currentWidget());
    } else if (isPendingMode(gateMode_)) {
      // A pending deletion offers account actions: the user passes App Lock first.
      renderContent(new AppLockGate(
          appLock_.get(), [this](ProtectedNavigator &) { return buildCleanupGate(); }, window_->privacyCover(),
          window_->frameScheduler(), kRevealLimit));
      appLockGate_ = qobject_cast<AppLockGate *>(content_->currentWidget());
    } else {
      appLockGate_ = nullptr;
      renderContent(new NativePrivacyCoverRevealGate(buildCleanupGate(), window_->privacyCover(),
                                                     window_->frameScheduler(), kRevealLimit));
    }
  }
  emit stateChanged();
}

// --- Lifecycle ---

void QuillfenceApp::handleApplicationState(Qt::ApplicationState state) {
  applicationState_ = state;
  updateLifecycle();
}

void QuillfenceApp::updateLifecycle() {
  if (disposed_) return;
  const bool sessionAway = sessionLifecycle_ && (sessionLifecycle_->screenLocked() || sessionLifecycle_->sleeping());
  const Qt::ApplicationState effective = sessionAway ? Qt::ApplicationSuspended : applicationState_;
  // The gate and the shell hear Qt's own state; a locked screen or a sleep reaches them from here.
  const bool forward = sessionAway || sessionWasAway_;
  sessionWasAway_ = sessionAway;
  if (effective == lifecycle_) return;
  lifecycle_ = effective;
  if (forward) {
    if (appLockGate_) appLockGate_->handleLifecycleState(effective);
    if (shell_) shell_->controller()->handleLifecycle(effective);
  }
  if (effective == Qt::ApplicationActive) handleResumed();
  emit stateChanged();
}

void QuillfenceApp::handleResumed() {
  if (!runtimeReady_) return;
  runDetached([this] { return synchronizePushGate(); });
  if (residueScrubPending_) runDetached([this] { return attemptNormalStartupResidueScrub(); });
}

// --- Push gate and connectivity ---

void QuillfenceApp::closePushGate() {
  ++pushGateGeneration_;
  if (pushGate_.open) {
    pushGate_.open = false;
    emit stateChanged();
  }
}

void QuillfenceApp::handlePushGateChanged() {
  if (disposed_) return;
  if (runtimeReady_ && appLock_ && appLock_->state().contentAccessible()) {
    runDetached([this] { return synchronizePushGate(); });
  } else {
    closePushGate();
  }
}

QCoro::Task<> QuillfenceApp::synchronizePushGate() {
  QPointer<QuillfenceApp> self = this;
  const quint64 generation = ++pushGateGeneration_;
  ++pushGateSynchronizations_;
  const auto gateMayOpen = [this] { return runtimeReady_ && appLock_ && appLock_->state().contentAccessible(); };
  if (!gateMayOpen()) {
    closePushGate();
    co_return;
  }
  QuillfenceServices *services = services_.get();
  std::optional<AccountSession> session;
  bool loaded = false;
  try {
    session = co_await services->records().accountSessionVault().load();
    loaded = true;
  } catch (...) {
  }
  if (!self || disposed_ || generation != pushGateGeneration_ || services != services_.get()) co_return;
  if (!loaded) {
    closePushGate();
    co_return;
  }
  if (session && session->isExpired()) {
    std::optional<AccountSession> fresh;
    try {
      fresh = co_await services->accounts().controlPlaneAccountService().authenticateEnrollment();
    } catch (...) {
    }
    if (!self || disposed_ || services != services_.get()) co_return;
    // A refreshed session of another account, device key or Space never replaces the stored one.
    if (fresh && fresh->accountId() == session->accountId() && fresh->deviceKeyId() == session->deviceKeyId() &&
        fresh->spaceId() == session->spaceId()) {
      session = std::move(fresh);
    }
  }
  if (generation != pushGateGeneration_ || !gateMayOpen()) co_return;
  QuillfencePushGateState next;
  next.open = true;
  if (session) next.accountId = session->accountId();
  if (next != pushGate_) {
    pushGate_ = next;
    emit stateChanged();
  }
}

void QuillfenceApp::handleConnectivityChanged(bool online) {
  const std::optional<bool> previous = online_;
  online_ = online;
  if (previous != true && online && runtimeReady_) runDetached([this] { return synchronizePushGate(); });
  emit stateChanged();
}

void QuillfenceApp::startRecoveredRuntime(quint64) {
  if (!options_.watchConnectivity || network_) return;
  // One connectivity backend for the process; without one nothing is observed.
  if (!QNetworkInformation::instance() &&
      !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    return;
  }
  network_ = QNetworkInformation::instance();
  if (!network_) return;
  const auto report = [this](QNetworkInformation::Reachability reachability) {
    if (reachability == QNetworkInformation::Reachability::Unknown) return;
    handleConnectivityChanged(reachability != QNetworkInformation::Reachability::Disconnected);
  };
  connect(network_, &QNetworkInformation::reachabilityChanged, this, report);
  report(network_->reachability());
}

// --- Disposal ---

QCoro::Task<> QuillfenceApp::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  if (qGuiApp) disconnect(qGuiApp, nullptr, this, nullptr);
  if (network_) disconnect(network_, nullptr, this, nullptr);
  sessionLifecycle_.reset();
  ++pushGateGeneration_;
  pushGate_.open = false;
  if (window_) window_->hide();
  dropRuntimeContent();
  QPointer<QuillfenceApp> self = this;
  co_await settleCameraStations();
  if (!self) co_return;
  co_await settleRuntimeUsers(appLock_.get(), pairedDevices_.get());
  if (!self) co_return;
  co_await settleLiveViews();
  if (!self) co_return;
  appLock_->dispose();
  pairedDevices_->dispose();
  services_->dispose();
  co_await services_->settled();
}

}  // namespace qf
