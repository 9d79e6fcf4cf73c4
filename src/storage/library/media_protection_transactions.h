#pragma once
// Protection transactions: a plaintext item becomes its encrypted form under a protection
// journal written first, so that a crash at any step is finished or undone by the next reader.
// Also the legacy batch that encrypts many plaintext rows under one journal, and the rollback
// of a transaction whose item never reached the manifest. Keys come only from the asset
// protector. Runs inside the library's queued operations; UI thread. Failures:
// MediaLibraryException.
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/media_asset_protector.h"
#include "storage/library/media_library_state.h"
#include "storage/library/media_manifest_reader.h"

#include <QCoroTask>

#include <optional>

namespace qf {

class MediaProtectionTransactions {
 public:
  using Journal = media_records::ProtectionJournal;
  using Batch = media_records::LegacyProtectionBatchJournal;

  enum class SourceState { missing, invalid, valid };
  struct Result {
    QList<MediaLibraryItem> items;         // the manifest rows after the transaction
    std::optional<MediaLibraryItem> item;  // the encrypted item it produced
  };

  // Every collaborator must outlive the transactions.
  MediaProtectionTransactions(MediaLibraryFileSystem *fileSystem, MediaAssetProtector *assetProtector,
                              MediaManifestReader *manifest, MediaLibraryState *state);

  // The rows' key id, or the protector's master key id (created when none exists).
  QCoro::Task<QString> keyIdForNewProtection(QList<MediaLibraryItem> rows);
  QCoro::Task<QString> loadOrCreateProtectionKey();
  QCoro::Task<> requireExistingProtectionKey(QString keyId);

  // Whether "media/<fileName>" holds exactly the item's plaintext; read failures count as invalid.
  QCoro::Task<SourceState> inspectPlaintextSource(MediaLibraryItem item);

  // Finishes a journal left on disk first, then writes a new journal for the item and runs it.
  QCoro::Task<Result> begin(QString keyId, QList<MediaLibraryItem> rows, MediaLibraryItem item);
  // Rolls a journal forward: the final container in place, the manifest row replaced or added,
  // the plaintext and the journal deleted.
  QCoro::Task<Result> recover(QList<MediaLibraryItem> rows, Journal journal, bool directoriesReady);
  QCoro::Task<QList<MediaLibraryItem>> recoverLegacyBatch(QList<MediaLibraryItem> rows, Batch batch);
  // Drops the journal of a legacy row deferred by an earlier failure while its plaintext is intact.
  QCoro::Task<> abandonDeferredCommitted(QList<MediaLibraryItem> rows);
  // Deletes every file of a transaction whose item is not in the manifest, then its journal.
  QCoro::Task<> abandonUnpublished(QList<MediaLibraryItem> rows, Journal journal,
                                   std::optional<QString> plaintextStagingRelativePath);

  // File steps whose failures map to a single code.
  QCoro::Task<> deleteRecoveryFile(QString path);

 private:
  struct FinalInspection {
    SourceState state = SourceState::missing;
    std::optional<MediaLibraryItem> item;
  };

  QCoro::Task<MediaLibraryItem> prepareProtectedFinal(Journal journal);
  QCoro::Task<FinalInspection> inspectProtectedFinal(Journal journal);
  // The final file validated against the journal's item with `digest` as its stored digest.
  QCoro::Task<FinalInspection> validateWrittenFinal(Journal journal, QString digest);
  // The plaintext's state, inspected once and kept in `known`.
  QCoro::Task<SourceState> knownSourceState(MediaLibraryItem item, std::optional<SourceState> &known);
  // missing or invalid by the plaintext's length alone; null when only its digest can tell.
  QCoro::Task<std::optional<SourceState>> plaintextSourceByLength(MediaLibraryItem item);
  // Protects into staging and moves the container into place, where it is validated while it is
  // flushed to the storage device.
  QCoro::Task<FinalInspection> protectFromSource(Journal journal);
  // Flushes a final container that did not come from this run's encryption; when the flush fails,
  // deletes the container if the plaintext (inspected once, into `known`) can make it again.
  QCoro::Task<> keepOnlyDurableFinal(Journal journal, std::optional<SourceState> &known);
  QCoro::Task<> moveRecoveryFile(QString from, QString to, MoveFlush flush);
  // Flushes the file to the storage device; any failure is storageWriteFailed.
  QCoro::Task<> flushRecoveryFile(QString path);
  QCoro::Task<bool> tryDeleteCommittedRecoveryFile(QString path);

  MediaLibraryFileSystem *fileSystem_;
  MediaAssetProtector *assetProtector_;
  MediaManifestReader *manifest_;
  MediaLibraryState *state_;
};

}  // namespace qf
