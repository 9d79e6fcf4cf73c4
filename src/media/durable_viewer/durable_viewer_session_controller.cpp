/*
 * Carries one live view from its first authorization through the peer handoff to its ending.
 * start() shares a single runStart(), which obtains a lease, opens a peer on it, connects, waits
 * for the offer, completes the lease and attaches to the peer; later endings go from
 * onPeerChanged() to startTerminal(). The steps are coroutines that share lease_, bundle_ and the
 * stop flags, so after a wait they check that the controller still exists before touching a
 * member. handoffCompleted_ decides how a session is let go: a lease is cancelled before the
 * handoff and ended on the server after it. Observers see progress through publish().
 */
#include "media/durable_viewer/durable_viewer_session_controller.h"

#include "live/contract/live_signaling_port.h"
#include "media/durable_viewer/durable_viewer_errors.h"
#include "media/durable_viewer/durable_viewer_session_internals.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/spaces/live_session_credentials.h"

#include <QTimer>

#include <QCoroTimer>

#include <algorithm>

namespace qf {

namespace {

using namespace durable_viewer_messages;
using P = DurableViewerSessionPhase;
using D = DurableLiveTerminalDisposition;
using detail::DurableViewerStopRequested;
using detail::ignoringFailure;
using detail::cappedRetryAfter;

QCoro::Task<> plainDelay(std::chrono::milliseconds delay) { co_await QCoro::sleepFor(delay); }

bool ranksAbove(LiveViewerPriority granted, LiveViewerPriority requested) {
  return isHigherPriority(granted, requested);
}

}  // namespace

namespace detail {

// For teardown steps whose failure must not keep the following steps from running. The task is
// taken by value, so this coroutine's own frame keeps it alive until it has finished.
QCoro::Task<> ignoringFailure(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

// A control-plane refusal's retry-after, at most the longest wait a server may ask for.
std::optional<std::chrono::milliseconds> cappedRetryAfter(std::exception_ptr failure) {
  return controlPlaneRetryAfterOf(std::move(failure), DurableViewerSessionController::kMaxRetryAfter);
}

}  // namespace detail

std::vector<std::chrono::milliseconds> DurableViewerSessionOptions::defaultReconnectBackoff() {
  using std::chrono::seconds;
  return {seconds(1), seconds(2), seconds(4), seconds(8), seconds(15)};
}

DurableViewerSessionController::DurableViewerSessionController(DurableViewerSessionOptions options,
                                                               std::unique_ptr<DurableViewerAuthorizationPort> port,
                                                               QObject *parent)
    : QObject(parent), options_(std::move(options)), port_(std::move(port)) {
  // Ids are compared with their trimmed form and refused, not repaired: "cam1 " fails, and so does
  // an id of blanks alone, since it trims to an empty string.
  if (options_.spaceId.isEmpty() || options_.spaceId.trimmed() != options_.spaceId) {
    throw DurableViewerArgumentError("spaceId", "Must be non-empty.");
  }
  if (options_.cameraId.isEmpty() || options_.cameraId.trimmed() != options_.cameraId) {
    throw DurableViewerArgumentError("cameraId", "Must be non-empty.");
  }
  if (!port_) throw DurableViewerArgumentError("port", "Must be given.");
  validateViewerLiveSessionIntent(options_.mode, options_.priority, options_.allowPriorityPreemption);
  const auto &policy = options_.featurePolicy;
  // One allowed feature out of talk, camera control and remote audio is enough to permit a capture
  // factory; it is refused only when all three are off.
  if (options_.captureFactory && !policy.allowsTalk && !policy.allowsCameraControl && !policy.allowsRemoteAudio) {
    throw DurableViewerArgumentError("captureFactory",
                                     "A view-only session cannot create saved-media capture controls.");
  }
  std::chrono::milliseconds previous{0};
  for (const auto delay : options_.reconnectBackoff) {
    // Equal neighbours pass, because only a drop below the previous delay is refused: 1, 1, 2 s is
    // accepted, while 2, 1 s, a 0 s entry or a 20 s entry throws.
    if (delay <= std::chrono::milliseconds(0) || delay < previous || delay > std::chrono::seconds(15)) {
      throw DurableViewerArgumentError("reconnectBackoff",
                                       "Delays must be positive, nondecreasing, and capped at 15 seconds.");
    }
    previous = delay;
  }
  // An empty list goes through the loop above without a single check, so it has to be refused on
  // its own.
  if (options_.reconnectBackoff.empty()) {
    throw DurableViewerArgumentError("reconnectBackoff",
                                     "Delays must be positive, nondecreasing, and capped at 15 seconds.");
  }
  if (!options_.backoffDelay) options_.backoffDelay = plainDelay;
}

// dispose() returns at once when it has already run, so an owner may call it before destroying the
// controller.
DurableViewerSessionController::~DurableViewerSessionController() { dispose(); }

std::optional<QString> DurableViewerSessionController::sessionId() const {
  // The lease already has a session id during the start, but it is withheld until the handoff is
  // complete.
  if (!handoffCompleted_ || !lease_) return std::nullopt;
  return lease_->sessionId();
}

bool DurableViewerSessionController::canAbandonFailedRecovery() const {
  // The explicit comparison with false matters: an unset cancellationConfirmed does not count,
  // only a cancellation known to be unconfirmed. A controller that once completed a handoff never
  // qualifies.
  return state_.phase == P::failed && state_.cancellationConfirmed == false && !handoffCompleted_ && !everHandedOff_;
}

void DurableViewerSessionController::publish(DurableViewerSessionState state) {
  // After disposal the state stays as it was and no signal goes out, so late continuations may
  // still call this without effect.
  if (disposed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

DurableViewerSessionState DurableViewerSessionController::leaseDerived(DurableViewerSessionPhase phase) const {
  // Starts from a blank state, so a failure reason, attempt count or confirmation from the
  // previous state is dropped unless the caller sets it again.
  DurableViewerSessionState state;
  state.phase = phase;
  if (!lease_) return state;
  // A permission needs both sides: a lease that grants talk still yields mayTalk false when the
  // local feature policy forbids it.
  state.mayTalk = lease_->mayTalk() && options_.featurePolicy.allowsTalk;
  state.mayControlCamera = lease_->mayControlCamera() && options_.featurePolicy.allowsCameraControl;
  state.authorizationResolved = true;
  if (auto *policy = dynamic_cast<const DurableViewerMediaPolicyLease *>(lease_.get())) {
    state.effectivePriority = policy->mediaPolicy().priorityClass();
    state.maximumVideoProfile = policy->mediaPolicy().maximumVideoProfile();
    state.replacedLowerPriorityViewer = policy->replacedLowerPriorityViewer();
  }
  return state;
}

void DurableViewerSessionController::checkGrant(const DurableViewerAuthorizationLease &lease, bool reconnect) const {
  if (lease.spaceId() != options_.spaceId || lease.cameraId() != options_.cameraId) {
    throw DurableViewerStateError(kScopeMismatch);
  }
  const auto *policy = dynamic_cast<const DurableViewerMediaPolicyLease *>(&lease);
  // A grant below the requested priority is accepted and one above it is refused. Having replaced
  // another viewer is tolerated only on a first authorization that asked for pre-emption, never on
  // a reconnect. A lease that carries no media policy is refused as well.
  if (!policy || policy->mediaPolicy().sessionMode() != options_.mode ||
      ranksAbove(policy->mediaPolicy().priorityClass(), options_.priority) ||
      (policy->replacedLowerPriorityViewer() && (reconnect || !options_.allowPriorityPreemption))) {
    throw DurableViewerStateError(kPolicyMismatch);
  }
}

void DurableViewerSessionController::checkPeerPolicy(const DurableLivePeerBundle &bundle) const {
  const LivePeerController &controller = bundle.controller();
  // Compares what the opened peer really holds with the options, and is called before the peer is
  // started, so a peer with the wrong mute or feature settings never begins to negotiate.
  if (controller.initialRemoteAudioMuted() != options_.initialRemoteAudioMuted ||
      !(controller.viewerFeaturePolicy() == options_.featurePolicy)) {
    throw DurableViewerStateError(kPeerPolicyLost);
  }
}

// --- Start ---

QCoro::Task<> DurableViewerSessionController::start() {
  // Callers that arrive while a start is running wait for that same run instead of asking for a
  // second authorization.
  if (startOperation_ && !startOperation_->isSettled()) {
    auto waiting = startOperation_->result();
    co_await std::move(waiting);
    co_return;
  }
  // A run that failed or was cancelled has left the idle phase, so calling start() again does not
  // restart it.
  if (stopping() || state_.phase != P::idle) co_return;
  startOperation_ = SharedOperation<>::start([this] { return runStart(); });
  auto waiting = startOperation_->result();
  co_await std::move(waiting);
}

QCoro::Task<> DurableViewerSessionController::runStart() {
  QPointer<DurableViewerSessionController> self(this);
  publish(DurableViewerSessionState{P::requestingAuthorization});
  std::exception_ptr failure;
  std::optional<SharedOperation<>> peerStart;
  try {
    auto creating = createFirstLease();
    std::shared_ptr<DurableViewerAuthorizationLease> lease = co_await std::move(creating);
    // An empty lease is not an error here: createFirstLease() has already published how the run
    // ended, or the controller is gone.
    if (!self || !lease) co_return;
    // A stop is thrown like a failure, so that the lease and the peer are released by the same
    // path, handleStartFailure().
    if (stopRequested_) throw DurableViewerStopRequested{};
    bundle_ = lease->openPeer();
    checkPeerPolicy(*bundle_);
    publish(leaseDerived(P::waitingForCamera));
    const QString sessionId = lease->sessionId();
    LivePeerController *controller = &bundle_->controller();
    // The peer's start is not awaited here, because the signaling connection and the offer have to
    // progress beside it. Its result is collected at the end of the run or in
    // handleStartFailure().
    peerStart = SharedOperation<>::start(
        [controller, sessionId] { return controller->start(LivePeerRole::viewer, sessionId); });
    peerStart_ = peerStart;
    auto connecting = bundle_->signaling()->connect(LivePeerRole::viewer, sessionId);
    co_await std::move(connecting);
    if (!self) co_return;
    if (stopRequested_) throw DurableViewerStopRequested{};
    // The lease may be completed only once the viewer's offer is published; this wait keeps
    // complete() from running ahead of it.
    auto requiring = controller->requireAuthorizedViewerOfferPublished();
    co_await std::move(requiring);
    if (!self) co_return;
    if (stopRequested_) throw DurableViewerStopRequested{};
    auto completing = lease->complete();
    co_await std::move(completing);
    if (!self) co_return;
    // Set before the capture controls are created, so a stop that arrives during that wait ends
    // the established session instead of trying to cancel a pending lease.
    handoffCompleted_ = true;
    everHandedOff_ = true;
    auto capturing = createCapture();
    co_await std::move(capturing);
    if (!self) co_return;
    if (stopRequested_) {
      // cancelOrEnd() or dispose() may have taken lease_ during the capture wait and be ending the
      // session already. Only a lease that is still in place is ended here, so the end is not sent
      // twice.
      if (lease_ == lease) {
        auto ending = endCompletedSession();
        co_await std::move(ending);
      }
      co_return;
    }
    // Live is published before attaching, because attach() examines the peer at once and may start
    // handling an ending; in the other order "live" could overwrite that newer state.
    publish(leaseDerived(P::live));
    attach(controller);
  } catch (...) {
    // The exception is kept for later because C++ does not allow co_await inside a catch block,
    // and the handling has to wait for the cancellation.
    failure = std::current_exception();
  }
  if (failure) {
    auto handling = handleStartFailure(failure, peerStart);
    co_await std::move(handling);
    co_return;
  }
  if (peerStart) {
    auto waiting = ignoringFailure(peerStart->result());
    co_await std::move(waiting);
  }
}

QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> DurableViewerSessionController::createFirstLease() {
  QPointer<DurableViewerSessionController> self(this);
  // A request left unanswered is sent again (the service repeats it with its saved idempotency key),
  // so the grant it finally brings back is a recovery: revoked, it gives way to a fresh one.
  bool repeated = false;
  // The loop has no limit of its own: it ends with a usable lease, a recovery grant that closes
  // the run, a stop, or a failure that is not to be retried.
  for (int attempt = 1;; ++attempt) {
    std::shared_ptr<DurableViewerAuthorizationLease> lease;
    std::exception_ptr failure;
    try {
      auto creating = port_->create(options_.cameraId, options_.spaceId);
      lease = co_await std::move(creating);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return std::shared_ptr<DurableViewerAuthorizationLease>();
    if (failure) {
      auto waiting = awaitUnansweredRetry(attempt, failure);
      const bool retry = co_await std::move(waiting);
      if (!self) co_return std::shared_ptr<DurableViewerAuthorizationLease>();
      // The original failure goes on to runStart(), so handleStartFailure() can still read its
      // reason from it.
      if (!retry) std::rethrow_exception(failure);
      repeated = true;
      continue;
    }
    // Stored before the checks, so that when one of them throws, cancelPendingLease() finds the
    // grant and gives it back.
    lease_ = lease;
    checkGrant(*lease, false);
    if (options_.requireRecovery && !lease->isRecovery()) throw DurableViewerStateError(kFreshOnRecoveryRoute);
    if (!lease->isRecovery()) co_return lease;
    // A grant left over from an earlier run is never used for video.
    auto cancelling = cancelPendingLease();
    const bool confirmed = co_await std::move(cancelling);
    if (!self) co_return std::shared_ptr<DurableViewerAuthorizationLease>();
    // Another request follows only when this run had repeated an unanswered one and the old grant
    // is confirmed cancelled. Clearing the flag allows one such replacement per repeat: a further
    // recovery grant, with no unanswered request in between, ends the run.
    if (repeated && confirmed && !options_.requireRecovery && !stopping()) {
      repeated = false;
      lease_.reset();
      // The settled cancellation must go together with its lease; otherwise cancelPendingLease()
      // would return the old result for the next grant without cancelling it.
      cancelPending_.reset();
      publish(DurableViewerSessionState{P::requestingAuthorization});
      continue;
    }
    DurableViewerSessionState done = leaseDerived(confirmed ? P::cancelled : P::failed);
    done.cancellationConfirmed = confirmed;
    publish(done);
    co_return std::shared_ptr<DurableViewerAuthorizationLease>();
  }
}

QCoro::Task<bool> DurableViewerSessionController::awaitUnansweredRetry(int attempt, std::exception_ptr failure) {
  // Only a request that got no answer is repeated; a real refusal returns false and the caller
  // rethrows it.
  if (stopping() || !isUnansweredControlPlaneRequest(failure)) co_return false;
  QPointer<DurableViewerSessionController> self(this);
  // Keeps the longer of the wait already held and the new one: with 30 s held, a retry-after of 5
  // s leaves 30 s.
  if (const auto floor = cappedRetryAfter(failure)) retryAfterFloor_ = std::max(retryAfterFloor_, *floor);
  DurableViewerSessionState waiting{P::offline};
  waiting.failureReason = DurableViewerSessionFailureReason::controlPlaneUnreachable;
  waiting.reconnectAttempt = attempt;
  // A retry-after longer than the view's own back-off is the server's wait: a retry does not cut it.
  waiting.waitingForServer = retryAfterFloor_ > ownBackoff(attempt);
  publish(waiting);
  auto sleeping = backoffWait(reconnectGeneration_, attempt);
  const bool slept = co_await std::move(sleeping);
  if (!self || !slept) co_return false;
  // The same state object is published again, so the failure reason and the attempt number stay
  // visible while the repeated request is on its way.
  waiting.phase = P::requestingAuthorization;
  waiting.waitingForServer = false;
  publish(waiting);
  co_return true;
}

QCoro::Task<> DurableViewerSessionController::handleStartFailure(std::exception_ptr failure,
                                                                 std::optional<SharedOperation<>> peerStart) {
  QPointer<DurableViewerSessionController> self(this);
  // After the handoff there is no pending lease to cancel and no start failure to publish, so only
  // the peer's start is waited for.
  if (!handoffCompleted_) {
    const bool notReady = isCameraNotReadyRefusal(failure);
    // A full camera refused before granting anything: there is no authorization to cancel either.
    const std::optional<DurableViewerSessionFailureReason> full =
        lease_ ? std::nullopt : cameraAtCapacityReason(failure);
    bool confirmed = false;
    // With no lease and a camera that refused as not ready or full, nothing was granted, so the
    // cancellation counts as confirmed. For other failures without a lease cancelPendingLease()
    // returns false, which leaves the outcome unconfirmed and open to abandonFailedRecovery().
    if (!lease_ && (notReady || full)) {
      confirmed = true;
    } else {
      auto cancelling = cancelPendingLease();
      confirmed = co_await std::move(cancelling);
      if (!self) co_return;
    }
    // The subscription goes before the peer is closed, so that the state changes of its teardown
    // are not taken for an ending of the view.
    detach();
    auto closing = closePeer(std::move(bundle_));
    bundle_.reset();
    co_await std::move(closing);
    if (!self) co_return;
    // Cancelled needs both a stop request and a confirmed cancellation: a stop whose cancellation
    // failed is still published as failed.
    DurableViewerSessionState done = leaseDerived(stopRequested_ && confirmed ? P::cancelled : P::failed);
    if (!lease_) done.authorizationResolved = false;
    done.cancellationConfirmed = confirmed;
    if (notReady) done.failureReason = DurableViewerSessionFailureReason::cameraNotReady;
    if (full) done.failureReason = *full;
    // The camera never joined within the port's wait: told as such, not as a cancelled authorization.
    if (!stopRequested_ && confirmed && isPeerDidNotJoinFailure(failure)) {
      done.failureReason = DurableViewerSessionFailureReason::cameraDidNotJoin;
    }
    done.reconnectAttempt = 0;
    publish(done);
  }
  if (peerStart) {
    // The start operation settles only after the peer's own start has, so whoever waits for it
    // knows that no peer start is still running.
    auto waiting = ignoringFailure(peerStart->result());
    co_await std::move(waiting);
  }
}

QCoro::Task<> DurableViewerSessionController::createCapture() {
  if (!options_.captureFactory) co_return;
  QPointer<DurableViewerSessionController> self(this);
  std::shared_ptr<DurableViewerCapture> capture;
  try {
    auto creating = options_.captureFactory();
    capture = co_await std::move(creating);
  } catch (...) {
    co_return;  // the view runs without capture controls
  }
  if (!self) {
    // The controller vanished while the factory was working, so nobody else owns the new capture;
    // the static helper can release it without a controller.
    auto disposing = disposeCapture(std::move(capture));
    co_await std::move(disposing);
    co_return;
  }
  capture_ = std::move(capture);
}

QCoro::Task<bool> DurableViewerSessionController::cancelPendingLease() {
  // The cancellation is sent once per lease: callers during it and after it share the same
  // operation and get the same answer.
  if (cancelPending_) {
    auto waiting = cancelPending_->result();
    co_return co_await std::move(waiting);
  }
  // False means "not confirmed", which also covers the case where no lease was ever received.
  if (!lease_) co_return false;
  DurableViewerSessionState cancelling;
  cancelling.phase = P::cancelling;
  cancelling.mayTalk = lease_->mayTalk() && options_.featurePolicy.allowsTalk;
  cancelling.mayControlCamera = lease_->mayControlCamera() && options_.featurePolicy.allowsCameraControl;
  cancelling.authorizationResolved = true;
  publish(cancelling);
  std::shared_ptr<DurableViewerAuthorizationLease> lease = lease_;
  cancelPending_ = SharedOperation<bool>::start([lease]() -> QCoro::Task<bool> {
    // The inner lambda takes the lease as a parameter, which is copied into the coroutine's frame.
    // A capture would live in the lambda object, which may be gone by the time the coroutine
    // resumes.
    return [](std::shared_ptr<DurableViewerAuthorizationLease> held) -> QCoro::Task<bool> {
      try {
        auto cancelling = held->cancel();
        co_await std::move(cancelling);
        co_return true;
      } catch (...) {
        co_return false;
      }
    }(lease);
  });
  auto waiting = cancelPending_->result();
  co_return co_await std::move(waiting);
}

QCoro::Task<bool> DurableViewerSessionController::endLease(std::shared_ptr<DurableViewerAuthorizationLease> lease) {
  // A lease that cannot end a completed session, or a null one, gives false, the same answer as an
  // end that failed.
  auto *completed = dynamic_cast<DurableViewerCompletedAuthorizationLease *>(lease.get());
  if (!completed) co_return false;
  try {
    auto ending = completed->endCompletedSession();
    co_await std::move(ending);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<> DurableViewerSessionController::closePeer(std::shared_ptr<DurableLivePeerBundle> bundle) {
  if (!bundle) co_return;
  // The controller's teardown closes the port it owns.
  bundle->controller().dispose();
  auto closed = ignoringFailure(bundle->controller().closed());
  co_await std::move(closed);
}

QCoro::Task<> DurableViewerSessionController::disposeCapture(std::shared_ptr<DurableViewerCapture> capture) {
  if (!capture) co_return;
  auto disposing = ignoringFailure(capture->dispose());
  co_await std::move(disposing);
}

QCoro::Task<bool> DurableViewerSessionController::endCompletedSession() {
  // Detaching first keeps the hang-up below from coming back through onPeerChanged() as a new
  // ending to handle.
  detach();
  // Everything is moved into locals and handoffCompleted_ is cleared before the first wait, so a
  // second caller finds nothing left to end. The rest uses only these locals and static helpers,
  // no members.
  std::shared_ptr<DurableViewerAuthorizationLease> lease = std::move(lease_);
  std::shared_ptr<DurableLivePeerBundle> bundle = std::move(bundle_);
  std::shared_ptr<DurableViewerCapture> capture = std::move(capture_);
  lease_.reset();
  bundle_.reset();
  capture_.reset();
  handoffCompleted_ = false;
  // The server end starts first; the hang-up and the clean-up run beside it.
  auto ending = SharedOperation<bool>::start([lease] { return endLease(lease); });
  if (bundle) {
    auto hangingUp = ignoringFailure(bundle->controller().hangUp(QStringLiteral("viewer-left"), false));
    co_await std::move(hangingUp);
    auto closing = closePeer(bundle);
    co_await std::move(closing);
  }
  auto disposing = disposeCapture(std::move(capture));
  co_await std::move(disposing);
  // The result is that of the server end alone; failures of the hang-up, the peer's closing and
  // the capture's disposal are swallowed and do not change it.
  auto waiting = ending.result();
  co_return co_await std::move(waiting);
}

// --- Watching the peer ---

void DurableViewerSessionController::attach(LivePeerController *controller) {
  // Any earlier subscription is dropped and the per-peer flags start afresh, so a replacement is
  // not judged by what its predecessor reached.
  detach();
  terminalHandled_ = false;
  endedByViewer_ = false;
  mediaPathUp_ = false;
  mediaPathAwaited_ = false;
  attached_ = controller;
  attachedSubscription_ =
      QObject::connect(controller, &LivePeerController::stateChanged, this, [this] { onPeerChanged(); });
  // The peer may have failed or ended before the signal was connected; looking at it once now
  // catches a change that would not be signalled again.
  onPeerChanged();
}

void DurableViewerSessionController::detach() {
  QObject::disconnect(attachedSubscription_);
  attached_.clear();
}

void DurableViewerSessionController::onPeerChanged() {
  // Signals count only after the handoff and only from the peer now in bundle_, so a late change
  // of a replaced peer is ignored.
  if (stopping() || !handoffCompleted_ || !bundle_ || attached_ != &bundle_->controller()) return;
  const LivePeerState &peer = bundle_->controller().state();
  if (peer.phase == LivePeerPhase::connected) mediaPathUp_ = true;
  if (peer.phase == LivePeerPhase::connecting) mediaPathAwaited_ = true;
  // Both phases can follow one another on the same peer, error and then ended for instance;
  // terminalHandled_ lets only the first start the handling.
  if ((peer.phase != LivePeerPhase::error && peer.phase != LivePeerPhase::ended) || terminalHandled_) return;
  terminalHandled_ = true;
  std::optional<D> disposition;
  disposition = durableTerminalDispositionOf(bundle_->signaling());
  // What the signaling side knows about the ending wins; the peer's state is used only when
  // signaling gives no disposition.
  D chosen = disposition.value_or(durableViewerFallbackDisposition(peer));
  // While reconnecting is suspended, a drop that would otherwise be retried is treated as final.
  if (chosen == D::retryable && !reconnectAllowed_) chosen = D::nonRetryable;
  // The person's own "End live view": an ending asked for, told as such.
  endedByViewer_ = peer.phase == LivePeerPhase::ended && peer.endReason == LivePeerEndReason::localHangup &&
                   chosen == D::nonRetryable;
  // Assigned on each handled ending, so an ending for another reason clears an earlier pause.
  cameraPausedForPrivacy_ = peer.phase == LivePeerPhase::ended && peer.endReason == LivePeerEndReason::remoteHangup &&
                            peer.remoteHangupReason == QLatin1String(kPrivacyPauseHangupReason);
  startTerminal(chosen, attached_);
}

void DurableViewerSessionController::startTerminal(D disposition, QPointer<LivePeerController> controller) {
  if (stopping()) return;
  if (terminalOperation_ && !terminalOperation_->isSettled()) {
    // One ending at most waits behind the running one: the first to arrive is kept and later ones
    // are dropped.
    if (!queued_) queued_ = Queued{controller, disposition};
    return;
  }
  // Raising the generation makes reconnect work that still carries an older number recognisable as
  // outdated.
  const quint64 generation = ++reconnectGeneration_;
  QPointer<DurableViewerSessionController> self(this);
  terminalOperation_ = SharedOperation<>::start(
      [this, generation, disposition, controller] { return runTerminal(generation, disposition, controller); },
      [self](bool) {
        if (!self) return;
        // Settled callbacks run inside the operation's end: take the queued ending on the next turn.
        QTimer::singleShot(0, self, [self] {
          if (!self || !self->queued_) return;
          Queued next = *self->queued_;
          self->queued_.reset();
          // Much may have changed since the ending was queued, so it is taken up only if the view
          // still runs and its controller is still the current one.
          if (self->stopping() || !self->handoffCompleted_ || !self->bundle_ || !next.controller ||
              next.controller != &self->bundle_->controller()) {
            return;
          }
          const LivePeerPhase phase = next.controller->state().phase;
          // The peer must still be in an ended or failed phase.
          if (phase != LivePeerPhase::error && phase != LivePeerPhase::ended) return;
          self->startTerminal(next.disposition, next.controller);
        });
      });
}

QCoro::Task<> DurableViewerSessionController::cancelOrEnd() {
  QPointer<DurableViewerSessionController> self(this);
  // A repeated call does not stop anything a second time; it waits for the running start and
  // ending and leaves the publishing to the first caller.
  if (stopRequested_) {
    if (startOperation_) {
      auto waiting = ignoringFailure(startOperation_->result());
      co_await std::move(waiting);
    }
    if (self && terminalOperation_) {
      auto waiting = ignoringFailure(terminalOperation_->result());
      co_await std::move(waiting);
    }
    co_return;
  }
  // Set before the interruptions below, so that a continuation they wake already sees the stop and
  // does not carry on.
  stopRequested_ = true;
  cancelReconnectSupervisor();
  interruptPendingPeer();
  bool result = false;
  P phase = P::cancelled;
  std::optional<DurableViewerSessionFailureReason> reason;
  // A running terminal operation already has the old session in hand, so it is left to finish and
  // its recorded confirmation is taken over instead of ending the session again.
  if (terminalOperation_ && !terminalOperation_->isSettled()) {
    auto waiting = ignoringFailure(terminalOperation_->result());
    co_await std::move(waiting);
    if (!self) co_return;
    result = lastCancellationConfirmed_;
  } else if (handoffCompleted_) {
    auto ending = endCompletedSession();
    result = co_await std::move(ending);
    if (!self) co_return;
  } else {
    if (startOperation_) {
      auto waiting = ignoringFailure(startOperation_->result());
      co_await std::move(waiting);
      if (!self) co_return;
    }
    if (handoffCompleted_) {
      auto ending = endCompletedSession();
      result = co_await std::move(ending);
      if (!self) co_return;
    } else {
      // If start() was never called, the state holds no confirmation and the initial true of
      // lastCancellationConfirmed_ applies, so the view ends as cancelled.
      result = state_.cancellationConfirmed.value_or(lastCancellationConfirmed_);
      phase = result ? P::cancelled : P::failed;
      if (!result) reason = state_.failureReason;
    }
  }
  DurableViewerSessionState done;
  done.phase = phase;
  done.cancellationConfirmed = result;
  done.failureReason = reason;
  publish(done);
}

QCoro::Task<> DurableViewerSessionController::suspendReconnectForLifecycle() {
  reconnectAllowed_ = false;
  const bool terminalRunning = terminalOperation_ && !terminalOperation_->isSettled();
  const P phase = state_.phase;
  // An established view with no ending in progress is left running, and only its later reconnects
  // are barred. Work that is still authorizing, waiting for the camera, reconnecting or offline is
  // stopped at once.
  if (!terminalRunning && phase != P::reconnecting && phase != P::offline && phase != P::requestingAuthorization &&
      phase != P::waitingForCamera) {
    co_return;
  }
  auto cancelling = cancelOrEnd();
  co_await std::move(cancelling);
}

void DurableViewerSessionController::resumeReconnectAfterLifecycle() {
  // This only permits future reconnects and starts none. After a suspension that went on to
  // cancelOrEnd() it has no effect, because the stop request stays set.
  if (!stopping()) reconnectAllowed_ = true;
}

QCoro::Task<bool> DurableViewerSessionController::abandonFailedRecovery() {
  if (!canAbandonFailedRecovery()) co_return false;
  QPointer<DurableViewerSessionController> self(this);
  DurableViewerSessionState failed = state_;
  // Copied from the failed state, so its reason and unconfirmed cancellation survive. If
  // abandoning fails, the phase returns to failed and canAbandonFailedRecovery() permits another
  // try; meanwhile the abandoning phase turns a second call away.
  DurableViewerSessionState abandoning = failed;
  abandoning.phase = P::abandoningRecovery;
  abandoning.recoveryAbandonFailed = false;
  publish(abandoning);
  bool succeeded = true;
  try {
    // A known lease drops its own recovery. Without one, the port is asked by camera and space, if
    // it supports that; otherwise the attempt counts as failed.
    if (lease_) {
      auto dropping = lease_->abandonRecovery();
      co_await std::move(dropping);
    } else if (auto *pending = dynamic_cast<DurableViewerPendingRecoveryPort *>(port_.get())) {
      auto dropping = pending->abandonPendingRecovery(options_.cameraId, options_.spaceId);
      co_await std::move(dropping);
    } else {
      succeeded = false;
    }
  } catch (...) {
    succeeded = false;
  }
  if (!self) co_return false;
  DurableViewerSessionState done = abandoning;
  done.phase = succeeded ? P::recoveryAbandoned : P::failed;
  done.recoveryAbandonFailed = !succeeded;
  publish(done);
  co_return succeeded;
}

void DurableViewerSessionController::dispose() {
  if (disposed_) return;
  stopRequested_ = true;
  cancelReconnectSupervisor();
  detach();
  // Set before the teardown starts, so that nothing it does is published any more.
  disposed_ = true;
  if (handoffCompleted_) {
    // The inner coroutine only discards the bool, because detached_ holds operations without a
    // result. Keeping the operation there lets dispose() return without waiting for the server
    // end.
    detached_.push_back(SharedOperation<>::start([this]() -> QCoro::Task<> {
      return [](QCoro::Task<bool> ending) -> QCoro::Task<> { co_await std::move(ending); }(endCompletedSession());
    }));
  } else {
    // Before the handoff there is no session to end; the pending peer is interrupted and the
    // running start sees the stop request at its next check.
    interruptPendingPeer();
  }
  QObject::disconnect(this, &DurableViewerSessionController::stateChanged, nullptr, nullptr);
}

}  // namespace qf
