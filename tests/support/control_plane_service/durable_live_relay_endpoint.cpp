/*
 * Relays live-session text frames between a viewer and a camera over WebSockets, letting each side
 * in with a one-use bearer credential. Once both roles of a session are attached they get
 * peer-ready, and frames the relay does not answer itself go to the opposite side stamped with the
 * sender's identity. A repeating tick drives what is timed: idle closes, ended sessions, lease
 * renewals and the removal of empty sessions. A renewal counts only after the attached sides
 * acknowledge it. Detaching a member clears its socket pointer at once but leaves the entry in
 * members_ until a tick, so lookups test the pointer.
 */
#include "control_plane_service/durable_live_relay_endpoint.h"

#include "core/secure_random_bytes.h"
#include "core/strict_json.h"
#include "network/wire/canonical_base64url.h"

#include <QTcpSocket>

#include <algorithm>
#include <cstring>

namespace qf::testing {
namespace {

// Upper bound for each lease handed out, whatever the settings say; renewals and the viewer slot
// extension use it too.
constexpr qint64 kDurableRelayMaxLeaseMs = 300'000;
// Timeouts and renewals are noticed on a tick, so they can come about this much later than their
// exact moment.
constexpr int kDurableRelayTickMs = 50;

QString durableRelayText(const Json &frame) { return QString::fromStdString(writeCanonicalJson(frame)); }

Json durableRelayError(const QString &code, bool retryable) {
  return Json{{"type", "error"},
              {"code", code.toStdString()},
              {"message", "The live session ended."},
              {"retryable", retryable}};
}

// The close code as a number: the application codes (4007, 4008) lie outside Qt's enumeration, so
// the value is never read as one.
int durableRelayCloseCode(const QWebSocket &socket) {
  const QWebSocketProtocol::CloseCode code = socket.closeCode();
  int value = 0;
  // memcpy fills the whole int, so an enumeration of another size would leave bytes unset or cut
  // off; this stops the build instead.
  static_assert(sizeof(code) == sizeof(value));
  std::memcpy(&value, &code, sizeof value);
  return value;
}

}  // namespace

DurableLiveRelayEndpoint::DurableLiveRelayEndpoint(SpaceCameraTestEndpoints &spaces, std::function<qint64()> now)
    : spaces_(spaces),
      now_(std::move(now)),
      server_(QStringLiteral("quillfence-test-live-relay"), QWebSocketServer::NonSecureMode) {
  // One signal may stand for several finished handshakes, so the queue is drained until it returns
  // null.
  connect(&server_, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket *socket = server_.nextPendingConnection()) admit(socket);
  });
  ticker_.setInterval(kDurableRelayTickMs);
  connect(&ticker_, &QTimer::timeout, this, &DurableLiveRelayEndpoint::tick);
  ticker_.start();
}

// The sockets are children of this object and would otherwise be destroyed by the QObject base,
// after members_ is gone. Aborting them here, with members_ already emptied, lets onClosed run on
// live fields and find nobody to notify.
DurableLiveRelayEndpoint::~DurableLiveRelayEndpoint() {
  ticker_.stop();
  std::vector<QPointer<QWebSocket>> sockets;
  for (const auto &member : members_) sockets.push_back(member.socket);
  members_.clear();
  for (const auto &socket : sockets) {
    if (socket) socket->abort();
  }
}

// Connections enter here rather than through a listening port: the server performs the WebSocket
// handshake on the given socket, then newConnection leads to admit.
void DurableLiveRelayEndpoint::takeConnection(QTcpSocket *socket) { server_.handleConnection(socket); }

// Settings are read when used, so a change reaches the next tick or lease. A renewal time already
// scheduled in a session stays as it was.
void DurableLiveRelayEndpoint::setSettings(const Settings &settings) { settings_ = settings; }

