/*
 * Pairs up the WebSocket connections of two devices and passes their JSON text frames between
 * them, with hooks for tests to disturb the traffic. takeConnection feeds a raw socket to the
 * WebSocket server, admit checks its credential and adds it to members_, and onText and onClosed
 * then serve that socket until it goes. Lookups go through members_, where a pair and device id
 * together name at most one entry. Pointers into that vector last only until the next admission or
 * close, so they are looked up afresh for each event.
 */
#include "control_plane_service/signaling_relay_endpoint.h"

#include "core/strict_json.h"

#include <QNetworkRequest>
#include <QTcpSocket>
#include <QUrlQuery>

#include <algorithm>
#include <utility>

namespace qf::testing {
namespace {

// The oversizedFrame fault sends one byte more than this, the smallest text that breaks the limit.
constexpr qsizetype kMaximumFrameBytes = 98'304;

}  // namespace

SignalingRelayEndpoint::SignalingRelayEndpoint(const PairingTestEndpoints &pairing)
    : pairing_(pairing), server_(QStringLiteral("quillfence-test-relay"), QWebSocketServer::NonSecureMode) {
  // The TLS of the service's origin is already done; the relay speaks WebSocket over it.
  connect(&server_, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket *socket = server_.nextPendingConnection()) admit(socket);
  });
}

SignalingRelayEndpoint::~SignalingRelayEndpoint() {
  for (auto &member : members_) {
    if (member.socket) member.socket->abort();
  }
}

void SignalingRelayEndpoint::takeConnection(QTcpSocket *socket) { server_.handleConnection(socket); }

void SignalingRelayEndpoint::admit(QWebSocket *socket) {
  socket->setParent(this);
  const QUrlQuery query(socket->requestUrl());
  // Both ids are fully percent-decoded before they are compared with the ids the credential was
  // granted for.
  const QString pairId = query.queryItemValue(QStringLiteral("pairId"), QUrl::FullyDecoded);
  const QString deviceId = query.queryItemValue(QStringLiteral("deviceId"), QUrl::FullyDecoded);
  const QByteArray authorization = socket->request().rawHeader("Authorization");
  const auto grant = authorization.startsWith("Bearer ") ? pairing_.credentialFor(authorization.mid(7))
                                                         : PairingTestEndpoints::CredentialGrant{};
  // Only a valid credential of this very device of this pair is admitted.
  if (grant.status != PairingTestEndpoints::CredentialStatus::valid || grant.pairId != pairId ||
      grant.deviceId != deviceId || query.queryItems().size() != 2) {
    ++refused_;
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unauthorized"));
    socket->deleteLater();
    return;
  }
  // A new connection of the same device on the same pair replaces the old one. One installation holds
  // several pairs at once (its live pair, an enrollment pair) under its one device id: each pair's
  // channel is its own member, and a device joining one pair never disturbs its channel on another.
  if (Member *old = memberOfPair(pairId, deviceId)) {
    // Forget the old member first: aborting its socket reports its close synchronously.
    const QPointer<QWebSocket> previous = old->socket;
    members_.erase(members_.begin() + (old - members_.data()));
    // The member is already gone, so onClosed finds nothing to erase, leaves lastClose_ as it was
    // and only schedules the socket's deletion.
    if (previous) previous->abort();
  }
  members_.push_back(Member{socket, pairId, deviceId, grant.role});
  // Counts admissions and is not lowered on a close, so a test can tell a reconnect from a
  // connection that stayed up.
  ++connections_[deviceId];
  // Starts the connection from the lasting setting: the silence fault ends here, while
  // setSilent(true) carries over.
  silent_[deviceId] = silentAlways_[deviceId];
  connect(socket, &QWebSocket::textMessageReceived, this,
          [this, socket](const QString &text) { onText(socket, text); });
  connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });
  sendPeerReady(pairId);
}

void SignalingRelayEndpoint::holdPeerReady(const QString &deviceId, bool hold) {
  holdPeerReady_[deviceId] = hold;
  if (hold) return;
  // The list is emptied before sending because sendPeerReady may put a pair back. With both
  // devices of a pair held, releasing one finds the other still held, so the pair is owed again
  // and the count of held notices goes up once more.
  for (const QString &pairId : std::exchange(owedPeerReady_, {})) sendPeerReady(pairId);
}

