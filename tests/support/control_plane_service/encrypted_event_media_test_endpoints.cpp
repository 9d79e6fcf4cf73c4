/*
 * Registers the media keys of account devices, and lets cameras declare, upload and commit
 * encrypted clips for the members who may play them. Requests enter through handle, which routes
 * them by path. A clip runs through createUpload, then the ciphertext PUT and the recipient set in
 * either order, then commit. mayPlay governs both who becomes a recipient and who may open a clip
 * later. Keys, assets, grants and stored requests refer to each other by id, so eraseAccount and
 * restoreState have to keep those references whole.
 */
#include "control_plane_service/encrypted_event_media_test_endpoints.h"

#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/service_state_store.h"
#include "control_plane_service/encrypted_event_media_test_wire.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/sha256.h"
#include "security/identity/control_plane_signature.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace qf::testing {
namespace {

namespace wire = event_media_wire;

// Makes the ids of media keys and assets. Asset ids come back as path segments, where openBodySink
// checks them with the same length of 16 bytes.
QString mediaServiceId() { return wire::encoded(secureRandomBytes(16)); }

// An absent signature counts as not verified, so callers need no separate check for it.
bool verified(const QByteArray &spki, const QByteArray &message, const std::optional<QByteArray> &signature) {
  return signature && verifyControlPlaneRawLowSP256Signature(message, spki, *signature);
}

// The idempotent slot of a request: a fresh request, a replay of the same one, or a conflict.
enum class Slot { fresh, replay, conflict };
// The callers pass the canonical text of the whole body. The first use of a key is fresh, the same
// body again is a replay, and the same key with another value is a conflict. The signature is part
// of the body, so a repeat has to carry the same signature bytes.
template <typename Map>
Slot slotOf(const Map &stored, const std::string &key, const std::string &requestText) {
  const auto found = stored.find(key);
  if (found == stored.end()) return Slot::fresh;
  return found->second.requestText == requestText ? Slot::replay : Slot::conflict;
}

}  // namespace

// The service owns the group through the first registration. The other routes and the Spaces
// endpoints refer to that same object, so all paths share one set of records.
EncryptedEventMediaTestEndpoints &EncryptedEventMediaTestEndpoints::addTo(ControlPlaneTestService &service,
                                                                          SpaceCameraTestEndpoints &spaces) {
  auto &group = service.addEndpointGroup(QString::fromLatin1(kMediaKeysPath),
                                         std::make_unique<EncryptedEventMediaTestEndpoints>(service, spaces));
  // The same group under its other prefixes and below the Spaces.
  service.addEndpointGroup(QString::fromLatin1(kUploadsPrefix), std::make_unique<ServiceEndpointRoute>(group));
  service.addEndpointGroup(QString::fromLatin1(kDownloadsPrefix), std::make_unique<ServiceEndpointRoute>(group));
  spaces.setEncryptedMediaRoute(&group);
  return group;
}

EncryptedEventMediaTestEndpoints::EncryptedEventMediaTestEndpoints(ControlPlaneTestService &service,
                                                                   SpaceCameraTestEndpoints &spaces)
    : service_(service), spaces_(spaces) {}

EncryptedEventMediaTestEndpoints::~EncryptedEventMediaTestEndpoints() = default;

// Without a configured folder, the first call makes a temporary one. ownedData_ has to stay alive
// as long as the folder is used, since QTemporaryDir deletes it on destruction.
QString EncryptedEventMediaTestEndpoints::dataDirectory() {
  if (dataDirectory_.isEmpty()) {
    ownedData_ = std::make_unique<QTemporaryDir>();
    dataDirectory_ = ownedData_->path();
  }
  return dataDirectory_;
}

// Drops the issued credentials but leaves grantRequests_ as it is, so the record of earlier grant
// requests survives.
void EncryptedEventMediaTestEndpoints::revokePlaybackCredentials() { grants_.clear(); }

int EncryptedEventMediaTestEndpoints::registeredMediaKeyCount(const QString &accountId) const {
  int count = 0;
  for (const auto &[id, key] : mediaKeys_) {
    // A key record can outlast its device, so keys whose device the account no longer has are left
    // out.
    if (key.accountId == accountId && service_.hasDevice(key.accountId, key.deviceKeyId)) ++count;
  }
  return count;
}

// An unknown id gives a null string rather than an error.
QString EncryptedEventMediaTestEndpoints::assetState(const QString &assetId) const {
  const auto found = assets_.find(assetId);
  return found == assets_.end() ? QString() : found->second.state;
}