void DurableLiveRelayEndpoint::admit(QWebSocket *socket) {
  socket->setParent(this);
  const QByteArray authorization = socket->request().rawHeader("Authorization");
  // A missing header or another scheme leaves the bearer empty; otherwise the seven characters of
  // "Bearer " are cut off.
  const QByteArray bearer = authorization.startsWith("Bearer ") ? authorization.mid(7) : QByteArray();
  const auto grant = spaces_.liveSignalingGrant(bearer);
  // One use per credential, and never with a query.
  if (!grant || spentCredentials_.contains(QString::fromLatin1(bearer)) || socket->requestUrl().hasQuery()) {
    ++refused_;
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(4008), QStringLiteral("invalid_credential"));
    socket->deleteLater();
    return;
  }
  // Spent before anything is sent, so a side that loses its connection needs a new credential to
  // come back.
  spentCredentials_.insert(QString::fromLatin1(bearer));
  ++admitted_;
  // A second connection for the same role replaces the first. Code 1000 keeps closeMember from
  // telling the peer that the session ended, and detaching the old entry first means memberOf
  // finds the new one.
  if (Member *old = memberOf(grant->sessionId, grant->role)) closeMember(*old, 1000, QStringLiteral("superseded"));
  Session &session = sessions_[grant->sessionId];
  // Drawn once per session entry, so a side that reconnects while the entry lives sees the same
  // relaySessionId in peer-ready.
  if (session.relaySessionId.isEmpty()) session.relaySessionId = canonicalBase64Url(secureRandomBytes(16));
  members_.push_back(Member{socket, *grant, now_(), false, false});
  // The handlers capture the socket and look the member up on each call, because entries in
  // members_ are erased while sockets may still deliver signals.
  connect(socket, &QWebSocket::textMessageReceived, this,
          [this, socket](const QString &text) { onText(socket, text); });
  connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray &) {
    if (Member *member = memberOf(socket)) closeMember(*member, 4007, QStringLiteral("binary_frame_rejected"));
  });
  connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });
  // With authentication withheld the member is still registered and counts as connected, but gets
  // no authenticated frame from here.
  if (!withholdAuthentication_) authenticate(members_.back());
}

// The shortest of three limits wins: with a setting of 600000 ms and a grant that has 120000 ms
// left, the lease is 120000 ms; with 400000 ms left, the cap makes it 300000 ms.
qint64 DurableLiveRelayEndpoint::leaseLifetimeFor(const Member &member) const {
  return std::min({settings_.leaseLifetimeMs, member.grant.expiresAtMs - now_(), kDurableRelayMaxLeaseMs});
}

void DurableLiveRelayEndpoint::authenticate(Member &member) {
  const Json frame{{"type", "authenticated"},
                   {"sessionId", member.grant.sessionId.toStdString()},
                   {"role", member.grant.role.toStdString()},
                   {"permissions", member.grant.permissions},
                   {"expiresAtEpochMs", member.grant.expiresAtMs},
                   {"leaseRevision", 0},
                   {"leaseExpiresAtEpochMs", member.grant.expiresAtMs},
                   {"leaseRemainingLifetimeMs", leaseLifetimeFor(member)},
                   {"iceGeneration", 0},
                   {"mediaPolicy", member.grant.mediaPolicy}};
  member.socket->sendTextMessage(durableRelayText(frame));
  // A side that joins while a renewal waits for its acknowledgements gets it too, before peer-ready.
  if (const Session &session = sessions_[member.grant.sessionId]; session.renewalPending) {
    sendRenewalTo(member, session.leaseRevision + 1);
  }
  sendPeerReady(member.grant.sessionId);
}