void SignalingRelayEndpoint::sendPeerReady(const QString &pairId) {
  std::vector<Member *> present;
  for (auto &member : members_) {
    if (member.pairId == pairId && member.socket) present.push_back(&member);
  }
  // A lone device is told nothing; the notice goes out when the second one is admitted. An owed
  // pair that lost a device meanwhile is dropped here too.
  if (present.size() != 2) return;
  // Both holds are checked before anything is sent, so either both devices hear of each other or
  // neither does. A pair is listed as owed once, however many notices were held back for it.
  for (const Member *member : present) {
    if (holdPeerReady_[member->deviceId]) {
      ++heldPeerReady_;
      if (std::find(owedPeerReady_.begin(), owedPeerReady_.end(), pairId) == owedPeerReady_.end()) {
        owedPeerReady_.push_back(pairId);
      }
      return;
    }
  }
  for (Member *member : present) {
    // Not null here: admit keeps one member per device and pair, so the two present members have
    // different device ids and live sockets.
    const Member *other = peerOf(*member);
    Json ready{{"type", "peer-ready"},
               {"relaySessionId", PairingTestEndpoints::iceSessionIdFor(pairId).toStdString()},
               {"fromDeviceId", other->deviceId.toStdString()},
               {"fromRole", other->role.toStdString()}};
    member->socket->sendTextMessage(QString::fromStdString(writeCanonicalJson(ready)));
  }
}

void SignalingRelayEndpoint::onText(QWebSocket *socket, const QString &text) {
  Member *member = memberOf(socket);
  // A socket that was replaced or has closed has no member, and its late frames are dropped.
  if (member == nullptr) return;
  auto parsed = parseStrictJson(text.toUtf8());
  if (!parsed || !parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) {
    socket->sendTextMessage(QStringLiteral(
        R"({"type":"error","code":"invalid_frame","message":"The frame is not a message.","retryable":false})"));
    return;
  }
  const std::string type = (*parsed)["type"].get<std::string>();
  if (type == "ping") {
    // A silenced ping is neither answered nor counted; other frames of the device are still
    // relayed.
    if (silent_[member->deviceId]) return;
    ++pingsAnswered_[member->deviceId];
    Json pong{{"type", "pong"}, {"nonce", parsed->value("nonce", Json())}};
    socket->sendTextMessage(QString::fromStdString(writeCanonicalJson(pong)));
    return;
  }
  if (type == "pong") return;
  Member *peer = peerOf(*member);
  // Without a connected peer the frame is lost: it is not queued, counted or reported to the
  // sender.
  if (peer == nullptr) return;
  // The relay names the sender; a device cannot choose its own origin.
  (*parsed)["fromDeviceId"] = member->deviceId.toStdString();
  (*parsed)["fromRole"] = member->role.toStdString();
  ++framesRelayed_;
  // The peer receives the parsed message written out again as canonical JSON, not the sender's own
  // bytes.
  peer->socket->sendTextMessage(QString::fromStdString(writeCanonicalJson(*parsed)));
}

void SignalingRelayEndpoint::onClosed(QWebSocket *socket) {
  const auto found = std::find_if(members_.begin(), members_.end(),
                                  [socket](const Member &member) { return member.socket == socket; });
  if (found != members_.end()) {
    lastClose_[found->deviceId] = {socket->closeCode(), socket->closeReason()};
    members_.erase(found);
  }
  socket->deleteLater();
}

