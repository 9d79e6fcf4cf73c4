// The import half of the portable archive service: extraction, the document check against what
// was extracted, exact verified duplicates and the commit of every other entry.
#include "domain/media/media_library_exception.h"
#include "domain/media/resolved_media_asset.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive_service/local_media_library_portable_archive_service.h"
#include "storage/archive_service/portable_media_metadata.h"
#include "storage/library/local_media_item_read_lease.h"
#include "security/crypto/sha256.h"
#include "storage/library/local_media_library.h"
#include "storage/staging/owned_staging.h"

#include <QHash>
#include <QTimeZone>

#include <vector>

namespace qf::portable_archive_service_detail {
namespace {

using Failure = LocalMediaLibraryPortableArchiveFailure;
using portable_media::PortableMediaMetadata;

[[noreturn]] void refuse(Failure failure) { throw LocalMediaLibraryPortableArchiveException(failure); }

// The key only narrows the search: a 1024-byte item is filed under "1024:" plus its digest, and
// items sharing a key are still compared field by field in isExactEncryptedDuplicate.
QString duplicateKey(std::int64_t length, const QString &sha256) {
  return QString::number(length) + QLatin1Char(':') + sha256;
}

QDateTime toMillis(const QDateTime &time) { return QDateTime::fromMSecsSinceEpoch(time.toMSecsSinceEpoch(), Qt::UTC); }

// Ties three accounts of the archive together: the list the extraction returned, the document's
// own entries and the files on disk. Nothing is committed to the library until all of them agree,
// and a disagreement is reported as metadataRejected.
QList<PortableMediaMetadata> readAndValidateMetadata(const PortableArchiveExtraction &extraction) {
  QHash<QString, PortableArchiveEntryMetadata> byPath;
  for (const PortableArchiveEntryMetadata &entry : extraction.entries) {
    // Inserting a repeated path would overwrite the earlier record and hide one of the two files
    // from the checks below.
    if (byPath.contains(entry.path)) refuse(Failure::metadataRejected);
    byPath.insert(entry.path, entry);
  }
  const auto document = byPath.constFind(QString::fromLatin1(portable_media::kMetadataPath));
  // The recorded length must be 1 to 4,194,304 bytes before the file is read into memory.
  if (document == byPath.constEnd() || document->length < 1 || document->length > portable_media::kMaxMetadataBytes) {
    refuse(Failure::metadataRejected);
  }
  QByteArray bytes;
  try {
    bytes = staging::readExactRegularFile(
        staging::fileBelow(extraction.directory, QString::fromLatin1(portable_media::kMetadataPath)),
        portable_media::kMaxMetadataBytes);
  } catch (...) {
    refuse(Failure::metadataRejected);
  }
  // The bytes come from disk after extraction ended, so they are measured and hashed again; a file
  // changed in between no longer matches its record.
  if (bytes.size() != document->length || QString::fromLatin1(sha256(bytes).toHex()) != document->sha256) {
    refuse(Failure::metadataRejected);
  }
  // Read once and held in memory from here: the extracted copy goes at once.
  staging::deleteRegularFileBestEffort(
      staging::fileBelow(extraction.directory, QString::fromLatin1(portable_media::kMetadataPath)));
  QList<PortableMediaMetadata> entries = portable_media::decodeMetadataDocument(bytes);
  // The one extra file is the document itself: 3 entries need exactly 4 extracted files. Together
  // with the lookup of each entry below, this leaves no file that the document does not describe.
  if (extraction.entries.size() != entries.size() + 1) refuse(Failure::metadataRejected);
  for (const PortableMediaMetadata &m : entries) {
    const auto found = byPath.constFind(m.assetPath);
    if (found == byPath.constEnd() || found->length != m.byteLength || found->sha256 != m.sha256) {
      refuse(Failure::metadataRejected);
    }
    // The records describe what was extracted earlier; this asks whether the path is still a file
    // now.
    if (archive_io::pathType(staging::fileBelow(extraction.directory, m.assetPath)) != archive_io::PathType::file) {
      refuse(Failure::metadataRejected);
    }
  }
  return entries;
}

// Returns an open lease on the first candidate that matches the entry, or null when none does. The
// caller must close a returned lease; leases on rejected candidates are closed here.
QCoro::Task<std::unique_ptr<LocalMediaItemReadLease>> verifiedDuplicateLease(LocalMediaLibrary *library,
                                                                             const PortableMediaMetadata &entry,
                                                                             QList<MediaLibraryItem> candidates) {
  for (const MediaLibraryItem &candidate : candidates) {
    if (!isExactEncryptedDuplicate(candidate, entry, true)) continue;
    std::unique_ptr<LocalMediaItemReadLease> lease;
    bool matched = false;
    std::unique_ptr<ResolvedMediaAsset> resolved;
    try {
      lease = co_await library->acquireReadLease(candidate.id());
      // The candidate comes from a listing made earlier, so the item is compared again under the
      // lease and once more after it has been resolved. A throw in either step counts as no match,
      // and the entry is then imported instead of skipped.
      if (lease->item() == candidate) {
        resolved = co_await library->resolveAssetById(candidate.id());
        matched = resolved->item() == candidate;
      }
    } catch (...) {
      matched = false;
    }
    // C++ allows no co_await inside a catch handler, so the handlers only set flags and the
    // awaited cleanup follows them.
    bool releaseFailed = false;
    if (resolved) {
      try {
        co_await resolved->release();
      } catch (...) {
        releaseFailed = true;
      }
    }
    // A failed release ends the import even if the candidate matched. The lease is closed first,
    // because refuse throws and the caller would never receive it.
    if (releaseFailed) {
      try {
        if (lease) co_await lease->close();
      } catch (...) {
      }
      refuse(Failure::importFailed);
    }
    if (matched) co_return lease;
    if (lease) {
      try {
        co_await lease->close();
      } catch (...) {
        refuse(Failure::importFailed);
      }
    }
  }
  co_return std::unique_ptr<LocalMediaItemReadLease>();
}

// Takes one extracted file through reserve, stage, publish and commit, in that order. The entry is
// held by value, so it stays valid in this coroutine across every suspension.
QCoro::Task<MediaLibraryItem> commitEntry(LocalMediaLibrary *library, PortableMediaMetadata entry, QString file) {
  // Outside the try block: if the reservation itself fails, there is nothing to look up or
  // discard.
  const MediaAssetReservation reservation = co_await library->allocateAsset(entry.extension, entry.kind);
  std::exception_ptr failure;
  try {
    co_await library->stageVerifiedExternalAsset(entry.byteLength, entry.sha256, reservation, file);
    co_await library->publishStagedAsset(reservation);
    // The derived camera id and the manual trigger are the marks by which
    // isExactEncryptedDuplicate later recognises an imported item. The entry's own trigger is not
    // stored.
    co_return co_await library->commitCompletedAsset(portable_media::importedCameraId(entry.cameraId),
                                                     entry.capturedAtUtc, reservation, MediaLibraryTrigger::manual,
                                                     entry.duration);
  } catch (...) {
    failure = std::current_exception();
  }
  // A commit can take effect and still report an error, so the library is asked for the reserved
  // id before giving up. An item found here is returned as a success; importEntries then compares
  // it with the entry.
  std::optional<MediaLibraryItem> committed;
  try {
    committed = co_await library->findById(reservation.id());
  } catch (...) {
  }
  if (committed) co_return *committed;
  try {
    co_await library->discardReservation(reservation);
  } catch (...) {
  }
  // Failures of the lookup or the discard are swallowed above, so the caller sees the first error.
  std::rethrow_exception(failure);
}

// Reduces whatever was thrown to one failure code, so no foreign exception type or text leaves the
// import. Cancellation must be caught before this is called, or it would come out as importFailed.
Failure sanitize(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const LocalMediaLibraryPortableArchiveException &error) {
    return error.failure();
  } catch (const PortableEncryptedMediaArchiveException &) {
    return Failure::archiveOperationFailed;
  } catch (const MediaLibraryException &error) {
    return error.failure() == MediaLibraryFailureCode::capacityExceeded ? Failure::destinationFull
                                                                        : Failure::importFailed;
  } catch (...) {
    return Failure::importFailed;
  }
}

// Owned by importArchive and filled by importEntries, so the counts and the open leases outlive an
// exception thrown halfway through the entries.
struct ImportRun {
  LocalMediaLibraryPortableImportResult counts;
  std::vector<std::unique_ptr<LocalMediaItemReadLease>> held;
};

QCoro::Task<> importEntries(LocalMediaLibrary *library, const PortableArchiveExtraction &extraction, ImportRun &run,
                            PortableArchiveControlHandle control) {
  const QList<PortableMediaMetadata> entries = readAndValidateMetadata(extraction);
  PortableArchiveProgress progress{PortableArchivePhase::importing, 0, entries.size(), 0, 0};
  for (const PortableMediaMetadata &entry : entries) progress.bytesTotal += entry.byteLength;
  // First chance to stop: the document has been accepted, but the library has not been touched.
  co_await PortableArchiveOperationControl::checkpoint(control, progress);
  QHash<QString, QList<MediaLibraryItem>> index;
  for (const MediaLibraryItem &item : co_await library->listItems()) {
    index[duplicateKey(item.byteLength(), item.sha256Digest())].append(item);
  }
  for (const PortableMediaMetadata &entry : entries) {
    const QString key = duplicateKey(entry.byteLength, entry.sha256);
    const QString extracted = staging::fileBelow(extraction.directory, entry.assetPath);
    // A key missing from the index yields an empty candidate list and therefore a null lease,
    // which leads to the commit branch.
    std::unique_ptr<LocalMediaItemReadLease> lease = co_await verifiedDuplicateLease(library, entry, index.value(key));
    if (lease) {
      // The lease stays open until the import ends, so the item that justified the skip is held
      // for the rest of the run.
      run.held.push_back(std::move(lease));
      ++run.counts.skippedCount;
    } else {
      const MediaLibraryItem committed = co_await commitEntry(library, entry, extracted);
      // Counted before the check below: the item is already in the library, so a failure report
      // must include it.
      ++run.counts.importedCount;
      if (!isExactEncryptedDuplicate(committed, entry, false)) refuse(Failure::importFailed);
      // Lets later entries match items from this same run. Two entries alike in all compared
      // fields give one import and one skip.
      index[key].append(committed);
    }
    // The decrypted copy has served: the library holds the item (or a verified duplicate of it), so
    // the plaintext goes now rather than with the whole extraction once every entry is in.
    staging::deleteRegularFileBestEffort(extracted);
    ++progress.itemsDone;
    progress.bytesDone += entry.byteLength;
    // Stopping here does not undo earlier commits; the cancellation carries the counts reached so
    // far.
    co_await PortableArchiveOperationControl::checkpoint(control, progress);
  }
}

}  // namespace

