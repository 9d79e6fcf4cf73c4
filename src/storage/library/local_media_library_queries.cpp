// The library's queries, deletion, resolution into readable form, read leases and the orphan
// purge. Each public operation queues a private body; each body starts with the validated read.
#include "storage/library/local_media_library.h"

#include "core/constant_time_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/crypto/sha256.h"
#include "storage/library/media_library_bindings.h"
#include "storage/library/media_orphan_scan.h"

#include <algorithm>

namespace qf {

namespace {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
namespace records = media_records;

// Called by the public methods before they queue, so a malformed id fails with invalidInput
// without reaching the manifest. The queued bodies do not repeat the check and rely on it.
void validateId(const QString &id) {
  if (!C::isValidId(id)) throwMediaLibraryFailure(Code::invalidInput);
}

// The comparison is strict: a capture time exactly at the tolerance still counts as plausible.
bool hasImplausibleFutureCapture(const MediaLibraryItem &item, const QDateTime &now) {
  return item.capturedAtUtc() > now.addSecs(LocalMediaLibrary::kFutureCaptureTolerance.count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queries

QCoro::Task<QList<MediaLibraryItem>> LocalMediaLibrary::listItems() {
  auto operation = [this]() { return listQueued(); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<QList<MediaLibraryItem>> LocalMediaLibrary::listQueued() {
  auto reading = readItems();
  QList<MediaLibraryItem> items = co_await reading;
  // The clock is read once for the whole sort. With a fresh reading per comparison an item could
  // change group midway, and the comparator would no longer give a consistent order.
  const QDateTime now = validatedClockNow();
  // Newest first; a capture time implausibly far ahead sorts last.
  std::stable_sort(items.begin(), items.end(), [&now](const MediaLibraryItem &a, const MediaLibraryItem &b) {
    const bool futureA = hasImplausibleFutureCapture(a, now);
    const bool futureB = hasImplausibleFutureCapture(b, now);
    // When just one of the two is in the future group, the other goes first: futureA false and
    // futureB true returns true, so a precedes b. Two items of the same group fall through to
    // capture time.
    if (futureA != futureB) return futureB;
    if (a.capturedAtUtc() != b.capturedAtUtc()) return a.capturedAtUtc() > b.capturedAtUtc();
    // Equal capture times are settled by descending id, so the order does not depend on the order
    // of the manifest rows.
    return a.id() > b.id();
  });
  co_return items;
}

QCoro::Task<std::optional<MediaLibraryItem>> LocalMediaLibrary::findById(QString id) {
  validateId(id);
  // The lambda keeps its own copy of the id, and the queued body takes it by value, so the text
  // outlives both the lambda and each suspension.
  auto operation = [this, id]() { return findQueued(id); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<std::optional<MediaLibraryItem>> LocalMediaLibrary::findQueued(QString id) {
  auto reading = readItems();
  const QList<MediaLibraryItem> rows = co_await reading;
  const qsizetype at = records::indexOfId(rows, id);
  if (at < 0) co_return std::nullopt;
  co_return rows[at];
}

// ---------------------------------------------------------------------------------------------
// Deletion

QCoro::Task<MediaDeletionResult> LocalMediaLibrary::deleteById(QString id) {
  validateId(id);
  auto operation = [this, id]() { return deleteQueued(id); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<MediaDeletionResult> LocalMediaLibrary::deleteQueued(QString id) {
  auto reading = readItems();
  const QList<MediaLibraryItem> rows = co_await reading;
  QList<MediaLibraryItem> selected;
  const qsizetype at = records::indexOfId(rows, id);
  // An unknown id leaves the selection empty. deleteSelected then returns an untouched result
  // instead of failing, unlike resolving or leasing, which throw assetMissing.
  if (at >= 0) selected.append(rows[at]);
  auto deleting = deleteSelected(rows, selected);
  co_return co_await deleting;
}

// Expects selected to be drawn from all, because the new manifest is all minus the items deleted
// here. Leased items and those in captureJournalIds are skipped and counted as protected, not
// reported as errors.
QCoro::Task<MediaDeletionResult> LocalMediaLibrary::deleteSelected(QList<MediaLibraryItem> all,
                                                                   QList<MediaLibraryItem> selected) {
  MediaDeletionResult result;
  QList<MediaLibraryItem> remaining;
  for (const MediaLibraryItem &item : selected) {
    if (readLeases_.isLeased(item.id()) || state_.captureJournalIds.contains(item.id())) {
      ++result.protectedItems;
    } else {
      remaining.append(item);
    }
  }
  // Leaves before the journal is read or the manifest rewritten when there is nothing left to
  // delete.
  if (remaining.isEmpty()) co_return result;
  QSet<QString> deleting;
  for (const MediaLibraryItem &item : remaining) deleting.insert(item.id());
  auto readingJournal = manifest_.readProtectionJournal();
  const auto journal = co_await readingJournal;
  bool journalRemoved = false;
  if (journal && deleting.contains(journal->item().id())) {
    // Checked while the journal still exists; if this throws, neither the journal, the manifest
    // nor a media file has been touched.
    records::requireProtectionJournalBinding(all, journal, false);
    // The journal goes before the manifest. In the reverse order, a crash in between would leave a
    // journal naming an item that the manifest no longer holds.
    auto deletingJournal = transactions_.deleteRecoveryFile(records::kProtectionJournalPath);
    co_await deletingJournal;
    state_.deferredProtectionJournalIds.remove(journal->item().id());
    journalRemoved = true;
  }
  QList<MediaLibraryItem> kept;
  // Built from all rather than from the selection, so protected items stay in the manifest.
  for (const MediaLibraryItem &item : all) {
    if (!deleting.contains(item.id())) kept.append(item);
  }
  // The manifest goes first: after a crash the remaining files are orphans a later scan removes.
  auto writing = manifest_.writeManifest(kept);
  co_await writing;
  QStringList paths;
  for (const MediaLibraryItem &item : remaining) paths.append(QStringLiteral("media/") + item.fileName());
  // A removed journal also names working files of its item, and with the journal gone this call is
  // the last to know them from it. For id X and extension jpg the partial file is
  // staging/X.jpg.part.
  if (journalRemoved) {
    paths << journal->sourceRelativePath()
          << QStringLiteral("staging/") + journal->item().id() + QLatin1Char('.') +
                 journal->item().originalExtension() + QStringLiteral(".part")
          << journal->encryptedStagingRelativePath() << journal->encryptedRelativePath();
  }
  // A journal path can equal the item's own media path. Trying each path once means one path adds
  // at most one to the residual count.
  QStringList once;
  for (const QString &path : paths) {
    if (!once.contains(path)) once.append(path);
  }
  for (const QString &path : once) {
    try {
      auto deletingFile = fileSystem_->deleteFile(path);
      co_await deletingFile;
    } catch (...) {
      // The manifest has already dropped the items, so a failed file deletion is counted and the
      // loop goes on. The count is per file: one item with a journal has up to five paths, so
      // deletedItems can be 1 while residualAssetFiles is 5.
      ++result.residualAssetFiles;
    }
  }
  result.deletedItems = remaining.size();
  // The sum comes from the item records, so it includes items whose files ended up in the residual
  // count.
  for (const MediaLibraryItem &item : remaining) result.deletedBytes += item.storedByteLength();
  co_return result;
}

// ---------------------------------------------------------------------------------------------
// Resolution

QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> LocalMediaLibrary::resolveAssetById(QString id) {
  validateId(id);
  auto operation = [this, id]() { return resolveQueued(id); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> LocalMediaLibrary::resolveQueued(QString id) {
  auto reading = readItems();
  const QList<MediaLibraryItem> rows = co_await reading;
  const qsizetype at = records::indexOfId(rows, id);
  if (at < 0) throwMediaLibraryFailure(Code::assetMissing);
  const MediaLibraryItem item = rows[at];
  // A clip is served for a while after this returns: it is pinned first.
  const bool leased = item.kind() == MediaLibraryKind::clip;
  if (leased) readLeases_.take(id);
  try {
    auto resolving = resolveVerifiedAsset(item);
    std::unique_ptr<ResolvedMediaAsset> asset = co_await resolving;
    if (!leased) co_return asset;
    auto holding = readLeases_.holdResolvedClip(std::move(asset), item);
    co_return co_await holding;
  } catch (...) {
    // Covers a failure in resolving as well as in holdResolvedClip, so a failed call does not
    // leave the clip pinned against deletion. C++ forbids co_await inside a handler, so giving
    // back has to be a plain call.
    if (leased) readLeases_.giveBackInCurrentOperation(id);
    throw;
  }
}

QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> LocalMediaLibrary::resolveVerifiedAsset(MediaLibraryItem item) {
  // Legacy items skip the error mapping below: what the file system throws for them reaches the
  // caller unchanged.
  if (records::isLegacy(item)) {
    auto resolving = resolvePlaintextAsset(item);
    co_return co_await resolving;
  }
  // Tested before the protector is called, so an oversized snapshot is refused without being
  // opened. A length equal to the limit passes, and clips have no limit here.
  if (item.kind() == MediaLibraryKind::snapshot && item.byteLength() > kMaxSnapshotBytes)
    throwMediaLibraryFailure(Code::assetTooLarge);
  try {
    auto resolving = assetProtector_->resolveProtectedAsset(item);
    co_return co_await resolving;
  } catch (const MediaLibraryException &e) {
    const Code code = e.failureCode();
    // These four codes tell the caller something about the asset itself and pass unchanged. Other
    // failures become storageReadFailed; an invalidInput from the protector, for example, is
    // reported that way.
    if (code == Code::assetMissing || code == Code::assetTooLarge || code == Code::assetIntegrityFailed ||
        code == Code::unsupportedFormat) {
      throw;
    }
    throwMediaLibraryFailure(Code::storageReadFailed);
  } catch (...) {
    throwMediaLibraryFailure(Code::storageReadFailed);
  }
}

QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> LocalMediaLibrary::resolvePlaintextAsset(MediaLibraryItem item) {
  const QString path = QStringLiteral("media/") + item.fileName();
  auto lookup = fileSystem_->fileLength(path);
  const auto length = co_await lookup;
  // A file of the wrong length is treated like an absent one, before its content is read.
  if (!length || *length != item.byteLength()) throwMediaLibraryFailure(Code::assetMissing);
  if (item.kind() == MediaLibraryKind::snapshot) {
    if (item.byteLength() > kMaxSnapshotBytes) throwMediaLibraryFailure(Code::assetTooLarge);
    auto reading = fileSystem_->readBytesFile(path, item.byteLength());
    auto bytes = co_await reading;
    // The size is checked again because the file may have changed between the length lookup and
    // the read.
    if (!bytes || bytes->size() != item.byteLength()) {
      if (bytes) eraseBytes(*bytes);
      throwMediaLibraryFailure(Code::assetMissing);
    }
    const QString digest = QString::fromLatin1(sha256(*bytes).toHex());
    // An exact text comparison: toHex gives lowercase digits, so the recorded digest must be
    // lowercase too.
    if (digest != item.sha256Digest()) {
      eraseBytes(*bytes);
      throwMediaLibraryFailure(Code::assetIntegrityFailed);
    }
    // Building the asset can throw, so the working buffer is erased on both ways out.
    try {
      auto snapshot = std::make_unique<ResolvedSnapshotAsset>(*bytes, item);
      eraseBytes(*bytes);
      co_return snapshot;
    } catch (...) {
      eraseBytes(*bytes);
      throw;
    }
  }
  // Clips are hashed through the file system and handed over as a location, not as bytes. The file
  // must therefore stay in place after the check, which is why resolveQueued takes the lease
  // first.
  auto hashing = fileSystem_->computeSha256(path, item.byteLength());
  const auto digest = co_await hashing;
  if (!digest) throwMediaLibraryFailure(Code::assetMissing);
  if (*digest != item.sha256Digest()) throwMediaLibraryFailure(Code::assetIntegrityFailed);
  auto locating = fileSystem_->resolveFileUri(path);
  const auto uri = co_await locating;
  if (!uri || uri->scheme() != QLatin1String("file")) throwMediaLibraryFailure(Code::assetMissing);
  co_return std::make_unique<ResolvedClipAsset>(*uri, item);
}

// ---------------------------------------------------------------------------------------------
// Read leases

QCoro::Task<std::unique_ptr<LocalMediaItemReadLease>> LocalMediaLibrary::acquireReadLease(QString localMediaItemId) {
  validateId(localMediaItemId);
  auto operation = [this, localMediaItemId]() { return acquireReadLeaseQueued(localMediaItemId); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<std::unique_ptr<LocalMediaItemReadLease>> LocalMediaLibrary::acquireReadLeaseQueued(QString id) {
  auto reading = readItems();
  const QList<MediaLibraryItem> rows = co_await reading;
  const qsizetype at = records::indexOfId(rows, id);
  if (at < 0) throwMediaLibraryFailure(Code::assetMissing);
  // Lookup and grant share one queued operation with no suspension between them, so a queued
  // deletion cannot remove the row in the meantime. While the lease is held, deleteSelected counts
  // the item as protected.
  co_return readLeases_.grant(rows[at]);
}

// ---------------------------------------------------------------------------------------------
// Orphan purge

QCoro::Task<std::int64_t> LocalMediaLibrary::purgeOwnedOrphans() {
  auto operation = [this]() { return purgeQueued(); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<std::int64_t> LocalMediaLibrary::purgeQueued() {
  auto reading = readItems();
  const QList<MediaLibraryItem> rows = co_await reading;
  auto readingJournal = manifest_.readProtectionJournal();
  const auto journal = co_await readingJournal;
  auto listingMedia = fileSystem_->listFileNames(records::kMediaDirectory);
  const QStringList media = co_await listingMedia;
  auto listingStaging = fileSystem_->listFileNames(records::kStagingDirectory);
  const QStringList staging = co_await listingStaging;
  // Rows, journal and both listings are gathered before the first deletion, so a failed read ends
  // the purge with no file removed.
  const MediaOrphanScan scan = MediaOrphanScan::classify(media, staging, rows, journal, state_);
  auto deleting = deleteMediaOrphans(fileSystem_, scan);
  const MediaOrphanDeletion deleted = co_await deleting;
  // The caller gets the residual count, not the number of files deleted.
  co_return deleted.residual;
}

}  // namespace qf
