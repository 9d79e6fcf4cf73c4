#pragma once
// What the roles of one live peer controller share: the published state, the session generation
// with the disposed and ending flags, the signalling port and the current driver with the features
// each offers, the session's authorization, the negotiation gate, the construction options and the
// ordered send queue. It decides nothing about a session itself. UI thread only.
#include "core/async/shared_operation.h"
#include "live/contract/live_signaling_port.h"
#include "media/live/live_peer_driver.h"
#include "media/live/live_peer_options.h"
#include "media/live/live_peer_state.h"

#include <QObject>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

// How a session ends, which the controller owns and its roles call.
class LivePeerSessionEnding {
 public:
  virtual ~LivePeerSessionEnding() = default;
  // Fails the session of `generation` unless it moved on, the controller was disposed or the session
  // is already ending.
  virtual QCoro::Task<> failSession(quint64 generation, std::exception_ptr error, LivePeerFailure failure) = 0;
  // The peer hung up, saying why when its hang-up message did.
  virtual QCoro::Task<> endFromRemote(std::optional<QString> reason) = 0;
};

class LivePeerSessionCore : public QObject {
 public:
  LivePeerSessionCore(std::unique_ptr<LiveSignalingPort> port, LivePeerControllerOptions options,
                      std::function<void()> onStateChanged);

  const LivePeerState &state() const { return state_; }
  // Replaces the state and notifies, unless disposed or unchanged.
  void publish(LivePeerState next);
  void change(const LivePeerStateChange &change) { publish(state_.copyWith(change)); }

  bool disposed() const { return disposed_; }
  void markDisposed() { disposed_ = true; }
  bool ending() const { return ending_; }
  void setEnding(bool ending) { ending_ = ending; }
  quint64 generation() const { return generation_; }
  quint64 advanceGeneration() { return ++generation_; }
  bool current(quint64 generation) const { return !disposed_ && generation == generation_; }

  const LivePeerControllerOptions &options() const { return options_; }
  const LivePeerAuthorization &authorization() const { return authorization_; }
  void setAuthorization(const LivePeerAuthorization &authorization) { authorization_ = authorization; }

  // None once the controller's teardown has taken the port.
  LiveSignalingPort *port() const { return port_.get(); }
  LiveIceRotationSignalingPort *iceRotationPort() const { return port_ ? portFeatures_.iceRotation : nullptr; }
  std::unique_ptr<LiveSignalingPort> takePort() { return std::move(port_); }

  LivePeerDriver *driver() const { return driver_.get(); }
  // Empty without a driver.
  const LivePeerDriverFeatures &driverFeatures() const { return driverFeatures_; }
  void adoptDriver(std::unique_ptr<LivePeerDriver> driver);
  std::unique_ptr<LivePeerDriver> releaseDriver();

  // Opened once the session's driver is initialised, or when the session is cleaned up; queued events
  // and camera video operations wait for it.
  const std::optional<SharedOperation<>> &negotiationGate() const { return negotiationGate_; }
  void closeNegotiationGate() { negotiationGate_.emplace(); }
  void openNegotiationGate();
  void dropNegotiationGate();

  // The message of this session (its id and role) carrying `payload`.
  LiveSignalingMessage messageOf(LiveSignalingPayload payload) const;
  // Sends once the previous send of the queue has ended, whatever its outcome; `beforeSend` runs at the
  // message's turn and refuses it by throwing.
  SharedOperation<> queueSend(LiveSignalingMessage message, std::function<void()> beforeSend = {});
  void resetSendQueue() { sendTail_.reset(); }

 private:
  std::unique_ptr<LiveSignalingPort> port_;
  LiveSignalingPortFeatures portFeatures_;
  LivePeerControllerOptions options_;
  std::function<void()> onStateChanged_;
  LivePeerState state_;
  bool disposed_ = false;
  bool ending_ = false;
  quint64 generation_ = 0;
  LivePeerAuthorization authorization_ = LivePeerAuthorization::allGranted();
  std::unique_ptr<LivePeerDriver> driver_;
  LivePeerDriverFeatures driverFeatures_;
  std::optional<SharedOperation<>> negotiationGate_;
  std::optional<SharedOperation<>> sendTail_;
};

}  // namespace qf
