// Camera challenges, tokens, presence, live sessions and claims of the local service.
#include "control_plane_service/space_camera_test_endpoints.h"
#include "core/json_fields.h"

#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/identity/control_plane_signature.h"

#include <QStringList>
#include <QtEndian>

#include <algorithm>

#include <botan/mac.h>

namespace qf::testing {
namespace {

// A challenge must be redeemed within one minute. The token it yields then lasts five minutes for
// presence or ten for a connection. A value expires at its exact end time, since the checks
// compare with <=.
constexpr qint64 kCameraChallengeLifetimeMs = 60000;
constexpr qint64 kPresenceTokenLifetimeMs = 300000;
constexpr qint64 kConnectionTokenLifetimeMs = 600000;

// Sixteen random bytes, the length decodedId() demands, so that a fresh challenge id can go
// straight into the signed transcript.
QString liveServiceIdentifier() { return canonicalBase64Url(secureRandomBytes(16)); }
QString liveServiceToken() { return canonicalBase64Url(secureRandomBytes(32)); }

ServiceResponse liveServiceRefusal(int status, const char *code, const char *message) {
  return serviceError(status, code, message);
}

// Writes exactly eight bytes, most significant first, so the transcript does not depend on the
// host's byte order: 60000 becomes 00 00 00 00 00 00 EA 60.
void appendLiveInt64(QByteArray &out, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

// Puts a four-byte big-endian length before the text, counted in UTF-8 bytes and not in QString
// characters. The action "camera_connection.issue" is written as 00 00 00 17 and its 23 bytes. The
// prefix keeps neighbouring texts apart: "ab" then "c" never gives the same bytes as "a" then
// "bc".
void appendLiveText(QByteArray &out, const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  char length[4];
  qToBigEndian<quint32>(static_cast<quint32>(utf8.size()), length);
  out.append(length, 4);
  out.append(utf8);
}

// Transcript ids go in as their 16 raw bytes, without a length prefix. The fixed size is what
// keeps the layout unambiguous.
QByteArray decodedId(const QString &text) { return decodeCanonicalBase64Url(text, "invalid", 16); }

// A lower rank is a higher priority. Any text other than the two named ranks 2, the same as
// "background".
int priorityRank(const QString &priority) {
  if (priority == QLatin1String("primary")) return 0;
  if (priority == QLatin1String("standard")) return 1;
  return 2;
}

// Falls back to the lowest profile for the same inputs that priorityRank() ranks 2, so the two
// must be changed together.
const char *profileFor(const QString &priority) {
  if (priority == QLatin1String("primary")) return "full";
  if (priority == QLatin1String("standard")) return "balanced";
  return "saver";
}

}  // namespace

// The body is parsed into `body` before routing, so a request that is not an acceptable JSON POST
// is refused before its path is looked at. The camera routes match the whole path, while the two
// per-camera routes take the camera id from the middle part.
ServiceResponse SpaceCameraTestEndpoints::handleLive(const ServiceRequest &request, const QStringList &parts) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  if (parts == QStringList{QStringLiteral("camera"), QStringLiteral("challenges")}) return createCameraChallenge(body);
  if (parts == QStringList{QStringLiteral("camera"), QStringLiteral("tokens")}) return redeemCameraChallenge(body);
  if (parts.size() == 3 && parts[0] == QLatin1String("cameras")) {
    // Claim and cancel carry everything in the path and the bearer token, so only the empty object
    // {} is accepted.
    if (body != Json::object()) return liveServiceRefusal(400, "invalid_request", "The body must be empty.");
    if (parts[2] == QLatin1String("session-credential")) return claimLiveSession(request, parts[1]);
    if (parts[2] == QLatin1String("connection-cancel")) return cancelConnection(request, parts[1]);
  }
  return liveServiceRefusal(404, "invalid_request", "Unknown endpoint.");
}

// First half of the camera's proof. It fixes the exact bytes the camera must sign and stores them
// under the challenge id, and redeemCameraChallenge() later checks the signature against that
// stored copy. No token is asked for here, because the camera gets its tokens only through this
// exchange.
ServiceResponse SpaceCameraTestEndpoints::createCameraChallenge(const Json &body) {
  if (!hasExactKeys(body, {"spaceId", "cameraId", "deviceKeyId", "action"})) {
    return liveServiceRefusal(400, "invalid_request", "Unexpected request shape.");
  }
  // A missing or wrongly typed field becomes an empty string and then fails the action check or
  // the record lookup below, so it needs no refusal of its own.
  const QString spaceId = exactField<QString>(body, "spaceId").value_or(QString());
  const QString cameraId = exactField<QString>(body, "cameraId").value_or(QString());
  const QString deviceKeyId = exactField<QString>(body, "deviceKeyId").value_or(QString());
  const QString action = exactField<QString>(body, "action").value_or(QString());
  if (action != QLatin1String("camera_connection.issue") && action != QLatin1String("camera_presence.publish")) {
    return liveServiceRefusal(400, "invalid_action", "Unknown action.");
  }
  const auto found = cameras_.find(cameraId);
  // An unknown camera, another Space and another device key all get the same answer. Only a caller
  // that names all three correctly learns that the camera was revoked.
  if (found == cameras_.end() || found->second.spaceId != spaceId || found->second.deviceKeyId != deviceKeyId) {
    return liveServiceRefusal(404, "space_not_found", "No such camera.");
  }
  const Camera &camera = found->second;
  if (camera.revoked) return liveServiceRefusal(403, "device_not_authorized", "This camera was revoked.");
  // The time is read once, so the transcript, the stored expiry and the answer carry the same
  // millisecond. A second reading could make the camera sign a different time from the one stored.
  const qint64 now = hooks_.now();
  const QString challengeId = liveServiceIdentifier();
  const QByteArray nonce = secureRandomBytes(32);
  const QString origin = hooks_.origin();
  const QString audience = QStringLiteral("quillfence-live-signaling");
  // The server's own copy of the camera transcript, built from its records, not from the answer.
  QByteArray transcript("quillfence-camera-auth-v1");
  // Building a QByteArray from a literal leaves out its terminating zero, so the zero that
  // separates the label from the first id is appended explicitly.
  transcript.append('\0');
  transcript.append(decodedId(challengeId));
  transcript.append(decodedId(camera.accountId));
  transcript.append(decodedId(spaceId));
  transcript.append(decodedId(cameraId));
  // The revision is part of what is signed, so the proof is bound to the camera record as it stood
  // when the challenge was made.
  appendLiveInt64(transcript, camera.revision);
  transcript.append(decodedId(deviceKeyId));
  transcript.append(camera.fingerprint);
  transcript.append(nonce);
  appendLiveText(transcript, action);
  appendLiveText(transcript, origin);
  appendLiveText(transcript, audience);
  appendLiveInt64(transcript, now);
  appendLiveInt64(transcript, now + kCameraChallengeLifetimeMs);
  // The transcript is kept whole, so later changes to the camera record do not alter what the
  // signature is checked against.
  challenges_[challengeId] =
      CameraChallenge{cameraId, action, nonce, transcript, now + kCameraChallengeLifetimeMs, false};
  // The answer carries the values that went into the transcript, from which the camera can rebuild
  // the same bytes. A field added to one has to be added to the other.
  return ServiceResponse{201,
                         Json{{"challengeId", challengeId.toStdString()},
                              {"accountId", camera.accountId.toStdString()},
                              {"spaceId", spaceId.toStdString()},
                              {"cameraId", cameraId.toStdString()},
                              {"cameraRevision", camera.revision},
                              {"deviceKeyId", deviceKeyId.toStdString()},
                              {"deviceFingerprintSha256", canonicalBase64Url(camera.fingerprint).toStdString()},
                              {"action", action.toStdString()},
                              {"origin", origin.toStdString()},
                              {"audience", audience.toStdString()},
                              {"nonce", canonicalBase64Url(nonce).toStdString()},
                              {"createdAtEpochMs", now},
                              {"expiresAtEpochMs", now + kCameraChallengeLifetimeMs}},
                         {}};
}

// Second half of the proof: a valid signature over the stored transcript is exchanged for a bearer
// token. The challenge's action, not the request, decides which kind of token is issued. Past the
// shape check, each refusal is the same 401, so the caller cannot tell which check failed.
ServiceResponse SpaceCameraTestEndpoints::redeemCameraChallenge(const Json &body) {
  if (!hasExactKeys(body, {"challengeId", "nonce", "signature"})) {
    return liveServiceRefusal(400, "invalid_request", "Unexpected request shape.");
  }
  const auto failed = [] { return liveServiceRefusal(401, "authentication_failed", "The camera proof was rejected."); };
  const auto found = challenges_.find(exactField<QString>(body, "challengeId").value_or(QString()));
  if (found == challenges_.end()) return failed();
  CameraChallenge &challenge = found->second;
  const qint64 now = hooks_.now();
  if (challenge.used || challenge.expiresAtMs <= now) return failed();
  QByteArray nonce;
  QByteArray signature;
  try {
    // The nonce must decode to 32 bytes and the signature to 64. Input that does not decode is
    // refused here, before the challenge is marked used.
    nonce = decodeCanonicalBase64Url(exactField<QString>(body, "nonce").value_or(QString()), "x", 32);
    signature = decodeCanonicalBase64Url(exactField<QString>(body, "signature").value_or(QString()), "x", 64);
  } catch (const ControlPlaneProtocolException &) {
    return failed();
  }
  // A challenge is spent by any attempt, so a wrong proof cannot be retried against it.
  challenge.used = true;
  // at() throws if the camera is gone, so a camera's record has to stay in cameras_ for as long as
  // a challenge names it.
  const Camera &camera = cameras_.at(challenge.cameraId);
  // Revocation is checked again because the camera may have been revoked after the challenge was
  // handed out. The key comes from the camera's current record, while the signed bytes come from
  // the challenge.
  if (nonce != challenge.nonce || camera.revoked ||
      !verifyControlPlaneRawLowSP256Signature(challenge.transcript, camera.publicKeySpki, signature)) {
    return failed();
  }
  const bool connection = challenge.action == QLatin1String("camera_connection.issue");
  const QString token = liveServiceToken();
  const qint64 expiresAt = now + (connection ? kConnectionTokenLifetimeMs : kPresenceTokenLifetimeMs);
  // The connection flag keeps the two kinds apart: cameraTokenFor() refuses a presence token where
  // a connection token is needed, and the reverse.
  cameraTokens_[token] = CameraToken{challenge.cameraId, connection, expiresAt, false};
  Json response = Json::object();
  response[connection ? "cameraConnectionToken" : "cameraPresenceToken"] = token.toStdString();
  response["tokenType"] = "Bearer";
  response["cameraId"] = challenge.cameraId.toStdString();
  response["deviceKeyId"] = camera.deviceKeyId.toStdString();
  response["audience"] = "quillfence-live-signaling";
  response["purpose"] = connection ? "camera_session.retrieve" : "camera_presence";
  response["expiresAtEpochMs"] = expiresAt;
  return ServiceResponse{201, std::move(response), {}};
}

// Finds the request's bearer token and returns it only if it was issued for this camera and this
// purpose and has not been cancelled. With orExpired set, age alone does not rule it out, which
// cancelConnection() needs to end a connection whose token has run out. The pointer refers into
// cameraTokens_, so it must not outlive the entry.
const SpaceCameraTestEndpoints::CameraToken *SpaceCameraTestEndpoints::cameraTokenFor(const ServiceRequest &request,
                                                                                      const QString &cameraId,
                                                                                      bool connection,
                                                                                      bool orExpired) const {
  if (!request.bearer) return nullptr;
  const auto found = cameraTokens_.find(QString::fromLatin1(*request.bearer));
  if (found == cameraTokens_.end()) return nullptr;
  const CameraToken &token = found->second;
  if (token.cameraId != cameraId || token.connection != connection || token.cancelled ||
      (!orExpired && token.expiresAtMs <= hooks_.now())) {
    return nullptr;
  }
  return &token;
}

// Records whether the camera can take viewers. All checks come before the first write, so a
// refused report leaves the earlier readiness and health as they were.
ServiceResponse SpaceCameraTestEndpoints::publishPresence(const ServiceRequest &request, const QString &spaceId,
                                                          const QString &cameraId, const Json &body) {
  if (!cameraTokenFor(request, cameraId, false)) {
    return liveServiceRefusal(401, "invalid_credential", "The presence token is unknown or expired.");
  }
  Camera &camera = cameras_.at(cameraId);
  if (camera.spaceId != spaceId) return liveServiceRefusal(403, "access_denied", "Another Space.");
  // A revoked camera's tokens end with its authority.
  if (camera.revoked) return liveServiceRefusal(403, "device_not_authorized", "This camera was revoked.");
  // Health is optional, yet the key set must match exactly in either case, and health is accepted
  // only together with "ready".
  const bool withHealth = body.contains("health");
  const bool shaped = withHealth ? hasExactKeys(body, {"cameraRevision", "status", "health"})
                                 : hasExactKeys(body, {"cameraRevision", "status"});
  const auto revision = exactField<qint64>(body, "cameraRevision");
  const auto status = exactField<QString>(body, "status");
  if (!shaped || !revision || !status ||
      (*status != QLatin1String("ready") && *status != QLatin1String("unavailable")) ||
      (withHealth && *status != QLatin1String("ready"))) {
    return liveServiceRefusal(400, "invalid_request", "Unexpected presence.");
  }
  // A report made for an earlier revision of the camera must not mark the current one ready.
  if (*revision != camera.revision) return liveServiceRefusal(409, "stale_camera_revision", "The camera changed.");
  const qint64 now = hooks_.now();
  if (*status == QLatin1String("ready")) {
    // Each "ready" report restarts the window from now and does not add to what was left of the
    // old one.
    camera.lastReadyAtMs = now;
    camera.readyUntilMs = now + kReadyWindowMs;
    if (withHealth) {
      // Works on a copy and sets the observation time from the service's clock, replacing any time
      // the camera sent under that key.
      Json health = body["health"];
      health["observedAtEpochMs"] = now;
      camera.health = health;
    }
  } else {
    // Only the window is cleared. lastReadyAtMs stays, so the answer can still say when the camera
    // was last ready.
    camera.readyUntilMs.reset();
  }
  return ServiceResponse{
      200,
      Json{{"spaceId", spaceId.toStdString()},
           {"cameraId", cameraId.toStdString()},
           {"cameraRevision", camera.revision},
           {"readiness", status->toStdString()},
           {"lastReadyAtEpochMs", camera.lastReadyAtMs ? Json(*camera.lastReadyAtMs) : Json(nullptr)},
           {"readyUntilEpochMs", camera.readyUntilMs ? Json(*camera.readyUntilMs) : Json(nullptr)}},
      {}};
}

// One TURN entry per session and role: REST-style credentials whose user name binds the expiry, the
// session, the role and the ICE generation.
Json SpaceCameraTestEndpoints::relayFields(const QString &sessionId, const char *role, qint64 now) const {
  // Generation 0 matches the "iceGeneration" of 0 that the viewer's and the camera's first answers
  // both carry.
  return relayLeaseFields(sessionId, QString::fromLatin1(role), 0, now);
}

Json SpaceCameraTestEndpoints::relayLeaseFields(const QString &sessionId, const QString &role, qint64 iceGeneration,
                                                qint64 now) const {
  Json fields = Json::object();
  // Without leases the same three fields are still present, as an empty list and two nulls, so the
  // shape of the answer does not change.
  if (!issueRelayLeases_) {
    fields["iceServers"] = Json::array();
    fields["iceServersExpiresAtEpochMs"] = nullptr;
    fields["iceServersRemainingLifetimeMs"] = nullptr;
    return fields;
  }
  // The user name carries whole seconds, so the division drops the milliseconds: an end at
  // 1700000123456 ms becomes 1700000123, and the name starts "1700000123:" and ends ":g0" for
  // generation 0.
  const qint64 expirySeconds = (now + kRelayLifetimeMs) / 1000;
  const QString username = QStringLiteral("%1:%2:%3:g%4").arg(expirySeconds).arg(sessionId, role).arg(iceGeneration);
  // The password is the HMAC-SHA-1 of the user name under the shared secret. A relay holding that
  // secret can recompute it from the name alone, so the name must be signed exactly as it is sent.
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-1)");
  mac->set_key(reinterpret_cast<const std::uint8_t *>(relaySecret_.constData()), relaySecret_.size());
  const QByteArray name = username.toUtf8();
  mac->update(reinterpret_cast<const std::uint8_t *>(name.constData()), name.size());
  const auto digest = mac->final();
  const QByteArray credential =
      QByteArray(reinterpret_cast<const char *>(digest.data()), static_cast<qsizetype>(digest.size())).toBase64();
  fields["iceServers"] = Json::array({Json{{"urls", Json::array({relayUrl_.toStdString()})},
                                           {"username", username.toStdString()},
                                           {"credential", credential.toStdString()}}});
  // Converted back from the truncated seconds, so that the times reported agree with the user
  // name. In the example above that is 1700000123000, which is 456 ms before the untruncated end.
  fields["iceServersExpiresAtEpochMs"] = expirySeconds * 1000;
  fields["iceServersRemainingLifetimeMs"] = expirySeconds * 1000 - now;
  return fields;
}

