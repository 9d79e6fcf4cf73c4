/*
 * Builds the viewer's live pages and releases what they own in the background after they close.
 * The ports wrap controllers made over the root in resource types; these come back in a hand-over,
 * and the page factories cast them to the wrappers defined here before a page takes them. A page's
 * destructor deletes its screen, moves the resources into a shared operation and tracks that in
 * the LiveViewTeardowns which ports and pages share. Await settled() before the root is disposed,
 * since tracked work may still use it.
 */
#include "app/application/quillfence_app_live.h"

#include "app/application/monitor_wall_page.h"

#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_durable_viewer.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_pairing.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "presentation/live_view/durable_live_view_screen.h"
#include "presentation/shell/viewer_recovery_probes.h"
#include "media/live/live_peer_controller.h"
#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/live_view/paired_live_view_screen.h"
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"

#include <QApplication>
#include <QPointer>
#include <QVBoxLayout>

#include <stdexcept>

namespace qf {
namespace {

// Takes the resource by value, so the coroutine's frame keeps it alive until dispose() has ended
// and destroys it afterwards, also when dispose() throws. A null resource ends at once.
QCoro::Task<> liveDisposeQuietly(std::unique_ptr<LiveSessionResource> resource) {
  if (!resource) co_return;
  try {
    auto disposing = resource->dispose();
    co_await std::move(disposing);
  } catch (...) {
    // A resource that could not be released reports it through its own state; the page is gone.
  }
}

// Waits for the end of an operation and drops both its answer and its failure, so that a question
// can be tracked next to the teardowns, which carry no value.
QCoro::Task<> settledQuietly(SharedOperation<bool> operation) {
  try {
    auto waiting = operation.result();
    co_await std::move(waiting);
  } catch (...) {
  }
}

// Parameters, not captures: they live in the coroutine's frame. A root already gone knows nothing.
QCoro::Task<bool> pairEndedAtService(std::function<QuillfenceServices *()> services, PairCredential credential) {
  // The root is looked up when the check runs, not when the live peer was made, because the check
  // can come much later. False therefore covers both a pair that has not ended and a root that
  // cannot be asked.
  QuillfenceServices *root = services ? services() : nullptr;
  if (!root) co_return false;
  auto checking = root->pairing().isPairEndedAtService(std::move(credential));
  co_return co_await std::move(checking);
}

// Lets the screen's hang-up go out first, then releases the captures and the live peer, in that
// order: a recording still stopping reads the live peer's renderer.
QCoro::Task<> tearDownPairedLiveView(std::optional<SharedOperation<>> hangUp,
                                     std::unique_ptr<LiveSessionResource> captureService,
                                     std::unique_ptr<LiveSessionResource> livePeer) {
  // A failed hang-up is swallowed so that both resources are still released. The value is absent
  // when no screen existed to hang up.
  if (hangUp) {
    try {
      auto hangingUp = hangUp->result();
      co_await std::move(hangingUp);
    } catch (...) {
    }
  }
  // A QCoro task starts running as soon as it is called, so the peer's call has to stay below the
  // capture's co_await. Creating both tasks first would dispose the two side by side and lose the
  // order.
  auto capture = liveDisposeQuietly(std::move(captureService));
  co_await std::move(capture);
  auto peer = liveDisposeQuietly(std::move(livePeer));
  co_await std::move(peer);
}

// A monitor session leaves the camera's audio off in the driver too.
DurableViewerSessionSettings durableViewerSessionSettingsOf(const DurableViewerSessionRequest &request) {
  // Single viewers and monitor wall tiles both get their settings here, so a field added to the
  // request needs mapping only once. Recovery, features and the monitor flag come from the request
  // itself, the priority and mode from its intent.
  DurableViewerSessionSettings settings;
  settings.spaceId = request.spaceId;
  settings.cameraId = request.cameraId;
  settings.priority = request.intent.priority;
  settings.mode = request.intent.mode;
  settings.allowPriorityPreemption = request.intent.allowPriorityPreemption;
  settings.requireRecovery = request.requireRecovery;
  settings.featuresEnabled = request.featuresEnabled;
  settings.initialRemoteAudioMuted = request.monitor;
  return settings;
}

}  // namespace

// --- Hand-over resources ---

LivePeerSessionResource::LivePeerSessionResource(std::unique_ptr<LivePeerController> controller, QString sessionId)
    : controller_(std::move(controller)), sessionId_(std::move(sessionId)) {}

LivePeerSessionResource::~LivePeerSessionResource() = default;

QCoro::Task<> LivePeerSessionResource::dispose() {
  controller_->dispose();
  auto closing = controller_->closed();
  co_await std::move(closing);
}

ViewerCaptureSessionResource::ViewerCaptureSessionResource(std::unique_ptr<OwnedViewerCaptureService> capture)
    : capture_(std::move(capture)) {}

ViewerCaptureSessionResource::~ViewerCaptureSessionResource() = default;

QCoro::Task<> ViewerCaptureSessionResource::dispose() { return capture_->dispose(); }

// --- Teardowns ---

void LiveViewTeardowns::track(SharedOperation<> teardown) {
  // Ended teardowns are dropped on each add, so the list does not grow with every page that was
  // opened and closed.
  std::erase_if(running_, [](const SharedOperation<> &operation) { return operation.isSettled(); });
  running_.push_back(std::move(teardown));
}

QCoro::Task<> LiveViewTeardowns::settled() {
  // Teardowns started while waiting are awaited too.
  for (;;) {
    std::erase_if(running_, [](const SharedOperation<> &operation) { return operation.isSettled(); });
    if (running_.empty()) co_return;
    // Copied, not referenced: while this waits, track() may erase from or add to the vector. Each
    // pass starts again from the list, so with A and B running and C added during the wait for A,
    // the next passes wait for B and then C.
    const SharedOperation<> next = running_.front();
    try {
      auto waiting = next.result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
}

int LiveViewTeardowns::running() const {
  // Counts instead of taking the size, because ended operations stay in the list until the next
  // track() or settled() prunes them.
  return static_cast<int>(
      std::count_if(running_.begin(), running_.end(), [](const SharedOperation<> &op) { return !op.isSettled(); }));
}

// --- The page ---

PairedLiveViewPage::PairedLiveViewPage(PairedLiveViewHandOver handOver, std::shared_ptr<LiveViewTeardowns> teardowns,
                                       std::function<void()> pairAgain, QWidget *parent)
    : QWidget(parent), handOver_(std::move(handOver)), teardowns_(std::move(teardowns)) {
  setObjectName(QStringLiteral("paired-live-view-page"));
  auto *peer = dynamic_cast<LivePeerSessionResource *>(handOver_.livePeer.get());
  // The cast gives null for a missing peer as well as for a foreign type. A throw here skips the
  // destructor and with it the asynchronous teardown, which is why createPairedLiveViewPage tests
  // the same condition before it constructs the page.
  if (!peer || !peer->controller()) throw std::invalid_argument("A paired live view needs its live peer.");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  PairedLiveViewOptions options;
  options.cameraLabel = handOver_.title;
  options.sessionId = peer->sessionId();
  options.autoStart = handOver_.autoStart;
  // The screen makes its own controller, over this desktop's port without native support: the
  // button never shows and every entry point stays disabled.
  options.pictureInPictureEnabled = handOver_.pictureInPictureAllowed;
  // Capture is optional: without a resource of this type the option keeps its default and the page
  // still opens.
  if (auto *capture = dynamic_cast<ViewerCaptureSessionResource *>(handOver_.captureService.get())) {
    options.captureService = &capture->capture()->service();
  }
  QPointer<QWidget> page = this;
  // The guarded pointer turns null when the page is destroyed, so a late question is answered with
  // no access instead of reaching a deleted widget.
  options.canAccessContent = [page] { return page && AppLockAccessScope::canAccessContent(page); };
  if (peer->linkEndedCheck && pairAgain) {
    options.linkEndedCheck = peer->linkEndedCheck;
    // The view leaves first, then the pairing flow opens in its place.
    options.onPairAgain = [page, pairAgain] {
      if (!page) return;
      if (ProtectedNavigator *navigator = ProtectedNavigator::of(page)) navigator->popPage(page);
      // Queued on the application object, not on the page, so the pairing flow opens from the
      // event loop after this callback has returned and does not depend on the popped page still
      // existing.
      QMetaObject::invokeMethod(qApp, pairAgain, Qt::QueuedConnection);
    };
  }
  screen_ = new PairedLiveViewScreen(peer->controller(), std::move(options));
  layout->addWidget(screen_);
  connect(screen_, &PairedLiveViewScreen::closeRequested, this, [this] {
    if (ProtectedNavigator *navigator = ProtectedNavigator::of(this)) navigator->popPage(this);
  });
}

PairedLiveViewPage::~PairedLiveViewPage() {
  // The screen goes first: leaving issues its one hang-up, which the teardown lets go out before the
  // live peer is disposed.
  std::optional<SharedOperation<>> hangUp;
  if (screen_) {
    // Leaving and hanging up come before the delete below, because the session is reached through
    // the screen.
    PairedLiveViewSession *session = screen_->session();
    session->leave();
    hangUp = SharedOperation<>::start([session] { return session->hangUpOnce(); });
    // Deleted by hand because QWidget would delete its children only after this class's members
    // are gone, while the screen was built on the peer's controller and the capture service that
    // handOver_ owns. It must also be gone before the teardown starts to dispose them.
    delete screen_;
    screen_ = nullptr;
  }
  // Weak, so that a running teardown does not keep alive the list that tracks it. If the ports and
  // pages are gone when it ends, the afterPageTeardown step is skipped.
  std::weak_ptr<LiveViewTeardowns> teardowns = teardowns_;
  SharedOperation<> teardown = SharedOperation<>::start(
      [hangUp, capture = std::move(handOver_.captureService), peer = std::move(handOver_.livePeer)]() mutable {
        return tearDownPairedLiveView(hangUp, std::move(capture), std::move(peer));
      },
      [teardowns](bool) {
        const std::shared_ptr<LiveViewTeardowns> owner = teardowns.lock();
        if (owner && owner->afterPageTeardown) owner->afterPageTeardown();
      });
  // The teardown has been started either way; without a list it still runs, but settled() does not
  // wait for it.
  if (teardowns_) teardowns_->track(std::move(teardown));
}

LivePeerController *PairedLiveViewPage::controller() const {
  auto *peer = dynamic_cast<LivePeerSessionResource *>(handOver_.livePeer.get());
  return peer ? peer->controller() : nullptr;
}

// --- Space cameras ---

DurableViewerSessionResource::DurableViewerSessionResource(std::unique_ptr<DurableViewerSessionController> controller,
                                                           ViewerRecoveryIntent intent, bool requiresRecovery)
    : controller_(std::move(controller)), intent_(intent), requiresRecovery_(requiresRecovery) {}

DurableViewerSessionResource::~DurableViewerSessionResource() = default;

QCoro::Task<> DurableViewerSessionResource::dispose() {
  if (!controller_) co_return;
  // The ending is awaited before dispose(), since it still runs on the controller.
  // liveDisposeQuietly keeps this resource alive for the whole sequence.
  auto ending = controller_->cancelOrEnd();
  co_await std::move(ending);
  controller_->dispose();
}

DurableLiveViewPage::DurableLiveViewPage(DurableLiveViewHandOver handOver, std::shared_ptr<LiveViewTeardowns> teardowns,
                                         QWidget *parent)
    : QWidget(parent), handOver_(std::move(handOver)), teardowns_(std::move(teardowns)) {
  setObjectName(QStringLiteral("durable-live-view-page"));
  auto *session = dynamic_cast<DurableViewerSessionResource *>(handOver_.session.get());
  // As with the paired page, a throw skips the destructor's teardown, so createDurableLiveViewPage
  // checks first.
  if (!session || !session->controller()) throw std::invalid_argument("A durable live view needs its session.");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QPointer<QWidget> page = this;
  // The screen makes its own picture-in-picture controller, over this desktop's port without native
  // support: the button never shows.
  screen_ = new DurableLiveViewScreen(session->controller(), handOver_.cameraName, handOver_.permissions,
                                      handOver_.pictureInPictureAllowed,
                                      [page] { return page && AppLockAccessScope::canAccessContent(page); });
  layout->addWidget(screen_);
  connect(screen_, &DurableLiveViewScreen::popRequested, this, [this] {
    if (ProtectedNavigator *navigator = ProtectedNavigator::of(this)) navigator->popPage(this);
  });
}

DurableLiveViewPage::~DurableLiveViewPage() {
  // The screen goes first, then the session is ended and released by a tracked teardown.
  delete screen_;
  // No hang-up is started here, unlike in the paired page: the session resource's own dispose()
  // cancels or ends the session.
  screen_ = nullptr;
  std::weak_ptr<LiveViewTeardowns> teardowns = teardowns_;
  SharedOperation<> teardown = SharedOperation<>::start(
      [session = std::move(handOver_.session)]() mutable { return liveDisposeQuietly(std::move(session)); },
      [teardowns](bool) {
        const std::shared_ptr<LiveViewTeardowns> owner = teardowns.lock();
        if (owner && owner->afterPageTeardown) owner->afterPageTeardown();
      });
  if (teardowns_) teardowns_->track(std::move(teardown));
}

DurableViewerSessionController *DurableLiveViewPage::controller() const {
  auto *session = dynamic_cast<DurableViewerSessionResource *>(handOver_.session.get());
  return session ? session->controller() : nullptr;
}

// --- The ports ---

QuillfenceLiveViewPorts::QuillfenceLiveViewPorts(std::function<QuillfenceServices *()> services)
    : services_(std::move(services)), teardowns_(std::make_shared<LiveViewTeardowns>()) {}

QuillfenceLiveViewPorts::~QuillfenceLiveViewPorts() = default;

QuillfenceServices &QuillfenceLiveViewPorts::services() const {
  // Asked again on each call, so the current root is used. A missing root throws: directly out of
  // the plain methods, and through the returned task in the coroutines.
  QuillfenceServices *services = services_ ? services_() : nullptr;
  if (!services) throw QuillfenceServicesStateError(services_messages::kDisposed);
  return *services;
}

QCoro::Task<std::unique_ptr<LiveSessionResource>> QuillfenceLiveViewPorts::createViewerCaptureService(
    const PairCredential &credential) {
  auto creating = services().live().createViewerCaptureService(credential);
  std::unique_ptr<OwnedViewerCaptureService> capture = co_await std::move(creating);
  co_return std::make_unique<ViewerCaptureSessionResource>(std::move(capture));
}

std::unique_ptr<LiveSessionResource> QuillfenceLiveViewPorts::createLivePeerController(
    const PairCredential &credential) {
  auto resource = std::make_unique<LivePeerSessionResource>(services().live().createLivePeerController(credential),
                                                            credential.pairId());
  // Captures copies of the lookup function and the credential, not this object or a root pointer,
  // so the check can still be called after the ports are gone.
  resource->linkEndedCheck = [services = services_, credential] { return pairEndedAtService(services, credential); };
  return resource;
}

QWidget *QuillfenceLiveViewPorts::createPairedLiveViewPage(PairedLiveViewHandOver handOver) {
  auto *peer = dynamic_cast<LivePeerSessionResource *>(handOver.livePeer.get());
  // The page's constructor would throw on the same condition. Testing it here lets the resources
  // be released in order, and the caller gets null instead of an exception.
  if (!peer || !peer->controller()) {
    // Not one of ours: released here, since the hand-over made them the page's.
    teardowns_->track(SharedOperation<>::start(
        [capture = std::move(handOver.captureService), livePeer = std::move(handOver.livePeer)]() mutable {
          return tearDownPairedLiveView(std::nullopt, std::move(capture), std::move(livePeer));
        }));
    return nullptr;
  }
  return new PairedLiveViewPage(std::move(handOver), teardowns_, pairAgain);
}

QCoro::Task<std::unique_ptr<DurableViewerSession>> QuillfenceLiveViewPorts::createDurableViewerSession(
    DurableViewerSessionRequest request) {
  // Nothing is awaited in this method; being a coroutine, it delivers a throw from services() when
  // the caller awaits the task.
  const DurableViewerSessionSettings settings = durableViewerSessionSettingsOf(request);
  std::unique_ptr<DurableViewerSession> session = std::make_unique<DurableViewerSessionResource>(
      createDurableViewerSessionController(services(), settings), request.intent, request.requireRecovery);
  co_return session;
}

QWidget *QuillfenceLiveViewPorts::createDurableLiveViewPage(DurableLiveViewHandOver handOver) {
  auto *session = dynamic_cast<DurableViewerSessionResource *>(handOver.session.get());
  if (!session || !session->controller()) {
    // Not one of ours: released here, since the hand-over made it the page's.
    teardowns_->track(SharedOperation<>::start(
        [owned = std::move(handOver.session)]() mutable { return liveDisposeQuietly(std::move(owned)); }));
    return nullptr;
  }
  return new DurableLiveViewPage(std::move(handOver), teardowns_);
}

QCoro::Task<bool> QuillfenceLiveViewPorts::hasViewerLiveSessionRecovery(QString cameraId, QString spaceId,
                                                                        ViewerRecoveryIntent intent) {
  QuillfenceServices &root = services();
  // services() rejects only a missing root; this also rejects one that still exists but has been
  // disposed.
  if (root.isDisposed()) throw QuillfenceServicesStateError(services_messages::kDisposed);
  ControlPlaneDurableCameraService *service = &root.accounts().controlPlaneDurableCameraService();
  // The space id goes first here, while this method takes the camera id first. Both are QStrings,
  // so swapping them would compile and ask about the wrong session.
  const ViewerLiveSessionIntent asked{spaceId, cameraId, intent.priority, intent.mode, intent.allowPriorityPreemption};
  // The question reads the root's vaults: the root is disposed only after it has ended.
  auto asking = SharedOperation<bool>::start([service, asked] { return service->hasViewerLiveSessionRecovery(asked); });
  // Two waiters share one operation: the tracked one ignores a failure, while the co_await below
  // passes it to the caller. The question stays tracked even if the caller stops waiting.
  teardowns_->track(SharedOperation<>::start([asking] { return settledQuietly(asking); }));
  auto waiting = asking.result();
  co_return co_await std::move(waiting);
}

QCoro::Task<std::optional<ViewerRecoveryIntent>> QuillfenceLiveViewPorts::findViewerLiveSessionRecovery(
    QString spaceId, QString cameraId) {
  // The probe is handed this object, so the ports have to stay until its task has ended. Here the
  // space id comes first, the reverse of hasViewerLiveSessionRecovery.
  return ShellViewerRecoveryProbes::findAuthoritative(this, std::move(spaceId), std::move(cameraId));
}

QWidget *QuillfenceLiveViewPorts::createMonitorWallPage(MonitorWallHandOver handOver) {
  if (!handOver.sessionRequest) throw std::invalid_argument("A monitor wall needs its session requests.");
  // The root is fetched once and captured by the session factory, so sessions the wall creates
  // later use this same root. It must outlive the page and its teardown.
  QuillfenceServices *root = &services();
  auto sessionRequest = std::move(handOver.sessionRequest);
  // The first argument is ignored, because the space id is taken from the request that
  // sessionRequest builds for the camera.
  const MonitorWallSessionFactory createSession = [root, sessionRequest](const QString &, const QString &cameraId) {
    return createDurableViewerSessionController(*root, durableViewerSessionSettingsOf(sessionRequest(cameraId)));
  };
  // The wall checks its cameras and every session before the page exists; a refusal leaves nothing.
  auto controller = std::make_unique<MultiCameraMonitorController>(std::move(handOver.cameras), createSession,
                                                                   std::move(handOver.spaceId));
  return new MonitorWallPage(std::move(controller), teardowns_);
}

QCoro::Task<> QuillfenceLiveViewPorts::settled() { return teardowns_->settled(); }

}  // namespace qf
