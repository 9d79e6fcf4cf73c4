#pragma once
// The metadata document "manifest.json" an exported archive carries after its assets: one entry per
// library item with where its bytes sit in the archive and what the library knew about it. Encoded
// canonically (no whitespace, fixed key order) and read back only in that exact form. No state.
#include "core/strict_json.h"
#include "domain/media/media_library_item.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qf::portable_media {

inline constexpr std::int64_t kMaxMetadataBytes = 4'194'304;
inline constexpr qsizetype kMaxItems = 5000;
inline constexpr char kMetadataPath[] = "manifest.json";

struct PortableMediaMetadata {
  QString assetPath;
  MediaLibraryKind kind = MediaLibraryKind::clip;
  MediaLibraryTrigger trigger = MediaLibraryTrigger::manual;
  QString cameraId;
  QDateTime capturedAtUtc;  // whole milliseconds
  QString extension;
  std::optional<std::chrono::milliseconds> duration;
  std::int64_t byteLength = 0;
  QString sha256;

  static PortableMediaMetadata fromItem(const MediaLibraryItem &item, qsizetype index);
};

// "assets/" + index padded to 8 digits + "." + extension.
QString assetPathFor(qsizetype index, const QString &extension);
// Throws LocalMediaLibraryPortableArchiveException(invalidInput) beyond 4 MiB.
QByteArray encodeMetadataDocument(const QList<PortableMediaMetadata> &entries);
// Any refusal throws LocalMediaLibraryPortableArchiveException(metadataRejected).
QList<PortableMediaMetadata> decodeMetadataDocument(const QByteArray &bytes);

// "portable-import:" + hex SHA-256 of the domain text, a NUL and the archive's camera id.
QString importedCameraId(const QString &archiveCameraId);

}  // namespace qf::portable_media
