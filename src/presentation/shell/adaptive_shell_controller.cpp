#include "presentation/shell/adaptive_shell_controller.h"

#include "core/async/next_signal.h"

#include <QWidget>

namespace qf {
namespace {

QCoro::Task<> shellDisposeQuietly(std::unique_ptr<LiveSessionResource> resource) {
  if (!resource) co_return;
  try {
    auto disposing = resource->dispose();
    co_await std::move(disposing);
  } catch (...) {
  }
}

QCoro::Task<> shellRunFlow(std::function<QCoro::Task<>()> flow) {
  if (!flow) co_return;
  auto running = flow();
  co_await std::move(running);
}

}  // namespace

QString shellDestinationLabel(int index) {
  switch (index) {
    case 0: return QStringLiteral("Watch");
    case 1: return QStringLiteral("Events");
    case 2: return QStringLiteral("Devices");
    case 3: return QStringLiteral("Members");
    case 4: return QStringLiteral("Settings");
    default: return {};
  }
}

AdaptiveShellController::AdaptiveShellController(AdaptiveShellServices services, QObject *parent)
    : QObject(parent), services_(std::move(services)) {
  refreshTimer_.setInterval(static_cast<int>(services_.accountSnapshotRefreshInterval.count()));
  connect(&refreshTimer_, &QTimer::timeout, this, [this] {
    // A failed tick is forgotten; the next one tries again.
    SharedOperation<>::start([this] { return refreshAccountSnapshot(); });
  });
  if (!services_.lifecycleAtStart || *services_.lifecycleAtStart == Qt::ApplicationActive) startForegroundWork();
  if (services_.pairedDevices) {
    connect(services_.pairedDevices, &ShellPairedDevices::stateChanged, this, &AdaptiveShellController::stateChanged);
    QPointer<ShellPairedDevices> devices = services_.pairedDevices;
    SharedOperation<>::start([devices] { return devices->refresh(); });
  }
  if (services_.account) {
    connect(services_.account, &ShellAccountSnapshot::stateChanged, this, &AdaptiveShellController::stateChanged);
  }
  SharedOperation<>::start([this] { return refreshAccountSnapshot(); });
}

AdaptiveShellController::~AdaptiveShellController() { dispose(); }

void AdaptiveShellController::setState(AdaptiveShellState state) {
  if (disposed_) return;
  state_ = state;
  emit stateChanged();
}

bool AdaptiveShellController::contentAccessible() const {
  return services_.appLock && services_.appLock->state().contentAccessible();
}

bool AdaptiveShellController::isCurrentShellRoute() const {
  if (disposed_) return false;
  return isCurrentShellRoute_ ? isCurrentShellRoute_() : true;
}

void AdaptiveShellController::selectDestination(int index, bool markEventsSeen, bool updateCompactPrimary) {
  if (disposed_ || index < 0 || index >= kShellDestinationCount) return;
  (void)markEventsSeen;  // the foreground alert feed marks its alerts seen when it is configured
  AdaptiveShellState next = state_;
  next.selectedIndex = index;
  if (updateCompactPrimary && index < 3) next.compactPrimaryIndex = index;
  setState(next);
}

void AdaptiveShellController::openFromCompactMenu(int index) {
  if (disposed_ || index < 3 || index >= kShellDestinationCount) return;
  AdaptiveShellState next = state_;
  if (next.selectedIndex < 3) next.compactPrimaryIndex = next.selectedIndex;
  next.selectedIndex = index;
  setState(next);
}

QCoro::Task<> AdaptiveShellController::chooseViewerRole() {
  if (disposed_ || state_.pairingFlowBusy) co_return;
  QPointer<AdaptiveShellController> self(this);
  AdaptiveShellState busy = state_;
  busy.pairingFlowBusy = true;
  setState(busy);
  if (services_.pairedDevices) {
    try {
      auto refreshing = services_.pairedDevices->refresh();
      co_await std::move(refreshing);
    } catch (...) {
      // The Devices page shows the registry's own failure.
    }
  }
  if (!self || disposed_) co_return;
  AdaptiveShellState chosen = state_;
  chosen.pairingFlowBusy = false;
  chosen.viewerRoleChosen = true;
  setState(chosen);
  // A first-time viewer lands directly in pairing.
  bool hasViewerLink = false;
  if (services_.pairedDevices) {
    for (const PairCredential &credential : services_.pairedDevices->state().credentials) {
      if (credential.role() == PairingRole::viewer && !credential.isExpired()) hasViewerLink = true;
    }
  }
  const bool spaceHasCameras = services_.account && services_.account->hasView() && services_.account->hasCameras();
  if (!hasViewerLink && !spaceHasCameras && services_.flows.openPairViewer) {
    auto pairing = shellRunFlow(services_.flows.openPairViewer);
    co_await std::move(pairing);
  }
}

QCoro::Task<> AdaptiveShellController::chooseCameraRole() {
  if (disposed_ || state_.pairingFlowBusy) co_return;
  QPointer<AdaptiveShellController> self(this);
  AdaptiveShellState busy = state_;
  busy.pairingFlowBusy = true;
  setState(busy);
  std::exception_ptr failure;
  try {
    if (services_.pairedDevices) {
      auto refreshing = services_.pairedDevices->refresh();
      co_await std::move(refreshing);
    }
    if (self && !disposed_ && services_.flows.runCameraRole) {
      auto running = shellRunFlow(services_.flows.runCameraRole);
      co_await std::move(running);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && !disposed_) {
    AdaptiveShellState idle = state_;
    idle.pairingFlowBusy = false;
    setState(idle);
  }
  if (failure) std::rethrow_exception(failure);
}

void AdaptiveShellController::handleLifecycle(Qt::ApplicationState lifecycle) {
  if (disposed_) return;
  const bool resumed = lifecycle == Qt::ApplicationActive;
  if (!resumed || !contentAccessible()) ++liveRouteGeneration_;
  if (resumed && contentAccessible()) {
    startForegroundWork();
    SharedOperation<>::start([this] { return refreshAccountSnapshot(); });
  } else {
    stopForegroundWork();
  }
}

void AdaptiveShellController::startForegroundWork() {
  if (disposed_ || refreshTimer_.isActive()) return;
  // The first tick comes one full period after the start; callers refresh at once themselves.
  refreshTimer_.start();
}

void AdaptiveShellController::stopForegroundWork() { refreshTimer_.stop(); }

QCoro::Task<> AdaptiveShellController::refreshAccountSnapshot() {
  if (disposed_) co_return;
  if (!accountSnapshotRefresh_) {
    SharedOperation<void> operation;
    accountSnapshotRefresh_ = operation;
    QPointer<AdaptiveShellController> self(this);
    operation.run([this] { return runSnapshotRefresh(); },
                  [self, operation](bool) {
                    if (self && self->accountSnapshotRefresh_ && self->accountSnapshotRefresh_->sameAs(operation)) {
                      self->accountSnapshotRefresh_.reset();
                    }
                  });
    auto waiting = operation.result();
    co_await std::move(waiting);
    co_return;
  }
  auto waiting = accountSnapshotRefresh_->result();
  co_await std::move(waiting);
}

QCoro::Task<> AdaptiveShellController::runSnapshotRefresh() {
  ++snapshotRefreshes_;
  ShellAccountSnapshot *account = services_.account;
  if (!account || disposed_) co_return;
  auto refreshing = account->hasView() ? account->refresh() : account->load();
  co_await std::move(refreshing);
}

bool AdaptiveShellController::launchLiveViewRoute(LiveViewFlowBody body) {
  if (disposed_ || liveViewRoute_ || !isCurrentShellRoute() || !body) return false;
  const quint64 generation = liveRouteGeneration_;
  SharedOperation<void> operation;
  liveViewRoute_ = operation;
  QPointer<AdaptiveShellController> self(this);
  operation.run([body = std::move(body), generation] { return body(generation); },
                [self, operation](bool) {
                  if (self && self->liveViewRoute_ && self->liveViewRoute_->sameAs(operation)) {
                    self->liveViewRoute_.reset();
                  }
                });
  return true;
}

bool AdaptiveShellController::canContinueLiveViewRoute(quint64 generation) const {
  return !disposed_ && generation == liveRouteGeneration_ && isCurrentShellRoute();
}

void AdaptiveShellController::showFlowMessage(quint64 generation, const QString &text) {
  if (canContinueLiveViewRoute(generation) && showMessage_) showMessage_(text);
}

void AdaptiveShellController::openPairedCamera(const PairCredential &credential) {
  launchLiveViewRoute([this, credential](quint64 generation) { return showPairedCamera(credential, generation); });
}

QCoro::Task<> AdaptiveShellController::showPairedCamera(PairCredential credential, quint64 generation) {
  QPointer<AdaptiveShellController> self(this);
  if (!canContinueLiveViewRoute(generation)) co_return;
  if (credential.role() != PairingRole::viewer || credential.purpose() != PairingPurpose::legacyLive ||
      credential.isExpired()) {
    if (services_.pairedDevices) {
      try {
        auto refreshing = services_.pairedDevices->refresh();
        co_await std::move(refreshing);
      } catch (...) {
      }
    }
    if (self) showFlowMessage(generation, QStringLiteral("This protected camera link expired."));
    co_return;
  }
  LiveViewPorts *ports = services_.liveViews;
  if (!ports) co_return;

  std::unique_ptr<LiveSessionResource> capture;
  try {
    auto creating = ports->createViewerCaptureService(credential);
    capture = co_await std::move(creating);
  } catch (...) {
    capture.reset();  // the live view opens without captures
  }
  if (!self || !canContinueLiveViewRoute(generation)) {
    auto disposing = shellDisposeQuietly(std::move(capture));
    co_await std::move(disposing);
    co_return;
  }

  // Until the hand-over the flow owns both objects; afterwards the page does, and the flow keeps
  // nothing it could dispose a second time.
  std::unique_ptr<LiveSessionResource> livePeer;
  QPointer<QWidget> page;
  bool failed = false;
  try {
    livePeer = ports->createLivePeerController(credential);
    if (!livePeer) throw std::logic_error("no live peer");
    PairedLiveViewHandOver handOver;
    handOver.livePeer = std::move(livePeer);
    handOver.captureService = std::move(capture);
    handOver.title = QStringLiteral("Paired camera ") + credential.pairId().left(10);
    const bool appLockEnabled = services_.appLock ? services_.appLock->state().enabled : true;
    handOver.pictureInPictureAllowed = !appLockEnabled;
    handOver.appLockEnabled = appLockEnabled;
    handOver.autoStart = true;
    QWidget *created = ports->createPairedLiveViewPage(std::move(handOver));
    if (!created) throw std::logic_error("no live view page");
    page = created;
    ProtectedNavigator *navigator = navigator_ ? navigator_() : nullptr;
    if (!navigator) {
      // Never shown: deleting the page disposes what it owns.
      created->deleteLater();
      throw std::logic_error("no navigator");
    }
    navigator->push(created);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    auto disposingCapture = shellDisposeQuietly(std::move(capture));
    co_await std::move(disposingCapture);
    auto disposingPeer = shellDisposeQuietly(std::move(livePeer));
    co_await std::move(disposingPeer);
    if (self) showFlowMessage(generation, QStringLiteral("The protected live viewer could not be opened."));
    co_return;
  }
  // The flow lasts until the page closes.
  if (page) {
    auto closing = nextSignal(page.data(), &QObject::destroyed);
    co_await std::move(closing);
  }
}

void AdaptiveShellController::dispose() {
  if (disposed_) return;
  ++liveRouteGeneration_;
  stopForegroundWork();
  disposed_ = true;
}

}  // namespace qf

namespace qf {
namespace {

// Why an authorized live route failed; only its fixed message is ever shown.
class ShellLiveRouteError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

QCoro::Task<> shellDisposeSession(std::unique_ptr<DurableViewerSession> session) {
  if (!session) co_return;
  try {
    auto disposing = session->dispose();
    co_await std::move(disposing);
  } catch (...) {
  }
}

}  // namespace

void AdaptiveShellController::openAuthorizedCamera(const QString &cameraId) {
  launchLiveViewRoute([this, cameraId](quint64 generation) { return showSpaceCamera(cameraId, generation); });
}

QCoro::Task<> AdaptiveShellController::refreshSnapshotQuietly() {
  try {
    auto refreshing = refreshAccountSnapshot();
    co_await std::move(refreshing);
  } catch (...) {
    // The account view keeps its own failure for the pages to show.
  }
}

QCoro::Task<> AdaptiveShellController::showSpaceCamera(QString cameraId, quint64 generation) {
  ShellAccountSnapshot *account = services_.account;
  if (!account || !account->hasView()) co_return;
  const std::optional<AccountSpaceCameraView> camera = account->camera(cameraId);
  if (!camera || camera->isThisInstallation) co_return;
  if (!account->cameraPermissions(cameraId).contains(QStringLiteral("live_view"))) {
    showFlowMessage(generation, QStringLiteral("Live view is no longer authorized for that camera."));
    co_return;
  }
  const bool ready = camera->readiness == AccountSpaceCameraReadiness::ready &&
                     camera->readyLeaseRemainingAt(quillfenceMonotonicNow()) > Micros(0);
  if (!ready && !camera->priorityPreemptionAvailable) {
    showFlowMessage(generation, QStringLiteral("That camera is no longer ready for live view. Refresh and try again."));
    co_return;
  }
  auto showing = showAuthorizedCamera(account->spaceId(), *camera, generation, std::nullopt, false);
  co_await std::move(showing);
}

QCoro::Task<> AdaptiveShellController::showAuthorizedCamera(QString spaceId, AccountSpaceCameraView camera,
                                                            quint64 generation,
                                                            std::optional<ViewerLiveSessionIntent> recoveryIntent,
                                                            bool requireRecovery) {
  QPointer<AdaptiveShellController> self(this);
  LiveViewPorts *ports = services_.liveViews;
  const QStringList permissions = services_.account ? services_.account->cameraPermissions(camera.id) : QStringList();
  std::unique_ptr<DurableViewerSession> session;
  bool failed = false;
  bool proceed = canContinueLiveViewRoute(generation) && ports;
  try {
    if (proceed && !permissions.contains(QStringLiteral("live_view"))) {
      throw ShellLiveRouteError("The camera does not grant live view.");
    }
    bool consent = false;
    if (proceed && !requireRecovery && camera.priorityPreemptionAvailable) {
      auto asking = confirmPriorityPreemption(camera);
      consent = co_await std::move(asking);
      proceed = self && consent && canContinueLiveViewRoute(generation);
    }
    if (proceed) {
      const ViewerLiveSessionIntent intent = recoveryIntent.value_or(
          ViewerLiveSessionIntent{LiveViewerPriority::primary, ViewerLiveSessionMode::focused, consent});
      DurableViewerSessionRequest request;
      request.cameraId = camera.id;
      request.spaceId = spaceId;
      request.intent = intent;
      request.monitor = intent.mode == ViewerLiveSessionMode::monitor;
      request.featuresEnabled = intent.mode != ViewerLiveSessionMode::monitor;
      request.requireRecovery = requireRecovery;
      auto creating = ports->createDurableViewerSession(request);
      session = co_await std::move(creating);
      if (!session) throw ShellLiveRouteError("no session");
      if (requireRecovery && !session->requiresRecovery()) {
        throw ShellLiveRouteError("The recovery route did not preserve its guard.");
      }
      if (!(session->intent() == intent)) {
        throw ShellLiveRouteError("The live route did not preserve its recovery intent.");
      }
      if (!self || disposed_) {
        auto disposing = shellDisposeSession(std::move(session));
        co_await std::move(disposing);
        co_return;
      }
      DurableLiveViewHandOver handOver;
      handOver.session = std::move(session);  // from here on the page owns the session
      handOver.cameraName = camera.name;
      handOver.permissions = permissions;
      const bool appLockEnabled = services_.appLock ? services_.appLock->state().enabled : true;
      handOver.pictureInPictureAllowed = !appLockEnabled;
      handOver.appLockEnabled = appLockEnabled;
      QWidget *created = ports->createDurableLiveViewPage(std::move(handOver));
      if (!created) throw ShellLiveRouteError("no page");
      QPointer<QWidget> page = created;
      ProtectedNavigator *navigator = navigator_ ? navigator_() : nullptr;
      if (!navigator) {
        created->deleteLater();
        throw ShellLiveRouteError("no navigator");
      }
      navigator->push(created);
      auto closing = nextSignal(page.data(), &QObject::destroyed);
      co_await std::move(closing);
    }
  } catch (...) {
    failed = true;
  }
  if (failed) {
    auto disposing = shellDisposeSession(std::move(session));
    co_await std::move(disposing);
    if (self) showFlowMessage(generation, QStringLiteral("A fresh authorized live session could not be opened."));
  }
  // Readiness, viewer counts and permissions are current after any attempt.
  if (self && !disposed_) {
    auto refreshing = refreshSnapshotQuietly();
    co_await std::move(refreshing);
  }
}

QCoro::Task<bool> AdaptiveShellController::confirmPriorityPreemption(AccountSpaceCameraView camera) {
  if (disposed_ || !camera.priorityPreemptionAvailable || !preemptionPrompt_) co_return false;
  auto asking = preemptionPrompt_(camera);
  co_return co_await std::move(asking);
}

}  // namespace qf

namespace qf {

void AdaptiveShellController::openMonitorWall(const QStringList &cameraIds) {
  launchLiveViewRoute([this, cameraIds](quint64 generation) { return showMonitorWall(cameraIds, generation); });
}

QCoro::Task<> AdaptiveShellController::showMonitorWall(QStringList cameraIds, quint64 generation) {
  QPointer<AdaptiveShellController> self(this);
  ShellAccountSnapshot *account = services_.account;
  LiveViewPorts *ports = services_.liveViews;
  const ViewerLiveSessionIntent monitorIntent{LiveViewerPriority::background, ViewerLiveSessionMode::monitor, false};
  bool failed = false;
  bool stopped = false;
  try {
    if (!account || !account->hasView() || !ports || cameraIds.size() < 2 || cameraIds.size() > 4) {
      throw ShellLiveRouteError("Monitor wall selection is no longer available.");
    }
    if (QSet<QString>(cameraIds.begin(), cameraIds.end()).size() != cameraIds.size()) {
      throw ShellLiveRouteError("Monitor wall selection contains duplicate cameras.");
    }
    const QString spaceId = account->spaceId();
    std::vector<AccountSpaceCameraView> wall;
    for (const QString &cameraId : cameraIds) {
      const std::optional<AccountSpaceCameraView> camera = account->camera(cameraId);
      if (!camera || camera->isThisInstallation ||
          !account->cameraPermissions(cameraId).contains(QStringLiteral("live_view")) ||
          camera->readiness != AccountSpaceCameraReadiness::ready ||
          camera->readyLeaseRemainingAt(quillfenceMonotonicNow()) <= Micros::zero()) {
        throw ShellLiveRouteError("A selected camera is no longer ready.");
      }
      auto probing = ports->hasViewerLiveSessionRecovery(cameraId, spaceId, monitorIntent);
      const bool saved = co_await std::move(probing);
      if (!self || disposed_) co_return;
      if (!canContinueLiveViewRoute(generation)) {
        stopped = true;
        break;
      }
      if (saved) throw ShellLiveRouteError("A selected camera has saved live-session recovery.");
      wall.push_back(*camera);
    }
    if (!stopped && canContinueLiveViewRoute(generation)) {
      MonitorWallHandOver handOver;
      handOver.cameras = std::move(wall);
      handOver.spaceId = spaceId;
      handOver.sessionFactory = [ports, spaceId, monitorIntent](const QString &cameraId) {
        DurableViewerSessionRequest request;
        request.cameraId = cameraId;
        request.spaceId = spaceId;
        request.intent = monitorIntent;
        request.monitor = true;
        request.featuresEnabled = false;
        return ports->createDurableViewerSession(request);
      };
      // From here on the page owns the wall and every session it opens.
      QWidget *created = ports->createMonitorWallPage(std::move(handOver));
      if (!created) throw ShellLiveRouteError("no page");
      QPointer<QWidget> page = created;
      ProtectedNavigator *navigator = navigator_ ? navigator_() : nullptr;
      if (!navigator) {
        created->deleteLater();
        throw ShellLiveRouteError("no navigator");
      }
      navigator->push(created);
      auto closing = nextSignal(page.data(), &QObject::destroyed);
      co_await std::move(closing);
    } else {
      stopped = true;
    }
  } catch (...) {
    failed = true;
  }
  if (!self || disposed_) co_return;
  // The reasons above are never shown; one message names what to do.
  if (failed) {
    showFlowMessage(generation,
                    QStringLiteral("Monitor wall could not start. Refresh and choose two to four ready cameras."));
  }
  auto refreshing = refreshSnapshotQuietly();
  co_await std::move(refreshing);
}

}  // namespace qf

namespace qf {

void AdaptiveShellController::openViewerRecovery(const QString &cameraId) {
  launchLiveViewRoute([this, cameraId](quint64 generation) { return showViewerRecovery(cameraId, generation); });
}

QCoro::Task<> AdaptiveShellController::showViewerRecovery(QString cameraId, quint64 generation) {
  QPointer<AdaptiveShellController> self(this);
  ShellAccountSnapshot *account = services_.account;
  LiveViewPorts *ports = services_.liveViews;
  if (!account || !account->hasView() || !ports) co_return;
  const std::optional<AccountSpaceCameraView> camera = account->camera(cameraId);
  if (!camera || camera->isThisInstallation) co_return;
  const QString spaceId = account->spaceId();
  bool failed = false;
  try {
    auto finding = ports->findViewerLiveSessionRecovery(spaceId, cameraId);
    const std::optional<ViewerLiveSessionIntent> intent = co_await std::move(finding);
    if (!self || disposed_ || !canContinueLiveViewRoute(generation)) co_return;
    if (!intent) {
      showFlowMessage(generation, QStringLiteral("That saved live-session recovery is already clear."));
      SharedOperation<>::start([this] { return refreshSnapshotQuietly(); });
      co_return;
    }
    // The saved intent decides: no pre-emption question.
    auto showing = showAuthorizedCamera(spaceId, *camera, generation, intent, true);
    co_await std::move(showing);
  } catch (...) {
    failed = true;
  }
  if (failed && self) showFlowMessage(generation, QStringLiteral("Saved live-session recovery could not be opened."));
}

}  // namespace qf
