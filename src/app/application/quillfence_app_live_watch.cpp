// The viewer's Watch page and live views inside the shell: the paired cameras of the viewer role as
// cards, refreshed whenever the paired device registry changes, each opening its live view through
// the shell's live-view flow over the application's live view ports.
#include "app/application/paired_devices_shell_port.h"
#include "app/application/quillfence_app.h"
#include "app/application/quillfence_app_live.h"
#include "presentation/applock/protected_navigator.h"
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

std::shared_ptr<QPointer<AdaptiveShell>> QuillfenceApp::addViewerLiveViews(AdaptiveShellServices &shellServices,
                                                                           QPointer<ProtectedNavigator> navigator) {
  if (!liveViews_) liveViews_ = std::make_unique<QuillfenceLiveViewPorts>([this] { return services_.get(); });
  shellServices.liveViews = liveViews_.get();
  // The shell that will hold the page exists only once the page has been built.
  auto shell = std::make_shared<QPointer<AdaptiveShell>>();
  QPointer<PairedDevicesShellPort> port = pairedDevicesPort_.get();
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

QCoro::Task<> QuillfenceApp::settleLiveViews() {
  if (!liveViews_) co_return;
  auto settling = liveViews_->settled();
  co_await std::move(settling);
}

}  // namespace qf
