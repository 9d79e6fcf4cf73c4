/*
 * Replaces a durable viewer's ended peer with a new session until one goes live, the ending is
 * final or a stop intervenes. runTerminal takes the lease, bundle and capture out of the
 * controller, settles them, then loops over backoffWait and openReplacement, which runs
 * launchReplacement and, if that throws, unwindReplacement. The generation handed to a run is
 * compared with reconnectGeneration_ after suspensions, so raising that number makes an older run
 * give up. Code that reads members after a co_await first checks its QPointer, because the
 * controller may have gone meanwhile. retryAfterFloor_ carries a server's retry-after from a
 * failed attempt to the next wait.
 */
#include "media/durable_viewer/durable_viewer_session_controller.h"

#include "live/contract/live_signaling_port.h"
#include "media/durable_viewer/durable_viewer_errors.h"
#include "media/durable_viewer/durable_viewer_session_internals.h"

#include <QCoroTimer>

#include <algorithm>

// The session's reconnects: an ended or failed peer's disposition, the back-off and its retry, and the
// replacement session opened, handed off or unwound.
namespace qf {

namespace {

using namespace durable_viewer_messages;
using P = DurableViewerSessionPhase;
using D = DurableLiveTerminalDisposition;
using detail::DurableViewerStopRequested;
using detail::ignoringFailure;
using detail::cappedRetryAfter;

}  // namespace

bool DurableViewerSessionController::reconnectCurrent(quint64 generation) const {
  return reconnectAllowed_ && !stopping() && generation == reconnectGeneration_;
}

// The media path failed (never came up, or lost for good): what the offline view names. Whichever side
// gives up on it first, the camera ends its peer then, so a camera's own ending (its hang-up, or the
// relay's word that it left) while this side still waited for the path says the same.
bool DurableViewerSessionController::mediaPathFailedFor(const LivePeerController &controller) const {
  const LivePeerState &peer = controller.state();
  // A connection failure counts even after the path had come up; the two camera endings below
  // count only while the path is still awaited.
  if (peer.phase == LivePeerPhase::error && peer.failure == LivePeerFailure::connection) return true;
  if (mediaPathUp_ || !mediaPathAwaited_) return false;
  const bool cameraHungUp = peer.phase == LivePeerPhase::ended && peer.endReason == LivePeerEndReason::remoteHangup &&
                            peer.remoteHangupReason == QLatin1String(kCameraPeerEndedHangupReason);
  const bool cameraLeft = peer.phase == LivePeerPhase::error && peer.failure == LivePeerFailure::signaling &&
                          durableSessionEndedByOtherSide(controller.signalingPort());
  return cameraHungUp || cameraLeft;
}

QCoro::Task<> DurableViewerSessionController::runTerminal(quint64 generation, D disposition,
                                                          QPointer<LivePeerController> controller) {
  QPointer<DurableViewerSessionController> self(this);
  // A separate step: the ending is reported from inside the peer's and its port's own notifications,
  // which must not see their objects torn down under them.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!self) co_return;
  // The bundle may have been taken or replaced since the ending was reported, so a report for a
  // controller that is no longer the current one is dropped.
  if (!handoffCompleted_ || !bundle_ || !controller || controller != &bundle_->controller()) co_return;
  const LivePeerState &peer = controller->state();
  if (peer.phase != LivePeerPhase::error && peer.phase != LivePeerPhase::ended) co_return;
  bool mediaPathFailed = mediaPathFailedFor(*controller);
  // A replacement whose media path never came up was one more try of the drop it replaced: the count
  // and the back-off go on from it. One that came up ended a drop of its own, counted from 1.
  const int firstAttempt = mediaPathUp_ ? 1 : state_.reconnectAttempt + 1;
  // The members are emptied before the next suspension, so a second run finds no bundle and
  // returns, while the locals keep the objects alive until they are closed.
  std::shared_ptr<DurableViewerAuthorizationLease> lease = std::move(lease_);
  std::shared_ptr<DurableLivePeerBundle> bundle = std::move(bundle_);
  std::shared_ptr<DurableViewerCapture> capture = std::move(capture_);
  detach();
  lease_.reset();
  bundle_.reset();
  capture_.reset();
  handoffCompleted_ = false;
  // Why the view is not live while it looks for the camera again.
  const std::optional<DurableViewerSessionFailureReason> waitReason =
      cameraPausedForPrivacy_ ? std::optional(DurableViewerSessionFailureReason::cameraPausedForPrivacy) : std::nullopt;
  DurableViewerSessionState revoking{P::reconnecting};
  revoking.reconnectAttempt = firstAttempt;
  revoking.mediaPathFailed = mediaPathFailed;
  revoking.failureReason = waitReason;
  // Even a final ending shows as reconnecting first, because the failed state also tells whether
  // the lease could be ended, and that is known only after the awaits below.
  publish(revoking);

  auto closing = closePeer(std::move(bundle));
  co_await std::move(closing);
  auto disposing = disposeCapture(std::move(capture));
  co_await std::move(disposing);
  auto ending = endLease(lease);
  bool ended = co_await std::move(ending);
  if (!self) co_return;
  // Stored before the generation check, so the result is kept even when this run has been
  // overtaken.
  lastCancellationConfirmed_ = ended;
  if (stopping() || generation != reconnectGeneration_) co_return;
  if (disposition != D::retryable) {
    DurableViewerSessionState failed = durableViewerFailedState(disposition, ended);
    // The viewer's own ending replaces whichever reason the disposition gave, for example
    // reconnectUnavailable for nonRetryable.
    if (endedByViewer_) failed.failureReason = DurableViewerSessionFailureReason::endedByViewer;
    publish(failed);
    co_return;
  }
  if (!reconnectAllowed_) co_return;
  // Only a lease of the completed kind leads to a replacement; any other ends as
  // reconnectUnavailable although the disposition was retryable.
  if (!dynamic_cast<DurableViewerCompletedAuthorizationLease *>(lease.get())) {
    publish(durableViewerFailedState(D::nonRetryable, ended));
    co_return;
  }
  // A replacement that went live as attempt 3 without ever getting its media path goes on here
  // with attempt 4. Each retryable failure adds one, and so does a failed try to end the old
  // lease.
  for (int attempt = firstAttempt; reconnectCurrent(generation); ++attempt) {
    DurableViewerSessionState waiting;
    waiting.cancellationConfirmed = lastCancellationConfirmed_;
    waiting.failureReason = waitReason;
    waiting.reconnectAttempt = attempt;
    waiting.mediaPathFailed = mediaPathFailed;
    // Worked out before backoffWait, which clears the floor. With a floor of 5 s against an own
    // back-off of 2 s the wait is the server's and retryNow refuses to shorten it; with equal
    // values it is the view's own.
    waiting.waitingForServer = retryAfterFloor_ > ownBackoff(attempt);
    waiting.phase = P::offline;
    publish(waiting);
    auto sleeping = backoffWait(generation, attempt);
    const bool slept = co_await std::move(sleeping);
    if (!self || !slept) co_return;
    // No replacement is asked for until the old lease has ended. If this further try fails too,
    // the loop goes back to waiting with the next attempt number.
    if (!ended) {
      waiting.phase = P::reconnecting;
      waiting.waitingForServer = false;
      publish(waiting);
      auto retrying = endLease(lease);
      ended = co_await std::move(retrying);
      if (!self) co_return;
      lastCancellationConfirmed_ = ended;
      if (!reconnectCurrent(generation)) co_return;
      if (!ended) continue;
    }
    waiting.phase = P::reconnecting;
    waiting.cancellationConfirmed = lastCancellationConfirmed_;
    waiting.waitingForServer = false;
    publish(waiting);
    auto replacing = openReplacement(attempt, generation);
    const Replacement outcome = co_await std::move(replacing);
    if (!self) co_return;
    // No state is published here: launchReplacement has published live, unwindReplacement has
    // published a terminal failure, and a stopped run stays silent.
    if (outcome != Replacement::retryable) co_return;
    ended = true;  // the failed replacement's own lease was settled inside
    // The replacement failed before any media path of its own: the next wait is for its failure.
    mediaPathFailed = false;
  }
}

std::chrono::milliseconds DurableViewerSessionController::ownBackoff(int attempt) const {
  // Attempts count from 1 and the last entry repeats: with four entries, attempt 2 reads index 1
  // and attempts 4 and 5 both read index 3. The attempt must not be 0 nor the table empty, since
  // the unsigned index would wrap around.
  const auto &table = options_.reconnectBackoff;
  return table[std::min<std::size_t>(attempt, table.size()) - 1];
}

void DurableViewerSessionController::retryNow() {
  // Acts only on a pending back-off of the view's own; completing it with true makes backoffWait
  // return as if the delay had run out.
  if (state_.phase != P::offline || state_.waitingForServer || !interrupt_) return;
  interrupt_->succeed(true);
  interrupt_.reset();
}

QCoro::Task<bool> DurableViewerSessionController::backoffWait(quint64 generation, int attempt) {
  if (!reconnectCurrent(generation)) co_return false;
  QPointer<DurableViewerSessionController> self(this);
  const std::chrono::milliseconds delay = std::max(ownBackoff(attempt), retryAfterFloor_);
  // The floor serves one wait only; later attempts use their own back-off unless another refusal
  // sets it again.
  retryAfterFloor_ = std::chrono::milliseconds(0);
  SharedOperation<bool> wake;
  // Publishing wake here lets retryNow complete it with true and cancelReconnectSupervisor with
  // false while the sleeper runs.
  interrupt_ = wake;
  auto sleeper = SharedOperation<>::start([this, delay] { return options_.backoffDelay(delay); },
                                          [wake](bool) mutable { wake.succeed(true); });
  auto waiting = wake.result();
  const bool ranOut = co_await std::move(waiting);
  if (!self) co_return false;
  // interrupt_ may already belong to a newer wait, so it is cleared only when it is still this
  // one.
  if (interrupt_ && interrupt_->sameAs(wake)) interrupt_.reset();
  co_return ranOut &&reconnectCurrent(generation);
}

QCoro::Task<DurableViewerSessionController::Replacement> DurableViewerSessionController::openReplacement(
    int attempt, quint64 generation) {
  ReplacementAttempt tried;
  std::exception_ptr failure;
  try {
    auto launching = launchReplacement(tried, attempt, generation);
    const std::optional<Replacement> early = co_await std::move(launching);
    if (early) co_return *early;
  } catch (...) {
    // The failure is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the unwinding has to suspend.
    failure = std::current_exception();
  }
  if (!failure) {
    if (tried.peerStart) {
      auto waiting = ignoringFailure(tried.peerStart->result());
      co_await std::move(waiting);
    }
    co_return Replacement::live;
  }
  auto unwinding = unwindReplacement(std::move(tried), failure, generation);
  const Replacement outcome = co_await std::move(unwinding);
  co_return outcome;
}

// An empty result means the replacement is live, a value ends the attempt without unwinding, and
// an exception sends the caller to unwindReplacement. The caller owns tried, which is filled step
// by step so that the unwinding can see how far the launch got.
QCoro::Task<std::optional<DurableViewerSessionController::Replacement>>
DurableViewerSessionController::launchReplacement(ReplacementAttempt &tried, int attempt, quint64 generation) {
  QPointer<DurableViewerSessionController> self(this);
  auto *reconnecting = dynamic_cast<DurableViewerReconnectAuthorizationPort *>(port_.get());
  if (!reconnecting) throw DurableViewerStateError(kReconnectPreemption);
  auto creating = reconnecting->createReconnect(options_.cameraId, options_.spaceId);
  tried.lease = co_await std::move(creating);
  if (!self) co_return Replacement::stopped;
  const std::shared_ptr<DurableViewerAuthorizationLease> lease = tried.lease;
  // The grant came too late. No member refers to it yet, so cancelling the lease is all there is
  // to undo.
  if (!reconnectCurrent(generation)) {
    auto cancelling = ignoringFailure(lease->cancel());
    co_await std::move(cancelling);
    co_return Replacement::stopped;
  }
  checkGrant(*lease, true);
  // A recovery lease is not used for a replacement: it is cancelled, and the loop asks again after
  // the next wait.
  if (lease->isRecovery()) {
    auto cancelling = ignoringFailure(lease->cancel());
    co_await std::move(cancelling);
    co_return Replacement::retryable;
  }
  tried.bundle = lease->openPeer();
  const std::shared_ptr<DurableLivePeerBundle> bundle = tried.bundle;
  checkPeerPolicy(*bundle);
  // Stored before the connect, so that interruptPendingPeer can reach the signalling of a launch
  // that is still suspended.
  lease_ = lease;
  bundle_ = bundle;
  const QString sessionId = lease->sessionId();
  LivePeerController *controller = &bundle->controller();
  tried.peerStart =
      SharedOperation<>::start([controller, sessionId] { return controller->start(LivePeerRole::viewer, sessionId); });
  auto connecting = bundle->signaling()->connect(LivePeerRole::viewer, sessionId);
  co_await std::move(connecting);
  if (!self) co_return Replacement::stopped;
  // From here on a stop is thrown instead of returned, because the members now hold the lease and
  // bundle and unwindReplacement must clear them.
  if (!reconnectCurrent(generation)) throw DurableViewerStopRequested{};
  auto requiring = controller->requireAuthorizedViewerOfferPublished();
  co_await std::move(requiring);
  if (!self) co_return Replacement::stopped;
  if (!reconnectCurrent(generation)) throw DurableViewerStopRequested{};
  // The authorization is completed only after the viewer's offer is known to be published; a
  // failure before this point leaves a lease that can still be cancelled.
  auto completing = lease->complete();
  co_await std::move(completing);
  if (!self) co_return Replacement::stopped;
  // This flag makes unwindReplacement end the lease instead of cancelling it and dispose of the
  // capture, while handoffCompleted_ lets runTerminal accept this peer's ending.
  tried.completed = true;
  handoffCompleted_ = true;
  everHandedOff_ = true;
  auto capturing = createCapture();
  co_await std::move(capturing);
  if (!self) co_return Replacement::stopped;
  if (!reconnectCurrent(generation)) throw DurableViewerStopRequested{};
  DurableViewerSessionState live = leaseDerived(P::live);
  live.replacedLowerPriorityViewer = false;
  // Kept in the live state so that runTerminal can count on from it if the media path never comes
  // up.
  live.reconnectAttempt = attempt;
  publish(live);
  attach(controller);
  co_return std::nullopt;
}

QCoro::Task<DurableViewerSessionController::Replacement> DurableViewerSessionController::unwindReplacement(
    ReplacementAttempt tried, std::exception_ptr failure, quint64 generation) {
  QPointer<DurableViewerSessionController> self(this);
  auto &[lease, bundle, peerStart, completed] = tried;
  bool stopped = false;
  try {
    std::rethrow_exception(failure);
  } catch (const DurableViewerStopRequested &) {
    stopped = true;
  } catch (...) {
  }
  // The longer wait wins: a floor of 8 s stays when this refusal asks for 3 s.
  if (const auto floor = cappedRetryAfter(failure)) retryAfterFloor_ = std::max(retryAfterFloor_, *floor);
  // Decided before the bundle is closed. The port's own verdict comes first, then the state of an
  // ended or failed peer, and the exception only when neither gives an answer.
  std::optional<D> disposition;
  if (bundle) {
    disposition = durableTerminalDispositionOf(bundle->signaling());
    const LivePeerState &peer = bundle->controller().state();
    if (!disposition && (peer.phase == LivePeerPhase::error || peer.phase == LivePeerPhase::ended)) {
      disposition = durableViewerFallbackDisposition(peer);
    }
  }
  if (!disposition) disposition = durableViewerReplacementFailureDisposition(failure);

  bool settled = false;
  if (!lease) {
    // Refused before anything was granted: nothing is left at the server to cancel.
    settled = isCameraNotReadyRefusal(failure) || isEndedCameraAuthorityRefusal(failure);
  } else if (completed) {
    auto ending = endLease(lease);
    settled = co_await std::move(ending);
  } else {
    // An authorization that was never completed is cancelled, and a throw here only means that the
    // cancellation stays unconfirmed.
    try {
      auto cancelling = lease->cancel();
      co_await std::move(cancelling);
      settled = true;
    } catch (...) {
      settled = false;
    }
  }
  if (!self) co_return Replacement::stopped;
  lastCancellationConfirmed_ = settled;
  // The members are cleared only if they still hold this attempt's objects, since the await above
  // may have let them change.
  if (bundle_ == bundle) {
    detach();
    bundle_.reset();
  }
  if (lease_ == lease) lease_.reset();
  std::shared_ptr<DurableViewerCapture> capture;
  if (completed) capture = std::move(capture_);
  capture_.reset();
  handoffCompleted_ = false;
  auto closing = closePeer(std::move(bundle));
  co_await std::move(closing);
  auto disposing = disposeCapture(std::move(capture));
  co_await std::move(disposing);
  // The start task is awaited before the outcome is returned, so it cannot overlap the next
  // attempt.
  if (peerStart) {
    auto waiting = ignoringFailure(peerStart->result());
    co_await std::move(waiting);
  }
  // A stop outranks the disposition: no failure is published, and the caller's loop ends.
  if (!self || stopped || stopping() || generation != reconnectGeneration_) co_return Replacement::stopped;
  if (*disposition == D::retryable) {
    co_return reconnectCurrent(generation) ? Replacement::retryable : Replacement::stopped;
  }
  publish(durableViewerFailedState(*disposition, settled));
  co_return Replacement::terminal;
}

// --- Stopping ---

void DurableViewerSessionController::cancelReconnectSupervisor() {
  // Raised before the wait is interrupted, so a run that wakes up already finds its generation out
  // of date.
  ++reconnectGeneration_;
  queued_.reset();
  retryAfterFloor_ = std::chrono::milliseconds(0);
  if (interrupt_) {
    interrupt_->succeed(false);
    interrupt_.reset();
  }
}

void DurableViewerSessionController::interruptPendingPeer() {
  if (!bundle_) return;
  // The task's own copy keeps the bundle alive if bundle_ is reset during the disconnect, which is
  // not awaited here.
  std::shared_ptr<DurableLivePeerBundle> bundle = bundle_;
  detached_.push_back(
      SharedOperation<>::start([bundle] { return ignoringFailure(bundle->signaling()->disconnect()); }));
}

}  // namespace qf
