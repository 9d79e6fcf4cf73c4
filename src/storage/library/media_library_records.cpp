/*
 * Turns the library's manifest and its two protection journals from JSON text into checked values
 * and back. Decoding runs in one direction: the byte cap, strict parsing, the exact key set, typed
 * fields, and then rules that span fields or rows; a failed step ends in manifestCorrupt instead
 * of a partial result. Encoding builds the same keys and checks the byte cap last. The batch
 * journal reuses the single-journal decoder for its entries, and the manifest and journals share
 * the time, duration and kind helpers. The name helpers at the end decide which file names count
 * as the library's own.
 */
#include "storage/library/media_library_records.h"

#include "core/json_fields.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"

#include <QRegularExpression>
#include <QSet>

#include <limits>

namespace qf::media_records {

namespace {

using C = MediaLibraryConstraints;

// Being noreturn lets value-returning decoders such as kindFrom end in this call without a return
// statement after it.
[[noreturn]] void corrupt() { throw MediaLibraryException(MediaLibraryFailureCode::manifestCorrupt); }

// Runs a decoder; argument and JSON type failures inside it become manifestCorrupt.
template <typename F>
auto decoding(F body) -> decltype(body()) {
  try {
    return body();
  } catch (const MediaLibraryException &e) {
    // A manifestCorrupt failure passes through unchanged, so decoders may be nested. Any other
    // library failure raised inside the body, for example by building an item, is replaced by
    // manifestCorrupt, because here it means that the stored text is bad.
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

// The cap counts UTF-8 bytes, not QString characters, and is checked before parsing so that
// oversized text is never parsed. A text of exactly the cap passes: with a cap of 16,384, 16,384
// bytes are parsed and 16,385 are refused.
Json parseCapped(const QString &text, std::int64_t cap) {
  const QByteArray utf8 = text.toUtf8();
  if (utf8.size() > cap) corrupt();
  auto parsed = parseStrictJson(utf8);
  if (!parsed) corrupt();
  return std::move(*parsed);
}

// Every refusal of a stored field is a corrupt manifest.
const auto refuseField = [] { corrupt(); };

// A null duration is a legal value meaning none, but the key itself must be there, since at()
// throws when it is missing.
std::optional<std::chrono::microseconds> durationFrom(const Json &object) {
  const Json &value = object.at("durationMillis");
  if (value.is_null()) return std::nullopt;
  const qint64 millis = requireField<qint64>(object, "durationMillis", refuseField);
  // Item validation refuses anything longer than a day; this only keeps the product in range.
  if (millis > (qint64(1) << 40) || millis < -(qint64(1) << 40)) corrupt();
  // Converting to microseconds multiplies by 1,000. At the limit of 2^40 ms that gives about
  // 1.1e15, well within 64 bits; 1500 ms becomes 1,500,000 us.
  return std::chrono::milliseconds(millis);
}

// Durations are stored in whole milliseconds and the cast truncates toward zero, so 1,500,999 us
// is written as 1500 and reads back as 1,500,000 us. An absent duration is written as null, not
// left out, because the decoders demand the key.
Json durationJson(const MediaLibraryItem &item) {
  if (!item.duration()) return nullptr;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*item.duration()).count();
}

// The match is exact and case-sensitive; an unknown kind makes the whole document corrupt instead
// of skipping the row.
MediaLibraryKind kindFrom(const Json &object) {
  const QString kind = requireField<QString>(object, "kind", refuseField);
  if (kind == QLatin1String("clip")) return MediaLibraryKind::clip;
  if (kind == QLatin1String("snapshot")) return MediaLibraryKind::snapshot;
  corrupt();
}

// Decodes one manifest row by the key set of its version: 9 keys in version 1, 10 in version 2
// (adds sha256) and 15 in version 3 (adds the five storage fields). The caller must have limited
// the version to 1..3 first, because any value other than 1 or 2 selects the version 3 keys. Must
// run inside decoding(), which translates the exceptions of at() and of the item constructor.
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
  requireExactKeys(row, version == 1 ? v1 : version == 2 ? v2 : v3, refuseField);
  MediaLibraryItemFields fields;
  fields.id = requireField<QString>(row, "id", refuseField);
  fields.cameraId = requireField<QString>(row, "cameraId", refuseField);
  fields.capturedAtUtc = parseCanonicalUtc(requireField<QString>(row, "capturedAtUtc", refuseField));
  fields.fileName = requireField<QString>(row, "fileName", refuseField);
  fields.mimeType = requireField<QString>(row, "mimeType", refuseField);
  fields.byteLength = requireField<qint64>(row, "byteLength", refuseField);
  fields.duration = durationFrom(row);
  fields.kind = kindFrom(row);
  fields.trigger = mediaLibraryTriggerFromWire(row.at("trigger"));
  // Version 1 rows carry no digest, so the placeholder fills the field. It must not be taken for
  // the digest of the file, and encodeRow writes it out like any other digest.
  fields.sha256Digest = version == 1 ? kPlaceholderDigest : requireField<QString>(row, "sha256", refuseField);
  // Rows of versions 1 and 2 skip this block and keep the defaults of MediaLibraryItemFields for
  // the storage fields.
  if (version == 3) {
    fields.originalExtension = requireField<QString>(row, "originalExtension", refuseField);
    fields.storedByteLength = requireField<qint64>(row, "storedByteLength", refuseField);
    fields.storedSha256Digest = requireField<QString>(row, "storedSha256", refuseField);
    const QString protection = requireField<QString>(row, "storageProtection", refuseField);
    if (protection == QLatin1String("legacy_plaintext")) {
      fields.storageProtection = MediaStorageProtection::legacyPlaintext;
    } else if (protection == QLatin1String("aes_256_gcm_chunked_v1")) {
      fields.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
    } else {
      corrupt();
    }
    // The key is required even when there is no key id; null is how that is stored.
    const Json &keyId = row.at("encryptionKeyId");
    if (keyId.is_null()) {
      fields.encryptionKeyId = std::nullopt;
    } else {
      fields.encryptionKeyId = requireField<QString>(row, "encryptionKeyId", refuseField);
    }
  }
  return MediaLibraryItem(std::move(fields));
}

// Writes exactly the 15 keys of the version 3 list in decodeRow. A key added, renamed or dropped
// here must change there too, or the next read refuses the manifest just written.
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
  // Both branches are wrapped in Json so that the conditional has one type.
  row["encryptionKeyId"] = item.encryptionKeyId() ? Json(item.encryptionKeyId()->toStdString()) : Json(nullptr);
  return row;
}

QString twoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

}  // namespace

