/*
 * Runs a paired live session over one signalling client: it ties the session to the credential's
 * pair and role, waits for the peer, and turns client signals into live events. connect() starts
 * the transport and waits on a shared readiness operation, which succeeds once the transport is
 * connected and a valid peer-ready has arrived. Client states, errors and messages update the same
 * few flags, and those flags gate sending and authorization. A fatal failure ends the scope and
 * stops the client, after which a new connect() may start afresh; close() is final.
 */
#include "pairing/live/network_live_signaling_adapter.h"

#include "pairing/live/live_camera_control_wire.h"
#include "pairing/live/live_signaling_outbound.h"

#include <QPointer>

namespace qf {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
namespace wire = live_camera_control_wire;

constexpr char kClosed[] = "The live signaling adapter is closed.";
constexpr char kScopeMismatch[] = "The live signaling scope does not match the authenticated credential.";
constexpr char kNoSession[] = "No live signaling session is active.";
constexpr char kOtherScope[] = "The outbound live signaling message has a different scope.";
constexpr char kPeerNotReady[] = "The paired signaling peer is not ready.";
constexpr char kControlRole[] = "The authenticated role cannot send this camera-control message.";
constexpr char kNoRelaySession[] = "No authenticated relay session is active.";
constexpr char kEndedBeforeReady[] = "The signaling connection ended before the peer was ready.";
constexpr char kClientClosedBeforeReady[] = "The signaling client closed before the peer was ready.";
constexpr char kDisconnectedBeforeReady[] = "Live signaling was disconnected before the peer was ready.";
constexpr char kClosedBeforeReady[] = "Live signaling was closed before the peer was ready.";

// Thrown from plain functions: GCC 12 miscompiles a throw of a temporary with members inside a
// coroutine body.
[[noreturn]] void throwLiveState(const char *message) { throw LiveSignalingStateError(message); }
[[noreturn]] void throwLiveTransport(const SignalingTransportException &error) { throw error; }

// Wraps the error without throwing it, for handing to a readiness operation that a waiting
// connect() will rethrow.
std::exception_ptr liveStateFailure(const char *message) {
  return std::make_exception_ptr(LiveSignalingStateError(message));
}

// Any role other than camera maps to viewer.
LivePeerRole liveRoleOf(PairingRole role) {
  return role == PairingRole::camera ? LivePeerRole::camera : LivePeerRole::viewer;
}

bool isPairingPurposeMessage(SignalingMessageType type) {
  using T = SignalingMessageType;
  switch (type) {
    case T::cameraEnrollmentRequest:
    case T::cameraEnrollmentReceipt:
    case T::cameraEnrollmentAck:
    case T::cameraEnrollmentCommit:
    case T::accountDeviceTransferRequest:
    case T::accountDeviceTransferReceipt:
    case T::accountDeviceTransferAck:
    case T::accountDeviceTransferCommit: return true;
    default: return false;
  }
}

// The default wait, used when the options supply none. A true result is taken by runReadinessWait
// to mean that the bound passed before readiness settled.
QCoro::Task<bool> timerReadinessWait(QFuture<void> settled, milliseconds bound) {
  return settledWithin(std::move(settled), bound);
}

}  // namespace

