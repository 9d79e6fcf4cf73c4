// The library's public operations besides commit and discard: start-up reconciliation,
// reservations and staging, queries, deletion, read leases and the orphan purge.
#include "storage/library/local_media_library.h"

#include "core/constant_time_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/crypto/sha256.h"

#include <QRegularExpression>

#include <algorithm>

namespace qf {

namespace {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
namespace records = media_records;

// Marked noreturn, so a branch that ends in this call needs no co_return after it; the catch
// handlers of resolveVerifiedAsset rely on that.
[[noreturn]] void fail(Code code) { throw MediaLibraryException(code); }

bool isLegacy(const MediaLibraryItem &item) {
  return item.storageProtection() == MediaStorageProtection::legacyPlaintext;
}

// A linear scan that gives the first match, or -1 when the id is not listed; callers test the sign
// before they index.
qsizetype indexOfId(const QList<MediaLibraryItem> &rows, const QString &id) {
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (rows[i].id() == id) return i;
  }
  return -1;
}

// Callers run this before they queue their operation, so a malformed id fails without waiting for
// the queue or reading the disk.
void validateId(const QString &id) {
  if (!C::isValidId(id)) fail(Code::invalidInput);
}

// The comparison is strict: with a clock at 12:00:00 a capture stamped 12:05:00 still passes, and
// one stamped 12:05:01 counts as implausible.
bool hasImplausibleFutureCapture(const MediaLibraryItem &item, const QDateTime &now) {
  return item.capturedAtUtc() > now.addSecs(LocalMediaLibrary::kFutureCaptureTolerance.count());
}

// Releases a clip's protector asset and then its read lease; the lease is given back once even
// when a failed release is retried.
QCoro::Task<> releaseResolvedClip(std::shared_ptr<ResolvedMediaAsset> inner, std::shared_ptr<bool> leaseGivenBack,
                                  std::function<QCoro::Task<>()> giveBackLease) {
  // Kept rather than thrown at once, so that the lease goes back even when the inner release
  // fails; a coroutine also may not co_await inside a catch handler.
  std::exception_ptr failure;
  try {
    co_await inner->release();
  } catch (...) {
    failure = std::current_exception();
  }
  // The flag is set before the suspension, so a second call that arrives while the lease is on its
  // way back cannot return it twice.
  if (!*leaseGivenBack) {
    *leaseGivenBack = true;
    co_await giveBackLease();
  }
  // Reported last so the caller learns of the failure and can try again; the retry repeats the
  // inner release but skips the lease.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reconciliation

QCoro::Task<MediaReconciliationResult> LocalMediaLibrary::reconcile() {
  // The outer lambda only captures; the inner one captures nothing and takes its values as
  // parameters, which are copied into the coroutine frame. A coroutine lambda with captures would
  // read them from the closure object, which may be gone after the first suspension. The other
  // queued operations have the same shape.
  auto operation = [this]() -> QCoro::Task<MediaReconciliationResult> {
    return [](LocalMediaLibrary *self) -> QCoro::Task<MediaReconciliationResult> {
      MediaReconciliationResult result;
      // The repair works on the raw manifest rows and must come first: it fills in the digests
      // that version 1 rows lack before the stricter read below uses them.
      std::int64_t removed = co_await self->repairUnavailableLegacyManifestRows();
      QList<MediaLibraryItem> rows = co_await self->readManifestForReconciliation();
      const records::DecodedManifest again = co_await self->decodeManifest();
      // When there is still no manifest on disk, the rows just read are written, even if the list
      // is empty, so a manifest exists before any file is judged an orphan.
      if (!again.exists) co_await self->writeManifest(rows);
      // Read again after recovery, so a journal found here belongs to work that is still pending
      // and its files must survive the orphan pass.
      const auto journal = co_await self->readProtectionJournal();
      const QStringList media = co_await self->fileSystem_->listFileNames(records::kMediaDirectory);
      const QStringList staging = co_await self->fileSystem_->listFileNames(records::kStagingDirectory);
      QList<MediaLibraryItem> kept;
      std::int64_t removedHere = 0;
      for (const MediaLibraryItem &row : rows) {
        // An item with a capture journal is kept without a look at its file, because its commit
        // has not been closed yet and the file may not be in its final state.
        if (self->captureJournalIds_.contains(row.id())) {
          kept.append(row);
          continue;
        }
        // A pending protection journal outweighs a plaintext that is missing or changed: the row
        // stays, since the journal still names the encrypted counterpart. With a valid plaintext
        // the row goes through the ordinary checks below.
        if (isLegacy(row) && journal && journal->item().id() == row.id() &&
            (co_await self->inspectPlaintextSource(journal->item())) != SourceState::valid) {
          kept.append(row);
          continue;
        }
        const QString path = QStringLiteral("media/") + row.fileName();
        const auto length = media.contains(row.fileName()) ? co_await self->fileSystem_->fileLength(path)
                                                            : std::optional<std::int64_t>();
        // A missing file or a wrong length drops the row for both kinds of storage. A row that
        // records 1000 bytes with a file of 990 is removed, and its file, no longer referenced,
        // falls to the orphan pass if its name is an owned one.
        if (!length || *length != row.storedByteLength()) {
          ++removedHere;
          continue;
        }
        const auto digest = co_await self->fileSystem_->computeSha256(path, row.storedByteLength());
        const bool matches = digest && *digest == row.storedSha256Digest();
        // With the right length but a wrong or unavailable digest the two kinds differ: a
        // plaintext row is dropped, while an encrypted row is kept and counted as quarantined, so
        // its file stays referenced and is not deleted.
        if (isLegacy(row)) {
          if (!matches) {
            ++removedHere;
            continue;
          }
        } else if (!matches) {
          ++result.quarantinedIntegrityItems;
        }
        kept.append(row);
      }
      removed += removedHere;
      // The manifest is written before any file is deleted. A crash in between leaves files
      // without rows, which the next run removes, and not rows without files.
      if (removed > 0) co_await self->writeManifest(kept);
      QSet<QString> mediaReferenced;
      QSet<QString> stagingReferenced;
      for (const MediaLibraryItem &row : kept) mediaReferenced.insert(row.fileName());
      // The journal's plaintext source, encrypted target and encrypted staging file all count as
      // referenced, because finishing or undoing the transaction may need each of them.
      if (journal) {
        mediaReferenced << records::lastSegment(journal->sourceRelativePath())
                        << records::lastSegment(journal->encryptedRelativePath());
        stagingReferenced << records::lastSegment(journal->encryptedStagingRelativePath());
      }
      QStringList mediaOrphans;
      QStringList stagingOrphans;
      for (const QString &name : media) {
        // Files of active reservations are passed over without being counted, since a capture in
        // progress has no manifest row yet.
        if (mediaReferenced.contains(name) || self->belongsToActiveReservation(name)) continue;
        // Only names that match the library's own pattern may be deleted; a foreign file in the
        // directory is left alone and merely counted.
        if (records::isOwnedMediaFile(name)) {
          mediaOrphans.append(name);
        } else {
          ++result.ignoredFiles;
        }
      }
      for (const QString &name : staging) {
        if (stagingReferenced.contains(name) || self->belongsToActiveReservation(name)) continue;
        if (records::isOwnedStagingFile(name)) {
          stagingOrphans.append(name);
        } else {
          ++result.ignoredFiles;
        }
      }
      // One failed deletion does not stop the rest. The file is counted as residual and stays
      // unreferenced, so a later reconciliation or purge finds it again.
      auto deleteAll = [](LocalMediaLibrary *library, QString directory, QStringList names,
                          MediaReconciliationResult *counts) -> QCoro::Task<> {
        for (const QString &name : names) {
          try {
            co_await library->fileSystem_->deleteFile(directory + QLatin1Char('/') + name);
            ++counts->deletedOrphanFiles;
          } catch (...) {
            ++counts->residualOrphanFiles;
          }
        }
      };
      co_await deleteAll(self, records::kMediaDirectory, mediaOrphans, &result);
      co_await deleteAll(self, records::kStagingDirectory, stagingOrphans, &result);
      result.removedUnavailableItems = removed;
      // This is the number found, not the number deleted: with three media orphans and one staging
      // orphan of which one cannot be deleted, it is 4, with 3 deleted and 1 residual.
      result.orphanFiles = mediaOrphans.size() + stagingOrphans.size();
      co_return result;
    }(this);
  };
  co_return co_await serialize(std::move(operation));
}

// Drops plaintext rows whose file is gone or altered and gives version 1 rows their digests;
// encrypted rows pass through untouched. Returns how many rows were dropped. Runs inside the
// queued reconciliation and must not be queued itself.
QCoro::Task<std::int64_t> LocalMediaLibrary::repairUnavailableLegacyManifestRows() {
  co_await requireCaptureManifestPresence();
  co_await requireSafeMissingManifestState(std::nullopt);
  const records::DecodedManifest decoded = co_await decodeManifest();
  const auto journal = co_await readProtectionJournal();
  const auto batch = co_await readLegacyBatch();
  // The journals are checked against the rows before the loop, so a failure here leaves the
  // manifest as it was.
  requireCaptureRecoveryIsolation(decoded.items, journal, batch);
  requireProtectionJournalBinding(decoded.items, journal, decoded.version == 1);
  // A version 1 manifest is rewritten even when no row is dropped, because the digests computed
  // below have to reach the disk.
  bool rewrite = decoded.exists && decoded.version == 1;
  std::int64_t removed = 0;
  QList<MediaLibraryItem> kept;
  for (const MediaLibraryItem &row : decoded.items) {
    const bool belongsToJournal = journal && journal->item().id() == row.id();
    if (!isLegacy(row)) {
      kept.append(row);
      continue;
    }
    // The row of a pending transaction is not checked against its file here; the recovery in
    // readManifestForReconciliation deals with it. For version 1 the journal's copy of the item
    // takes the place of the row.
    if (belongsToJournal) {
      kept.append(decoded.version == 1 ? journal->item() : row);
      continue;
    }
    const QString path = QStringLiteral("media/") + row.fileName();
    std::optional<std::int64_t> length;
    std::optional<QString> digest;
    try {
      length = co_await fileSystem_->fileLength(path);
      // The file is hashed only when its length already fits, which spares reading a file that is
      // going to be rejected anyway.
      if (length && *length == row.byteLength()) digest = co_await fileSystem_->computeSha256(path, row.byteLength());
    } catch (...) {
      // A read error aborts the whole repair instead of counting as a missing file; otherwise a
      // passing disk fault would remove good items from the manifest.
      fail(Code::storageReadFailed);
    }
    // For version 1 the length alone decides, as there is no recorded digest to compare: a row of
    // 500 bytes with a file of 500 is kept, with a file of 480 it is dropped. Later versions also
    // need the digest to match.
    const bool available = length && *length == row.byteLength() && digest && C::isValidSha256Digest(*digest) &&
        (decoded.version == 1 || *digest == row.sha256Digest());
    if (!available) {
      ++removed;
      rewrite = true;
      continue;
    }
    if (decoded.version == 1) {
      // The file is plaintext, so the stored bytes and the media bytes are the same and one digest
      // serves both fields. Later reads compare the file with it.
      MediaLibraryItemChanges changes;
      changes.storedSha256Digest = *digest;
      changes.sha256Digest = *digest;
      kept.append(row.copyWith(changes));
    } else {
      kept.append(row);
    }
  }
  if (rewrite) co_await writeManifest(kept);
  co_return removed;
}

// Tries to recover an interrupted protection transaction and falls back to a read without
// migration when storage will not allow it, so that start-up does not fail just because the disk
// is full.
QCoro::Task<QList<MediaLibraryItem>> LocalMediaLibrary::readManifestForReconciliation() {
  ReadOptions recovering;
  recovering.recoverProtectionJournal = true;
  recovering.requireProtectionKey = false;
  ReadOptions withoutMigration;
  withoutMigration.migrateLegacy = false;
  withoutMigration.requireProtectionKey = false;
  // Two passes are enough for the usual case: the first may abandon an unpublished transaction,
  // and the second then reads without it. If both end that way, the read after the loop gives the
  // result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const records::DecodedManifest decoded = co_await decodeManifest();
    const auto journal = co_await readProtectionJournal();
    requireProtectionJournalBinding(decoded.items, journal, decoded.version == 1);
    // A journal that already failed in this process is not retried. If its item is listed, the
    // loop ends in the plain read below; if not, the transaction is abandoned and the next pass
    // starts afresh.
    if (journal && deferredProtectionJournalIds_.contains(journal->item().id())) {
      if (indexOfId(decoded.items, journal->item().id()) >= 0) break;
      co_await abandonUnpublishedProtectionTransaction(decoded.items, *journal, std::nullopt);
      continue;
    }
    std::optional<MediaLibraryException> failure;
    try {
      co_return co_await readManifest(recovering);
    } catch (const MediaLibraryException &e) {
      // Only failures that a protection transaction can cause are handled here. Others, such as a
      // failed read, go straight to the caller, since nothing can be concluded from rows that
      // could not be read.
      const bool handled = e.failureCode() == Code::storageWriteFailed || e.failureCode() == Code::storageMoveFailed ||
          e.failureCode() == Code::storageDeleteFailed || e.failureCode() == Code::capacityExceeded ||
          e.failureCode() == Code::assetMissing || e.failureCode() == Code::assetIntegrityFailed;
      if (!handled) throw;
      // Carried out of the handler because the follow-up work has to co_await, which is not
      // allowed inside a catch block.
      failure = e;
    }
    const records::DecodedManifest after = co_await decodeManifest();
    const auto remaining = co_await readProtectionJournal();
    // With no journal left the failure cannot be put down to a pending transaction, so it is
    // reported as it came.
    if (!remaining) throw *failure;
    requireProtectionJournalBinding(after.items, remaining, after.version == 1);
    // Remembering the id keeps the next pass, and later reconciliations in this process, from
    // running into the same failure again.
    deferredProtectionJournalIds_.insert(remaining->item().id());
    // A listed item has a row to fall back on, so after a write, move, delete or capacity failure
    // start-up goes on without migration. Missing or damaged content is reported instead, because
    // a plain read would hide it.
    if (indexOfId(after.items, remaining->item().id()) >= 0) {
      if (failure->failureCode() == Code::assetMissing || failure->failureCode() == Code::assetIntegrityFailed) {
        throw *failure;
      }
      co_return co_await readManifest(withoutMigration);
    }
    // An item without a row was never published, so its transaction can be undone without losing
    // anything from the manifest.
    co_await abandonUnpublishedProtectionTransaction(after.items, *remaining, std::nullopt);
  }
  co_return co_await readManifest(withoutMigration);
}

// ---------------------------------------------------------------------------------------------
// Reservations and staging

QCoro::Task<MediaAssetReservation> LocalMediaLibrary::allocateAsset(QString extension, MediaLibraryKind kind) {
  if (!C::isSupportedExtension(kind, extension)) fail(Code::invalidInput);
  auto operation = [this, extension, kind]() -> QCoro::Task<MediaAssetReservation> {
    return [](LocalMediaLibrary *self, QString extension, MediaLibraryKind kind) -> QCoro::Task<MediaAssetReservation> {
      const ReadOptions defaults;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(defaults);
      QSet<QString> ids;
      for (const MediaLibraryItem &row : rows) ids.insert(row.id());
      co_await self->ensureProtectionDirectories();
      // The pattern takes "m_" and exactly 32 lower-case hex digits, 34 characters in all. The \z
      // anchor also refuses a trailing line break, which $ would let through.
      static const QRegularExpression idPattern(QStringLiteral("\\Am_[a-f0-9]{32}\\z"));
      // A malformed, listed or reserved candidate uses up one of the 32 attempts, so a generator
      // that keeps repeating itself ends in idGenerationFailed and not in an endless loop.
      for (int attempt = 0; attempt < 32; ++attempt) {
        QString candidate;
        try {
          candidate = self->idGenerator_();
        } catch (...) {
          // A generator that throws ends the allocation at once; it is not given the remaining
          // attempts.
          fail(Code::idGenerationFailed);
        }
        if (!idPattern.match(candidate).hasMatch() || ids.contains(candidate) ||
            self->activeReservationIds_.contains(candidate)) {
          continue;
        }
        MediaAssetReservation reservation(candidate, kind, extension,
                                          QStringLiteral("media/") + candidate + QLatin1Char('.') + extension);
        bool taken = false;
        // A named list: temporaries of a braced list do not survive a suspension reliably here.
        const QStringList paths = {reservation.relativePath(), reservation.stagingRelativePath(),
                                   reservation.encryptedRelativePath(), reservation.encryptedStagingRelativePath()};
        // All four places the item may later occupy must be free, plaintext and encrypted, final
        // and staging, so a leftover file is never taken for this capture or overwritten by it.
        for (const QString &path : paths) {
          if ((co_await self->fileSystem_->fileLength(path)).has_value()) {
            taken = true;
            break;
          }
        }
        if (taken) continue;
        // Registered before the reservation is handed out: from here on other allocations skip the
        // id and the orphan passes spare its files.
        self->activeReservationIds_.insert(candidate);
        co_return reservation;
      }
      fail(Code::idGenerationFailed);
    }(this, extension, kind);
  };
  co_return co_await serialize(std::move(operation));
}

QCoro::Task<> LocalMediaLibrary::publishStagedAsset(MediaAssetReservation reservation) {
  auto operation = [this, reservation]() -> QCoro::Task<> {
    return [](LocalMediaLibrary *self, MediaAssetReservation r) -> QCoro::Task<> {
      // Inserting an id that is already active changes nothing. It is done before the read so that
      // the reservation counts as active throughout this operation.
      self->activeReservationIds_.insert(r.id());
      ReadOptions options;
      options.pendingReservation = r;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(options);
      // Publishing works once per reservation. A second call finds the file at its final path and
      // fails with invalidInput, and so does an id that is already being committed or is listed.
      if (self->captureJournalIds_.contains(r.id()) || indexOfId(rows, r.id()) >= 0 ||
          (co_await self->fileSystem_->fileLength(r.relativePath())).has_value()) {
        fail(Code::invalidInput);
      }
      const auto length = co_await self->fileSystem_->fileLength(r.stagingRelativePath());
      if (!length) fail(Code::assetMissing);
      if (*length == 0) fail(Code::assetEmpty);
      // The snapshot limit is 64 MiB and inclusive: 67,108,864 bytes pass and one more fails.
      // Clips are held only to the general plaintext limit.
      if (*length > C::kMaxPlaintextByteLength ||
          (r.kind() == MediaLibraryKind::snapshot && *length > kMaxSnapshotBytes)) {
        fail(Code::assetTooLarge);
      }
      // The move comes after every check and is atomic, so the final path holds either nothing or
      // the complete capture.
      co_await self->fileSystem_->moveFileAtomically(r.stagingRelativePath(), r.relativePath());
    }(this, reservation);
  };
  co_await serialize(std::move(operation));
}

QCoro::Task<> LocalMediaLibrary::writeSnapshotBytesAtomically(MediaAssetReservation reservation, QByteArray bytes) {
  // Checked before queueing, so bytes that can never be stored do not wait behind other work.
  if (reservation.kind() != MediaLibraryKind::snapshot || bytes.isEmpty() || bytes.size() > kMaxSnapshotBytes) {
    fail(Code::invalidInput);
  }
  auto operation = [this, reservation, bytes]() -> QCoro::Task<> {
    return [](LocalMediaLibrary *self, MediaAssetReservation r, QByteArray b) -> QCoro::Task<> {
      self->activeReservationIds_.insert(r.id());
      ReadOptions options;
      options.pendingReservation = r;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(options);
      if (self->captureJournalIds_.contains(r.id()) || indexOfId(rows, r.id()) >= 0 ||
          (co_await self->fileSystem_->fileLength(r.relativePath())).has_value()) {
        fail(Code::invalidInput);
      }
      // Goes straight to the final path, so a snapshot written this way needs no
      // publishStagedAsset; a later call to it for the same reservation would be refused.
      co_await self->fileSystem_->writeBytesAtomically(r.relativePath(), b);
    }(this, reservation, bytes);
  };
  co_await serialize(std::move(operation));
}

QCoro::Task<> LocalMediaLibrary::stageVerifiedExternalAsset(std::int64_t expectedLength, QString expectedSha256,
                                                            MediaAssetReservation reservation, QString sourcePath) {
  auto operation = [this, expectedLength, expectedSha256, reservation, sourcePath]() -> QCoro::Task<> {
    return [](LocalMediaLibrary *self, std::int64_t length, QString digest, MediaAssetReservation r,
              QString source) -> QCoro::Task<> {
      // Unlike the two methods above, this one does not activate the reservation itself; an id
      // that is not active is refused before the manifest is read.
      if (!self->activeReservationIds_.contains(r.id())) fail(Code::storageWriteFailed);
      ReadOptions options;
      options.pendingReservation = r;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(options);
      // The staging path must be free too, because that is where the file goes. It reaches its
      // final path only through publishStagedAsset, which applies the size limits.
      if (self->captureJournalIds_.contains(r.id()) || indexOfId(rows, r.id()) >= 0 ||
          (co_await self->fileSystem_->fileLength(r.relativePath())).has_value() ||
          (co_await self->fileSystem_->fileLength(r.stagingRelativePath())).has_value()) {
        fail(Code::invalidInput);
      }
      co_await self->fileSystem_->stageVerifiedExternalFile(r.stagingRelativePath(), length, digest, source);
    }(this, expectedLength, expectedSha256, reservation, sourcePath);
  };
  co_await serialize(std::move(operation));
}

// ---------------------------------------------------------------------------------------------
// Queries

QCoro::Task<QList<MediaLibraryItem>> LocalMediaLibrary::listItems() {
  auto operation = [this]() -> QCoro::Task<QList<MediaLibraryItem>> {
    return [](LocalMediaLibrary *self) -> QCoro::Task<QList<MediaLibraryItem>> {
      const ReadOptions defaults;
      QList<MediaLibraryItem> items = co_await self->readManifest(defaults);
      // Taken once for the whole sort: a clock that moved between comparisons could change an
      // item's group midway and break the strict ordering that the sort needs.
      const QDateTime now = self->validatedClockNow();
      std::stable_sort(items.begin(), items.end(), [&now](const MediaLibraryItem &a, const MediaLibraryItem &b) {
        const bool futureA = hasImplausibleFutureCapture(a, now);
        const bool futureB = hasImplausibleFutureCapture(b, now);
        // Items with an implausible future time go last, so a wrong camera clock cannot pin them
        // to the top. At 12:00, captures of 11:00, 11:30 and 13:00 are listed as 11:30, 11:00,
        // 13:00.
        if (futureA != futureB) return futureB;
        if (a.capturedAtUtc() != b.capturedAtUtc()) return a.capturedAtUtc() > b.capturedAtUtc();
        // Equal times are ordered by descending id, which makes the list the same on each call
        // whatever the row order on disk.
        return a.id() > b.id();
      });
      co_return items;
    }(this);
  };
  co_return co_await serialize(std::move(operation));
}

QCoro::Task<std::optional<MediaLibraryItem>> LocalMediaLibrary::findById(QString id) {
  validateId(id);
  auto operation = [this, id]() -> QCoro::Task<std::optional<MediaLibraryItem>> {
    return [](LocalMediaLibrary *self, QString id) -> QCoro::Task<std::optional<MediaLibraryItem>> {
      const ReadOptions defaults;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(defaults);
      const qsizetype at = indexOfId(rows, id);
      if (at < 0) co_return std::nullopt;
      co_return rows[at];
    }(this, id);
  };
  co_return co_await serialize(std::move(operation));
}

QCoro::Task<MediaDeletionResult> LocalMediaLibrary::deleteById(QString id) {
  validateId(id);
  auto operation = [this, id]() -> QCoro::Task<MediaDeletionResult> {
    return [](LocalMediaLibrary *self, QString id) -> QCoro::Task<MediaDeletionResult> {
      const ReadOptions defaults;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(defaults);
      QList<MediaLibraryItem> selected;
      const qsizetype at = indexOfId(rows, id);
      // An unknown id leaves the selection empty, so the call returns a result of zeros rather
      // than a failure, and deleting twice does no harm.
      if (at >= 0) selected.append(rows[at]);
      co_return co_await self->deleteSelected(rows, selected);
    }(this, id);
  };
  co_return co_await serialize(std::move(operation));
}

QCoro::Task<MediaDeletionResult> LocalMediaLibrary::deleteSelected(QList<MediaLibraryItem> all,
                                                                   QList<MediaLibraryItem> selected) {
  MediaDeletionResult result;
  QList<MediaLibraryItem> remaining;
  for (const MediaLibraryItem &item : selected) {
    // An item that is being read or committed is left out and counted as protected; the caller
    // gets no exception for it.
    if (readLeaseCounts_.contains(item.id()) || captureJournalIds_.contains(item.id())) {
      ++result.protectedItems;
    } else {
      remaining.append(item);
    }
  }
  // With nothing left to delete, neither the journal nor the manifest is touched.
  if (remaining.isEmpty()) co_return result;
  QSet<QString> deleting;
  for (const MediaLibraryItem &item : remaining) deleting.insert(item.id());
  const auto journal = co_await readProtectionJournal();
  bool journalRemoved = false;
  // The journal goes before the row. If the row went first, a crash would leave a journal for an
  // item the manifest no longer lists, and start-up would have to undo that transaction.
  if (journal && deleting.contains(journal->item().id())) {
    requireProtectionJournalBinding(all, journal, false);
    co_await deleteRecoveryFile(records::kProtectionJournalPath);
    deferredProtectionJournalIds_.remove(journal->item().id());
    journalRemoved = true;
  }
  QList<MediaLibraryItem> kept;
  for (const MediaLibraryItem &item : all) {
    if (!deleting.contains(item.id())) kept.append(item);
  }
  // Written before the files are deleted, so a crash from here on leaves only orphans for
  // reconcile to remove, and no row that points to a missing file.
  co_await writeManifest(kept);
  QStringList paths;
  for (const MediaLibraryItem &item : remaining) paths.append(QStringLiteral("media/") + item.fileName());
  // An item in mid-transaction can have files under several names, so the journal's paths and the
  // plaintext staging file are deleted along with the file named in the row.
  if (journalRemoved) {
    paths << journal->sourceRelativePath()
          << QStringLiteral("staging/") + journal->item().id() + QLatin1Char('.') + journal->item().originalExtension() +
                 QStringLiteral(".part")
          << journal->encryptedStagingRelativePath() << journal->encryptedRelativePath();
  }
  // The row's own file is often one of the journal's paths. Without this step it would be deleted
  // twice, and a failure counted twice.
  QStringList once;
  for (const QString &path : paths) {
    if (!once.contains(path)) once.append(path);
  }
  for (const QString &path : once) {
    try {
      co_await fileSystem_->deleteFile(path);
    } catch (...) {
      // The item is already gone from the manifest, so a stubborn file does not fail the deletion;
      // it stays behind as an orphan for a later purge.
      ++result.residualAssetFiles;
    }
  }
  // The totals come from the rows, not from the files: for items of 100 and 50 bytes with one file
  // that cannot be deleted, they are 2 items and 150 bytes, with 1 residual file.
  result.deletedItems = remaining.size();
  for (const MediaLibraryItem &item : remaining) result.deletedBytes += item.storedByteLength();
  co_return result;
}

QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> LocalMediaLibrary::resolveAssetById(QString id) {
  validateId(id);
  auto operation = [this, id]() -> QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> {
    return [](LocalMediaLibrary *self, QString id) -> QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> {
      const ReadOptions defaults;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(defaults);
      const qsizetype at = indexOfId(rows, id);
      if (at < 0) fail(Code::assetMissing);
      const MediaLibraryItem item = rows[at];
      // A clip is handed out as a URI and read after this call returns, so its item must be
      // shielded from deletion until release. A snapshot is resolved without a lease.
      const bool leased = item.kind() == MediaLibraryKind::clip;
      // Counted before the asset is resolved, so the outer catch block can give the lease back for
      // any failure that follows.
      if (leased) self->readLeaseCounts_[id] += 1;
      try {
        std::unique_ptr<ResolvedMediaAsset> asset = co_await self->resolveVerifiedAsset(item);
        if (!leased) co_return asset;
        // Without a clip asset there is no URI to wrap. The unexpected asset is released first,
        // and a failure of that release is swallowed so that storageReadFailed is what the caller
        // sees.
        if (!dynamic_cast<ResolvedClipAsset *>(asset.get())) {
          try {
            co_await asset->release();
          } catch (...) {
          }
          fail(Code::storageReadFailed);
        }
        // Shared because the callback below can be copied and called again after a failed release;
        // each copy has to reach the same asset and the same flag.
        std::shared_ptr<ResolvedMediaAsset> inner(std::move(asset));
        const QUrl uri = static_cast<ResolvedClipAsset *>(inner.get())->uri();
        auto leaseGivenBack = std::make_shared<bool>(false);
        // The callback holds the shared core and not the library pointer, as the caller may keep
        // the asset for any length of time.
        auto core = self->core_;
        std::function<QCoro::Task<>()> giveBack = [core, id]() { return giveBackLease(core, id); };
        ResolvedClipAsset::ReleaseCallback onRelease = [inner, leaseGivenBack, giveBack]() {
          return releaseResolvedClip(inner, leaseGivenBack, giveBack);
        };
        std::unique_ptr<ResolvedClipAsset> wrapped;
        std::exception_ptr buildFailure;
        try {
          wrapped = std::make_unique<ResolvedClipAsset>(uri, item, onRelease);
        } catch (...) {
          buildFailure = std::current_exception();
        }
        // Without a wrapper nobody else would release the protector's asset, so it is released
        // here and the construction failure is then passed on to the outer catch block.
        if (buildFailure) {
          *leaseGivenBack = true;  // the lease goes back below, never through this callback
          try {
            co_await inner->release();
          } catch (...) {
          }
          std::rethrow_exception(buildFailure);
        }
        co_return wrapped;
      } catch (...) {
        // Changes the count directly. Waiting for a queued release from inside this operation
        // would block for good, as the serial queue starts nothing new until this one ends.
        if (leased) self->releaseReadLeaseInCurrentOperation(id);
        throw;
      }
    }(this, id);
  };
  co_return co_await serialize(std::move(operation));
}

// Checks length and digest of plaintext items itself and leaves encrypted ones to the protector.
// The caller must already hold the lease of a clip.
QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> LocalMediaLibrary::resolveVerifiedAsset(MediaLibraryItem item) {
  const QString path = QStringLiteral("media/") + item.fileName();
  if (isLegacy(item)) {
    const auto length = co_await fileSystem_->fileLength(path);
    if (!length || *length != item.byteLength()) fail(Code::assetMissing);
    if (item.kind() == MediaLibraryKind::snapshot) {
      if (item.byteLength() > kMaxSnapshotBytes) fail(Code::assetTooLarge);
      auto bytes = co_await fileSystem_->readBytesFile(path, item.byteLength());
      // The file can change between the length check and the read, so the size is compared again;
      // bytes that were read are erased before the failure is reported.
      if (!bytes || bytes->size() != item.byteLength()) {
        if (bytes) eraseBytes(*bytes);
        fail(Code::assetMissing);
      }
      const QString digest = QString::fromLatin1(sha256(*bytes).toHex());
      if (digest != item.sha256Digest()) {
        eraseBytes(*bytes);
        fail(Code::assetIntegrityFailed);
      }
      // The bytes read here are erased whether the asset is built or its constructor throws.
      try {
        auto snapshot = std::make_unique<ResolvedSnapshotAsset>(*bytes, item);
        eraseBytes(*bytes);
        co_return snapshot;
      } catch (...) {
        eraseBytes(*bytes);
        throw;
      }
    }
    // A clip is hashed by the file system instead of being loaded whole, as it may be far larger
    // than the snapshot limit.
    const auto digest = co_await fileSystem_->computeSha256(path, item.byteLength());
    if (!digest) fail(Code::assetMissing);
    if (*digest != item.sha256Digest()) fail(Code::assetIntegrityFailed);
    const auto uri = co_await fileSystem_->resolveFileUri(path);
    // Anything but a file URI is treated as a missing asset, so a clip that was just verified on
    // disk is not opened from elsewhere.
    if (!uri || uri->scheme() != QLatin1String("file")) fail(Code::assetMissing);
    co_return std::make_unique<ResolvedClipAsset>(*uri, item);
  }
  // Refused before the protector is asked, so an oversized snapshot is not decrypted first.
  if (item.kind() == MediaLibraryKind::snapshot && item.byteLength() > kMaxSnapshotBytes) fail(Code::assetTooLarge);
  try {
    co_return co_await assetProtector_->resolveProtectedAsset(item);
  } catch (const MediaLibraryException &e) {
    const Code code = e.failureCode();
    // These four codes tell the caller something about the item and pass unchanged. All other
    // failures, including exceptions from outside the library, become storageReadFailed.
    if (code == Code::assetMissing || code == Code::assetTooLarge || code == Code::assetIntegrityFailed ||
        code == Code::unsupportedFormat) {
      throw;
    }
    fail(Code::storageReadFailed);
  } catch (...) {
    fail(Code::storageReadFailed);
  }
}

QCoro::Task<std::unique_ptr<LocalMediaItemReadLease>> LocalMediaLibrary::acquireReadLease(QString localMediaItemId) {
  validateId(localMediaItemId);
  auto operation = [this, localMediaItemId]() -> QCoro::Task<std::unique_ptr<LocalMediaItemReadLease>> {
    return [](LocalMediaLibrary *self, QString id) -> QCoro::Task<std::unique_ptr<LocalMediaItemReadLease>> {
      const ReadOptions defaults;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(defaults);
      const qsizetype at = indexOfId(rows, id);
      if (at < 0) fail(Code::assetMissing);
      // Raised only after the item was found, so an unknown id leaves no count behind. Leases add
      // up: with two open the count is 2, and the item can be deleted only after both are back.
      self->readLeaseCounts_[id] += 1;
      auto core = self->core_;
      LocalMediaItemReadLease::ReleaseCallback release = [core, id]() { return giveBackLease(core, id); };
      co_return std::make_unique<LocalMediaItemReadLease>(rows[at], std::move(release));
    }(this, localMediaItemId);
  };
  co_return co_await serialize(std::move(operation));
}

// The count changes on the serial queue, so a lease does not disappear halfway through a deletion
// or a retention run.
QCoro::Task<> LocalMediaLibrary::releaseReadLease(QString id) {
  auto operation = [this, id]() -> QCoro::Task<> {
        return [](LocalMediaLibrary *self, QString id) -> QCoro::Task<> {
          self->releaseReadLeaseInCurrentOperation(id);
          co_return;
        }(this, id);
      };
  co_await serialize(std::move(operation), true);
}

// Must be called from within a queued operation. Giving back a lease that is not counted fails
// with invalidInput and does not take the count below zero.
void LocalMediaLibrary::releaseReadLeaseInCurrentOperation(const QString &id) {
  const int count = readLeaseCounts_.value(id, 0);
  if (count <= 0) fail(Code::invalidInput);
  // The last lease removes the entry instead of storing 0, because deleteSelected asks only
  // whether the id is present; a stored 0 would protect the item for good.
  if (count == 1) {
    readLeaseCounts_.remove(id);
  } else {
    readLeaseCounts_[id] = count - 1;
  }
}

// Applies the same keep rules as the orphan pass of reconcile but leaves the manifest alone and
// does not compare the listed files with their digests.
QCoro::Task<std::int64_t> LocalMediaLibrary::purgeOwnedOrphans() {
  auto operation = [this]() -> QCoro::Task<std::int64_t> {
    return [](LocalMediaLibrary *self) -> QCoro::Task<std::int64_t> {
      const ReadOptions defaults;
      const QList<MediaLibraryItem> rows = co_await self->readManifest(defaults);
      const auto journal = co_await self->readProtectionJournal();
      QSet<QString> mediaKeep;
      QSet<QString> stagingKeep;
      for (const MediaLibraryItem &row : rows) mediaKeep.insert(row.fileName());
      // The files of a pending transaction are kept although no row may name them; deleting them
      // would make the transaction impossible to finish.
      if (journal) {
        mediaKeep << records::lastSegment(journal->sourceRelativePath())
                  << records::lastSegment(journal->encryptedRelativePath());
        stagingKeep << records::lastSegment(journal->encryptedStagingRelativePath());
      }
      const QStringList media = co_await self->fileSystem_->listFileNames(records::kMediaDirectory);
      const QStringList staging = co_await self->fileSystem_->listFileNames(records::kStagingDirectory);
      std::int64_t failed = 0;
      for (const QString &name : media) {
        // Referenced, reserved and foreign files are skipped alike, and foreign ones are not
        // reported here.
        if (mediaKeep.contains(name) || self->belongsToActiveReservation(name) || !records::isOwnedMediaFile(name)) {
          continue;
        }
        // A failure is counted and the loop goes on, so one locked file does not keep the others
        // from being removed.
        try {
          co_await self->fileSystem_->deleteFile(records::kMediaDirectory + QLatin1Char('/') + name);
        } catch (...) {
          ++failed;
        }
      }
      // Manifest rows name no staging files, so here only the journal and the active reservations
      // can save one.
      for (const QString &name : staging) {
        if (stagingKeep.contains(name) || self->belongsToActiveReservation(name) ||
            !records::isOwnedStagingFile(name)) {
          continue;
        }
        try {
          co_await self->fileSystem_->deleteFile(records::kStagingDirectory + QLatin1Char('/') + name);
        } catch (...) {
          ++failed;
        }
      }
      co_return failed;
    }(this);
  };
  co_return co_await serialize(std::move(operation));
}

}  // namespace qf
