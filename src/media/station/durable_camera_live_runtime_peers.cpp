#include "media/station/durable_camera_live_runtime.h"

#include "media/station/durable_camera_live_peer.h"

#include <QPointer>

#include <utility>

// The runtime's viewers once claimed (their ends and teardowns), its presence heartbeat, recovery
// and close.
namespace qf {

using detail::isApiFailure;
using detail::runDurableCameraStepDetached;

// --- Peers ---

void DurableCameraLiveRuntime::handlePeerChanged(const PeerPtr &peer) {
  if (!peerCurrent(peer)) return;
  setAggregateState(DurableCameraLivePhase::connecting);
  schedulePeerVideoSample(peer);
  if (peer->endedOrFailed() && !peer->launching && !peer->terminalHandling) scheduleTerminalPeer(peer);
}

void DurableCameraLiveRuntime::scheduleTerminalPeer(const PeerPtr &peer) {
  // Never inside the controller's own change notification.
  QPointer<DurableCameraLiveRuntime> self(this);
  QTimer::singleShot(0, this, [self, peer] {
    if (self) runDurableCameraStepDetached(self->handleTerminalPeer(peer));
  });
}

QCoro::Task<> DurableCameraLiveRuntime::handleTerminalPeer(PeerPtr peer) {
  QPointer<DurableCameraLiveRuntime> self(this);
  if (!peerCurrent(peer) || peer->terminalHandling) co_return;
  peer->terminalHandling = true;
  auto releasing = detail::awaitQuietly(releasePeer(peer, QStringLiteral("durable-camera-peer-ended")));
  co_await std::move(releasing);
  peer->terminalHandling = false;
  if (!self) co_return;
  continueWaitingWithinCapacity(eligibilityGeneration_, waitGeneration_);
}

void DurableCameraLiveRuntime::releasePeerRecord(const PeerPtr &peer, const QString &reason) {
  peer->released = true;
  if (peer->sampleTimer) peer->sampleTimer->cancel();
  peer->sampleTimer.reset();
  ++peer->sampleGeneration;
  QObject::disconnect(peer->listener);
  peer->teardown = trackTeardown(peer, reason);
}

SharedOperation<> DurableCameraLiveRuntime::releasePeer(const PeerPtr &peer, const QString &reason) {
  if (peer->teardown) return *peer->teardown;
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
  peerTeardowns_.push_back(teardown);
  teardown.run(
      [&] {
        return [](PeerPtr peer, QString reason) -> QCoro::Task<> {
          LivePeerController *controller = peer->controller.get();
          if (!controller) co_return;
          QPointer<LiveSignalingPort> port(controller->signalingPort());
          auto hangingUp = detail::endedWithin(controller->hangUp(reason), kTeardownStepBound);
          co_await std::move(hangingUp);
          if (port) {
            auto closing = detail::endedWithin(port->close(), kTeardownStepBound);
            co_await std::move(closing);
          }
          try {
            controller->dispose();
          } catch (...) {
            // Disposal failures leave nothing more to do.
          }
        }(peer, reason);
      },
      [self, teardown](bool) {
        if (!self) return;
        auto &tracked = self->peerTeardowns_;
        tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                     [&](const SharedOperation<> &op) { return op.sameAs(teardown); }),
                      tracked.end());
        if (!self->closed_) self->requestRebalance();
      });
  return teardown;
}

SharedOperation<> DurableCameraLiveRuntime::releaseAllPeers(const QString &reason) {
  auto taken = std::move(peers_);
  peers_.clear();
  std::vector<SharedOperation<>> waits;
  for (auto &[id, peer] : taken) {
    if (!peer->teardown) releasePeerRecord(peer, reason);
    waits.push_back(*peer->teardown);
  }
  for (const auto &tracked : peerTeardowns_) waits.push_back(tracked);
  if (!cameraModeEligible_) {
    setAggregateState(DurableCameraLivePhase::inactive);
  } else if (recoveryRetained_) {
    setAggregateState(DurableCameraLivePhase::recoveryRequired,
                      QString::fromUtf8(durable_camera_text::kUnauthenticated));
  } else {
    setAggregateState(DurableCameraLivePhase::ready);
  }
  return SharedOperation<>::start([&] {
    return [](std::vector<SharedOperation<>> all) -> QCoro::Task<> {
      for (auto &wait : all) {
        auto waiting = detail::awaitQuietly(wait);
        co_await std::move(waiting);
      }
    }(std::move(waits));
  });
}

