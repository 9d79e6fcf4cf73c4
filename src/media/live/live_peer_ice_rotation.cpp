// ICE rotation on a port whose relay lease is renewed during the session: a proposal is staged in
// the driver and acknowledged; the ready barrier switches the ICE generation and, when the
// generation brings new servers, restarts ICE with a fresh offer from the viewer. A port without
// rotation (the paired route) stays in generation 0 and never delivers these events.
#include "media/live/live_peer_controller.h"
#include "media/live/live_peer_controller_support.h"

namespace qf {

using live_peer_detail::throwLivePeer;

LiveIceRotationSignalingPort *LivePeerController::rotationPort() const {
  return dynamic_cast<LiveIceRotationSignalingPort *>(port_.get());
}

qint64 LivePeerController::portIceGeneration() const {
  const LiveIceRotationSignalingPort *rotating = rotationPort();
  return rotating ? rotating->currentIceGeneration() : 0;
}

bool LivePeerController::driverRotatesIce() const {
  return dynamic_cast<LiveIceRouteQualificationPeerDriver *>(driver_.get()) != nullptr &&
         dynamic_cast<LiveIceRestartPeerDriver *>(driver_.get()) != nullptr;
}

void LivePeerController::requireIceRotationDriver(LivePeerDriver *driver) const {
  if (!rotationPort()) return;
  if (!dynamic_cast<LiveIceRouteQualificationPeerDriver *>(driver) ||
      !dynamic_cast<LiveIceRestartPeerDriver *>(driver)) {
    throwLivePeer(LivePeerFailure::unsupported, "This device cannot rotate durable live relay credentials.");
  }
}

QCoro::Task<> LivePeerController::handleIceProposal(quint64 generation, LiveIceConfigurationProposalEvent proposal) {
  QPointer<LivePeerController> self(this);
  LiveIceRotationSignalingPort *rotating = rotationPort();
  if (!rotating || !driverRotatesIce() || pendingIceProposal_ || proposal.leaseRevision != proposal.iceGeneration ||
      proposal.iceGeneration != iceGeneration_ + 1) {
    throwLivePeer(LivePeerFailure::protocol, "The durable live ICE rotation proposal was invalid.");
  }
  auto *staging = dynamic_cast<LiveIceRouteQualificationPeerDriver *>(driver_.get());
  auto staged = staging->stageIceConfiguration(proposal.iceGeneration, proposal.iceServers);
  co_await std::move(staged);
  if (!self || !current(generation)) co_return;

  const quint64 proposalId = ++iceProposalSequence_;
  pendingIceProposal_ =
      PendingIceProposal{proposalId, proposal.leaseRevision, proposal.iceGeneration, proposal.requiresIceRestart()};
  bool acknowledged = true;
  try {
    auto acknowledging = rotating->acknowledgeIceConfiguration(std::move(proposal));
    co_await std::move(acknowledging);
  } catch (...) {
    acknowledged = false;
  }
  if (!self || acknowledged) co_return;
  if (pendingIceProposal_ && pendingIceProposal_->id == proposalId) pendingIceProposal_.reset();
  if (!current(generation)) co_return;
  throwLivePeer(LivePeerFailure::signaling, "The durable live ICE rotation could not be acknowledged.");
}

QCoro::Task<> LivePeerController::handleIceRotationReady(quint64 generation, LiveIceRotationReadyEvent ready) {
  QPointer<LivePeerController> self(this);
  LiveIceRotationSignalingPort *rotating = rotationPort();
  if (!pendingIceProposal_ || !rotating || !driverRotatesIce() ||
      ready.leaseRevision != pendingIceProposal_->leaseRevision ||
      ready.iceGeneration != pendingIceProposal_->iceGeneration ||
      ready.requiresIceRestart != pendingIceProposal_->requiresIceRestart ||
      ready.iceGeneration != rotating->currentIceGeneration()) {
    throwLivePeer(LivePeerFailure::protocol, "The durable live ICE rotation barrier was invalid.");
  }
  pendingIceProposal_.reset();
  iceGeneration_ = ready.iceGeneration;
  auto *restarting = dynamic_cast<LiveIceRestartPeerDriver *>(driver_.get());

  if (!ready.requiresIceRestart) {
    auto activating = restarting->activateIceGeneration(ready.iceGeneration, false);
    co_await std::move(activating);
    co_return;
  }

  if (!state_.role) throwLivePeer(LivePeerFailure::protocol, "The durable live ICE rotation had no active role.");
  const LivePeerRole role = *state_.role;
  // The new generation negotiates afresh: what the old one queued, saw or applied no longer counts.
  pendingLocalCandidates_.clear();
  pendingRemoteCandidates_.clear();
  remoteCandidateIdentities_.clear();
  localDescriptionPublished_ = false;
  appliedRemoteSdp_.reset();

  auto releasing = releaseTalkForTeardown();
  co_await std::move(releasing);
  if (!self || !current(generation)) co_return;
  LivePeerStateChange reconnecting;
  reconnecting.phase = LivePeerPhase::reconnecting;
  reconnecting.talkPhase = LiveTalkPhase::unavailable;
  publish(state_.copyWith(reconnecting));

  auto activating = restarting->activateIceGeneration(ready.iceGeneration, role == LivePeerRole::viewer);
  co_await std::move(activating);
  if (!self || !current(generation) || role != LivePeerRole::viewer) co_return;

  // The camera answers the new offer as the session's description: the applied one was forgotten.
  auto offering = offerAndPublish(generation, "The peer driver returned an invalid ICE restart offer.");
  co_await std::move(offering);
}

}  // namespace qf
