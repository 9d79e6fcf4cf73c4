/*
 * Exports library items into one encrypted archive, estimates the size of such an export, and
 * passes imports on, with each public operation run through the service's queue. An export clears
 * leftovers, creates an owned temporary directory, stages the items there one by one in sorted id
 * order, adds a metadata document and has the archive writer encrypt the lot. The directory is
 * deleted before the outcome is reported, whether the export succeeded or not. Most errors are
 * folded into LocalMediaLibraryPortableArchiveException, while a cancelled export keeps its own
 * exception type.
 */
#include "storage/archive_service/local_media_library_portable_archive_service.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/resolved_media_asset.h"
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/private_file_permissions.h"
#include "security/crypto/sha256.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive_service/clip_source_reader.h"
#include "storage/archive_service/portable_media_metadata.h"
#include "storage/library/local_media_item_read_lease.h"
#include "storage/library/local_media_library.h"
#include "storage/staging/owned_staging.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace qf {

using Failure = LocalMediaLibraryPortableArchiveFailure;
using portable_media::PortableMediaMetadata;

// Each queued job holds this by shared pointer, so it lasts until the last job ends, even past the
// service object. The library is a plain pointer that nothing here keeps alive, so it must outlive
// those jobs.
struct LocalMediaLibraryPortableArchiveService::Shared {
  LocalMediaLibrary *library;
  PortableEncryptedMediaArchive archive;
};

namespace {

[[noreturn]] void fail(Failure failure) { throw LocalMediaLibraryPortableArchiveException(failure); }

// Writing through begin() detaches a QByteArray whose data is shared, so only the caller's own
// buffer is cleared and other copies keep their contents.
void zeroFill(QByteArray &bytes) {
  if (!bytes.isEmpty()) std::fill(bytes.begin(), bytes.end(), '\0');
}

// The metadata goes into the document; the source points the archive writer at the staged
// plaintext, with the same path, length and digest.
struct StagedExportEntry {
  PortableMediaMetadata metadata;
  PortableArchiveSourceEntry source;
};

// Sorting the ids fixes each item's index: "b", "a" gives a index 0 and b index 1. exportInto
// sorts the same way, so an estimate and an export number the items alike. One id absent from the
// listing fails the whole call.
QCoro::Task<QList<PortableMediaMetadata>> describeItems(LocalMediaLibrary *library, QStringList ids) {
  const QList<MediaLibraryItem> items = co_await library->listItems();
  QHash<QString, const MediaLibraryItem *> byId;
  // The map points into `items`, which must stay unchanged and alive until the loop below has
  // finished.
  for (const MediaLibraryItem &item : items) byId.insert(item.id(), &item);
  std::sort(ids.begin(), ids.end());
  QList<PortableMediaMetadata> described;
  for (qsizetype i = 0; i < ids.size(); ++i) {
    const auto found = byId.constFind(ids.at(i));
    if (found == byId.constEnd()) fail(Failure::sourceUnavailable);
    described.append(PortableMediaMetadata::fromItem(**found, i));
  }
  co_return described;
}

// Works from the library listing alone and reads no media. The metadata document is really
// encoded, because its size counts towards the archive.
QCoro::Task<LocalMediaLibraryPortableExportEstimate> estimate(
    std::shared_ptr<LocalMediaLibraryPortableArchiveService::Shared> s, QStringList ids) {
  portable_archive_service_detail::validateExportIds(ids);
  QList<PortableMediaMetadata> described;
  QByteArray document;
  try {
    described = co_await describeItems(s->library, ids);
    document = portable_media::encodeMetadataDocument(described);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    // The library's own failures (a listing that cannot be read) are the source's.
    fail(Failure::sourceUnavailable);
  }
  try {
    std::vector<PortableArchiveEntryMetadata> entries;
    for (const PortableMediaMetadata &m : described) entries.push_back({m.assetPath, m.byteLength, m.sha256});
    // The document comes last, as in exportInto, so the estimate covers the same sequence of
    // entries that an export writes.
    entries.push_back({QString::fromLatin1(portable_media::kMetadataPath), document.size(),
                       QString::fromLatin1(sha256(document).toHex())});
    const std::int64_t bytes = s->archive.estimateArchiveSize(entries).archiveByteLength;
    zeroFill(document);
    co_return LocalMediaLibraryPortableExportEstimate{bytes};
  } catch (const PortableEncryptedMediaArchiveException &) {
    zeroFill(document);
    fail(Failure::archiveOperationFailed);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    zeroFill(document);
    throw;
  } catch (...) {
    zeroFill(document);
    fail(Failure::sourceUnavailable);
  }
}

// Reads one item back through the library's verified path into the staging directory.
QCoro::Task<StagedExportEntry> stageItem(LocalMediaLibrary *library, QString id, qsizetype index, QString directory) {
  // Taken outside the try block: if it fails there is nothing to give back yet. An exception from
  // here reaches exportItems, which translates it.
  std::unique_ptr<LocalMediaItemReadLease> lease = co_await library->acquireReadLease(id);
  std::unique_ptr<ResolvedMediaAsset> resolved;
  // A catch handler cannot contain co_await, so the first failure is stored here and rethrown once
  // the asset and the lease have been given back.
  std::exception_ptr failure;
  std::optional<StagedExportEntry> staged;
  try {
    const MediaLibraryItem &item = lease->item();
    const PortableMediaMetadata metadata = PortableMediaMetadata::fromItem(item, index);
    const QString target = staging::fileBelow(directory, metadata.assetPath);
    resolved = co_await library->resolveAssetById(id);
    // The metadata was built from the leased item, so the resolved asset must describe exactly the
    // same one, or the document and the bytes could disagree.
    if (!(resolved->item() == item)) fail(Failure::sourceUnavailable);
    if (const auto *snapshot = dynamic_cast<const ResolvedSnapshotAsset *>(resolved.get())) {
      const QByteArray &bytes = snapshot->bytes();
      // Snapshot bytes are already in memory and are checked against the item before a file is
      // made. Clips are streamed instead and checked as they are staged.
      if (bytes.size() != item.byteLength() || QString::fromLatin1(sha256(bytes).toHex()) != item.sha256Digest()) {
        fail(Failure::sourceIntegrityFailed);
      }
      co_await staging::writeNewVerifiedBytes(target, bytes, item.sha256Digest());
    } else if (const auto *clip = dynamic_cast<const ResolvedClipAsset *>(resolved.get())) {
      co_await portable_archive_service_detail::stageClipSource(clip->uri(), target, item.byteLength(),
                                                                item.sha256Digest());
    } else {
      fail(Failure::sourceUnavailable);
    }
    staged.emplace(StagedExportEntry{
        metadata, PortableArchiveSourceEntry(target, metadata.assetPath, metadata.byteLength, metadata.sha256)});
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Given back in reverse order of acquisition, the asset before the lease. An error in either
    // step fails the export, but never replaces an earlier failure.
    if (resolved) co_await resolved->release();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    co_await lease->close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const LocalMediaLibraryPortableArchiveException &) {
      throw;
    } catch (...) {
      fail(Failure::sourceUnavailable);
    }
  }
  // With no failure stored, the emplace above has run, so the optional holds a value.
  co_return std::move(*staged);
}

