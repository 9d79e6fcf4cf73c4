#pragma once
// The ICE rotation role of the live peer controller, on a port whose relay lease is renewed during
// the session (the durable port): a proposal is staged in the driver and acknowledged; the ready
// barrier switches the ICE generation and, when the generation brings new servers, restarts ICE
// with a fresh offer from the viewer that the camera answers. A port without rotation (the paired
// route) stays in generation 0 and never delivers these events. UI thread only.
#include "media/live/live_peer_negotiation.h"
#include "media/live/live_peer_session_core.h"
#include "media/live/live_peer_talk.h"

#include <QObject>

#include <QCoroTask>

#include <optional>

namespace qf {

class LivePeerIceRotation : public QObject {
 public:
  LivePeerIceRotation(LivePeerSessionCore &core, LivePeerNegotiation &negotiation, LivePeerTalk &talk)
      : core_(core), negotiation_(negotiation), talk_(talk) {}

  // The generation a session starts in: the port's current one on the durable port, else 0.
  qint64 portIceGeneration() const;
  // On the durable port a driver without both rotation interfaces cannot serve the session.
  void requireDriver(const LivePeerDriverFeatures &features) const;
  void dropPendingProposal() { pending_.reset(); }

  QCoro::Task<> handleProposal(quint64 generation, LiveIceConfigurationProposalEvent proposal);
  QCoro::Task<> handleReady(quint64 generation, LiveIceRotationReadyEvent ready);

 private:
  // The proposal staged and acknowledged, awaiting its ready barrier; the id tells a later one apart.
  struct PendingProposal {
    quint64 id = 0;
    qint64 leaseRevision = 0;
    qint64 iceGeneration = 0;
    bool requiresIceRestart = false;
  };

  LivePeerSessionCore &core_;
  LivePeerNegotiation &negotiation_;
  LivePeerTalk &talk_;
  std::optional<PendingProposal> pending_;
  quint64 proposalSequence_ = 0;
};

}  // namespace qf
