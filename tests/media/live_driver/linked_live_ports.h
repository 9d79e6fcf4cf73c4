#pragma once
// Two signalling ports joined in process, standing in for the relay between a camera and a viewer:
// connect completes once both sides have joined the same session, each send reaches the other side
// on a later turn of the event loop (as from a socket), and the test can cut one side off as a
// relay that lost it would. UI thread only.
#include "core/async/shared_operation.h"
#include "live/contract/live_signaling_port.h"

#include <QPointer>
#include <QTimer>

#include <map>
#include <memory>

namespace qf::testing {

class LinkedLivePort;

struct LinkedLiveRelay {
  LivePeerAuthorization authorization = LivePeerAuthorization::allGranted();
  // Drops every candidate that is not relayed, so media can flow only through the TURN relay.
  bool relayOnly = false;
  std::map<LivePeerRole, QPointer<LinkedLivePort>> ports;
  int delivered = 0;
};

class LinkedLivePort : public LiveSignalingPort {
 public:
  LinkedLivePort(std::shared_ptr<LinkedLiveRelay> relay, LivePeerRole side) : relay_(std::move(relay)), side_(side) {
    relay_->ports[side_] = this;
  }

  static std::pair<std::unique_ptr<LinkedLivePort>, std::unique_ptr<LinkedLivePort>> pair(
      const std::shared_ptr<LinkedLiveRelay> &relay) {
    return {std::make_unique<LinkedLivePort>(relay, LivePeerRole::camera),
            std::make_unique<LinkedLivePort>(relay, LivePeerRole::viewer)};
  }

  QCoro::Task<void> connect(LivePeerRole role, QString sessionId) override {
    if (role != side_ || closed_) throw LiveSignalingStateError("The live signalling port cannot join this scope.");
    sessionId_ = sessionId;
    if (!ready_ || ready_->isSettled()) ready_.emplace();
    SharedOperation<> waiting = *ready_;
    if (LinkedLivePort *peer = other(); peer && peer->sessionId_ == sessionId_ && peer->ready_) {
      peer->ready_->succeed();
      ready_->succeed();
    }
    auto joined = waiting.result();
    co_await std::move(joined);
  }

  QCoro::Task<void> send(LiveSignalingMessage message) override {
    if (!joined()) throw std::runtime_error("The live signalling port is not connected.");
    if (const auto *ice = std::get_if<LiveIceMessage>(&message.payload);
        ice && relay_->relayOnly && !ice->candidate.candidate.contains(QLatin1String(" typ relay"))) {
      co_return;
    }
    QPointer<LinkedLivePort> peer = other();
    std::shared_ptr<LinkedLiveRelay> relay = relay_;
    QTimer::singleShot(0, [peer, relay, message] {
      if (!peer || !peer->joined() || peer->sessionId_ != message.sessionId) return;
      ++relay->delivered;
      emit peer->eventOccurred(LiveSignalingEvent{LiveSignalingMessageEvent{message}});
    });
    co_return;
  }

  std::optional<LivePeerAuthorization> liveAuthorization() const override {
    if (!joined()) return std::nullopt;
    return relay_->authorization;
  }

  QCoro::Task<void> disconnect() override {
    sessionId_.clear();
    ready_.reset();
    co_return;
  }

  QCoro::Task<void> close() override {
    if (!closed_) {
      closed_ = true;
      sessionId_.clear();
      ready_.reset();
      emit eventsClosed();
    }
    co_return;
  }

  // The relay lost this side's peer: this side hears the given status.
  void losePeer(LiveSignalingStatus status) {
    emit eventOccurred(LiveSignalingEvent{LiveSignalingStatusEvent{status, nullptr}});
  }

 private:
  bool joined() const { return !closed_ && ready_ && ready_->succeeded(); }
  LinkedLivePort *other() const {
    auto it = relay_->ports.find(side_ == LivePeerRole::camera ? LivePeerRole::viewer : LivePeerRole::camera);
    return it == relay_->ports.end() ? nullptr : it->second.data();
  }

  std::shared_ptr<LinkedLiveRelay> relay_;
  LivePeerRole side_;
  QString sessionId_;
  std::optional<SharedOperation<>> ready_;
  bool closed_ = false;
};

}  // namespace qf::testing
