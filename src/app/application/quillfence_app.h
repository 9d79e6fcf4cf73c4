#pragma once
// The running application: for one runtime (one composition root) it owns the App Lock controller,
// the paired device registry and the window. Every start, and every runtime that replaces a deleted
// account's, first recovers an interrupted account deletion behind the closed clean-up gate; only a
// recovery that ends ready shows the shell behind the App Lock gate. It follows the application's
// lifecycle (Qt's application state merged with the session's screen lock and sleep), observes
// connectivity and keeps the push gate, which on this platform only ever reports that push is
// unsupported. dispose() tears down in the order of start reversed and awaits it. UI thread only.
#include "app/application/account_deletion_cleanup_gate.h"
#include "app/services/quillfence_services.h"
#include "app/startup/quillfence_launch.h"
#include "core/async/shared_operation.h"
#include "domain/pairing/pair_credential.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QNetworkInformation;
class QStackedLayout;

namespace qf {

class AccountSession;
class AdaptiveShell;
struct AdaptiveShellServices;
class AppLockController;
class AppLockGate;
struct CameraStationServices;
class LocalAuthentication;
class PairedDeviceRegistry;
class PairedDevicesShellPort;
class PlatformAppAuthenticator;
class ProtectedNavigator;
class QuillfenceLiveViewPorts;
class QuillfenceWindow;
class SessionLifecycleMonitor;

enum class AccountDeletionRecoveryResult { ready, runtimeReplacementUnavailable, pendingCancelable, pendingUncertain };

// The push gate of one runtime: open only while the runtime is ready and App Lock lets content show.
// Push delivery itself is not available on this platform.
struct QuillfencePushGateState {
  static constexpr const char *kUnsupportedCode = "native_push_unsupported";
  bool open = false;
  bool pushSupported = false;
  std::optional<QString> accountId;  // of the session the gate was last opened with
  bool operator==(const QuillfencePushGateState &) const = default;
};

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
    // Whether Qt's network information is watched for connectivity.
    bool watchConnectivity = true;
  };

  QuillfenceApp(std::unique_ptr<QuillfenceServices> services, Options options, QObject *parent = nullptr);
  ~QuillfenceApp() override;

  // Builds the window and starts the first recovery.
  void start();
  QuillfenceWindow *window() const override { return window_.get(); }
  void show();

  QuillfenceServices *services() const { return services_.get(); }
  AppLockController *appLockController() const { return appLock_.get(); }
  AppLockGate *appLockGate() const;
  AdaptiveShell *shell() const;
  AccountDeletionCleanupGate *cleanupGate() const { return cleanupGate_; }

  bool runtimeReady() const { return runtimeReady_; }
  AccountDeletionGateMode gateMode() const { return gateMode_; }
  bool gateBusy() const { return gateBusy_; }
  quint64 runtimeGeneration() const { return runtimeGeneration_; }
  bool recoveryInFlight() const { return recoveryInFlight_; }
  // The lifecycle the application acts on: Qt's state unless the screen is locked or the machine sleeps.
  Qt::ApplicationState lifecycleState() const { return lifecycle_; }
  std::optional<bool> online() const { return online_; }
  const QuillfencePushGateState &pushGate() const { return pushGate_; }
  int pushGateSynchronizations() const { return pushGateSynchronizations_; }

  // Starts a recovery unless one runs (the clean-up gate's retry).
  void recoverPendingAccountDeletionCleanup();
  // Replaces the whole runtime after a confirmed account deletion; the shell calls it after its own.
  QCoro::Task<> replaceDeletedAccountRuntime();
  QCoro::Task<> synchronizePushGate();
  // Stops lifecycle and connectivity observation, disposes the App Lock controller at once and the
  // services after the push gate closed; completes when the services have settled. Only the first call acts.
  QCoro::Task<> dispose();

 signals:
  void stateChanged();

 private:
  void newAppLockController();
  void render();
  void renderContent(QWidget *content);
  QWidget *buildShell(ProtectedNavigator &navigator);
  QWidget *buildCleanupGate();
  QCoro::Task<> openPairViewer(QPointer<ProtectedNavigator> navigator);
  // The viewer's Watch page and live views (quillfence_app_live_watch.cpp): fills them in and returns
  // where the shell being built is to be put once it exists.
  std::shared_ptr<QPointer<AdaptiveShell>> addViewerLiveViews(AdaptiveShellServices &shellServices,
                                                              QPointer<ProtectedNavigator> navigator);
  // Completes once every closed live view has released its live peer and captures.
  QCoro::Task<> settleLiveViews();
  // The camera role (quillfence_app_camera.cpp).
  struct CameraPairingOutcome {
    std::optional<PairCredential> credential;  // of a pairing that completed
    bool existingCameraChosen = false;
  };
  std::optional<PairCredential> firstStoredCameraCredential() const;
  QCoro::Task<CameraPairingOutcome> runCameraPairingPage(QPointer<ProtectedNavigator> navigator,
                                                         bool offerExistingCamera);
  QCoro::Task<> runCameraRole(QPointer<ProtectedNavigator> navigator);
  // The pairing screens' QR scanner over the root's engine.
  std::function<QCoro::Task<std::optional<QString>>(QWidget *context)> pairingQrScanLauncher() const;
  // Camera Mode (quillfence_app_camera_station.cpp): the station page over the root's factories; its
  // teardown, started when the page goes, is awaited before the root it uses is disposed.
  CameraStationServices cameraStationServices();
  QCoro::Task<> openCameraStation(QPointer<ProtectedNavigator> navigator,
                                  std::optional<PairCredential> pairedCredential);
  QCoro::Task<> settleCameraStations();
  void handleApplicationState(Qt::ApplicationState state);
  void updateLifecycle();
  void handleResumed();
  void handlePushGateChanged();
  void handleConnectivityChanged(bool online);
  void startRecoveredRuntime(quint64 generation);
  QCoro::Task<> runRecovery(quint64 generation);
  QCoro::Task<AccountDeletionRecoveryResult> recoverAccountDeletionState(quint64 generation);
  QCoro::Task<> quiesceStartupAccountDeletion();
  QCoro::Task<> verifyAccountDeletionSecureErase();
  QCoro::Task<> attemptNormalStartupResidueScrub();
  QCoro::Task<AccountDeletionRecoveryResult> pendingResult();
  QCoro::Task<> keepPendingAccount();
  void closePushGate();
  void dropRuntimeContent();
  static QCoro::Task<> settleRuntimeUsers(AppLockController *appLock, PairedDeviceRegistry *registry);
  QCoro::Task<AccountDeletionRecoveryResult> replaceOrUnavailable();

  Options options_;
  std::unique_ptr<QuillfenceServices> services_;
  std::unique_ptr<PlatformAppAuthenticator> authenticator_;
  std::unique_ptr<AppLockController> appLock_;
  std::unique_ptr<PairedDeviceRegistry> pairedDevices_;
  std::unique_ptr<PairedDevicesShellPort> pairedDevicesPort_;
  std::unique_ptr<SessionLifecycleMonitor> sessionLifecycle_;
  // Declared after the root, so it goes before it.
  std::unique_ptr<QuillfenceLiveViewPorts> liveViews_;
  QNetworkInformation *network_ = nullptr;
  std::unique_ptr<QuillfenceWindow> window_;
  QStackedLayout *content_ = nullptr;
  QPointer<AppLockGate> appLockGate_;
  QPointer<AccountDeletionCleanupGate> cleanupGate_;
  QPointer<AdaptiveShell> shell_;
  QString renderedKey_;

  Qt::ApplicationState applicationState_ = Qt::ApplicationActive;
  Qt::ApplicationState lifecycle_ = Qt::ApplicationActive;
  bool sessionWasAway_ = false;
  std::optional<bool> online_;
  QuillfencePushGateState pushGate_;
  quint64 pushGateGeneration_ = 0;
  int pushGateSynchronizations_ = 0;
  quint64 runtimeGeneration_ = 0;
  bool recoveryInFlight_ = false;
  bool runtimeReady_ = false;
  bool residueScrubPending_ = false;
  std::optional<SharedOperation<>> residueScrub_;
  AccountDeletionGateMode gateMode_ = AccountDeletionGateMode::checking;
  bool gateBusy_ = false;
  bool startupDeletionQuiesced_ = false;
  bool disposed_ = false;
  std::shared_ptr<std::vector<SharedOperation<>>> cameraStationCloses_ =
      std::make_shared<std::vector<SharedOperation<>>>();
};

}  // namespace qf