// Does nothing until both roles are attached. It runs again whenever a side authenticates, so a
// reconnect sends peer-ready to both and restarts the renewal countdown.
void DurableLiveRelayEndpoint::sendPeerReady(const QString &sessionId) {
  Member *viewer = memberOf(sessionId, QStringLiteral("viewer"));
  Member *camera = memberOf(sessionId, QStringLiteral("camera"));
  if (viewer == nullptr || camera == nullptr) return;
  Session &session = sessions_[sessionId];
  // Each side receives its own permissions and media policy, but the device and role of the other.
  for (auto [to, from] : {std::pair{viewer, camera}, std::pair{camera, viewer}}) {
    const Json ready{{"type", "peer-ready"},
                     {"relaySessionId", session.relaySessionId.toStdString()},
                     {"permissions", to->grant.permissions},
                     {"mediaPolicy", to->grant.mediaPolicy},
                     {"fromDeviceId", from->grant.deviceKeyId.toStdString()},
                     {"fromRole", from->grant.role.toStdString()}};
    to->socket->sendTextMessage(durableRelayText(ready));
  }
  session.peerReadySent = true;
  // Zero switches timed renewals off, since tick skips sessions whose nextRenewalMs is 0.
  session.nextRenewalMs = settings_.renewalIntervalMs > 0 ? now_() + settings_.renewalIntervalMs : 0;
}

void DurableLiveRelayEndpoint::onText(QWebSocket *socket, const QString &text) {
  Member *member = memberOf(socket);
  if (member == nullptr) return;
  // Set before parsing, so any text frame counts as a sign of life, including a pong or one that
  // is about to be rejected.
  member->lastHeardMs = now_();
  auto parsed = parseStrictJson(text.toUtf8());
  // The sender fields are the relay's to write. A client that supplies them itself is closed, so
  // the receiver can rely on them naming the admitted grant.
  if (!parsed || !parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string() ||
      parsed->contains("fromDeviceId") || parsed->contains("fromRole")) {
    closeMember(*member, 4007, QStringLiteral("invalid_frame"));
    return;
  }
  const std::string type = (*parsed)["type"].get<std::string>();
  if (type == "ping") {
    // A silenced member loses only its pongs; its other frames are still relayed and still refresh
    // lastHeardMs.
    if (member->silent) return;
    socket->sendTextMessage(durableRelayText(Json{{"type", "pong"}, {"nonce", parsed->value("nonce", Json())}}));
    return;
  }
  if (type == "pong") return;
  if (type == "lease-renewal-ack") {
    onAcknowledgement(*member, *parsed);
    return;
  }
  // With no peer attached the frame is dropped without an answer; nothing is queued for a side
  // that joins later.
  Member *peer = peerOf(*member);
  if (peer == nullptr) return;
  (*parsed)["fromDeviceId"] = member->grant.deviceKeyId.toStdString();
  (*parsed)["fromRole"] = member->grant.role.toStdString();
  peer->socket->sendTextMessage(durableRelayText(*parsed));
}

void DurableLiveRelayEndpoint::sendRenewal(const QString &sessionId) {
  Session &session = sessions_[sessionId];
  // Pending is set while leaseRevision keeps its old value; the offer carries the next number.
  // From revision 0 both sides are offered 1, and leaseRevision becomes 1 only when
  // onAcknowledgement commits.
  session.renewalPending = true;
  for (auto &member : members_) {
    if (member.grant.sessionId == sessionId && member.socket) sendRenewalTo(member, session.leaseRevision + 1);
  }
}

void DurableLiveRelayEndpoint::sendRenewalTo(Member &member, qint64 revision) {
  // Clears any earlier acknowledgement, so this member must answer the new offer before it can
  // commit.
  member.acknowledged = false;
  const QString &sessionId = member.grant.sessionId;
  // A renewed lease runs on from now, beyond the credential's own expiry.
  const qint64 lifetime = std::min(settings_.leaseLifetimeMs, kDurableRelayMaxLeaseMs);
  Json frame{{"type", "lease-renewed"},
             {"sessionId", sessionId.toStdString()},
             {"role", member.grant.role.toStdString()},
             {"leaseRevision", revision},
             {"leaseExpiresAtEpochMs", now_() + lifetime},
             {"leaseRemainingLifetimeMs", lifetime},
             {"iceGeneration", revision},
             {"iceServers", Json::array()},
             {"iceServersExpiresAtEpochMs", nullptr},
             {"iceServersRemainingLifetimeMs", nullptr}};
  // Without this setting the frame keeps its empty server list and null expiries. With it, the
  // fields from relayLeaseFields replace those of the same name and add any others.
  if (settings_.renewWithRelayServers) {
    const Json relay = spaces_.relayLeaseFields(sessionId, member.grant.role, revision, now_());
    for (const auto &[field, value] : relay.items()) frame[field] = value;
  }
  member.socket->sendTextMessage(durableRelayText(frame));
}