// Opens a viewer's session, which then waits in sessionOrder_ until claimLiveSession() hands it to
// the camera. Membership, sharing and request shape are checked on every call, ahead of
// idempotent(); readiness, capacity and pre-emption are decided inside the callback given to it.
ServiceResponse SpaceCameraTestEndpoints::createLiveSession(const AccountPrincipal &principal, const QString &spaceId,
                                                            const QString &cameraId, const Json &body) {
  const Member *member = memberOf(spaceId, principal.accountId);
  if (!spaces_.contains(spaceId)) return liveServiceRefusal(404, "space_not_found", "No such Space.");
  if (!member) return liveServiceRefusal(403, "access_denied", "Not a member of this Space.");
  const auto found = cameras_.find(cameraId);
  if (found == cameras_.end() || found->second.spaceId != spaceId || found->second.revoked) {
    return liveServiceRefusal(404, "live_session_unavailable", "No such camera.");
  }
  // Closed by default: a member opens live only a camera an active grant shares with it.
  if (member->role != QLatin1String("owner") && !cameraGrantOf(spaceId, principal.accountId, cameraId).granted) {
    return liveServiceRefusal(403, "access_denied", "This camera is not shared with this member.");
  }
  if (!hasExactKeys(body, {"idempotencyKey", "requestedPriority", "sessionMode", "allowPriorityPreemption"})) {
    return liveServiceRefusal(400, "invalid_request", "Unexpected request shape.");
  }
  const auto key = exactField<QString>(body, "idempotencyKey");
  const auto priority = exactField<QString>(body, "requestedPriority");
  const auto mode = exactField<QString>(body, "sessionMode");
  const auto preempt = exactField<bool>(body, "allowPriorityPreemption");
  // A monitor session may ask only for "background" and may not pre-empt, so it cannot push
  // another viewer out.
  if (!key || !priority || !mode || !preempt ||
      (*mode == QLatin1String("monitor") && (*priority != QLatin1String("background") || *preempt))) {
    return liveServiceRefusal(400, "invalid_request", "Bad live-session request.");
  }
  // The scope names both account and camera, so a key used for one camera does not meet the same
  // key used for another.
  const std::string scope = "live:" + principal.accountId.toStdString() + ":" + cameraId.toStdString();
  // Apart from the member pointer, the callback holds references to this function's locals and
  // arguments. It must therefore run before this function returns and must not be stored.
  return idempotent(scope, *key, body, [&, member] {
    const qint64 now = hooks_.now();
    Camera &camera = found->second;
    if (readinessAt(camera, now) != QStringLiteral("ready")) {
      return liveServiceRefusal(409, "camera_not_ready", "The camera is not ready.");
    }
    // The priority granted is the one asked for, capped at the ceiling the owner set for the member.
    const QString ceiling = priorityCeilingOf(*member, spaceId, principal.accountId, cameraId);
    // Rank 0 is the highest, so a smaller rank than the ceiling's means too much was asked.
    // "primary" (0) under a "standard" ceiling (1) gives "standard", while "background" (2) under
    // a "primary" ceiling (0) stays "background".
    const QString granted = priorityRank(*priority) < priorityRank(ceiling) ? ceiling : *priority;
    bool replaced = false;
    if (activeSessions(cameraId, now) >= camera.viewerCapacity) {
      // The search uses the granted priority, not the requested one, so a member cannot displace a
      // viewer on the strength of a priority its ceiling denies.
      LiveSession *lowest = replaceableSession(cameraId, granted, now);
      if (!lowest) return liveServiceRefusal(409, "camera_busy", "The camera has no free viewer slot.");
      // Confirmation is asked for only when there is a session to replace, and nothing has been
      // changed by then. With no candidate the answer is "camera_busy", whatever the request
      // allowed.
      if (!*preempt) {
        return liveServiceRefusal(409, "priority_preemption_confirmation_required", "Confirm the pre-emption.");
      }
      // The replaced session is revoked before the new permissions are worked out.
      // exclusivePermissionHeld() skips revoked sessions, so talk or camera control held by the
      // replaced viewer is free for the new one.
      lowest->state = QStringLiteral("revoked");
      lowest->endReason = QStringLiteral("priority_preempted");
      replaced = true;
    }
    const QString sessionId = liveServiceIdentifier();
    LiveSession session;
    session.spaceId = spaceId;
    session.cameraId = cameraId;
    session.viewerAccountId = principal.accountId;
    session.viewerDeviceKeyId = principal.deviceKeyId;
    session.priority = granted;
    session.mode = *mode;
    // Talk and camera control are each held by one viewer of the camera at a time: a focused session
    // gets what its grant gives (an owner's gives both) and no other running session of the camera
    // holds.
    session.permissions = Json::array({"live_view"});
    if (*mode == QLatin1String("focused")) {
      const bool owner = member->role == QLatin1String("owner");
      // Within this block `granted` is the list of permissions and hides the priority of the same
      // name, which the media policy uses again further down.
      const Json granted = owner ? Json::array({"talk", "camera_control"})
                                 : cameraGrantOf(spaceId, principal.accountId, cameraId).permissions;
      for (const char *exclusive : {"talk", "camera_control"}) {
        const bool given = std::find(granted.begin(), granted.end(), exclusive) != granted.end();
        // The new session is not in sessions_ yet, so it cannot be counted as a holder itself. A
        // permission already held is left out and the session still opens: an owner joining while
        // another viewer talks gets "live_view" and "camera_control".
        if (given && !exclusivePermissionHeld(cameraId, exclusive, now)) session.permissions.push_back(exclusive);
      }
    }
    session.expiresAtMs = now + kLiveSessionLifetimeMs;
    sessions_[sessionId] = session;
    // claimLiveSession() walks this list to serve sessions in the order they were made and looks
    // each id up with at(), so every id listed here must also be in sessions_.
    sessionOrder_.push_back(sessionId);
    Json answer = Json::object();
    answer["sessionId"] = sessionId.toStdString();
    answer["spaceId"] = spaceId.toStdString();
    answer["cameraId"] = cameraId.toStdString();
    answer["deviceKeyId"] = principal.deviceKeyId.toStdString();
    // Written to the stored session, because `session` was copied into the map above and changes
    // to the local no longer reach it.
    sessions_[sessionId].viewerCredential = liveServiceToken();
    answer["viewerCredential"] = sessions_[sessionId].viewerCredential.toStdString();
    answer["tokenType"] = "Bearer";
    answer["audience"] = "quillfence-live-signaling";
    answer["purpose"] = "live_signaling.viewer";
    answer["permissions"] = session.permissions;
    answer["expiresAtEpochMs"] = session.expiresAtMs;
    answer["leaseRevision"] = 0;
    answer["leaseExpiresAtEpochMs"] = session.expiresAtMs;
    answer["leaseRemainingLifetimeMs"] = kLiveSessionLifetimeMs;
    answer["iceGeneration"] = 0;
    const Json relay = relayFields(sessionId, "viewer", now);
    for (const auto &[field, value] : relay.items()) answer[field] = value;
    answer["mediaPolicy"] = Json{{"version", 1},
                                 {"sessionMode", mode->toStdString()},
                                 {"priorityClass", granted.toStdString()},
                                 {"maximumVideoProfile", profileFor(granted)},
                                 {"cameraAudio", *mode == QLatin1String("focused")}};
    // Kept so that liveSignalingGrant() can give the signaling side the same policy the viewer was
    // told.
    sessions_[sessionId].mediaPolicy = answer["mediaPolicy"];
    answer["replacedLowerPriorityViewer"] = replaced;
    return ServiceResponse{201, std::move(answer), {}};
  });
}