// Reads the date and time fields as they stand and does no zone conversion, so the caller must
// pass a UTC value; the "Z" is appended regardless.
QString canonicalUtcText(const QDateTime &utc) {
  const QDate date = utc.date();
  const QTime time = utc.time();
  const int year = date.year();
  QString yearText;
  if (year >= 0 && year <= 9999) {
    yearText = QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'));
  } else {
    // The sign is written separately so that the zero padding applies to the digits alone: year
    // 12026 gives "+012026" and year -44 gives "-000044".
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
  // The pattern is anchored with \A and \z, which, unlike a closing $, also refuses a trailing
  // line break.
  const auto match = pattern.match(text);
  if (!match.hasMatch()) corrupt();
  const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(),
                   match.captured(7).toInt());
  // The pattern checks digits, not ranges. "2026-02-30" or hour 24 matches it and is stopped here.
  if (!date.isValid() || !time.isValid()) corrupt();
  const QDateTime utc(date, time, Qt::UTC);
  // Formatting the result again and comparing it enforces one spelling per instant.
  // "+002026-03-01T08:15:02.250Z" matches the pattern and is a valid date, but formats as
  // "2026-..." and is therefore refused.
  if (!utc.isValid() || canonicalUtcText(utc) != text) corrupt();
  return utc;
}

