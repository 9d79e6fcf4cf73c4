#include "app/application/quillfence_app_live.h"

#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_live.h"
#include "media/live/live_peer_controller.h"
#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/live_view/paired_live_view_screen.h"

#include <QPointer>
#include <QVBoxLayout>

#include <stdexcept>

namespace qf {
namespace {

QCoro::Task<> liveDisposeQuietly(std::unique_ptr<LiveSessionResource> resource) {
  if (!resource) co_return;
  try {
    auto disposing = resource->dispose();
    co_await std::move(disposing);
  } catch (...) {
    // A resource that could not be released reports it through its own state; the page is gone.
  }
}

// Lets the screen's hang-up go out first, then releases the captures and the live peer, in that
// order: a recording still stopping reads the live peer's renderer.
QCoro::Task<> tearDownPairedLiveView(std::optional<SharedOperation<>> hangUp,
                                     std::unique_ptr<LiveSessionResource> captureService,
                                     std::unique_ptr<LiveSessionResource> livePeer) {
  if (hangUp) {
    try {
      auto hangingUp = hangUp->result();
      co_await std::move(hangingUp);
    } catch (...) {
    }
  }
  auto capture = liveDisposeQuietly(std::move(captureService));
  co_await std::move(capture);
  auto peer = liveDisposeQuietly(std::move(livePeer));
  co_await std::move(peer);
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
  std::erase_if(running_, [](const SharedOperation<> &operation) { return operation.isSettled(); });
  running_.push_back(std::move(teardown));
}

QCoro::Task<> LiveViewTeardowns::settled() {
  // Teardowns started while waiting are awaited too.
  for (;;) {
    std::erase_if(running_, [](const SharedOperation<> &operation) { return operation.isSettled(); });
    if (running_.empty()) co_return;
    const SharedOperation<> next = running_.front();
    try {
      auto waiting = next.result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
}

int LiveViewTeardowns::running() const {
  return static_cast<int>(
      std::count_if(running_.begin(), running_.end(), [](const SharedOperation<> &op) { return !op.isSettled(); }));
}

// --- The page ---

PairedLiveViewPage::PairedLiveViewPage(PairedLiveViewHandOver handOver, std::shared_ptr<LiveViewTeardowns> teardowns,
                                       QWidget *parent)
    : QWidget(parent), handOver_(std::move(handOver)), teardowns_(std::move(teardowns)) {
  setObjectName(QStringLiteral("paired-live-view-page"));
  auto *peer = dynamic_cast<LivePeerSessionResource *>(handOver_.livePeer.get());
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
  if (auto *capture = dynamic_cast<ViewerCaptureSessionResource *>(handOver_.captureService.get())) {
    options.captureService = &capture->capture()->service();
  }
  QPointer<QWidget> page = this;
  options.canAccessContent = [page] { return page && AppLockAccessScope::canAccessContent(page); };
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
    PairedLiveViewSession *session = screen_->session();
    session->leave();
    hangUp = SharedOperation<>::start([session] { return session->hangUpOnce(); });
    delete screen_;
    screen_ = nullptr;
  }
  std::weak_ptr<LiveViewTeardowns> teardowns = teardowns_;
  SharedOperation<> teardown = SharedOperation<>::start(
      [hangUp, capture = std::move(handOver_.captureService), peer = std::move(handOver_.livePeer)]() mutable {
        return tearDownPairedLiveView(hangUp, std::move(capture), std::move(peer));
      },
      [teardowns](bool) {
        const std::shared_ptr<LiveViewTeardowns> owner = teardowns.lock();
        if (owner && owner->afterPageTeardown) owner->afterPageTeardown();
      });
  if (teardowns_) teardowns_->track(std::move(teardown));
}

LivePeerController *PairedLiveViewPage::controller() const {
  auto *peer = dynamic_cast<LivePeerSessionResource *>(handOver_.livePeer.get());
  return peer ? peer->controller() : nullptr;
}

// --- The ports ---

QuillfenceLiveViewPorts::QuillfenceLiveViewPorts(std::function<QuillfenceServices *()> services)
    : services_(std::move(services)), teardowns_(std::make_shared<LiveViewTeardowns>()) {}

QuillfenceLiveViewPorts::~QuillfenceLiveViewPorts() = default;

QuillfenceServices &QuillfenceLiveViewPorts::services() const {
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
  return std::make_unique<LivePeerSessionResource>(services().live().createLivePeerController(credential),
                                                   credential.pairId());
}

QWidget *QuillfenceLiveViewPorts::createPairedLiveViewPage(PairedLiveViewHandOver handOver) {
  auto *peer = dynamic_cast<LivePeerSessionResource *>(handOver.livePeer.get());
  if (!peer || !peer->controller()) {
    // Not one of ours: released here, since the hand-over made them the page's.
    teardowns_->track(SharedOperation<>::start(
        [capture = std::move(handOver.captureService), livePeer = std::move(handOver.livePeer)]() mutable {
          return tearDownPairedLiveView(std::nullopt, std::move(capture), std::move(livePeer));
        }));
    return nullptr;
  }
  return new PairedLiveViewPage(std::move(handOver), teardowns_);
}

QCoro::Task<std::unique_ptr<DurableViewerSession>> QuillfenceLiveViewPorts::createDurableViewerSession(
    DurableViewerSessionRequest) {
  throw std::logic_error("Space camera live views are not available on this installation.");
  co_return std::unique_ptr<DurableViewerSession>();
}

QWidget *QuillfenceLiveViewPorts::createDurableLiveViewPage(DurableLiveViewHandOver) { return nullptr; }

QCoro::Task<bool> QuillfenceLiveViewPorts::hasViewerLiveSessionRecovery(QString, QString, ViewerRecoveryIntent) {
  co_return false;
}

QWidget *QuillfenceLiveViewPorts::createMonitorWallPage(MonitorWallHandOver) { return nullptr; }

QCoro::Task<std::optional<ViewerRecoveryIntent>> QuillfenceLiveViewPorts::findViewerLiveSessionRecovery(QString,
                                                                                                        QString) {
  co_return std::nullopt;
}

QCoro::Task<> QuillfenceLiveViewPorts::settled() { return teardowns_->settled(); }

}  // namespace qf