// --- Presence ---

void DurableCameraLiveRuntime::ensurePresence(quint64 e, quint64 w) {
  if (!claimCurrent(e, w) || atCapacity()) return;
  if (presenceActive_ && presenceEligibilityGeneration_ == e && presenceWaitGeneration_ == w) return;
  presenceActive_ = true;
  presenceEligibilityGeneration_ = e;
  presenceWaitGeneration_ = w;
  const quint64 p = ++presenceGeneration_;
  if (presenceTimer_) presenceTimer_->cancel();
  presenceTimer_.reset();
  schedulePresence(e, w, p, true);
}

void DurableCameraLiveRuntime::trackPresence(QCoro::Task<> task) {
  QPointer<DurableCameraLiveRuntime> self(this);
  auto operation = SharedOperation<>::start([&task] { return std::move(task); });
  if (operation.isSettled()) return;
  presenceOperations_.push_back(operation);
  runDurableCameraStepDetached(
      [](QPointer<DurableCameraLiveRuntime> self, SharedOperation<> operation) -> QCoro::Task<> {
        auto waiting = detail::awaitQuietly(operation);
        co_await std::move(waiting);
        if (!self) co_return;
        auto &tracked = self->presenceOperations_;
        tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                     [&](const SharedOperation<> &op) { return op.sameAs(operation); }),
                      tracked.end());
      }(self, operation));
}

void DurableCameraLiveRuntime::schedulePresence(quint64 e, quint64 w, quint64 p, bool immediate) {
  if (!presenceCurrent(e, w, p)) return;
  if (presenceTimer_) presenceTimer_->cancel();
  presenceTimer_.reset();
  const auto remaining = remainingSince(lastPresenceAttemptAt_, kPresenceInterval);
  if (immediate && remaining <= std::chrono::milliseconds::zero()) {
    trackPresence(publishReadyPresence(e, w, p));
    return;
  }
  QPointer<DurableCameraLiveRuntime> self(this);
  presenceTimer_ = deps_.timerFactory(remaining > std::chrono::milliseconds::zero() ? remaining : kPresenceInterval,
                                      [self, e, w, p] {
                                        if (!self) return;
                                        self->presenceTimer_.reset();
                                        if (self->presenceCurrent(e, w, p))
                                          self->trackPresence(self->publishReadyPresence(e, w, p));
                                      });
}

QCoro::Task<> DurableCameraLiveRuntime::publishReadyPresence(quint64 e, quint64 w, quint64 p) {
  QPointer<DurableCameraLiveRuntime> self(this);
  if (!presenceCurrent(e, w, p)) co_return;
  lastPresenceAttemptAt_ = clock_.now();
  setPresence(DurableCameraPresencePhase::publishing, std::nullopt);
  std::optional<CameraHealthSnapshot> health;
  if (deps_.healthProbe) {
    try {
      auto reading = deps_.healthProbe();
      health = co_await std::move(reading);
    } catch (...) {
      health.reset();
    }
    if (!self) co_return;
  }
  if (!presenceCurrent(e, w, p)) co_return;
  try {
    auto publishing = deps_.publishPresence(ControlPlaneCameraPresenceStatus::ready, health);
    const auto publication = co_await std::move(publishing);
    if (!self || !presenceCurrent(e, w, p)) co_return;
    if (publication.readiness() != ControlPlaneCameraReadiness::ready) {
      throw ControlPlaneApiException("camera_presence_scope_mismatch", std::nullopt, false, std::nullopt);
    }
    setPresence(DurableCameraPresencePhase::ready, std::nullopt);
  } catch (...) {
    if (!self || !presenceCurrent(e, w, p)) co_return;
    if (isApiFailure(std::current_exception(), 409, "camera_busy")) {
      setPresence(DurableCameraPresencePhase::inactive, std::nullopt);
    } else {
      setPresence(DurableCameraPresencePhase::error, QString::fromUtf8(durable_camera_text::kReadinessUnconfirmed));
    }
  }
  if (self && presenceCurrent(e, w, p)) schedulePresence(e, w, p, false);
}

