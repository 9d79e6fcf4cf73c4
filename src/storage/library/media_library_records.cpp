#include "storage/library/media_library_records.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"

#include <QRegularExpression>
#include <QSet>

#include <limits>

namespace qf::media_records {

namespace {

using C = MediaLibraryConstraints;

[[noreturn]] void corrupt() { throw MediaLibraryException(MediaLibraryFailureCode::manifestCorrupt); }

// Runs a decoder; argument and JSON type failures inside it become manifestCorrupt.
template <typename F>
auto decoding(F body) -> decltype(body()) {
  try {
    return body();
  } catch (const MediaLibraryException &e) {
    if (e.failureCode() == MediaLibraryFailureCode::manifestCorrupt) throw;
    corrupt();
  } catch (const nlohmann::json::exception &) {
    corrupt();
  } catch (const std::invalid_argument &) {
    corrupt();
  } catch (const std::out_of_range &) {
    corrupt();
  }
}

Json parseCapped(const QString &text, std::int64_t cap) {
  const QByteArray utf8 = text.toUtf8();
  if (utf8.size() > cap) corrupt();
  auto parsed = parseStrictJson(utf8);
  if (!parsed) corrupt();
  return std::move(*parsed);
}

QString requireString(const Json &object, const char *key) {
  auto value = jsonString(object, key);
  if (!value) corrupt();
  return *value;
}

qint64 requireInteger(const Json &object, const char *key) {
  auto value = jsonInteger(object, key);
  if (!value) corrupt();
  return *value;
}

std::optional<std::chrono::microseconds> durationFrom(const Json &object) {
  const Json &value = object.at("durationMillis");
  if (value.is_null()) return std::nullopt;
  const auto millis = jsonInteger(object, "durationMillis");
  if (!millis) corrupt();
  // Item validation refuses anything longer than a day; this only keeps the product in range.
  if (*millis > (qint64(1) << 40) || *millis < -(qint64(1) << 40)) corrupt();
  return std::chrono::milliseconds(*millis);
}

Json durationJson(const MediaLibraryItem &item) {
  if (!item.duration()) return nullptr;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*item.duration()).count();
}

MediaLibraryKind kindFrom(const Json &object) {
  const QString kind = requireString(object, "kind");
  if (kind == QLatin1String("clip")) return MediaLibraryKind::clip;
  if (kind == QLatin1String("snapshot")) return MediaLibraryKind::snapshot;
  corrupt();
}

MediaLibraryItem decodeRow(const Json &row, int version) {
  static const std::initializer_list<std::string_view> v1 = {
      "id", "kind", "trigger", "cameraId", "capturedAtUtc", "fileName", "mimeType", "byteLength", "durationMillis"};
  static const std::initializer_list<std::string_view> v2 = {
      "id",       "kind",     "trigger",    "cameraId", "capturedAtUtc",
      "fileName", "mimeType", "byteLength", "sha256",   "durationMillis"};
  static const std::initializer_list<std::string_view> v3 = {"id",
                                                             "kind",
                                                             "trigger",
                                                             "cameraId",
                                                             "capturedAtUtc",
                                                             "fileName",
                                                             "mimeType",
                                                             "byteLength",
                                                             "sha256",
                                                             "durationMillis",
                                                             "originalExtension",
                                                             "storedByteLength",
                                                             "storedSha256",
                                                             "storageProtection",
                                                             "encryptionKeyId"};
  if (!row.is_object()) corrupt();
  if (!hasExactKeys(row, version == 1 ? v1 : version == 2 ? v2 : v3)) corrupt();
  MediaLibraryItemFields fields;
  fields.id = requireString(row, "id");
  fields.cameraId = requireString(row, "cameraId");
  fields.capturedAtUtc = parseCanonicalUtc(requireString(row, "capturedAtUtc"));
  fields.fileName = requireString(row, "fileName");
  fields.mimeType = requireString(row, "mimeType");
  fields.byteLength = requireInteger(row, "byteLength");
  fields.duration = durationFrom(row);
  fields.kind = kindFrom(row);
  fields.trigger = mediaLibraryTriggerFromWire(row.at("trigger"));
  fields.sha256Digest = version == 1 ? kPlaceholderDigest : requireString(row, "sha256");
  if (version == 3) {
    fields.originalExtension = requireString(row, "originalExtension");
    fields.storedByteLength = requireInteger(row, "storedByteLength");
    fields.storedSha256Digest = requireString(row, "storedSha256");
    const QString protection = requireString(row, "storageProtection");
    if (protection == QLatin1String("legacy_plaintext")) {
      fields.storageProtection = MediaStorageProtection::legacyPlaintext;
    } else if (protection == QLatin1String("aes_256_gcm_chunked_v1")) {
      fields.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
    } else {
      corrupt();
    }
    const Json &keyId = row.at("encryptionKeyId");
    if (keyId.is_null()) {
      fields.encryptionKeyId = std::nullopt;
    } else {
      fields.encryptionKeyId = requireString(row, "encryptionKeyId");
    }
  }
  return MediaLibraryItem(std::move(fields));
}

Json encodeRow(const MediaLibraryItem &item) {
  Json row = Json::object();
  row["id"] = item.id().toStdString();
  row["kind"] = mediaLibraryKindWireName(item.kind()).toStdString();
  row["trigger"] = mediaLibraryTriggerWireName(item.trigger()).toStdString();
  row["cameraId"] = item.cameraId().toStdString();
  row["capturedAtUtc"] = canonicalUtcText(item.capturedAtUtc()).toStdString();
  row["fileName"] = item.fileName().toStdString();
  row["mimeType"] = item.mimeType().toStdString();
  row["byteLength"] = item.byteLength();
  row["sha256"] = item.sha256Digest().toStdString();
  row["durationMillis"] = durationJson(item);
  row["originalExtension"] = item.originalExtension().toStdString();
  row["storedByteLength"] = item.storedByteLength();
  row["storedSha256"] = item.storedSha256Digest().toStdString();
  row["storageProtection"] = mediaStorageProtectionWireName(item.storageProtection()).toStdString();
  row["encryptionKeyId"] = item.encryptionKeyId() ? Json(item.encryptionKeyId()->toStdString()) : Json(nullptr);
  return row;
}

QString twoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

}  // namespace