// A session still waiting for its camera counts as a holder too, since only revoked and expired
// ones are skipped. Otherwise two viewers could both be given talk before the camera claimed
// either session.
bool SpaceCameraTestEndpoints::exclusivePermissionHeld(const QString &cameraId, const char *permission,
                                                       qint64 now) const {
  for (const auto &[id, session] : sessions_) {
    if (session.cameraId != cameraId || session.state == QLatin1String("revoked") || session.expiresAtMs <= now) {
      continue;
    }
    for (const auto &held : session.permissions) {
      if (held == permission) return true;
    }
  }
  return false;
}

ServiceResponse SpaceCameraTestEndpoints::revokeLiveSession(const AccountPrincipal &principal, const QString &spaceId,
                                                            const QString &cameraId, const QString &sessionId) {
  const auto found = sessions_.find(sessionId);
  // A session of another Space, camera or account is answered like an unknown one, so a caller
  // learns nothing about other viewers' sessions.
  if (found == sessions_.end() || found->second.spaceId != spaceId || found->second.cameraId != cameraId ||
      found->second.viewerAccountId != principal.accountId) {
    return liveServiceRefusal(404, "live_session_unavailable", "No such live session.");
  }
  // The entry is kept and only marked, so revoking it again gives the same answer.
  found->second.state = QStringLiteral("revoked");
  return ServiceResponse{200, Json{{"sessionId", sessionId.toStdString()}, {"status", "revoked"}}, {}};
}

