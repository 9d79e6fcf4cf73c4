#include "app/application/viewer_flows.h"

#include "app/application/paired_devices_shell_port.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services_pairing.h"
#include "pairing/controller/pairing_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/watch/watch_screen.h"

namespace qf {
namespace {

WatchScreenInputs pairedWatchInputs(const ShellPairedDevices *pairedDevices,
                                    std::shared_ptr<QPointer<AdaptiveShell>> shell, std::function<void()> addCamera) {
  WatchScreenInputs inputs;
  if (pairedDevices) {
    for (const PairCredential &credential : pairedDevices->state().credentials) {
      if (credential.role() == PairingRole::viewer) inputs.pairedCredentials.push_back(credential);
    }
  }
  inputs.onAddCamera = std::move(addCamera);
  inputs.onOpenPairedCamera = [shell](const PairCredential &credential) {
    AdaptiveShell *current = *shell;
    if (current && current->controller()) current->controller()->openPairedCamera(credential);
  };
  // Space cameras, their live views and saved live-session recoveries are not built here.
  return inputs;
}

}  // namespace

QuillfenceViewerFlows::QuillfenceViewerFlows(QuillfenceAppRuntime &runtime, QObject *parent)
    : QObject(parent), runtime_(runtime), liveViews_([&runtime] { return &runtime.services(); }) {}

QuillfenceViewerFlows::~QuillfenceViewerFlows() = default;

std::shared_ptr<QPointer<AdaptiveShell>> QuillfenceViewerFlows::addToShell(AdaptiveShellServices &shellServices,
                                                                           QPointer<ProtectedNavigator> navigator) {
  // The shell and its pages go with the window's content before the runtime's flows do.
  shellServices.flows.openPairViewer = [this, navigator] { return openPairViewer(navigator); };
  shellServices.liveViews = &liveViews_;
  // The shell that will hold the page exists only once the page has been built.
  auto shell = std::make_shared<QPointer<AdaptiveShell>>();
  QPointer<PairedDevicesShellPort> port = &runtime_.pairedDevices();
  shellServices.flows.watchPage = [this, navigator, shell, port]() -> QWidget * {
    const auto addCamera = [this, navigator] {
      if (navigator) SharedOperation<>::start([this, navigator] { return openPairViewer(navigator); });
    };
    auto *page = new WatchScreen(pairedWatchInputs(port, shell, addCamera));
    page->setObjectName(QStringLiteral("watch-page"));
    if (port) {
      QObject::connect(port, &ShellPairedDevices::stateChanged, page,
                       [page, port, shell, addCamera] { page->setInputs(pairedWatchInputs(port, shell, addCamera)); });
    }
    return page;
  };
  return shell;
}

QCoro::Task<> QuillfenceViewerFlows::openPairViewer(QPointer<ProtectedNavigator> navigator) {
  if (!navigator || !runtime_.acceptsFlows()) co_return;
  // The screen reports its end from inside its own handlers: its page is popped on a later turn.
  auto page = std::make_shared<QPointer<QWidget>>();
  QPointer<PairedDevicesShellPort> port = &runtime_.pairedDevices();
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
  config.controller = runtime_.services().pairing().createPairingController();
  config.mode = PairingMode::viewerJoin;
  config.purpose = PairingPurpose::legacyLive;
  config.onCancelled = close;
  config.onPaired = close;
  config.scanQrCode = runtime_.pairingQrScanLauncher();
  auto *screen = new PairDeviceScreen(std::move(config));
  screen->setObjectName(QStringLiteral("pair-viewer-screen"));
  *page = screen;
  navigator->push(screen);
  co_return;
}

QCoro::Task<> QuillfenceViewerFlows::settled() {
  auto settling = liveViews_.settled();
  co_await std::move(settling);
}

}  // namespace qf