void DurableCameraLiveRuntime::stopPresenceBestEffort() {
  if (presenceTimer_) presenceTimer_->cancel();
  presenceTimer_.reset();
  const bool wasActive = presenceActive_;
  presenceActive_ = false;
  presenceEligibilityGeneration_.reset();
  presenceWaitGeneration_.reset();
  const quint64 p = ++presenceGeneration_;
  setPresence(DurableCameraPresencePhase::inactive, std::nullopt);
  if (wasActive) trackPresence(publishUnavailablePresence(p));
}

QCoro::Task<> DurableCameraLiveRuntime::publishUnavailablePresence(quint64 p) {
  QPointer<DurableCameraLiveRuntime> self(this);
  try {
    auto publishing = deps_.publishPresence(ControlPlaneCameraPresenceStatus::unavailable, std::nullopt);
    const auto publication = co_await std::move(publishing);
    if (!self || closed_ || p != presenceGeneration_) co_return;
    if (publication.readiness() != ControlPlaneCameraReadiness::unavailable) {
      throw ControlPlaneApiException("camera_presence_scope_mismatch", std::nullopt, false, std::nullopt);
    }
    setPresence(DurableCameraPresencePhase::inactive, std::nullopt);
  } catch (...) {
    if (!self || closed_ || p != presenceGeneration_) co_return;
    if (isApiFailure(std::current_exception(), 409, "camera_busy")) {
      setPresence(DurableCameraPresencePhase::inactive, std::nullopt);
    } else {
      setPresence(DurableCameraPresencePhase::error,
                  QString::fromUtf8(durable_camera_text::kUnavailabilityUnconfirmed));
    }
  }
}

// --- Recovery ---

QCoro::Task<> DurableCameraLiveRuntime::retry() {
  if (closed_ || !cameraModeEligible_ || !eligibilitySettled_ || cancellingRecovery_) co_return;
  if (!recoveryRetained_) {
    if (state_.phase == DurableCameraLivePhase::error || state_.phase == DurableCameraLivePhase::notEnrolled) {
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
  ensurePresence(e, w);
  scheduleClaim(e, w, true);
}

QCoro::Task<> DurableCameraLiveRuntime::abandonRecovery() {
  QPointer<DurableCameraLiveRuntime> self(this);
  if (closed_ || !recoveryRetained_ || cancellingRecovery_ || recoveryRetryInProgress_ || claimInFlight_) co_return;
  cancellingRecovery_ = true;
  waiting_ = false;
  recoveryRetryInProgress_ = false;
  ++waitGeneration_;
  cancelClaimPoll();
  stopPresenceBestEffort();
  setAggregateState(DurableCameraLivePhase::cancellingRecovery, QString::fromUtf8(durable_camera_text::kCancelling));
  try {
    auto abandoning = deps_.abandonConnectionRecovery();
    co_await std::move(abandoning);
  } catch (...) {
    if (!self) co_return;
    cancellingRecovery_ = false;
    if (closed_) co_return;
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
    const quint64 w = ++waitGeneration_;
    setAggregateState(DurableCameraLivePhase::live);
    continueWaitingWithinCapacity(eligibilityGeneration_, w);
  } else {
    setAggregateState(cameraModeEligible_ ? DurableCameraLivePhase::ready : DurableCameraLivePhase::inactive);
  }
}

// --- Teardown ---

QCoro::Task<> DurableCameraLiveRuntime::close() {
  if (!closing_) {
    waiting_ = false;
    recoveryRetryInProgress_ = false;
    dropPendingVideoDemands();
    stopPresenceBestEffort();
    closed_ = true;
    cameraModeEligible_ = false;
    eligibilitySettled_ = false;
    ++eligibilityGeneration_;
    ++waitGeneration_;
    cancelClaimPoll();
    if (presenceTimer_) presenceTimer_->cancel();
    presenceTimer_.reset();
    closing_ = releaseAllPeers(QStringLiteral("durable-camera-runtime-disposed"));
  }
  auto waiting = detail::awaitQuietly(*closing_);
  co_await std::move(waiting);
}

void DurableCameraLiveRuntime::dispose() { runDurableCameraStepDetached(close()); }

}  // namespace qf