// Re-reads the stored files and returns the path and reason of the first one that does not fit its
// record, or nothing when they all do.
std::optional<std::pair<QString, QString>> EncryptedEventMediaTestEndpoints::unreadableCiphertext() const {
  for (const auto &[id, asset] : assets_) {
    // An asset in another state has no stored file yet, so its absence is no finding.
    if (asset.state != QLatin1String("uploaded") && asset.state != QLatin1String("available")) continue;
    const QString path = storedCiphertextPath(id);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      return std::make_pair(path, QStringLiteral("the ciphertext of a kept clip is missing"));
    }
    Sha256 digest;
    qint64 length = 0;
    // Reading in pieces of 1 << 20 bytes (1 MiB) avoids holding a whole clip in memory. A read
    // error gives an empty piece and ends the loop; the missing bytes then show up as a wrong
    // length.
    while (!file.atEnd()) {
      const QByteArray piece = file.read(1 << 20);
      if (piece.isEmpty()) break;
      digest.update(piece);
      length += piece.size();
    }
    if (length != asset.ciphertextByteLength || digest.finish() != asset.ciphertextSha256) {
      return std::make_pair(path, QStringLiteral("the ciphertext of a kept clip is not the one its record names"));
    }
  }
  return std::nullopt;
}

// Being const, this cannot create the folder as dataDirectory() does, and it uses the member as it
// stands. Code that stores a file calls dataDirectory() first, as openBodySink does.
QString EncryptedEventMediaTestEndpoints::storedCiphertextPath(const QString &assetId) const {
  return dataDirectory_ + QStringLiteral("/") + assetId + QStringLiteral(".qfc");
}

ServiceResponse EncryptedEventMediaTestEndpoints::handle(const ServiceRequest &request) {
  // This path is matched whole, before the others are split into segments.
  if (request.path == QLatin1String(kMediaKeysPath)) return registerMediaKey(request);
  const QStringList parts = request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // parts[0..1] are "v1" and "control-plane".
  if (parts.size() == 4 && parts[2] == QLatin1String("encrypted-event-uploads")) {
    return putCiphertext(request, parts[3]);
  }
  if (parts.size() == 4 && parts[2] == QLatin1String("encrypted-event-media")) return download(request, parts[3]);
  // spaces/{space}/encrypted-event-media/{asset}/playback-grants
  if (parts.size() == 7 && parts[2] == QLatin1String("spaces") && parts[4] == QLatin1String("encrypted-event-media") &&
      parts[6] == QLatin1String("playback-grants")) {
    // The seven segments put the Space at index 3 and the asset at index 5.
    return playbackGrant(request, parts[3], parts[5]);
  }
  // spaces/{space}/cameras/{camera}/encrypted-event-media/...
  if (parts.size() >= 8 && parts[2] == QLatin1String("spaces") && parts[4] == QLatin1String("cameras") &&
      parts[6] == QLatin1String("encrypted-event-media")) {
    // Everything after "encrypted-event-media" is passed on. For
    // ".../cameras/C/encrypted-event-media/uploads/A/commit" that is "uploads", "A" and "commit".
    return handleCamera(request, parts[3], parts[5], parts.mid(7));
  }
  return wire::refusal(404, "invalid_request");
}

