#pragma once
// The media root's own files as the library stores them: the manifest ("manifest.json", written
// as version 3, read as 1 to 3), the protection journal ("protection-journal.json") and the
// legacy protection batch journal ("legacy-protection-batch-journal.json"), with their exact key
// sets, size caps and canonical UTC text. Decoding failures are MediaLibraryException
// (manifestCorrupt); encodings over a cap are capacityExceeded. Pure functions, no I/O.
#include "domain/media/media_library_item.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace qf::media_records {

inline const QString kManifestPath = QStringLiteral("manifest.json");
inline const QString kProtectionJournalPath = QStringLiteral("protection-journal.json");
inline const QString kLegacyBatchJournalPath = QStringLiteral("legacy-protection-batch-journal.json");
inline const QString kCaptureReservationsPath = QStringLiteral("capture-reservations.json");
inline const QString kMediaDirectory = QStringLiteral("media");
inline const QString kStagingDirectory = QStringLiteral("staging");

inline constexpr std::int64_t kManifestCap = 4'194'304;
inline constexpr std::int64_t kProtectionJournalCap = 16'384;
inline constexpr std::int64_t kLegacyBatchJournalCap = 16'777'216;
inline constexpr std::int64_t kCaptureReservationsCap = 524'288;
inline constexpr int kMaxItems = 5'000;

// 64 "0" characters: stands for a digest not known yet.
inline const QString kPlaceholderDigest = QString(64, QLatin1Char('0'));

// "2026-03-01T08:15:02.250Z"; a year outside 0..9999 as a sign and six digits.
QString canonicalUtcText(const QDateTime &utc);
// Only the exact canonical text of a UTC time; anything else throws manifestCorrupt.
QDateTime parseCanonicalUtc(const QString &text);

struct DecodedManifest {
  int version = 3;
  bool exists = false;
  QList<MediaLibraryItem> items;
};

// `text` absent: a missing manifest (version 3, no rows).
DecodedManifest decodeManifest(const std::optional<QString> &text);
// Version 3, 15 keys per row in order; more than 5,000 items or 4 MiB: capacityExceeded.
QString encodeManifest(const QList<MediaLibraryItem> &items);

class ProtectionJournal {
 public:
  // The journal that encrypts a plaintext item under a key id.
  static ProtectionJournal forItem(const MediaLibraryItem &plaintextItem, const QString &encryptionKeyId);

  ProtectionJournal(MediaLibraryItem item, QString encryptionKeyId, QString sourceRelativePath,
                    QString encryptedStagingRelativePath, QString encryptedRelativePath);

  const MediaLibraryItem &item() const { return item_; }
  const QString &encryptionKeyId() const { return encryptionKeyId_; }
  const QString &sourceRelativePath() const { return sourceRelativePath_; }
  const QString &encryptedStagingRelativePath() const { return encryptedStagingRelativePath_; }
  const QString &encryptedRelativePath() const { return encryptedRelativePath_; }

  Json toJson() const;
  bool hasCanonicalPaths() const;
  std::int64_t expectedStoredByteLength() const;
  // The encrypted form of the item with the given container digest.
  MediaLibraryItem encryptedItem(const QString &storedSha256Digest) const;

 private:
  MediaLibraryItem item_;
  QString encryptionKeyId_;
  QString sourceRelativePath_;
  QString encryptedStagingRelativePath_;
  QString encryptedRelativePath_;
};

// Decodes one journal object (the protection journal file, or one batch entry).
ProtectionJournal decodeProtectionJournal(const Json &value);
std::optional<ProtectionJournal> decodeProtectionJournalText(const std::optional<QString> &text);
// Over 16 KiB: capacityExceeded.
QString encodeProtectionJournal(const ProtectionJournal &journal);

class LegacyProtectionBatchJournal {
 public:
  explicit LegacyProtectionBatchJournal(QList<ProtectionJournal> entries) : entries_(std::move(entries)) {}
  const QList<ProtectionJournal> &entries() const { return entries_; }
  bool isValid() const;
  QString expectedKeyId() const { return entries_.isEmpty() ? QString() : entries_.first().encryptionKeyId(); }

 private:
  QList<ProtectionJournal> entries_;
};

std::optional<LegacyProtectionBatchJournal> decodeLegacyBatchJournalText(const std::optional<QString> &text);
// Over 16 MiB: capacityExceeded.
QString encodeLegacyBatchJournal(const LegacyProtectionBatchJournal &batch);

// Owned names under "media/" and "staging/".
bool isOwnedMediaFile(const QString &name);
bool isOwnedStagingFile(const QString &name);
// The text before the first "." when that dot is at index 1 or later.
std::optional<QString> idPrefixOf(const QString &name);
// The last "/"-separated segment.
QString lastSegment(const QString &path);

}  // namespace qf::media_records
