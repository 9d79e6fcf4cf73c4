/*
 * Compares manifest rows with the journals and throws at the first disagreement. The checks look
 * up the row for a journal entry by id, compare it by its logical fields and then look at the key.
 * They return nothing and change nothing, so a caller can run them before each step that writes
 * and again after the manifest or a journal has been reread.
 */
#include "storage/library/media_library_bindings.h"

#include "domain/media/media_library_exception.h"

namespace qf::media_records {

namespace {

[[noreturn]] void corruptBinding() { throw MediaLibraryException(MediaLibraryFailureCode::manifestCorrupt); }

// The row with the entry's id must be the entry's item, and an encrypted row must use its key.
void requireRowMatches(const MediaLibraryItem &row, const ProtectionJournal &entry, bool ignoreManifestDigest) {
  const bool same =
      ignoreManifestDigest ? sameLogicalIgnoringDigest(row, entry.item()) : sameLogical(row, entry.item());
  if (!same) corruptBinding();
  // A plaintext row is exempt from the key comparison, since the entry's key applies to the
  // encrypted form that the row does not have yet.
  if (!isLegacy(row) && row.encryptionKeyId() != entry.encryptionKeyId()) corruptBinding();
}

}  // namespace

bool isLegacy(const MediaLibraryItem &item) {
  return item.storageProtection() == MediaStorageProtection::legacyPlaintext;
}

qsizetype indexOfId(const QList<MediaLibraryItem> &rows, const QString &id) {
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (rows[i].id() == id) return i;
  }
  return -1;
}

bool sameLogicalIgnoringDigest(const MediaLibraryItem &a, const MediaLibraryItem &b) {
  // QDateTime compares instants, so 12:00 UTC equals 14:00 at two hours east. The time spec is
  // therefore tested separately on both sides.
  return a.id() == b.id() && a.kind() == b.kind() && a.trigger() == b.trigger() && a.cameraId() == b.cameraId() &&
         a.capturedAtUtc() == b.capturedAtUtc() && a.capturedAtUtc().timeSpec() == Qt::UTC &&
         b.capturedAtUtc().timeSpec() == Qt::UTC && a.originalExtension() == b.originalExtension() &&
         a.mimeType() == b.mimeType() && a.byteLength() == b.byteLength() && a.duration() == b.duration();
}

bool sameLogical(const MediaLibraryItem &a, const MediaLibraryItem &b) {
  return sameLogicalIgnoringDigest(a, b) && a.sha256Digest() == b.sha256Digest();
}

std::optional<QString> singleProtectionKeyId(const QList<MediaLibraryItem> &rows,
                                             const std::optional<ProtectionJournal> &journal) {
  QSet<QString> ids;
  for (const MediaLibraryItem &row : rows) {
    if (!isLegacy(row) && row.encryptionKeyId()) ids.insert(*row.encryptionKeyId());
  }
  // The journal's key counts like that of a row. Rows that use k1 and a journal that names k2 give
  // two ids and are corrupt.
  if (journal) ids.insert(journal->encryptionKeyId());
  if (ids.size() > 1) corruptBinding();
  if (ids.isEmpty()) return std::nullopt;
  return *ids.begin();
}

void requireProtectionJournalBinding(const QList<MediaLibraryItem> &rows,
                                     const std::optional<ProtectionJournal> &journal, bool ignoreManifestDigest) {
  if (!journal) return;
  // The set contains at least the journal's key, so a row with another key already fails inside
  // this call.
  const auto keyId = singleProtectionKeyId(rows, journal);
  if (!keyId || *keyId != journal->encryptionKeyId()) corruptBinding();
  const qsizetype at = indexOfId(rows, journal->item().id());
  // A journal whose item has no row is accepted: a new capture may have its journal before it
  // reaches the manifest.
  if (at >= 0) requireRowMatches(rows[at], *journal, ignoreManifestDigest);
}

void requireLegacyBatchBinding(const QList<MediaLibraryItem> &rows,
                               const std::optional<LegacyProtectionBatchJournal> &batch, bool ignoreManifestDigest) {
  if (!batch) return;
  for (const ProtectionJournal &entry : batch->entries()) {
    const qsizetype at = indexOfId(rows, entry.item().id());
    // Unlike a single journal, a batch converts rows that already exist, so a missing row is an
    // error.
    if (at < 0) corruptBinding();
    requireRowMatches(rows[at], entry, ignoreManifestDigest);
  }
}

void requireCaptureRecoveryIsolation(const QList<MediaLibraryItem> &rows,
                                     const std::optional<ProtectionJournal> &journal,
                                     const std::optional<LegacyProtectionBatchJournal> &batch,
                                     const QSet<QString> &captureJournalIds) {
  for (const MediaLibraryItem &row : rows) {
    // Only plaintext rows are refused here. The journal and batch entries below are refused
    // without a look at their rows.
    if (isLegacy(row) && captureJournalIds.contains(row.id())) corruptBinding();
  }
  if (journal && captureJournalIds.contains(journal->item().id())) corruptBinding();
  if (batch) {
    for (const ProtectionJournal &entry : batch->entries()) {
      if (captureJournalIds.contains(entry.item().id())) corruptBinding();
    }
  }
}

}  // namespace qf::media_records
