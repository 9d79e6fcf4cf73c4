/*
 * Launches one claimed viewer through coroutines that can be overtaken while they are suspended:
 * the runtime may be destroyed, Camera Mode may end or waiting may restart. After a wait, the
 * steps therefore test the guarded self pointer before touching members, and then the generations.
 * Before a peer exists, claimCurrent compares both e and w; once it is in peers_,
 * peerLaunchCurrent compares the eligibility generation alone, so halting new claims does not stop
 * a launch already under way.
 */
#include "media/station/durable_camera_live_runtime.h"

#include "live/contract/live_peer_errors.h"
#include "media/station/durable_camera_live_peer.h"
#include "media/station/durable_camera_video_budget.h"

#include <QPointer>

#include <utility>

// A claimed viewer's launch, step by step: its checks and its place in the video budget, its peer in
// the map with camera control scoped to its own session, then connecting, starting, confirming the
// admitted profile and completing the hand-off. A launch that fails before the hand-off halts new
// claims unless the server pre-empted the viewer.
namespace qf {

using detail::DurableCameraPeer;

// The claim is taken by value and so lives in this coroutine's frame, which launchPeer and
// settleFailedLaunch rely on while they hold references to it across their waits. An early return
// leaves the in-flight slot to the caller, claim(), which frees it by the same token.
QCoro::Task<> DurableCameraLiveRuntime::openClaim(quint64 e, quint64 w, ControlPlaneDurableCameraLiveClaim claim,
                                                  bool recovering, quint64 token) {
  QPointer<DurableCameraLiveRuntime> self(this);
  auto admitting = admitClaim(e, w, claim);
  const std::optional<LiveVideoProfile> admitted = co_await std::move(admitting);
  if (!self || !admitted) co_return;
  const PeerPtr peer = insertClaimedPeer(e, claim, *admitted);
  if (!peer) co_return;
  // The viewer is in the map: the next claim's checks see it.
  endClaimInFlight(token);
  setAggregateState(DurableCameraLivePhase::connecting);
  // Polling for the next viewer resumes before this one has connected, so several launches can
  // overlap.
  continueWaitingWithinCapacity(e, w);

  bool failed = false;
  try {
    auto launching = launchPeer(e, w, peer, claim, *admitted, recovering);
    co_await std::move(launching);
  } catch (...) {
    // C++ permits no co_await inside a catch handler, so the failure is only noted here and
    // settled below.
    failed = true;
  }
  if (!self) co_return;
  if (failed) {
    auto settling = settleFailedLaunch(peer, claim);
    co_await std::move(settling);
    if (!self) co_return;
  }
  peer->launching = false;
  // A peer that ended while launching is picked up here. peerCurrent is false for a released peer
  // or one no longer in the map, so those are not handled a second time.
  if (peerCurrent(peer) && peer->endedOrFailed()) scheduleTerminalPeer(peer);
}

QCoro::Task<std::optional<LiveVideoProfile>> DurableCameraLiveRuntime::admitClaim(
    quint64 e, quint64 w, const ControlPlaneDurableCameraLiveClaim &claim) {
  QPointer<DurableCameraLiveRuntime> self(this);
  const QString sessionId = claim.sessionId();
  const QString unauthenticated = QString::fromUtf8(durable_camera_text::kUnauthenticated);
  // These refusals come before the video budget is asked, so there is no admission to undo. Each
  // one halts new claims instead of skipping to the next viewer.
  const char *refusal = nullptr;
  if (sessionId.isEmpty()) {
    refusal = durable_camera_text::kUnauthenticated;
  } else if (peerOf(sessionId)) {
    refusal = durable_camera_text::kDuplicate;
  } else if (atCapacity()) {
    refusal = durable_camera_text::kCapacity;
  } else if ((claim.viewerAudioAuthorized() && state_.viewerAudioAuthorized) ||
             (claim.cameraControlAuthorized() && state_.cameraControlAuthorized)) {
    // Audio and camera control are each held by one viewer at a time. If an active viewer already
    // has audio, a claim with audio is refused, while a claim with neither permission passes.
    refusal = durable_camera_text::kExclusive;
  }
  if (refusal) {
    haltNewClaimsForRecovery(QString::fromUtf8(refusal));
    co_return std::nullopt;
  }
  std::optional<LiveVideoProfile> admitted;
  try {
    auto admitting = video_->prepareForNewPeer(claim.serverCeiling(), claim.priority(), sessionId);
    admitted = co_await std::move(admitting);
  } catch (...) {
    // The budget belongs to the runtime, so self has to be tested before the pending admission can
    // be cancelled.
    if (!self) co_return std::nullopt;
    video_->cancelPendingAdmission(sessionId);
    if (claimCurrent(e, w)) haltNewClaimsForRecovery(unauthenticated);
    co_return std::nullopt;
  }
  if (!self) co_return std::nullopt;
  if (!claimCurrent(e, w)) {
    video_->cancelPendingAdmission(sessionId);
    // Halts even though the waiting has moved on: the session was already claimed and will not be
    // launched, so its recovery has to be retained.
    haltNewClaimsForRecovery(unauthenticated);
    co_return std::nullopt;
  }
  co_return admitted;
}

RemoteCameraControlAvailabilityProvider DurableCameraLiveRuntime::scopedControlAvailability() {
  QPointer<DurableCameraLiveRuntime> self(this);
  return [self]() -> QCoro::Task<std::set<RemoteCameraControlCommand>> {
    // The inner lambda captures nothing and takes self as a parameter, which places a copy in the
    // coroutine frame. A capturing coroutine would read its captures from the closure, which may
    // be gone when it resumes.
    return [](QPointer<DurableCameraLiveRuntime> self) -> QCoro::Task<std::set<RemoteCameraControlCommand>> {
      if (!self || !self->deps_.remoteCameraControlAvailabilityProvider)
        co_return std::set<RemoteCameraControlCommand>{};
      // Without a runtime or a provider, the viewer is offered an empty set of commands.
      auto reading = self->deps_.remoteCameraControlAvailabilityProvider();
      auto commands = co_await std::move(reading);
      co_return commands;
    }(self);
  };
}

RemoteCameraControlHandler DurableCameraLiveRuntime::scopedControlHandler(const QString &sessionId) {
  QPointer<DurableCameraLiveRuntime> self(this);
  return [self, sessionId](RemoteCameraControlRequest request,
                           RemoteCameraControlConsentContext consent) -> QCoro::Task<RemoteCameraControlStatus> {
    return [](QPointer<DurableCameraLiveRuntime> self, RemoteCameraControlRequest request,
              RemoteCameraControlConsentContext consent, QString sessionId) -> QCoro::Task<RemoteCameraControlStatus> {
      if (!self) co_return RemoteCameraControlStatus::rejected;
      // The session id bound at creation goes along with the request, so the budget knows which
      // viewer is asking whatever the request itself contains.
      auto handling = self->video_->handleRemoteCameraControl(std::move(consent), std::move(request), sessionId);
      const auto status = co_await std::move(handling);
      co_return status;
    }(self, std::move(request), std::move(consent), sessionId);
  };
}

// Runs without a wait from opening the peer to storing it, so the checks made in admitClaim cannot
// go out of date in between. On failure it withdraws the pending admission, halts new claims and
// returns null.
DurableCameraLiveRuntime::PeerPtr DurableCameraLiveRuntime::insertClaimedPeer(quint64 e,
                                                                              ControlPlaneDurableCameraLiveClaim &claim,
                                                                              LiveVideoProfile admitted) {
  const QString sessionId = claim.sessionId();
  std::unique_ptr<LivePeerController> controller;
  try {
    DurableLivePeerBundle bundle = claim.openPolicyPeer(admitted, deps_.localMediaStreamProvider,
                                                        scopedControlAvailability(), scopedControlHandler(sessionId));
    controller = bundle.takeController();
  } catch (...) {
    video_->cancelPendingAdmission(sessionId);
    haltNewClaimsForRecovery(QString::fromUtf8(durable_camera_text::kUnauthenticated));
    return nullptr;
  }
  const LiveVideoProfile ceiling = claim.serverCeiling();
  auto peer = std::make_shared<DurableCameraPeer>();
  peer->sessionId = sessionId;
  peer->controller = std::move(controller);
  peer->eligibilityGeneration = e;
  peer->viewerAudioAuthorized = claim.viewerAudioAuthorized();
  peer->cameraControlAuthorized = claim.cameraControlAuthorized();
  peer->priority = claim.priority();
  // From here on, the fields that bounded() asks for are filled. With a full ceiling and balanced
  // admitted, the peer records balanced as recommended and applied, but full as both the server
  // and the requested maximum.
  peer->serverMaximumProfile = ceiling;
  peer->recommendedProfile = admitted;
  peer->appliedProfile = admitted;
  peer->remoteRequestedMaximum = ceiling;
  peer->admissionSequence = video_->admit(sessionId);
  peer->adaptationPolicy.emplace(admitted, ceiling);
  peers_.emplace_back(sessionId, peer);
  // The listener holds the peer weakly: the peer owns the controller, whose connection owns this
  // lambda, so a strong pointer would form a cycle that keeps all of them alive.
  std::weak_ptr<DurableCameraPeer> weakPeer = peer;
  peer->listener = connect(peer->controller.get(), &LivePeerController::stateChanged, this, [this, weakPeer] {
    if (auto held = weakPeer.lock()) handlePeerChanged(held);
  });
  return peer;
}

QCoro::Task<> DurableCameraLiveRuntime::launchPeer(quint64 e, quint64 w, PeerPtr peer,
                                                   ControlPlaneDurableCameraLiveClaim &claim, LiveVideoProfile admitted,
                                                   bool recovering) {
  QPointer<DurableCameraLiveRuntime> self(this);
  const QString sessionId = peer->sessionId;
  LivePeerController *live = peer->controller.get();
  // The controller's start is set going here but awaited only after the signalling connect, so the
  // two overlap.
  auto starting = SharedOperation<>::start([&] { return live->start(LivePeerRole::camera, sessionId); });
  LiveSignalingPort *port = live->signalingPort();
  if (!port) throw LivePeerStateError(durable_camera_text::kLaunchUnsafe);
  auto connecting = port->connect(LivePeerRole::camera, sessionId);
  co_await std::move(connecting);
  if (!self) co_return;
  // Camera Mode changed while connecting. The hand-off is not complete, so the recovery is
  // retained; returning instead of throwing keeps openClaim from settling and releasing the same
  // peer again.
  if (!peerLaunchCurrent(peer)) {
    haltNewClaimsForRecovery(QString::fromUtf8(durable_camera_text::kUnauthenticated));
    auto releasing = detail::awaitQuietly(releasePeer(peer, QStringLiteral("stale-camera-peer-launch")));
    co_await std::move(releasing);
    co_return;
  }
  auto started = starting.result();
  co_await std::move(started);
  if (!self) co_return;
  // Throwing sends an ended peer to settleFailedLaunch, which reads from the signalling port why
  // it ended.
  if (!peerLaunchCurrent(peer) || peer->endedOrFailed()) throw LivePeerStateError(durable_camera_text::kLaunchUnsafe);
  auto applying = detail::endedWithin(live->applyCameraVideoProfile(admitted), kProfileApplyBound);
  // The sender starts with the admitted profile, so its report alone confirms nothing: only an apply
  // that ended in time without failing does.
  const bool confirmed = co_await std::move(applying);
  if (!self) co_return;
  // The report is compared as well, because the applied profile may have changed again while this
  // waited.
  if (!confirmed || !peerLaunchCurrent(peer) || live->appliedCameraVideoProfile() != admitted) {
    throw LivePeerStateError(durable_camera_text::kProfileNotRetained);
  }
  peer->appliedProfile = admitted;
  // Completed last, so that a failure in any step above still counts as a claim not handed over
  // and leads to recovery.
  auto completing = claim.completeAuthenticatedHandoff();
  co_await std::move(completing);
  if (!self) co_return;
  peer->handoffCompleted = true;
  // The retried recovery has reached its viewer, so it is dropped; if waiting has restarted or
  // ended meanwhile, the flags belong to that later state and stay as they are.
  if (recovering && claimCurrent(e, w)) {
    recoveryRetained_ = false;
    recoveryRetryInProgress_ = false;
    setAggregateState(DurableCameraLivePhase::connecting);
  }
  // After the hand-off nothing is left to recover, so a stale peer is released without halting new
  // claims.
  if (!peerLaunchCurrent(peer)) {
    auto releasing = detail::awaitQuietly(releasePeer(peer, QStringLiteral("stale-camera-peer-launch")));
    co_await std::move(releasing);
    co_return;
  }
  peer->launching = false;
  if (peer->endedOrFailed()) {
    auto ending = handleTerminalPeer(peer);
    co_await std::move(ending);
    co_return;
  }
  setAggregateState(DurableCameraLivePhase::connecting);
  video_->scheduleSample(peer);
  video_->requestRebalance();
  continueWaitingWithinCapacity(e, w);
}

QCoro::Task<> DurableCameraLiveRuntime::settleFailedLaunch(PeerPtr peer,
                                                           const ControlPlaneDurableCameraLiveClaim &claim) {
  QPointer<DurableCameraLiveRuntime> self(this);
  // Read before the release takes the peer down. A viewer the server pre-empted or revoked leaves
  // no recovery behind, unlike a launch that simply failed.
  const auto disposition =
      peer->controller ? durableTerminalDispositionOf(peer->controller->signalingPort()) : std::nullopt;
  const bool preempted = disposition == DurableLiveTerminalDisposition::priorityPreempted ||
                         disposition == DurableLiveTerminalDisposition::authorizationRevoked;
  const bool handedOver = peer->handoffCompleted || claim.handoffCompleted();
  if (!handedOver && !preempted) haltNewClaimsForRecovery(QString::fromUtf8(durable_camera_text::kUnauthenticated));
  auto releasing = detail::awaitQuietly(releasePeer(peer, QStringLiteral("durable-camera-connect-failed")));
  co_await std::move(releasing);
  if (!self) co_return;
  // Uses the present generations and not those of the launch, since waiting may have restarted
  // during the release. If it has ended, claimCurrent inside stops the call.
  if (handedOver || preempted) continueWaitingWithinCapacity(eligibilityGeneration_, waitGeneration_);
}

}  // namespace qf
