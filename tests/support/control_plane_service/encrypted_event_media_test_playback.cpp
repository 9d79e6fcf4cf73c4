// The viewer half of the local service's cloud media group: playback grants and the ranged download
// of the stored ciphertext.
#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/encrypted_event_media_test_endpoints.h"
#include "control_plane_service/encrypted_event_media_test_wire.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/sha256.h"

#include <QFile>
#include <QRegularExpression>

namespace qf::testing {
namespace {

namespace wire = event_media_wire;

// The entity tag is the quoted hex SHA-256 of the whole ciphertext, so HEAD, full, partial and 416
// answers for one asset all carry the same tag, and a client can tell that ranges fetched
// separately belong together.
std::vector<std::pair<QByteArray, QByteArray>> ciphertextHeaders(const QByteArray &sha256) {
  return {{"accept-ranges", "bytes"},
          {"cache-control", "no-store"},
          {"x-content-type-options", "nosniff"},
          {"etag", "\"" + sha256.toHex() + "\""}};
}

// "bytes=a-b" with a <= b, or none.
std::optional<std::pair<qint64, qint64>> requestedRange(const QByteArray &value) {
  // Both bounds are required: "bytes=5-", "bytes=-5" and lists of ranges do not match. The limit
  // of 18 digits keeps each number inside qint64, so the conversions below cannot overflow.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("bytes=(\\d{1,18})-(\\d{1,18})")));
  const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value));
  if (!match.hasMatch()) return std::nullopt;
  const qint64 first = match.captured(1).toLongLong();
  const qint64 last = match.captured(2).toLongLong();
  if (last < first) return std::nullopt;
  return std::make_pair(first, last);
}

// The Json part stays empty because the payload travels in rawBody under its own content type.
ServiceResponse octets(int status, QByteArray body, std::vector<std::pair<QByteArray, QByteArray>> headers) {
  ServiceResponse response{status, Json(), std::move(headers)};
  response.rawBody = std::move(body);
  response.rawContentType = "application/octet-stream";
  return response;
}

}  // namespace

// The grant's asset must still be in assets_, since at() throws otherwise. The camera key is
// looked up when the answer is built, so a replayed grant shows the key spaces_ returns at that
// moment.
Json EncryptedEventMediaTestEndpoints::grantAnswer(const QString &credential, const Grant &grant, bool replayed) const {
  const Asset &asset = assets_.at(grant.assetId);
  const auto camera = spaces_.cameraKey(asset.spaceId, asset.cameraId);
  const QByteArray spki = camera ? camera->publicKeySpki : QByteArray(91, '\0');
  Json envelope;
  // Picks the envelope addressed to the grant's media key. Without a match the field goes out as
  // an empty Json value rather than failing the request.
  for (const Json &e : asset.envelopes) {
    if (wire::text(e, "recipientMediaKeyId") == grant.recipientMediaKeyId) envelope = e;
  }
  Json answer = Json::object();
  answer["assetId"] = grant.assetId.toStdString();
  answer["alertId"] = asset.alertId.toStdString();
  answer["cameraId"] = asset.cameraId.toStdString();
  answer["cameraRevision"] = asset.cameraRevision;
  answer["mediaType"] = wire::kMediaType;
  answer["contentFormat"] = wire::kContentFormat;
  answer["assetNonce"] = asset.assetNonce.toStdString();
  answer["ciphertextByteLength"] = asset.ciphertextByteLength;
  answer["ciphertextSha256"] = wire::encoded(asset.ciphertextSha256).toStdString();
  answer["eventKeyDigestSha256"] = wire::encoded(asset.eventKeyDigest).toStdString();
  answer["recipientSetDigestSha256"] = wire::encoded(asset.recipientSetDigest).toStdString();
  answer["manifestSignature"] = wire::encoded(asset.manifestSignature).toStdString();
  answer["envelope"] = envelope;
  answer["cameraPublicKeySpki"] = wire::encoded(spki).toStdString();
  answer["cameraPublicKeyFingerprintSha256"] = wire::encoded(sha256(spki)).toStdString();
  answer["playbackCredential"] = credential.toStdString();
  answer["tokenType"] = "Bearer";
  answer["expiresAtEpochMs"] = grant.expiresAtMs;
  answer["replayed"] = replayed;
  return answer;
}