// Binds a media key to the device behind the bearer token. The principal's first part is the
// account and its second the device key. The device's own signature over the transcript proves the
// binding, and the signature is stored so that recipients' records can carry it.
ServiceResponse EncryptedEventMediaTestEndpoints::registerMediaKey(const ServiceRequest &request) {
  const auto principal = request.bearer ? service_.principalOfToken(*request.bearer) : std::nullopt;
  if (!principal) return wire::refusal(401, "invalid_credential");
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  // The fields are read as optionals before the shape is checked, so a missing or malformed one
  // ends in the single refusal below.
  const auto key = wire::text(body, "idempotencyKey");
  const auto publicKey = wire::bytes(body, "publicKey", 32);
  const auto fingerprint = wire::bytes(body, "publicKeyFingerprintSha256", 32);
  const auto origin = wire::text(body, "origin");
  // The expected revision has to be 0, so this request can only register a device's first key. The
  // null tests on the optionals come before their dereference.
  if (!hasExactKeys(body, {"idempotencyKey", "expectedMediaKeyRevision", "algorithm", "publicKey",
                           "publicKeyFingerprintSha256", "origin", "audience", "signature"}) ||
      !key || !wire::base64Url(*key, 32) || wire::integer(body, "expectedMediaKeyRevision") != 0 ||
      wire::text(body, "algorithm") != QLatin1String(wire::kSuite) ||
      wire::text(body, "audience") != QLatin1String(wire::kAudience) || !publicKey || !fingerprint || !origin) {
    return wire::badRequest();
  }
  if (*origin != service_.origin()) return wire::refusal(400, "invalid_origin");
  // The fingerprint must be the SHA-256 of the sent key, because both values go into the signed
  // transcript and later into each recipient set.
  if (sha256(*publicKey) != *fingerprint) return wire::refusal(400, "public_key_fingerprint_mismatch");
  // The verifying key comes from the service's device record, not from the request.
  const auto device = service_.accountDevice(principal->second);
  if (!device) return wire::refusal(403, "device_not_authorized");
  // Each body field except the idempotency key goes in with the account and device. The literal 0
  // is the expected revision, already enforced above.
  const QByteArray transcript = wire::Transcript("quillfence-device-media-key-binding-v1")
                                    .id(principal->first)
                                    .id(principal->second)
                                    .int64(0)
                                    .text(QString::fromLatin1(wire::kSuite))
                                    .raw(*publicKey)
                                    .raw(*fingerprint)
                                    .text(*origin)
                                    .text(QString::fromLatin1(wire::kAudience))
                                    .bytes();
  const auto signature = wire::bytes(body, "signature", 64);
  if (!verified(device->publicKeySpki, transcript, signature)) return wire::refusal(401, "authentication_failed");
  // The device is part of the slot, so two devices can use the same idempotency key without
  // meeting.
  const std::string slotKey = principal->second.toStdString() + "|" + key->toStdString();
  const Slot slot = slotOf(registrations_, slotKey, writeCanonicalJson(body));
  if (slot == Slot::conflict) return wire::refusal(409, "idempotency_conflict");
  QString mediaKeyId;
  if (slot == Slot::replay) {
    mediaKeyId = registrations_.at(slotKey).id;
  } else {
    // One media key per device. The replay test runs first, so repeating the original request is
    // answered normally, while a second request under a new idempotency key is refused here.
    for (const auto &[id, existing] : mediaKeys_) {
      if (existing.deviceKeyId == principal->second) return wire::refusal(409, "media_key_revision_conflict");
    }
    mediaKeyId = mediaServiceId();
    // The values follow the member order of MediaKey, and the 1 is the revision. Reordering that
    // struct would silently mix up fields of the same type.
    mediaKeys_[mediaKeyId] =
        MediaKey{principal->first,      principal->second,   1,          *publicKey, *fingerprint,
                 device->publicKeySpki, device->fingerprint, *signature, *origin,    service_.nowEpochMs()};
    registrations_[slotKey] = Stored{writeCanonicalJson(body), mediaKeyId};
  }
  // Both paths answer from the stored record, so a replay returns the original id and creation
  // time and differs from the first answer only in "replayed".
  const MediaKey &k = mediaKeys_.at(mediaKeyId);
  Json answer = Json::object();
  answer["accountId"] = k.accountId.toStdString();
  answer["deviceKeyId"] = k.deviceKeyId.toStdString();
  answer["recipientMediaKeyId"] = mediaKeyId.toStdString();
  answer["mediaKeyRevision"] = k.revision;
  answer["algorithm"] = wire::kSuite;
  answer["publicKey"] = wire::encoded(k.publicKey).toStdString();
  answer["publicKeyFingerprintSha256"] = wire::encoded(k.fingerprint).toStdString();
  answer["devicePublicKeySpki"] = wire::encoded(k.deviceSpki).toStdString();
  answer["deviceFingerprintSha256"] = wire::encoded(k.deviceFingerprint).toStdString();
  answer["bindingSignature"] = wire::encoded(k.bindingSignature).toStdString();
  answer["bindingOrigin"] = k.origin.toStdString();
  answer["bindingAudience"] = wire::kAudience;
  answer["active"] = true;
  answer["createdAtEpochMs"] = k.createdAtMs;
  answer["retiredAtEpochMs"] = nullptr;
  answer["replayed"] = slot == Slot::replay;
  return ServiceResponse{201, std::move(answer), {}};
}

// Common gate for the camera requests that carry one signature. The caller builds the transcript
// and this checks, in order, that the camera exists, the origin and audience fit, the revision and
// device are current, and the signature verifies. An empty result means the request may go on.
std::optional<ServiceResponse> EncryptedEventMediaTestEndpoints::refuseUnlessSignedByCamera(
    const QString &spaceId, const QString &cameraId, const Json &body, const QByteArray &transcript) {
  const auto camera = spaces_.cameraKey(spaceId, cameraId);
  if (!camera) return wire::refusal(404, "camera_not_found");
  if (wire::text(body, "origin") != service_.origin() ||
      wire::text(body, "audience") != QLatin1String(wire::kAudience)) {
    return wire::refusal(400, "invalid_origin");
  }
  // These compare optionals with values, so a field missing from the body counts as a mismatch.
  // That is what lets callers fill gaps in the transcript with defaults.
  if (wire::integer(body, "cameraRevision") != camera->revision ||
      wire::text(body, "deviceKeyId") != camera->deviceKeyId) {
    return wire::refusal(409, "camera_revision_mismatch");
  }
  if (!verified(camera->publicKeySpki, transcript, wire::bytes(body, "signature", 64))) {
    return wire::refusal(401, "authentication_failed");
  }
  return std::nullopt;
}

