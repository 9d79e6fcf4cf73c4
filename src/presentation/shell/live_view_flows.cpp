/*
 * Runs the flows that open a live page from the shell: a directly paired camera, a Space camera, a
 * saved session and a wall of cameras. The open methods hand launchLiveViewRoute a lambda that
 * starts a coroutine with the route's generation. That coroutine checks its input, gets what the
 * page needs, pushes the page and waits until it is destroyed. Space and recovery openings meet in
 * showAuthorizedCamera; it and the wall flow refresh the account snapshot once their page is gone,
 * unless the controller went first. Exceptions become fixed messages that do not give the cause.
 */
#include "presentation/shell/adaptive_shell_controller.h"

#include "core/async/next_signal.h"
#include "presentation/live_view/durable_live_view_screen.h"
#include "presentation/live_view/paired_live_view_screen.h"
#include "presentation/monitor_wall/multi_camera_monitor_screen.h"

#include <QSet>
#include <QWidget>

namespace qf {
namespace {

// Takes ownership, so the resource lives in this coroutine's frame until its asynchronous dispose
// has ended, and is destroyed after that. Null is accepted, which lets callers pass a pointer they
// may already have handed over. A failing dispose is swallowed so that it cannot replace the
// outcome the flow is about to report.
QCoro::Task<> shellDisposeQuietly(std::unique_ptr<LiveSessionResource> resource) {
  if (!resource) co_return;
  try {
    auto disposing = resource->dispose();
    co_await std::move(disposing);
  } catch (...) {
  }
}

// Why a live route failed; only its fixed message is ever shown.
class ShellLiveRouteError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Pushes a live route's page with its back guard: the guard asks the page's screen, and a page
// whose screen is gone may leave. Without a navigator the page is never shown: deleting it disposes
// what it owns, and the route fails.
template <typename Screen, typename MayLeave>
void pushLivePage(ProtectedNavigator *navigator, QWidget *created, MayLeave mayLeave) {
  if (!navigator) {
    created->deleteLater();
    throw ShellLiveRouteError("no navigator");
  }
  // The guard holds a QPointer because it may be asked after the page has gone. findChild searches
  // only below the page, so the screen has to be a descendant of it for mayLeave to be consulted
  // at all.
  QPointer<QWidget> page = created;
  navigator->push(created, [page, mayLeave] {
    auto *screen = page ? page->findChild<Screen *>() : nullptr;
    return !screen || mayLeave(*screen);
  });
}

// The same contract as shellDisposeQuietly, for a durable session: null does nothing, and a
// failure of the dispose stays here.
QCoro::Task<> shellDisposeSession(std::unique_ptr<DurableViewerSession> session) {
  if (!session) co_return;
  try {
    auto disposing = session->dispose();
    co_await std::move(disposing);
  } catch (...) {
  }
}

}  // namespace

void AdaptiveShellController::openPairedCamera(const PairCredential &credential) {
  // The lambda is no coroutine itself: it passes its captures to a method that takes them by
  // value, so the running flow reads the copies in its own frame and not the lambda.
  launchLiveViewRoute([this, credential](quint64 generation) { return showPairedCamera(credential, generation); });
}

QCoro::Task<> AdaptiveShellController::showPairedCamera(PairCredential credential, quint64 generation) {
  // The controller can be destroyed while the coroutine is suspended. After a wait self is tested
  // before any member is used; locals in the frame stay valid either way.
  QPointer<AdaptiveShellController> self(this);
  if (!canContinueLiveViewRoute(generation)) co_return;
  // A credential of another role or purpose is refused just like an expired one, with the same
  // message. The registry is refreshed first so that the list can catch up, and a failure of that
  // refresh does not hold back the message.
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
  // Captures may have arrived although the route has ended meanwhile. Nothing else owns them yet,
  // so they are disposed here before the flow leaves without a message.
  if (!self || !canContinueLiveViewRoute(generation)) {
    auto disposing = shellDisposeQuietly(std::move(capture));
    co_await std::move(disposing);
    co_return;
  }

  // Until the hand-over the flow owns both objects; afterwards the page does, and the flow keeps
  // nothing it could dispose a second time.
  std::unique_ptr<LiveSessionResource> livePeer;
  QPointer<QWidget> page;
  // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
  // asynchronous clean-up runs after the block.
  bool failed = false;
  try {
    livePeer = ports->createLivePeerController(credential);
    if (!livePeer) throw std::logic_error("no live peer");
    PairedLiveViewHandOver handOver;
    handOver.livePeer = std::move(livePeer);
    handOver.captureService = std::move(capture);
    // Only the first ten characters of the pair id are shown: "abcdefghijkl" gives "Paired camera
    // abcdefghij". A shorter id appears whole.
    handOver.title = QStringLiteral("Paired camera ") + credential.pairId().left(10);
    // Without an App Lock controller the lock counts as enabled, which rules out
    // picture-in-picture. The two hand-over fields are always opposites here.
    const bool appLockEnabled = services_.appLock ? services_.appLock->state().enabled : true;
    handOver.pictureInPictureAllowed = !appLockEnabled;
    handOver.appLockEnabled = appLockEnabled;
    handOver.autoStart = true;
    QWidget *created = ports->createPairedLiveViewPage(std::move(handOver));
    if (!created) throw std::logic_error("no live view page");
    page = created;
    // While picture-in-picture owns the video, back closes its window first; the screen then leaves.
    pushLivePage<PairedLiveViewScreen>(navigator_ ? navigator_() : nullptr, created,
                                       [](PairedLiveViewScreen &screen) { return screen.mayLeave(); });
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // Only what was not yet moved into the hand-over is still held. If createLivePeerController
    // throws, the captures are disposed here; if the page could not be made, both pointers are
    // already null and both calls return at once.
    auto disposingCapture = shellDisposeQuietly(std::move(capture));
    co_await std::move(disposingCapture);
    auto disposingPeer = shellDisposeQuietly(std::move(livePeer));
    co_await std::move(disposingPeer);
    if (self) showFlowMessage(generation, QStringLiteral("The protected live viewer could not be opened."));
    co_return;
  }
  // The flow lasts until the page closes.
  if (page) {
    // Waiting for destruction keeps this flow running as long as its page exists, and with it the
    // one-at-a-time guard of launchLiveViewRoute.
    auto closing = nextSignal(page.data(), &QObject::destroyed);
    co_await std::move(closing);
  }
}

void AdaptiveShellController::openAuthorizedCamera(const QString &cameraId) {
  // The Space id comes from the account view, so nothing is touched without one. This and the slot
  // notice below happen before the launch, and so also when the launch is refused.
  if (services_.account && services_.account->hasView()) recoveryProbes_->touch(services_.account->spaceId(), cameraId);
  slotWatch_->seen(cameraId);  // what its card said of a free slot is seen
  launchLiveViewRoute([this, cameraId](quint64 generation) { return showSpaceCamera(cameraId, generation); });
}

void AdaptiveShellController::explainBlockedSpaceCamera(const QString &cameraId, const QString &reason) {
  ShellAccountSnapshot *account = services_.account;
  if (disposed_ || !account || !account->hasView()) return;
  const std::optional<AccountSpaceCameraView> camera = account->camera(cameraId);
  if (!camera || camera->isThisInstallation) return;
  // Waiting makes sense only for a full camera that nobody can be replaced on, while the server
  // answers. With 0 slots and pre-emption available, or with 0 slots and the server out of reach,
  // the card's reason is shown instead.
  if (camera->availableViewerSlots == 0 && !camera->priorityPreemptionAvailable && !account->serverOutOfReach()) {
    slotWatch_->wait(*camera);
  } else {
    notify(reason);
  }
  // The card may lag the camera: what the server says now is asked for at once.
  SharedOperation<>::start([this] { return refreshSnapshotQuietly(); });
}

// Lets a refresh be started without anyone awaiting it, or awaited at the end of a flow, with no
// exception reaching the caller.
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
  // Readiness counts only while its lease has time left: a camera marked ready with exactly 0
  // remaining is treated as not ready. Such a camera still goes on if pre-emption is available,
  // since showAuthorizedCamera then asks the person first.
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
                                                            std::optional<ViewerRecoveryIntent> recoveryIntent,
                                                            bool requireRecovery) {
  // Serves both a tapped camera and a saved session. With requireRecovery the caller must supply
  // the saved intent, as the fallback further down describes an ordinary opening. If proceed turns
  // false without an exception, no page opens and no message is shown, but the snapshot is still
  // refreshed.
  QPointer<AdaptiveShellController> self(this);
  LiveViewPorts *ports = services_.liveViews;
  const QStringList permissions = services_.account ? services_.account->cameraPermissions(camera.id) : QStringList();
  std::unique_ptr<DurableViewerSession> session;
  bool failed = false;
  bool proceed = canContinueLiveViewRoute(generation) && ports;
  try {
    // Checked here as well because showViewerRecovery does not look at permissions before calling.
    if (proceed && !permissions.contains(QStringLiteral("live_view"))) {
      throw ShellLiveRouteError("The camera does not grant live view.");
    }
    bool consent = false;
    if (proceed && !requireRecovery && camera.priorityPreemptionAvailable) {
      auto asking = confirmPriorityPreemption(camera);
      consent = co_await std::move(asking);
      // Agreement alone is not enough: the route may have ended while the question was open. A
      // refusal puts the camera on the slot watch only if the route can still continue.
      proceed = self && consent && canContinueLiveViewRoute(generation);
      // "Keep waiting": the person is told here once a slot of the camera is free.
      if (self && !consent && canContinueLiveViewRoute(generation)) slotWatch_->wait(camera);
    }
    if (proceed) {
      // A saved intent is used unchanged. Otherwise the session is primary and focused and carries
      // the person's answer: after "replace" consent is true, and for a camera that needed no
      // question it stays false.
      const ViewerRecoveryIntent intent = recoveryIntent.value_or(
          ViewerRecoveryIntent{LiveViewerPriority::primary, ViewerLiveSessionMode::focused, consent});
      DurableViewerSessionRequest request;
      request.cameraId = camera.id;
      request.spaceId = spaceId;
      request.intent = intent;
      // Both flags follow from the mode, so a saved monitor session reopens with monitor true and
      // features off, while a focused one gets the reverse.
      request.monitor = intent.mode == ViewerLiveSessionMode::monitor;
      request.featuresEnabled = intent.mode != ViewerLiveSessionMode::monitor;
      request.requireRecovery = requireRecovery;
      auto creating = ports->createDurableViewerSession(request);
      session = co_await std::move(creating);
      if (!session) throw ShellLiveRouteError("no session");
      // A session that lost its recovery guard, or whose intent differs from the requested one, is
      // not shown. The session is still held by the flow at this point, so the clean-up after the
      // block disposes it.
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
      // The route leaves only when the screen allows it; a blocked back gesture closes the session first.
      pushLivePage<DurableLiveViewScreen>(navigator_ ? navigator_() : nullptr, created,
                                          [](DurableLiveViewScreen &screen) { return screen.handleBackGesture(); });
      auto closing = nextSignal(page.data(), &QObject::destroyed);
      co_await std::move(closing);
    }
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // Null once the session was moved into the hand-over, and then this does nothing; a failure
    // before that leaves the session here to be disposed.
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
  // Without a prompt the answer is no, so nobody is replaced unasked.
  if (disposed_ || !camera.priorityPreemptionAvailable || !preemptionPrompt_) co_return false;
  auto asking = preemptionPrompt_(camera);
  co_return co_await std::move(asking);
}

}  // namespace qf