// The writer reports after every entry it has finished with. The staged plaintext of each finished
// entry goes then, rather than with the whole staging directory once the archive is published. The
// writer counts the metadata document as one more entry; the person counts items.
PortableArchiveControlHandle encryptingControl(const PortableArchiveControlHandle &outer, std::int64_t items,
                                               std::int64_t bytes, QStringList staged) {
  // Counts the files already deleted. It is shared because the callback may be copied, and each
  // copy has to continue from the same position.
  auto removed = std::make_shared<qsizetype>(0);
  return std::make_shared<PortableArchiveOperationControl>(
      [outer, items, bytes, staged = std::move(staged), removed](const PortableArchiveProgress &entries) {
        // Deletes only what finished since the last report: if itemsDone goes from 1 to 3, files 1
        // and 2 go now, as file 0 went before. This runs even when no outer control was given.
        for (; *removed < std::min<qsizetype>(entries.itemsDone, staged.size()); ++*removed) {
          staging::deleteRegularFileBestEffort(staged.at(*removed));
        }
        if (!outer) return;
        // With 3 items the writer handles 4 entries, so its final report of 4 is shown as 3 of 3.
        // Bytes are capped likewise, because the document's bytes are not in the total.
        outer->report(PortableArchiveProgress{PortableArchivePhase::encrypting, std::min(entries.itemsDone, items),
                                              items, std::min(entries.bytesDone, bytes), bytes});
      },
      outer);
}

