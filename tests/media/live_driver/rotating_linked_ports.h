#pragma once
// Linked signalling ports whose shared relay lease the test renews, as the durable route's relay
// renews it: each side gets its own proposal, and once both sides acknowledged it the lease commits
// the next ICE generation and both hear the ready barrier on a later turn of the event loop.
// UI thread only.
#include "linked_live_ports.h"

#include <set>

namespace qf::testing {

class RotatingLinkedLivePort;

struct LinkedIceLease {
  qint64 generation = 0;
  std::optional<qint64> pendingGeneration;
  bool pendingRestart = false;
  std::set<LivePeerRole> acknowledged;
  // Ready barriers delivered to both sides; a relay renews again only after that.
  int readiesDelivered = 0;
  std::map<LivePeerRole, QPointer<RotatingLinkedLivePort>> ports;
};

class RotatingLinkedLivePort final : public LinkedLivePort, public LiveIceRotationSignalingPort {
 public:
  RotatingLinkedLivePort(std::shared_ptr<LinkedLiveRelay> relay, std::shared_ptr<LinkedIceLease> lease,
                         LivePeerRole side)
      : LinkedLivePort(std::move(relay), side), lease_(std::move(lease)), side_(side) {
    lease_->ports[side_] = this;
  }

  static std::pair<std::unique_ptr<RotatingLinkedLivePort>, std::unique_ptr<RotatingLinkedLivePort>> pair(
      const std::shared_ptr<LinkedLiveRelay> &relay, const std::shared_ptr<LinkedIceLease> &lease) {
    return {std::make_unique<RotatingLinkedLivePort>(relay, lease, LivePeerRole::camera),
            std::make_unique<RotatingLinkedLivePort>(relay, lease, LivePeerRole::viewer)};
  }

  // Renews the lease: proposes the next generation to both sides, each with its own servers.
  static void renew(const std::shared_ptr<LinkedIceLease> &lease, const QuillfenceIceServerList &cameraServers,
                    const QuillfenceIceServerList &viewerServers) {
    const qint64 next = lease->generation + 1;
    lease->pendingGeneration = next;
    lease->pendingRestart = !cameraServers.empty() || !viewerServers.empty();
    lease->acknowledged.clear();
    for (const auto &[role, port] : lease->ports) {
      if (!port) continue;
      emit port->eventOccurred(LiveSignalingEvent{
          LiveIceConfigurationProposalEvent{next, next, role == LivePeerRole::camera ? cameraServers : viewerServers}});
    }
  }

  LiveSignalingPortFeatures features() override { return {.iceRotation = this}; }
  qint64 currentIceGeneration() const override { return lease_->generation; }

  QCoro::Task<void> acknowledgeIceConfiguration(LiveIceConfigurationProposalEvent proposal) override {
    if (!lease_->pendingGeneration || proposal.iceGeneration != *lease_->pendingGeneration) {
      throw LiveSignalingStateError("The durable ICE proposal is no longer current.");
    }
    lease_->acknowledged.insert(side_);
    if (lease_->acknowledged.size() < 2) co_return;
    lease_->generation = *lease_->pendingGeneration;
    lease_->pendingGeneration.reset();
    const LiveIceRotationReadyEvent ready{lease_->generation, lease_->generation, lease_->pendingRestart};
    std::shared_ptr<LinkedIceLease> lease = lease_;
    QTimer::singleShot(0, [lease, ready] {
      for (const auto &[role, port] : lease->ports) {
        if (port) emit port->eventOccurred(LiveSignalingEvent{ready});
      }
      ++lease->readiesDelivered;
    });
  }

 private:
  std::shared_ptr<LinkedIceLease> lease_;
  LivePeerRole side_;
};

}  // namespace qf::testing
