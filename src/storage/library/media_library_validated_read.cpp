/*
 * Turns the files on disk into a list of rows that agree with the journals, finishing interrupted
 * protection work on the way. The order matters: presence checks come first, then decoding, then
 * the binding of rows and journals to each other, and only after that the steps that change files.
 * Rows pass from step to step by value, and each step that rewrites the manifest itself hands back
 * the updated list. Reserved and deferred ids live in the shared state, which this read updates
 * when a row turns out to be published or a recovery fails or succeeds.
 */
#include "storage/library/media_library_validated_read.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/library/media_library_bindings.h"

#include <algorithm>

namespace qf {

namespace {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
namespace records = media_records;
using Journal = MediaProtectionTransactions::Journal;
using Batch = MediaProtectionTransactions::Batch;
using SourceState = MediaProtectionTransactions::SourceState;

bool anyLegacy(const QList<MediaLibraryItem> &rows) { return std::any_of(rows.begin(), rows.end(), records::isLegacy); }

// Sets both digests to the same value, because the hash was taken over the file exactly as it is
// stored.
MediaLibraryItem withComputedDigest(const MediaLibraryItem &row, const QString &digest) {
  MediaLibraryItemChanges changes;
  changes.storedSha256Digest = digest;
  changes.sha256Digest = digest;
  return row.copyWith(changes);
}

}  // namespace

MediaLibraryValidatedRead::MediaLibraryValidatedRead(MediaLibraryFileSystem *fileSystem, MediaManifestReader *manifest,
                                                     MediaProtectionTransactions *transactions,
                                                     MediaLibraryState *state)
    : fileSystem_(fileSystem), manifest_(manifest), transactions_(transactions), state_(state) {}

QCoro::Task<QList<MediaLibraryItem>> MediaLibraryValidatedRead::read(MediaLibraryReadOptions options) {
  auto presence = manifest_->requireCaptureManifestPresence();
  co_await presence;
  auto missingCheck = manifest_->requireSafeMissingManifestState(options.pendingReservation);
  co_await missingCheck;
  auto decoding = manifest_->decodeManifest();
  const records::DecodedManifest decoded = co_await decoding;
  QList<MediaLibraryItem> rows = decoded.items;
  auto readingJournal = manifest_->readProtectionJournal();
  const auto journal = co_await readingJournal;
  auto readingBatch = manifest_->readLegacyBatch();
  const auto batch = co_await readingBatch;
  // One protection journal or one batch may be open, not both: each describes its own roll-forward
  // of the same manifest, and writeLegacyBatch() refuses to create a batch beside a journal.
  if (journal && batch) throwMediaLibraryFailure(Code::manifestCorrupt);
  manifest_->requireCaptureRecoveryIsolation(rows, journal, batch);
  // This has to run before the bindings and the migration below, which work with rows that already
  // carry a digest.
  if (decoded.version == 1) {
    auto filling = withVersion1Digests(rows, journal);
    rows = co_await filling;
  }

  // Tells whether the manifest on disk is already in the newest form. The recovery and migration
  // steps below set it too, which spares the plain rewrite at the end.
  bool current = decoded.version == 3;
  records::requireProtectionJournalBinding(rows, journal, false);
  records::requireLegacyBatchBinding(rows, batch, decoded.version == 1);
  std::optional<QString> keyId = records::singleProtectionKeyId(rows, journal);
  if (keyId && batch && batch->expectedKeyId() != *keyId) throwMediaLibraryFailure(Code::manifestCorrupt);
  // With no key id found in the rows or the journal, the batch is the remaining source. When both
  // sides name a key, the check above has made sure that they agree.
  if (!keyId && batch) keyId = batch->expectedKeyId();
  // The key store is consulted only if the caller asks for it or a step below will encrypt or
  // validate. A read with requireProtectionKey off, no batch, no journal recovery and no migration
  // of plaintext rows therefore works without the key.
  const bool keyNeeded = options.requireProtectionKey || batch || (journal && options.recoverProtectionJournal) ||
                         (options.migrateLegacy && anyLegacy(rows));
  if (keyId && keyNeeded) {
    auto checkingKey = transactions_->requireExistingProtectionKey(*keyId);
    co_await checkingKey;
  }

  // Unlike the protection journal, a batch is rolled forward whatever the options say.
  if (batch) {
    auto recovering = transactions_->recoverLegacyBatch(rows, *batch);
    rows = co_await recovering;
    current = true;
  }
  // While a protection journal stays unrecovered, both the migration and the manifest rewrite
  // below are held back, so the files it describes are left as they are.
  bool pending = journal.has_value();
  if (journal && options.recoverProtectionJournal) {
    try {
      auto recovering = transactions_->recover(rows, *journal, false);
      rows = (co_await recovering).items;
    } catch (const MediaLibraryException &e) {
      // The failure still reaches the caller. Remembering the id is what later lets
      // abandonDeferredCommitted() drop this journal; for other kinds of failure the id is not
      // recorded.
      if (isStorageOrCapacityFailure(e)) state_->deferredProtectionJournalIds.insert(journal->item().id());
      throw;
    }
    state_->deferredProtectionJournalIds.remove(journal->item().id());
    pending = false;
    current = true;
  }
  if (options.migrateLegacy && !pending && anyLegacy(rows)) {
    auto migrating = migrateLegacyRows(rows);
    rows = co_await migrating;
    current = true;
  }
  // Rewrites an older manifest when no step above did so. A library without a manifest file does
  // not get one merely by being read.
  if (options.migrateLegacy && !pending && !current && decoded.exists) {
    auto writing = manifest_->writeManifest(rows);
    co_await writing;
  }
  // An id that has a row is published and no longer just reserved. Ids from the capture journal
  // stay in captureJournalIds and keep protecting their files.
  for (const MediaLibraryItem &row : rows) state_->activeReservationIds.remove(row.id());
  co_return rows;
}

QCoro::Task<QList<MediaLibraryItem>> MediaLibraryValidatedRead::withVersion1Digests(QList<MediaLibraryItem> rows,
                                                                                    std::optional<Journal> journal) {
  bool matched = false;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const MediaLibraryItem row = rows[i];
    const QString path = QStringLiteral("media/") + row.fileName();
    auto lookup = fileSystem_->fileLength(path);
    const auto length = co_await lookup;
    const bool matches = journal && journal->item().id() == row.id();
    if (matches) {
      if (!records::sameLogicalIgnoringDigest(row, journal->item())) throwMediaLibraryFailure(Code::manifestCorrupt);
      matched = true;
      // The transaction already deleted the plaintext: the journal knows its digest.
      if (!length) {
        rows[i] = journal->item();
        continue;
      }
    }
    // Without a digest in a version 1 row, the recorded length is the one thing the file can be
    // held against, so a missing file or a different length stops the read before any hashing.
    if (!length || *length != row.byteLength()) throwMediaLibraryFailure(Code::manifestCorrupt);
    auto hashing = fileSystem_->computeSha256(path, row.byteLength());
    const auto digest = co_await hashing;
    if (!digest || !C::isValidSha256Digest(*digest)) throwMediaLibraryFailure(Code::manifestCorrupt);
    // For the journal's row a second witness exists: the file must hash to the digest that the
    // journal recorded.
    if (matches && *digest != journal->item().sha256Digest()) throwMediaLibraryFailure(Code::manifestCorrupt);
    rows[i] = withComputedDigest(row, *digest);
  }
  // A journal whose id matches no version 1 row has nothing to vouch for here and counts as
  // corruption.
  if (journal && !matched) throwMediaLibraryFailure(Code::manifestCorrupt);
  co_return rows;
}

