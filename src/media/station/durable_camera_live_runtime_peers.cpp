/*
 * Takes claimed viewers out of the runtime, retries or abandons a retained connection recovery,
 * and closes the runtime. A viewer leaves through releasePeerRecord, which detaches it and starts
 * one teardown operation, stored in the peer and listed in peerTeardowns_ until it ends, so later
 * callers wait for the same work. The eligibility and wait generations mark which wait a step
 * belongs to; raising one makes older steps fail their checks. A coroutine can resume after the
 * runtime is destroyed, so members are used after a wait only behind a QPointer check.
 */
#include "media/station/durable_camera_live_runtime.h"

#include "live/contract/live_signaling_port.h"
#include "media/station/durable_camera_live_peer.h"
#include "media/station/durable_camera_presence.h"
#include "media/station/durable_camera_video_budget.h"

#include <QPointer>

#include <utility>

// The runtime's viewers once claimed (their ends and teardowns), recovery and close.
namespace qf {

using detail::runDurableCameraStepDetached;

namespace {

// One viewer's teardown: hang-up, its signalling closed, disposal; each step bounded, failures ignored.
QCoro::Task<> finishPeerTeardown(std::shared_ptr<detail::DurableCameraPeer> peer, QString reason) {
  // The coroutine's own copy of peer keeps the controller alive through the waits below, although
  // the viewer has already left the runtime's map.
  LivePeerController *controller = peer->controller.get();
  if (!controller) co_return;
  // Held weakly across the hang-up: if the port is destroyed meanwhile, the pointer turns null and
  // the closing step is skipped.
  QPointer<LiveSignalingPort> port(controller->signalingPort());
  auto hangingUp = detail::endedWithin(controller->hangUp(reason), DurableCameraLiveRuntime::kTeardownStepBound);
  co_await std::move(hangingUp);
  if (port) {
    auto closing = detail::endedWithin(port->close(), DurableCameraLiveRuntime::kTeardownStepBound);
    co_await std::move(closing);
  }
  try {
    controller->dispose();
  } catch (...) {
    // Disposal failures leave nothing more to do.
  }
}

// Refreshes the camera-control offer of each viewer that holds control; ends when every refresh has
// ended, and reports the first failure after all of them.
QCoro::Task<> refreshControlOffers(std::vector<std::shared_ptr<detail::DurableCameraPeer>> peers) {
  // The refreshes are all started before the first is awaited, so a slow viewer does not hold up
  // the others.
  std::vector<SharedOperation<>> refreshing;
  for (const auto &peer : peers) {
    if (!peer->cameraControlAuthorized) continue;
    LivePeerController *controller = peer->controller.get();
    refreshing.push_back(
        SharedOperation<>::start([&] { return controller->refreshRemoteCameraControlAvailability(); }));
  }
  std::exception_ptr failure;
  for (auto &operation : refreshing) {
    try {
      auto waiting = operation.result();
      co_await std::move(waiting);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// --- Peers ---

void DurableCameraLiveRuntime::handlePeerChanged(const PeerPtr &peer) {
  if (!peerCurrent(peer)) return;
  setAggregateState(DurableCameraLivePhase::connecting);
  video_->scheduleSample(peer);
  // A viewer that ends while still launching is not handled here, and one whose end is already
  // being handled is not queued again.
  if (peer->endedOrFailed() && !peer->launching && !peer->terminalHandling) scheduleTerminalPeer(peer);
}

void DurableCameraLiveRuntime::scheduleTerminalPeer(const PeerPtr &peer) {
  // Never inside the controller's own change notification.
  QPointer<DurableCameraLiveRuntime> self(this);
  // Several changes can queue several calls for one viewer; handleTerminalPeer lets only the first
  // through. The lambda shares ownership of the peer, so it is still valid when the timer fires.
  QTimer::singleShot(0, this, [self, peer] {
    if (self) runDurableCameraStepDetached(self->handleTerminalPeer(peer));
  });
}

QCoro::Task<> DurableCameraLiveRuntime::handleTerminalPeer(PeerPtr peer) {
  QPointer<DurableCameraLiveRuntime> self(this);
  if (!peerCurrent(peer) || peer->terminalHandling) co_return;
  // Set before the first wait, so that a second queued call finds it and returns.
  peer->terminalHandling = true;
  auto releasing = detail::awaitQuietly(releasePeer(peer, QString::fromUtf8(kCameraPeerEndedHangupReason)));
  co_await std::move(releasing);
  peer->terminalHandling = false;
  if (!self) co_return;
  // The generations are read after the teardown, so the follow-up belongs to the wait in force
  // now, not to the one in which the viewer ended.
  continueWaitingWithinCapacity(eligibilityGeneration_, waitGeneration_);
}

// Expects a peer without a teardown, since the stored one would be overwritten; both callers check
// this first.
void DurableCameraLiveRuntime::releasePeerRecord(const PeerPtr &peer, const QString &reason) {
  peer->released = true;
  if (peer->sampleTimer) peer->sampleTimer->cancel();
  peer->sampleTimer.reset();
  // A sample or profile change in flight holds the old number, say 4; on resuming it meets 5 and
  // gives up without recording a result.
  ++peer->sampleGeneration;
  // Disconnected before the teardown starts, so that changes raised by the hang-up no longer
  // arrive through this listener.
  QObject::disconnect(peer->listener);
  peer->teardown = trackTeardown(peer, reason);
}

// Safe to call repeatedly: a second call returns the first teardown, and its reason is not used.
SharedOperation<> DurableCameraLiveRuntime::releasePeer(const PeerPtr &peer, const QString &reason) {
  if (peer->teardown) return *peer->teardown;
  // Found by identity rather than by key; a viewer no longer in the map is still torn down.
  const auto found =
      std::find_if(peers_.begin(), peers_.end(), [&](const auto &entry) { return entry.second == peer; });
  if (found != peers_.end()) peers_.erase(found);
  cancelClaimPoll();
  releasePeerRecord(peer, reason);
  setAggregateState(waiting_              ? DurableCameraLivePhase::waitingForViewer
                    : cameraModeEligible_ ? DurableCameraLivePhase::ready
                                          : DurableCameraLivePhase::inactive);
  return *peer->teardown;
}

SharedOperation<> DurableCameraLiveRuntime::trackTeardown(const PeerPtr &peer, const QString &reason) {
  QPointer<DurableCameraLiveRuntime> self(this);
  SharedOperation<> teardown;
  // Listed before it runs: a teardown that ends at once must find its entry to remove, or the
  // entry would stay behind.
  peerTeardowns_.push_back(teardown);
  teardown.run([&] { return finishPeerTeardown(peer, reason); },
               [self, teardown](bool) {
                 if (!self) return;
                 auto &tracked = self->peerTeardowns_;
                 tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                              [&](const SharedOperation<> &op) { return op.sameAs(teardown); }),
                               tracked.end());
                 // Asked for only after the teardown has ended, so that the remaining viewers are
                 // not raised while the leaving sender is still being hung up.
                 if (!self->closed_) self->video_->requestRebalance();
               });
  return teardown;
}

SharedOperation<> DurableCameraLiveRuntime::releaseAllPeers(const QString &reason) {
  auto taken = std::move(peers_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  peers_.clear();
  std::vector<SharedOperation<>> waits;
  for (auto &[id, peer] : taken) {
    // A viewer already being torn down keeps its running operation.
    if (!peer->teardown) releasePeerRecord(peer, reason);
    waits.push_back(*peer->teardown);
  }
  // Adds viewers released earlier that are no longer in the map. Those released just above appear
  // twice, which only means waiting for the same operation again.
  for (const auto &tracked : peerTeardowns_) waits.push_back(tracked);
  if (!cameraModeEligible_) {
    setAggregateState(DurableCameraLivePhase::inactive);
  } else if (recoveryRetained_) {
    setAggregateState(DurableCameraLivePhase::recoveryRequired,
                      QString::fromUtf8(durable_camera_text::kUnauthenticated));
  } else {
    setAggregateState(DurableCameraLivePhase::ready);
  }
  return SharedOperation<>::start([&] { return detail::awaitAllQuietly(std::move(waits)); });
}

// --- Presence and video ---

void DurableCameraLiveRuntime::ensurePresence(quint64 e, quint64 w) {
  // A camera at capacity does not start announcing that it is ready.
  if (claimCurrent(e, w) && !atCapacity()) presence_->ensure(e, w);
}

QCoro::Task<> DurableCameraLiveRuntime::videoOperationsSettled() { return video_->settled(); }

QCoro::Task<> DurableCameraLiveRuntime::refreshRemoteCameraControlAvailability() {
  return refreshControlOffers(activePeers());
}

// --- Recovery ---

QCoro::Task<> DurableCameraLiveRuntime::retry() {
  if (closed_ || !cameraModeEligible_ || !eligibilitySettled_ || cancellingRecovery_) co_return;
  // With no recovery retained, a retry after an error, a missing enrolment or an ended authority
  // checks the enrolment first; from other phases it simply starts waiting.
  if (!recoveryRetained_) {
    if (state_.phase == DurableCameraLivePhase::error || state_.phase == DurableCameraLivePhase::notEnrolled ||
        state_.phase == DurableCameraLivePhase::authorityEnded) {
      auto checking = checkEnrollment(eligibilityGeneration_);
      co_await std::move(checking);
    } else {
      auto starting = startWaiting();
      co_await std::move(starting);
    }
    co_return;
  }
  if (recoveryRetryInProgress_) co_return;
  waiting_ = true;
  recoveryRetryInProgress_ = true;
  const quint64 e = eligibilityGeneration_;
  const quint64 w = ++waitGeneration_;
  // Shown at once as waiting (or claiming, when the claim starts now).
  setAggregateState(DurableCameraLivePhase::waitingForViewer);
  ensurePresence(e, w);
  scheduleClaim(e, w, true);
}

QCoro::Task<> DurableCameraLiveRuntime::abandonRecovery() {
  QPointer<DurableCameraLiveRuntime> self(this);
  // Refused while a retry or claim is running, because its outcome could still change the recovery
  // being cancelled.
  if (closed_ || !recoveryRetained_ || cancellingRecovery_ || recoveryRetryInProgress_ || claimInFlight_) co_return;
  cancellingRecovery_ = true;
  waiting_ = false;
  recoveryRetryInProgress_ = false;
  ++waitGeneration_;
  cancelClaimPoll();
  presence_->stopBestEffort();
  setAggregateState(DurableCameraLivePhase::cancellingRecovery, QString::fromUtf8(durable_camera_text::kCancelling));
  try {
    auto abandoning = deps_.abandonConnectionRecovery();
    co_await std::move(abandoning);
  } catch (...) {
    // recoveryRetained_ is left set on this path, so an unconfirmed cancel can be retried or
    // abandoned again.
    if (!self) co_return;
    cancellingRecovery_ = false;
    if (closed_) co_return;
    // A camera the server no longer authorizes has nothing to cancel there.
    if (const std::optional<QString> ended = detail::endedAuthorityMessage(std::current_exception())) {
      endForEndedAuthority(*ended);
      co_return;
    }
    setAggregateState(DurableCameraLivePhase::recoveryRequired,
                      QString::fromUtf8(durable_camera_text::kCancelUnconfirmed));
    co_return;
  }
  if (!self) co_return;
  cancellingRecovery_ = false;
  if (closed_) co_return;
  recoveryRetained_ = false;
  if (cameraModeEligible_ && !activePeers().empty()) {
    waiting_ = true;
    // With wait generation 7 before the cancel, the stop above made it 8 and the resumed wait runs
    // as 9, if nothing else raised it in between.
    const quint64 w = ++waitGeneration_;
    setAggregateState(DurableCameraLivePhase::live);
    continueWaitingWithinCapacity(eligibilityGeneration_, w);
  } else {
    setAggregateState(cameraModeEligible_ ? DurableCameraLivePhase::ready : DurableCameraLivePhase::inactive);
  }
}

// --- Teardown ---

QCoro::Task<> DurableCameraLiveRuntime::close() {
  // Only the first call does the work; later calls wait for the stored operation.
  if (!closing_) {
    waiting_ = false;
    recoveryRetryInProgress_ = false;
    video_->dropPendingDemands();
    // Must come before closed_ is set: the presence records and announces no phase once its host
    // reports being closed.
    presence_->stopBestEffort();
    closed_ = true;
    // Cleared before releaseAllPeers, which then reports the inactive phase instead of ready or
    // recovery.
    cameraModeEligible_ = false;
    eligibilitySettled_ = false;
    ++eligibilityGeneration_;
    ++waitGeneration_;
    cancelClaimPoll();
    presence_->cancelTimer();
    closing_ = releaseAllPeers(QStringLiteral("durable-camera-runtime-disposed"));
  }
  auto waiting = detail::awaitQuietly(*closing_);
  co_await std::move(waiting);
}

void DurableCameraLiveRuntime::dispose() { runDurableCameraStepDetached(close()); }

}  // namespace qf
