#pragma once
// One saved item of the media library: an immutable, always-valid value. Construction and
// copyWith validate every rule and throw MediaLibraryException(invalidInput) on the first broken
// one. The printed form shows kind, protection and capture time only.
#include "domain/media/media_library_kinds.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qf {

// Named construction arguments. The optional ones default as follows: originalExtension from
// fileName (text after the last "." when that dot is neither first nor last, else empty),
// storedByteLength = byteLength, storedSha256Digest = sha256Digest, storageProtection =
// legacyPlaintext, encryptionKeyId = absent.
struct MediaLibraryItemFields {
  QString id;
  MediaLibraryKind kind = MediaLibraryKind::clip;
  MediaLibraryTrigger trigger = MediaLibraryTrigger::manual;
  QString cameraId;
  QDateTime capturedAtUtc;
  QString fileName;
  QString mimeType;
  std::int64_t byteLength = 0;
  QString sha256Digest;
  std::optional<std::chrono::microseconds> duration;
  std::optional<QString> originalExtension;
  std::optional<std::int64_t> storedByteLength;
  std::optional<QString> storedSha256Digest;
  std::optional<MediaStorageProtection> storageProtection;
  std::optional<QString> encryptionKeyId;
};

// copyWith arguments: storedSha256Digest is always given; an outer-empty encryptionKeyId keeps
// the old id, an inner-empty one clears it.
struct MediaLibraryItemChanges {
  QString storedSha256Digest{};
  std::optional<QString> fileName{};
  std::optional<QString> sha256Digest{};
  std::optional<std::int64_t> storedByteLength{};
  std::optional<MediaStorageProtection> storageProtection{};
  std::optional<std::optional<QString>> encryptionKeyId{};
};

class MediaLibraryItem {
 public:
  explicit MediaLibraryItem(MediaLibraryItemFields fields);

  MediaLibraryItem copyWith(MediaLibraryItemChanges changes) const;

  const QString &id() const { return id_; }
  MediaLibraryKind kind() const { return kind_; }
  MediaLibraryTrigger trigger() const { return trigger_; }
  const QString &cameraId() const { return cameraId_; }
  const QDateTime &capturedAtUtc() const { return capturedAtUtc_; }
  const QString &fileName() const { return fileName_; }
  const QString &mimeType() const { return mimeType_; }
  std::int64_t byteLength() const { return byteLength_; }
  const QString &sha256Digest() const { return sha256Digest_; }
  const QString &originalExtension() const { return originalExtension_; }
  std::int64_t storedByteLength() const { return storedByteLength_; }
  const QString &storedSha256Digest() const { return storedSha256Digest_; }
  MediaStorageProtection storageProtection() const { return storageProtection_; }
  const std::optional<QString> &encryptionKeyId() const { return encryptionKeyId_; }
  const std::optional<std::chrono::microseconds> &duration() const { return duration_; }

  bool operator==(const MediaLibraryItem &other) const;
  std::size_t hash() const;
  QString toString() const;

 private:
  void validate() const;

  QString id_;
  MediaLibraryKind kind_;
  MediaLibraryTrigger trigger_;
  QString cameraId_;
  QDateTime capturedAtUtc_;
  QString fileName_;
  QString mimeType_;
  std::int64_t byteLength_;
  QString sha256Digest_;
  QString originalExtension_;
  std::int64_t storedByteLength_;
  QString storedSha256Digest_;
  MediaStorageProtection storageProtection_;
  std::optional<QString> encryptionKeyId_;
  std::optional<std::chrono::microseconds> duration_;
};

// The extension rule of item construction: the text after the last "." when that dot is neither
// the first nor the last character of the name, otherwise empty.
QString mediaFileNameExtension(const QString &fileName);

}  // namespace qf