void DurableLiveRelayEndpoint::onAcknowledgement(Member &member, const Json &frame) {
  Session &session = sessions_[member.grant.sessionId];
  const qint64 revision = session.leaseRevision + 1;
  // The whole frame is compared, so an extra field, another role or a stale revision is refused.
  // After revision 3 is committed, only an acknowledgement of 4 passes.
  const Json expected{{"type", "lease-renewal-ack"},
                      {"sessionId", member.grant.sessionId.toStdString()},
                      {"role", member.grant.role.toStdString()},
                      {"leaseRevision", revision},
                      {"iceGeneration", revision}};
  // An acknowledgement with no renewal pending, or a second one for the same offer, closes the
  // member as well.
  if (!session.renewalPending || member.acknowledged || frame != expected) {
    closeMember(member, 4007, QStringLiteral("invalid_lease_renewal_ack"));
    return;
  }
  member.acknowledged = true;
  const QString sessionId = member.grant.sessionId;
  // The rotation commits once every present side has acknowledged it.
  for (const auto &other : members_) {
    // Detached entries do not hold the commit back: if only the viewer is attached, its
    // acknowledgement alone completes the renewal.
    if (other.grant.sessionId == sessionId && other.socket && !other.acknowledged) return;
  }
  session.leaseRevision = revision;
  session.renewalPending = false;
  ++session.committed;
  // The renewed lease keeps the session counted against its camera's viewer slots.
  spaces_.renewLiveSession(sessionId, now_() + std::min(settings_.leaseLifetimeMs, kDurableRelayMaxLeaseMs));
  keepRecords();
  for (auto &other : members_) {
    if (other.grant.sessionId != sessionId || !other.socket) continue;
    // Reset after the commit so that the flags start clear for the next round.
    other.acknowledged = false;
    other.socket->sendTextMessage(durableRelayText(Json{{"type", "ice-rotation-ready"},
                                                        {"sessionId", sessionId.toStdString()},
                                                        {"role", other.grant.role.toStdString()},
                                                        {"leaseRevision", revision},
                                                        {"iceGeneration", revision}}));
  }
}

void DurableLiveRelayEndpoint::tick() {
  const qint64 now = now_();
  std::vector<QString> ended;
  for (auto &member : members_) {
    if (!member.socket) continue;
    // The limit itself is still allowed: with a timeout of 30000 ms, a member last heard 30000 ms
    // ago stays and one at 30001 ms is closed.
    if (now - member.lastHeardMs > settings_.idleTimeoutMs) {
      closeMember(member, 4008, QStringLiteral("heartbeat_timeout"));
      continue;
    }
    // Sessions are only collected here and ended after the loop. One with both sides attached is
    // listed twice; the second endSession finds no attached socket and sends nothing.
    if (spaces_.liveSessionEndReason(member.grant.sessionId)) ended.push_back(member.grant.sessionId);
  }
  for (const QString &sessionId : ended) {
    const auto reason = spaces_.liveSessionEndReason(sessionId);
    // Revoked authorization and preemption are reported as not retryable; other reasons invite the
    // client to try again.
    endSession(sessionId, reason.value_or(QStringLiteral("session_ended")),
               reason != QLatin1String("authorization_revoked") && reason != QLatin1String("priority_preempted"));
  }
  for (auto &[sessionId, session] : sessions_) {
    if (!session.peerReadySent || session.renewalPending || session.refuseRenewals || session.nextRenewalMs == 0 ||
        now < session.nextRenewalMs) {
      continue;
    }
    // The next time is set from now, not from the missed moment, so a late tick does not cause a
    // burst of renewals.
    session.nextRenewalMs = now + settings_.renewalIntervalMs;
    sendRenewal(sessionId);
  }
  // Detached entries are erased here, outside the loops and handlers that still hold references to
  // members when they detach them.
  std::erase_if(members_, [](const Member &member) { return !member.socket; });
  // A session nobody is connected to any more is over: its viewer slot is free again, also after the
  // service starts again.
  bool left = false;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const bool present = std::any_of(members_.begin(), members_.end(),
                                     [&](const Member &member) { return member.grant.sessionId == it->first; });
    if (present) {
      ++it;
      continue;
    }
    spaces_.endLiveSession(it->first);
    it = sessions_.erase(it);
    left = true;
  }
  if (left) keepRecords();
}