// Missing text returns the defaults with exists false, which lets a caller tell a missing manifest
// from one that is present with no rows.
DecodedManifest decodeManifest(const std::optional<QString> &text) {
  DecodedManifest manifest;
  if (!text) return manifest;
  return decoding([&] {
    const Json root = parseCapped(*text, kManifestCap);
    requireExactKeys(root, {"version", "items"}, refuseField);
    const qint64 version = requireField<qint64>(root, "version", refuseField);
    // The range is checked on the 64-bit value, before the cast to int and before decodeRow picks
    // a key set by it.
    if (version < 1 || version > 3) corrupt();
    const Json &items = root.at("items");
    if (!items.is_array() || items.size() > static_cast<size_t>(kMaxItems)) corrupt();
    DecodedManifest out;
    // The version found in the text is reported, so a caller can recognise an older manifest even
    // though encodeManifest writes version 3.
    out.version = static_cast<int>(version);
    out.exists = true;
    QSet<QString> ids;
    QSet<QString> names;
    for (const Json &row : items) {
      MediaLibraryItem item = decodeRow(row, out.version);
      // Ids and file names must each be unique, since two rows with one file name would claim the
      // same stored file. One duplicate refuses the whole manifest.
      if (ids.contains(item.id()) || names.contains(item.fileName())) corrupt();
      ids.insert(item.id());
      names.insert(item.fileName());
      // The move comes last because the two sets still need the item's id and file name.
      out.items.append(std::move(item));
    }
    return out;
  });
}

// Uniqueness is not checked here: the caller must pass items with distinct ids and file names, or
// decodeManifest refuses the result. The item count is checked before any row is built.
QString encodeManifest(const QList<MediaLibraryItem> &items) {
  if (items.size() > kMaxItems) throw MediaLibraryException(MediaLibraryFailureCode::capacityExceeded);
  Json rows = Json::array();
  for (const MediaLibraryItem &item : items) rows.push_back(encodeRow(item));
  Json root = Json::object();
  root["version"] = 3;
  root["items"] = std::move(rows);
  const QByteArray encoded = writeCanonicalJsonBytes(root);
  // The byte cap can be reached before the item cap: at 5,000 items, 4,194,304 bytes leave about
  // 838 bytes per row.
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

// Derives the three paths from the item. For id X and file X.mp4 they are media/X.mp4,
// staging/X.qfm.part and media/X.qfm. hasCanonicalPaths spells out the same rules, so the two must
// change together.
ProtectionJournal ProtectionJournal::forItem(const MediaLibraryItem &plaintextItem, const QString &encryptionKeyId) {
  const QString &id = plaintextItem.id();
  return ProtectionJournal(plaintextItem, encryptionKeyId, QStringLiteral("media/") + plaintextItem.fileName(),
                           QStringLiteral("staging/") + id + QStringLiteral(".qfm.part"),
                           QStringLiteral("media/") + id + QStringLiteral(".qfm"));
}

// The file name is not stored as a key of its own; decodeProtectionJournal rebuilds it from the id
// and the extension. The version is the journal's own and is independent of the manifest's.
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
  // Names the protection being moved to. The item held here is still plaintext, as
  // hasCanonicalPaths requires.
  out["storageProtection"] = "aes_256_gcm_chunked_v1";
  out["encryptionKeyId"] = encryptionKeyId_.toStdString();
  out["sourceRelativePath"] = sourceRelativePath_.toStdString();
  out["encryptedStagingRelativePath"] = encryptedStagingRelativePath_.toStdString();
  out["encryptedRelativePath"] = encryptedRelativePath_.toStdString();
  return out;
}

// Compares the stored paths with those derived from the item, so a journal that names any other
// place is refused on decoding. It also demands a well-formed key id.
bool ProtectionJournal::hasCanonicalPaths() const {
  const QString &id = item_.id();
  return item_.storageProtection() == MediaStorageProtection::legacyPlaintext &&
         C::isValidEncryptionKeyId(encryptionKeyId_) &&
         sourceRelativePath_ == QStringLiteral("media/") + item_.fileName() &&
         encryptedStagingRelativePath_ == QStringLiteral("staging/") + id + QStringLiteral(".qfm.part") &&
         encryptedRelativePath_ == QStringLiteral("media/") + id + QStringLiteral(".qfm");
}