// The JSON POST check runs once for the whole camera branch, so the handlers below receive a
// parsed body and check only its fields.
ServiceResponse EncryptedEventMediaTestEndpoints::handleCamera(const ServiceRequest &request, const QString &spaceId,
                                                               const QString &cameraId, const QStringList &rest) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  if (rest.size() == 1 && rest[0] == QLatin1String("recipient-readiness")) return readiness(spaceId, cameraId, body);
  if (rest.size() == 1 && rest[0] == QLatin1String("uploads")) return createUpload(spaceId, cameraId, body);
  if (rest.size() == 3 && rest[0] == QLatin1String("uploads") && rest[2] == QLatin1String("recipient-set")) {
    return recipientSet(spaceId, cameraId, rest[1], body);
  }
  if (rest.size() == 3 && rest[0] == QLatin1String("uploads") && rest[2] == QLatin1String("commit")) {
    // commit also gets the request itself, because it authenticates by the upload credential in
    // the bearer header.
    return commit(request, spaceId, cameraId, rest[1], body);
  }
  return wire::refusal(404, "invalid_request");
}

// An account outside the Space gets nothing, an owner may play each camera, and another role
// depends on its grant for this one camera.
bool EncryptedEventMediaTestEndpoints::mayPlay(const QString &spaceId, const QString &accountId,
                                               const QString &cameraId) const {
  const auto role = spaces_.memberRole(spaceId, accountId);
  if (!role) return false;
  if (*role == QLatin1String("owner")) return true;
  // Closed by default: only an active grant that allows playback lets a member play the camera's clips.
  const auto grant = spaces_.cameraGrantOf(spaceId, accountId, cameraId);
  return grant.granted && grant.playbackAllowed;
}

// Asks two things: whether the account may play the camera now, and whether this device was among
// the clip's recipients. A phone registered after the recipient set was taken cannot open the
// clip, even on an owner's account, because no envelope was made for it.
bool EncryptedEventMediaTestEndpoints::mayOpenClip(const QString &spaceId, const QString &accountId,
                                                   const QString &deviceKeyId, const QString &assetId) const {
  const auto asset = assets_.find(assetId);
  if (asset == assets_.end() || asset->second.spaceId != spaceId || asset->second.state != QLatin1String("available") ||
      !mayPlay(spaceId, accountId, asset->second.cameraId)) {
    return false;
  }
  return std::any_of(asset->second.recipients.begin(), asset->second.recipients.end(), [&](const QString &recipient) {
    const auto key = mediaKeys_.find(recipient);
    return key != mediaKeys_.end() && key->second.accountId == accountId && key->second.deviceKeyId == deviceKeyId;
  });
}