QCoro::Task<LocalMediaLibraryPortableExportResult> exportInto(
    std::shared_ptr<LocalMediaLibraryPortableArchiveService::Shared> s, QString destination, QStringList ids,
    QString passphrase, QString directory, PortableArchiveControlHandle control) {
  const QString assets = directory + QStringLiteral("/assets");
  try {
    // The folder is made and its permissions set before any plaintext is staged.
    createLocalDirectory(assets);
    requirePrivateFilePermissions(assets, true);
  } catch (...) {
    fail(Failure::stagingUnavailable);
  }
  if (archive_io::pathType(assets) != archive_io::PathType::directory) fail(Failure::stagingUnavailable);
  // Must match the sort in describeItems, since the index passed to stageItem becomes part of the
  // item's metadata.
  std::sort(ids.begin(), ids.end());
  QList<PortableMediaMetadata> described;
  std::vector<PortableArchiveSourceEntry> sources;
  PortableArchiveProgress progress{PortableArchivePhase::preparing, 0, ids.size(), 0, 0};
  if (control) {
    // Only progress reports need the byte total, so the extra listing is skipped when there is no
    // control.
    for (const PortableMediaMetadata &m : co_await describeItems(s->library, ids)) progress.bytesTotal += m.byteLength;
  }
  co_await PortableArchiveOperationControl::checkpoint(control, progress);
  for (qsizetype i = 0; i < ids.size(); ++i) {
    // One item at a time, so only one read lease is held at any moment.
    StagedExportEntry staged = co_await stageItem(s->library, ids.at(i), i, directory);
    described.append(staged.metadata);
    sources.push_back(staged.source);
    ++progress.itemsDone;
    progress.bytesDone += staged.metadata.byteLength;
    co_await PortableArchiveOperationControl::checkpoint(control, progress);
  }
  // Built from the metadata of the items as staged rather than from the earlier listing, so it
  // describes the files that go into the archive.
  QByteArray document = portable_media::encodeMetadataDocument(described);
  const QString digest = QString::fromLatin1(sha256(document).toHex());
  const QString documentFile = staging::fileBelow(directory, QString::fromLatin1(portable_media::kMetadataPath));
  const std::int64_t documentLength = document.size();
  co_await staging::writeNewVerifiedBytes(documentFile, document, digest);
  // Cleared only after the awaited write, which still needs the contents; the length and digest
  // were taken beforehand.
  zeroFill(document);
  // Has to stay the last source: encryptingControl caps its counts on the basis that the entries
  // before it are the items.
  sources.emplace_back(documentFile, QString::fromLatin1(portable_media::kMetadataPath), documentLength, digest);
  // The file names are collected before `sources` is moved into the writer.
  QStringList staged;
  for (const PortableArchiveSourceEntry &source : sources) staged.append(source.file());
  PortableArchiveExportResult written;
  try {
    // By now progress.bytesDone is the sum of all staged item lengths without the document, which
    // makes it the byte total for the encrypting phase.
    written = co_await s->archive.create(destination, std::move(sources), passphrase,
                                         encryptingControl(control, ids.size(), progress.bytesDone, staged));
  } catch (const PortableEncryptedMediaArchiveException &) {
    fail(Failure::archiveOperationFailed);
  }
  // One entry for each item plus the document, so 3 ids must give 4 entries.
  if (written.entryCount != ids.size() + 1) fail(Failure::archiveOperationFailed);
  co_return LocalMediaLibraryPortableExportResult{ids.size(), written.archiveByteLength};
}

// Removes the archive's own interrupted transactions and then abandoned export staging
// directories, and returns the sum. If the second step throws, the first count is lost and the
// call fails as a whole.
QCoro::Task<int> scavenge(std::shared_ptr<LocalMediaLibraryPortableArchiveService::Shared> s, QString stagingRoot) {
  try {
    const int transactions = co_await s->archive.scavengeInterruptedTransactions(stagingRoot);
    const int staged = co_await staging::scavengeInterruptedExportStaging(stagingRoot);
    co_return transactions + staged;
  } catch (...) {
    fail(Failure::stagingCleanupFailed);
  }
}

// What killed runs left in the staging root goes before a run adds its own, so that their plaintext
// does not outlive a later run; runs still going hold theirs. A leftover that cannot go now stays for
// the next run or start and never stops this one.
QCoro::Task<> removeLeftoversBeforeRun(std::shared_ptr<LocalMediaLibraryPortableArchiveService::Shared> s,
                                       QString stagingRoot) {
  try {
    (void)co_await scavenge(std::move(s), std::move(stagingRoot));
  } catch (const LocalMediaLibraryPortableArchiveException &) {
  }
}

