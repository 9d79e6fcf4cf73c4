#pragma once
// The live signalling port of one durable Space-camera session over one DurableLiveSignalingClient
// that it owns. It admits only the credential's session, binds it to the one peer device that
// announced itself with a matching "peer-ready", maps messages to and from the port's records with
// their ICE generation, turns lease renewals into ICE configuration proposals and acknowledges them
// for the controller, and records how the session ended. A renewal that comes before the peer is
// ready is held and proposed once it is, so a slow join never lets the lease lapse.
// UI thread only; close() before destroying it.
#include "core/async/shared_operation.h"
#include "live/contract/durable_live_terminal_disposition.h"
#include "live/contract/live_signaling_port.h"
#include "network/signaling/durable_live_signaling_client.h"
#include "pairing/live/network_live_signaling_adapter.h"

#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>

namespace qf {

// A relay's error message as the durable port reports it: its code and retryability, never its text.
class DurableLiveRelayError : public SignalingTransportException {
 public:
  DurableLiveRelayError(const QString &code, bool retryable)
      : SignalingTransportException(code.toStdString(), "The live signaling service reported an error.", retryable) {}
};

class DurableNetworkLiveSignalingAdapter final : public LiveSignalingPort,
                                                 public LiveIceRotationSignalingPort,
                                                 public DurableLiveTerminalDispositionSource {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kPeerReadyTimeout{30};

  // The adapter's fixed failures (adapter_stream_error, socket_closed, invalid_authentication_scope,
  // invalid_client_state, invalid_peer_scope, invalid_control_scope, invalid_pairing_purpose,
  // invalid_ice_rotation_scope, peer_unavailable).
  static SignalingTransportException failure(const char *code);
  static DurableLiveTerminalDisposition dispositionOf(std::exception_ptr error);

  explicit DurableNetworkLiveSignalingAdapter(std::unique_ptr<DurableLiveSignalingClient> client,
                                              LivePeerReadinessWait readinessWait = {});
  ~DurableNetworkLiveSignalingAdapter() override;

  QCoro::Task<void> connect(LivePeerRole role, QString sessionId) override;
  QCoro::Task<void> send(LiveSignalingMessage message) override;
  std::optional<LivePeerAuthorization> liveAuthorization() const override { return liveAuthorization_; }
  QCoro::Task<void> disconnect() override;
  QCoro::Task<void> close() override;
  LiveSignalingPortFeatures features() override { return {this}; }

  qint64 currentIceGeneration() const override { return client_->currentIceGeneration(); }
  QCoro::Task<void> acknowledgeIceConfiguration(LiveIceConfigurationProposalEvent proposal) override;
  std::optional<DurableLiveTerminalDisposition> terminalDisposition() const override { return disposition_; }
  bool endedByOtherSide() const override { return endedByOtherSide_; }

  LivePeerRole role() const { return role_; }
  bool isTerminal() const { return terminal_; }
  const std::optional<QString> &relaySessionId() const { return relaySessionId_; }
  std::string printed() const;

 private:
  static QCoro::Task<void> runConnect(QPointer<DurableNetworkLiveSignalingAdapter> self,
                                      SharedOperation<void> readiness);
  static QCoro::Task<void> runClose(QPointer<DurableNetworkLiveSignalingAdapter> self);

  bool isPendingReadiness(const SharedOperation<void> &readiness) const;
  bool ignoresEvents() const { return closed_ || !activeSessionId_ || terminal_; }
  void onClientState(const SignalingConnectionState &state);
  void onClientError(const SignalingTransportException &error);
  void onClientMessage(const std::shared_ptr<const SignalingMessage> &message);
  void onLeaseEvent(const DurableLiveLeaseEvent &event);
  void onPeerReady(const PeerReadyMessage &message);
  void deliverFromPeer(const SignalingMessage &message);
  bool acceptSender(const SignalingMessage &message);
  bool acceptControl(const SignalingMessage &message, PairingRole expected, const QString &sessionId);
  void completeReadinessIfPossible();
  void failPending(std::exception_ptr failure);
  void failClosed(std::exception_ptr failure);
  void clearScope();
  void report(LiveSignalingStatus status, std::exception_ptr error = nullptr, bool forced = false);
  void deliver(LiveSignalingPayload payload);

  std::unique_ptr<DurableLiveSignalingClient> client_;
  LivePeerRole role_;
  LivePeerReadinessWait readinessWait_;

  std::optional<QString> activeSessionId_;
  std::optional<LivePeerRole> activeRole_;
  bool transportReady_ = false;
  bool peerReady_ = false;
  bool connectAttempted_ = false;
  bool terminal_ = false;
  bool closed_ = false;
  std::optional<QString> relaySessionId_;
  std::optional<QString> peerDeviceId_;
  std::optional<LivePeerAuthorization> liveAuthorization_;
  std::optional<LiveSignalingStatus> lastStatus_;
  std::shared_ptr<const DurableLiveLeaseRenewal> pendingRenewal_;
  std::optional<LiveIceConfigurationProposalEvent> pendingProposal_;
  // A renewal that arrived while the peer was not ready yet, proposed once it is.
  std::optional<DurableLiveLeaseEvent> heldRenewal_;
  std::optional<DurableLiveTerminalDisposition> disposition_;
  bool endedByOtherSide_ = false;

  std::optional<SharedOperation<void>> readiness_;
  std::optional<SharedOperation<void>> pending_;
  quint64 pendingGeneration_ = 0;
  std::optional<SharedOperation<void>> closing_;
  QMetaObject::Connection stateSubscription_;
  QMetaObject::Connection messageSubscription_;
  QMetaObject::Connection errorSubscription_;
  QMetaObject::Connection leaseSubscription_;
};

}  // namespace qf