// Removes an account's keys, the clips of its home Space and each record that points at either.
// The ids are collected first because the later filters compare against them after the maps have
// shrunk.
void EncryptedEventMediaTestEndpoints::eraseAccount(const ServiceErasedAccount &account) {
  std::set<QString> keys;
  for (const auto &[id, key] : mediaKeys_) {
    if (key.accountId == account.accountId) keys.insert(id);
  }
  std::set<QString> erasedAssets;
  for (const auto &[id, asset] : assets_) {
    if (asset.spaceId != account.homeSpaceId) continue;
    erasedAssets.insert(id);
    // The removal is handed to afterCommit instead of being done here. The path is built now and
    // captured by value, because the asset's record leaves the map a few lines below.
    service_.afterCommit([path = storedCiphertextPath(id)] { QFile::remove(path); });
  }
  std::erase_if(mediaKeys_, [&](const auto &entry) { return keys.contains(entry.first); });
  std::erase_if(assets_, [&](const auto &entry) { return erasedAssets.contains(entry.first); });
  // A replayed registration looks its key up with at(), so a stored request whose key is gone has
  // to go too. The same holds for uploads and their assets.
  std::erase_if(registrations_, [&](const auto &entry) { return keys.contains(entry.second.id); });
  std::erase_if(uploads_, [&](const auto &entry) { return erasedAssets.contains(entry.second.id); });
  // A grant falls if any of its three references does: a member of another household with a grant
  // on an erased clip loses it as well.
  std::erase_if(grants_, [&](const auto &entry) {
    return entry.second.accountId == account.accountId || erasedAssets.contains(entry.second.assetId) ||
           keys.contains(entry.second.recipientMediaKeyId);
  });
  // The bar ends the account id, so erasing "ab" does not touch the slots of "abc". rfind with
  // position 0 tests only the start of the key.
  const std::string slotPrefix = account.accountId.toStdString() + "|";
  std::erase_if(grantRequests_, [&](const auto &entry) { return entry.first.rfind(slotPrefix, 0) == 0; });
  // What remains are clips of other Spaces, where the erased account may have been a recipient.
  for (auto &[id, asset] : assets_) {
    const auto gone = [&](const QString &recipient) { return keys.contains(recipient); };
    // Untouched clips are skipped, so their recipient set digest stays as it is.
    if (std::none_of(asset.recipients.begin(), asset.recipients.end(), gone)) continue;
    std::erase_if(asset.recipients, gone);
    // For a committed clip only the recipient and envelope lists shrink. Its digest, signatures
    // and commit text stay, since they describe the set as the camera signed it.
    if (asset.state == QLatin1String("available")) {
      // A committed clip keeps the envelopes of its other recipients.
      Json kept = Json::array();
      for (const Json &envelope : asset.envelopes) {
        if (!gone(wire::text(envelope, "recipientMediaKeyId").value_or(QString()))) kept.push_back(envelope);
      }
      asset.envelopes = std::move(kept);
    } else {
      // The camera's pending commit names the earlier set: it fetches the set again.
      asset.recipientSetDigest = recipientSetDigestOf(asset, id, asset.recipients);
    }
  }
}

std::vector<QString> EncryptedEventMediaTestEndpoints::envelopeRecipients(const QString &assetId) const {
  std::vector<QString> ids;
  const auto found = assets_.find(assetId);
  // Before the commit there is no envelope array, and the result is empty, as it is for an unknown
  // asset.
  if (found == assets_.end() || !found->second.envelopes.is_array()) return ids;
  for (const Json &envelope : found->second.envelopes) {
    ids.push_back(QString::fromStdString(envelope.at("recipientMediaKeyId").get<std::string>()));
  }
  return ids;
}

// Takes the media keys whose account may play this camera now and whose device the account still
// has. An account with two registered devices therefore appears twice, once for each key.
std::vector<QString> EncryptedEventMediaTestEndpoints::recipientsFor(const QString &spaceId,
                                                                     const QString &cameraId) const {
  std::vector<QString> recipients;
  for (const auto &[id, key] : mediaKeys_) {
    if (mayPlay(spaceId, key.accountId, cameraId) && service_.hasDevice(key.accountId, key.deviceKeyId)) {
      recipients.push_back(id);
    }
  }
  // Ascending by the identifier's wire::text, as the protocol orders recipients.
  std::sort(recipients.begin(), recipients.end());
  // Cutting after the sort makes the choice repeatable: out of 40 keys the 32 lowest ids stay,
  // whatever order they were registered in.
  if (recipients.size() > 32) recipients.resize(32);
  return recipients;
}

// Tells the camera whether an upload would find recipients, without creating or changing a record.
ServiceResponse EncryptedEventMediaTestEndpoints::readiness(const QString &spaceId, const QString &cameraId,
                                                            const Json &body) {
  if (!hasExactKeys(body, {"cameraRevision", "deviceKeyId", "origin", "audience", "signature"}))
    return wire::badRequest();
  const QByteArray transcript = wire::Transcript("quillfence-encrypted-event-recipient-readiness-v1")
                                    .id(spaceId)
                                    .id(cameraId)
                                    .int64(wire::integer(body, "cameraRevision").value_or(0))
                                    .id(wire::text(body, "deviceKeyId").value_or(QString()))
                                    .text(wire::text(body, "origin").value_or(QString()))
                                    .text(QString::fromLatin1(wire::kAudience))
                                    .bytes();
  if (auto refused = refuseUnlessSignedByCamera(spaceId, cameraId, body, transcript)) return *refused;
  // Counts with the same function that fills the real recipient set, so the two agree as long as
  // members, grants and devices do not change in between.
  const auto count = static_cast<qint64>(recipientsFor(spaceId, cameraId).size());
  return ServiceResponse{200, Json{{"registeredRecipientCount", count}, {"recipientSetAvailable", count > 0}}, {}};
}

