/*
 * Brings the manifest, the protection journal and the files on disk back into agreement. Plaintext
 * rows are repaired first, then the manifest is read with the journal rolled forward, then each
 * row is checked against its file, and orphans come last. The order matters, because the rows that
 * survive decide which files are orphans. A journal that could not be rolled forward is remembered
 * in the shared state, so that it is not tried again during this run.
 */
#include "storage/library/media_library_reconciliation.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/library/media_library_bindings.h"
#include "storage/library/media_orphan_scan.h"

namespace qf {

namespace {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
namespace records = media_records;
using SourceState = MediaProtectionTransactions::SourceState;

// Failures of a roll-forward that reconciliation answers by deferring or undoing the journal.
bool isHandledRecoveryFailure(const MediaLibraryException &e) {
  const Code code = e.failureCode();
  return code == Code::storageWriteFailed || code == Code::storageMoveFailed || code == Code::storageDeleteFailed ||
         code == Code::capacityExceeded || code == Code::assetMissing || code == Code::assetIntegrityFailed;
}

}  // namespace

MediaLibraryReconciliation::MediaLibraryReconciliation(MediaLibraryFileSystem *fileSystem,
                                                       MediaManifestReader *manifest,
                                                       MediaProtectionTransactions *transactions,
                                                       MediaLibraryValidatedRead *validatedRead,
                                                       MediaLibraryState *state)
    : fileSystem_(fileSystem),
      manifest_(manifest),
      transactions_(transactions),
      validatedRead_(validatedRead),
      state_(state) {}

QCoro::Task<MediaReconciliationResult> MediaLibraryReconciliation::reconcile() {
  // Temporary records of atomic writes that a crash cut short: reconciliation runs before anything
  // else writes below the root, so none of them is still being written.
  auto scavenging = fileSystem_->scavengeTemporaryFiles();
  co_await scavenging;
  // Runs before the validated read, so that plaintext rows whose file is gone or changed have left
  // the manifest by then.
  auto repairing = repairUnavailableLegacyManifestRows();
  const std::int64_t repaired = co_await repairing;
  auto reading = readManifestForReconciliation();
  const QList<MediaLibraryItem> rows = co_await reading;
  // Decoded afresh because the repair and the validated read may both have written the manifest;
  // only its present state tells whether one still has to be created.
  auto decoding = manifest_->decodeManifest();
  const records::DecodedManifest again = co_await decoding;
  // A library without a manifest gets one, empty or not.
  if (!again.exists) {
    auto writing = manifest_->writeManifest(rows);
    co_await writing;
  }
  // The journal and the two listings are read after the roll-forward, which may have finished or
  // undone the journal and moved files.
  auto readingJournal = manifest_->readProtectionJournal();
  const auto journal = co_await readingJournal;
  auto listingMedia = fileSystem_->listFileNames(records::kMediaDirectory);
  const QStringList media = co_await listingMedia;
  auto listingStaging = fileSystem_->listFileNames(records::kStagingDirectory);
  const QStringList staging = co_await listingStaging;

  auto checking = checkRows(rows, journal, media);
  const RowCheck checked = co_await checking;
  // Rows dropped by the repair are already gone from the manifest but still count. With two
  // repaired and none removed by checkRows, the same rows are simply written once more.
  // Quarantined rows do not lead to a write, since they stay as they are.
  const std::int64_t removed = repaired + checked.removed;
  if (removed > 0) {
    auto writing = manifest_->writeManifest(checked.kept);
    co_await writing;
  }
  // The scan uses the kept rows, and the manifest was written before it. If the run stops between
  // that write and the deletion, files without a row are left over, which a later scan can find,
  // and not rows whose file has been deleted.
  const MediaOrphanScan scan = MediaOrphanScan::classify(media, staging, checked.kept, journal, *state_);
  auto deleting = deleteMediaOrphans(fileSystem_, scan);
  const MediaOrphanDeletion deleted = co_await deleting;

  MediaReconciliationResult result;
  result.removedUnavailableItems = removed;
  result.quarantinedIntegrityItems = checked.quarantined;
  result.orphanFiles = scan.orphanFiles();
  result.deletedOrphanFiles = deleted.deleted;
  result.residualOrphanFiles = deleted.residual;
  result.ignoredFiles = scan.ignoredFiles;
  co_return result;
}

QCoro::Task<MediaLibraryReconciliation::RowCheck> MediaLibraryReconciliation::checkRows(
    QList<MediaLibraryItem> rows, std::optional<media_records::ProtectionJournal> journal, QStringList mediaNames) {
  RowCheck check;
  for (const MediaLibraryItem &row : rows) {
    // A capture in progress, or a plaintext row whose own transaction is still unfinished,
    // is left for later.
    if (state_->captureJournalIds.contains(row.id())) {
      check.kept.append(row);
      continue;
    }
    if (records::isLegacy(row) && journal && journal->item().id() == row.id()) {
      auto inspecting = transactions_->inspectPlaintextSource(journal->item());
      // Only a source that is not valid defers the row. With a valid source the row goes through
      // the ordinary length and digest checks below.
      if ((co_await inspecting) != SourceState::valid) {
        check.kept.append(row);
        continue;
      }
    }
    const QString path = QStringLiteral("media/") + row.fileName();
    std::optional<std::int64_t> length;
    if (mediaNames.contains(row.fileName())) {
      auto lookup = fileSystem_->fileLength(path);
      length = co_await lookup;
    }
    // A missing file or a wrong length removes a row of either kind. The length is compared first
    // because it spares hashing a file that cannot match.
    if (!length || *length != row.storedByteLength()) {
      ++check.removed;
      continue;
    }
    auto hashing = fileSystem_->computeSha256(path, row.storedByteLength());
    const auto digest = co_await hashing;
    // A digest that could not be computed counts as a mismatch.
    const bool matches = digest && *digest == row.storedSha256Digest();
    if (!matches) {
      // With the right length but a wrong digest the two kinds part. A plaintext row is dropped,
      // while an encrypted row is counted as quarantined and stays in the manifest.
      if (records::isLegacy(row)) {
        ++check.removed;
        continue;
      }
      ++check.quarantined;
    }
    check.kept.append(row);
  }
  co_return check;
}

QCoro::Task<std::int64_t> MediaLibraryReconciliation::repairUnavailableLegacyManifestRows() {
  auto presence = manifest_->requireCaptureManifestPresence();
  co_await presence;
  auto missingCheck = manifest_->requireSafeMissingManifestState(std::nullopt);
  co_await missingCheck;
  auto decoding = manifest_->decodeManifest();
  const records::DecodedManifest decoded = co_await decoding;
  auto readingJournal = manifest_->readProtectionJournal();
  const auto journal = co_await readingJournal;
  auto readingBatch = manifest_->readLegacyBatch();
  const auto batch = co_await readingBatch;
  // Both consistency checks come before the loop, so a contradictory manifest throws before a row
  // has been dropped or anything written.
  manifest_->requireCaptureRecoveryIsolation(decoded.items, journal, batch);
  // Version 1 rows are matched without their digest, as the loop below replaces it with one
  // computed from the file.
  records::requireProtectionJournalBinding(decoded.items, journal, decoded.version == 1);
  // A version 1 manifest is rewritten even when no row is dropped, because its rows gain their
  // digests here.
  bool rewrite = decoded.exists && decoded.version == 1;
  std::int64_t removed = 0;
  QList<MediaLibraryItem> kept;
  for (const MediaLibraryItem &row : decoded.items) {
    if (!records::isLegacy(row)) {
      kept.append(row);
      continue;
    }
    if (journal && journal->item().id() == row.id()) {
      // The row belongs to an unfinished transaction, so its file is not judged here. For version
      // 1 the journal's item stands in for the row, since the binding check has just shown them
      // equal apart from the digest.
      kept.append(decoded.version == 1 ? journal->item() : row);
      continue;
    }
    const QString path = QStringLiteral("media/") + row.fileName();
    std::optional<std::int64_t> length;
    std::optional<QString> digest;
    try {
      auto lookup = fileSystem_->fileLength(path);
      length = co_await lookup;
      if (length && *length == row.byteLength()) {
        auto hashing = fileSystem_->computeSha256(path, row.byteLength());
        digest = co_await hashing;
      }
    } catch (...) {
      // An error while reading does not prove that the file is lost. It ends the whole repair
      // before the manifest is written, so a passing fault cannot cost a row.
      throwMediaLibraryFailure(Code::storageReadFailed);
    }
    // A hash exists only if the length matched. For version 1 any well-formed digest will do; for
    // later versions it must equal the one in the row.
    const bool available = length && *length == row.byteLength() && digest && C::isValidSha256Digest(*digest) &&
                           (decoded.version == 1 || *digest == row.sha256Digest());
    if (!available) {
      ++removed;
      rewrite = true;
      continue;
    }
    if (decoded.version == 1) {
      // The stored form of a plaintext item is its content, so both digests take the same value.
      MediaLibraryItemChanges changes;
      changes.storedSha256Digest = *digest;
      changes.sha256Digest = *digest;
      kept.append(row.copyWith(changes));
    } else {
      kept.append(row);
    }
  }
  if (rewrite) {
    auto writing = manifest_->writeManifest(kept);
    co_await writing;
  }
  co_return removed;
}

QCoro::Task<QList<MediaLibraryItem>> MediaLibraryReconciliation::readManifestForReconciliation() {
  // Both sets of options switch the key requirement off. The first also rolls a journal forward;
  // the second switches migration off and serves once a journal has been deferred or undone.
  MediaLibraryReadOptions recovering;
  recovering.recoverProtectionJournal = true;
  recovering.requireProtectionKey = false;
  MediaLibraryReadOptions withoutMigration;
  withoutMigration.migrateLegacy = false;
  withoutMigration.requireProtectionKey = false;
  // The second attempt is for the case where the first one undid a journal: everything is decoded
  // again and the read is repeated without it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto decoding = manifest_->decodeManifest();
    const records::DecodedManifest decoded = co_await decoding;
    auto readingJournal = manifest_->readProtectionJournal();
    const auto journal = co_await readingJournal;
    records::requireProtectionJournalBinding(decoded.items, journal, decoded.version == 1);
    // A journal whose roll-forward already failed for a storage reason in this run stays for a
    // later one, whether or not its item reached the manifest.
    if (journal && state_->deferredProtectionJournalIds.contains(journal->item().id())) break;
    // The failure is carried out of the handler because co_await is not allowed inside a catch
    // block, and the steps below have to await.
    std::optional<MediaLibraryException> failure;
    try {
      auto reading = validatedRead_->read(recovering);
      co_return co_await reading;
    } catch (const MediaLibraryException &e) {
      // Failures outside the handled set, manifestCorrupt among them, go straight to the caller.
      if (!isHandledRecoveryFailure(e)) throw;
      failure = e;
    }
    auto decodingAfter = manifest_->decodeManifest();
    const records::DecodedManifest after = co_await decodingAfter;
    auto readingRemaining = manifest_->readProtectionJournal();
    const auto remaining = co_await readingRemaining;
    // If no journal is left, it cannot be what caused the failure to persist, and there is nothing
    // to defer or undo.
    if (!remaining) throw *failure;
    records::requireProtectionJournalBinding(after.items, remaining, after.version == 1);
    // Noted before the cases part, so that a later attempt that still finds this journal breaks
    // out of the loop and does not roll it forward again.
    state_->deferredProtectionJournalIds.insert(remaining->item().id());
    const bool damaged =
        failure->failureCode() == Code::assetMissing || failure->failureCode() == Code::assetIntegrityFailed;
    if (!damaged) {
      // A storage or capacity failure may pass: the item keeps what the roll-forward left of it (its
      // plaintext, or a validated container once the plaintext went) and its journal, and the next
      // start rolls it forward again, whether or not it already reached the manifest.
      auto reading = validatedRead_->read(withoutMigration);
      co_return co_await reading;
    }
    // A damaged old item fails the pass; a damaged new capture, which nothing can finish, is undone.
    if (records::indexOfId(after.items, remaining->item().id()) >= 0) throw *failure;
    // The item has no row at this point, so undoing it takes nothing from the manifest's list. The
    // loop then starts over with a fresh decode.
    auto undoing = transactions_->abandonUnpublished(after.items, *remaining, std::nullopt);
    co_await undoing;
  }
  // Reached when a journal was already deferred, or when both attempts ended by undoing one.
  auto reading = validatedRead_->read(withoutMigration);
  co_return co_await reading;
}

}  // namespace qf