QCoro::Task<LocalMediaLibraryPortableExportResult> exportItems(
    std::shared_ptr<LocalMediaLibraryPortableArchiveService::Shared> s, QString stagingRoot, QString destination,
    QStringList ids, QString passphrase, PortableArchiveControlHandle control) {
  // Checked before the staging root is touched, so a bad list of ids has no effect on disk.
  portable_archive_service_detail::validateExportIds(ids);
  co_await removeLeftoversBeforeRun(s, stagingRoot);
  staging::OwnedTempDirectory owned;
  try {
    owned = co_await staging::createOwnedTempDirectory(stagingRoot);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    fail(Failure::stagingUnavailable);
  }
  // The outcome is held back until the temporary directory has been dealt with, so plaintext is
  // removed on failure and cancellation too.
  std::exception_ptr failure;
  LocalMediaLibraryPortableExportResult result;
  try {
    result = co_await exportInto(s, destination, ids, passphrase, owned.directory, control);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    failure = std::current_exception();
  } catch (const PortableArchiveCancelledException &) {
    // Passed on unchanged, so that a caller can tell a cancelled export from a failed one.
    failure = std::current_exception();
  } catch (...) {
    failure = std::make_exception_ptr(LocalMediaLibraryPortableArchiveException(Failure::sourceUnavailable));
  }
  // A failed deletion never hides an earlier failure. After a successful export the result still
  // stands if the directory is recognisably owned; if it is not, or the check itself throws, the
  // call ends with stagingCleanupFailed.
  if (!staging::deleteOwnedTempDirectory(owned) && !failure) {
    bool stillOwned = false;
    try {
      stillOwned = staging::isOwnedDirectChild(owned);
    } catch (...) {
    }
    if (!stillOwned) fail(Failure::stagingCleanupFailed);
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<LocalMediaLibraryPortableImportResult> importArchive(
    std::shared_ptr<LocalMediaLibraryPortableArchiveService::Shared> s, QString stagingRoot, QString archive,
    QString passphrase, PortableArchiveControlHandle control) {
  co_await removeLeftoversBeforeRun(s, stagingRoot);
  // The import itself happens in the detail function of the same name, which receives the library
  // and archive from the shared state.
  co_return co_await portable_archive_service_detail::importArchive(s->library, s->archive, stagingRoot, archive,
                                                                    passphrase, control);
}

}  // namespace

namespace portable_archive_service_detail {

// Accepts 1 to kMaxItems valid ids without repeats; a list with the same id twice fails at the
// second one. Both estimate and exportItems call it first, so later steps can rely on distinct
// ids.
void validateExportIds(const QStringList &ids) {
  if (ids.isEmpty() || ids.size() > portable_media::kMaxItems) fail(Failure::invalidInput);
  QSet<QString> seen;
  for (const QString &id : ids) {
    if (!MediaLibraryConstraints::isValidId(id) || seen.contains(id)) fail(Failure::invalidInput);
    seen.insert(id);
  }
}

}  // namespace portable_archive_service_detail

// Uses the default archive, with the product's key derivation parameters; the other constructor
// takes a configured one.
LocalMediaLibraryPortableArchiveService::LocalMediaLibraryPortableArchiveService(LocalMediaLibrary *library)
    : LocalMediaLibraryPortableArchiveService(library, PortableEncryptedMediaArchive()) {}

LocalMediaLibraryPortableArchiveService::LocalMediaLibraryPortableArchiveService(LocalMediaLibrary *library,
                                                                                 PortableEncryptedMediaArchive archive)
    : shared_(std::make_shared<Shared>(Shared{library, std::move(archive)})) {}

LocalMediaLibraryPortableArchiveService::~LocalMediaLibraryPortableArchiveService() = default;

QCoro::Task<LocalMediaLibraryPortableExportEstimate> LocalMediaLibraryPortableArchiveService::estimateExportItems(
    QStringList ids) {
  auto s = shared_;
  // The lambda is not a coroutine itself. It passes its captures by value to one, whose frame then
  // owns them, so nothing refers back to the lambda after it returns.
  return queue_.run([s, ids = std::move(ids)] { return estimate(s, ids); });
}

QCoro::Task<LocalMediaLibraryPortableExportResult> LocalMediaLibraryPortableArchiveService::exportItems(
    QString stagingRoot, QString destination, QStringList ids, QString passphrase,
    PortableArchiveControlHandle control) {
  auto s = shared_;
  // The qf:: prefix is required, because inside this member the bare name would find the member
  // function and not the free coroutine.
  return queue_.run([s, stagingRoot = std::move(stagingRoot), destination = std::move(destination),
                     ids = std::move(ids), passphrase = std::move(passphrase),
                     control] { return qf::exportItems(s, stagingRoot, destination, ids, passphrase, control); });
}

QCoro::Task<LocalMediaLibraryPortableImportResult> LocalMediaLibraryPortableArchiveService::importArchive(
    QString stagingRoot, QString archive, QString passphrase, PortableArchiveControlHandle control) {
  auto s = shared_;
  return queue_.run([s, stagingRoot = std::move(stagingRoot), archive = std::move(archive),
                     passphrase = std::move(passphrase),
                     control] { return qf::importArchive(s, stagingRoot, archive, passphrase, control); });
}

QCoro::Task<int> LocalMediaLibraryPortableArchiveService::scavengeInterruptedTransactions(QString stagingRoot) {
  auto s = shared_;
  // Goes through the same queue as exports and imports. Unlike the clean-up before a run, which
  // ignores failures, this call reports them as stagingCleanupFailed.
  return queue_.run([s, stagingRoot = std::move(stagingRoot)] { return scavenge(s, stagingRoot); });
}

}  // namespace qf