// Every check on the token, asset, playback right and media key runs before the idempotency
// lookup, so repeating a request after the right is lost gets 403 and not the earlier credential.
ServiceResponse EncryptedEventMediaTestEndpoints::playbackGrant(const ServiceRequest &request, const QString &spaceId,
                                                                const QString &assetId) {
  const auto principal = request.bearer ? service_.principalOfToken(*request.bearer) : std::nullopt;
  if (!principal) return wire::refusal(401, "invalid_credential");
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  const auto key = wire::text(body, "idempotencyKey");
  const auto revision = wire::integer(body, "mediaKeyRevision");
  if (!hasExactKeys(body, {"idempotencyKey", "mediaKeyRevision"}) || !key || !wire::base64Url(*key, 32) || !revision) {
    return wire::badRequest();
  }
  const auto found = assets_.find(assetId);
  // An asset of another Space, or one not yet committed, gets the same answer as an unknown id.
  if (found == assets_.end() || found->second.spaceId != spaceId || found->second.state != QLatin1String("available")) {
    return wire::refusal(404, "asset_not_found");
  }
  const Asset &asset = found->second;
  if (!mayPlay(spaceId, principal->first, asset.cameraId)) return wire::refusal(403, "playback_not_allowed");
  QString mediaKeyId;
  // The principal's second part is the device key id; the media key registered for that device
  // decides which envelope is handed out.
  for (const auto &[id, k] : mediaKeys_) {
    if (k.deviceKeyId == principal->second) mediaKeyId = id;
  }
  // A device with no media key and a device naming another revision both get this 409.
  if (mediaKeyId.isEmpty() || mediaKeys_.at(mediaKeyId).revision != *revision) {
    return wire::refusal(409, "media_key_revision_mismatch");
  }
  // The right to play is not enough: the clip must also list this media key among its recipients.
  if (std::find(asset.recipients.begin(), asset.recipients.end(), mediaKeyId) == asset.recipients.end()) {
    return wire::refusal(404, "envelope_not_found");
  }
  // The slot includes the account, so two accounts can use the same idempotency key without a
  // conflict.
  const std::string slotKey = principal->first.toStdString() + "|" + key->toStdString();
  const std::string requestText = spaceId.toStdString() + assetId.toStdString() + writeCanonicalJson(body);
  const auto stored = grantRequests_.find(slotKey);
  if (stored != grantRequests_.end() && stored->second.requestText != requestText) {
    return wire::refusal(409, "idempotency_conflict");
  }
  const bool replayed = stored != grantRequests_.end();
  const qint64 now = service_.nowEpochMs();
  QString credential = replayed ? stored->second.id : QString();
  // A replay reuses its credential only while the grant is live, and does not extend it. With the
  // default 900,000 ms, a grant made at 0 is returned unchanged at 600,000; at 900,000 a new
  // credential is issued, expiring at 1,800,000, and the answer still says "replayed".
  if (credential.isEmpty() || !grants_.contains(credential) || grants_.at(credential).expiresAtMs <= now) {
    credential = wire::encoded(secureRandomBytes(32));
    grants_[credential] = Grant{assetId, spaceId, principal->first, mediaKeyId, now + credentialLifetimeMs_};
    grantRequests_[slotKey] = Stored{requestText, credential};
  }
  return ServiceResponse{201, grantAnswer(credential, grants_.at(credential), replayed), {}};
}

ServiceResponse EncryptedEventMediaTestEndpoints::download(const ServiceRequest &request, const QString &assetId) {
  if (request.method != "HEAD" && request.method != "GET") return wire::refusal(404, "invalid_request");
  const auto grant = request.bearer ? grants_.find(QString::fromLatin1(*request.bearer)) : grants_.end();
  // A credential opens only the asset it was granted for, and is already refused at the exact
  // millisecond of its expiry.
  if (grant == grants_.end() || grant->second.assetId != assetId ||
      grant->second.expiresAtMs <= service_.nowEpochMs()) {
    return wire::refusal(401, "invalid_credential");
  }
  const Asset &asset = assets_.at(assetId);
  // The member's right is looked at again on every request: a revoked right stops the next range.
  if (!mayPlay(grant->second.spaceId, grant->second.accountId, asset.cameraId)) {
    return wire::refusal(403, "playback_not_allowed");
  }
  const qint64 total = asset.ciphertextByteLength;
  auto headers = ciphertextHeaders(asset.ciphertextSha256);
  // HEAD has no body, so the length is declared separately; a range header is ignored here.
  if (request.method == "HEAD") {
    ServiceResponse head = octets(200, QByteArray(), std::move(headers));
    head.declaredLength = total;
    return head;
  }
  QFile file(storedCiphertextPath(assetId));
  if (!file.open(QIODevice::ReadOnly)) return wire::refusal(500, "storage_unavailable");
  const auto rangeHeader = request.header("range");
  if (!rangeHeader) return octets(200, file.readAll(), std::move(headers));
  const auto range = requestedRange(*rangeHeader);
  // A malformed range and one starting at or past the end both get 416 with the total length, so
  // the client can correct its request.
  if (!range || range->first >= total) {
    headers.emplace_back("content-range", "bytes */" + QByteArray::number(total));
    return octets(416, QByteArray(), std::move(headers));
  }
  // An end past the ciphertext is cut to its last byte. For 1,000 bytes, "bytes=900-2000" gives
  // last = 999, a read of 100 bytes and "bytes 900-999/1000".
  const qint64 last = std::min(range->second, total - 1);
  file.seek(range->first);
  headers.emplace_back("content-range", "bytes " + QByteArray::number(range->first) + "-" + QByteArray::number(last) +
                                            "/" + QByteArray::number(total));
  return octets(206, file.read(last - range->first + 1), std::move(headers));
}

}  // namespace qf::testing