QString canonicalUtcText(const QDateTime &utc) {
  const QDate date = utc.date();
  const QTime time = utc.time();
  const int year = date.year();
  QString yearText;
  if (year >= 0 && year <= 9999) {
    yearText = QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'));
  } else {
    yearText = (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
               QStringLiteral("%1").arg(std::abs(year), 6, 10, QLatin1Char('0'));
  }
  return yearText + QLatin1Char('-') + twoDigits(date.month()) + QLatin1Char('-') + twoDigits(date.day()) +
         QLatin1Char('T') + twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute()) + QLatin1Char(':') +
         twoDigits(time.second()) + QLatin1Char('.') + QStringLiteral("%1").arg(time.msec(), 3, 10, QLatin1Char('0')) +
         QLatin1Char('Z');
}

QDateTime parseCanonicalUtc(const QString &text) {
  // Times carry milliseconds; a text with a microsecond part cannot be kept exactly and is refused.
  static const QRegularExpression pattern(QStringLiteral(
      "\\A([+-][0-9]{6}|[0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3})Z\\z"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) corrupt();
  const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(),
                   match.captured(7).toInt());
  if (!date.isValid() || !time.isValid()) corrupt();
  const QDateTime utc(date, time, Qt::UTC);
  if (!utc.isValid() || canonicalUtcText(utc) != text) corrupt();
  return utc;
}

DecodedManifest decodeManifest(const std::optional<QString> &text) {
  DecodedManifest manifest;
  if (!text) return manifest;
  return decoding([&] {
    const Json root = parseCapped(*text, kManifestCap);
    if (!root.is_object() || !hasExactKeys(root, {"version", "items"})) corrupt();
    const auto version = jsonInteger(root, "version");
    if (!version || *version < 1 || *version > 3) corrupt();
    const Json &items = root.at("items");
    if (!items.is_array() || items.size() > static_cast<size_t>(kMaxItems)) corrupt();
    DecodedManifest out;
    out.version = static_cast<int>(*version);
    out.exists = true;
    QSet<QString> ids;
    QSet<QString> names;
    for (const Json &row : items) {
      MediaLibraryItem item = decodeRow(row, out.version);
      if (ids.contains(item.id()) || names.contains(item.fileName())) corrupt();
      ids.insert(item.id());
      names.insert(item.fileName());
      out.items.append(std::move(item));
    }
    return out;
  });
}