// Follows from the plaintext length alone, so the container's size can be known before it is
// written.
std::int64_t ProtectionJournal::expectedStoredByteLength() const {
  return C::encryptedContainerV1StoredByteLength(item_.byteLength());
}

// The byteLength and sha256 of the item are not among the changes and go on describing the
// plaintext, while the stored length and digest describe the container. The file name switches to
// the .qfm name, matching encryptedRelativePath.
MediaLibraryItem ProtectionJournal::encryptedItem(const QString &storedSha256Digest) const {
  MediaLibraryItemChanges changes;
  changes.storedSha256Digest = storedSha256Digest;
  changes.fileName = item_.id() + QStringLiteral(".qfm");
  changes.storedByteLength = expectedStoredByteLength();
  changes.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
  changes.encryptionKeyId = std::optional<QString>(encryptionKeyId_);
  return item_.copyWith(changes);
}

// Takes parsed JSON so that a journal file and a batch entry share the same checks. The 16 keys
// must stay the same as those toJson writes.
ProtectionJournal decodeProtectionJournal(const Json &value) {
  return decoding([&] {
    requireExactKeys(value,
                     {"version", "id", "kind", "trigger", "cameraId", "capturedAtUtc", "originalExtension", "mimeType",
                      "byteLength", "sha256", "durationMillis", "storageProtection", "encryptionKeyId",
                      "sourceRelativePath", "encryptedStagingRelativePath", "encryptedRelativePath"},
                     refuseField);
    if (requireField<qint64>(value, "version", refuseField) != 1) corrupt();
    if (requireField<QString>(value, "storageProtection", refuseField) != QLatin1String("aes_256_gcm_chunked_v1"))
      corrupt();
    MediaLibraryItemFields fields;
    fields.id = requireField<QString>(value, "id", refuseField);
    fields.kind = kindFrom(value);
    fields.trigger = mediaLibraryTriggerFromWire(value.at("trigger"));
    fields.cameraId = requireField<QString>(value, "cameraId", refuseField);
    fields.capturedAtUtc = parseCanonicalUtc(requireField<QString>(value, "capturedAtUtc", refuseField));
    fields.originalExtension = requireField<QString>(value, "originalExtension", refuseField);
    // Since the name is rebuilt as id.extension, a journal reads back only if its source file had
    // that form: for id X and extension mp4, sourceRelativePath must be media/X.mp4, or the path
    // check below fails.
    fields.fileName = fields.id + QLatin1Char('.') + *fields.originalExtension;
    fields.mimeType = requireField<QString>(value, "mimeType", refuseField);
    fields.byteLength = requireField<qint64>(value, "byteLength", refuseField);
    fields.sha256Digest = requireField<QString>(value, "sha256", refuseField);
    fields.duration = durationFrom(value);
    // The other arguments read from the JSON value and not from the moved fields, so the
    // unspecified order of argument evaluation does no harm.
    ProtectionJournal journal(MediaLibraryItem(std::move(fields)),
                              requireField<QString>(value, "encryptionKeyId", refuseField),
                              requireField<QString>(value, "sourceRelativePath", refuseField),
                              requireField<QString>(value, "encryptedStagingRelativePath", refuseField),
                              requireField<QString>(value, "encryptedRelativePath", refuseField));
    if (!journal.hasCanonicalPaths()) corrupt();
    return journal;
  });
}

// No text gives nullopt, meaning there is no journal; text that is present but bad throws, so the
// two cases cannot be confused.
std::optional<ProtectionJournal> decodeProtectionJournalText(const std::optional<QString> &text) {
  if (!text) return std::nullopt;
  return decoding([&] { return decodeProtectionJournal(parseCapped(*text, kProtectionJournalCap)); });
}

