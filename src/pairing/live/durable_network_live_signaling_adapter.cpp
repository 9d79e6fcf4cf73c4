/*
 * Presents a one-use durable signalling client as a stream of live signalling events: it connects,
 * waits until the transport and the peer are both ready, then translates messages in both
 * directions and turns lease renewals into ICE configuration proposals. The client's signals enter
 * through the onClient handlers and onLeaseEvent, and results leave through eventOccurred.
 * transportReady_ and peerReady_ together gate sending, renewals and the connected status. Errors
 * and scope violations in those signals lead to failClosed, which marks the adapter terminal,
 * clears the scope and disconnects the client; connect then refuses. close ends the adapter for
 * good and emits eventsClosed.
 */
#include "pairing/live/durable_network_live_signaling_adapter.h"

#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "pairing/live/live_camera_control_wire.h"
#include "pairing/live/live_signaling_outbound.h"

#include <array>
#include <string_view>

namespace qf {
namespace {

using std::chrono::milliseconds;
namespace wire = live_camera_control_wire;

// Texts for LiveSignalingStateError. They report a call made in the wrong state or scope to its
// caller, and by themselves do not end the session, unlike the failures in the table below.
constexpr char kAdapterClosed[] = "The live signaling adapter is closed.";
constexpr char kCredentialScope[] = "The live signaling scope does not match the authenticated credential.";
constexpr char kSessionTerminal[] = "The one-use live signaling session is terminal.";
constexpr char kActiveScope[] = "The requested live signaling scope does not match the active scope.";
constexpr char kNoAuthenticatedSession[] = "No authenticated live signaling session is active.";
constexpr char kOtherOutboundScope[] = "The outbound live signaling message has a different scope.";
constexpr char kAuthenticatedPeerNotReady[] = "The authenticated signaling peer is not ready.";
constexpr char kControlRoleRefused[] = "The authenticated role cannot send this camera-control message.";
constexpr char kControlNotAuthorized[] = "Camera control is not authorized for this session.";
constexpr char kNoAuthenticatedRelay[] = "No authenticated relay session is active.";
constexpr char kProposalNotCurrent[] = "The durable ICE proposal is no longer current.";
constexpr char kDurableDisconnectedBeforeReady[] = "Live signaling was disconnected before the peer was ready.";
constexpr char kDurableClosedBeforeReady[] = "Live signaling was closed before the peer was ready.";

struct AdapterFailure {
  const char *code;
  const char *message;
  bool retryable;
};
// Fixed texts and retry flags by code. The flag travels with the exception, but dispositionOf
// judges transport errors by code alone: socket_closed is marked false here and still yields the
// retryable disposition.
constexpr std::array kAdapterFailures = {
    AdapterFailure{"adapter_stream_error", "A live signaling event stream failed.", false},
    AdapterFailure{"socket_closed", "The one-use live signaling connection ended.", false},
    AdapterFailure{"invalid_authentication_scope", "The live signaling authentication scope is invalid.", false},
    AdapterFailure{"invalid_client_state", "The one-use live signaling client entered an invalid state.", false},
    AdapterFailure{"invalid_peer_scope", "The live signaling peer scope is invalid.", false},
    AdapterFailure{"invalid_control_scope", "The live signaling camera-control scope is invalid.", false},
    AdapterFailure{"invalid_pairing_purpose", "Camera enrollment is not valid on durable live signaling.", false},
    AdapterFailure{"invalid_ice_rotation_scope", "The durable live ICE rotation scope is invalid.", false},
    AdapterFailure{"peer_unavailable", kLivePeerUnavailableMessage, true},
};

[[noreturn]] void throwDurableState(const char *message) { throw LiveSignalingStateError(message); }
[[noreturn]] void throwDurableTransport(const SignalingTransportException &error) { throw error; }

// Wraps the error without throwing it, for failPending, which passes it on to whoever awaits
// readiness.
std::exception_ptr durableStateFailure(const char *message) {
  return std::make_exception_ptr(LiveSignalingStateError(message));
}

LivePeerRole durableLiveRole(PairingRole role) {
  return role == PairingRole::camera ? LivePeerRole::camera : LivePeerRole::viewer;
}

// Message types of camera enrollment and account device transfer. They share the signalling
// message set but have no place in a live session, so receiving one from the peer ends it.
bool isDurablePairingPurpose(SignalingMessageType type) {
  using T = SignalingMessageType;
  return type == T::cameraEnrollmentRequest || type == T::cameraEnrollmentReceipt || type == T::cameraEnrollmentAck ||
         type == T::cameraEnrollmentCommit || type == T::accountDeviceTransferRequest ||
         type == T::accountDeviceTransferReceipt || type == T::accountDeviceTransferAck ||
         type == T::accountDeviceTransferCommit;
}

bool isOneOf(const std::string &code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The wire message of one outbound payload; control messages carry the relay session, media its

}  // namespace

// A code missing from the table still gives a usable exception, with a general text and no retry.
SignalingTransportException DurableNetworkLiveSignalingAdapter::failure(const char *code) {
  for (const auto &fixed : kAdapterFailures) {
    if (std::string_view(fixed.code) == code) return {fixed.code, fixed.message, fixed.retryable};
  }
  return {code, "The live signaling session failed.", false};
}

// Sorts an error into what the session's end means. It rethrows the pointer to select by exception
// type; a null pointer and foreign exception types fall through to nonRetryable.
DurableLiveTerminalDisposition DurableNetworkLiveSignalingAdapter::dispositionOf(std::exception_ptr error) {
  using D = DurableLiveTerminalDisposition;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const DurableLiveRelayError &relay) {
    // Known relay codes win over the relay's own flag: session_ended is retryable even when the
    // flag is false. For any other code the flag decides, and false means protocolViolation.
    const std::string &code = relay.code();
    if (code == "priority_preempted") return D::priorityPreempted;
    if (code == "authorization_revoked") return D::authorizationRevoked;
    if (isOneOf(code, {"session_ended", "credential_expired", "ice_rotation_unacknowledged", "lease_delivery_failed",
                       "ice_rotation_delivery_failed"})) {
      return D::retryable;
    }
    return relay.retryable() ? D::retryable : D::protocolViolation;
  } catch (const SignalingTransportException &transport) {
    const std::string &code = transport.code();
    if (isOneOf(code, {"connection_failed", "socket_error", "socket_closed", "send_failed", "authentication_timeout",
                       "heartbeat_timeout", "credential_expired", "session_ended", "peer_unavailable"})) {
      return D::retryable;
    }
    if (code == "priority_preempted") return D::priorityPreempted;
    if (code == "authorization_revoked") return D::authorizationRevoked;
    // rfind from position 0 is a prefix test. With these patterns invalid_peer_scope becomes
    // protocolViolation, while adapter_stream_error matches none of them and ends as nonRetryable.
    if (code.rfind("invalid_", 0) == 0 || code.find("scope") != std::string::npos ||
        code.find("protocol") != std::string::npos || code.find("authenticated") != std::string::npos) {
      return D::protocolViolation;
    }
    return D::nonRetryable;
  } catch (...) {
  }
  return D::nonRetryable;
}

// The initializers run before the body can reject a null client, so role_ has to test client_
// first. role_ also reads client_, which therefore must be declared before it in the class.
// Without a caller's wait function, settledWithin bounds the wait for the peer.
DurableNetworkLiveSignalingAdapter::DurableNetworkLiveSignalingAdapter(
    std::unique_ptr<DurableLiveSignalingClient> client, LivePeerReadinessWait readinessWait)
    : client_(std::move(client)),
      role_(client_ ? durableLiveRole(client_->role()) : LivePeerRole::viewer),
      readinessWait_(readinessWait ? std::move(readinessWait)
                                   : LivePeerReadinessWait([](QFuture<void> settled, milliseconds bound) {
                                       return settledWithin(std::move(settled), bound);
                                     })) {
  if (!client_) throw std::invalid_argument("A durable live signaling adapter needs its client.");
  // The connection handles are kept so that closing and destruction can cut exactly these four
  // subscriptions before the client goes away.
  stateSubscription_ = QObject::connect(client_.get(), &DurableLiveSignalingClient::stateChanged, this,
                                        [this](const SignalingConnectionState &state) { onClientState(state); });
  messageSubscription_ =
      QObject::connect(client_.get(), &DurableLiveSignalingClient::messageReceived, this,
                       [this](const std::shared_ptr<const SignalingMessage> &message) { onClientMessage(message); });
  errorSubscription_ = QObject::connect(client_.get(), &DurableLiveSignalingClient::errorOccurred, this,
                                        [this](const SignalingTransportException &error) { onClientError(error); });
  leaseSubscription_ = QObject::connect(client_.get(), &DurableLiveSignalingClient::leaseEventOccurred, this,
                                        [this](const DurableLiveLeaseEvent &event) { onLeaseEvent(event); });
}

// closed_ is set first, so report, deliver and failClosed do nothing from here on. The
// subscriptions are cut in the body because client_ is destroyed only after it, and its last
// signals must not reach a half-destroyed adapter.
DurableNetworkLiveSignalingAdapter::~DurableNetworkLiveSignalingAdapter() {
  closed_ = true;
  QObject::disconnect(stateSubscription_);
  QObject::disconnect(messageSubscription_);
  QObject::disconnect(errorSubscription_);
  QObject::disconnect(leaseSubscription_);
}

// The session id is replaced by a fixed mark, so the text can be logged without revealing it.
std::string DurableNetworkLiveSignalingAdapter::printed() const {
  return std::string("DurableNetworkLiveSignalingAdapter(sessionId: [REDACTED], role: ") +
         (role_ == LivePeerRole::camera ? "camera" : "viewer") + ", terminal: " + (terminal_ ? "true" : "false") + ")";
}

// Compares identity, not outcome: an attempt whose readiness was dropped by failPending gets
// false, even if its own operation is still running.
bool DurableNetworkLiveSignalingAdapter::isPendingReadiness(const SharedOperation<void> &readiness) const {
  return readiness_ && readiness_->sameAs(readiness);
}

// The first call claims the scope, and later calls must name the same one. They return at once
// when the peer is ready, or join the running attempt, so the client's connect is not started
// twice in parallel.
QCoro::Task<void> DurableNetworkLiveSignalingAdapter::connect(LivePeerRole role, QString sessionId) {
  if (closed_) throwDurableState(kAdapterClosed);
  if (sessionId != client_->sessionId() || role != role_) throwDurableState(kCredentialScope);
  if (terminal_) throwDurableState(kSessionTerminal);
  if (!activeSessionId_) {
    clearScope();
    disposition_.reset();
    activeSessionId_ = sessionId;
    activeRole_ = role;
  } else if (*activeSessionId_ != sessionId || *activeRole_ != role) {
    throwDurableState(kActiveScope);
  }
  if (transportReady_ && peerReady_) co_return;
  if (pending_) {
    // The copy keeps the shared operation alive while it is awaited, since pending_ is reset when
    // the attempt settles.
    const SharedOperation<void> shared = *pending_;
    co_await shared.result();
    co_return;
  }
  // Two operations are involved: readiness is settled by the arriving events, while the operation
  // started below covers the client's connect and the bounded wait for readiness. readiness_ is
  // set before the start, because events may arrive during the connect itself.
  SharedOperation<void> readiness;
  readiness_ = readiness;
  connectAttempted_ = true;
  // Guards the cleanup callback against a newer state. If this attempt has generation 1 and
  // failPending raises the counter to 2, the late callback compares 1 with 2 and leaves the
  // members alone.
  const quint64 generation = ++pendingGeneration_;
  QPointer<DurableNetworkLiveSignalingAdapter> self(this);
  auto operation = SharedOperation<void>::start([self, readiness] { return runConnect(self, readiness); },
                                                [self, generation](bool) {
                                                  if (!self || self->pendingGeneration_ != generation) return;
                                                  self->pending_.reset();
                                                  self->readiness_.reset();
                                                });
  // An attempt that has settled already is not stored, or pending_ would hold a finished operation
  // for later callers to join.
  if (!operation.isSettled()) pending_ = operation;
  co_await operation.result();
}

// Works through a QPointer because the adapter can be destroyed during an await; self is tested
// again after each one before it is used. readiness is held by value and outlives the adapter's
// own copy.
QCoro::Task<void> DurableNetworkLiveSignalingAdapter::runConnect(QPointer<DurableNetworkLiveSignalingAdapter> self,
                                                                 SharedOperation<void> readiness) {
  std::exception_ptr failed;
  try {
    co_await self->client_->connect();
  } catch (...) {
    failed = std::current_exception();
  }
  if (!self) throwDurableState(kDurableClosedBeforeReady);
  if (failed) {
    // An event may already have failed readiness with a more exact cause; that first result is
    // kept.
    if (!readiness.isSettled()) readiness.fail(failed);
  } else if (!self->ignoresEvents() && self->isPendingReadiness(readiness)) {
    // Applies the client's present state directly, so readiness does not depend on a stateChanged
    // signal having arrived during the connect.
    self->onClientState(self->client_->state());
    self->completeReadinessIfPossible();
  }
  // The wait covers the peer's arrival, not just the transport, and yields true when the bound ran
  // out. An earlier failure settles readiness and ends the wait early.
  const bool timedOut = co_await self->readinessWait_(readiness.settledFuture(), kPeerReadyTimeout);
  if (timedOut) {
    // Only the attempt that is still current may end the adapter. The caller gets peer_unavailable
    // in either case.
    if (self && self->isPendingReadiness(readiness)) {
      self->failClosed(std::make_exception_ptr(failure("peer_unavailable")));
    }
    throwDurableTransport(failure("peer_unavailable"));
  }
  // Settled in time, but perhaps with an error: this rethrows the failure that failPending or the
  // failed connect stored.
  co_await readiness.result();
}

// The session has no way back: a disconnected, reconnecting or disposed client ends it.
void DurableNetworkLiveSignalingAdapter::onClientState(const SignalingConnectionState &state) {
  if (ignoresEvents()) return;
  switch (state.phase) {
    case SignalingConnectionPhase::disconnected:
      transportReady_ = false;
      failClosed(std::make_exception_ptr(failure("socket_closed")));
      return;
    case SignalingConnectionPhase::connecting:
      transportReady_ = false;
      report(LiveSignalingStatus::connecting);
      return;
    case SignalingConnectionPhase::connected:
      // A connection counts only with an authorization. Even then the status stays at connecting,
      // because the peer has not been confirmed yet.
      transportReady_ = client_->authorization().has_value();
      if (!transportReady_) {
        failClosed(std::make_exception_ptr(failure("invalid_authentication_scope")));
        return;
      }
      report(LiveSignalingStatus::connecting);
      completeReadinessIfPossible();
      return;
    case SignalingConnectionPhase::reconnecting:
    case SignalingConnectionPhase::disposed:
      transportReady_ = false;
      failClosed(std::make_exception_ptr(failure("invalid_client_state")));
      return;
  }
}

void DurableNetworkLiveSignalingAdapter::onClientError(const SignalingTransportException &error) {
  if (ignoresEvents()) return;
  failClosed(std::make_exception_ptr(error));
}

// Errors, pings and peerReady can come before a peer is known and are handled first. Everything
// else needs the peer's scope from onPeerReady; without it the message ends the session.
void DurableNetworkLiveSignalingAdapter::onClientMessage(const std::shared_ptr<const SignalingMessage> &message) {
  if (ignoresEvents() || !message) return;
  using T = SignalingMessageType;
  switch (message->kind()) {
    case T::error: {
      const auto &f = static_cast<const SignalingErrorMessage &>(*message).fields();
      // A relay error ends this session even if it is marked retryable; the flag only influences
      // the disposition.
      failClosed(std::make_exception_ptr(DurableLiveRelayError(f.code, f.retryable)));
      return;
    }
    case T::ping:
    case T::pong: return;
    case T::peerReady: onPeerReady(static_cast<const PeerReadyMessage &>(*message)); return;
    default: break;
  }
  if (!peerReady_ || !relaySessionId_ || !peerDeviceId_) {
    failClosed(std::make_exception_ptr(failure("invalid_peer_scope")));
    return;
  }
  if (isDurablePairingPurpose(message->kind())) {
    failClosed(std::make_exception_ptr(failure("invalid_pairing_purpose")));
    return;
  }
  deliverFromPeer(*message);
}

// Each message that is passed on has first gone through acceptSender or acceptControl. The casts
// rely on kind() naming the actual message class. Kinds not listed are dropped without ending the
// session.
void DurableNetworkLiveSignalingAdapter::deliverFromPeer(const SignalingMessage &message) {
  using T = SignalingMessageType;
  switch (message.kind()) {
    case T::controlResult: {
      const auto &f = static_cast<const CameraControlResultMessage &>(message).fields();
      // Results and capabilities are accepted from a camera only, commands from a viewer only.
      if (!acceptControl(message, PairingRole::camera, f.sessionId)) return;
      deliver(
          LiveRemoteControlResultMessage{{f.commandId, wire::liveCommand(f.operation), wire::liveStatus(f.status)}});
      return;
    }
    case T::controlCommand: {
      const auto &f = static_cast<const CameraControlCommandMessage &>(message).fields();
      if (!acceptControl(message, PairingRole::viewer, f.sessionId)) return;
      deliver(
          LiveRemoteControlCommandMessage{wire::liveRequest(f.commandId, f.operation, f.zoom, f.enabled, f.profile)});
      return;
    }
    case T::controlCapabilities: {
      const auto &f = static_cast<const CameraControlCapabilitiesMessage &>(message).fields();
      if (!acceptControl(message, PairingRole::camera, f.sessionId)) return;
      LiveRemoteControlCapabilitiesMessage capabilities;
      for (const auto operation : f.availableCommands)
        capabilities.availableCommands.insert(wire::liveCommand(operation));
      deliver(std::move(capabilities));
      return;
    }
    case T::hangup:
      if (!acceptSender(message)) return;
      deliver(LiveHangupMessage{static_cast<const HangupMessage &>(message).fields().reason});
      return;
    case T::ice: {
      const auto &f = static_cast<const IceMessage &>(message).fields();
      // The generation is optional on the wire but required here, so that a candidate can be
      // assigned to the ICE configuration it belongs to. Descriptions follow the same rule below.
      if (!f.iceGeneration) {
        failClosed(std::make_exception_ptr(failure("invalid_ice_rotation_scope")));
        return;
      }
      if (!acceptSender(message)) return;
      deliver(LiveIceMessage{{f.candidate, f.sdpMid, f.sdpMLineIndex, *f.iceGeneration}});
      return;
    }
    case T::offer:
    case T::answer: {
      const bool offer = message.kind() == T::offer;
      const auto &f =
          offer ? static_cast<const SessionDescriptionFields &>(static_cast<const OfferMessage &>(message).fields())
                : static_cast<const SessionDescriptionFields &>(static_cast<const AnswerMessage &>(message).fields());
      if (!f.iceGeneration) {
        failClosed(std::make_exception_ptr(failure("invalid_ice_rotation_scope")));
        return;
      }
      if (!acceptSender(message)) return;
      deliver(LiveDescriptionMessage{{offer ? LiveSdpType::offer : LiveSdpType::answer, f.sdp, *f.iceGeneration}});
      return;
    }
    default: return;
  }
}

// Trusts the relay's statement of origin: it must name the opposite role and the very device
// recorded by onPeerReady. On false the session has already been failed and its scope cleared, so
// callers must return without delivering.
bool DurableNetworkLiveSignalingAdapter::acceptSender(const SignalingMessage &message) {
  const auto &origin = message.origin();
  if (!origin || durableLiveRole(origin->role) == role_ || !peerDeviceId_ || origin->deviceId != *peerDeviceId_) {
    failClosed(std::make_exception_ptr(failure("invalid_peer_scope")));
    return false;
  }
  return true;
}

// The sender check comes first and guarantees that origin is set for the role test. A viewer that
// sends a control result to a camera passes it, but then differs from the expected camera role and
// ends the session as invalid_control_scope.
bool DurableNetworkLiveSignalingAdapter::acceptControl(const SignalingMessage &message, PairingRole expected,
                                                       const QString &sessionId) {
  if (!acceptSender(message)) return false;
  if (!liveAuthorization_ || !liveAuthorization_->cameraControl || message.origin()->role != expected ||
      !relaySessionId_ || sessionId != *relaySessionId_) {
    failClosed(std::make_exception_ptr(failure("invalid_control_scope")));
    return false;
  }
  return true;
}

void DurableNetworkLiveSignalingAdapter::onPeerReady(const PeerReadyMessage &message) {
  const auto &f = message.fields();
  const auto &authorization = client_->authorization();
  const auto &origin = message.origin();
  // A peer is accepted once; a second peerReady fails because the scope is already filled.
  // Permissions and media policy must agree with both the authorization and the client's own
  // values. The presence tests stand before the dereferences that need them.
  bool valid = !peerReady_ && !relaySessionId_ && !peerDeviceId_ && transportReady_ && authorization &&
               f.relaySessionId && f.permissions && f.mediaPolicy && *f.permissions == authorization->permissions &&
               *f.permissions == client_->claims() && *f.mediaPolicy == authorization->mediaPolicy &&
               *f.mediaPolicy == client_->mediaPolicy() && origin && durableLiveRole(origin->role) != role_;
  if (valid) {
    try {
      validateControlPlaneIdentifier(origin->deviceId, "invalid_peer_scope");
    } catch (const ControlPlaneProtocolException &) {
      valid = false;
    }
  }
  if (!valid) {
    failClosed(std::make_exception_ptr(failure("invalid_peer_scope")));
    return;
  }
  // This is the relay's session id, distinct from activeSessionId_: control messages are checked
  // against it, while outgoing live messages name the active one.
  relaySessionId_ = *f.relaySessionId;
  peerDeviceId_ = origin->deviceId;
  liveAuthorization_ =
      LivePeerAuthorization{true, f.permissions->talk, f.permissions->cameraControl, f.mediaPolicy->cameraAudio()};
  peerReady_ = true;
  completeReadinessIfPossible();
  // A renewal the relay sent while the peer was still joining is proposed now, so it is acknowledged
  // before the lease it renews runs out.
  if (heldRenewal_ && !ignoresEvents()) {
    const DurableLiveLeaseEvent held = *heldRenewal_;
    heldRenewal_.reset();
    onLeaseEvent(held);
  }
}

// Runs one rotation at a time: a renewal becomes a proposal, acknowledgeIceConfiguration confirms
// it, and the matching ready event finishes it. A renewal during an open rotation, a ready event
// without one, or any mismatch ends the session.
void DurableNetworkLiveSignalingAdapter::onLeaseEvent(const DurableLiveLeaseEvent &event) {
  if (ignoresEvents()) return;
  const auto *renewed = std::get_if<DurableLiveLeaseRenewalEvent>(&event);
  if (!transportReady_ || !peerReady_) {
    // Before the peer is ready only the first renewal is kept; other lease events are ignored.
    if (renewed && !heldRenewal_) heldRenewal_ = event;
    return;
  }
  const QString &sessionId = *activeSessionId_;
  const auto sameScope = [&](const QString &id, PairingRole role) {
    return id == sessionId && durableLiveRole(role) == *activeRole_;
  };
  if (renewed && !pendingRenewal_) {
    const auto &r = *renewed->renewal;
    // Generations advance by exactly one and equal the lease revision. With the client at
    // generation 3, a renewal must carry 4 as both generation and revision; 5 would end the
    // session.
    if (sameScope(r.sessionId, r.role) && r.iceGeneration == client_->currentIceGeneration() + 1 &&
        r.iceGeneration == r.leaseRevision) {
      LiveIceConfigurationProposalEvent proposal;
      proposal.leaseRevision = r.leaseRevision;
      proposal.iceGeneration = r.iceGeneration;
      if (r.turn) proposal.iceServers = r.turn->iceServers();
      // Stored before the signal, since a listener may acknowledge straight from its handler and
      // the acknowledgement is checked against these members.
      pendingRenewal_ = renewed->renewal;
      pendingProposal_ = proposal;
      emit eventOccurred(proposal);
      return;
    }
  }
  const auto *ready = std::get_if<DurableLiveIceRotationReadyEvent>(&event);
  if (ready && pendingRenewal_ && pendingProposal_) {
    const auto &r = ready->ready;
    // The ready event must repeat the pending renewal, and the client must have moved on to it:
    // after a renewal to generation 4, currentIceGeneration() has to be 4 by now.
    if (sameScope(r.sessionId, r.role) && r.leaseRevision == pendingRenewal_->leaseRevision &&
        r.iceGeneration == pendingRenewal_->iceGeneration &&
        r.requiresIceRestart == pendingProposal_->requiresIceRestart() &&
        r.iceGeneration == client_->currentIceGeneration()) {
      // Cleared before the signal, so the adapter can take the next renewal as soon as listeners
      // learn of this one.
      pendingRenewal_.reset();
      pendingProposal_.reset();
      emit eventOccurred(LiveIceRotationReadyEvent{r.leaseRevision, r.iceGeneration, r.requiresIceRestart});
      return;
    }
  }
  failClosed(std::make_exception_ptr(failure("invalid_ice_rotation_scope")));
}

// The caller has to return the very proposal that is pending; an outdated one is refused without
// ending the session. The pending members stay set, as the later ready event is compared with
// them.
QCoro::Task<void> DurableNetworkLiveSignalingAdapter::acknowledgeIceConfiguration(
    LiveIceConfigurationProposalEvent proposal) {
  if (closed_) throwDurableState(kAdapterClosed);
  const bool current =
      pendingProposal_ && pendingRenewal_ && pendingProposal_->leaseRevision == proposal.leaseRevision &&
      pendingProposal_->iceGeneration == proposal.iceGeneration &&
      pendingProposal_->requiresIceRestart() == proposal.requiresIceRestart() &&
      pendingRenewal_->leaseRevision == proposal.leaseRevision &&
      pendingRenewal_->iceGeneration == proposal.iceGeneration && transportReady_ && peerReady_ && !terminal_;
  if (!current) throwDurableState(kProposalNotCurrent);
  co_await client_->acknowledgeLeaseRenewal(pendingRenewal_);
}

// All checks run before the message is built, and a refusal throws to the caller while the session
// goes on. Violations by the peer, in contrast, end it.
QCoro::Task<void> DurableNetworkLiveSignalingAdapter::send(LiveSignalingMessage message) {
  if (closed_) throwDurableState(kAdapterClosed);
  if (!activeSessionId_ || !activeRole_ || !liveAuthorization_) throwDurableState(kNoAuthenticatedSession);
  if (message.sessionId != *activeSessionId_ || message.senderRole != *activeRole_) {
    throwDurableState(kOtherOutboundScope);
  }
  if (!transportReady_ || !peerReady_) throwDurableState(kAuthenticatedPeerNotReady);
  // Mirrors the rules for received control messages: results and capabilities leave from a camera,
  // commands from a viewer, and either needs the camera-control permission.
  const bool cameraSide = std::holds_alternative<LiveRemoteControlResultMessage>(message.payload) ||
                          std::holds_alternative<LiveRemoteControlCapabilitiesMessage>(message.payload);
  const bool viewerSide = std::holds_alternative<LiveRemoteControlCommandMessage>(message.payload);
  if ((cameraSide && role_ != LivePeerRole::camera) || (viewerSide && role_ != LivePeerRole::viewer)) {
    throwDurableState(kControlRoleRefused);
  }
  if ((cameraSide || viewerSide) && !liveAuthorization_->cameraControl) throwDurableState(kControlNotAuthorized);
  if ((cameraSide || viewerSide) && !relaySessionId_) throwDurableState(kNoAuthenticatedRelay);
  // The coroutine frame owns the message, so the reference given to the client stays valid until
  // the send has finished.
  const std::unique_ptr<SignalingMessage> outbound =
      liveSignalingMessageOf(message.payload, relaySessionId_.value_or(QString()), LiveIceGenerationOnWire::carried);
  co_await client_->send(*outbound);
}

void DurableNetworkLiveSignalingAdapter::deliver(LiveSignalingPayload payload) {
  if (closed_ || !activeSessionId_) return;
  // The sender can be derived from the own role, because acceptSender has already refused messages
  // from the same role.
  const LivePeerRole sender = role_ == LivePeerRole::camera ? LivePeerRole::viewer : LivePeerRole::camera;
  emit eventOccurred(LiveSignalingMessageEvent{LiveSignalingMessage{*activeSessionId_, sender, std::move(payload)}});
}

// Called from both sides, transport and peer, since either may become ready last.
void DurableNetworkLiveSignalingAdapter::completeReadinessIfPossible() {
  if (!transportReady_ || !peerReady_ || !liveAuthorization_ || terminal_) return;
  // Listeners see the connected status before readiness is settled. readiness_ is tested
  // afterwards because a listener may have closed the adapter, which clears it.
  report(LiveSignalingStatus::connected);
  if (readiness_ && !readiness_->isSettled()) readiness_->succeed();
}

// The members are cleared and the generation raised before the failure is delivered, because a
// resumed waiter may call straight back into the adapter.
void DurableNetworkLiveSignalingAdapter::failPending(std::exception_ptr failure) {
  if (!readiness_) return;
  SharedOperation<void> readiness = *readiness_;
  readiness_.reset();
  pending_.reset();
  ++pendingGeneration_;
  if (!readiness.isSettled()) readiness.fail(std::move(failure));
}

// The first failure wins: terminal_ is set at once, so failures caused by the steps below return
// immediately. The disposition is stored before the report, so a listener of the failed status can
// read it.
void DurableNetworkLiveSignalingAdapter::failClosed(std::exception_ptr error) {
  if (closed_ || terminal_) return;
  terminal_ = true;
  disposition_ = dispositionOf(error);
  try {
    std::rethrow_exception(error);
  } catch (const DurableLiveRelayError &relay) {
    // Only the relay's own session_ended says this; other exception types leave the flag as it is.
    endedByOtherSide_ = relay.code() == "session_ended";
  } catch (...) {
  }
  failPending(error);
  clearScope();
  // Forced, so that the failure and its error are emitted even if the last status was the same.
  report(LiveSignalingStatus::failed, error, true);
  QCoro::connect(client_->disconnect(), this, [] {});
}

// Forgets everything tied to one session and its peer. terminal_, the disposition and a running
// attempt are left alone; callers that need the attempt ended call failPending before this.
void DurableNetworkLiveSignalingAdapter::clearScope() {
  activeSessionId_.reset();
  activeRole_.reset();
  transportReady_ = false;
  peerReady_ = false;
  relaySessionId_.reset();
  peerDeviceId_.reset();
  liveAuthorization_.reset();
  pendingRenewal_.reset();
  pendingProposal_.reset();
  heldRenewal_.reset();
}

void DurableNetworkLiveSignalingAdapter::report(LiveSignalingStatus status, std::exception_ptr error, bool forced) {
  if (closed_) return;
  // Drops repeats: the client's connecting and connected phases both report connecting, and
  // listeners receive it once.
  if (!forced && lastStatus_ == status) return;
  lastStatus_ = status;
  emit eventOccurred(LiveSignalingStatusEvent{status, std::move(error)});
}

QCoro::Task<void> DurableNetworkLiveSignalingAdapter::disconnect() {
  if (closed_) co_return;
  // Before the first connect there is no used session, so the adapter stays available. After an
  // attempt this makes it terminal, without emitting a status.
  if (connectAttempted_) terminal_ = true;
  failPending(durableStateFailure(kDurableDisconnectedBeforeReady));
  clearScope();
  co_await client_->disconnect();
}

// Callers share one closing operation, so a second call waits for the first instead of disposing
// the client again.
QCoro::Task<void> DurableNetworkLiveSignalingAdapter::close() {
  if (!closing_) {
    QPointer<DurableNetworkLiveSignalingAdapter> self(this);
    closing_ = SharedOperation<void>::start([self] { return runClose(self); });
  }
  const SharedOperation<void> closing = *closing_;
  co_await closing.result();
}

QCoro::Task<void> DurableNetworkLiveSignalingAdapter::runClose(QPointer<DurableNetworkLiveSignalingAdapter> self) {
  // closed_ comes first, so nothing below emits a status. The subscriptions are cut before
  // dispose, whose state changes would otherwise still come in.
  self->closed_ = true;
  self->failPending(durableStateFailure(kDurableClosedBeforeReady));
  self->clearScope();
  QObject::disconnect(self->stateSubscription_);
  QObject::disconnect(self->messageSubscription_);
  QObject::disconnect(self->errorSubscription_);
  QObject::disconnect(self->leaseSubscription_);
  // A failing dispose is held back until eventsClosed has been emitted, then rethrown to those
  // awaiting close.
  std::exception_ptr first;
  try {
    co_await self->client_->dispose();
  } catch (...) {
    first = std::current_exception();
  }
  if (self) emit self->eventsClosed();
  if (first) std::rethrow_exception(first);
}

}  // namespace qf