// Declares a clip and returns the credential for its PUT and commit. Length and digest are fixed
// here, before any ciphertext arrives, and the later steps are measured against them.
ServiceResponse EncryptedEventMediaTestEndpoints::createUpload(const QString &spaceId, const QString &cameraId,
                                                               const Json &body) {
  const auto key = wire::text(body, "idempotencyKey");
  const auto alertId = wire::text(body, "alertId");
  const auto nonce = wire::text(body, "assetNonce");
  const auto length = wire::integer(body, "ciphertextByteLength");
  const auto eventKeyDigest = wire::bytes(body, "eventKeyDigestSha256", 32);
  const auto ciphertextSha256 = wire::bytes(body, "ciphertextSha256", 32);
  // Both length bounds are inclusive: 1056 passes and 1055 is refused. The upper one equals the
  // sink's maximum.
  if (!hasExactKeys(body, {"idempotencyKey", "alertId", "cameraRevision", "deviceKeyId", "eventKeyDigestSha256",
                           "mediaType", "contentFormat", "assetNonce", "ciphertextByteLength", "ciphertextSha256",
                           "origin", "audience", "signature"}) ||
      !key || !wire::base64Url(*key, 32) || !alertId || !wire::base64Url(*alertId, 16) || !nonce ||
      !wire::base64Url(*nonce, 16) || !length || *length < 1056 || *length > 134'217'728 || !eventKeyDigest ||
      !ciphertextSha256 || wire::text(body, "mediaType") != QLatin1String(wire::kMediaType) ||
      wire::text(body, "contentFormat") != QLatin1String(wire::kContentFormat)) {
    return wire::badRequest();
  }
  // Covers each body field except the signature, together with the Space and camera from the path,
  // so changing one of them makes the signature fail.
  const QByteArray transcript = wire::Transcript("quillfence-encrypted-event-upload-v1")
                                    .id(spaceId)
                                    .id(cameraId)
                                    .id(*alertId)
                                    .int64(wire::integer(body, "cameraRevision").value_or(0))
                                    .id(wire::text(body, "deviceKeyId").value_or(QString()))
                                    .key(*key, 32)
                                    .raw(*eventKeyDigest)
                                    .text(QString::fromLatin1(wire::kMediaType))
                                    .text(QString::fromLatin1(wire::kContentFormat))
                                    .key(*nonce, 16)
                                    .int64(*length)
                                    .raw(*ciphertextSha256)
                                    .text(wire::text(body, "origin").value_or(QString()))
                                    .text(QString::fromLatin1(wire::kAudience))
                                    .bytes();
  if (auto refused = refuseUnlessSignedByCamera(spaceId, cameraId, body, transcript)) return *refused;
  // The slot belongs to the camera, so equal idempotency keys from two cameras do not collide.
  const std::string slotKey = cameraId.toStdString() + "|" + key->toStdString();
  const Slot slot = slotOf(uploads_, slotKey, writeCanonicalJson(body));
  if (slot == Slot::conflict) return wire::refusal(409, "idempotency_conflict");
  const qint64 now = service_.nowEpochMs();
  QString assetId;
  if (slot == Slot::replay) {
    assetId = uploads_.at(slotKey).id;
  } else {
    assetId = mediaServiceId();
    Asset asset;
    asset.spaceId = spaceId;
    asset.cameraId = cameraId;
    asset.alertId = *alertId;
    // Dereferenced without a test because refuseUnlessSignedByCamera has already matched the
    // revision and the device key against the camera's record.
    asset.cameraRevision = *wire::integer(body, "cameraRevision");
    asset.deviceKeyId = *wire::text(body, "deviceKeyId");
    asset.assetNonce = *nonce;
    asset.ciphertextByteLength = *length;
    asset.eventKeyDigest = *eventKeyDigest;
    asset.ciphertextSha256 = *ciphertextSha256;
    // Stored before a credential exists; the step after this branch issues it for new and replayed
    // uploads alike.
    assets_[assetId] = asset;
    uploads_[slotKey] = Stored{writeCanonicalJson(body), assetId};
  }
  Asset &asset = assets_.at(assetId);
  // A replay after the credential ran out gets a fresh one for the same asset.
  if (asset.uploadCredential.isEmpty() || asset.credentialExpiresAtMs <= now) {
    asset.uploadCredential = wire::encoded(secureRandomBytes(32));
    asset.credentialExpiresAtMs = now + credentialLifetimeMs_;
  }
  return ServiceResponse{201,
                         Json{{"assetId", assetId.toStdString()},
                              {"uploadCredential", asset.uploadCredential.toStdString()},
                              {"tokenType", "Bearer"},
                              {"expiresAtEpochMs", asset.credentialExpiresAtMs},
                              {"replayed", slot == Slot::replay}},
                         {}};
}

