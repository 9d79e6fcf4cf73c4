/*
 * Validates the chosen cameras, makes one session for each through the factory, and runs those
 * sessions as a group. entries_ owns the tiles and view_ exposes the same tiles as raw pointers in
 * the same order. Session changes arrive in onSessionChanged, which also keeps a listener on the
 * tile's current live peer, and leave as the single stateChanged signal. start and close launch
 * every session's task first and wait afterwards, so a slow tile does not delay the launch of the
 * others. The started, closing, closed and disposed flags decide which calls still have an effect.
 */
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"

#include "media/live/live_peer_controller.h"

#include <QSet>

#include <algorithm>

namespace qf {

namespace {

using namespace monitor_wall_messages;
using P = DurableViewerSessionPhase;

// Outer whitespace is rejected, not removed: " cam" differs from its trimmed form and fails. The
// ID used later is therefore exactly the one that was checked.
bool trimmedNonEmpty(const QString &text) { return !text.isEmpty() && text.trimmed() == text; }

// The operations are already running when they get here, so waiting in order takes as long as the
// slowest one, not the sum. Each wait has its own try block, so an exception does not end the loop
// before the remaining operations are done.
QCoro::Task<> awaitEvery(std::vector<SharedOperation<>> operations) {
  for (const SharedOperation<> &operation : operations) {
    try {
      auto waiting = operation.result();
      co_await std::move(waiting);
    } catch (...) {
      // One tile's failure stays in its own state.
    }
  }
}

// Why a made session may not join the wall, or nothing when it may.
const char *refusalOf(const DurableViewerSessionController &session, const QString &spaceId, const QString &cameraId) {
  // The first failed check decides the message, so a session with both a wrong camera and unmuted
  // audio is reported as a scope error.
  const DurableViewerSessionOptions &options = session.options();
  if (options.spaceId != spaceId || options.cameraId != cameraId) return kScope;
  if (!options.initialRemoteAudioMuted) return kDriverAudio;
  const LivePeerViewerFeaturePolicy &policy = options.featurePolicy;
  if (policy.allowsTalk || policy.allowsCameraControl || policy.allowsRemoteAudio) return kFeatures;
  // A wrong mode or a required recovery is refused here too, under the same priority message.
  if (options.mode != ViewerLiveSessionMode::monitor || options.priority != LiveViewerPriority::background ||
      options.allowPriorityPreemption || options.requireRecovery) {
    return kPriority;
  }
  return nullptr;
}

}  // namespace

// --- Entry ---

LivePeerController *MultiCameraMonitorEntry::liveController() const {
  // Looked up afresh on every call, because a session can have no peer now and a different one
  // later. Callers should not keep the pointer across a wait.
  DurableLivePeerBundle *bundle = session_->peerBundle();
  return bundle ? &bundle->controller() : nullptr;
}

const LivePeerState *MultiCameraMonitorEntry::liveState() const {
  LivePeerController *controller = liveController();
  return controller ? &controller->state() : nullptr;
}

bool MultiCameraMonitorEntry::isConnected() const {
  const LivePeerState *state = liveState();
  return state && state->phase == LivePeerPhase::connected;
}

bool MultiCameraMonitorEntry::hasVideo() const {
  const LivePeerState *state = liveState();
  // The order matters: isConnected() is true only with a live state, which proves that both state
  // and liveController() are non-null for the tests after it.
  return isConnected() && state->remoteVideoAvailable && liveController()->remoteRenderer() != nullptr;
}

// --- Construction ---

MultiCameraMonitorController::MultiCameraMonitorController(std::vector<AccountSpaceCameraView> cameras,
                                                           const MonitorWallSessionFactory &createSession,
                                                           QString spaceId, std::function<Micros()> monotonicNow,
                                                           QObject *parent)
    : QObject(parent), spaceId_(std::move(spaceId)) {
  // Tests the member, because the parameter has already been moved from.
  if (!trimmedNonEmpty(spaceId_)) throw MonitorWallArgumentError("spaceId", kNonEmpty);
  const std::vector<AccountSpaceCameraView> chosen = std::move(cameras);
  if (static_cast<int>(chosen.size()) < kMinCameras || static_cast<int>(chosen.size()) > kMaxCameras) {
    throw MonitorWallArgumentError("cameras", kCameraCount);
  }
  // One clock reading serves all cameras, so their leases are judged at the same instant.
  const Micros now = monotonicNow ? monotonicNow() : quillfenceMonotonicNow();
  QSet<QString> seen;
  for (const AccountSpaceCameraView &camera : chosen) {
    if (!trimmedNonEmpty(camera.id)) throw MonitorWallArgumentError("camera.id", kNonEmpty);
    if (!trimmedNonEmpty(camera.name)) throw MonitorWallArgumentError("camera.name", kNonEmpty);
    if (seen.contains(camera.id)) throw MonitorWallArgumentError("cameras", kUniqueIds);
    seen.insert(camera.id);
    if (camera.isThisInstallation) throw MonitorWallArgumentError("cameras", kOwnCamera);
    if (!camera.permissions.contains(QStringLiteral("live_view"))) throw MonitorWallArgumentError("cameras", kLiveView);
    // A lease with exactly zero time left counts as expired.
    if (camera.readiness != AccountSpaceCameraReadiness::ready || camera.readyLeaseRemainingAt(now) <= Micros(0)) {
      throw MonitorWallArgumentError("cameras", kReadyLease);
    }
  }
  if (!createSession) throw MonitorWallArgumentError("createSession", "Must be given.");

  for (const AccountSpaceCameraView &camera : chosen) {
    std::unique_ptr<DurableViewerSessionController> session;
    try {
      session = createSession(spaceId_, camera.id);
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the sessions
      // accepted so far must be disposed here. The bare throw then passes on the factory's own
      // exception unchanged.
      disposeAccepted();
      throw;
    }
    // refuse() never returns, so session is non-null from here on.
    if (!session) refuse(kScope);
    // This must come before refusalOf. A session shared with an earlier tile has that tile's
    // camera ID, so it would fail the scope check and be deleted below while the earlier entry
    // still owned it.
    for (const auto &entry : entries_) {
      if (entry->session_.get() == session.get()) {
        // Already owned by that earlier tile: never owned twice.
        (void)session.release();
        refuse(kDistinctSession);
      }
    }
    if (const char *refusal = refusalOf(*session, spaceId_, camera.id)) {
      // The refusal text is a static array, so it remains valid after the session it describes is
      // gone.
      session->dispose();
      session.reset();
      refuse(refusal);
    }
    entries_.push_back(
        std::unique_ptr<MultiCameraMonitorEntry>(new MultiCameraMonitorEntry(camera, std::move(session))));
  }
  // Listeners are attached only once every session is accepted, so a refused wall has none to
  // undo. The captured tile pointer stays valid because each entry is a separate heap object that
  // entries_ does not move.
  for (auto &entry : entries_) {
    view_.push_back(entry.get());
    MultiCameraMonitorEntry *tile = entry.get();
    tile->sessionListener_ = connect(tile->session(), &DurableViewerSessionController::stateChanged, this,
                                     [this, tile] { onSessionChanged(*tile); });
  }
}

MultiCameraMonitorController::~MultiCameraMonitorController() { dispose(); }

void MultiCameraMonitorController::disposeAccepted() {
  for (auto &entry : entries_) entry->session_->dispose();
}

void MultiCameraMonitorController::refuse(const char *message) {
  // The accepted sessions go with this half-built object, disposed first.
  disposeAccepted();
  throw MonitorWallStateError(message);
}

// --- Reading ---

int MultiCameraMonitorController::connectedCount() const {
  return static_cast<int>(std::count_if(view_.begin(), view_.end(), [](auto *entry) { return entry->isConnected(); }));
}

int MultiCameraMonitorController::videoCount() const {
  return static_cast<int>(std::count_if(view_.begin(), view_.end(), [](auto *entry) { return entry->hasVideo(); }));
}

int MultiCameraMonitorController::failedCount() const {
  // A tile counts once even when its session has failed and its live peer is in error as well.
  return static_cast<int>(std::count_if(view_.begin(), view_.end(), [](auto *entry) {
    const LivePeerState *live = entry->liveState();
    return entry->sessionState().phase == P::failed || (live && live->phase == LivePeerPhase::error);
  }));
}

std::vector<MultiCameraMonitorEntry *> MultiCameraMonitorController::unresolvedRecoveryEntries() const {
  std::vector<MultiCameraMonitorEntry *> unresolved;
  for (MultiCameraMonitorEntry *entry : view_) {
    if (entry->session()->canAbandonFailedRecovery()) unresolved.push_back(entry);
  }
  return unresolved;
}

// --- Changes ---

void MultiCameraMonitorController::notify() {
  // A close that finishes after dispose() still gets here, and then emits nothing.
  if (!disposed_) emit stateChanged();
}

void MultiCameraMonitorController::onSessionChanged(MultiCameraMonitorEntry &entry) {
  if (disposed_) return;
  LivePeerController *current = entry.liveController();
  // A session change may mean that the peer was replaced, so the listener moves to the new one.
  // The old connection is cut first, as otherwise both peers would trigger notifications. On the
  // first peer liveListener_ is still empty, and disconnecting an empty connection does nothing.
  if (current != entry.observed_.data()) {
    QObject::disconnect(entry.liveListener_);
    entry.observed_ = current;
    if (current) entry.liveListener_ = connect(current, &LivePeerController::stateChanged, this, [this] { notify(); });
  }
  notify();
}

// --- Start, close, abandon, dispose ---

QCoro::Task<> MultiCameraMonitorController::start() {
  if (disposed_ || closing_ || closed_) co_return;
  // A caller arriving while the first start is running waits for that same operation; one arriving
  // after it has settled returns at the started_ test.
  if (startOperation_ && !startOperation_->isSettled()) {
    auto waiting = startOperation_->result();
    co_await std::move(waiting);
    co_return;
  }
  if (started_) co_return;
  // Set before notify(), so a listener that calls start() again does not launch the sessions
  // twice.
  started_ = true;
  notify();
  std::vector<SharedOperation<>> starts;
  for (MultiCameraMonitorEntry *entry : view_) {
    DurableViewerSessionController *session = entry->session();
    starts.push_back(SharedOperation<>::start([session] { return session->start(); }));
  }
  // The settling callback may run after the controller is destroyed, so it goes through a guarded
  // pointer.
  QPointer<MultiCameraMonitorController> self(this);
  const SharedOperation<> operation = SharedOperation<>::start([starts] { return awaitEvery(starts); },
                                                               [self](bool) {
                                                                 if (self) self->startOperation_.reset();
                                                               });
  if (!operation.isSettled()) startOperation_ = operation;
  auto waiting = operation.result();
  co_await std::move(waiting);
}

QCoro::Task<> MultiCameraMonitorController::close() {
  // Tested before disposed_ and closed_, so a caller can still wait for a running close after
  // dispose() was called.
  if (closeOperation_ && !closeOperation_->isSettled()) {
    // A local copy is needed because finishClose resets closeOperation_ while this caller may
    // still be waiting on it.
    const SharedOperation<> running = *closeOperation_;
    auto waiting = running.result();
    co_await std::move(waiting);
    co_return;
  }
  if (disposed_ || closed_) co_return;
  closing_ = true;
  notify();
  std::vector<SharedOperation<>> endings;
  for (MultiCameraMonitorEntry *entry : view_) {
    DurableViewerSessionController *session = entry->session();
    endings.push_back(SharedOperation<>::start([session] { return session->cancelOrEnd(); }));
  }
  const SharedOperation<> operation =
      SharedOperation<>::start([this, endings] { return finishClose(std::move(endings)); });
  // If every ending was complete at once, finishClose has already cleared closeOperation_, and
  // storing the settled operation would undo that.
  if (!operation.isSettled()) closeOperation_ = operation;
  auto waiting = operation.result();
  co_await std::move(waiting);
}

QCoro::Task<> MultiCameraMonitorController::finishClose(std::vector<SharedOperation<>> endings) {
  QPointer<MultiCameraMonitorController> self(this);
  auto waiting = awaitEvery(std::move(endings));
  co_await std::move(waiting);
  // The controller can be destroyed during the wait, so no member is touched before this test.
  if (!self) co_return;
  closing_ = false;
  closed_ = true;
  closeOperation_.reset();
  notify();
}

QCoro::Task<bool> MultiCameraMonitorController::abandonFailedRecovery(const MultiCameraMonitorEntry *entry) {
  // The pointer is compared with the wall's own entries before it is read, so an unknown or null
  // entry gives false without being dereferenced.
  if (disposed_ || std::find(view_.begin(), view_.end(), entry) == view_.end()) co_return false;
  auto abandoning = entry->session()->abandonFailedRecovery();
  co_return co_await std::move(abandoning);
}

void MultiCameraMonitorController::dispose() {
  if (disposed_) return;
  // Set first, so anything the sessions emit while being disposed is ignored. The entries
  // themselves stay in place, which keeps the pointers from entries() valid until the controller
  // is destroyed.
  disposed_ = true;
  for (auto &entry : entries_) {
    QObject::disconnect(entry->liveListener_);
    entry->observed_.clear();
    QObject::disconnect(entry->sessionListener_);
    entry->session_->dispose();
  }
}

}  // namespace qf
