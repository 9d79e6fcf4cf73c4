/*
 * Loads and stores the library's bookkeeping files and decides whether their presence or absence
 * makes sense together. Reads go through a size cap and then a decoder, and writes go through an
 * encoder and an atomic file write. The presence checks depend on the shared state: the capture
 * journal is read first and fills the reserved ids, which the check for a missing manifest then
 * uses to explain files. For that reason requireCaptureManifestPresence() has to run before
 * requireSafeMissingManifestState().
 */
#include "storage/library/media_manifest_reader.h"

#include "domain/media/media_library_exception.h"
#include "storage/library/media_capture_reservation_journal.h"
#include "storage/library/media_library_bindings.h"

namespace qf {

namespace {

namespace records = media_records;

[[noreturn]] void corrupt() { throw MediaLibraryException(MediaLibraryFailureCode::manifestCorrupt); }

}  // namespace

MediaManifestReader::MediaManifestReader(MediaLibraryFileSystem *fileSystem, MediaLibraryState *state)
    : fileSystem_(fileSystem), state_(state) {}

QCoro::Task<records::DecodedManifest> MediaManifestReader::decodeManifest() {
  auto reading = fileSystem_->readTextFile(records::kManifestPath, records::kManifestCap);
  const auto text = co_await reading;
  co_return records::decodeManifest(text);
}

QCoro::Task<> MediaManifestReader::writeManifest(QList<MediaLibraryItem> items) {
  auto writing = fileSystem_->writeTextFileAtomically(records::kManifestPath, records::encodeManifest(items));
  co_await writing;
}

QCoro::Task<std::optional<MediaManifestReader::Journal>> MediaManifestReader::readProtectionJournal() {
  auto reading = fileSystem_->readTextFile(records::kProtectionJournalPath, records::kProtectionJournalCap);
  const auto text = co_await reading;
  co_return records::decodeProtectionJournalText(text);
}

QCoro::Task<> MediaManifestReader::writeProtectionJournal(Journal journal) {
  auto writing =
      fileSystem_->writeTextFileAtomically(records::kProtectionJournalPath, records::encodeProtectionJournal(journal));
  co_await writing;
}

QCoro::Task<std::optional<MediaManifestReader::Batch>> MediaManifestReader::readLegacyBatch() {
  auto reading = fileSystem_->readTextFile(records::kLegacyBatchJournalPath, records::kLegacyBatchJournalCap);
  const auto text = co_await reading;
  co_return records::decodeLegacyBatchJournalText(text);
}

// The checks come before the write because the atomic write would otherwise replace a batch that
// is still unfinished, and with it the record of which files belong to it.
QCoro::Task<> MediaManifestReader::writeLegacyBatch(Batch batch) {
  if (!batch.isValid()) corrupt();
  auto journalLookup = exists(records::kProtectionJournalPath);
  if (co_await journalLookup) corrupt();
  auto batchLookup = exists(records::kLegacyBatchJournalPath);
  if (co_await batchLookup) corrupt();
  auto writing =
      fileSystem_->writeTextFileAtomically(records::kLegacyBatchJournalPath, records::encodeLegacyBatchJournal(batch));
  co_await writing;
}

QCoro::Task<bool> MediaManifestReader::exists(QString relativePath) {
  auto lookup = fileSystem_->fileLength(relativePath);
  const auto length = co_await lookup;
  co_return length.has_value();
}

QCoro::Task<> MediaManifestReader::readCaptureReservationJournal() {
  auto reading = fileSystem_->readTextFile(records::kCaptureReservationsPath, records::kCaptureReservationsCap);
  const auto text = co_await reading;
  const auto journal = MediaCaptureReservationJournal::decode(text);
  // Ids are added and not taken away, so an id from an earlier read still counts after its record
  // has left the journal file.
  for (const auto &record : journal.reservations()) state_->captureJournalIds.insert(record.reservation().id());
  // This also reactivates ids whose rows are already published; the validated read removes those
  // again once it has the rows.
  state_->activeReservationIds.unite(state_->captureJournalIds);
}

QCoro::Task<> MediaManifestReader::requireCaptureManifestPresence() {
  auto reading = readCaptureReservationJournal();
  co_await reading;
  // The set holds ids from earlier reads too, so once a capture has been seen, this object keeps
  // insisting on a manifest.
  if (state_->captureJournalIds.isEmpty()) co_return;
  // A capture in progress proves the library existed: a vanished manifest is no new library.
  auto lookup = exists(records::kManifestPath);
  if (!(co_await lookup)) corrupt();
}

QCoro::Task<> MediaManifestReader::requireSafeMissingManifestState(std::optional<MediaAssetReservation> pending) {
  auto manifestLookup = exists(records::kManifestPath);
  // With a manifest in place there is nothing to explain here. The rest separates a new, empty
  // library from one that has lost its manifest but still holds media.
  if (co_await manifestLookup) co_return;
  // The two directories are kept apart: a name explained for "media/" does not excuse a file of
  // the same name in "staging/".
  QSet<QString> mediaExplained;
  QSet<QString> stagingExplained;
  auto journalLookup = exists(records::kProtectionJournalPath);
  if (co_await journalLookup) {
    auto reading = readProtectionJournal();
    if (const auto journal = co_await reading) {
      // Both the plaintext and the encrypted name count, since an interrupted transaction may have
      // left either or both.
      mediaExplained << records::lastSegment(journal->sourceRelativePath())
                     << records::lastSegment(journal->encryptedRelativePath());
      stagingExplained << records::lastSegment(journal->encryptedStagingRelativePath());
    }
  }
  // The caller's own reservation may already have files on disk before its first row is written,
  // in plaintext or encrypted form.
  if (pending) {
    mediaExplained << pending->fileName() << pending->encryptedFileName();
    stagingExplained << records::lastSegment(pending->stagingRelativePath())
                     << records::lastSegment(pending->encryptedStagingRelativePath());
  }
  auto listingMedia = fileSystem_->listFileNames(records::kMediaDirectory);
  const QStringList media = co_await listingMedia;
  auto listingStaging = fileSystem_->listFileNames(records::kStagingDirectory);
  const QStringList staging = co_await listingStaging;
  // A file is a problem only if its name is an owned one, its id is not reserved and neither the
  // journal nor the pending reservation names it. Foreign files do not block a new library.
  for (const QString &name : media) {
    if (records::isOwnedMediaFile(name) && !state_->belongsToActiveReservation(name) &&
        !mediaExplained.contains(name)) {
      corrupt();
    }
  }
  for (const QString &name : staging) {
    if (records::isOwnedStagingFile(name) && !state_->belongsToActiveReservation(name) &&
        !stagingExplained.contains(name)) {
      corrupt();
    }
  }
}

void MediaManifestReader::requireCaptureRecoveryIsolation(const QList<MediaLibraryItem> &rows,
                                                          const std::optional<Journal> &journal,
                                                          const std::optional<Batch> &batch) const {
  records::requireCaptureRecoveryIsolation(rows, journal, batch, state_->captureJournalIds);
}

QCoro::Task<> MediaManifestReader::ensureProtectionDirectories() {
  auto media = fileSystem_->ensureDirectory(records::kMediaDirectory);
  co_await media;
  auto staging = fileSystem_->ensureDirectory(records::kStagingDirectory);
  co_await staging;
}

}  // namespace qf