// Gives the camera its next viewer. Sessions already claimed with this token are looked for first,
// and only then is a waiting one taken, so a camera that repeats its request does not use up a
// second viewer.
ServiceResponse SpaceCameraTestEndpoints::claimLiveSession(const ServiceRequest &request, const QString &cameraId) {
  if (!cameraTokenFor(request, cameraId, true)) {
    return liveServiceRefusal(401, "invalid_credential", "The connection token is unknown or expired.");
  }
  if (cameras_.at(cameraId).revoked) {
    return liveServiceRefusal(403, "device_not_authorized", "This camera was revoked.");
  }
  const QString token = QString::fromLatin1(*request.bearer);
  const qint64 now = hooks_.now();
  // A claim repeated over the same connection gets the same session: a lost answer never claims twice.
  // A session that has expired meanwhile is served to nobody any more. A service told to count each
  // claim consumed once answered serves it to nobody again either (the contract allows both).
  for (const QString &id : claimsConsumedOnceAnswered_ ? std::vector<QString>() : sessionOrder_) {
    const LiveSession &session = sessions_.at(id);
    if (session.claimedByToken == token && session.state == QLatin1String("claimed") && session.expiresAtMs > now) {
      // The stored answer is returned unchanged, with the same camera credential and with the
      // lease and relay times of the first claim.
      return ServiceResponse{201, session.cameraAnswer, {}};
    }
  }
  for (const QString &id : sessionOrder_) {
    LiveSession &session = sessions_.at(id);
    // Expired sessions that were never claimed are passed over and stay in the list.
    if (session.cameraId != cameraId || session.state != QLatin1String("pending") || session.expiresAtMs <= now) {
      continue;
    }
    const Camera &camera = cameras_.at(cameraId);
    Json answer = Json::object();
    answer["sessionId"] = id.toStdString();
    answer["spaceId"] = session.spaceId.toStdString();
    answer["cameraId"] = cameraId.toStdString();
    answer["deviceKeyId"] = camera.deviceKeyId.toStdString();
    // The camera's credential is made only at the claim, so each side holds its own and the
    // signaling side can tell the roles apart.
    session.cameraCredential = liveServiceToken();
    answer["cameraCredential"] = session.cameraCredential.toStdString();
    answer["tokenType"] = "Bearer";
    answer["audience"] = "quillfence-live-signaling";
    answer["purpose"] = "live_signaling.camera";
    answer["permissions"] = session.permissions;
    answer["expiresAtEpochMs"] = session.expiresAtMs;
    answer["leaseRevision"] = 0;
    answer["leaseExpiresAtEpochMs"] = session.expiresAtMs;
    // Counted from the claim, not from the creation: a session with 90000 ms left that waited
    // another 5000 ms reports 85000.
    answer["leaseRemainingLifetimeMs"] = session.expiresAtMs - now;
    answer["iceGeneration"] = 0;
    const Json relay = relayFields(id, "camera", now);
    for (const auto &[field, value] : relay.items()) answer[field] = value;
    // Built from the mode and priority stored at creation, so the camera gets the same policy the
    // viewer was given.
    answer["mediaPolicy"] = Json{{"version", 1},
                                 {"sessionMode", session.mode.toStdString()},
                                 {"priorityClass", session.priority.toStdString()},
                                 {"maximumVideoProfile", profileFor(session.priority)},
                                 {"cameraAudio", session.mode == QLatin1String("focused")}};
    answer["replacedLowerPriorityViewer"] = false;
    // State, token and answer belong together: the first loop needs all three to answer a repeated
    // claim, and cancelConnection() finds the session by the first two. The answer is copied here
    // before the return moves it away.
    session.state = QStringLiteral("claimed");
    session.claimedByToken = token;
    session.cameraAnswer = answer;
    return ServiceResponse{201, std::move(answer), {}};
  }
  // The camera's normal answer while no viewer waits: it claims again later.
  return liveServiceRefusal(409, "live_session_unavailable", "No live session is waiting for this camera.");
}