bool SignalingRelayEndpoint::inject(const QString &deviceId, Fault fault) {
  Member *member = memberByDevice(deviceId);
  if (member == nullptr || !member->socket) return false;
  // Copied out first because abort runs onClosed synchronously, which erases the member that
  // `member` points to.
  QWebSocket *socket = member->socket;
  const std::string otherRole = member->role == QLatin1String("camera") ? "viewer" : "camera";
  switch (fault) {
    case Fault::dropSocket: socket->abort(); break;
    case Fault::silence: silent_[deviceId] = true; break;
    // The content is a valid ping, so the frame's binary type is the only thing wrong with it.
    case Fault::binaryFrame: socket->sendBinaryMessage(QByteArrayLiteral(R"({"type":"ping","nonce":"x"})")); break;
    case Fault::oversizedFrame: {
      const QString ping = QStringLiteral(R"({"type":"ping","nonce":"x"})");
      // Leading spaces keep the text valid JSON. The ping is 27 ASCII characters, so 98,278 spaces
      // bring the frame to 98,305 bytes.
      socket->sendTextMessage(QString(kMaximumFrameBytes + 1 - ping.size(), QChar(' ')) + ping);
      break;
    }
    case Fault::invalidJson: socket->sendTextMessage(QStringLiteral(R"({"type":"offer",)")); break;
    case Fault::missingOrigin: socket->sendTextMessage(QStringLiteral(R"({"type":"offer","sdp":"v=0\r\n"})")); break;
    case Fault::wrongRoleOrigin: {
      // An acknowledgement only a camera may send, here said to come from a viewer.
      const std::string id16(22, 'A');
      // Unpadded base64url needs 22 characters for 16 bytes and 43 for 32, so the ids have a valid
      // length and the origin stays the fault.
      const std::string id32(43, 'A');
      Json ack{{"type", "account-device-transfer-ack"},
               {"sessionId", PairingTestEndpoints::iceSessionIdFor(member->pairId).toStdString()},
               {"requestId", id32},
               {"transferId", id16},
               {"destinationDeviceKeyId", id16},
               {"receiptDigestSha256", id32},
               {"fromDeviceId", "peer-device"},
               {"fromRole", "viewer"}};
      socket->sendTextMessage(QString::fromStdString(writeCanonicalJson(ack)));
      break;
    }
  }
  return true;
}

bool SignalingRelayEndpoint::injectFrame(const QString &deviceId, const QString &text) {
  Member *member = memberByDevice(deviceId);
  if (member == nullptr || !member->socket) return false;
  member->socket->sendTextMessage(text);
  return true;
}

void SignalingRelayEndpoint::setSilent(const QString &deviceId, bool silent) {
  silentAlways_[deviceId] = silent;
  // silentAlways_ is read only on admission, so the open connection has to be switched here as
  // well.
  silent_[deviceId] = silent;
}

bool SignalingRelayEndpoint::isConnected(const QString &deviceId) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const Member &member) { return member.deviceId == deviceId && member.socket; });
}

int SignalingRelayEndpoint::connectionCount(const QString &deviceId) const {
  const auto found = connections_.find(deviceId);
  return found == connections_.end() ? 0 : found->second;
}

int SignalingRelayEndpoint::pingsAnswered(const QString &deviceId) const {
  const auto found = pingsAnswered_.find(deviceId);
  return found == pingsAnswered_.end() ? 0 : found->second;
}

std::pair<int, QString> SignalingRelayEndpoint::lastClose(const QString &deviceId) const {
  const auto found = lastClose_.find(deviceId);
  return found == lastClose_.end() ? std::pair<int, QString>{0, QString()} : found->second;
}

SignalingRelayEndpoint::Member *SignalingRelayEndpoint::memberOf(QWebSocket *socket) {
  for (auto &member : members_) {
    // Matches on the socket, since one device may have a member in several pairs.
    if (member.socket == socket) return &member;
  }
  return nullptr;
}

SignalingRelayEndpoint::Member *SignalingRelayEndpoint::peerOf(const Member &member) {
  for (auto &other : members_) {
    if (other.pairId == member.pairId && other.deviceId != member.deviceId && other.socket) return &other;
  }
  return nullptr;
}

SignalingRelayEndpoint::Member *SignalingRelayEndpoint::memberOfPair(const QString &pairId, const QString &deviceId) {
  for (auto &member : members_) {
    if (member.pairId == pairId && member.deviceId == deviceId) return &member;
  }
  return nullptr;
}

SignalingRelayEndpoint::Member *SignalingRelayEndpoint::memberByDevice(const QString &deviceId) {
  for (auto &member : members_) {
    // With several pairs open this is the channel admitted earliest, so inject and injectFrame
    // reach only that one.
    if (member.deviceId == deviceId) return &member;
  }
  return nullptr;
}

}  // namespace qf::testing