bool isExactEncryptedDuplicate(const MediaLibraryItem &item, const PortableMediaMetadata &entry,
                               bool allowUnmarkedSource) {
  // Two origins are accepted. An imported item has the derived camera id and the manual trigger;
  // an unmarked one has the entry's own camera id and trigger, as when an archive is brought back
  // into the library it was exported from.
  const bool imported = item.trigger() == MediaLibraryTrigger::manual &&
                        item.cameraId() == portable_media::importedCameraId(entry.cameraId);
  const bool unmarked = allowUnmarkedSource && item.trigger() == entry.trigger && item.cameraId() == entry.cameraId;
  if (!(imported || unmarked)) return false;
  if (item.storageProtection() == MediaStorageProtection::legacyPlaintext || item.kind() != entry.kind) return false;
  if (toMillis(item.capturedAtUtc()) != toMillis(entry.capturedAtUtc)) return false;
  std::optional<std::chrono::milliseconds> duration;
  // Entries hold whole milliseconds, so the item's duration is cut the same way before comparing:
  // 1500.9 ms becomes 1500 ms. Two absent durations are equal, an absent and a present one are
  // not.
  if (item.duration()) duration = std::chrono::duration_cast<std::chrono::milliseconds>(*item.duration());
  return item.originalExtension() == entry.extension && item.byteLength() == entry.byteLength &&
         item.sha256Digest() == entry.sha256 && duration == entry.duration;
}