// Media keys and clip records (their ciphertext is in the data folder), the playback grants with
// their credentials, and the stored requests of key registrations, uploads and grants, so a repeated
// idempotency key replays after a restart as before it. Keys added after the first shape
// ("registrations" and on) are optional, so an older state folder still restores.
Json EncryptedEventMediaTestEndpoints::state() const {
  namespace field = service_state;
  // Ids become the object's keys, and restoreState reads them back from there.
  Json keys = Json::object();
  for (const auto &[id, key] : mediaKeys_) {
    keys[field::text(id)] = Json{{"accountId", field::text(key.accountId)},
                                 {"deviceKeyId", field::text(key.deviceKeyId)},
                                 {"revision", key.revision},
                                 {"publicKey", field::bytes(key.publicKey)},
                                 {"fingerprint", field::bytes(key.fingerprint)},
                                 {"deviceSpki", field::bytes(key.deviceSpki)},
                                 {"deviceFingerprint", field::bytes(key.deviceFingerprint)},
                                 {"bindingSignature", field::bytes(key.bindingSignature)},
                                 {"origin", field::text(key.origin)},
                                 {"createdAtMs", key.createdAtMs}};
  }
  Json assets = Json::object();
  for (const auto &[id, asset] : assets_) {
    Json recipients = Json::array();
    // The order is kept because the set digest and the pairing with envelopes depend on it.
    for (const QString &recipient : asset.recipients) recipients.push_back(field::text(recipient));
    assets[field::text(id)] = Json{{"spaceId", field::text(asset.spaceId)},
                                   {"cameraId", field::text(asset.cameraId)},
                                   {"alertId", field::text(asset.alertId)},
                                   {"cameraRevision", asset.cameraRevision},
                                   {"deviceKeyId", field::text(asset.deviceKeyId)},
                                   {"assetNonce", field::text(asset.assetNonce)},
                                   {"ciphertextByteLength", asset.ciphertextByteLength},
                                   {"eventKeyDigest", field::bytes(asset.eventKeyDigest)},
                                   {"ciphertextSha256", field::bytes(asset.ciphertextSha256)},
                                   {"uploadCredential", field::text(asset.uploadCredential)},
                                   {"credentialExpiresAtMs", asset.credentialExpiresAtMs},
                                   {"state", field::text(asset.state)},
                                   {"recipientSetDigest", field::bytes(asset.recipientSetDigest)},
                                   {"recipients", std::move(recipients)},
                                   {"envelopes", asset.envelopes},
                                   {"manifestSignature", field::bytes(asset.manifestSignature)},
                                   {"commitText", asset.commitText},
                                   {"availableAtMs", asset.availableAtMs}};
  }
  // One shape serves the three request maps. The slot string is the key, so it has to be built the
  // same way after a restart for a repeat to find its entry.
  const auto storedState = [](const std::map<std::string, Stored> &stored) {
    Json requests = Json::object();
    for (const auto &[slot, request] : stored) {
      requests[slot] = Json{{"requestText", request.requestText}, {"id", field::text(request.id)}};
    }
    return requests;
  };
  Json grants = Json::object();
  for (const auto &[credential, grant] : grants_) {
    grants[field::text(credential)] = Json{{"assetId", field::text(grant.assetId)},
                                           {"spaceId", field::text(grant.spaceId)},
                                           {"accountId", field::text(grant.accountId)},
                                           {"recipientMediaKeyId", field::text(grant.recipientMediaKeyId)},
                                           {"expiresAtMs", grant.expiresAtMs}};
  }
  return Json{{"mediaKeys", std::move(keys)},
              {"assets", std::move(assets)},
              {"registrations", storedState(registrations_)},
              {"uploads", storedState(uploads_)},
              {"grants", std::move(grants)},
              {"grantRequests", storedState(grantRequests_)}};
}

