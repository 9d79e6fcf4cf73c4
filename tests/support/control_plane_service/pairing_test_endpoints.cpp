/*
 * Runs a pairing as a small state machine held in memory: an offer is created, a viewer joins it
 * with the offer's secret, both sides confirm the code, and each then holds a bearer credential.
 * handle() picks the step from the path, and each step checks the body's shape before it looks at
 * the pair. The pair map holds the records, and the token map is an index from credential to pair
 * and role that has to agree with it. The failed-check count on a pair is shared by join, confirm
 * and status. Revocation and relay leases start from a credential instead of a proof, and the
 * whole record set can be written out and read back.
 */
#include "control_plane_service/pairing_test_endpoints.h"
#include "core/json_fields.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "control_plane_service/service_state_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

#include <stdexcept>

namespace qf::testing {
namespace {

// The purpose stored when a request names none. Offer and join answers leave the field out for
// such a pair, while the issued credential spells it out.
const QString kLegacyLive = QStringLiteral("legacy_live");

// Without padding the length follows from the byte count: 16 bytes give 22 characters, 18 give 24
// and 32 give 43.
QString base64Url(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The alphabet check runs first, so empty text, "=" padding and characters outside Latin-1 are
// refused before toLatin1() could alter them. The length is compared after decoding: a 32-byte
// proof arrives as 43 characters.
bool decodesTo(const QString &text, qsizetype length) {
  static const QRegularExpression alphabet(QStringLiteral("\\A[A-Za-z0-9_-]+\\z"));
  if (!alphabet.match(text).hasMatch()) return false;
  const auto decoded = QByteArray::fromBase64Encoding(
      text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  return decoded && decoded.decoded.size() == length;
}

// \A and \z anchor the whole text, so a trailing newline is refused, which "$" would let through.
bool isDeviceId(const QString &text) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  return pattern.match(text).hasMatch();
}

std::optional<QString> text(const Json &body, const char *key) { return exactField<QString>(body, key); }

QString isoUtc(qint64 epochMs) {
  return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
         QLatin1Char('Z');
}

std::string std8(const QString &value) { return value.toStdString(); }

// The request's purpose: absent means a live pairing; a present one names one of the two others.
std::optional<QString> requestPurpose(const Json &body, bool &valid) {
  // `valid` tells a malformed purpose from an absent one. Callers must test it before
  // dereferencing the result, which is empty when it is false.
  valid = true;
  if (!body.contains("purpose")) return kLegacyLive;
  // A body that spells out "legacy_live" is refused too: a live pairing is requested by leaving
  // the key out.
  const auto purpose = text(body, "purpose");
  if (!purpose ||
      (*purpose != QStringLiteral("camera_enrollment") && *purpose != QStringLiteral("account_device_transfer"))) {
    valid = false;
    return std::nullopt;
  }
  return purpose;
}

// Equal size plus the presence of each listed key proves the key set is exact, so an unknown key
// is refused. With two listed keys, a body carrying "purpose" must have three entries. The list
// must hold distinct keys and not "purpose" itself, or the count would be off.
bool hasKeysWithOptionalPurpose(const Json &body, std::initializer_list<std::string_view> keys) {
  if (!body.is_object()) return false;
  std::size_t expected = keys.size() + (body.contains("purpose") ? 1 : 0);
  if (body.size() != expected) return false;
  for (const auto key : keys) {
    if (!body.contains(std::string(key))) return false;
  }
  return true;
}

ServiceResponse invalidRequest() { return serviceError(400, "invalid_request", "The pairing request is malformed."); }

}  // namespace

PairingTestEndpoints::PairingTestEndpoints(std::function<qint64()> nowEpochMs) : now_(std::move(nowEpochMs)) {}

void PairingTestEndpoints::setRelay(QStringList turnUrls, QByteArray sharedSecret, qint64 leaseLifetimeMs) {
  relay_ = Relay{std::move(turnUrls), std::move(sharedSecret), leaseLifetimeMs};
}

// The result depends on the pair id alone, so the camera and the viewer get the same session id
// without anything being stored. The 16 bytes kept from the hash encode to 22 characters.
QString PairingTestEndpoints::iceSessionIdFor(const QString &pairId) {
  QByteArray input("quillfence-legacy-pair-ice-v1");
  input.append('\0');
  input.append(pairId.toUtf8());
  return base64Url(QCryptographicHash::hash(input, QCryptographicHash::Sha256).left(16));
}

bool PairingTestEndpoints::isRevoked(const QString &pairId) const {
  const auto found = pairs_.find(pairId);
  return found != pairs_.end() && found->second.revoked;
}

// The lock is not a stored flag but a comparison with the current limit, so setMaxFailedChecks()
// also changes which existing pairs count as locked. An unknown pair is reported as not locked.
bool PairingTestEndpoints::isLocked(const QString &pairId) const {
  const auto found = pairs_.find(pairId);
  return found != pairs_.end() && found->second.failedChecks >= maxFailedChecks_;
}

// Looks the token up in the index, then reads the side it belongs to. An unknown token returns the
// default grant, whose status is unknown. at() and *pair.viewer rely on each index entry naming a
// pair and a side that exist; answerFor() and restoreState() keep that rule.
PairingTestEndpoints::CredentialGrant PairingTestEndpoints::credentialFor(const QByteArray &accessToken) const {
  CredentialGrant grant;
  const auto token = tokens_.find(accessToken);
  if (token == tokens_.end()) return grant;
  const Pair &pair = pairs_.at(token->second.first);
  const Side &side = token->second.second == QStringLiteral("camera") ? pair.camera : *pair.viewer;
  grant.pairId = token->second.first;
  grant.deviceId = side.deviceId;
  grant.role = token->second.second;
  grant.purpose = pair.purpose;
  grant.expiresAtMs = pair.credentialExpiresAtMs;
  // Revocation is tested before expiry, so a pair that is both reports revoked. The identity
  // fields above are filled in either case, so a caller must look at the status before using them.
  if (pair.revoked) {
    grant.status = CredentialStatus::revoked;
  } else if (pair.credentialExpiresAtMs <= now_()) {
    grant.status = CredentialStatus::expired;
  } else {
    grant.status = CredentialStatus::valid;
  }
  return grant;
}

// refuseUnlessJsonPost() fills `body` or returns the refusal to send. The route pattern admits
// five actions and four are tested below, so the last return is "ice-servers"; an action added to
// the pattern without its own branch would land there.
ServiceResponse PairingTestEndpoints::handle(const ServiceRequest &request) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  if (request.path == QStringLiteral("/v1/pairs")) return createOffer(body);
  static const QRegularExpression route(
      QStringLiteral("\\A/v1/pairs/([^/]+)/(join|confirm|status|revoke|ice-servers)\\z"));
  const auto match = route.match(request.path);
  if (!match.hasMatch()) return serviceError(404, "invalid_request", "Unknown endpoint.");
  const QString pairId = match.captured(1);
  const QString action = match.captured(2);
  if (action == QStringLiteral("join")) return join(pairId, body);
  if (action == QStringLiteral("confirm")) return confirmOrStatus(pairId, body, true);
  if (action == QStringLiteral("status")) return confirmOrStatus(pairId, body, false);
  if (action == QStringLiteral("revoke")) return revoke(pairId, request, body);
  return iceServers(pairId, request, body);
}

// The pair is stored with only its camera side, and the answer hands out the id and secret that
// join() will ask for. The camera's proof is not echoed; the camera must send the same one again
// to confirm or to read the status.
ServiceResponse PairingTestEndpoints::createOffer(const Json &body) {
  bool purposeValid = false;
  const auto purpose = requestPurpose(body, purposeValid);
  if (!hasKeysWithOptionalPurpose(body, {"deviceId", "cameraProof"}) || !purposeValid) return invalidRequest();
  const auto deviceId = text(body, "deviceId");
  const auto proof = text(body, "cameraProof");
  if (!deviceId || !isDeviceId(*deviceId) || !proof || !decodesTo(*proof, 32)) return invalidRequest();

  // 18 bytes give the 24-character pair id that a live session's relay id is derived from.
  const QString pairId = base64Url(secureRandomBytes(18));
  Pair pair;
  pair.purpose = *purpose;
  pair.secret = base64Url(secureRandomBytes(16));
  pair.expiresAtMs = now_() + offerLifetimeMs_;
  pair.camera = Side{*deviceId, *proof, false, {}};
  pairs_[pairId] = pair;

  Json answer{
      {"pairId", std8(pairId)}, {"pairingSecret", std8(pair.secret)}, {"expiresAt", std8(isoUtc(pair.expiresAtMs))}};
  // The purpose is echoed only when the request named one.
  if (*purpose != kLegacyLive) answer["purpose"] = std8(*purpose);
  return ServiceResponse{201, answer, {}};
}

// The count goes up before the comparison, so the failure that reaches the limit already answers
// 423. With a limit of 5, failures one to four answer 403 and the fifth answers 423.
ServiceResponse PairingTestEndpoints::failedCheck(Pair &pair) {
  ++pair.failedChecks;
  if (pair.failedChecks >= maxFailedChecks_) {
    return serviceError(423, "pair_locked", "Too many failed checks.");
  }
  return serviceError(403, "verification_failed", "The check failed.");
}

// The order of checks decides what a caller learns and what counts. Lock, expiry and purpose
// refusals leave the failure count alone; only a wrong secret raises it. That the offer was used,
// or that the device is the camera itself, is told only to a caller who sent the right secret.
ServiceResponse PairingTestEndpoints::join(const QString &pairId, const Json &body) {
  bool purposeValid = false;
  const auto purpose = requestPurpose(body, purposeValid);
  if (!hasKeysWithOptionalPurpose(body, {"deviceId", "pairingSecret", "viewerProof"}) || !purposeValid) {
    return invalidRequest();
  }
  const auto deviceId = text(body, "deviceId");
  const auto secret = text(body, "pairingSecret");
  const auto proof = text(body, "viewerProof");
  if (!deviceId || !isDeviceId(*deviceId) || !secret || !decodesTo(*secret, 16) || !proof || !decodesTo(*proof, 32)) {
    return invalidRequest();
  }
  // A revoked pair gets the same answer as an id that was never issued.
  const auto found = pairs_.find(pairId);
  if (found == pairs_.end() || found->second.revoked) return serviceError(404, "pair_not_found", "Unknown pair.");
  Pair &pair = found->second;
  if (pair.failedChecks >= maxFailedChecks_) return serviceError(423, "pair_locked", "The offer is locked.");
  if (pair.expiresAtMs <= now_()) return serviceError(410, "pair_expired", "The offer has expired.");
  if (*purpose != pair.purpose) return serviceError(409, "pairing_purpose_mismatch", "Another purpose.");
  if (!constantTimeTextEqual(*secret, pair.secret)) return failedCheck(pair);
  // Only a kept join closes the offer. A viewer that joined but has not checked in since does not
  // block the next one.
  if (viewerKept(pair)) return serviceError(409, "pair_unavailable", "The offer was used.");
  if (*deviceId == pair.camera.deviceId) return serviceError(409, "distinct_devices_required", "Same device.");

  // A tentative join is replaced whole: its proof and code go with it.
  pair.viewer = Side{*deviceId, *proof, false, {}, false};
  // Four random bytes are joined into one 32-bit number and reduced to six digits: 00 0F 42 41 is
  // 1000001, which leaves 1. The cast to quint8 comes first because char may be signed, and a byte
  // of 0x80 or more would otherwise spread ones over the higher bits.
  const QByteArray digits = secureRandomBytes(4);
  const quint32 number = (static_cast<quint32>(static_cast<quint8>(digits[0])) << 24 |
                          static_cast<quint32>(static_cast<quint8>(digits[1])) << 16 |
                          static_cast<quint32>(static_cast<quint8>(digits[2])) << 8 |
                          static_cast<quint32>(static_cast<quint8>(digits[3]))) %
                         1000000u;
  // Zero padding keeps the code at six characters, so 1 becomes "000001"; confirmOrStatus()
  // refuses any other length. Each join draws a new code, which replaces the one given to an
  // earlier tentative viewer.
  pair.code = QStringLiteral("%1").arg(number, 6, 10, QLatin1Char('0'));

  Json answer{
      {"pairId", std8(pairId)}, {"confirmationCode", std8(pair.code)}, {"expiresAt", std8(isoUtc(pair.expiresAtMs))}};
  if (pair.purpose != kLegacyLive) answer["purpose"] = std8(pair.purpose);
  return ServiceResponse{200, answer, {}};
}

// Serves both actions, since a status read must prove itself just as a confirmation does. The two
// differ in the required "confirmationCode" key and in the block that checks it and marks the side
// confirmed. Both end in answerFor(), so whichever request finds both sides confirmed receives its
// credential.
ServiceResponse PairingTestEndpoints::confirmOrStatus(const QString &pairId, const Json &body, bool confirming) {
  bool purposeValid = false;
  const auto purpose = requestPurpose(body, purposeValid);
  const bool shapeOk = confirming ? hasKeysWithOptionalPurpose(body, {"deviceId", "role", "proof", "confirmationCode"})
                                  : hasKeysWithOptionalPurpose(body, {"deviceId", "role", "proof"});
  if (!shapeOk || !purposeValid) return invalidRequest();
  const auto deviceId = text(body, "deviceId");
  const auto role = text(body, "role");
  const auto proof = text(body, "proof");
  if (!deviceId || !isDeviceId(*deviceId) || !proof || !decodesTo(*proof, 32) || !role ||
      (*role != QStringLiteral("camera") && *role != QStringLiteral("viewer"))) {
    return invalidRequest();
  }
  std::optional<QString> code;
  if (confirming) {
    static const QRegularExpression sixDigits(QStringLiteral("\\A[0-9]{6}\\z"));
    code = text(body, "confirmationCode");
    if (!code || !sixDigits.match(*code).hasMatch()) return invalidRequest();
  }
  const auto found = pairs_.find(pairId);
  if (found == pairs_.end() || found->second.revoked) return serviceError(404, "pair_not_found", "Unknown pair.");
  Pair &pair = found->second;
  if (*purpose != pair.purpose) return serviceError(409, "pairing_purpose_mismatch", "Another purpose.");
  // The lock applies to status reads and to confirmed pairs as well. Tokens already issued are not
  // affected, because credentialFor() does not look at the count.
  if (pair.failedChecks >= maxFailedChecks_) return serviceError(423, "pair_locked", "The offer is locked.");

  const bool isCamera = *role == QStringLiteral("camera");
  // Must come before the viewer is dereferenced below. This refusal does not count as a failed
  // check, unlike a wrong device id or proof.
  if (!isCamera && !pair.viewer) return serviceError(403, "verification_failed", "Unknown device.");
  Side &side = isCamera ? pair.camera : *pair.viewer;
  if (side.deviceId != *deviceId || !constantTimeTextEqual(side.proof, *proof)) return failedCheck(pair);

  // The offer's expiry binds only while a confirmation is outstanding. Once both sides have
  // confirmed, a device can still fetch its credential after the offer's time has passed.
  const bool bothConfirmed = pair.camera.confirmed && pair.viewer && pair.viewer->confirmed;
  if (!bothConfirmed && pair.expiresAtMs <= now_()) return serviceError(410, "pair_expired", "The offer has expired.");
  // Set once the proof has matched and before the readiness test below, so a viewer whose first
  // request is its confirmation passes that test. It stays set even if the code then turns out
  // wrong. From here on, join() refuses another viewer.
  if (!isCamera) side.joinKept = true;
  if (confirming) {
    // Only the camera can be stopped here, because a viewer's own request has just marked its join
    // as kept.
    if (!viewerKept(pair)) return serviceError(409, "pair_not_ready", "The viewer has not joined.");
    if (!constantTimeTextEqual(*code, pair.code)) return failedCheck(pair);
    side.confirmed = true;
  }
  return answerFor(pairId, pair, *role);
}

// Answers 202 while a confirmation is missing and 200 with the credential afterwards. Credentials
// are made on the first call that finds both sides confirmed; later calls return the same token
// and expiry, so repeating a request is harmless to the other device.
ServiceResponse PairingTestEndpoints::answerFor(const QString &pairId, Pair &pair, const QString &role) {
  const bool bothConfirmed = pair.camera.confirmed && pair.viewer && pair.viewer->confirmed;
  if (!bothConfirmed) {
    Json answer{{"status", "pending"}, {"pairId", std8(pairId)}, {"peerJoined", viewerKept(pair)}};
    // The code appears only once the join is kept, so the camera does not show a code that a
    // replacement join would make void.
    if (viewerKept(pair)) answer["confirmationCode"] = std8(pair.code);
    return ServiceResponse{202, answer, {}};
  }
  // The camera's empty token stands for "not issued yet" for both sides, since both tokens are
  // made together here. Issuing again would change the tokens the devices hold and leave the old
  // ones in the index.
  if (pair.camera.accessToken.isEmpty()) {
    replaceEarlierLivePairs(pairId, pair);
    pair.credentialExpiresAtMs = now_() + credentialLifetimeMs_;
    for (Side *side : {&pair.camera, &*pair.viewer}) {
      side->accessToken = base64Url(secureRandomBytes(32)).toLatin1();
    }
    tokens_[pair.camera.accessToken] = {pairId, QStringLiteral("camera")};
    tokens_[pair.viewer->accessToken] = {pairId, QStringLiteral("viewer")};
  }
  const Side &side = role == QStringLiteral("camera") ? pair.camera : *pair.viewer;
  Json credential{{"accessToken", side.accessToken.toStdString()},
                  {"pairId", std8(pairId)},
                  {"deviceId", std8(side.deviceId)},
                  {"role", std8(role)},
                  {"expiresAt", std8(isoUtc(pair.credentialExpiresAtMs))},
                  {"purpose", std8(pair.purpose)}};
  return ServiceResponse{200, Json{{"status", "confirmed"}, {"pairId", std8(pairId)}, {"credential", credential}}, {}};
}

// Expects both sides of `pair` to be present, as they are once confirmed. Only earlier live pairs
// that were issued credentials are touched, so open offers stay usable. Devices must match role
// for role: the same two with camera and viewer swapped count as a different pairing.
void PairingTestEndpoints::replaceEarlierLivePairs(const QString &pairId, const Pair &pair) {
  if (pair.purpose != kLegacyLive) return;
  for (auto &[otherId, other] : pairs_) {
    if (otherId == pairId || other.revoked || other.purpose != kLegacyLive || other.camera.accessToken.isEmpty() ||
        !other.viewer) {
      continue;
    }
    if (other.camera.deviceId == pair.camera.deviceId && other.viewer->deviceId == pair.viewer->deviceId) {
      // The pair is marked, not erased, because its tokens are still in the index and
      // credentialFor() needs the record to report them as revoked.
      other.revoked = true;
    }
  }
}

// `grant` may be used only when nothing is returned. Unknown and revoked tokens get the same
// answer, while an expired one has its own code. The pair is compared last, so 403 is given only
// for a working credential of another pair.
std::optional<ServiceResponse> PairingTestEndpoints::refuseCredential(const QString &pairId,
                                                                      const ServiceRequest &request,
                                                                      CredentialGrant &grant) const {
  if (!request.bearer || request.bearer->isEmpty()) {
    return serviceError(401, "invalid_credential", "A pair credential is required.");
  }
  grant = credentialFor(*request.bearer);
  switch (grant.status) {
    case CredentialStatus::unknown:
    case CredentialStatus::revoked: return serviceError(401, "invalid_credential", "The pair credential is not valid.");
    case CredentialStatus::expired: return serviceError(401, "credential_expired", "The pair credential has expired.");
    case CredentialStatus::valid: break;
  }
  if (grant.pairId != pairId) return serviceError(403, "scope_mismatch", "Another pair.");
  return std::nullopt;
}

// The credential is checked before the body, so a bad token answers 401 whatever the body holds.
// Either side may revoke, and that ends both credentials: repeating the request with the same
// token answers 401.
ServiceResponse PairingTestEndpoints::revoke(const QString &pairId, const ServiceRequest &request, const Json &body) {
  CredentialGrant grant;
  if (auto refused = refuseCredential(pairId, request, grant)) return *refused;
  if (!body.empty()) return invalidRequest();
  // The credential check has proved that this pair exists, so the subscript does not create one.
  pairs_[pairId].revoked = true;
  return ServiceResponse{200, Json{{"status", "revoked"}, {"pairId", std8(pairId)}}, {}};
}

ServiceResponse PairingTestEndpoints::iceServers(const QString &pairId, const ServiceRequest &request,
                                                 const Json &body) {
  CredentialGrant grant;
  if (auto refused = refuseCredential(pairId, request, grant)) return *refused;
  if (!body.empty()) return invalidRequest();
  if (grant.purpose != kLegacyLive) return serviceError(409, "pairing_purpose_mismatch", "Not a live pair.");
  if (!relay_) return serviceError(503, "relay_unavailable", "No relay is configured.");
  const qint64 now = now_();
  // A lease must outlive its use by more than a minute; a credential this close to its end gets none.
  if (grant.expiresAtMs - now <= 120000) return serviceError(409, "pair_expiring", "The credential ends soon.");
  // The lease ends at the earlier of its own lifetime and the credential's expiry, cut to whole
  // seconds because the user name carries seconds. The answer is computed from the cut value so
  // that both agree: at 1000500 ms with a 600000 ms lease, the end is second 1600, reported as
  // 1600000 ms with 599500 ms remaining.
  const qint64 expiresAtSeconds = std::min(now + relay_->leaseLifetimeMs, grant.expiresAtMs) / 1000;
  const QString sessionId = iceSessionIdFor(pairId);
  // REST-style TURN credentials: the user name carries its expiry, the credential is HMAC-SHA1 of
  // the user name under the secret the TURN server shares.
  const QString username = QStringLiteral("%1:%2:%3:g0").arg(expiresAtSeconds).arg(sessionId, grant.role);
  // This is standard padded base64, not the URL form used elsewhere here; the 20-byte digest gives
  // 28 characters. The hash covers the exact user name sent below, so any change to that text
  // needs a new credential.
  const QByteArray credential =
      QMessageAuthenticationCode::hash(username.toUtf8(), relay_->secret, QCryptographicHash::Sha1).toBase64();
  Json urls = Json::array();
  for (const QString &url : relay_->urls) urls.push_back(std8(url));
  Json server{{"urls", urls}, {"username", std8(username)}, {"credential", credential.toStdString()}};
  return ServiceResponse{200,
                         Json{{"pairId", std8(pairId)},
                              {"role", std8(grant.role)},
                              {"iceSessionId", std8(sessionId)},
                              {"iceServers", Json::array({server})},
                              {"iceServersExpiresAtEpochMs", expiresAtSeconds * 1000},
                              {"iceServersRemainingLifetimeMs", expiresAtSeconds * 1000 - now}},
                         {}};
}

namespace {

// readSide in restoreState() reads these same keys and has no fallback for a missing one, so the
// two must change together.
Json sideState(const QString &deviceId, const QString &proof, bool confirmed, const QByteArray &accessToken,
               bool joinKept) {
  return Json{{"deviceId", std8(deviceId)},
              {"proof", std8(proof)},
              {"confirmed", confirmed},
              {"accessToken", accessToken.toStdString()},
              {"joinKept", joinKept}};
}

}  // namespace

// Writes the pairs and the token index, including revoked and expired ones. Lifetimes, the failure
// limit and the relay are settings and are not part of the state.
Json PairingTestEndpoints::state() const {
  Json pairs = Json::object();
  for (const auto &[pairId, pair] : pairs_) {
    Json entry{{"purpose", std8(pair.purpose)},
               {"secret", std8(pair.secret)},
               {"expiresAtMs", pair.expiresAtMs},
               {"camera", sideState(pair.camera.deviceId, pair.camera.proof, pair.camera.confirmed,
                                    pair.camera.accessToken, pair.camera.joinKept)},
               {"code", std8(pair.code)},
               {"failedChecks", pair.failedChecks},
               {"revoked", pair.revoked},
               {"credentialExpiresAtMs", pair.credentialExpiresAtMs}};
    // A missing "viewer" key stands for a pair nobody has joined; restoreState() reads it the same
    // way.
    if (pair.viewer) {
      entry["viewer"] = sideState(pair.viewer->deviceId, pair.viewer->proof, pair.viewer->confirmed,
                                  pair.viewer->accessToken, pair.viewer->joinKept);
    }
    pairs[std8(pairId)] = std::move(entry);
  }
  Json tokens = Json::object();
  for (const auto &[token, owner] : tokens_) {
    tokens[token.toStdString()] = Json{{"pairId", std8(owner.first)}, {"role", std8(owner.second)}};
  }
  return Json{{"pairs", std::move(pairs)}, {"tokens", std::move(tokens)}};
}

// The credential index is read back when present ("tokens" came after the first shape) and otherwise
// rebuilt from the sides' tokens; each entry must name a pair and a side it holds.
void PairingTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  const auto readSide = [](const Json &object) {
    return Side{service_state::readText(object, "deviceId"), service_state::readText(object, "proof"),
                object.at("confirmed").get<bool>(),
                QByteArray::fromStdString(object.at("accessToken").get<std::string>()),
                object.at("joinKept").get<bool>()};
  };
  // Everything is read into local maps first, so an exception from a missing key or a bad token
  // entry leaves the current records as they were.
  std::map<QString, Pair> pairs;
  std::map<QByteArray, std::pair<QString, QString>> tokens;
  if (keptKey(state, layout, "pairs")) {
    for (const auto &[pairId, entry] : state.at("pairs").items()) {
      Pair pair;
      pair.purpose = service_state::readText(entry, "purpose");
      pair.secret = service_state::readText(entry, "secret");
      pair.expiresAtMs = entry.at("expiresAtMs").get<qint64>();
      pair.camera = readSide(entry.at("camera"));
      if (entry.contains("viewer")) pair.viewer = readSide(entry.at("viewer"));
      pair.code = service_state::readText(entry, "code");
      pair.failedChecks = entry.at("failedChecks").get<int>();
      pair.revoked = entry.at("revoked").get<bool>();
      pair.credentialExpiresAtMs = entry.at("credentialExpiresAtMs").get<qint64>();
      pairs[QString::fromStdString(pairId)] = std::move(pair);
    }
  }
  // Runs after the pairs are read, because each entry is checked against them. credentialFor()
  // depends on this check: it looks up the pair and dereferences the viewer without testing
  // either.
  if (keptKey(state, layout, "tokens")) {
    for (const auto &[token, entry] : state.at("tokens").items()) {
      const QString pairId = service_state::readText(entry, "pairId");
      const QString role = service_state::readText(entry, "role");
      const auto pair = pairs.find(pairId);
      const bool held = pair != pairs.end() &&
                        (role == QStringLiteral("camera") || (role == QStringLiteral("viewer") && pair->second.viewer));
      if (!held) throw std::runtime_error("A pair credential names an unknown pair or side.");
      tokens[QByteArray::fromStdString(token)] = {pairId, role};
    }
  } else {
    // An empty token means no credential was issued. Such sides are skipped, otherwise they would
    // all share one empty key in the index.
    for (const auto &[pairId, pair] : pairs) {
      if (!pair.camera.accessToken.isEmpty()) tokens[pair.camera.accessToken] = {pairId, QStringLiteral("camera")};
      if (pair.viewer && !pair.viewer->accessToken.isEmpty()) {
        tokens[pair.viewer->accessToken] = {pairId, QStringLiteral("viewer")};
      }
    }
  }
  pairs_ = std::move(pairs);
  tokens_ = std::move(tokens);
}

// These three calls work on the same tied references to the pair and token maps, so the records
// and their index are compared, kept and put back together.
bool PairingTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void PairingTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void PairingTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
