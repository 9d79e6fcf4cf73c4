#pragma once
// Carries the signalling of exactly one durable live session between a viewer and a Space camera over
// one secure WebSocket at "/v1/live-signaling", authorised by the one-use live-session credential as a
// bearer token. It accepts the server's "authenticated" only for the credential's exact scope, keeps
// the lease with in-band renewals ("lease-renewed", "lease-renewal-ack", "ice-rotation-ready"), pings
// every 20 s, and never reconnects: every ending is terminal and the token is dropped with it. Signals
// are delivered synchronously; a terminal error is emitted before the disconnected state.
// UI thread only; dispose() before destroying it.
#include "core/async/shared_operation.h"
#include "core/monotonic_clock.h"
#include "core/secret_bytes.h"
#include "network/signaling/durable_live_frames.h"
#include "network/signaling/signaling_client.h"
#include "network/spaces/live_session_credentials.h"

#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

struct DurableLiveSignalingCollaborators {
  SignalingSocketFactory socketFactory = defaultNativeSignalingSocketFactory;
  std::shared_ptr<SignalingScheduler> scheduler = std::make_shared<TimerSignalingScheduler>();
  // The system clocks unless given.
  const MonotonicClock *monotonicClock = nullptr;
  std::function<qint64()> utcNowEpochMs;
};

class DurableLiveSignalingClient : public QObject {
  Q_OBJECT

 public:
  using Collaborators = DurableLiveSignalingCollaborators;

  static constexpr std::chrono::seconds kAuthenticationWait{8};
  static constexpr std::chrono::seconds kHeartbeatInterval{20};
  static constexpr std::chrono::seconds kHeartbeatReplyWait{8};
  static constexpr std::chrono::seconds kConnectTimeout{12};

  // Throw at once on an invalid origin, audience, identifier, token, permission set or lease generation.
  static std::unique_ptr<DurableLiveSignalingClient> viewer(bool allowInsecureLoopback, const QUrl &serverOrigin,
                                                            const ControlPlaneViewerLiveSessionCredential &credential,
                                                            Collaborators collaborators = {});
  static std::unique_ptr<DurableLiveSignalingClient> camera(bool allowInsecureLoopback, const QUrl &serverOrigin,
                                                            const ControlPlaneCameraLiveSessionCredential &credential,
                                                            Collaborators collaborators = {});
  ~DurableLiveSignalingClient() override;

  // Completes once "authenticated" has been accepted; concurrent calls share one attempt.
  QCoro::Task<void> connect();
  QCoro::Task<void> send(const SignalingMessage &message);
  // Sends "lease-renewal-ack" for the pending renewal (the very object the lease event carried).
  QCoro::Task<void> acknowledgeLeaseRenewal(std::shared_ptr<const DurableLiveLeaseRenewal> renewal);
  QCoro::Task<void> disconnect();
  QCoro::Task<void> dispose();

  const QString &sessionId() const { return sessionId_; }
  PairingRole role() const { return role_; }
  const SignalingPermissionClaims &claims() const { return claims_; }
  const ViewerLiveMediaPolicy &mediaPolicy() const { return mediaPolicy_; }
  const SignalingConnectionState &state() const { return state_; }
  const std::optional<DurableLiveAuthorization> &authorization() const { return authorization_; }
  qint64 currentIceGeneration() const { return currentIceGeneration_; }
  qint64 currentLeaseRevision() const { return currentLeaseRevision_; }
  bool isTerminated() const { return terminated_; }
  // The socket request of the next attempt; "credential_already_consumed" once the token is gone.
  SignalingSocketRequest socketRequest() const;
  std::string printed() const;

  // The client's fixed failures.
  static SignalingTransportException failure(const char *code);

 signals:
  void stateChanged(const qf::SignalingConnectionState &state);
  void messageReceived(const std::shared_ptr<const qf::SignalingMessage> &message);
  void errorOccurred(const qf::SignalingTransportException &error);
  void leaseEventOccurred(const qf::DurableLiveLeaseEvent &event);

 private:
  struct Scope {
    QString sessionId;
    QString deviceKeyId;
    SecretBytes token;
    QString audience;
    ControlPlaneCameraPermissions permissions;
    ViewerLiveMediaPolicy mediaPolicy;
    qint64 expiresAtEpochMs;
    qint64 leaseRevision;
    qint64 iceGeneration;
  };
  DurableLiveSignalingClient(PairingRole role, bool allowInsecureLoopback, const QUrl &origin, Scope scope,
                             Collaborators collaborators);

  QCoro::Task<void> runAttempt(quint64 generation);
  void onFrame(quint64 generation, const SignalingFrame &frame);
  void onAuthenticated(quint64 generation, DurableLiveAuthorization authorization);
  void onLeaseRenewed(quint64 generation, std::shared_ptr<const DurableLiveLeaseRenewal> renewal);
  void onRotationReady(quint64 generation, const durable_live_frames::IceRotationReady &ready);
  void onMessage(quint64 generation, std::shared_ptr<const SignalingMessage> message);
  void terminate(quint64 generation, const SignalingTransportException &error, int closeCode);
  void protocolFailure(quint64 generation, const std::string &code);
  std::unique_ptr<SignalingSocket> detach();
  void dropSecrets();
  void armLeaseDeadline(Micros lifetime, Micros observedAt);
  void heartbeatTick();
  bool write(quint64 generation, const QString &text);
  void closeQuietly(std::unique_ptr<SignalingSocket> socket, int code, const QString &reason);
  void publish(SignalingConnectionPhase phase);
  bool isConnectedNow() const;

  PairingRole role_;
  QUrl origin_;
  QString sessionId_;
  QString deviceKeyId_;
  SecretBytes token_;
  SignalingPermissionClaims claims_;
  ViewerLiveMediaPolicy mediaPolicy_;
  qint64 expiresAtEpochMs_;
  qint64 initialLeaseRevision_;
  Collaborators collaborators_;
  const MonotonicClock *monotonic_;

  SignalingConnectionState state_;
  bool consumed_ = false;
  bool terminated_ = false;
  bool disposed_ = false;
  quint64 connectionGeneration_ = 0;
  qint64 currentLeaseRevision_;
  qint64 currentIceGeneration_;
  std::optional<DurableLiveAuthorization> authorization_;
  std::shared_ptr<const DurableLiveLeaseRenewal> pendingRenewal_;
  bool renewalAcknowledged_ = false;
  quint64 heartbeatCounter_ = 0;
  std::optional<QString> pendingHeartbeatNonce_;
  std::unique_ptr<SignalingSocket> socket_;
  std::unique_ptr<SignalingScheduledTask> authenticationTimer_;
  std::unique_ptr<SignalingScheduledTask> leaseDeadline_;
  std::unique_ptr<SignalingScheduledTask> heartbeatTask_;
  std::unique_ptr<SignalingScheduledTask> heartbeatDeadline_;
  std::optional<SharedOperation<void>> completer_;
  std::optional<SharedOperation<void>> operation_;
  std::vector<std::shared_ptr<SignalingSocket>> closing_;
};

}  // namespace qf