// In these factories the last argument is retryability. It is false for expiry and for scope
// violations, true for an unavailable peer, and taken from the relay's own message in relayError.
SignalingTransportException NetworkLiveSignalingAdapter::credentialExpired() {
  return {"credential_expired", "The paired camera credential has expired.", false};
}
SignalingTransportException NetworkLiveSignalingAdapter::peerUnavailable() {
  return {"peer_unavailable", kLivePeerUnavailableMessage, true};
}
SignalingTransportException NetworkLiveSignalingAdapter::invalidPeerOrigin() {
  return {"invalid_peer_origin", "The signaling relay reported an invalid peer origin.", false};
}
SignalingTransportException NetworkLiveSignalingAdapter::invalidRelaySession() {
  return {"invalid_relay_session", "The signaling relay reported an invalid session scope.", false};
}
SignalingTransportException NetworkLiveSignalingAdapter::invalidControlOrigin() {
  return {"invalid_control_origin", "The signaling relay reported invalid camera-control scope.", false};
}
SignalingTransportException NetworkLiveSignalingAdapter::invalidPairingPurpose() {
  return {"invalid_pairing_purpose", "Camera enrollment is not valid on a live signaling session.", false};
}
// Keeps the relay's code but puts a fixed sentence in place of its text, so nothing the relay
// wrote is shown as the message.
SignalingTransportException NetworkLiveSignalingAdapter::relayError(const QString &code, bool retryable) {
  return {code.toStdString(), "The signaling service reported an error.", retryable};
}

// role_ is read from credential_, not from the moved-from parameter, so credential_ has to be
// initialised before it.
NetworkLiveSignalingAdapter::NetworkLiveSignalingAdapter(std::unique_ptr<SignalingClient> client,
                                                         PairCredential credential,
                                                         NetworkLiveSignalingAdapterOptions options)
    : client_(std::move(client)),
      credential_(std::move(credential)),
      role_(liveRoleOf(credential_.role())),
      utcNow_(options.utcNow ? std::move(options.utcNow) : UtcClock(systemUtcNow)),
      monotonic_(options.monotonicClock ? options.monotonicClock : &systemMonotonicClock()),
      readinessWait_(options.readinessWait ? std::move(options.readinessWait)
                                           : LivePeerReadinessWait(timerReadinessWait)) {
  // The null check comes first because the identity check dereferences the client. Both throw
  // before any signal is connected.
  if (!client_) throw std::invalid_argument("The signaling client and live adapter credential identities differ.");
  if (!client_->identity().matches(credential_)) {
    throw std::invalid_argument("The signaling client and live adapter credential identities differ.");
  }
  stateSubscription_ = QObject::connect(client_.get(), &SignalingClient::stateChanged, this,
                                        [this](const SignalingConnectionState &state) { onClientState(state); });
  messageSubscription_ =
      QObject::connect(client_.get(), &SignalingClient::messageReceived, this,
                       [this](const std::shared_ptr<const SignalingMessage> &message) { onClientMessage(message); });
  errorSubscription_ = QObject::connect(client_.get(), &SignalingClient::errorOccurred, this,
                                        [this](const SignalingTransportException &error) { onClientError(error); });
}

// The subscriptions are cut before the members are destroyed, so a signal sent while the client
// goes away cannot reach a half-destroyed adapter. This does not dispose the client asynchronously
// or emit eventsClosed; close() does that.
NetworkLiveSignalingAdapter::~NetworkLiveSignalingAdapter() {
  closed_ = true;
  QObject::disconnect(stateSubscription_);
  QObject::disconnect(messageSubscription_);
  QObject::disconnect(errorSubscription_);
}

// Worked out from the current flags on each call, so authorization lapses as soon as the transport
// drops and returns only after a new peer-ready.
std::optional<LivePeerAuthorization> NetworkLiveSignalingAdapter::liveAuthorization() const {
  if (closed_ || failed_ || !sessionId_ || !transportConnected_ || !peerReady_) return std::nullopt;
  return LivePeerAuthorization::allGranted();
}

// Gives what is left of the camera's waiting budget, which the first call fixes as the smaller of
// the credential's remaining life and kCameraPeerWait. Later calls measure from that same
// monotonic start, and clearScope does not reset it, so repeated connects do not win extra time.
std::chrono::milliseconds NetworkLiveSignalingAdapter::cameraWaitRemaining() {
  const Micros now = monotonic_->now();
  const UtcMicros wallNow = utcNow_();
  const qint64 expiryMs = epochMicros(credential_.expiresAt()) / 1000;
  const qint64 wallMs = epochMicros(wallNow) / 1000;
  if (!cameraBudgetStartedAt_) {
    cameraBudgetStartedAt_ = now;
    cameraBudgetInitial_ = std::min<Micros>(credential_.expiresAt() - wallNow, kCameraPeerWait);
  }
  // Both clocks take part: the wall clock against the credential's expiry and the monotonic clock
  // against the budget's start.
  const Micros left = boundedDualClockLeaseRemaining(WallInstant{expiryMs, true}, cameraBudgetInitial_, now,
                                                     *cameraBudgetStartedAt_, WallInstant{wallMs, true});
  // The cast drops fractions, so 999 microseconds left becomes 0 ms, which callers treat as
  // expired.
  return duration_cast<milliseconds>(left);
}

