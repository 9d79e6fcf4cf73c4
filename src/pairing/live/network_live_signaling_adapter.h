#pragma once
// The live signalling port of a session between the two devices of a confirmed live pair, over one
// paired SignalingClient that it owns. It waits until the relay reports the other device ("peer-ready"
// with a relay session id), delivers only messages whose origin is the other device of the pair (and,
// for camera control, the right side and relay session), turns the client's states and errors into
// port statuses, and fails the scope closed on any non-retryable problem. A viewer waits 30 s for its
// camera; a camera waits for its viewer at most 900 s and never past its credential's expiry, counted
// from the adapter's first connect. Server texts never reach the events: a relay error message becomes
// a transport error with a fixed text. UI thread only; close() before destroying it.
#include "core/async/shared_operation.h"
#include "core/monotonic_clock.h"
#include "domain/pairing/pair_credential.h"
#include "network/signaling/signaling_client.h"
#include "live/contract/live_signaling_port.h"

#include <QFuture>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

// Waits until `settled` completes or `bound` has passed; true when the time ran out first.
using LivePeerReadinessWait = std::function<QCoro::Task<bool>(QFuture<void> settled, std::chrono::milliseconds bound)>;

struct NetworkLiveSignalingAdapterOptions {
  // The system's clocks and a timer unless given; tests drive time through them.
  UtcClock utcNow;
  const MonotonicClock *monotonicClock = nullptr;
  LivePeerReadinessWait readinessWait;
};

class NetworkLiveSignalingAdapter final : public LiveSignalingPort {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kViewerPeerWait{30};
  static constexpr std::chrono::seconds kCameraPeerWait{900};

  // The refusals this port raises or reports (all SignalingTransportException).
  static SignalingTransportException credentialExpired();
  static SignalingTransportException peerUnavailable();
  static SignalingTransportException invalidPeerOrigin();
  static SignalingTransportException invalidRelaySession();
  static SignalingTransportException invalidControlOrigin();
  static SignalingTransportException invalidPairingPurpose();
  // A relay's error message as this port reports it: its code and retryability, never its text.
  static SignalingTransportException relayError(const QString &code, bool retryable);

  // std::invalid_argument "The signaling client and live adapter credential identities differ." when
  // the client was built for another pair, device, role or purpose.
  NetworkLiveSignalingAdapter(std::unique_ptr<SignalingClient> client, PairCredential credential,
                              NetworkLiveSignalingAdapterOptions options = {});
  ~NetworkLiveSignalingAdapter() override;

  QCoro::Task<void> connect(LivePeerRole role, QString sessionId) override;
  QCoro::Task<void> send(LiveSignalingMessage message) override;
  std::optional<LivePeerAuthorization> liveAuthorization() const override;
  QCoro::Task<void> disconnect() override;
  QCoro::Task<void> close() override;

  LivePeerRole role() const { return role_; }
  // The relay session id of the last peer-ready while the peer is ready.
  std::optional<QString> relaySessionId() const { return relaySessionId_; }

 private:
  static QCoro::Task<void> runReadinessWait(QPointer<NetworkLiveSignalingAdapter> self, SharedOperation<void> readiness,
                                            std::chrono::milliseconds wait);
  static QCoro::Task<void> startTransport(QPointer<NetworkLiveSignalingAdapter> self, SharedOperation<void> readiness);
  static QCoro::Task<void> runClose(QPointer<NetworkLiveSignalingAdapter> self);

  std::chrono::milliseconds cameraWaitRemaining();
  bool isPendingReadiness(const SharedOperation<void> &readiness) const;
  void onClientState(const SignalingConnectionState &state);
  void onClientError(const SignalingTransportException &error);
  void onClientMessage(const std::shared_ptr<const SignalingMessage> &message);
  // The origin of a relayed message must be the other device; else the scope fails closed.
  bool acceptFromPeer(const SignalingMessage &message);
  bool acceptControl(const SignalingMessage &message, LivePeerRole sender, const QString &sessionId);
  void transportDown();
  void completeReadinessIfPossible();
  void markReady();
  void failPending(std::exception_ptr failure);
  void failClosed(std::exception_ptr failure);
  void clearScope();
  void report(LiveSignalingStatus status, std::exception_ptr error = nullptr, bool forced = false);
  void deliver(LiveSignalingPayload payload, LivePeerRole sender);

  std::unique_ptr<SignalingClient> client_;
  PairCredential credential_;
  LivePeerRole role_;
  UtcClock utcNow_;
  const MonotonicClock *monotonic_;
  LivePeerReadinessWait readinessWait_;

  // The active scope.
  std::optional<QString> sessionId_;
  std::optional<LivePeerRole> scopeRole_;
  bool transportConnected_ = false;
  bool peerReady_ = false;
  bool hasBeenReady_ = false;
  bool failed_ = false;
  std::optional<QString> relaySessionId_;
  // The other device as its first relayed message named it; every later one must name it too.
  std::optional<QString> peerDeviceId_;
  std::optional<LiveSignalingStatus> lastStatus_;

  // The pending connect: the readiness signal it waits on and the operation its callers share.
  std::optional<SharedOperation<void>> readiness_;
  std::optional<SharedOperation<void>> pending_;
  quint64 pendingGeneration_ = 0;

  // Fixed on first use for the life of the adapter.
  std::optional<Micros> cameraBudgetStartedAt_;
  Micros cameraBudgetInitial_{0};

  bool closed_ = false;
  std::optional<SharedOperation<void>> closing_;
  QMetaObject::Connection stateSubscription_;
  QMetaObject::Connection messageSubscription_;
  QMetaObject::Connection errorSubscription_;
};

}  // namespace qf