// Reads into local maps, checks the references between them and moves them into the members last.
// If a field is missing or a reference is broken, the exception leaves the current records as they
// were.
void EncryptedEventMediaTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  std::map<QString, MediaKey> keys;
  std::map<QString, Asset> assets;
  // Keys and assets are read under one test: a state that keeps "mediaKeys" has to hold "assets"
  // as well.
  if (keptKey(state, layout, "mediaKeys")) {
    for (const auto &[id, entry] : state.at("mediaKeys").items()) {
      MediaKey key;
      key.accountId = field::readText(entry, "accountId");
      key.deviceKeyId = field::readText(entry, "deviceKeyId");
      key.revision = entry.at("revision").get<qint64>();
      key.publicKey = field::readBytes(entry, "publicKey");
      key.fingerprint = field::readBytes(entry, "fingerprint");
      key.deviceSpki = field::readBytes(entry, "deviceSpki");
      key.deviceFingerprint = field::readBytes(entry, "deviceFingerprint");
      key.bindingSignature = field::readBytes(entry, "bindingSignature");
      key.origin = field::readText(entry, "origin");
      key.createdAtMs = entry.at("createdAtMs").get<qint64>();
      keys[QString::fromStdString(id)] = std::move(key);
    }
    for (const auto &[id, entry] : state.at("assets").items()) {
      Asset asset;
      asset.spaceId = field::readText(entry, "spaceId");
      asset.cameraId = field::readText(entry, "cameraId");
      asset.alertId = field::readText(entry, "alertId");
      asset.cameraRevision = entry.at("cameraRevision").get<qint64>();
      asset.deviceKeyId = field::readText(entry, "deviceKeyId");
      asset.assetNonce = field::readText(entry, "assetNonce");
      asset.ciphertextByteLength = entry.at("ciphertextByteLength").get<qint64>();
      asset.eventKeyDigest = field::readBytes(entry, "eventKeyDigest");
      asset.ciphertextSha256 = field::readBytes(entry, "ciphertextSha256");
      asset.uploadCredential = field::readText(entry, "uploadCredential");
      asset.credentialExpiresAtMs = entry.at("credentialExpiresAtMs").get<qint64>();
      asset.state = field::readText(entry, "state");
      asset.recipientSetDigest = field::readBytes(entry, "recipientSetDigest");
      for (const Json &recipient : entry.at("recipients")) {
        asset.recipients.push_back(QString::fromStdString(recipient.get<std::string>()));
      }
      asset.envelopes = entry.at("envelopes");
      asset.manifestSignature = field::readBytes(entry, "manifestSignature");
      asset.commitText = entry.at("commitText").get<std::string>();
      asset.availableAtMs = entry.at("availableAtMs").get<qint64>();
      assets[QString::fromStdString(id)] = std::move(asset);
    }
  }
  // A key that keptKey reports as not kept gives an empty map, so nothing replays from it.
  const auto readStored = [&state, layout](const char *key) {
    std::map<std::string, Stored> stored;
    if (!keptKey(state, layout, key)) return stored;
    for (const auto &[slot, entry] : state.at(key).items()) {
      stored[slot] = Stored{entry.at("requestText").get<std::string>(), field::readText(entry, "id")};
    }
    return stored;
  };
  std::map<std::string, Stored> registrations = readStored("registrations");
  std::map<std::string, Stored> uploads = readStored("uploads");
  std::map<std::string, Stored> grantRequests = readStored("grantRequests");
  std::map<QString, Grant> grants;
  if (keptKey(state, layout, "grants")) {
    for (const auto &[credential, entry] : state.at("grants").items()) {
      grants[QString::fromStdString(credential)] = Grant{
          field::readText(entry, "assetId"), field::readText(entry, "spaceId"), field::readText(entry, "accountId"),
          field::readText(entry, "recipientMediaKeyId"), entry.at("expiresAtMs").get<qint64>()};
    }
  }
  // A replayed registration or upload, a grant and an asset's recipients are looked up without a
  // check: a record naming a media key or asset the state does not hold is another shape.
  const auto require = [](bool known) {
    // Throwing here rejects the whole state instead of letting a later at() fail in the middle of
    // a request.
    if (!known) throw std::runtime_error("A media record names an unknown key or asset.");
  };
  for (const auto &[slot, stored] : registrations) require(keys.contains(stored.id));
  for (const auto &[slot, stored] : uploads) require(assets.contains(stored.id));
  for (const auto &[credential, grant] : grants) {
    // A grant needs both its clip and its recipient key.
    require(assets.contains(grant.assetId) && keys.contains(grant.recipientMediaKeyId));
  }
  for (const auto &[id, asset] : assets) {
    // recipientSetDigestOf, recipientJson and commit each look recipients up with at().
    for (const QString &recipient : asset.recipients) require(keys.contains(recipient));
  }
  // Reached only when everything was read and checked, so the six maps change together.
  mediaKeys_ = std::move(keys);
  assets_ = std::move(assets);
  registrations_ = std::move(registrations);
  uploads_ = std::move(uploads);
  grants_ = std::move(grants);
  grantRequests_ = std::move(grantRequests);
}

// This and the two functions below work on what records() lists. A map left out of that list would
// not be noticed as changed, nor kept or put back with the others.
bool EncryptedEventMediaTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void EncryptedEventMediaTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void EncryptedEventMediaTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
