#include "presentation/shell/adaptive_shell_controller.h"

#include "presentation/common/dialog_step.h"
#include "presentation/shell/shell_foreground_alerts.h"
#include "presentation/shell/shell_remote_encrypted_media.h"

#include <utility>

namespace qf {

bool shellLifecycleResumed(Qt::ApplicationState state) {
  return state == Qt::ApplicationActive || state == Qt::ApplicationInactive;
}
namespace {

QCoro::Task<> shellRunFlow(std::function<QCoro::Task<>()> flow) {
  if (!flow) co_return;
  auto running = flow();
  co_await std::move(running);
}

QCoro::Task<> shellFlowDone() { co_return; }

QCoro::Task<> shellRunFlowQuietly(std::function<QCoro::Task<>()> flow) {
  try {
    auto running = shellRunFlow(std::move(flow));
    co_await std::move(running);
  } catch (...) {
    // Flows report their own failures.
  }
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
  slotWatch_ = new ShellSlotWatch(
      {services_.account, [this] { return !disposed_ && isCurrentShellRoute(); },
       [this](const QString &text) { notify(text); }, services_.watchRefreshInterval, services_.freeSlotCheckInterval},
      this);
  connect(slotWatch_, &ShellSlotWatch::changed, this, &AdaptiveShellController::slotWatchChanged);
  if (services_.createForegroundMotionAlerts) {
    alerts_ = new ShellForegroundAlerts(services_.createForegroundMotionAlerts(), services_.account, this);
    connect(alerts_, &ShellForegroundAlerts::changed, this, &AdaptiveShellController::handleForegroundAlertsChanged);
    // The first alerts of a new account or Space raise a banner of their own, and the banner of the
    // Space before goes with it.
    connect(alerts_, &ShellForegroundAlerts::rescoped, this, [this] {
      lastUnreadAlertCount_ = 0;
      ++alertBannerGeneration_;
      emit alertBannerWithdrawn();
    });
  }
  recoveryProbes_ = new ShellViewerRecoveryProbes(
      services_.account, services_.liveViews, [this] { return liveViewRoute_.has_value(); },
      [this] { return !disposed_; }, this);
  if (services_.createRemoteEncryptedEventMedia) {
    remoteMedia_ = new ShellRemoteEncryptedMedia(services_.createRemoteEncryptedEventMedia(), services_.account, this);
  }
  if (alerts_ && remoteMedia_) {
    // An alert that says an encrypted clip is available brings that clip into the list: on the next
    // turn, once every view of the alert feed has taken in the change, never inside its notification.
    connect(
        alerts_, &ShellForegroundAlerts::changed, this,
        [this] {
          if (!disposed_ && alerts_ && remoteMedia_) remoteMedia_->noticeAlertedClips(alerts_->alertedClipIds());
        },
        Qt::QueuedConnection);
  }
  if (services_.createCameraPlaybackPolicy) playbackPolicy_ = services_.createCameraPlaybackPolicy();
  if (!services_.lifecycleAtStart || shellLifecycleResumed(*services_.lifecycleAtStart)) startForegroundWork();
  if (services_.pairedDevices) {
    connect(services_.pairedDevices, &ShellPairedDevices::stateChanged, this, &AdaptiveShellController::stateChanged);
    QPointer<ShellPairedDevices> devices = services_.pairedDevices;
    SharedOperation<>::start([devices] { return devices->refresh(); });
  }
  if (services_.account) {
    connect(services_.account, &ShellAccountSnapshot::stateChanged, this, &AdaptiveShellController::stateChanged);
    if (services_.onAccountContextChanged) {
      connect(services_.account, &ShellAccountSnapshot::stateChanged, this, [this] {
        if (disposed_) return;
        // Only a view of another account or Space, or changed authorisations, counts: every refresh
        // notifies too, and a push tap's own refresh must not restart the tap's retries each time.
        ShellAccountSnapshot *account = services_.account;
        const QStringList context =
            account->hasView() ? QStringList{account->accountId(), account->spaceId(), account->authorizationVersion()}
                               : QStringList{};
        if (accountContext_ && *accountContext_ == context) return;
        accountContext_ = context;
        SharedOperation<>::start([changed = services_.onAccountContextChanged] { return changed(); });
      });
    }
  }
  SharedOperation<>::start([this] { return refreshAccountSnapshot(); });
  if (services_.pushBridge) {
    try {
      services_.pushBridge->attach(
          this, [this] { return openEventsForPush(); },
          [this](AccountSession session) { return refreshAuthorizedFeedsForPush(std::move(session)); });
      pushShellAttached_ = true;
    } catch (const std::logic_error &) {
      // Another shell answers taps until it goes.
    }
  }
}

AdaptiveShellController::~AdaptiveShellController() { dispose(); }

ForegroundMotionAlertController *AdaptiveShellController::foregroundAlerts() const {
  return alerts_ ? alerts_->controller() : nullptr;
}

RemoteEncryptedEventMediaController *AdaptiveShellController::remoteEncryptedMedia() const {
  return remoteMedia_ ? remoteMedia_->controller() : nullptr;
}

int AdaptiveShellController::unreadAlertCount() const { return alerts_ ? alerts_->unreadCount() : 0; }

void AdaptiveShellController::setState(AdaptiveShellState state) {
  if (disposed_) return;
  state_ = state;
  syncWatchRefresh();
  emit stateChanged();
}

void AdaptiveShellController::syncWatchRefresh() {
  slotWatch_->setRefreshScope(refreshTimer_.isActive(), state_.viewerRoleChosen && state_.selectedIndex == 0);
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
  AdaptiveShellState next = state_;
  next.selectedIndex = index;
  ++alertBannerGeneration_;
  if (updateCompactPrimary && index < 3) next.compactPrimaryIndex = index;
  if (alerts_) alerts_->setEventsSelected(index == kShellEventsIndex);
  setState(next);
  if (alerts_ && index == kShellEventsIndex && markEventsSeen) alerts_->markSeen();
}

void AdaptiveShellController::openFromCompactMenu(int index) {
  if (disposed_ || index < 3 || index >= kShellDestinationCount) return;
  if (alerts_) alerts_->setEventsSelected(false);
  AdaptiveShellState next = state_;
  if (next.selectedIndex < 3) next.compactPrimaryIndex = next.selectedIndex;
  next.selectedIndex = index;
  setState(next);
}

void AdaptiveShellController::chooseViewerRole() {
  if (!disposed_ && !state_.pairingFlowBusy) runFlow([this] { return viewerRoleWork(); });
}

void AdaptiveShellController::chooseCameraRole() {
  if (!disposed_ && !state_.pairingFlowBusy) runFlow([this] { return cameraRoleWork(); });
}

void AdaptiveShellController::runFlow(const std::function<QCoro::Task<>()> &open) {
  SharedOperation<>::start([open] { return shellRunFlowQuietly(open); });
}

void AdaptiveShellController::refreshPairedDevices() {
  if (QPointer<ShellPairedDevices> registry = services_.pairedDevices) {
    runFlow([registry] { return registry ? registry->refresh() : shellFlowDone(); });
  }
}

void AdaptiveShellController::resetCorruptPairedCredentials() {
  if (QPointer<ShellPairedDevices> registry = services_.pairedDevices) {
    runFlow([registry] { return registry ? registry->resetCorruptCredentials() : shellFlowDone(); });
  }
}

void AdaptiveShellController::startPairRevocation(const PairCredential &credential) {
  QPointer<AdaptiveShellController> self(this);
  runFlow([self, credential] { return self ? self->revokePairedDevice(credential) : shellFlowDone(); });
}

void AdaptiveShellController::refreshAccountSpace() {
  QPointer<AdaptiveShellController> self(this);
  runFlow([self] { return self ? self->refreshAccountSnapshot() : shellFlowDone(); });
}

void AdaptiveShellController::setPreemptionDialog(std::function<QDialog *(const AccountSpaceCameraView &)> build) {
  preemptionPrompt_ = [build = std::move(build)](const AccountSpaceCameraView &camera) {
    return confirmInDialog(build(camera));
  };
}

QCoro::Task<> AdaptiveShellController::viewerRoleWork() {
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
  // What the feed brought in while the role question stood is news now.
  handleForegroundAlertsChanged();
  // A first-time viewer lands directly in pairing.
  bool hasViewerLink = false;
  if (services_.pairedDevices) {
    for (const PairCredential &credential : services_.pairedDevices->state().credentials) {
      if (credential.role() == PairingRole::viewer && !credential.isExpired()) hasViewerLink = true;
    }
  }
  // A first-time viewer lands in pairing: no viewer link, and no Space with cameras. At start the
  // account may still be on its way; it is asked for first, so that a device whose Space has cameras
  // is never sent to pairing only because its view had not arrived yet.
  if (!hasViewerLink && services_.account && !services_.account->hasView()) {
    try {
      auto loading = services_.account->load();
      co_await std::move(loading);
    } catch (...) {
      // The account panel shows the account's own failure.
    }
    if (!self || disposed_) co_return;
  }
  const bool spaceHasCameras = services_.account && services_.account->hasView() && services_.account->hasCameras();
  if (!hasViewerLink && !spaceHasCameras && services_.flows.openPairViewer) {
    auto pairing = shellRunFlow(services_.flows.openPairViewer);
    co_await std::move(pairing);
  }
}

QCoro::Task<> AdaptiveShellController::cameraRoleWork() {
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
  const bool resumed = shellLifecycleResumed(lifecycle);
  if (!resumed || !contentAccessible()) ++liveRouteGeneration_;
  if (resumed && contentAccessible()) {
    startForegroundWork();
    SharedOperation<>::start([this] { return refreshAccountSnapshot(); });
  } else {
    stopForegroundWork();
  }
}

void AdaptiveShellController::startForegroundWork() {
  if (disposed_ || accountDeletionQuiesced_) return;
  // Polls at once and then on its own period, only while the shell is in front.
  if (alerts_) alerts_->setForeground(true);
  if (remoteMedia_) remoteMedia_->setForeground(true);
  if (refreshTimer_.isActive()) return;
  // The first tick comes one full period after the start; callers refresh at once themselves.
  refreshTimer_.start();
  syncWatchRefresh();
}

void AdaptiveShellController::stopForegroundWork() {
  refreshTimer_.stop();
  syncWatchRefresh();
  if (alerts_) alerts_->setForeground(false);
  if (remoteMedia_) remoteMedia_->setForeground(false);
}

QCoro::Task<> AdaptiveShellController::refreshAccountSnapshot() {
  if (disposed_ || accountDeletionQuiesced_) co_return;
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
  QPointer<AdaptiveShellController> self(this);
  auto refreshing = account->hasView() ? account->refresh() : account->load();
  co_await std::move(refreshing);
  // Saved live-session recoveries are probed after every snapshot, in the background.
  if (self && !disposed_ && services_.liveViews) {
    SharedOperation<>::start([probes = QPointer<ShellViewerRecoveryProbes>(recoveryProbes_)]() -> QCoro::Task<> {
      return [](QPointer<ShellViewerRecoveryProbes> held) -> QCoro::Task<> {
        if (!held) co_return;
        auto refreshing = held->refresh();
        co_await std::move(refreshing);
      }(probes);
    });
  }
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
                  // The cameras the flow touched are probed again now that it has ended.
                  if (self && !self->disposed_ && self->services_.liveViews && self->recoveryProbes_) {
                    QPointer<ShellViewerRecoveryProbes> probes = self->recoveryProbes_;
                    SharedOperation<>::start([probes]() -> QCoro::Task<> {
                      return [](QPointer<ShellViewerRecoveryProbes> held) -> QCoro::Task<> {
                        if (!held) co_return;
                        auto refreshing = held->refresh();
                        co_await std::move(refreshing);
                      }(probes);
                    });
                  }
                });
  return true;
}

