/*
 * Checks and converts the values of the upload journal between stored JSON, typed records and the
 * bytes used for sealing and authentication. parseJournal tests the top level and gives each entry
 * to recordFrom, which returns a record only when keys, formats and stage agree. On the way back
 * serializeJournal builds entries with recordJson, whose output without the MAC also feeds
 * integrityMacOf. A changed record therefore needs its integrityMac recomputed before it is
 * serialized. Broken stored data gives an empty result, while bad arguments to the public value
 * types throw invalidInput.
 */
#include "security/cloud_media/cloud_event_journal_values.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/json_fields.h"
#include "security/crypto/hmac_sha256.h"
#include "security/crypto/sha256.h"

#include <QtEndian>

#include <array>
#include <set>

namespace qf {

using JournalFailure = CloudEventJournalFailure;

namespace {

[[noreturn]] void invalid() { throw CloudEventJournalException(JournalFailure::invalidInput); }

// Turns the decoder's exceptions into an empty result, so recordFrom can refuse one stored entry
// without ending the parse of the others.
std::optional<QByteArray> canonicalBytes(const QString &text, qsizetype length) {
  try {
    return decodeBase64UrlBytes(text, "invalid", length);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

QByteArray requireBytes(const QString &text, qsizetype length) {
  std::optional<QByteArray> bytes = canonicalBytes(text, length);
  if (!bytes) invalid();
  return *bytes;
}

QString b64(const QByteArray &bytes) { return canonicalBase64Url(bytes); }

// Fixes the width at 8 bytes, most significant first, so sealInfo does not depend on the platform.
// The value 1 becomes seven zero bytes and then 0x01.
void appendBigEndian(QByteArray &out, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

// Indexed by the numeric value of Stage: stageNamed casts the index to the enum and recordJson
// casts back, so the order must follow the enum.
constexpr std::array<const char *, 5> kStageNames{"prepared", "published", "clipRecorded", "uploadCreated",
                                                  "commitConfirmed"};

std::optional<cloud_event_journal::Stage> stageNamed(const QString &name) {
  for (std::size_t i = 0; i < kStageNames.size(); ++i) {
    if (name == QLatin1String(kStageNames[i])) return static_cast<cloud_event_journal::Stage>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 19> kRecordKeys{"handle",
                                                       "spaceId",
                                                       "cameraId",
                                                       "cameraRevision",
                                                       "occurredAtEpochMs",
                                                       "eventKeyDigestSha256",
                                                       "assetNonce",
                                                       "uploadIdempotencyKey",
                                                       "sealedEncapsulatedKey",
                                                       "sealedEventKey",
                                                       "createdAtEpochMs",
                                                       "expiresAtEpochMs",
                                                       "alertId",
                                                       "stage",
                                                       "localMediaItemId",
                                                       "plaintextByteLength",
                                                       "plaintextSha256",
                                                       "serverAssetId",
                                                       "integrityMac"};

// Comparing the size first keeps i within kRecordKeys. The order checked here is the one in which
// recordJson inserts its keys, so the two must change together.
bool hasKeysInOrder(const Json &object) {
  if (!object.is_object() || object.size() != kRecordKeys.size()) return false;
  std::size_t i = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) {
    if (it.key() != kRecordKeys[i]) return false;
  }
  return true;
}

// The outer optional is empty when the value has the wrong type, the inner one when it is JSON
// null. For alertId, null gives a filled outer with an empty inner, and a string fills both. The
// key must exist, since at throws otherwise.
template <typename T>
std::optional<std::optional<T>> nullableField(const Json &record, std::string_view key) {
  const Json &value = record.at(std::string(key));
  if (value.is_null()) return std::optional<T>();
  const auto field = exactField<T>(record, key);
  if (!field) return std::nullopt;
  return std::optional<T>(*field);
}

std::optional<QString> idField(const Json &record, std::string_view key, qsizetype length) {
  const auto text = exactField<QString>(record, key);
  if (!text || !canonicalBytes(*text, length)) return std::nullopt;
  return text;
}

// Fills the Record only after every check, so no partly checked record gets out. The MAC is
// checked for its form alone: proving that it belongs to the record takes the identity private key
// and integrityMacOf.
std::optional<cloud_event_journal::Record> recordFrom(const Json &json) {
  using namespace cloud_event_journal;
  if (!hasKeysInOrder(json)) return std::nullopt;
  Record r;
  const auto handle = idField(json, "handle", 32);
  const auto spaceId = idField(json, "spaceId", 16);
  const auto cameraId = idField(json, "cameraId", 16);
  const auto revision = exactField<qint64>(json, "cameraRevision");
  const auto occurred = exactField<qint64>(json, "occurredAtEpochMs");
  const auto digest = exactField<QString>(json, "eventKeyDigestSha256");
  const auto nonce = idField(json, "assetNonce", 16);
  const auto idempotency = idField(json, "uploadIdempotencyKey", 32);
  const auto encapsulated = exactField<QString>(json, "sealedEncapsulatedKey");
  const auto sealed = exactField<QString>(json, "sealedEventKey");
  const auto created = exactField<qint64>(json, "createdAtEpochMs");
  const auto expires = exactField<qint64>(json, "expiresAtEpochMs");
  const auto stageText = exactField<QString>(json, "stage");
  const auto mac = exactField<QString>(json, "integrityMac");
  if (!handle || !spaceId || !cameraId || !revision || *revision <= 0 || !occurred || *occurred < 0 || !digest ||
      !nonce || !idempotency || !encapsulated || !sealed || !created || *created < 0 || !expires || *expires < 0 ||
      !stageText || !mac) {
    return std::nullopt;
  }
  const auto digestBytes = canonicalBytes(*digest, 32);
  const auto encapsulatedBytes = canonicalBytes(*encapsulated, 32);
  const auto sealedBytes = canonicalBytes(*sealed, 48);
  const auto macBytes = canonicalBytes(*mac, 32);
  const auto stage = stageNamed(*stageText);
  if (!digestBytes || !encapsulatedBytes || !sealedBytes || !macBytes || !stage) return std::nullopt;
  const auto alertId = nullableField<QString>(json, "alertId");
  const auto localId = nullableField<QString>(json, "localMediaItemId");
  const auto length = nullableField<qint64>(json, "plaintextByteLength");
  const auto plainSha = nullableField<QString>(json, "plaintextSha256");
  const auto assetId = nullableField<QString>(json, "serverAssetId");
  if (!alertId || !localId || !length || !plainSha || !assetId) return std::nullopt;
  // The first star opens the outer optional, known to be filled by now; the second reaches the
  // text. Null skips the format test and is judged by stage below.
  if (*alertId && !canonicalBytes(**alertId, 16)) return std::nullopt;
  if (*assetId && !canonicalBytes(**assetId, 16)) return std::nullopt;
  if (*localId && !isValidLocalMediaItemId(**localId)) return std::nullopt;
  if (*length && (**length < 1 || **length > kMaxPlaintextBytes)) return std::nullopt;
  std::optional<QByteArray> plainShaBytes;
  if (*plainSha) {
    plainShaBytes = canonicalBytes(**plainSha, 32);
    if (!plainShaBytes) return std::nullopt;
  }
  // The stage fixes which optional fields are present.
  const bool clip = localId->has_value();
  if (length->has_value() != clip || plainSha->has_value() != clip) return std::nullopt;
  // Stages are cumulative. For "published" the value is 1, so alertId must be set while the clip
  // fields and serverAssetId must be null. For "uploadCreated" it is 3 and all of them are
  // required.
  const int at = static_cast<int>(*stage);
  if (alertId->has_value() != (at >= 1) || clip != (at >= 2) || assetId->has_value() != (at >= 3)) {
    return std::nullopt;
  }
  r.handle = *handle;
  r.spaceId = *spaceId;
  r.cameraId = *cameraId;
  r.cameraRevision = *revision;
  r.occurredAtMs = *occurred;
  r.eventKeyDigest = *digestBytes;
  r.assetNonce = *nonce;
  r.uploadIdempotencyKey = *idempotency;
  r.sealedEncapsulatedKey = *encapsulatedBytes;
  r.sealedEventKey = *sealedBytes;
  r.createdAtMs = *created;
  r.expiresAtMs = *expires;
  r.alertId = *alertId;
  r.stage = *stage;
  r.localMediaItemId = *localId;
  r.plaintextByteLength = *length;
  r.plaintextSha256 = plainShaBytes;
  r.serverAssetId = *assetId;
  r.integrityMac = *macBytes;
  return r;
}

}  // namespace

const char *cloudEventJournalFailureName(JournalFailure failure) {
  switch (failure) {
    case JournalFailure::invalidInput: return "invalidInput";
    case JournalFailure::recordCorrupt: return "recordCorrupt";
    case JournalFailure::journalFull: return "journalFull";
    case JournalFailure::secureStorageUnavailable: return "secureStorageUnavailable";
    case JournalFailure::writeConflict: return "writeConflict";
    case JournalFailure::cryptographicFailure: return "cryptographicFailure";
    case JournalFailure::alreadyClaimed: return "alreadyClaimed";
    case JournalFailure::bindingNotFound: return "bindingNotFound";
    case JournalFailure::bindingMismatch: return "bindingMismatch";
    case JournalFailure::localClipNotRecorded: return "localClipNotRecorded";
    case JournalFailure::alertNotPublished: return "alertNotPublished";
    case JournalFailure::secretDestroyed: return "secretDestroyed";
    case JournalFailure::entropyUnavailable: return "entropyUnavailable";
    case JournalFailure::repairNotRequired: return "repairNotRequired";
  }
  return "invalidInput";
}

// The checks read the members because the parameters have been moved from. The decoded bytes are
// dropped, as the scope keeps the encoded text that inScope compares.
CloudEventJournalScope::CloudEventJournalScope(QString spaceId, QString cameraId, qint64 cameraRevision)
    : spaceId_(std::move(spaceId)), cameraId_(std::move(cameraId)), cameraRevision_(cameraRevision) {
  requireBytes(spaceId_, 16);
  requireBytes(cameraId_, 16);
  if (cameraRevision_ <= 0) invalid();
}

CloudEventBindingHandle::CloudEventBindingHandle(QString value, QString spaceId, QString cameraId,
                                                 qint64 cameraRevision, QByteArray eventKeyDigestSha256,
                                                 QDateTime occurredAtUtc)
    : value_(std::move(value)),
      spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      digest_(std::move(eventKeyDigestSha256)),
      occurredAtUtc_(std::move(occurredAtUtc)) {
  valueBytes_ = requireBytes(value_, 32);
  requireBytes(spaceId_, 16);
  requireBytes(cameraId_, 16);
  if (cameraRevision_ <= 0 || digest_.size() != 32) invalid();
  // Rebuilds the time from its epoch milliseconds, so a value given in a local zone is held in
  // UTC.
  occurredAtUtc_ = QDateTime::fromMSecsSinceEpoch(cloud_event_journal::canonicalEpochMs(occurredAtUtc_), Qt::UTC);
}

QString CloudEventBindingHandle::toString() const {
  return QStringLiteral(
             "CloudEventBindingHandle(value: [REDACTED], occurredAtUtc: %1, scope: [REDACTED], cameraRevision: %2, "
             "eventKeyDigestSha256: [REDACTED])")
      .arg(occurredAtUtc_.toString(Qt::ISODateWithMs))
      .arg(cameraRevision_);
}

QString CloudEventRecoverableUpload::toString() const {
  return QStringLiteral(
             "CloudEventRecoverableUpload(handle: [REDACTED], alertId: [REDACTED], localMediaItemId: [REDACTED], "
             "createdAtUtc: %1, expiresAtUtc: %2)")
      .arg(createdAtUtc.toString(Qt::ISODateWithMs), expiresAtUtc.toString(Qt::ISODateWithMs));
}

namespace cloud_event_journal {

// Compares the encoded text without decoding. A record made under another revision of the same
// camera is out of scope.
bool Record::inScope(const CloudEventJournalScope &scope) const {
  return spaceId == scope.spaceId() && cameraId == scope.cameraId() && cameraRevision == scope.cameraRevision();
}

// Decodes on each call and lets the decoder's exception through. Records from parseJournal have
// passed the 32-byte check; one built by hand must carry such a handle too.
QByteArray Record::handleBytes() const { return decodeBase64UrlBytes(handle, "invalid", 32); }

CloudEventBindingHandle Record::bindingHandle() const {
  return CloudEventBindingHandle(handle, spaceId, cameraId, cameraRevision, eventKeyDigest,
                                 QDateTime::fromMSecsSinceEpoch(occurredAtMs, Qt::UTC));
}

// The readable flag is needed as well, since an unreadable journal has no records and all_of is
// true for an empty range.
bool ParsedJournal::allReadable() const {
  return readable && std::all_of(records.begin(), records.end(), [](const auto &r) { return r.has_value(); });
}

// Separates two kinds of damage. A fault at the top level leaves readable false and no records; a
// fault in one entry leaves an empty slot, so the others stay usable and positions still match the
// stored list.
ParsedJournal parseJournal(const SecretBytes &stored) {
  ParsedJournal parsed;
  if (stored.size() > kMaxJournalBytes) return parsed;
  const auto json =
      parseStrictJson(QByteArray(reinterpret_cast<const char *>(stored.data()), static_cast<qsizetype>(stored.size())));
  if (!json || !json->is_object() || json->size() != 2 || json->begin().key() != "version" ||
      exactField<qint64>(*json, "version") != kVersion) {
    return parsed;
  }
  const Json *found = exactField<JsonArray>(*json, "attempts");
  if (found == nullptr) return parsed;
  const Json &attempts = *found;
  if (attempts.empty() || attempts.size() > kMaxRecords) return parsed;
  parsed.readable = true;
  std::set<QString> handles;
  for (const Json &entry : attempts) {
    std::optional<Record> record = recordFrom(entry);
    // Only a record that passed claims its handle, so a broken entry does not block a later one.
    // Handles A, B, A give A, B and an empty third slot.
    if (record && !handles.insert(record->handle).second) record.reset();
    parsed.records.push_back(std::move(record));
  }
  return parsed;
}

// Serves both storage and the MAC, so its key order, nulls and encodings are part of what is
// authenticated. A change here would stop the MACs of stored records from matching.
Json recordJson(const Record &r, bool withMac) {
  const auto orNull = [](const auto &value, auto convert) { return value ? Json(convert(*value)) : Json(nullptr); };
  const auto text = [](const QString &value) { return value.toStdString(); };
  Json json = Json::object();
  json["handle"] = r.handle.toStdString();
  json["spaceId"] = r.spaceId.toStdString();
  json["cameraId"] = r.cameraId.toStdString();
  json["cameraRevision"] = r.cameraRevision;
  json["occurredAtEpochMs"] = r.occurredAtMs;
  json["eventKeyDigestSha256"] = b64(r.eventKeyDigest).toStdString();
  json["assetNonce"] = r.assetNonce.toStdString();
  json["uploadIdempotencyKey"] = r.uploadIdempotencyKey.toStdString();
  json["sealedEncapsulatedKey"] = b64(r.sealedEncapsulatedKey).toStdString();
  json["sealedEventKey"] = b64(r.sealedEventKey).toStdString();
  json["createdAtEpochMs"] = r.createdAtMs;
  json["expiresAtEpochMs"] = r.expiresAtMs;
  json["alertId"] = orNull(r.alertId, text);
  json["stage"] = kStageNames[static_cast<std::size_t>(r.stage)];
  json["localMediaItemId"] = orNull(r.localMediaItemId, text);
  json["plaintextByteLength"] = orNull(r.plaintextByteLength, [](qint64 v) { return v; });
  json["plaintextSha256"] = orNull(r.plaintextSha256, [](const QByteArray &v) { return b64(v).toStdString(); });
  json["serverAssetId"] = orNull(r.serverAssetId, text);
  if (withMac) json["integrityMac"] = b64(r.integrityMac).toStdString();
  return json;
}

// Writes each integrityMac as it stands. The count is not checked here: an empty vector or more
// than kMaxRecords can serialize, yet parseJournal refuses the result, so the caller must keep it
// between 1 and 8.
std::optional<SecretBytes> serializeJournal(const std::vector<Record> &records) {
  Json journal = Json::object();
  journal["version"] = kVersion;
  Json attempts = Json::array();
  for (const Record &record : records) attempts.push_back(recordJson(record, true));
  journal["attempts"] = std::move(attempts);
  const std::string text = journal.dump();
  if (text.size() > kMaxJournalBytes) return std::nullopt;
  return SecretBytes(text.begin(), text.end());
}

// The HMAC key is the SHA-256 of the label, a zero byte and the identity private key, which keeps
// it apart from other uses of that key. Records written under a different identity key do not
// verify.
QByteArray integrityMacOf(const Record &record, ByteView identityPrivateKey) {
  static constexpr std::string_view kLabel = "quillfence-cloud-upload-journal-integrity-v1";
  SecretBytes keyInput(kLabel.begin(), kLabel.end());
  keyInput.push_back(0);
  keyInput.insert(keyInput.end(), identityPrivateKey.begin(), identityPrivateKey.end());
  const Sha256Digest digest = sha256Digest(byteView(keyInput));
  SecretBytes key(digest.begin(), digest.end());
  const std::string message = recordJson(record, false).dump();
  return hmacSha256(byteView(key), ByteView(reinterpret_cast<const std::uint8_t *>(message.data()), message.size()));
}

// Ties the sealed key to its scope, handle and time: 39 label bytes, 1 zero, 16 + 16 for the
// identifiers, 8 for the revision, 32 for the handle and 8 for the time make 120. Opening needs
// exactly the values used for sealing.
QByteArray sealInfo(const Record &record) {
  QByteArray info("quillfence-cloud-upload-journal-seal-v1");
  info.append('\0');
  info.append(decodeBase64UrlBytes(record.spaceId, "invalid", 16));
  info.append(decodeBase64UrlBytes(record.cameraId, "invalid", 16));
  appendBigEndian(info, record.cameraRevision);
  info.append(record.handleBytes());
  appendBigEndian(info, record.occurredAtMs);
  return info;
}

// Joins 32 + 16 + 32 bytes and takes eventKeyDigest as it is, so that must already be 32 bytes
// long. Stage, alert, clip and expiry are in neither this nor sealInfo, so a record can change
// stage without its key being sealed again.
QByteArray sealAssociatedData(const Record &record) {
  QByteArray data = record.eventKeyDigest;
  data.append(decodeBase64UrlBytes(record.assetNonce, "invalid", 16));
  data.append(decodeBase64UrlBytes(record.uploadIdempotencyKey, "invalid", 32));
  return data;
}

bool isValidLocalMediaItemId(const QString &id) {
  const QByteArray utf8 = id.toUtf8();
  // The limit counts UTF-8 bytes, not characters: 128 letters of two bytes each reach 256 and
  // pass, 129 give 258 and fail. Inner spaces are allowed.
  if (utf8.isEmpty() || utf8.size() > 256 || id.trimmed() != id) return false;
  return std::none_of(id.begin(), id.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

qint64 canonicalEpochMs(const QDateTime &time) {
  // Validity comes first because the milliseconds of an invalid QDateTime mean nothing. Midnight
  // UTC on 1 January 1970 gives 0 and is accepted; one millisecond earlier gives -1 and throws.
  if (!time.isValid()) invalid();
  const qint64 ms = time.toMSecsSinceEpoch();
  if (ms < 0) invalid();
  return ms;
}

}  // namespace cloud_event_journal
}  // namespace qf
