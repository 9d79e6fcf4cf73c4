#pragma once
// Reads, checks and writes the library's own files under the media root: the manifest, the
// protection journal, the legacy batch journal and (read only) the capture reservation journal,
// with the checks every operation applies before it trusts them. Nothing is cached: each call
// goes to the file system. Runs inside the library's queued operations; UI thread.
// Failures: MediaLibraryException (manifestCorrupt for inconsistent files).
#include "domain/media/media_asset_reservation.h"
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/media_library_records.h"
#include "storage/library/media_library_state.h"

#include <QCoroTask>

#include <optional>

namespace qf {

class MediaManifestReader {
 public:
  using Journal = media_records::ProtectionJournal;
  using Batch = media_records::LegacyProtectionBatchJournal;

  // Both must outlive the reader.
  MediaManifestReader(MediaLibraryFileSystem *fileSystem, MediaLibraryState *state);

  QCoro::Task<media_records::DecodedManifest> decodeManifest();
  QCoro::Task<> writeManifest(QList<MediaLibraryItem> items);
  QCoro::Task<std::optional<Journal>> readProtectionJournal();
  QCoro::Task<> writeProtectionJournal(Journal journal);
  QCoro::Task<std::optional<Batch>> readLegacyBatch();
  // Creates the batch file; either journal already present is corrupt.
  QCoro::Task<> writeLegacyBatch(Batch batch);
  QCoro::Task<bool> exists(QString relativePath);

  // Reads the capture reservation journal and records its ids as reserved, then requires the
  // manifest when a capture is in progress.
  QCoro::Task<> requireCaptureManifestPresence();
  // Without a manifest, every owned file must be explained by a reservation or the journal.
  QCoro::Task<> requireSafeMissingManifestState(std::optional<MediaAssetReservation> pending);
  void requireCaptureRecoveryIsolation(const QList<MediaLibraryItem> &rows, const std::optional<Journal> &journal,
                                       const std::optional<Batch> &batch) const;
  QCoro::Task<> ensureProtectionDirectories();

 private:
  QCoro::Task<> readCaptureReservationJournal();

  MediaLibraryFileSystem *fileSystem_;
  MediaLibraryState *state_;
};

}  // namespace qf
