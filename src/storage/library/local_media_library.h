#pragma once
// The one media library of a device: the manifest of saved items under the media root, one file
// per item under "media/", and journals that let every multi-file change finish or roll back after
// a crash. Every operation runs alone on the library's serial queue and first re-reads and
// validates the manifest and journals from disk; nothing is cached. Keys, containers and
// decrypted bytes are reached only through the MediaAssetProtector; files only through the
// MediaLibraryFileSystem. Once quiesced the library refuses everything but read-lease releases.
// A thin owner of the queue and the quiesced state over its roles: the manifest reader, the
// protection transactions, the validated read, reconciliation and read leases. UI thread only.
// Failures: MediaLibraryException; a quiesced library: MediaLibraryQuiescedError.
#include "core/serial_operation_queue.h"
#include "domain/media/media_asset_reservation.h"
#include "domain/media/media_library_item.h"
#include "domain/media/resolved_media_asset.h"
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/local_media_item_read_lease.h"
#include "storage/library/media_asset_protector.h"
#include "storage/library/media_library_reconciliation.h"
#include "storage/library/media_library_results.h"
#include "storage/library/media_library_state.h"
#include "storage/library/media_library_validated_read.h"
#include "storage/library/media_manifest_reader.h"
#include "storage/library/media_protection_transactions.h"
#include "storage/library/media_read_leases.h"
#include "storage/library/media_retention_selection.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qf {

class MediaLibraryQuiescedError : public std::logic_error {
 public:
  MediaLibraryQuiescedError() : std::logic_error("The local media library is quiesced.") {}
};

class LocalMediaLibrary {
 public:
  using AfterCommitMaintenance = std::function<QCoro::Task<>(MediaLibraryItem committed)>;
  using IdGenerator = std::function<QString()>;
  using WallClock = std::function<QDateTime()>;

  static constexpr std::int64_t kMaxSnapshotBytes = 67'108'864;
  static constexpr std::chrono::seconds kFutureCaptureTolerance{300};

  // Reads nothing; the media context calls reconcile() before anything else.
  LocalMediaLibrary(MediaLibraryFileSystem *fileSystem, MediaAssetProtector *assetProtector,
                    AfterCommitMaintenance afterCommitMaintenance, IdGenerator idGenerator = {}, WallClock clock = {});
  ~LocalMediaLibrary();
  LocalMediaLibrary(const LocalMediaLibrary &) = delete;
  LocalMediaLibrary &operator=(const LocalMediaLibrary &) = delete;

  // Start-up: removes stray temporary records, finishes or undoes interrupted work, drops rows whose
  // files are gone, deletes owned files nothing refers to.
  QCoro::Task<MediaReconciliationResult> reconcile();

  // Reservations and staging.
  QCoro::Task<MediaAssetReservation> allocateAsset(QString extension, MediaLibraryKind kind);
  QCoro::Task<> publishStagedAsset(MediaAssetReservation reservation);
  QCoro::Task<> writeSnapshotBytesAtomically(MediaAssetReservation reservation, QByteArray bytes);
  QCoro::Task<> stageVerifiedExternalAsset(std::int64_t expectedLength, QString expectedSha256,
                                           MediaAssetReservation reservation, QString sourcePath);

  // Commit of a published capture as an encrypted item, and the discard of a reservation. A commit
  // that fails with a storage or capacity failure discards its reservation at once (plaintext,
  // partial container and journal) before it reports the failure.
  QCoro::Task<MediaLibraryItem> commitCompletedAsset(QString cameraId, QDateTime capturedAtUtc,
                                                     MediaAssetReservation reservation, MediaLibraryTrigger trigger,
                                                     std::optional<std::chrono::milliseconds> duration = std::nullopt);
  QCoro::Task<> discardReservation(MediaAssetReservation reservation);

  // Queries, deletion and read leases.
  QCoro::Task<QList<MediaLibraryItem>> listItems();
  QCoro::Task<std::optional<MediaLibraryItem>> findById(QString id);
  QCoro::Task<MediaDeletionResult> deleteById(QString id);
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveAssetById(QString id);
  QCoro::Task<std::unique_ptr<LocalMediaItemReadLease>> acquireReadLease(QString localMediaItemId);
  // The number of owned orphan files whose deletion failed.
  QCoro::Task<std::int64_t> purgeOwnedOrphans();

  // Retention: what a policy would delete (nothing changes), its enforcement, and the trimming of
  // one camera's rolling history before and after each segment. Items being read, committed or
  // captured, and the preserved item, are never deleted but count towards the limits.
  QCoro::Task<MediaRetentionSelection> previewRetention(MediaRetentionPolicy policy, QDateTime nowUtc);
  // MediaRetentionPreviewStaleException when expected ids are given and the selection differs.
  QCoro::Task<MediaDeletionResult> enforceRetention(MediaRetentionPolicy policy,
                                                    MediaRetentionEnforcementOptions options = {});
  QCoro::Task<ScopedMediaRetentionResult> prepareScopedRetentionCapacity(QString cameraId, std::int64_t maximumSegments,
                                                                         std::int64_t maximumTotalBytes,
                                                                         std::int64_t prospectiveStoredBytes);
  QCoro::Task<ScopedMediaRetentionResult> enforceScopedRetention(QString cameraId, std::int64_t maximumSegments,
                                                                 std::int64_t maximumTotalBytes,
                                                                 QString committedItemId);