// Turns a signaling bearer into its session and role. A viewer's credential works as soon as the
// session exists, a camera's only while the session is claimed.
std::optional<SpaceCameraTestEndpoints::LiveSignalingGrant> SpaceCameraTestEndpoints::liveSignalingGrant(
    const QByteArray &bearer) const {
  const QString token = QString::fromLatin1(bearer);
  if (token.isEmpty()) return std::nullopt;
  for (const auto &[id, session] : sessions_) {
    const bool viewer = session.viewerCredential == token;
    const bool camera = session.cameraCredential == token && session.state == QLatin1String("claimed");
    if (!viewer && !camera) continue;
    // The credential has already picked out its session, so a revoked or expired one ends the
    // search and no other session is tried.
    if (session.state == QLatin1String("revoked") || session.expiresAtMs <= hooks_.now()) return std::nullopt;
    LiveSignalingGrant grant;
    grant.sessionId = id;
    grant.role = viewer ? QStringLiteral("viewer") : QStringLiteral("camera");
    // The viewer's key is the one fixed when the session was created, while the camera's is read
    // from its current record.
    grant.deviceKeyId = viewer ? session.viewerDeviceKeyId : cameras_.at(session.cameraId).deviceKeyId;
    grant.permissions = session.permissions;
    grant.mediaPolicy = session.mediaPolicy;
    grant.expiresAtMs = session.expiresAtMs;
    return grant;
  }
  return std::nullopt;
}