// Compares operation identity, so code resuming from an older attempt can tell that it has been
// replaced and must not touch the current one.
bool NetworkLiveSignalingAdapter::isPendingReadiness(const SharedOperation<void> &readiness) const {
  return readiness_ && readiness_->sameAs(readiness);
}

// Checks the scope, then returns at once if the peer is ready, joins the attempt in progress, or
// starts a new one. Callers that join share its outcome and its original time limit.
QCoro::Task<void> NetworkLiveSignalingAdapter::connect(LivePeerRole role, QString sessionId) {
  if (closed_) throwLiveState(kClosed);
  if (sessionId != credential_.pairId() || role != role_) throwLiveState(kScopeMismatch);
  const milliseconds wait = role_ == LivePeerRole::camera ? cameraWaitRemaining() : milliseconds(kViewerPeerWait);
  if (wait <= milliseconds(0)) {
    failClosed(std::make_exception_ptr(credentialExpired()));
    throwLiveTransport(credentialExpired());
  }
  // No session is set at first use, after disconnect() and after a fatal failure. Clearing the
  // scope here also resets failed_, which is what lets a failed adapter connect again.
  if (!sessionId_) {
    clearScope();
    sessionId_ = sessionId;
    scopeRole_ = role;
  }
  if (transportConnected_ && peerReady_) co_return;
  if (!pending_) {
    SharedOperation<void> readiness;
    readiness_ = readiness;
    // The number lets the completion callback recognise its own attempt. If attempt 1 is failed by
    // failPending, the counter goes to 2 and the next connect takes 3; the late callback of
    // attempt 1 then sees 1 against 3 and leaves the new attempt alone.
    const quint64 generation = ++pendingGeneration_;
    QPointer<NetworkLiveSignalingAdapter> self(this);
    auto operation =
        SharedOperation<void>::start([self, readiness, wait] { return runReadinessWait(self, readiness, wait); },
                                     [self, generation](bool) {
                                       if (!self || self->pendingGeneration_ != generation) return;
                                       self->pending_.reset();
                                       self->readiness_.reset();
                                     });
    // An attempt that ended before start() returned has already removed itself.
    if (!operation.isSettled()) pending_ = operation;
    auto waiting = operation.result();
    co_await std::move(waiting);
    co_return;
  }
  auto waiting = pending_->result();
  co_await std::move(waiting);
}

// Static, with a guarded pointer, because the adapter may be destroyed while this is suspended.
// The readiness operation is held by value and so stays usable after that.
QCoro::Task<void> NetworkLiveSignalingAdapter::runReadinessWait(QPointer<NetworkLiveSignalingAdapter> self,
                                                                SharedOperation<void> readiness, milliseconds wait) {
  // The transport starts without being awaited: its end is seen through the client's states.
  QCoro::connect(startTransport(self, readiness), self.data(), [] {});
  auto waiting = self->readinessWait_(readiness.settledFuture(), wait);
  const bool timedOut = co_await std::move(waiting);
  if (timedOut) {
    // Only the attempt that is still current may fail the adapter; a replaced one just reports the
    // timeout to its own waiters.
    if (self && self->isPendingReadiness(readiness)) self->failClosed(std::make_exception_ptr(peerUnavailable()));
    throwLiveTransport(peerUnavailable());
  }
  // Readiness has settled by now, so this either returns or rethrows the failure that failPending
  // stored.
  auto outcome = readiness.result();
  co_await std::move(outcome);
}