// Uses the same cap as the decoder, so a journal is never written too large to be read back.
QString encodeProtectionJournal(const ProtectionJournal &journal) {
  const QByteArray encoded = writeCanonicalJsonBytes(journal.toJson());
  if (encoded.size() > kProtectionJournalCap) throw MediaLibraryException(MediaLibraryFailureCode::capacityExceeded);
  return QString::fromUtf8(encoded);
}

// Valid means 1 to 5,000 entries with canonical paths, distinct ids and a single key id.
bool LegacyProtectionBatchJournal::isValid() const {
  if (entries_.isEmpty() || entries_.size() > kMaxItems) return false;
  QSet<QString> ids;
  for (const ProtectionJournal &entry : entries_) {
    if (!entry.hasCanonicalPaths() || ids.contains(entry.item().id())) return false;
    // Comparing with the first entry is what lets expectedKeyId answer for the whole batch.
    if (entry.encryptionKeyId() != entries_.first().encryptionKeyId()) return false;
    ids.insert(entry.item().id());
  }
  return true;
}

std::optional<LegacyProtectionBatchJournal> decodeLegacyBatchJournalText(const std::optional<QString> &text) {
  if (!text) return std::nullopt;
  return decoding([&] {
    const Json root = parseCapped(*text, kLegacyBatchJournalCap);
    requireExactKeys(root, {"version", "entries"}, refuseField);
    if (requireField<qint64>(root, "version", refuseField) != 1) corrupt();
    const Json &entries = root.at("entries");
    // Emptiness and count are tested before any entry is decoded; isValid below adds the rules
    // that span entries.
    if (!entries.is_array() || entries.empty() || entries.size() > static_cast<size_t>(kMaxItems)) corrupt();
    QList<ProtectionJournal> decoded;
    // The 16 KiB cap of a single journal file is not applied to an entry; the batch cap bounds
    // them together, about 3,355 bytes each at 5,000 entries.
    for (const Json &entry : entries) decoded.append(decodeProtectionJournal(entry));
    LegacyProtectionBatchJournal batch(std::move(decoded));
    if (!batch.isValid()) corrupt();
    return batch;
  });
}

// Does not call isValid, so the caller must pass a valid batch; an empty one, for example, would
// be refused on reading.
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
  // Covers no dot (-1), a leading dot (no id) and a trailing dot (no extension).
  if (dot <= 0 || dot == name.size() - 1) return false;
  if (!C::isValidId(name.left(dot))) return false;
  static const QSet<QString> extensions = {QStringLiteral("qfm"),  QStringLiteral("mp4"),  QStringLiteral("mov"),
                                           QStringLiteral("webm"), QStringLiteral("jpg"),  QStringLiteral("jpeg"),
                                           QStringLiteral("png"),  QStringLiteral("webp"), QStringLiteral("heic")};
  // The comparison is case-sensitive, so X.JPG is not owned. X.qfm.part is not either: the split
  // at the last dot leaves the extension "part".
  return extensions.contains(name.mid(dot + 1));
}

// Removes the 5 characters of ".part" and applies the media rule to the rest, so X.qfm.part is
// tested as X.qfm, while X.part has no extension left and fails.
bool isOwnedStagingFile(const QString &name) {
  return name.endsWith(QLatin1String(".part")) && isOwnedMediaFile(name.chopped(5));
}

// Splits at the first dot, unlike isOwnedMediaFile, so X.mp4, X.qfm and X.qfm.part all give X. The
// prefix is not checked for being a valid id.
std::optional<QString> idPrefixOf(const QString &name) {
  const qsizetype dot = name.indexOf(QLatin1Char('.'));
  if (dot < 1) return std::nullopt;
  return name.left(dot);
}

// Without a slash lastIndexOf gives -1, the start becomes 0 and the whole text is returned; a path
// ending in a slash gives an empty string.
QString lastSegment(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

}  // namespace qf::media_records