bool AdaptiveShellController::canContinueLiveViewRoute(quint64 generation) const {
  return !disposed_ && generation == liveRouteGeneration_ && isCurrentShellRoute();
}

void AdaptiveShellController::showFlowMessage(quint64 generation, const QString &text) {
  if (canContinueLiveViewRoute(generation) && showMessage_) showMessage_(ShellMessage{text, {}, {}});
}

void AdaptiveShellController::notify(const QString &text) {
  if (isCurrentShellRoute() && showMessage_) showMessage_(ShellMessage{text, {}, {}});
}

void AdaptiveShellController::quiesceForAccountDeletion() {
  if (disposed_) return;
  accountDeletionQuiesced_ = true;
  ++liveRouteGeneration_;
  stopForegroundWork();
  ++alertBannerGeneration_;
  // The alert and clip feeds are released: stopped without notice, then closed by their maker, which
  // the deletion awaits before the root quiesces. The pages keep drawing until the runtime goes.
  if (ShellForegroundAlerts *alerts = std::exchange(alerts_, nullptr)) {
    alerts->dispose();
    delete alerts;
  }
  if (ShellRemoteEncryptedMedia *clips = std::exchange(remoteMedia_, nullptr)) {
    clips->dispose();
    delete clips;
  }
}

void AdaptiveShellController::dispose() {
  if (disposed_) return;
  ++liveRouteGeneration_;
  ++alertBannerGeneration_;
  if (pushShellAttached_ && services_.pushBridge) services_.pushBridge->detach(this);
  pushShellAttached_ = false;
  refreshTimer_.stop();
  // The feed goes back to its maker, stopped without notice.
  if (alerts_) alerts_->dispose();
  if (remoteMedia_) remoteMedia_->dispose();
  // The policy controller goes back to its maker, which disposes it; the page's card lets go of it.
  playbackPolicy_.reset();
  disposed_ = true;
}

}  // namespace qf
