#pragma once
// The one media library of a device: the manifest of saved items under the media root, one file
// per item under "media/", and journals that let every multi-file change finish or roll back after
// a crash. Every operation runs alone on the library's serial queue and first re-reads and
// validates the manifest and journals from disk; nothing is cached. Keys, containers and
// decrypted bytes are reached only through the MediaAssetProtector; files only through the
// MediaLibraryFileSystem. Once quiesced the library refuses everything but read-lease releases.
// UI thread only. Failures: MediaLibraryException; a quiesced library: MediaLibraryQuiescedError.
#include "core/serial_operation_queue.h"
#include "domain/media/media_asset_reservation.h"
#include "domain/media/media_library_item.h"
#include "domain/media/resolved_media_asset.h"
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/local_media_item_read_lease.h"
#include "storage/library/media_asset_protector.h"
#include "storage/library/media_capture_reservation_journal.h"
#include "storage/library/media_library_records.h"
#include "storage/library/media_library_results.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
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
                    AfterCommitMaintenance afterCommitMaintenance, IdGenerator idGenerator = {},
                    WallClock clock = {});
  ~LocalMediaLibrary();
  LocalMediaLibrary(const LocalMediaLibrary &) = delete;
  LocalMediaLibrary &operator=(const LocalMediaLibrary &) = delete;

  // Start-up: finishes or undoes interrupted work, drops rows whose files are gone, deletes
  // owned files nothing refers to.
  QCoro::Task<MediaReconciliationResult> reconcile();

  // Reservations and staging.
  QCoro::Task<MediaAssetReservation> allocateAsset(QString extension, MediaLibraryKind kind);
  QCoro::Task<> publishStagedAsset(MediaAssetReservation reservation);
  QCoro::Task<> writeSnapshotBytesAtomically(MediaAssetReservation reservation, QByteArray bytes);
  QCoro::Task<> stageVerifiedExternalAsset(std::int64_t expectedLength, QString expectedSha256, MediaAssetReservation reservation,
                                           QString sourcePath);

  // Commit of a published capture as an encrypted item, and the discard of a reservation.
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

  // Refuses new work for good and waits for queued work and after-commit maintenance; every
  // call returns the first call's result.
  QCoro::Task<> quiesce();

  // Open read leases of an item (0 when none).
  int readLeaseCount(const QString &id) const { return readLeaseCounts_.value(id, 0); }

 private:
  struct Core;
  struct ReadOptions {
    bool migrateLegacy = true;
    std::optional<MediaAssetReservation> pendingReservation;
    bool recoverProtectionJournal = false;
    bool requireProtectionKey = true;
  };
  struct TransactionResult {
    QList<MediaLibraryItem> items;
    std::optional<MediaLibraryItem> item;
  };
  enum class SourceState { missing, invalid, valid };
  struct FinalInspection {
    SourceState state = SourceState::missing;
    std::optional<MediaLibraryItem> item;
  };
  using Journal = media_records::ProtectionJournal;
  using Batch = media_records::LegacyProtectionBatchJournal;

  template <typename Operation>
  auto serialize(Operation operation, bool allowDuringQuiesce = false) -> decltype(operation());

  QDateTime validatedClockNow() const;

  // Readers, writers and checks of the stored files.
  QCoro::Task<media_records::DecodedManifest> decodeManifest();
  QCoro::Task<> writeManifest(QList<MediaLibraryItem> items);
  QCoro::Task<std::optional<Journal>> readProtectionJournal();
  QCoro::Task<std::optional<Batch>> readLegacyBatch();
  QCoro::Task<> writeLegacyBatch(Batch batch);
  QCoro::Task<> readCaptureReservationJournal();
  QCoro::Task<> requireCaptureManifestPresence();
  QCoro::Task<> requireSafeMissingManifestState(std::optional<MediaAssetReservation> pending);
  void requireCaptureRecoveryIsolation(const QList<MediaLibraryItem> &rows, const std::optional<Journal> &journal,
                                       const std::optional<Batch> &batch) const;
  QCoro::Task<> ensureProtectionDirectories();

  // The validated library read with recovery.
  QCoro::Task<QList<MediaLibraryItem>> readManifest(ReadOptions options);
  QCoro::Task<TransactionResult> beginProtectionTransaction(QString keyId, QList<MediaLibraryItem> rows,
                                                            MediaLibraryItem item);
  QCoro::Task<TransactionResult> recoverProtectionTransaction(QList<MediaLibraryItem> rows, Journal journal,
                                                              bool directoriesReady);
  QCoro::Task<QList<MediaLibraryItem>> recoverLegacyBatch(QList<MediaLibraryItem> rows, Batch batch);
  QCoro::Task<MediaLibraryItem> prepareProtectedFinal(Journal journal);
  QCoro::Task<> abandonDeferredCommittedProtectionJournal(QList<MediaLibraryItem> rows);
  QCoro::Task<> abandonUnpublishedProtectionTransaction(QList<MediaLibraryItem> rows, Journal journal,
                                                        std::optional<QString> plaintextStagingRelativePath);
  QCoro::Task<SourceState> inspectPlaintextSource(MediaLibraryItem item);
  QCoro::Task<FinalInspection> inspectProtectedFinal(Journal journal);

  // Keys and bindings.
  std::optional<QString> singleProtectionKeyId(const QList<MediaLibraryItem> &rows,
                                               const std::optional<Journal> &journal) const;
  QCoro::Task<QString> keyIdForNewProtection(QList<MediaLibraryItem> rows);
  QCoro::Task<QString> loadOrCreateProtectionKey();
  QCoro::Task<> requireExistingProtectionKey(QString keyId);
  void requireProtectionJournalBinding(const QList<MediaLibraryItem> &rows, const std::optional<Journal> &journal,
                                       bool ignoreManifestDigest) const;
  void requireLegacyBatchBinding(const QList<MediaLibraryItem> &rows, const std::optional<Batch> &batch,
                                 bool ignoreManifestDigest) const;

  // File steps of recovery.
  QCoro::Task<> moveRecoveryFile(QString from, QString to);
  QCoro::Task<> deleteRecoveryFile(QString path);
  QCoro::Task<bool> tryDeleteCommittedRecoveryFile(QString path);

  // Reconciliation.
  QCoro::Task<std::int64_t> repairUnavailableLegacyManifestRows();
  QCoro::Task<QList<MediaLibraryItem>> readManifestForReconciliation();

  // Queries and deletion.
  QCoro::Task<MediaDeletionResult> deleteSelected(QList<MediaLibraryItem> all, QList<MediaLibraryItem> selected);
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveVerifiedAsset(MediaLibraryItem item);
  QCoro::Task<> releaseReadLease(QString id);
  // Gives a lease back through the shared state; nothing once the library is gone.
  static QCoro::Task<> giveBackLease(std::shared_ptr<Core> core, QString id);
  void releaseReadLeaseInCurrentOperation(const QString &id);
  QCoro::Task<> commitQueued(QString cameraId, QDateTime capturedAtUtc, MediaAssetReservation reservation,
                             MediaLibraryTrigger trigger, std::optional<std::chrono::milliseconds> duration,
                             std::shared_ptr<std::optional<MediaLibraryItem>> out);
  QCoro::Task<> drainForQuiesce();

  bool belongsToActiveReservation(const QString &name) const;

  MediaLibraryFileSystem *fileSystem_;
  MediaAssetProtector *assetProtector_;
  AfterCommitMaintenance afterCommitMaintenance_;
  IdGenerator idGenerator_;
  WallClock clock_;
  QSet<QString> activeReservationIds_;
  QSet<QString> captureJournalIds_;
  QSet<QString> committingIds_;
  QSet<QString> deferredProtectionJournalIds_;
  QHash<QString, int> readLeaseCounts_;
  std::shared_ptr<Core> core_;
  SerialOperationQueue operationQueue_;
  bool quiesced_ = false;
};

template <typename Operation>
auto LocalMediaLibrary::serialize(Operation operation, bool allowDuringQuiesce) -> decltype(operation()) {
  // Not a coroutine: every caller is one, so the refusal reaches the caller's own result.
  if (quiesced_ && !allowDuringQuiesce) throw MediaLibraryQuiescedError();
  return operationQueue_.run(std::move(operation));
}

}  // namespace qf
