/*
 * Moves a running session to its next ICE generation in two steps. A proposal is checked, staged
 * in the driver, remembered in pending_ and acknowledged; a ready event that matches it then sets
 * the new generation in the negotiation role and activates it in the driver. When a restart is
 * required, the exchanged descriptions are forgotten, talk is released and the viewer sends a new
 * offer. After a wait, the session is touched again only if this object still exists and the
 * session generation is still current.
 */
#include "media/live/live_peer_ice_rotation.h"

#include "media/live/live_peer_controller_support.h"

#include <QPointer>

namespace qf {

using live_peer_detail::throwLivePeer;

qint64 LivePeerIceRotation::portIceGeneration() const {
  const LiveIceRotationSignalingPort *rotating = core_.iceRotationPort();
  return rotating ? rotating->currentIceGeneration() : 0;
}

void LivePeerIceRotation::requireDriver(const LivePeerDriverFeatures &features) const {
  if (core_.iceRotationPort() && !features.rotatesIce()) {
    throwLivePeer(LivePeerFailure::unsupported, "This device cannot rotate durable live relay credentials.");
  }
}

QCoro::Task<> LivePeerIceRotation::handleProposal(quint64 generation, LiveIceConfigurationProposalEvent proposal) {
  QPointer<LivePeerIceRotation> self(this);
  LiveIceRotationSignalingPort *rotating = core_.iceRotationPort();
  const LivePeerDriverFeatures &features = core_.driverFeatures();
  // Generations advance by one and the lease revision must equal the generation: a session in
  // generation 3 accepts 4 with lease revision 4, while a repeated 3 or a skipped 5 throws.
  if (!rotating || !features.rotatesIce() || pending_ || proposal.leaseRevision != proposal.iceGeneration ||
      proposal.iceGeneration != negotiation_.iceGeneration() + 1) {
    throwLivePeer(LivePeerFailure::protocol, "The durable live ICE rotation proposal was invalid.");
  }
  auto staged = features.iceRouteQualification->stageIceConfiguration(proposal.iceGeneration, proposal.iceServers);
  co_await std::move(staged);
  if (!self || !core_.current(generation)) co_return;

  const quint64 proposalId = ++proposalSequence_;
  // Recorded before the acknowledgement is awaited, so a ready event handled during that wait
  // finds it, and before the proposal is moved from.
  pending_ = PendingProposal{proposalId, proposal.leaseRevision, proposal.iceGeneration, proposal.requiresIceRestart()};
  bool acknowledged = true;
  try {
    auto acknowledging = rotating->acknowledgeIceConfiguration(std::move(proposal));
    co_await std::move(acknowledging);
  } catch (...) {
    acknowledged = false;
  }
  if (!self || acknowledged) co_return;
  // The id keeps a late failure from erasing a newer proposal that took this one's place during
  // the wait.
  if (pending_ && pending_->id == proposalId) pending_.reset();
  if (!core_.current(generation)) co_return;
  throwLivePeer(LivePeerFailure::signaling, "The durable live ICE rotation could not be acknowledged.");
}

QCoro::Task<> LivePeerIceRotation::handleReady(quint64 generation, LiveIceRotationReadyEvent ready) {
  QPointer<LivePeerIceRotation> self(this);
  LiveIceRotationSignalingPort *rotating = core_.iceRotationPort();
  LiveIceRestartPeerDriver *restarting = core_.driverFeatures().iceRestart;
  if (!pending_ || !rotating || !core_.driverFeatures().rotatesIce() ||
      ready.leaseRevision != pending_->leaseRevision || ready.iceGeneration != pending_->iceGeneration ||
      ready.requiresIceRestart != pending_->requiresIceRestart ||
      ready.iceGeneration != rotating->currentIceGeneration()) {
    throwLivePeer(LivePeerFailure::protocol, "The durable live ICE rotation barrier was invalid.");
  }
  pending_.reset();
  // Set before the driver activates the generation, because candidates are compared with this
  // value: local ones from another generation are dropped and remote ones throw.
  negotiation_.setIceGeneration(ready.iceGeneration);

  if (!ready.requiresIceRestart) {
    auto activating = restarting->activateIceGeneration(ready.iceGeneration, false);
    co_await std::move(activating);
    co_return;
  }

  if (!core_.state().role)
    throwLivePeer(LivePeerFailure::protocol, "The durable live ICE rotation had no active role.");
  const LivePeerRole role = *core_.state().role;
  // Without this, the answer to the restart offer would be refused as a renegotiation, since a
  // remote description was already applied.
  negotiation_.resetForIceRestart();

  auto releasing = talk_.releaseForTeardown();
  co_await std::move(releasing);
  if (!self || !core_.current(generation)) co_return;
  LivePeerStateChange reconnecting;
  reconnecting.phase = LivePeerPhase::reconnecting;
  reconnecting.talkPhase = LiveTalkPhase::unavailable;
  core_.change(reconnecting);

  // The camera passes false and returns below; its part continues when the viewer's offer reaches
  // handleRemoteDescription.
  auto activating = restarting->activateIceGeneration(ready.iceGeneration, role == LivePeerRole::viewer);
  co_await std::move(activating);
  if (!self || !core_.current(generation) || role != LivePeerRole::viewer) co_return;

  // The camera answers the new offer as the session's description: the applied one was forgotten.
  auto offering = negotiation_.offerAndPublish(generation, "The peer driver returned an invalid ICE restart offer.");
  co_await std::move(offering);
}

}  // namespace qf