QCoro::Task<QList<MediaLibraryItem>> MediaLibraryValidatedRead::migrateLegacyRows(QList<MediaLibraryItem> rows) {
  QString migrationKey;
  // A library that already has encrypted rows keeps their key; a new key may be created only when
  // the rows name none.
  if (const auto existing = records::singleProtectionKeyId(rows, std::nullopt)) {
    migrationKey = *existing;
  } else {
    auto loading = transactions_->loadOrCreateProtectionKey();
    migrationKey = co_await loading;
  }
  QList<Journal> entries;
  for (const MediaLibraryItem &row : rows) {
    if (!records::isLegacy(row)) continue;
    auto inspecting = transactions_->inspectPlaintextSource(row);
    // All plaintext files are checked before the first journal is written, so one damaged file
    // stops the migration with nothing changed on disk.
    if ((co_await inspecting) != SourceState::valid) throwMediaLibraryFailure(Code::manifestCorrupt);
    entries.append(Journal::forItem(row, migrationKey));
  }
  // For example, one plaintext row among ten goes through begin(), while three of ten go into one
  // batch that ends in a single manifest write. The caller has already made sure that there is at
  // least one.
  if (entries.size() == 1) {
    auto protecting = transactions_->begin(migrationKey, rows, entries.first().item());
    co_return (co_await protecting).items;
  }
  const Batch created(entries);
  auto writing = manifest_->writeLegacyBatch(created);
  co_await writing;
  auto recovering = transactions_->recoverLegacyBatch(rows, created);
  co_return co_await recovering;
}

}  // namespace qf