namespace qf {

void AdaptiveShellController::openMonitorWall(const QStringList &cameraIds) {
  if (services_.account && services_.account->hasView()) {
    for (const QString &cameraId : cameraIds) recoveryProbes_->touch(services_.account->spaceId(), cameraId);
  }
  launchLiveViewRoute([this, cameraIds](quint64 generation) { return showMonitorWall(cameraIds, generation); });
}

QCoro::Task<> AdaptiveShellController::showMonitorWall(QStringList cameraIds, quint64 generation) {
  QPointer<AdaptiveShellController> self(this);
  ShellAccountSnapshot *account = services_.account;
  LiveViewPorts *ports = services_.liveViews;
  // One intent for the whole wall: the recovery probe and every session request use it, so the
  // probe asks about the same kind of session the wall would open.
  const ViewerRecoveryIntent monitorIntent{LiveViewerPriority::background, ViewerLiveSessionMode::monitor, false};
  bool failed = false;
  bool stopped = false;
  try {
    if (!account || !account->hasView() || !ports || cameraIds.size() < 2 || cameraIds.size() > 4) {
      throw ShellLiveRouteError("Monitor wall selection is no longer available.");
    }
    // The set drops repeats, so A, B, A has three ids but a set of two, and the selection is
    // refused.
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
      // An ended route is not a failure: the loop stops, no page is made and no message appears,
      // but the snapshot refresh at the end still runs.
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
      // The page calls this when it opens a session, so the Space id and intent are captured by
      // value and do not depend on this flow's locals.
      handOver.sessionRequest = [spaceId, monitorIntent](const QString &cameraId) {
        DurableViewerSessionRequest request;
        request.cameraId = cameraId;
        request.spaceId = spaceId;
        request.intent = monitorIntent;
        request.monitor = true;
        request.featuresEnabled = false;
        return request;
      };
      // From here on the page owns the wall and every session it opens.
      QWidget *created = ports->createMonitorWallPage(std::move(handOver));
      if (!created) throw ShellLiveRouteError("no page");
      QPointer<QWidget> page = created;
      // Back first ends the wall (and settles saved recoveries); the screen then leaves.
      pushLivePage<MultiCameraMonitorScreen>(navigator_ ? navigator_() : nullptr, created,
                                             [](MultiCameraMonitorScreen &screen) { return screen.mayLeave(); });
      auto closing = nextSignal(page.data(), &QObject::destroyed);
      co_await std::move(closing);
    } else {
      stopped = true;
    }
  } catch (...) {
    failed = true;
  }
  // Reached after the page closed, after a failure or after a stop; a controller that is gone or
  // disposed gets neither message nor refresh.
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
  if (services_.account && services_.account->hasView()) recoveryProbes_->touch(services_.account->spaceId(), cameraId);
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
    const std::optional<ViewerRecoveryIntent> intent = co_await std::move(finding);
    // The lookup may outlast the route, in which case the flow ends silently. A lookup without a
    // result is no error: the message says so, and the refresh is started without keeping the flow
    // waiting.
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
  // showAuthorizedCamera reports the failures of its own opening block, so this message mainly
  // covers a lookup that threw.
  if (failed && self) showFlowMessage(generation, QStringLiteral("Saved live-session recovery could not be opened."));
}

}  // namespace qf