QCoro::Task<LocalMediaLibraryPortableImportResult> importArchive(LocalMediaLibrary *library,
                                                                 const PortableEncryptedMediaArchive &archive,
                                                                 QString stagingRoot, QString archivePath,
                                                                 QString passphrase,
                                                                 PortableArchiveControlHandle control) {
  // Failures are recorded instead of thrown on, because the cleanup below has to await and must
  // run on every outcome.
  ImportRun run;
  std::optional<PortableArchiveExtraction> extraction;
  std::optional<staging::OwnedTempDirectory> adopted;
  std::optional<Failure> failure;
  bool cancelled = false;
  try {
    extraction = co_await archive.extract(archivePath, stagingRoot, passphrase, control);
    try {
      adopted = staging::adoptExtraction(extraction->directory, stagingRoot);
    } catch (const LocalMediaLibraryPortableArchiveException &) {
      throw;
    } catch (...) {
      refuse(Failure::stagingUnavailable);
    }
    co_await importEntries(library, *extraction, run, control);
  } catch (const PortableArchiveCancelledException &) {
    cancelled = true;
  } catch (...) {
    failure = sanitize(std::current_exception());
  }
  bool cleanupFailed = false;
  if (extraction) {
    try {
      // A directory that is no longer the adopted direct child of the staging root is left alone
      // and reported, since releasing it could remove something else.
      if (adopted && !staging::isOwnedDirectChild(*adopted)) cleanupFailed = true;
      if (!cleanupFailed && !co_await archive.releaseExtraction(*extraction, stagingRoot)) cleanupFailed = true;
    } catch (...) {
      cleanupFailed = true;
    }
  }
  bool leaseFailed = false;
  // Each lease is popped whether or not its close succeeded, so one failure neither stops the
  // others from being closed nor keeps the loop running.
  while (!run.held.empty()) {
    try {
      co_await run.held.back()->close();
    } catch (...) {
      leaseFailed = true;
    }
    run.held.pop_back();
  }
  const auto raise = [&run](Failure f) {
    throw LocalMediaLibraryPortableArchiveException(f, run.counts.importedCount, run.counts.skippedCount);
  };
  // Only one outcome can be raised, and leftover staging ranks first. If the library was full and
  // the cleanup failed too, the caller gets stagingCleanupFailed, still with both counts.
  if (cleanupFailed) raise(Failure::stagingCleanupFailed);
  if (leaseFailed) raise(Failure::importFailed);
  if (failure) raise(*failure);
  if (cancelled) throw PortableArchiveCancelledException(run.counts.importedCount, run.counts.skippedCount);
  co_return run.counts;
}

}  // namespace qf::portable_archive_service_detail