// Skips the schedule: it works with timed renewals off, before peer-ready and under
// refuseRenewals. It returns false if nobody is attached or a renewal is already pending.
bool DurableLiveRelayEndpoint::renewNow(const QString &sessionId) {
  const bool present = std::any_of(members_.begin(), members_.end(), [&](const Member &member) {
    return member.grant.sessionId == sessionId && member.socket;
  });
  if (!present || sessions_[sessionId].renewalPending) return false;
  sendRenewal(sessionId);
  return true;
}

void DurableLiveRelayEndpoint::endSession(const QString &sessionId, const QString &code, bool retryable) {
  std::vector<QPointer<QWebSocket>> sockets;
  for (auto &member : members_) {
    if (member.grant.sessionId != sessionId || !member.socket) continue;
    member.socket->sendTextMessage(durableRelayText(durableRelayError(code, retryable)));
    sockets.push_back(member.socket);
    // Detached before closing, so onClosed finds no entry: the peer gets no second error and
    // lastClose_ is not written for this close.
    member.socket.clear();
  }
  // sessionId is read again after this erase, so callers must not pass a reference to the key held
  // in sessions_; tick passes strings from its own list.
  sessions_.erase(sessionId);
  spaces_.endLiveSession(sessionId);
  keepRecords();
  const int closeCode = code == QLatin1String("credential_expired") ? 4008 : 1000;
  for (const auto &socket : sockets) {
    if (socket) socket->close(static_cast<QWebSocketProtocol::CloseCode>(closeCode), code);
  }
}

// expireLease and refuseRenewals act on the whole session and ignore role; dropSocket and silence
// need that role to be attached. False means the target was not found.
bool DurableLiveRelayEndpoint::inject(const QString &sessionId, const QString &role, Fault fault) {
  switch (fault) {
    case Fault::expireLease:
      if (!sessions_.contains(sessionId)) return false;
      endSession(sessionId, QStringLiteral("credential_expired"), true);
      return true;
    case Fault::refuseRenewals:
      if (!sessions_.contains(sessionId)) return false;
      sessions_[sessionId].refuseRenewals = true;
      return true;
    case Fault::dropSocket:
    case Fault::silence: break;
  }
  Member *member = memberOf(sessionId, role);
  if (member == nullptr) return false;
  if (fault == Fault::silence) {
    member->silent = true;
  } else {
    // A copy is used because abort can run onClosed, which clears member->socket. The entry stays
    // attached until then, so the peer is told and lastClose_ is recorded.
    const QPointer<QWebSocket> socket = member->socket;
    socket->abort();
  }
  return true;
}

// Drops sessions and members before aborting, so clients see a lost connection with no error
// frame. Spent credentials stay spent, and lastClose_ keeps its entries.
void DurableLiveRelayEndpoint::restart() {
  std::vector<QPointer<QWebSocket>> sockets;
  for (const auto &member : members_) sockets.push_back(member.socket);
  members_.clear();
  for (const auto &[sessionId, session] : sessions_) spaces_.endLiveSession(sessionId);
  sessions_.clear();
  keepRecords();
  for (const auto &socket : sockets) {
    if (socket) socket->abort();
  }
}

