/*
 * Converts library items to entries of the archive's metadata document and back. For export,
 * fromItem builds each entry, with its position fixing the asset path, and encodeMetadataDocument
 * writes the list. For import, decodeMetadataDocument checks the outer document and passes each
 * element with its position to entryFromJson, which validates it field by field. Both directions
 * share assetPathFor and capturedAtText, so changing either one changes what is written and what
 * is accepted. importedCameraId stands apart and derives the camera id under which imported items
 * are filed.
 */
#include "storage/archive_service/portable_media_metadata.h"

#include "core/json_fields.h"
#include "domain/media/media_library_constraints.h"
#include "security/crypto/sha256.h"
#include "storage/staging/local_media_library_portable_archive_failure.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimeZone>

#include <array>

namespace qf::portable_media {
namespace {

using Failure = LocalMediaLibraryPortableArchiveFailure;
// 20 GiB, that is 20 × 1,073,741,824 bytes, inclusive.
constexpr std::int64_t kMaxEntryBytes = 21'474'836'480;
// 24 hours in milliseconds, inclusive.
constexpr std::int64_t kMaxDurationMillis = 86'400'000;

[[noreturn]] void reject() { throw LocalMediaLibraryPortableArchiveException(Failure::metadataRejected); }

QDateTime floorToMillis(const QDateTime &time) {
  return QDateTime::fromMSecsSinceEpoch(time.toMSecsSinceEpoch(), Qt::UTC);
}

QString capturedAtText(const QDateTime &time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// Accepts three or six fraction digits and returns whole milliseconds.
// "2024-05-06T07:08:09.123456Z" passes the pattern and is read as "2024-05-06T07:08:09.123Z"; the
// last three digits are dropped.
QDateTime parseCapturedAt(const QString &text) {
  static const QRegularExpression pattern(
      QStringLiteral("\\A[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.([0-9]{3}|[0-9]{6})Z\\z"));
  if (!pattern.match(text).hasMatch()) reject();
  // The date and time take 19 characters, then come the point, six digits and the Z: 27 in all.
  // The three-digit form has 24.
  const bool micro = text.size() == 27;
  // Six fraction digits are the microsecond form, which is written only when the microseconds are
  // not whole milliseconds: ".123000Z" prints back as ".123Z" and is no canonical time.
  if (micro && text.mid(23, 3) == QLatin1String("000")) reject();
  const QString millisText = micro ? text.left(23) + QLatin1Char('Z') : text;
  QDateTime parsed = QDateTime::fromString(millisText, QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
  if (!parsed.isValid()) reject();
  // The text is parsed without a zone, as local time. This relabels the same clock reading as UTC
  // instead of shifting it by the local offset.
  parsed.setTimeSpec(Qt::UTC);
  // Printing the result again proves that parsing did not adjust any part of the text.
  if (capturedAtText(parsed) != millisText) reject();
  return parsed;
}

Json entryJson(const PortableMediaMetadata &m) {
  Json entry = Json::object();
  entry["assetPath"] = m.assetPath.toStdString();
  entry["kind"] = mediaLibraryKindWireName(m.kind).toStdString();
  entry["trigger"] = mediaLibraryTriggerWireName(m.trigger).toStdString();
  entry["cameraId"] = m.cameraId.toStdString();
  entry["capturedAtUtc"] = capturedAtText(m.capturedAtUtc).toStdString();
  entry["extension"] = m.extension.toStdString();
  // A missing duration is written as an explicit null, because the reader requires all nine keys
  // in every entry.
  entry["durationMillis"] = m.duration ? Json(static_cast<std::int64_t>(m.duration->count())) : Json(nullptr);
  entry["byteLength"] = m.byteLength;
  entry["sha256"] = m.sha256.toStdString();
  return entry;
}

// Builds one entry from untrusted JSON. The order matters in two places: the kind is needed to
// judge the extension and the duration, and the extension is needed to rebuild the expected asset
// path.
PortableMediaMetadata entryFromJson(const Json &element, qsizetype index) {
  const auto fail = [] { reject(); };
  requireExactKeys(element,
                   {"assetPath", "kind", "trigger", "cameraId", "capturedAtUtc", "extension", "durationMillis",
                    "byteLength", "sha256"},
                   fail);
  PortableMediaMetadata m;
  const QString kind = requireField<QString>(element, "kind", fail);
  if (kind == QLatin1String("clip")) {
    m.kind = MediaLibraryKind::clip;
  } else if (kind == QLatin1String("snapshot")) {
    m.kind = MediaLibraryKind::snapshot;
  } else {
    reject();
  }
  try {
    m.trigger = mediaLibraryTriggerFromWire(requireField<QString>(element, "trigger", fail));
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    reject();
  }
  m.cameraId = requireField<QString>(element, "cameraId", fail);
  if (!MediaLibraryConstraints::isValidCameraId(m.cameraId)) reject();
  m.extension = requireField<QString>(element, "extension", fail);
  if (!MediaLibraryConstraints::isSupportedExtension(m.kind, m.extension)) reject();
  m.byteLength = requireField<qint64>(element, "byteLength", fail);
  if (m.byteLength < 1 || m.byteLength > kMaxEntryBytes) reject();
  m.sha256 = requireField<QString>(element, "sha256", fail);
  if (!MediaLibraryConstraints::isValidSha256Digest(m.sha256)) reject();
  m.assetPath = requireField<QString>(element, "assetPath", fail);
  // The path is recomputed, not interpreted. Entry 0 with extension "jpg" must say
  // "assets/00000000.jpg", so paths cannot repeat, change order or point outside the assets
  // folder.
  if (m.assetPath != assetPathFor(index, m.extension)) reject();
  m.capturedAtUtc = parseCapturedAt(requireField<QString>(element, "capturedAtUtc", fail));
  const auto duration = nullableField<qint64>(element, "durationMillis", fail);
  // A clip must have a duration of 1 to 86,400,000 ms, while a snapshot must have null; a number
  // on a snapshot is refused.
  if (m.kind == MediaLibraryKind::clip) {
    if (!duration || *duration < 1 || *duration > kMaxDurationMillis) reject();
    m.duration = std::chrono::milliseconds(*duration);
  } else if (duration) {
    reject();
  }
  return m;
}

}  // namespace

PortableMediaMetadata PortableMediaMetadata::fromItem(const MediaLibraryItem &item, qsizetype index) {
  PortableMediaMetadata m;
  m.extension = item.originalExtension();
  m.assetPath = assetPathFor(index, m.extension);
  m.kind = item.kind();
  m.trigger = item.trigger();
  m.cameraId = item.cameraId();
  m.capturedAtUtc = floorToMillis(item.capturedAtUtc());
  if (item.duration()) m.duration = std::chrono::duration_cast<std::chrono::milliseconds>(*item.duration());
  m.byteLength = item.byteLength();
  m.sha256 = item.sha256Digest();
  return m;
}

QString assetPathFor(qsizetype index, const QString &extension) {
  // Index 12 with "mp4" gives "assets/00000012.mp4". Existing archives are read by this same rule,
  // so a different width would make them unreadable.
  return QStringLiteral("assets/%1.%2").arg(index, 8, 10, QChar(u'0')).arg(extension);
}

QByteArray encodeMetadataDocument(const QList<PortableMediaMetadata> &entries) {
  Json list = Json::array();
  for (const PortableMediaMetadata &m : entries) list.push_back(entryJson(m));
  Json document = Json::object();
  document["domain"] = "quillfence.local-media.portable";
  document["version"] = 1;
  document["entryCount"] = static_cast<std::int64_t>(entries.size());
  document["entries"] = std::move(list);
  QByteArray bytes = writeCanonicalJsonBytes(document);
  // The size is known only once the document is written. Exceeding the limit is reported as
  // invalidInput because here the caller's selection is too large, not a received document wrong.
  if (bytes.size() > kMaxMetadataBytes) throw LocalMediaLibraryPortableArchiveException(Failure::invalidInput);
  return bytes;
}

QList<PortableMediaMetadata> decodeMetadataDocument(const QByteArray &bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)utf8(bytes);
  if (utf8.hasError()) reject();
  const std::optional<Json> parsed = parseStrictJson(bytes);
  // Writing the parsed value again must reproduce the input byte for byte, so an extra space or
  // keys in another order are refused even though the JSON means the same.
  if (!parsed || writeCanonicalJsonBytes(*parsed) != bytes) reject();
  const Json &document = *parsed;
  const auto fail = [] { reject(); };
  requireExactKeys(document, {"domain", "version", "entryCount", "entries"}, fail);
  if (requireField<QString>(document, "domain", fail) != QLatin1String("quillfence.local-media.portable")) reject();
  if (requireField<qint64>(document, "version", fail) != 1) reject();
  const Json &entries = requireField<JsonArray>(document, "entries", fail);
  // Checked before any entry is decoded: 1 to 5000 entries, so an empty archive is refused as
  // well.
  if (entries.empty() || entries.size() > static_cast<std::size_t>(kMaxItems)) reject();
  if (requireField<qint64>(document, "entryCount", fail) != static_cast<qint64>(entries.size())) reject();
  QList<PortableMediaMetadata> result;
  for (std::size_t i = 0; i < entries.size(); ++i) result.append(entryFromJson(entries[i], static_cast<qsizetype>(i)));
  return result;
}

// The result depends only on the archive's camera id, so importing the same archive again yields
// the same id and its items can be recognised as duplicates. An id that was already imported is
// hashed again and gives a different one.
QString importedCameraId(const QString &archiveCameraId) {
  QByteArray material = QByteArrayLiteral("quillfence-portable-import-camera-v1");
  material.append('\0');
  material.append(archiveCameraId.toUtf8());
  return QStringLiteral("portable-import:") + QString::fromLatin1(sha256(material).toHex());
}

}  // namespace qf::portable_media
