#pragma once
// The one orphan scan of the media root, shared by start-up reconciliation and the orphan purge:
// classifies the listed names of "media/" and "staging/" against the rows, the protection
// journal and the reserved ids, then deletes the orphans. Names that are not owned names are
// counted as ignored and never touched. Classification is pure; deletion never fails, it counts.
// UI thread.
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/media_library_records.h"
#include "storage/library/media_library_state.h"

#include <QCoroTask>

#include <cstdint>
#include <optional>

namespace qf {

struct MediaOrphanScan {
  QStringList mediaOrphans;    // names under "media/", in listing order
  QStringList stagingOrphans;  // names under "staging/", in listing order
  std::int64_t ignoredFiles = 0;

  std::int64_t orphanFiles() const { return mediaOrphans.size() + stagingOrphans.size(); }

  // Skips what the rows or the journal name and what belongs to a reservation.
  static MediaOrphanScan classify(const QStringList &mediaNames, const QStringList &stagingNames,
                                  const QList<MediaLibraryItem> &rows,
                                  const std::optional<media_records::ProtectionJournal> &journal,
                                  const MediaLibraryState &state);
};

struct MediaOrphanDeletion {
  std::int64_t deleted = 0;
  std::int64_t residual = 0;
};

// Deletes the media orphans, then the staging orphans; a failed delete counts as residual.
QCoro::Task<MediaOrphanDeletion> deleteMediaOrphans(MediaLibraryFileSystem *fileSystem, MediaOrphanScan scan);

}  // namespace qf
