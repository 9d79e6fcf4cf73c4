#include "app/application/quillfence_app_runtime.h"

#include "app/application/camera_flows.h"
#include "app/application/events_flows.h"
#include "app/application/members_flows.h"
#include "app/application/paired_devices_shell_port.h"
#include "app/application/quillfence_push_runtime.h"
#include "app/application/settings_flows.h"
#include "presentation/settings/motion_push_notifications_section.h"
#include "app/application/viewer_flows.h"
#include "app/registry/paired_device_registry.h"
#include "app/services/quillfence_services_cloud_media.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "platform/authenticator/platform_app_authenticator.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/pairing/pairing_qr_scanner_screen.h"
#include "presentation/pairing/webrtc_pairing_qr_camera.h"
#include "presentation/shell/adaptive_shell_controller.h"

namespace qf {

QuillfenceAppRuntime::QuillfenceAppRuntime(std::unique_ptr<QuillfenceServices> services,
                                           std::unique_ptr<LocalAuthentication> authentication,
                                           std::function<quint64()> recoveryGeneration,
                                           AccountDeletionHost deletionHost, AccountFlowScreens accountScreens)
    : recoveryGeneration_(std::move(recoveryGeneration)), services_(std::move(services)) {
  if (!services_) throw std::invalid_argument("services are required");
  try {
    authenticator_ = std::make_unique<PlatformAppAuthenticator>(std::move(authentication));
    appLock_ = std::make_unique<AppLockController>(*authenticator_, services_->records().appLockPreferencesVault());
    pairedDevices_ = std::make_unique<PairedDeviceRegistry>(services_->records().pairCredentialVault());
    pairedDevicesPort_ = std::make_unique<PairedDevicesShellPort>(*pairedDevices_);
    push_ = std::make_unique<QuillfencePushRuntime>(*services_, [this]() -> QCoro::Task<> {
      if (!pushGateSynchronization_) return []() -> QCoro::Task<> { co_return; }();
      return pushGateSynchronization_();
    });
    accountFlows_ = std::make_unique<QuillfenceAccountFlows>(*this, std::move(deletionHost), std::move(accountScreens));
    eventsFlows_ = std::make_unique<QuillfenceEventsFlows>(*this);
    membersFlows_ = std::make_unique<QuillfenceMembersFlows>(*this);
    settingsFlows_ = std::make_unique<QuillfenceSettingsFlows>(*this);
    viewerFlows_ = std::make_unique<QuillfenceViewerFlows>(*this);
    cameraFlows_ = std::make_unique<QuillfenceCameraFlows>(*this);
  } catch (...) {
    // What was built over the root goes as the constructor unwinds; the root is released once settled.
    if (settingsFlows_) settingsFlows_->dispose();
    if (membersFlows_) membersFlows_->dispose();
    if (pairedDevices_) pairedDevices_->dispose();
    if (appLock_) appLock_->dispose();
    QuillfenceServices::releaseWhenSettled(std::move(services_));
    throw;
  }
}

QuillfenceAppRuntime::~QuillfenceAppRuntime() {
  membersFlows_->dispose();
  settingsFlows_->dispose();
  eventsFlows_->dispose();
  accountFlows_->dispose();
  appLock_->dispose();
  pairedDevices_->dispose();
  QuillfenceServices::releaseWhenSettled(std::move(services_));
}

bool QuillfenceAppRuntime::acceptsFlows() const { return !closing_ && services_ && !services_->isDisposed(); }

std::shared_ptr<QPointer<AdaptiveShell>> QuillfenceAppRuntime::addToShell(AdaptiveShellServices &shell,
                                                                          QPointer<ProtectedNavigator> navigator) {
  shell.appLock = appLock_.get();
  shell.pairedDevices = pairedDevicesPort_.get();
  cameraFlows_->addToShell(shell, navigator);
  std::shared_ptr<QPointer<AdaptiveShell>> slot = viewerFlows_->addToShell(shell, navigator);
  accountFlows_->addToShell(shell, navigator, slot);
  eventsFlows_->addToShell(shell, navigator);
  membersFlows_->addToShell(shell);
  settingsFlows_->addToShell(shell, navigator);
  if (MotionPushRegistrationNotificationsController *notifications = push_->notifications()) {
    shell.flows.motionPushNotificationsSection = [notifications] {
      return new MotionPushNotificationsSection(notifications);
    };
  }
  shell.pushBridge = &push_->shellBridge();
  // A shell is built only once the start-up recovery has ended ready: the archive folders the
  // person exported into may be scavenged from here on.
  settingsFlows_->startMaintenance();
  startMediaKeyRegistration();
  return slot;
}

void QuillfenceAppRuntime::startMediaKeyRegistration() {
  if (closing_ ||
      (mediaKeyRegistration_ && (!mediaKeyRegistration_->isSettled() || mediaKeyRegistration_->succeeded()))) {
    return;
  }
  QuillfenceCloudMediaServices *cloudMedia = &services_->cloudMedia();
  // A failure (offline, no session yet) is tried again when the next shell is built.
  mediaKeyRegistration_ =
      SharedOperation<>::start([cloudMedia] { return cloudMedia->ensureViewerMediaKeyRegistered(); });
}

std::function<QCoro::Task<std::optional<QString>>(QWidget *)> QuillfenceAppRuntime::pairingQrScanLauncher() const {
  // The engine outlives every page: pages go with the runtime's content before its root does.
  auto cameras = webRtcPairingQrCameras(services_->media().webRtc());
  return [cameras](QWidget *context) { return launchPairingQrScanner(context, cameras); };
}

QCoro::Task<> QuillfenceAppRuntime::settleRootUsers() {
  QPointer<QuillfenceAppRuntime> self = this;
  // The controller and the registry may still be inside a vault call: the root they read must outlive
  // it. Each call below joins the operation in flight (or reads once more) and ends after it.
  try {
    co_await appLock_->initialize();
  } catch (...) {
  }
  try {
    co_await pairedDevices_->refresh();
  } catch (...) {
  }
  // The media key registration reads the root's vaults and client: it ends first.
  if (mediaKeyRegistration_) {
    try {
      auto registering = mediaKeyRegistration_->result();
      co_await std::move(registering);
    } catch (...) {
    }
  }
  // Household sharing calls the root's service and refreshes the account view: it ends first.
  membersFlows_->dispose();
  co_await membersFlows_->settled();
  // The account controller, its flows and the pages they opened still reach the root.
  co_await accountFlows_->settled();
  // The Settings cards' apply, export and import run over the root's library: they end first.
  settingsFlows_->dispose();
  co_await settingsFlows_->settled();
  if (!self) co_return;
  // Saved media reads the root's library: it stops before the root is disposed.
  eventsFlows_->dispose();
  co_await eventsFlows_->settled();
}

QCoro::Task<> QuillfenceAppRuntime::close() {
  if (closing_) co_return;
  closing_ = true;
  QPointer<QuillfenceAppRuntime> self = this;
  // The push coordinators reach the root's vaults and client: they close first.
  co_await push_->close();
  if (!self) co_return;
  co_await cameraFlows_->settled();
  if (!self) co_return;
  co_await settleRootUsers();
  if (!self) co_return;
  // Closed live views still hold live peers over the root.
  co_await viewerFlows_->settled();
  if (!self) co_return;
  accountFlows_->dispose();
  appLock_->dispose();
  pairedDevices_->dispose();
  services_->dispose();
  co_await services_->settled();
}

}  // namespace qf
