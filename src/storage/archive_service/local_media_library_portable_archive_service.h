#pragma once
// Moves media between the encrypted local library and a passphrase-sealed portable archive. Export
// reads every item back through the library's verified read path into private owned staging,
// checks it against the item's length and SHA-256, describes it in "manifest.json" and hands it
// all to the archive writer; library ciphertext is never copied out. Import authenticates and
// extracts an archive, checks the document against what was extracted, skips exact verified
// duplicates and commits the rest as items of an imported camera. Estimate, export, import and
// scavenging run one at a time on the service's own queue; each export and import first removes what
// killed runs of this user left in its staging root, never a run still going. UI thread; the
// library outlives it.
#include "core/serial_operation_queue.h"
#include "storage/archive/portable_archive_progress.h"
#include "storage/archive/portable_encrypted_media_archive.h"
#include "storage/staging/local_media_library_portable_archive_failure.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <cstdint>
#include <memory>

namespace qf {

class LocalMediaLibrary;
class MediaLibraryItem;

struct LocalMediaLibraryPortableExportEstimate {
  std::int64_t archiveByteLength = 0;
};

struct LocalMediaLibraryPortableExportResult {
  std::int64_t exportedCount = 0;
  std::int64_t archiveByteLength = 0;
};

struct LocalMediaLibraryPortableImportResult {
  std::int64_t importedCount = 0;
  std::int64_t skippedCount = 0;
};

class LocalMediaLibraryPortableArchiveService {
 public:
  explicit LocalMediaLibraryPortableArchiveService(LocalMediaLibrary *library);
  // Tests and the benchmark pass lighter key derivation parameters.
  LocalMediaLibraryPortableArchiveService(LocalMediaLibrary *library, PortableEncryptedMediaArchive archive);
  ~LocalMediaLibraryPortableArchiveService();
  LocalMediaLibraryPortableArchiveService(const LocalMediaLibraryPortableArchiveService &) = delete;
  LocalMediaLibraryPortableArchiveService &operator=(const LocalMediaLibraryPortableArchiveService &) = delete;

  // Failures are LocalMediaLibraryPortableArchiveException throughout. `control` (may be null) hears
  // the progress of export and import after every item and may stop them there; a stopped operation
  // removes its staging and any half-written archive and fails with PortableArchiveCancelledException.
  QCoro::Task<LocalMediaLibraryPortableExportEstimate> estimateExportItems(QStringList ids);
  QCoro::Task<LocalMediaLibraryPortableExportResult> exportItems(QString stagingRoot, QString destination,
                                                                 QStringList ids, QString passphrase,
                                                                 PortableArchiveControlHandle control = {});
  QCoro::Task<LocalMediaLibraryPortableImportResult> importArchive(QString stagingRoot, QString archive,
                                                                   QString passphrase,
                                                                   PortableArchiveControlHandle control = {});
  // Interrupted archive transactions and export staging under the root; the count removed.
  QCoro::Task<int> scavengeInterruptedTransactions(QString stagingRoot);
  // Completes once nothing is queued or running (before the library is closed under it).
  QCoro::Task<> settle() { return queue_.drainUntilIdle(); }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  SerialOperationQueue queue_;
};

namespace portable_media {
struct PortableMediaMetadata;
}

namespace portable_archive_service_detail {
// invalidInput unless 1 to 5,000 distinct valid item ids.
void validateExportIds(const QStringList &ids);
// Whether a library item is the archive entry's own item, stored encrypted: imported from the
// entry's camera (or, with allowUnmarkedSource, saved by that very camera with the same trigger),
// never in plaintext storage, with the same kind, capture millisecond, extension, length, digest
// and duration.
bool isExactEncryptedDuplicate(const MediaLibraryItem &item, const portable_media::PortableMediaMetadata &entry,
                               bool allowUnmarkedSource = false);
QCoro::Task<LocalMediaLibraryPortableImportResult> importArchive(LocalMediaLibrary *library,
                                                                 const PortableEncryptedMediaArchive &archive,
                                                                 QString stagingRoot, QString archivePath,
                                                                 QString passphrase,
                                                                 PortableArchiveControlHandle control = {});
}  // namespace portable_archive_service_detail

}  // namespace qf