QString encodeManifest(const QList<MediaLibraryItem> &items) {
  if (items.size() > kMaxItems) throw MediaLibraryException(MediaLibraryFailureCode::capacityExceeded);
  Json rows = Json::array();
  for (const MediaLibraryItem &item : items) rows.push_back(encodeRow(item));
  Json root = Json::object();
  root["version"] = 3;
  root["items"] = std::move(rows);
  const QByteArray encoded = writeCanonicalJsonBytes(root);
  if (encoded.size() > kManifestCap) throw MediaLibraryException(MediaLibraryFailureCode::capacityExceeded);
  return QString::fromUtf8(encoded);
}

ProtectionJournal::ProtectionJournal(MediaLibraryItem item, QString encryptionKeyId, QString sourceRelativePath,
                                     QString encryptedStagingRelativePath, QString encryptedRelativePath)
    : item_(std::move(item)),
      encryptionKeyId_(std::move(encryptionKeyId)),
      sourceRelativePath_(std::move(sourceRelativePath)),
      encryptedStagingRelativePath_(std::move(encryptedStagingRelativePath)),
      encryptedRelativePath_(std::move(encryptedRelativePath)) {}

ProtectionJournal ProtectionJournal::forItem(const MediaLibraryItem &plaintextItem, const QString &encryptionKeyId) {
  const QString &id = plaintextItem.id();
  return ProtectionJournal(plaintextItem, encryptionKeyId, QStringLiteral("media/") + plaintextItem.fileName(),
                           QStringLiteral("staging/") + id + QStringLiteral(".qfm.part"),
                           QStringLiteral("media/") + id + QStringLiteral(".qfm"));
}

Json ProtectionJournal::toJson() const {
  Json out = Json::object();
  out["version"] = 1;
  out["id"] = item_.id().toStdString();
  out["kind"] = mediaLibraryKindWireName(item_.kind()).toStdString();
  out["trigger"] = mediaLibraryTriggerWireName(item_.trigger()).toStdString();
  out["cameraId"] = item_.cameraId().toStdString();
  out["capturedAtUtc"] = canonicalUtcText(item_.capturedAtUtc()).toStdString();
  out["originalExtension"] = item_.originalExtension().toStdString();
  out["mimeType"] = item_.mimeType().toStdString();
  out["byteLength"] = item_.byteLength();
  out["sha256"] = item_.sha256Digest().toStdString();
  out["durationMillis"] = durationJson(item_);
  out["storageProtection"] = "aes_256_gcm_chunked_v1";
  out["encryptionKeyId"] = encryptionKeyId_.toStdString();
  out["sourceRelativePath"] = sourceRelativePath_.toStdString();
  out["encryptedStagingRelativePath"] = encryptedStagingRelativePath_.toStdString();
  out["encryptedRelativePath"] = encryptedRelativePath_.toStdString();
  return out;
}

bool ProtectionJournal::hasCanonicalPaths() const {
  const QString &id = item_.id();
  return item_.storageProtection() == MediaStorageProtection::legacyPlaintext &&
         C::isValidEncryptionKeyId(encryptionKeyId_) &&
         sourceRelativePath_ == QStringLiteral("media/") + item_.fileName() &&
         encryptedStagingRelativePath_ == QStringLiteral("staging/") + id + QStringLiteral(".qfm.part") &&
         encryptedRelativePath_ == QStringLiteral("media/") + id + QStringLiteral(".qfm");
}

std::int64_t ProtectionJournal::expectedStoredByteLength() const {
  return C::encryptedContainerV1StoredByteLength(item_.byteLength());
}

MediaLibraryItem ProtectionJournal::encryptedItem(const QString &storedSha256Digest) const {
  MediaLibraryItemChanges changes;
  changes.storedSha256Digest = storedSha256Digest;
  changes.fileName = item_.id() + QStringLiteral(".qfm");
  changes.storedByteLength = expectedStoredByteLength();
  changes.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
  changes.encryptionKeyId = std::optional<QString>(encryptionKeyId_);
  return item_.copyWith(changes);
}

