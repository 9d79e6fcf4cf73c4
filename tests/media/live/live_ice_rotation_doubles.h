#pragma once
// A scripted port that renews its relay lease (it proposes and commits ICE generations on the
// test's word) and a scripted driver that stages and activates them, for the controller's ICE
// rotation tests. Each records what the controller asked. UI thread only.
#include "live_peer_test_doubles.h"

namespace qf::testing {

class RotatingLivePort final : public ScriptedLivePort, public LiveIceRotationSignalingPort {
 public:
  qint64 generation = 0;
  std::exception_ptr acknowledgeFailure;
  std::vector<LiveIceConfigurationProposalEvent> acknowledged;

  LiveSignalingPortFeatures features() override { return {.iceRotation = this}; }
  qint64 currentIceGeneration() const override { return generation; }
  QCoro::Task<void> acknowledgeIceConfiguration(LiveIceConfigurationProposalEvent proposal) override {
    acknowledged.push_back(proposal);
    if (acknowledgeFailure) std::rethrow_exception(acknowledgeFailure);
    co_return;
  }

  void propose(qint64 revision, qint64 iceGeneration, QuillfenceIceServerList servers) {
    emit eventOccurred(
        LiveSignalingEvent{LiveIceConfigurationProposalEvent{revision, iceGeneration, std::move(servers)}});
  }
  // Commits the generation as the relay does, then delivers the barrier.
  void commit(qint64 revision, qint64 iceGeneration, bool restart) {
    generation = iceGeneration;
    emit eventOccurred(LiveSignalingEvent{LiveIceRotationReadyEvent{revision, iceGeneration, restart}});
  }
};

class RotatingLiveDriver final : public ScriptedLiveDriver,
                                 public LiveIceRouteQualificationPeerDriver,
                                 public LiveIceRestartPeerDriver {
 public:
  RotatingLiveDriver(std::shared_ptr<LiveDriverRecord> record, std::exception_ptr stageFailure)
      : ScriptedLiveDriver(record), record_(std::move(record)), stageFailure_(std::move(stageFailure)) {}

  // Every offer after the first is a new one, as an ICE restart offer is.
  QCoro::Task<LiveSessionDescription> createOffer() override {
    record_->calls << QStringLiteral("createOffer");
    LiveSessionDescription made{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0};
    if (offers_++ > 0) made.sdp += QStringLiteral(" restart %1").arg(offers_ - 1);
    co_return made;
  }
  LivePeerDriverFeatures features() override {
    LivePeerDriverFeatures features = ScriptedLiveDriver::features();
    features.iceRouteQualification = this;
    features.iceRestart = this;
    return features;
  }
  QCoro::Task<> stageIceConfiguration(qint64 iceGeneration, QuillfenceIceServerList servers) override {
    record_->calls << QStringLiteral("stage:%1:%2").arg(iceGeneration).arg(servers.size());
    if (stageFailure_) std::rethrow_exception(stageFailure_);
    co_return;
  }
  QCoro::Task<> activateIceGeneration(qint64 iceGeneration, bool restart) override {
    record_->calls << QStringLiteral("activate:%1:%2").arg(iceGeneration).arg(restart ? "restart" : "keep");
    co_return;
  }

 private:
  std::shared_ptr<LiveDriverRecord> record_;
  std::exception_ptr stageFailure_;
  int offers_ = 0;
};

}  // namespace qf::testing
