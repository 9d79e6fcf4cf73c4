#pragma once
// The validated read that begins every library operation: checks the capture journal and a
// missing manifest, decodes the manifest and both protection journals, binds them to each other,
// fills the digests of a version 1 manifest, rolls a legacy batch (and, on request, a protection
// journal) forward, migrates plaintext rows to the encrypted form and rewrites an old manifest.
// Runs inside the library's queued operations; UI thread. Failures: MediaLibraryException.
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/media_library_state.h"
#include "storage/library/media_manifest_reader.h"
#include "storage/library/media_protection_transactions.h"

#include <QCoroTask>

#include <optional>

namespace qf {

struct MediaLibraryReadOptions {
  bool migrateLegacy = true;
  std::optional<MediaAssetReservation> pendingReservation;
  bool recoverProtectionJournal = false;
  bool requireProtectionKey = true;
};

class MediaLibraryValidatedRead {
 public:
  // Every collaborator must outlive the read.
  MediaLibraryValidatedRead(MediaLibraryFileSystem *fileSystem, MediaManifestReader *manifest,
                            MediaProtectionTransactions *transactions, MediaLibraryState *state);

  // The manifest rows, after whatever the options allow to be finished.
  QCoro::Task<QList<MediaLibraryItem>> read(MediaLibraryReadOptions options);

 private:
  // Version 1 rows carry no digest: each file is hashed, and the journal's row keeps its digest.
  QCoro::Task<QList<MediaLibraryItem>> withVersion1Digests(QList<MediaLibraryItem> rows,
                                                           std::optional<MediaProtectionTransactions::Journal> journal);
  // Encrypts every plaintext row, one through a protection journal, more through a batch.
  QCoro::Task<QList<MediaLibraryItem>> migrateLegacyRows(QList<MediaLibraryItem> rows);

  MediaLibraryFileSystem *fileSystem_;
  MediaManifestReader *manifest_;
  MediaProtectionTransactions *transactions_;
  MediaLibraryState *state_;
};

}  // namespace qf
