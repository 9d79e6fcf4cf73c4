#pragma once
// Start-up reconciliation: removes the temporary records that interrupted atomic writes left,
// drops plaintext rows whose files are gone, finishes or undoes interrupted protection work, removes
// rows whose files are missing, counts encrypted rows whose files fail their digest (they stay), and
// deletes owned orphans in one scan. Runs as one queued library operation; UI thread. Failures:
// MediaLibraryException.
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/media_library_results.h"
#include "storage/library/media_library_state.h"
#include "storage/library/media_library_validated_read.h"
#include "storage/library/media_manifest_reader.h"
#include "storage/library/media_protection_transactions.h"

#include <QCoroTask>

namespace qf {

class MediaLibraryReconciliation {
 public:
  // Every collaborator must outlive the reconciliation.
  MediaLibraryReconciliation(MediaLibraryFileSystem *fileSystem, MediaManifestReader *manifest,
                             MediaProtectionTransactions *transactions, MediaLibraryValidatedRead *validatedRead,
                             MediaLibraryState *state);

  QCoro::Task<MediaReconciliationResult> reconcile();

 private:
  struct RowCheck {
    QList<MediaLibraryItem> kept;
    std::int64_t removed = 0;
    std::int64_t quarantined = 0;
  };

  // The number of plaintext rows removed because their plaintext is unavailable.
  QCoro::Task<std::int64_t> repairUnavailableLegacyManifestRows();
  // The rows after interrupted work was finished; work that failed for a storage or capacity reason
  // stays, journal and all, for the next start, and a new capture whose plaintext and container are
  // both missing or damaged is undone. At most two attempts.
  QCoro::Task<QList<MediaLibraryItem>> readManifestForReconciliation();
  QCoro::Task<RowCheck> checkRows(QList<MediaLibraryItem> rows, std::optional<media_records::ProtectionJournal> journal,
                                  QStringList mediaNames);

  MediaLibraryFileSystem *fileSystem_;
  MediaManifestReader *manifest_;
  MediaProtectionTransactions *transactions_;
  MediaLibraryValidatedRead *validatedRead_;
  MediaLibraryState *state_;
};

}  // namespace qf
