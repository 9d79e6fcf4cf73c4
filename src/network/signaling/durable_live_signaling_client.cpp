/*
 * Drives one WebSocket connection from a bearer credential to a terminal end, with the server's
 * decoded frames steering a lease, an ICE generation and a heartbeat. connect() starts
 * runAttempt(), which opens the socket and passes frames to onFrame(); from there each frame kind
 * goes to its own handler. The handlers, timers and writes report trouble to terminate(), which
 * acts once and ignores callers holding an outdated connectionGeneration_. A renewal takes three
 * steps in fixed order: the server offers it, the owner acknowledges that same object, and the
 * server's ready frame commits the new revision and generation. Signals are emitted synchronously,
 * so members are updated before an emit and checked again after it where a slot may have ended the
 * session.
 */
#include "network/signaling/durable_live_signaling_client.h"

#include "core/constant_time_bytes.h"
#include "network/wire/control_plane_wire_values.h"

#include <QDateTime>
#include <QHostAddress>
#include <QPointer>

#include <QCoroTask>

namespace qf {
namespace {

using std::chrono::milliseconds;

// 1000 and 1011 are standard WebSocket close codes, while 4007 and 4008 lie in the range 4000 to
// 4999 that the standard leaves to applications. Here 4007 answers a frame that breaks the
// protocol, and 4008 a missed deadline or an authentication that does not fit.
constexpr int kCloseNormal = 1000;
constexpr int kCloseFault = 1011;
constexpr int kCloseInvalidFrame = 4007;
constexpr int kClosePolicy = 4008;
constexpr char kLiveSignalingAudience[] = "quillfence-live-signaling";
constexpr char kInvalidServerMessage[] = "The live signaling service sent an invalid message.";

// Plain pointers suffice because the table below fills them with string literals, which live as
// long as the program.
struct FixedFailure {
  const char *code;
  const char *message;
  bool retryable;
};

// failure() looks entries up by code. A code raised through failure() but absent here still works,
// but it carries the invalid-message text and is not retryable.
constexpr FixedFailure kFailures[] = {
    {"client_disposed", "The live signaling client is disposed.", false},
    {"credential_already_consumed", "The one-use live signaling credential cannot be reused.", false},
    {"credential_expired", "The live signaling credential has expired.", false},
    {"connection_failed", "The live signaling service could not be reached.", false},
    {"connection_terminated", "The live signaling connection was terminated.", false},
    {"socket_error", "The live signaling connection failed.", false},
    {"socket_closed", "The live signaling connection ended.", false},
    {"send_failed", "The live signaling message could not be sent.", false},
    {"not_connected", "The live signaling connection is not active.", false},
    {"invalid_ice_generation", "The live media generation is invalid.", false},
    {"invalid_lease_renewal_ack", "The live lease acknowledgement scope is invalid.", false},
    {"authentication_timeout", "The live signaling service did not authenticate in time.", false},
    {"authenticated_scope_mismatch", "The live signaling authentication scope is invalid.", false},
    {"authenticated_ack_required", "The live signaling authentication was not confirmed.", false},
    {"heartbeat_timeout", "The durable live signaling heartbeat timed out.", true},
};

// Shares its code with the table's "credential_expired" but is retryable and has its own text, so
// it cannot come from failure(). Listeners must read the retryable flag to tell a lapsed lease
// from a credential that was too old to start with.
SignalingTransportException leaseExpired() {
  return {"credential_expired", "The durable live signaling lease expired.", true};
}

// Thrown from plain functions, never as a temporary inside a coroutine body.
[[noreturn]] void throwFailure(const char *code) { throw DurableLiveSignalingClient::failure(code); }

bool isDurableLoopbackHost(const QString &host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

// Offers, answers and candidates belong to one ICE generation; a missing one counts as another.
std::optional<std::optional<qint64>> mediaGenerationOf(const SignalingMessage &message) {
  // The outer optional says whether the kind is bound to a generation, the inner one holds the
  // value. An offer without a generation returns a filled outer and an empty inner optional, and
  // an empty optional differs from every number, so the callers' comparison refuses it. The casts
  // rely on kind() matching the object's real type.
  switch (message.kind()) {
    case SignalingMessageType::offer: return static_cast<const OfferMessage &>(message).fields().iceGeneration;
    case SignalingMessageType::answer: return static_cast<const AnswerMessage &>(message).fields().iceGeneration;
    case SignalingMessageType::ice: return static_cast<const IceMessage &>(message).fields().iceGeneration;
    default: return std::nullopt;
  }
}

qint64 systemUtcNowEpochMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// Compares the text of the codes, not the pointers. An unknown code is kept as given, so the
// caller can still see it.
SignalingTransportException DurableLiveSignalingClient::failure(const char *code) {
  for (const auto &fixed : kFailures) {
    if (std::string_view(fixed.code) == code) return {fixed.code, fixed.message, fixed.retryable};
  }
  return {code, kInvalidServerMessage, false};
}

std::unique_ptr<DurableLiveSignalingClient> DurableLiveSignalingClient::viewer(
    bool allowInsecureLoopback, const QUrl &serverOrigin, const ControlPlaneViewerLiveSessionCredential &credential,
    Collaborators collaborators) {
  // Scope is filled by position, so this order must follow its declaration. The last three values
  // share one integer type, and swapping them would still compile.
  Scope scope{credential.sessionId(),        credential.deviceKeyId(),   credential.viewerCredential(),
              credential.audience(),         credential.permissions(),   credential.mediaPolicy(),
              credential.expiresAtEpochMs(), credential.leaseRevision(), credential.iceGeneration()};
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<DurableLiveSignalingClient>(new DurableLiveSignalingClient(
      PairingRole::viewer, allowInsecureLoopback, serverOrigin, std::move(scope), std::move(collaborators)));
}

std::unique_ptr<DurableLiveSignalingClient> DurableLiveSignalingClient::camera(
    bool allowInsecureLoopback, const QUrl &serverOrigin, const ControlPlaneCameraLiveSessionCredential &credential,
    Collaborators collaborators) {
  Scope scope{credential.sessionId(),        credential.deviceKeyId(),   credential.cameraCredential(),
              credential.audience(),         credential.permissions(),   credential.mediaPolicy(),
              credential.expiresAtEpochMs(), credential.leaseRevision(), credential.iceGeneration()};
  return std::unique_ptr<DurableLiveSignalingClient>(new DurableLiveSignalingClient(
      PairingRole::camera, allowInsecureLoopback, serverOrigin, std::move(scope), std::move(collaborators)));
}

// The token is moved into token_ before the body runs, so the checks read the member and not
// scope.token. monotonic_ is read from collaborators_, which must therefore stay declared before
// it. The clock is a borrowed pointer and has to outlive the client.
DurableLiveSignalingClient::DurableLiveSignalingClient(PairingRole role, bool allowInsecureLoopback, const QUrl &origin,
                                                       Scope scope, Collaborators collaborators)
    : role_(role),
      origin_(origin),
      sessionId_(scope.sessionId),
      deviceKeyId_(scope.deviceKeyId),
      token_(std::move(scope.token)),
      mediaPolicy_(scope.mediaPolicy),
      expiresAtEpochMs_(scope.expiresAtEpochMs),
      initialLeaseRevision_(scope.leaseRevision),
      collaborators_(std::move(collaborators)),
      monotonic_(collaborators_.monotonicClock ? collaborators_.monotonicClock : &systemMonotonicClock()),
      currentLeaseRevision_(scope.leaseRevision),
      currentIceGeneration_(scope.iceGeneration) {
  validateControlPlaneIdentifier(sessionId_, "invalid_session_id");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  validateControlPlaneAccessToken(
      QString::fromLatin1(reinterpret_cast<const char *>(token_.data()), static_cast<qsizetype>(token_.size())));
  if (scope.audience != QLatin1String(kLiveSignalingAudience)) {
    throw std::invalid_argument("The durable signaling audience does not match.");
  }
  // Live view is required, while talk and camera control are optional. Those two become claims_,
  // which the server's "authenticated" must repeat exactly.
  if (!scope.permissions.contains(ControlPlaneCameraPermission::liveView)) {
    throw SignalingProtocolException("missing_live_view_permission");
  }
  claims_.talk = scope.permissions.contains(ControlPlaneCameraPermission::talk);
  claims_.cameraControl = scope.permissions.contains(ControlPlaneCameraPermission::cameraControl);
  // Revision and generation start equal and each renewal raises both by one, so they stay equal
  // for the whole session. A credential with 3 and 3 is accepted, one with 3 and 4 is refused.
  if (scope.leaseRevision < 0 || scope.leaseRevision > kMaxControlPlaneRevision ||
      scope.iceGeneration != scope.leaseRevision) {
    throw std::invalid_argument("The initial durable lease generation is invalid.");
  }
  const QString scheme = origin.scheme();
  const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
  // Plain http or ws needs both the caller's flag and a loopback host; either alone is not enough.
  const bool insecure = allowInsecureLoopback && (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) &&
                        isDurableLoopbackHost(origin.host());
  if (!origin.isValid() || !(secure || insecure) || origin.host().isEmpty() || !origin.userInfo().isEmpty() ||
      origin.hasQuery() || origin.hasFragment()) {
    throw std::invalid_argument("The durable signaling origin is invalid.");
  }
  // Covers collaborators passed explicitly as null. The UTC clock has no default in the struct, so
  // it gets its system version here.
  if (!collaborators_.socketFactory) collaborators_.socketFactory = defaultNativeSignalingSocketFactory;
  if (!collaborators_.scheduler) collaborators_.scheduler = std::make_shared<TimerSignalingScheduler>();
  if (!collaborators_.utcNowEpochMs) collaborators_.utcNowEpochMs = systemUtcNowEpochMs;
}

DurableLiveSignalingClient::~DurableLiveSignalingClient() {
  // Makes callbacks that still hold the old generation stale. The timers go next, because their
  // callbacks capture this.
  ++connectionGeneration_;
  authenticationTimer_.reset();
  leaseDeadline_.reset();
  heartbeatTask_.reset();
  heartbeatDeadline_.reset();
  eraseBytes(token_);
}

std::string DurableLiveSignalingClient::printed() const {
  return "DurableLiveSignalingClient(sessionId: [REDACTED], deviceKeyId: [REDACTED], role: " +
         pairingRoleName(role_).toStdString() +
         ", credential: [REDACTED], state: " + signalingConnectionPhaseName(state_.phase).toStdString() + ")";
}

SignalingSocketRequest DurableLiveSignalingClient::socketRequest() const {
  // The token is emptied by every ending, so a request can be built only before that. Inside
  // runAttempt() this exception is caught and ends as "connection_failed".
  if (token_.empty()) throwFailure("credential_already_consumed");
  SignalingSocketRequest request;
  request.uri = signalingSocketUri(origin_, QStringLiteral("/v1/live-signaling"));
  request.headers.emplace_back(QByteArrayLiteral("Authorization"),
                               QByteArrayLiteral("Bearer ") + QByteArray(reinterpret_cast<const char *>(token_.data()),
                                                                         static_cast<qsizetype>(token_.size())));
  request.connectTimeout = kConnectTimeout;
  return request;
}

void DurableLiveSignalingClient::publish(SignalingConnectionPhase phase) {
  // Stored before the signal, so that a slot reading state() sees the new phase.
  state_ = SignalingConnectionState{phase, 0, std::nullopt};
  emit stateChanged(state_);
}

bool DurableLiveSignalingClient::isConnectedNow() const {
  return !terminated_ && socket_ && authorization_ && state_.phase == SignalingConnectionPhase::connected;
}

void DurableLiveSignalingClient::dropSecrets() {
  // The bytes are overwritten before clear(), since afterwards the container no longer exposes
  // them. Dropping the authorization and the pending renewal as well makes a late acknowledgement
  // fail.
  eraseBytes(token_);
  token_.clear();
  authorization_.reset();
  pendingRenewal_.reset();
  renewalAcknowledged_ = false;
}

QCoro::Task<void> DurableLiveSignalingClient::connect() {
  if (disposed_) throwFailure("client_disposed");
  // Callers that come during the attempt or after its success await the same operation. Once the
  // session has ended, they fall through to the refusal below.
  if (operation_ && !terminated_) {
    const SharedOperation<void> shared = *operation_;
    co_await shared.result();
    co_return;
  }
  if (consumed_ || terminated_) throwFailure("credential_already_consumed");
  // The instant of expiry already counts as expired: with expiry 1000 and now 1000 the credential
  // is refused. No socket is opened and no state is published, but the client is finished.
  if (expiresAtEpochMs_ <= collaborators_.utcNowEpochMs()) {
    consumed_ = true;
    terminated_ = true;
    dropSecrets();
    throwFailure("credential_expired");
  }
  // Set before the socket is tried, so a failed opening uses up the credential too.
  consumed_ = true;
  const quint64 generation = ++connectionGeneration_;
  publish(SignalingConnectionPhase::connecting);
  SharedOperation<void> completer;
  // Both members refer to one operation. completer_ is the side that settles it and is taken away
  // by an ending, while operation_ stays for later callers to await.
  completer_ = completer;
  operation_ = completer;
  // The attempt runs on its own; its outcome reaches connect() through the completer, not through
  // this task.
  QCoro::connect(runAttempt(generation), this, [] {});
  co_await completer.result();
}

QCoro::Task<void> DurableLiveSignalingClient::runAttempt(quint64 generation) {
  // The client may be destroyed while the socket opens, so self is tested after the wait before a
  // member is touched. The completer is copied now because disconnect() may take completer_ in the
  // meantime.
  QPointer<DurableLiveSignalingClient> self(this);
  std::optional<SharedOperation<void>> completer = completer_;
  std::unique_ptr<SignalingSocket> socket;
  bool opened = true;
  try {
    auto opening = collaborators_.socketFactory(socketRequest());
    socket = co_await std::move(opening);
  } catch (...) {
    // Only a flag is set here, so that the lifetime check below comes before terminate().
    opened = false;
  }
  if (!self) co_return;
  if (!opened || !socket) {
    terminate(generation, failure("connection_failed"), kCloseFault);
    co_return;
  }
  // The session ended while the socket was opening. For example, disconnect() has raised the
  // generation from 1 to 2, so the socket that arrives for 1 is closed without being adopted.
  if (disposed_ || generation != connectionGeneration_ || terminated_) {
    closeQuietly(std::move(socket), kCloseNormal, QStringLiteral("superseded"));
    if (completer && !completer->isSettled())
      completer->fail(std::make_exception_ptr(failure("connection_terminated")));
    co_return;
  }
  socket_ = std::move(socket);
  QObject::connect(socket_.get(), &SignalingSocket::frameReceived, this,
                   [this, generation](const SignalingFrame &frame) { onFrame(generation, frame); });
  QObject::connect(socket_.get(), &SignalingSocket::failed, this,
                   [this, generation] { terminate(generation, failure("socket_error"), kCloseFault); });
  // Even an orderly close by the server is a terminal error, because nothing here reconnects.
  QObject::connect(socket_.get(), &SignalingSocket::ended, this,
                   [this, generation] { terminate(generation, failure("socket_closed"), kCloseNormal); });
  // The wait of 8 s starts when the socket is open. Opening is limited separately by the connect
  // timeout in the request.
  authenticationTimer_ = collaborators_.scheduler->schedule(kAuthenticationWait, [this, generation] {
    terminate(generation, failure("authentication_timeout"), kClosePolicy);
  });
  // Comes last, so that the first frame finds the handlers connected and the authentication timer
  // running.
  socket_->startDelivery();
}

void DurableLiveSignalingClient::onFrame(quint64 generation, const SignalingFrame &frame) {
  // Drops frames from a connection that has already ended.
  if (disposed_ || generation != connectionGeneration_ || terminated_) return;
  durable_live_frames::InboundFrame decoded;
  try {
    decoded = durable_live_frames::decode(frame, monotonic_->now());
  } catch (const SignalingProtocolException &refused) {
    // The decoder's own code is passed on to the listener. Other exceptions are reduced to one
    // general code below.
    protocolFailure(generation, refused.code());
    return;
  } catch (const std::exception &) {
    protocolFailure(generation, "invalid_message_object");
    return;
  }
  if (auto *authenticated = std::get_if<durable_live_frames::Authenticated>(&decoded)) {
    onAuthenticated(generation, std::move(authenticated->authorization));
  } else if (auto *renewed = std::get_if<durable_live_frames::LeaseRenewed>(&decoded)) {
    onLeaseRenewed(generation, std::move(renewed->renewal));
  } else if (auto *ready = std::get_if<durable_live_frames::IceRotationReady>(&decoded)) {
    onRotationReady(generation, *ready);
  } else {
    // This branch assumes the only alternative left is Relayed. A new frame kind needs its own
    // branch above, or std::get would throw out of the slot.
    onMessage(generation, std::get<durable_live_frames::Relayed>(decoded).message);
  }
}

void DurableLiveSignalingClient::onAuthenticated(quint64 generation, DurableLiveAuthorization a) {
  // The server has to repeat the credential's scope exactly, including its expiry as the first
  // lease's expiry. The test for an empty authorization_ turns a second "authenticated" into a
  // terminal mismatch.
  const bool matches = !authorization_ && a.sessionId == sessionId_ && a.role == role_ && a.permissions == claims_ &&
                       a.mediaPolicy == mediaPolicy_ && a.expiresAtEpochMs == expiresAtEpochMs_ &&
                       a.leaseRevision == initialLeaseRevision_ && a.iceGeneration == initialLeaseRevision_ &&
                       a.leaseExpiresAtEpochMs == expiresAtEpochMs_ &&
                       a.expiresAtEpochMs > collaborators_.utcNowEpochMs();
  if (!matches) {
    terminate(generation, failure("authenticated_scope_mismatch"), kClosePolicy);
    return;
  }
  // Read out before the object is moved away.
  const Micros lifetime = a.leaseRemainingLifetime;
  const Micros observedAt = a.leaseObservedAt;
  authorization_ = std::move(a);
  currentLeaseRevision_ = authorization_->leaseRevision;
  currentIceGeneration_ = authorization_->iceGeneration;
  armLeaseDeadline(lifetime, observedAt);
  heartbeatTask_ = collaborators_.scheduler->schedulePeriodic(kHeartbeatInterval, [this] { heartbeatTick(); });
  // The generation does not change on success, so a timer left running would end the healthy
  // session with "authentication_timeout".
  authenticationTimer_.reset();
  publish(SignalingConnectionPhase::connected);
  // A slot of the signal above may have disconnected, which raises the generation and takes the
  // completer; success is then no longer reported.
  if (generation == connectionGeneration_ && completer_ && !completer_->isSettled()) completer_->succeed();
}

void DurableLiveSignalingClient::onLeaseRenewed(quint64 generation,
                                                std::shared_ptr<const DurableLiveLeaseRenewal> renewal) {
  // One renewal at a time, and both numbers must advance by exactly one: at 3 and 3 only 4 and 4
  // is accepted. The current numbers and the running deadline stay in force until the ready frame.
  if (!authorization_ || pendingRenewal_ || renewal->sessionId != sessionId_ || renewal->role != role_ ||
      renewal->leaseRevision != currentLeaseRevision_ + 1 || renewal->iceGeneration != currentIceGeneration_ + 1) {
    protocolFailure(generation, "invalid_lease_renewal");
    return;
  }
  // Stored before the signal, because a slot may acknowledge at once and the acknowledgement is
  // compared with this pointer.
  pendingRenewal_ = renewal;
  renewalAcknowledged_ = false;
  emit leaseEventOccurred(DurableLiveLeaseRenewalEvent{std::move(renewal)});
}

void DurableLiveSignalingClient::onRotationReady(quint64 generation, const durable_live_frames::IceRotationReady &r) {
  // The ready frame counts only after our acknowledgement was written, and it must name the same
  // renewal.
  if (!authorization_ || !pendingRenewal_ || !renewalAcknowledged_ || r.sessionId != pendingRenewal_->sessionId ||
      r.role != pendingRenewal_->role || r.leaseRevision != pendingRenewal_->leaseRevision ||
      r.iceGeneration != pendingRenewal_->iceGeneration) {
    protocolFailure(generation, "invalid_ice_rotation_ready");
    return;
  }
  // The local pointer keeps the renewal alive for the signal below, after the member has been
  // emptied.
  const std::shared_ptr<const DurableLiveLeaseRenewal> committed = std::move(pendingRenewal_);
  currentLeaseRevision_ = committed->leaseRevision;
  // From here on media messages of the previous generation are refused in both directions.
  currentIceGeneration_ = committed->iceGeneration;
  // The renewed lease counts from the moment its "lease-renewed" frame was decoded.
  armLeaseDeadline(committed->leaseRemainingLifetime, committed->leaseObservedAt);
  // Cleared before the signal, so that slots see the renewal as finished.
  pendingRenewal_.reset();
  renewalAcknowledged_ = false;
  emit leaseEventOccurred(DurableLiveIceRotationReadyEvent{
      DurableLiveIceRotationReady{committed->sessionId, committed->role, committed->leaseRevision,
                                  committed->iceGeneration, committed->turn.has_value()}});
}

void DurableLiveSignalingClient::onMessage(quint64 generation, std::shared_ptr<const SignalingMessage> message) {
  if (!authorization_) {
    terminate(generation, failure("authenticated_ack_required"), kClosePolicy);
    return;
  }
  // A mismatch ends the session and is not merely skipped: at generation 4, an offer for 3 or one
  // without a generation is terminal.
  if (const auto mediaGeneration = mediaGenerationOf(*message);
      mediaGeneration && *mediaGeneration != currentIceGeneration_) {
    protocolFailure(generation, "invalid_ice_generation");
    return;
  }
  if (message->kind() == SignalingMessageType::ping) {
    const QString nonce = static_cast<const PingMessage &>(*message).fields().nonce;
    write(generation, SignalingMessageCodec::shared().encode(PongMessage(PongFields{{nonce}})));
    // A failed write has already terminated the session, and no message may follow the
    // disconnected state.
    if (generation != connectionGeneration_ || terminated_) return;
  } else if (message->kind() == SignalingMessageType::pong && pendingHeartbeatNonce_ &&
             static_cast<const PongMessage &>(*message).fields().nonce == *pendingHeartbeatNonce_) {
    // Only the awaited nonce stops the deadline. A pong with another one leaves it running, though
    // it is still passed on.
    pendingHeartbeatNonce_.reset();
    heartbeatDeadline_.reset();
  }
  // Pings and pongs reach the listeners as well, after they have been handled here.
  emit messageReceived(message);
}

void DurableLiveSignalingClient::protocolFailure(quint64 generation, const std::string &code) {
  terminate(generation, SignalingTransportException(code, kInvalidServerMessage, false), kCloseInvalidFrame);
}

void DurableLiveSignalingClient::terminate(quint64 generation, const SignalingTransportException &error,
                                           int closeCode) {
  // The first cause wins; later reports, including those raised by slots during this call, return
  // here.
  if (disposed_ || generation != connectionGeneration_ || terminated_) return;
  terminated_ = true;
  dropSecrets();
  authenticationTimer_.reset();
  // Taken out before the signals, so that a slot cannot settle it. A moved-from optional still
  // holds a value, hence the explicit reset.
  std::optional<SharedOperation<void>> completer = std::move(completer_);
  completer_.reset();
  std::unique_ptr<SignalingSocket> socket = detach();
  emit errorOccurred(error);
  publish(SignalingConnectionPhase::disconnected);
  // After a successful connect() the operation is already settled and is left alone.
  if (completer && !completer->isSettled()) completer->fail(std::make_exception_ptr(error));
  // The socket left the member before the signals and is closed only after them. It is null if
  // opening failed.
  closeQuietly(std::move(socket), closeCode, QString::fromStdString(error.code()));
}

std::unique_ptr<SignalingSocket> DurableLiveSignalingClient::detach() {
  // The authentication timer is not handled here; both callers reset it themselves.
  leaseDeadline_.reset();
  heartbeatTask_.reset();
  heartbeatDeadline_.reset();
  pendingHeartbeatNonce_.reset();
  ++connectionGeneration_;
  // Without this, the end of the socket during its own close would be reported back to this
  // client.
  if (socket_) socket_->disconnect(this);
  return std::move(socket_);
}

void DurableLiveSignalingClient::armLeaseDeadline(Micros lifetime, Micros observedAt) {
  // The deadline belongs to the current connection. Assigning it replaces the previous one, so a
  // committed renewal takes over from the old lease.
  const quint64 generation = connectionGeneration_;
  const Micros left = boundedRelativeLeaseRemaining(lifetime, monotonic_->now(), observedAt);
  leaseDeadline_ = collaborators_.scheduler->schedule(
      left, [this, generation] { terminate(generation, leaseExpired(), kClosePolicy); });
}

void DurableLiveSignalingClient::heartbeatTick() {
  // An unanswered ping blocks a new one, so at most one nonce is outstanding.
  if (state_.phase != SignalingConnectionPhase::connected || pendingHeartbeatNonce_ || !socket_) return;
  const quint64 generation = connectionGeneration_;
  const QString nonce = QStringLiteral("hb-") + QString::number(++heartbeatCounter_);
  // The nonce and the deadline are set before the write. If the write fails, terminate() clears
  // them; set afterwards, they would outlive the connection.
  pendingHeartbeatNonce_ = nonce;
  // The reply wait of 8 s is shorter than the interval of 20 s, so a missing pong is noticed
  // before the next tick. The captured nonce ties the deadline to its own ping: one for hb-1 does
  // nothing while hb-2 is pending.
  heartbeatDeadline_ = collaborators_.scheduler->schedule(kHeartbeatReplyWait, [this, generation, nonce] {
    if (pendingHeartbeatNonce_ != nonce) return;
    terminate(generation, failure("heartbeat_timeout"), kClosePolicy);
  });
  write(generation, SignalingMessageCodec::shared().encode(PingMessage(PingFields{{nonce}})));
}

bool DurableLiveSignalingClient::write(quint64 generation, const QString &text) {
  // A result of false means the session is over, unless the generation was already outdated, in
  // which case terminate() does nothing.
  if (socket_ && generation == connectionGeneration_ && socket_->send(text)) return true;
  terminate(generation, failure("send_failed"), kCloseFault);
  return false;
}

QCoro::Task<void> DurableLiveSignalingClient::send(const SignalingMessage &message) {
  if (disposed_) throwFailure("client_disposed");
  if (!isConnectedNow()) throwFailure("not_connected");
  const quint64 generation = connectionGeneration_;
  // An outdated generation here is the caller's mistake and only throws; the session goes on,
  // unlike for an incoming message.
  if (const auto mediaGeneration = mediaGenerationOf(message);
      mediaGeneration && *mediaGeneration != currentIceGeneration_) {
    throwFailure("invalid_ice_generation");
  }
  const QString text = SignalingMessageCodec::shared().encode(message);
  if (!write(generation, text)) throwFailure("send_failed");
  co_return;
}

QCoro::Task<void> DurableLiveSignalingClient::acknowledgeLeaseRenewal(
    std::shared_ptr<const DurableLiveLeaseRenewal> renewal) {
  if (disposed_) throwFailure("client_disposed");
  if (!isConnectedNow()) throwFailure("not_connected");
  // Compares the pointers, so a copy with equal values is refused, as is a second acknowledgement.
  // Such a refusal leaves the session running.
  if (!renewal || renewal != pendingRenewal_ || renewalAcknowledged_ || renewal->sessionId != sessionId_ ||
      renewal->role != role_ || renewal->leaseRevision != currentLeaseRevision_ + 1 ||
      renewal->iceGeneration != currentIceGeneration_ + 1) {
    throwFailure("invalid_lease_renewal_ack");
  }
  const quint64 generation = connectionGeneration_;
  const QString ack =
      durable_live_frames::encodeLeaseRenewalAck(sessionId_, role_, renewal->leaseRevision, renewal->iceGeneration);
  if (!write(generation, ack)) throwFailure("send_failed");
  // Set only after the write, and only if the renewal is still pending, since the session may have
  // ended during the write. Until then a ready frame is refused.
  if (pendingRenewal_ == renewal && !terminated_) renewalAcknowledged_ = true;
  co_return;
}

void DurableLiveSignalingClient::closeQuietly(std::unique_ptr<SignalingSocket> socket, int code,
                                              const QString &reason) {
  if (!socket) return;
  std::shared_ptr<SignalingSocket> held(std::move(socket));
  // Keeps the socket alive until its close has finished, as the caller has already given up
  // ownership.
  closing_.push_back(held);
  // The socket bounds its own close to 2 s; whatever happens is ignored. The socket goes on a later
  // turn: its end may be reported from inside the socket's own signal.
  QCoro::connect(held->close(code, reason), this, [this, held] {
    QMetaObject::invokeMethod(
        this, [this, held] { std::erase(closing_, held); }, Qt::QueuedConnection);
  });
}

QCoro::Task<void> DurableLiveSignalingClient::disconnect() {
  if (disposed_) co_return;
  // Before a first connect() nothing was consumed, so isTerminated() stays false, yet the token is
  // dropped all the same.
  if (consumed_) terminated_ = true;
  dropSecrets();
  authenticationTimer_.reset();
  std::optional<SharedOperation<void>> completer = std::move(completer_);
  completer_.reset();
  // A connect() still waiting fails here. No errorOccurred is emitted, because the ending was
  // asked for.
  if (completer && !completer->isSettled()) completer->fail(std::make_exception_ptr(failure("connection_terminated")));
  std::unique_ptr<SignalingSocket> socket = detach();
  publish(SignalingConnectionPhase::disconnected);
  if (!socket) co_return;
  std::shared_ptr<SignalingSocket> held(std::move(socket));
  closing_.push_back(held);
  QPointer<DurableLiveSignalingClient> self(this);
  try {
    co_await held->close(kCloseNormal, QStringLiteral("client disconnect"));
  } catch (...) {
    // A close that fails leaves nothing to do.
  }
  // The client may have gone during the wait, and closing_ with it.
  if (self) std::erase(closing_, held);
}

QCoro::Task<void> DurableLiveSignalingClient::dispose() {
  if (disposed_) co_return;
  QPointer<DurableLiveSignalingClient> self(this);
  // Runs before disposed_ is set, because disconnect() returns at once on a disposed client.
  co_await disconnect();
  // Another dispose() may have finished during the wait; only the first one publishes the disposed
  // phase.
  if (!self || disposed_) co_return;
  disposed_ = true;
  publish(SignalingConnectionPhase::disposed);
  // Quiet closes still running are bounded by their own two-second wait.
  while (self && !closing_.empty()) {
    // The entry is taken out before the wait, so that a callback erasing from closing_ meanwhile
    // cannot disturb the loop. The local pointer keeps the socket alive, and self is tested again
    // on each round.
    std::shared_ptr<SignalingSocket> held = closing_.back();
    closing_.pop_back();
    try {
      co_await held->close(kCloseNormal, QStringLiteral("disposed"));
    } catch (...) {
    }
  }
}

}  // namespace qf