ProtectionJournal decodeProtectionJournal(const Json &value) {
  return decoding([&] {
    if (!value.is_object() ||
        !hasExactKeys(value,
                      {"version", "id", "kind", "trigger", "cameraId", "capturedAtUtc", "originalExtension", "mimeType",
                       "byteLength", "sha256", "durationMillis", "storageProtection", "encryptionKeyId",
                       "sourceRelativePath", "encryptedStagingRelativePath", "encryptedRelativePath"})) {
      corrupt();
    }
    if (requireInteger(value, "version") != 1) corrupt();
    if (requireString(value, "storageProtection") != QLatin1String("aes_256_gcm_chunked_v1")) corrupt();
    MediaLibraryItemFields fields;
    fields.id = requireString(value, "id");
    fields.kind = kindFrom(value);
    fields.trigger = mediaLibraryTriggerFromWire(value.at("trigger"));
    fields.cameraId = requireString(value, "cameraId");
    fields.capturedAtUtc = parseCanonicalUtc(requireString(value, "capturedAtUtc"));
    fields.originalExtension = requireString(value, "originalExtension");
    fields.fileName = fields.id + QLatin1Char('.') + *fields.originalExtension;
    fields.mimeType = requireString(value, "mimeType");
    fields.byteLength = requireInteger(value, "byteLength");
    fields.sha256Digest = requireString(value, "sha256");
    fields.duration = durationFrom(value);
    ProtectionJournal journal(MediaLibraryItem(std::move(fields)), requireString(value, "encryptionKeyId"),
                              requireString(value, "sourceRelativePath"),
                              requireString(value, "encryptedStagingRelativePath"),
                              requireString(value, "encryptedRelativePath"));
    if (!journal.hasCanonicalPaths()) corrupt();
    return journal;
  });
}

std::optional<ProtectionJournal> decodeProtectionJournalText(const std::optional<QString> &text) {
  if (!text) return std::nullopt;
  return decoding([&] { return decodeProtectionJournal(parseCapped(*text, kProtectionJournalCap)); });
}

QString encodeProtectionJournal(const ProtectionJournal &journal) {
  const QByteArray encoded = writeCanonicalJsonBytes(journal.toJson());
  if (encoded.size() > kProtectionJournalCap) throw MediaLibraryException(MediaLibraryFailureCode::capacityExceeded);
  return QString::fromUtf8(encoded);
}

bool LegacyProtectionBatchJournal::isValid() const {
  if (entries_.isEmpty() || entries_.size() > kMaxItems) return false;
  QSet<QString> ids;
  for (const ProtectionJournal &entry : entries_) {
    if (!entry.hasCanonicalPaths() || ids.contains(entry.item().id())) return false;
    if (entry.encryptionKeyId() != entries_.first().encryptionKeyId()) return false;
    ids.insert(entry.item().id());
  }
  return true;
}

std::optional<LegacyProtectionBatchJournal> decodeLegacyBatchJournalText(const std::optional<QString> &text) {
  if (!text) return std::nullopt;
  return decoding([&] {
    const Json root = parseCapped(*text, kLegacyBatchJournalCap);
    if (!root.is_object() || !hasExactKeys(root, {"version", "entries"})) corrupt();
    if (requireInteger(root, "version") != 1) corrupt();
    const Json &entries = root.at("entries");
    if (!entries.is_array() || entries.empty() || entries.size() > static_cast<size_t>(kMaxItems)) corrupt();
    QList<ProtectionJournal> decoded;
    for (const Json &entry : entries) decoded.append(decodeProtectionJournal(entry));
    LegacyProtectionBatchJournal batch(std::move(decoded));
    if (!batch.isValid()) corrupt();
    return batch;
  });
}

QString encodeLegacyBatchJournal(const LegacyProtectionBatchJournal &batch) {
  Json entries = Json::array();
  for (const ProtectionJournal &entry : batch.entries()) entries.push_back(entry.toJson());
  Json root = Json::object();
  root["version"] = 1;
  root["entries"] = std::move(entries);
  const QByteArray encoded = writeCanonicalJsonBytes(root);
  if (encoded.size() > kLegacyBatchJournalCap) throw MediaLibraryException(MediaLibraryFailureCode::capacityExceeded);
  return QString::fromUtf8(encoded);
}

bool isOwnedMediaFile(const QString &name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == name.size() - 1) return false;
  if (!C::isValidId(name.left(dot))) return false;
  static const QSet<QString> extensions = {QStringLiteral("qfm"),  QStringLiteral("mp4"),  QStringLiteral("mov"),
                                           QStringLiteral("webm"), QStringLiteral("jpg"),  QStringLiteral("jpeg"),
                                           QStringLiteral("png"),  QStringLiteral("webp"), QStringLiteral("heic")};
  return extensions.contains(name.mid(dot + 1));
}

bool isOwnedStagingFile(const QString &name) {
  return name.endsWith(QLatin1String(".part")) && isOwnedMediaFile(name.chopped(5));
}

std::optional<QString> idPrefixOf(const QString &name) {
  const qsizetype dot = name.indexOf(QLatin1Char('.'));
  if (dot < 1) return std::nullopt;
  return name.left(dot);
}

QString lastSegment(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

}  // namespace qf::media_records