// Only ever moves the end later: with an end at 10000, asking for 8000 leaves 10000 and asking for
// 12000 sets 12000. An unknown or revoked session is ignored, so a late renewal cannot revive a
// revoked one.
void SpaceCameraTestEndpoints::renewLiveSession(const QString &sessionId, qint64 untilMs) {
  const auto found = sessions_.find(sessionId);
  if (found == sessions_.end() || found->second.state == QLatin1String("revoked")) return;
  found->second.expiresAtMs = std::max(found->second.expiresAtMs, untilMs);
}

// Can be called repeatedly and for unknown ids. It sets no reason, so whatever endReason the
// session holds is what liveSessionEndReason() goes on to report.
void SpaceCameraTestEndpoints::endLiveSession(const QString &sessionId) {
  const auto found = sessions_.find(sessionId);
  if (found != sessions_.end() && found->second.state != QLatin1String("revoked")) {
    found->second.state = QStringLiteral("revoked");
  }
}

// An empty result means the session is known and not revoked. The expiry time is not looked at
// here, unlike in liveSignalingGrant(). An unknown session is reported as "session_ended".
std::optional<QString> SpaceCameraTestEndpoints::liveSessionEndReason(const QString &sessionId) const {
  const auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) return QStringLiteral("session_ended");
  if (found->second.state != QLatin1String("revoked")) return std::nullopt;
  return found->second.endReason;
}

