/*
 * Sorts directory listings into orphans and ignored files and then deletes the orphans one by one.
 * The caller lists the directories and loads the rows, the journal and the state; classify()
 * touches no files, and its result is what deleteMediaOrphans() works through. Both halves rely on
 * the reserved ids being up to date, since a reservation is what shields a file that has no row
 * yet.
 */
#include "storage/library/media_orphan_scan.h"

namespace qf {

namespace {

namespace records = media_records;

QCoro::Task<> deleteEach(MediaLibraryFileSystem *fileSystem, QString directory, QStringList names,
                         MediaOrphanDeletion *counts) {
  for (const QString &name : names) {
    try {
      auto deleting = fileSystem->deleteFile(directory + QLatin1Char('/') + name);
      co_await deleting;
      ++counts->deleted;
    } catch (...) {
      ++counts->residual;
    }
  }
}

}  // namespace

MediaOrphanScan MediaOrphanScan::classify(const QStringList &mediaNames, const QStringList &stagingNames,
                                          const QList<MediaLibraryItem> &rows,
                                          const std::optional<records::ProtectionJournal> &journal,
                                          const MediaLibraryState &state) {
  QSet<QString> mediaReferenced;
  QSet<QString> stagingReferenced;
  for (const MediaLibraryItem &row : rows) mediaReferenced.insert(row.fileName());
  if (journal) {
    // Both names are kept because the journal may still need the plaintext to make the container
    // again.
    mediaReferenced << records::lastSegment(journal->sourceRelativePath())
                    << records::lastSegment(journal->encryptedRelativePath());
    stagingReferenced << records::lastSegment(journal->encryptedStagingRelativePath());
  }
  MediaOrphanScan scan;
  for (const QString &name : mediaNames) {
    // Referenced and reserved files are left out of both counts, so ignoredFiles covers only names
    // that the library does not own.
    if (mediaReferenced.contains(name) || state.belongsToActiveReservation(name)) continue;
    if (records::isOwnedMediaFile(name)) {
      scan.mediaOrphans.append(name);
    } else {
      ++scan.ignoredFiles;
    }
  }
  for (const QString &name : stagingNames) {
    if (stagingReferenced.contains(name) || state.belongsToActiveReservation(name)) continue;
    if (records::isOwnedStagingFile(name)) {
      scan.stagingOrphans.append(name);
    } else {
      ++scan.ignoredFiles;
    }
  }
  return scan;
}

QCoro::Task<MediaOrphanDeletion> deleteMediaOrphans(MediaLibraryFileSystem *fileSystem, MediaOrphanScan scan) {
  MediaOrphanDeletion counts;
  auto media = deleteEach(fileSystem, records::kMediaDirectory, scan.mediaOrphans, &counts);
  co_await media;
  auto staging = deleteEach(fileSystem, records::kStagingDirectory, scan.stagingOrphans, &counts);
  co_await staging;
  co_return counts;
}

}  // namespace qf
