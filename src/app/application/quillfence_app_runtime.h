#pragma once
// One runtime of the application: a composition root and what the application builds over it for the
// person using it: the App Lock controller (over the root's preference vault and the operating
// system's authentication), the paired device registry with the shell's view of it, and one flow
// module per role that registers the shell's flows. A runtime is replaced whole after a permanent
// account deletion. close() awaits everything that still uses the root (camera stations, vault calls
// of the controller and the registry, live views), then disposes them and the root; the window's
// content over the runtime must be gone before. UI thread only.
#include "app/application/account_flows.h"
#include "app/services/quillfence_services.h"
#include "core/async/shared_operation.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class AdaptiveShell;
struct AdaptiveShellServices;
class AppLockController;
class LocalAuthentication;
class PairedDeviceRegistry;
class PairedDevicesShellPort;
class PlatformAppAuthenticator;
class ProtectedNavigator;
class QuillfenceCameraFlows;
class QuillfenceEventsFlows;
class QuillfenceMembersFlows;
class QuillfencePushRuntime;
class QuillfenceSettingsFlows;
class QuillfenceViewerFlows;

class QuillfenceAppRuntime : public QObject {
  Q_OBJECT

 public:
  // `recoveryGeneration` reads the application's current recovery generation: a flow started in one
  // generation stops once another has begun.
  // `deletionHost` is what a permanent account deletion from the account panel asks of the application.
  QuillfenceAppRuntime(std::unique_ptr<QuillfenceServices> services,
                       std::unique_ptr<LocalAuthentication> authentication, std::function<quint64()> recoveryGeneration,
                       AccountDeletionHost deletionHost = {}, AccountFlowScreens accountScreens = {});
  // Disposes the controller and the registry at once and releases the root once it has settled.
  ~QuillfenceAppRuntime() override;

  QuillfenceServices &services() const { return *services_; }
  AppLockController &appLock() const { return *appLock_; }
  PairedDevicesShellPort &pairedDevices() const { return *pairedDevicesPort_; }
  PairedDeviceRegistry &pairedDeviceRegistry() const { return *pairedDevices_; }
  QuillfenceAccountFlows &accountFlows() const { return *accountFlows_; }
  QuillfenceEventsFlows &eventsFlows() const { return *eventsFlows_; }
  QuillfenceMembersFlows &membersFlows() const { return *membersFlows_; }
  QuillfenceSettingsFlows &settingsFlows() const { return *settingsFlows_; }
  QuillfencePushRuntime &push() const { return *push_; }
  // What the push runtime runs when a tap meets an expired session: the application's gate refresh.
  void setPushGateSynchronization(std::function<QCoro::Task<>()> synchronize) {
    pushGateSynchronization_ = std::move(synchronize);
  }
  quint64 recoveryGeneration() const { return recoveryGeneration_(); }
  // False once close() has begun or the root is disposed: flows start nothing more.
  bool acceptsFlows() const;

  // Gives the shell being built its App Lock, paired devices and the flows of both roles; returns
  // where the shell is to be put once it exists (the Watch page reaches it through there).
  std::shared_ptr<QPointer<AdaptiveShell>> addToShell(AdaptiveShellServices &shell,
                                                      QPointer<ProtectedNavigator> navigator);
  // The pairing screens' QR scanner over the root's engine.
  std::function<QCoro::Task<std::optional<QString>>(QWidget *context)> pairingQrScanLauncher() const;

  // Awaits the camera stations' teardown, the controller's and registry's vault calls in flight and
  // the live views' teardown, then disposes the controller, the registry and the root and awaits the
  // root. Only the first call acts.
  QCoro::Task<> close();

 private:
  QCoro::Task<> settleRootUsers();
  // Registers this viewer's media key with the control plane (once it is confirmed, the keychain
  // answers without a request), so that cameras of the account's Spaces can seal clips for it.
  void startMediaKeyRegistration();

  std::function<quint64()> recoveryGeneration_;
  std::unique_ptr<QuillfenceServices> services_;
  std::unique_ptr<PlatformAppAuthenticator> authenticator_;
  std::unique_ptr<AppLockController> appLock_;
  std::unique_ptr<PairedDeviceRegistry> pairedDevices_;
  std::unique_ptr<PairedDevicesShellPort> pairedDevicesPort_;
  std::function<QCoro::Task<>()> pushGateSynchronization_;
  std::unique_ptr<QuillfencePushRuntime> push_;
  // Last, so they go first: they point at everything above.
  std::unique_ptr<QuillfenceAccountFlows> accountFlows_;
  std::unique_ptr<QuillfenceEventsFlows> eventsFlows_;
  std::unique_ptr<QuillfenceMembersFlows> membersFlows_;
  std::unique_ptr<QuillfenceSettingsFlows> settingsFlows_;
  std::unique_ptr<QuillfenceViewerFlows> viewerFlows_;
  std::unique_ptr<QuillfenceCameraFlows> cameraFlows_;
  std::optional<SharedOperation<>> mediaKeyRegistration_;
  bool closing_ = false;
};

}  // namespace qf