// Sends the text as given, with no JSON check and no sender fields added, so malformed frames can
// be delivered too.
bool DurableLiveRelayEndpoint::injectFrame(const QString &sessionId, const QString &role, const QString &text) {
  Member *member = memberOf(sessionId, role);
  if (member == nullptr) return false;
  member->socket->sendTextMessage(text);
  return true;
}

// The entry is detached first, which makes a second call harmless and hides this close from
// onClosed. The peer gets an error frame, but its socket is not closed here.
void DurableLiveRelayEndpoint::closeMember(Member &member, int code, const QString &reason) {
  const QPointer<QWebSocket> socket = member.socket;
  member.socket.clear();
  if (!socket) return;
  if (Member *peer = peerOf(member); peer != nullptr && code != 1000) {
    // The other side cannot go on alone; it may start a new session.
    peer->socket->sendTextMessage(durableRelayText(durableRelayError(QStringLiteral("session_ended"), true)));
  }
  socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

// Finds an entry only if the relay did not detach it first, so lastClose_ holds closes by the
// client, lost connections and dropSocket.
void DurableLiveRelayEndpoint::onClosed(QWebSocket *socket) {
  for (auto &member : members_) {
    if (member.socket != socket) continue;
    lastClose_[{member.grant.sessionId, member.grant.role}] = {durableRelayCloseCode(*socket), socket->closeReason()};
    member.socket.clear();
    if (Member *peer = peerOf(member)) {
      peer->socket->sendTextMessage(durableRelayText(durableRelayError(QStringLiteral("session_ended"), true)));
    }
  }
  socket->deleteLater();
}

bool DurableLiveRelayEndpoint::isConnected(const QString &sessionId, const QString &role) const {
  return std::any_of(members_.begin(), members_.end(), [&](const Member &member) {
    return member.grant.sessionId == sessionId && member.grant.role == role && member.socket;
  });
}

int DurableLiveRelayEndpoint::connectedCount() const {
  return static_cast<int>(
      std::count_if(members_.begin(), members_.end(), [](const Member &member) { return !member.socket.isNull(); }));
}

// The count lives in the session entry, so it reads 0 again once the session has ended.
int DurableLiveRelayEndpoint::renewalsCommitted(const QString &sessionId) const {
  const auto found = sessions_.find(sessionId);
  return found == sessions_.end() ? 0 : found->second.committed;
}

qint64 DurableLiveRelayEndpoint::leaseRevision(const QString &sessionId) const {
  const auto found = sessions_.find(sessionId);
  return found == sessions_.end() ? 0 : found->second.leaseRevision;
}

// Code 0 with an empty reason means that no close was recorded for this side.
std::pair<int, QString> DurableLiveRelayEndpoint::lastClose(const QString &sessionId, const QString &role) const {
  const auto found = lastClose_.find({sessionId, role});
  return found == lastClose_.end() ? std::pair<int, QString>{0, QString()} : found->second;
}

DurableLiveRelayEndpoint::Member *DurableLiveRelayEndpoint::memberOf(QWebSocket *socket) {
  for (auto &member : members_) {
    if (member.socket == socket) return &member;
  }
  return nullptr;
}

// Detached entries are passed over, so after a reconnect the live one is returned even while the
// old one awaits erasure.
DurableLiveRelayEndpoint::Member *DurableLiveRelayEndpoint::memberOf(const QString &sessionId, const QString &role) {
  for (auto &member : members_) {
    if (member.grant.sessionId == sessionId && member.grant.role == role && member.socket) return &member;
  }
  return nullptr;
}

// Matches on the grant rather than the socket, so it still works for a member that has just been
// detached, as closeMember and onClosed need.
DurableLiveRelayEndpoint::Member *DurableLiveRelayEndpoint::peerOf(const Member &member) {
  for (auto &other : members_) {
    if (other.grant.sessionId == member.grant.sessionId && other.grant.role != member.grant.role && other.socket) {
      return &other;
    }
  }
  return nullptr;
}

}  // namespace qf::testing