// Catches a connect failure and routes it through failClosed, which in turn fails the readiness
// that connect() waits on.
QCoro::Task<void> NetworkLiveSignalingAdapter::startTransport(QPointer<NetworkLiveSignalingAdapter> self,
                                                              SharedOperation<void> readiness) {
  std::exception_ptr failure;
  try {
    auto connecting = self->client_->connect();
    co_await std::move(connecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    if (self->isPendingReadiness(readiness)) self->failClosed(failure);
    co_return;
  }
  if (self->closed_ || self->failed_ || !self->isPendingReadiness(readiness)) co_return;
  // Applies the client's present state by hand, in case it was reached without a signal being seen
  // here. Repeating a state is harmless: report() drops an equal status and a settled readiness is
  // not completed twice.
  self->onClientState(self->client_->state());
  self->completeReadinessIfPossible();
}

// Leaving the connected phase clears peerReady_, so each new connection needs its own peer-ready.
// Connecting and reconnecting leave a waiting connect() in place, while disconnected and disposed
// fail it.
void NetworkLiveSignalingAdapter::onClientState(const SignalingConnectionState &state) {
  if (closed_ || failed_) return;
  switch (state.phase) {
    case SignalingConnectionPhase::disconnected:
      transportDown();
      failPending(liveStateFailure(kEndedBeforeReady));
      report(LiveSignalingStatus::disconnected);
      return;
    case SignalingConnectionPhase::connecting:
      transportDown();
      report(LiveSignalingStatus::connecting);
      return;
    case SignalingConnectionPhase::connected:
      transportConnected_ = true;
      // The peer-ready may be handled before the connected state, so either one arriving last
      // completes readiness.
      if (peerReady_) {
        markReady();
      } else {
        report(hasBeenReady_ ? LiveSignalingStatus::reconnecting : LiveSignalingStatus::connecting);
      }
      return;
    case SignalingConnectionPhase::reconnecting:
      transportDown();
      report(LiveSignalingStatus::reconnecting);
      return;
    case SignalingConnectionPhase::disposed:
      transportDown();
      failPending(liveStateFailure(kClientClosedBeforeReady));
      report(LiveSignalingStatus::disconnected);
      return;
  }
}

// A retryable error is passed on as a reconnecting status and leaves the scope and any waiting
// connect() intact; any other error ends the session.
void NetworkLiveSignalingAdapter::onClientError(const SignalingTransportException &error) {
  if (closed_ || !sessionId_ || failed_) return;
  if (error.retryable()) {
    report(LiveSignalingStatus::reconnecting, std::make_exception_ptr(error));
  } else {
    failClosed(std::make_exception_ptr(error));
  }
}

bool NetworkLiveSignalingAdapter::acceptFromPeer(const SignalingMessage &message) {
  const auto &origin = message.origin();
  // The relay names the sender; a message from this device's own role, from this device itself or
  // from a device other than the pair's peer is never the peer speaking.
  const bool fromPeer = origin && liveRoleOf(origin->role) != role_ && origin->deviceId != credential_.deviceId() &&
                        (!peerDeviceId_ || *peerDeviceId_ == origin->deviceId);
  if (!fromPeer) {
    failClosed(std::make_exception_ptr(invalidPeerOrigin()));
    return false;
  }
  // The first accepted sender becomes the peer. If device A is bound this way, a later message
  // from device B fails the session. Neither transportDown nor clearScope undoes the binding, so
  // it also holds across reconnects and a later connect().
  if (!peerDeviceId_) peerDeviceId_ = origin->deviceId;
  return true;
}

bool NetworkLiveSignalingAdapter::acceptControl(const SignalingMessage &message, LivePeerRole sender,
                                                const QString &sessionId) {
  if (!acceptFromPeer(message)) return false;
  // acceptFromPeer has already rejected a message without an origin, so the dereference is valid
  // here. A control message before the first peer-ready also fails, as no relay session is known
  // yet.
  if (liveRoleOf(message.origin()->role) != sender || !relaySessionId_ || sessionId != *relaySessionId_) {
    failClosed(std::make_exception_ptr(invalidControlOrigin()));
    return false;
  }
  return true;
}

void NetworkLiveSignalingAdapter::onClientMessage(const std::shared_ptr<const SignalingMessage> &message) {
  if (closed_ || !sessionId_ || failed_ || !message) return;
  using T = SignalingMessageType;
  const T type = message->kind();
  // Checked ahead of the sender, so an enrollment or transfer message ends the live session
  // whoever sent it.
  if (isPairingPurposeMessage(type)) {
    failClosed(std::make_exception_ptr(invalidPairingPurpose()));
    return;
  }
  const LivePeerRole peer = role_ == LivePeerRole::camera ? LivePeerRole::viewer : LivePeerRole::camera;
  switch (type) {
    case T::ping:
    case T::pong: return;
    case T::error: {
      const auto &f = static_cast<const SignalingErrorMessage &>(*message).fields();
      const auto error = std::make_exception_ptr(relayError(f.code, f.retryable));
      if (f.retryable) {
        report(LiveSignalingStatus::reconnecting, error);
      } else {
        failClosed(error);
      }
      return;
    }
    case T::peerReady: {
      if (!acceptFromPeer(*message)) return;
      const auto &relay = static_cast<const PeerReadyMessage &>(*message).fields().relaySessionId;
      if (!relay || relay->isEmpty()) {
        failClosed(std::make_exception_ptr(invalidRelaySession()));
        return;
      }
      // A peer-ready while the peer was already ready: its earlier connection was replaced (a viewer
      // that came back, a camera that restarted), and nothing negotiated with it reaches it any more.
      const bool rejoined = peerReady_ && transportConnected_ && hasBeenReady_ && relaySessionId_.has_value();
      // Replaced on a rejoin too, so that control messages are checked against and sent with the
      // newest relay session.
      relaySessionId_ = *relay;
      peerReady_ = true;
      if (rejoined) {
        if (!closed_) emit eventOccurred(LiveSignalingStatusEvent{LiveSignalingStatus::peerRejoined, nullptr});
        return;
      }
      completeReadinessIfPossible();
      return;
    }
    case T::offer:
    case T::answer: {
      if (!acceptFromPeer(*message)) return;
      const auto &f =
          type == T::offer
              ? static_cast<const SessionDescriptionFields &>(static_cast<const OfferMessage &>(*message).fields())
              : static_cast<const SessionDescriptionFields &>(static_cast<const AnswerMessage &>(*message).fields());
      // Messages on this relay are delivered with ICE generation 0, matching send(), which omits
      // the generation.
      deliver(LiveDescriptionMessage{{type == T::offer ? LiveSdpType::offer : LiveSdpType::answer, f.sdp, 0}}, peer);
      return;
    }
    case T::ice: {
      if (!acceptFromPeer(*message)) return;
      const auto &f = static_cast<const IceMessage &>(*message).fields();
      deliver(LiveIceMessage{{f.candidate, f.sdpMid, f.sdpMLineIndex, 0}}, peer);
      return;
    }
    case T::hangup: {
      if (!acceptFromPeer(*message)) return;
      deliver(LiveHangupMessage{static_cast<const HangupMessage &>(*message).fields().reason}, peer);
      return;
    }
    case T::controlCommand: {
      const auto &f = static_cast<const CameraControlCommandMessage &>(*message).fields();
      // Commands are accepted from a viewer, results and capabilities from a camera. As the sender
      // must also have the opposite role, a viewer that receives a command fails the session.
      if (!acceptControl(*message, LivePeerRole::viewer, f.sessionId)) return;
      // The codec has already required exactly the field the operation needs.
      deliver(
          LiveRemoteControlCommandMessage{wire::liveRequest(f.commandId, f.operation, f.zoom, f.enabled, f.profile)},
          peer);
      return;
    }
    case T::controlResult: {
      const auto &f = static_cast<const CameraControlResultMessage &>(*message).fields();
      if (!acceptControl(*message, LivePeerRole::camera, f.sessionId)) return;
      deliver(LiveRemoteControlResultMessage{{f.commandId, wire::liveCommand(f.operation), wire::liveStatus(f.status)}},
              peer);
      return;
    }
    case T::controlCapabilities: {
      const auto &f = static_cast<const CameraControlCapabilitiesMessage &>(*message).fields();
      if (!acceptControl(*message, LivePeerRole::camera, f.sessionId)) return;
      LiveRemoteControlCapabilitiesMessage capabilities;
      for (const auto operation : f.availableCommands)
        capabilities.availableCommands.insert(wire::liveCommand(operation));
      deliver(std::move(capabilities), peer);
      return;
    }
    default: return;
  }
}

// The event carries the live session id the caller connected with, not the relay's. The check is
// repeated because an earlier step may have ended the scope.
void NetworkLiveSignalingAdapter::deliver(LiveSignalingPayload payload, LivePeerRole sender) {
  if (closed_ || !sessionId_) return;
  emit eventOccurred(LiveSignalingMessageEvent{LiveSignalingMessage{*sessionId_, sender, std::move(payload)}});
}

// Keeps hasBeenReady_ and the bound peer device, so the next connection is reported as
// reconnecting and must reach the same device.
void NetworkLiveSignalingAdapter::transportDown() {
  transportConnected_ = false;
  peerReady_ = false;
  relaySessionId_.reset();
}

void NetworkLiveSignalingAdapter::completeReadinessIfPossible() {
  if (transportConnected_ && peerReady_ && !failed_ && sessionId_) markReady();
}

// May run more than once for a connection, so each step tolerates repetition. A camera's budget is
// checked again, since it can run out between connect() and the peer's arrival.
void NetworkLiveSignalingAdapter::markReady() {
  if (role_ == LivePeerRole::camera && cameraWaitRemaining() <= milliseconds(0)) {
    failClosed(std::make_exception_ptr(credentialExpired()));
    return;
  }
  hasBeenReady_ = true;
  report(LiveSignalingStatus::connected);
  // Listeners get the connected status before readiness is completed. A listener may have ended
  // the attempt meanwhile, hence the fresh test of readiness_.
  if (readiness_ && !readiness_->isSettled()) readiness_->succeed();
}

void NetworkLiveSignalingAdapter::failPending(std::exception_ptr failure) {
  if (!readiness_) return;
  // The failed attempt stops being the pending one at once: a connect that follows starts afresh
  // instead of joining an attempt that is only waiting to report its end.
  SharedOperation<void> readiness = *readiness_;
  readiness_.reset();
  pending_.reset();
  ++pendingGeneration_;
  readiness.fail(std::move(failure));
}

// failed_ is set first, so a second failure does nothing and the states caused by the client's
// disconnect are ignored. The waiting connect() and the failed status both receive the same error.
void NetworkLiveSignalingAdapter::failClosed(std::exception_ptr failure) {
  if (closed_ || failed_) return;
  failed_ = true;
  transportDown();
  failPending(failure);
  sessionId_.reset();
  scopeRole_.reset();
  report(LiveSignalingStatus::failed, failure, true);
  // Stops the client's reconnecting; a failure of the disconnect changes nothing here.
  QCoro::connect(client_->disconnect(), this, [] {});
}

// Forgetting lastStatus_ makes the first status of the next scope go out even if it equals the
// last one reported. The camera's budget and the bound peer device are kept.
void NetworkLiveSignalingAdapter::clearScope() {
  sessionId_.reset();
  scopeRole_.reset();
  transportConnected_ = false;
  peerReady_ = false;
  hasBeenReady_ = false;
  failed_ = false;
  relaySessionId_.reset();
  lastStatus_.reset();
}

void NetworkLiveSignalingAdapter::report(LiveSignalingStatus status, std::exception_ptr error, bool forced) {
  if (closed_) return;
  // Drops a repeated status unless it carries an error or is forced: two connecting states give
  // one event, but two retryable errors give two reconnecting events.
  if (!error && !forced && lastStatus_ == status) return;
  lastStatus_ = status;
  emit eventOccurred(LiveSignalingStatusEvent{status, std::move(error)});
}

// All checks run before the client is touched, so a refused message leaves nothing half sent.
// Session and role must match the active scope, then the peer must be ready, then the role must
// fit the kind of control message.
QCoro::Task<void> NetworkLiveSignalingAdapter::send(LiveSignalingMessage message) {
  if (closed_) throwLiveState(kClosed);
  if (!sessionId_ || !scopeRole_) throwLiveState(kNoSession);
  if (message.sessionId != *sessionId_ || message.senderRole != *scopeRole_) throwLiveState(kOtherScope);
  if (!transportConnected_ || !peerReady_) throwLiveState(kPeerNotReady);
  const bool cameraControl = std::holds_alternative<LiveRemoteControlResultMessage>(message.payload) ||
                             std::holds_alternative<LiveRemoteControlCapabilitiesMessage>(message.payload);
  const bool viewerControl = std::holds_alternative<LiveRemoteControlCommandMessage>(message.payload);
  if ((cameraControl && role_ != LivePeerRole::camera) || (viewerControl && role_ != LivePeerRole::viewer)) {
    throwLiveState(kControlRole);
  }
  if ((cameraControl || viewerControl) && (!relaySessionId_ || relaySessionId_->isEmpty())) {
    throwLiveState(kNoRelaySession);
  }
  // The message is owned by this coroutine's frame, so it outlives the suspended send that refers
  // to it.
  const std::unique_ptr<SignalingMessage> outbound =
      liveSignalingMessageOf(message.payload, relaySessionId_.value_or(QString()), LiveIceGenerationOnWire::omitted);
  auto sending = client_->send(*outbound);
  co_await std::move(sending);
}

QCoro::Task<void> NetworkLiveSignalingAdapter::disconnect() {
  if (closed_) co_return;
  // Ends a waiting connect() before its scope is cleared. Unlike close(), this keeps the
  // subscriptions, so the adapter can be connected again.
  failPending(liveStateFailure(kDisconnectedBeforeReady));
  clearScope();
  auto disconnecting = client_->disconnect();
  co_await std::move(disconnecting);
}

// The first call starts the shutdown, and later or concurrent calls wait for that same operation
// and get its result, including an error.
QCoro::Task<void> NetworkLiveSignalingAdapter::close() {
  if (!closing_) {
    QPointer<NetworkLiveSignalingAdapter> self(this);
    closing_ = SharedOperation<void>::start([self] { return runClose(self); });
  }
  auto closing = closing_->result();
  co_await std::move(closing);
}

QCoro::Task<void> NetworkLiveSignalingAdapter::runClose(QPointer<NetworkLiveSignalingAdapter> self) {
  std::exception_ptr first;
  // Set before anything else, so new connects and sends are refused and no further status goes out
  // while the client is disposed of.
  self->closed_ = true;
  self->failPending(liveStateFailure(kClosedBeforeReady));
  self->clearScope();
  QObject::disconnect(self->stateSubscription_);
  QObject::disconnect(self->messageSubscription_);
  QObject::disconnect(self->errorSubscription_);
  try {
    auto disposing = self->client_->dispose();
    co_await std::move(disposing);
  } catch (...) {
    first = std::current_exception();
  }
  // The adapter may have been destroyed during the wait. Listeners are told that events have ended
  // even when disposal failed, and only then does the error reach the callers of close().
  if (self) emit self->eventsClosed();
  if (first) std::rethrow_exception(first);
}

}  // namespace qf