// Ends a camera's connection: its token stops working and the sessions claimed with it are
// revoked. An expired token is accepted, but one already cancelled is not, so a second cancel gets
// 401.
ServiceResponse SpaceCameraTestEndpoints::cancelConnection(const ServiceRequest &request, const QString &cameraId) {
  if (!cameraTokenFor(request, cameraId, true, true)) {
    return liveServiceRefusal(401, "invalid_credential", "The connection token is unknown.");
  }
  if (cameras_.at(cameraId).revoked) {
    return liveServiceRefusal(403, "device_not_authorized", "This camera was revoked.");
  }
  const QString token = QString::fromLatin1(*request.bearer);
  cameraTokens_.at(token).cancelled = true;
  bool revoked = false;
  // Sessions still waiting carry no claim by this token and stay available to the camera's next
  // connection. `revoked` stays false when the connection had claimed nothing.
  for (auto &[id, session] : sessions_) {
    if (session.claimedByToken == token && session.state == QLatin1String("claimed")) {
      session.state = QStringLiteral("revoked");
      revoked = true;
    }
  }
  return ServiceResponse{
      200, Json{{"cameraId", cameraId.toStdString()}, {"status", "cancelled"}, {"claimedSessionRevoked", revoked}}, {}};
}

}  // namespace qf::testing