  // Refuses new work for good and waits for queued work and after-commit maintenance; every
  // call returns the first call's result.
  QCoro::Task<> quiesce();

  // Open read leases of an item (0 when none).
  int readLeaseCount(const QString &id) const { return readLeases_.count(id); }

 private:
  struct Core;

  // Queues an operation; refused once quiesced (read leases go back through their own path).
  template <typename Operation>
  auto serialize(Operation operation) -> decltype(operation());

  QDateTime validatedClockNow() const;

  // The queued bodies of the public operations.
  QCoro::Task<MediaAssetReservation> allocateQueued(QString extension, MediaLibraryKind kind);
  QCoro::Task<> publishQueued(MediaAssetReservation reservation);
  QCoro::Task<> writeSnapshotQueued(MediaAssetReservation reservation, QByteArray bytes);
  QCoro::Task<> stageExternalQueued(std::int64_t expectedLength, QString expectedSha256,
                                    MediaAssetReservation reservation, QString sourcePath);
  QCoro::Task<MediaLibraryItem> commitQueued(QString cameraId, QDateTime capturedAtUtc,
                                             MediaAssetReservation reservation, MediaLibraryTrigger trigger,
                                             std::optional<std::chrono::milliseconds> duration);
  QCoro::Task<> discardQueued(MediaAssetReservation reservation);
  QCoro::Task<QList<MediaLibraryItem>> listQueued();
  QCoro::Task<std::optional<MediaLibraryItem>> findQueued(QString id);
  QCoro::Task<MediaDeletionResult> deleteQueued(QString id);
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveQueued(QString id);
  QCoro::Task<std::unique_ptr<LocalMediaItemReadLease>> acquireReadLeaseQueued(QString id);
  QCoro::Task<std::int64_t> purgeQueued();
  QCoro::Task<MediaRetentionSelection> previewRetentionQueued(MediaRetentionPolicy policy, QDateTime nowUtc);
  QCoro::Task<MediaDeletionResult> enforceRetentionQueued(MediaRetentionPolicy policy,
                                                          MediaRetentionEnforcementOptions options);
  QCoro::Task<ScopedMediaRetentionResult> scopedCapacityQueued(QString cameraId, std::int64_t maximumSegments,
                                                               std::int64_t maximumTotalBytes,
                                                               std::int64_t prospectiveStoredBytes);
  QCoro::Task<ScopedMediaRetentionResult> scopedEnforcementQueued(QString cameraId, std::int64_t maximumSegments,
                                                                  std::int64_t maximumTotalBytes,
                                                                  QString committedItemId);
  // Committing, capture-journal and leased ids, and `preserved` when given.
  QSet<QString> retentionProtectedIds(const QList<MediaLibraryItem> &items,
                                      const std::optional<QString> &preserved) const;

  // The validated read of every operation, with default options or a pending reservation.
  QCoro::Task<QList<MediaLibraryItem>> readItems(std::optional<MediaAssetReservation> pending = std::nullopt);
  // Deletes the selected rows that no lease or capture protects, manifest first.
  QCoro::Task<MediaDeletionResult> deleteSelected(QList<MediaLibraryItem> all, QList<MediaLibraryItem> selected);
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveVerifiedAsset(MediaLibraryItem item);
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolvePlaintextAsset(MediaLibraryItem item);
  // The after-commit maintenance, tracked so that quiesce waits for it.
  static QCoro::Task<> runMaintenance(std::shared_ptr<Core> core, AfterCommitMaintenance maintenance,
                                      MediaLibraryItem committed);
  QCoro::Task<> drainForQuiesce();

  MediaLibraryFileSystem *fileSystem_;
  MediaAssetProtector *assetProtector_;
  AfterCommitMaintenance afterCommitMaintenance_;
  IdGenerator idGenerator_;
  WallClock clock_;
  MediaLibraryState state_;
  SerialOperationQueue operationQueue_;
  MediaManifestReader manifest_;
  MediaProtectionTransactions transactions_;
  MediaLibraryValidatedRead validatedRead_;
  MediaLibraryReconciliation reconciliation_;
  MediaReadLeases readLeases_;
  std::shared_ptr<Core> core_;
  bool quiesced_ = false;
};

template <typename Operation>
auto LocalMediaLibrary::serialize(Operation operation) -> decltype(operation()) {
  // Not a coroutine: every caller is one, so the refusal reaches the caller's own result.
  if (quiesced_) throw MediaLibraryQuiescedError();
  return operationQueue_.run(std::move(operation));
}

}  // namespace qf
