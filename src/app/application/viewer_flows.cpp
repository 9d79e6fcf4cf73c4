#include "app/application/viewer_flows.h"

#include "app/application/account_space_shell_port.h"
#include "app/application/paired_devices_shell_port.h"
#include "app/registry/paired_device_registry.h"
#include "app/application/events_flows.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services_pairing.h"
#include "domain/pairing/pairing_values.h"
#include "network/pairing/pairing_api_exception.h"
#include "platform/keychain/keychain.h"
#include "security/pairing/pair_credential_vault.h"
#include "pairing/controller/pairing_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/watch/watch_screen.h"

namespace qf {
namespace {

WatchScreenInputs pairedWatchInputs(const ShellPairedDevices *pairedDevices, const ShellAccountSnapshot *account,
                                    std::shared_ptr<QPointer<AdaptiveShell>> shell, std::function<void()> addCamera) {
  WatchScreenInputs inputs;
  if (pairedDevices) {
    for (const PairCredential &credential : pairedDevices->state().credentials) {
      if (credential.role() == PairingRole::viewer) inputs.pairedCredentials.push_back(credential);
    }
  }
  // The Space's cameras the account controller holds, in server order, with what the shell promised
  // about the full ones a person waits for.
  AdaptiveShell *shown = *shell;
  const ShellSlotWatch *slotWatch = shown && shown->controller() ? &shown->controller()->slotWatch() : nullptr;
  if (account && account->hasView()) {
    for (const AccountSpaceCameraView &camera : account->cameras()) {
      WatchSlotPromise promise = WatchSlotPromise::none;
      if (slotWatch && slotWatch->waitingIds().contains(camera.id)) promise = WatchSlotPromise::waiting;
      if (slotWatch && slotWatch->freedIds().contains(camera.id)) promise = WatchSlotPromise::freed;
      inputs.spaceCameras.push_back(
          WatchSpaceCamera{camera, camera.permissions, camera.priorityCeiling, promise, account->serverOutOfReach()});
    }
    inputs.spaceSelectionFellBack = account->selectionFellBack();
    inputs.connectedSpace =
        WatchConnectedSpace{account->spaceName(), account->membershipRole() == QStringLiteral("owner")};
  }
  inputs.onAddCamera = std::move(addCamera);
  inputs.onOpenPairedCamera = [shell](const PairCredential &credential) {
    AdaptiveShell *current = *shell;
    if (current && current->controller()) current->controller()->openPairedCamera(credential);
  };
  // Space cameras open through the shell's live-view flow; a saved live session shows its recovery card.
  AdaptiveShell *current = *shell;
  if (current && current->controller()) {
    inputs.pendingRecoveryCameraIds = current->controller()->recoveryProbes()->cameraIds();
  }
  inputs.onOpenSpaceCamera = [shell](const WatchSpaceCamera &camera) {
    AdaptiveShell *current = *shell;
    if (current && current->controller()) current->controller()->openAuthorizedCamera(camera.view.id);
  };
  inputs.onBlockedSpaceCamera = [shell](const WatchSpaceCamera &camera, const QString &reason) {
    AdaptiveShell *current = *shell;
    if (current && current->controller()) current->controller()->explainBlockedSpaceCamera(camera.view.id, reason);
  };
  if (account && account->hasView() && !inputs.spaceCameras.empty()) {
    inputs.onRefreshSpaceCameras = [shell] {
      AdaptiveShell *current = *shell;
      if (current && current->controller()) current->controller()->refreshAccountSpace();
    };
  }
  inputs.onOpenViewerRecovery = [shell](const WatchSpaceCamera &camera) {
    AdaptiveShell *current = *shell;
    if (current && current->controller()) current->controller()->openViewerRecovery(camera.view.id);
  };
  inputs.onOpenMonitorWall = [shell](const std::vector<AccountSpaceCameraView> &cameras) {
    AdaptiveShell *current = *shell;
    if (!current || !current->controller()) return;
    QStringList ids;
    for (const AccountSpaceCameraView &camera : cameras) ids << camera.id;
    current->controller()->openMonitorWall(ids);
  };
  return inputs;
}

}  // namespace

QuillfenceViewerFlows::QuillfenceViewerFlows(QuillfenceAppRuntime &runtime, QObject *parent)
    : QObject(parent), runtime_(runtime), liveViews_([&runtime] { return &runtime.services(); }) {
  QPointer<QuillfenceAppRuntime> owner = &runtime;
  liveViews_.teardowns()->afterPageTeardown = [owner] {
    if (owner && owner->acceptsFlows()) owner->eventsFlows().refreshSavedMedia();
  };
}

QuillfenceViewerFlows::~QuillfenceViewerFlows() = default;

std::shared_ptr<QPointer<AdaptiveShell>> QuillfenceViewerFlows::addToShell(AdaptiveShellServices &shellServices,
                                                                           QPointer<ProtectedNavigator> navigator) {
  // The shell and its pages go with the window's content before the runtime's flows do.
  shellServices.flows.openPairViewer = [this, navigator] { return openPairViewer(navigator); };
  // A live view whose link the pairing service no longer knows offers this pairing in its place.
  QPointer<QuillfenceViewerFlows> self = this;
  liveViews_.pairAgain = [self, navigator] {
    if (self) SharedOperation<>::start([self, navigator] { return self->openPairViewer(navigator); });
  };
  shellServices.flows.revokePairedDevice = [this](PairCredential credential) {
    return revokePairedDevice(std::move(credential));
  };
  shellServices.flows.retryLocalPairCleanup = [this](QString pairId) {
    return retryLocalPairCleanup(std::move(pairId));
  };
  shellServices.liveViews = &liveViews_;
  // The shell that will hold the page exists only once the page has been built.
  auto shell = std::make_shared<QPointer<AdaptiveShell>>();
  QPointer<PairedDevicesShellPort> port = &runtime_.pairedDevices();
  QPointer<AccountSpaceShellPort> account = &runtime_.accountFlows().shellPort();
  shellServices.flows.watchPage = [this, navigator, shell, port, account]() -> QWidget * {
    const auto addCamera = [this, navigator] {
      if (navigator) SharedOperation<>::start([this, navigator] { return openPairViewer(navigator); });
    };
    auto *page = new WatchScreen(pairedWatchInputs(port, account, shell, addCamera));
    page->setObjectName(QStringLiteral("watch-page"));
    const auto update = [page, port, account, shell, addCamera] {
      page->setInputs(pairedWatchInputs(port, account, shell, addCamera));
    };
    if (port) QObject::connect(port, &ShellPairedDevices::stateChanged, page, update);
    if (account) QObject::connect(account, &ShellAccountSnapshot::stateChanged, page, update);
    // The shell exists once its pages are built: follow its recovery probes from the next turn.
    QMetaObject::invokeMethod(
        page,
        [page, shell, update] {
          AdaptiveShell *current = *shell;
          if (!current || !current->controller()) return;
          QObject::connect(current->controller()->recoveryProbes(), &ShellViewerRecoveryProbes::changed, page, update);
          QObject::connect(current->controller(), &AdaptiveShellController::slotWatchChanged, page, update);
          update();
        },
        Qt::QueuedConnection);
    return page;
  };
  return shell;
}

QCoro::Task<> QuillfenceViewerFlows::openPairViewer(QPointer<ProtectedNavigator> navigator) {
  if (!navigator || !runtime_.acceptsFlows()) co_return;
  // The screen reports its end from inside its own handlers: its page is popped on a later turn.
  auto page = std::make_shared<QPointer<QWidget>>();
  QPointer<PairedDevicesShellPort> port = &runtime_.pairedDevices();
  // The screen disposes its controller when it goes; the credential of a completed pairing is kept here.
  auto paired = std::make_shared<std::optional<PairCredential>>();
  QPointer<QuillfenceViewerFlows> self = this;
  const auto close = [navigator, page, port, paired, self] {
    QMetaObject::invokeMethod(
        navigator.data(),
        [navigator, page, port, paired, self] {
          if (navigator && *page) navigator->popPage(*page);
          if (self && *paired) {
            const PairCredential fresh = **paired;
            SharedOperation<>::start([self, fresh] { return self->forgetLinksReplacedBy(fresh); });
          }
          if (port) SharedOperation<>::start([port] { return port->refreshAfterMutation(); });
        },
        Qt::QueuedConnection);
  };
  PairDeviceScreenConfig config;
  config.controller = runtime_.services().pairing().createPairingController();
  PairingController *controller = config.controller.get();
  QObject::connect(controller, &PairingController::stateChanged, controller, [controller, paired] {
    const PairingState &state = controller->state();
    if (state.phase == PairingPhase::paired && state.credential) *paired = state.credential;
  });
  config.mode = PairingMode::viewerJoin;
  config.purpose = PairingPurpose::legacyLive;
  config.onCancelled = close;
  config.onPaired = close;
  config.scanQrCode = runtime_.pairingQrScanLauncher();
  // A live pairing runs the simple flow: it closes by itself once both devices confirmed.
  config.simpleFlow = true;
  auto *screen = new PairDeviceScreen(std::move(config));
  screen->setObjectName(QStringLiteral("pair-viewer-screen"));
  *page = screen;
  navigator->push(screen);
  co_return;
}

QCoro::Task<> QuillfenceViewerFlows::forgetLinksReplacedBy(PairCredential fresh) {
  // Pairing the same camera again replaces the old link at the pairing service; the old card would
  // otherwise stay on Watch and never connect. Only a link the service says it ended is forgotten.
  if (fresh.role() != PairingRole::viewer || fresh.purpose() != PairingPurpose::legacyLive) co_return;
  QPointer<QuillfenceViewerFlows> self = this;
  PairedDeviceRegistry &registry = runtime_.pairedDeviceRegistry();
  std::vector<PairCredential> others;
  for (const PairCredential &link : registry.state().viewerCredentials()) {
    if (link.pairId() != fresh.pairId() && link.purpose() == PairingPurpose::legacyLive) others.push_back(link);
  }
  for (const PairCredential &link : others) {
    if (!self || !runtime_.acceptsFlows()) co_return;
    bool ended = false;
    try {
      ended = co_await runtime_.services().pairing().isPairEndedAtService(link);
    } catch (...) {
      // Unreachable or unclear: the link stays, as it would without the check.
    }
    if (!self || !ended) continue;
    try {
      // Deletes the pair's credentials and refreshes the list the pages read.
      co_await registry.deletePair(link.pairId());
    } catch (...) {
      // A local record that cannot be changed keeps the card; the Devices page reports the registry.
    }
  }
}

QCoro::Task<PairRevocationOutcome> QuillfenceViewerFlows::revokePairedDevice(PairCredential credential) {
  PairedDeviceRegistry &registry = runtime_.pairedDeviceRegistry();
  bool remoteConfirmed = false;
  std::optional<PairRevocationOutcome> outcome;
  bool unreadable = false;
  try {
    co_await runtime_.services().pairing().revokePairCredential(std::move(credential));
    // The pairing service revoked it and the local record is gone.
    remoteConfirmed = true;
    co_await registry.refreshAfterMutation();
    outcome = PairRevocationOutcome::revoked;
  } catch (const PairingProtocolException &) {
    outcome = remoteConfirmed ? PairRevocationOutcome::revoked : PairRevocationOutcome::remoteUnconfirmed;
  } catch (const PairingApiException &) {
    outcome = remoteConfirmed ? PairRevocationOutcome::revoked : PairRevocationOutcome::remoteUnconfirmed;
  } catch (const PairRevocationLocalCleanupException &) {
    outcome = PairRevocationOutcome::localCleanupUnconfirmed;
  } catch (const PairCredentialVaultCorruptDataException &) {
    unreadable = true;
  } catch (...) {
    outcome = remoteConfirmed ? PairRevocationOutcome::revoked : PairRevocationOutcome::unclassified;
  }
  if (unreadable) {
    // Only a failure of this refresh reaches the page.
    co_await registry.refreshAfterMutation();
    co_return PairRevocationOutcome::unreadableLinks;
  }
  co_return *outcome;
}

QCoro::Task<LocalPairCleanupOutcome> QuillfenceViewerFlows::retryLocalPairCleanup(QString pairId) {
  PairedDeviceRegistry &registry = runtime_.pairedDeviceRegistry();
  bool unreadable = false;
  try {
    co_await registry.deletePair(std::move(pairId));
    co_return LocalPairCleanupOutcome::confirmed;
  } catch (const PairCredentialVaultMutationUnconfirmedException &) {
    co_return LocalPairCleanupOutcome::unconfirmed;
  } catch (const KeychainException &) {
    co_return LocalPairCleanupOutcome::unconfirmed;
  } catch (const PairCredentialVaultCorruptDataException &) {
    unreadable = true;
  } catch (...) {
    co_return LocalPairCleanupOutcome::unclassified;
  }
  Q_ASSERT(unreadable);
  co_await registry.refreshAfterMutation();
  co_return LocalPairCleanupOutcome::unreadableLinks;
}

QCoro::Task<> QuillfenceViewerFlows::settled() {
  auto settling = liveViews_.settled();
  co_await std::move(settling);
}

}  // namespace qf
