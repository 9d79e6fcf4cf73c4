/*
 * Moves a media file from plaintext to an encrypted container so that an interruption at any step
 * can be picked up again. A journal naming the source, the staging file and the final file is
 * written first; prepareProtectedFinal() then produces or adopts a validated and flushed
 * container, the manifest takes the encrypted row, and the journal goes last. Single items run
 * through begin() and recover(), several at once through recoverLegacyBatch(), and the two abandon
 * methods undo work instead of finishing it. Low-level errors are mostly turned into library
 * failure codes, which decide whether a journal counts as deferred.
 */
#include "storage/library/media_protection_transactions.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/library/media_library_bindings.h"

#include <algorithm>

namespace qf {

namespace {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
namespace records = media_records;
using records::indexOfId;
using records::isLegacy;

}  // namespace

MediaProtectionTransactions::MediaProtectionTransactions(MediaLibraryFileSystem *fileSystem,
                                                         MediaAssetProtector *assetProtector,
                                                         MediaManifestReader *manifest, MediaLibraryState *state)
    : fileSystem_(fileSystem), assetProtector_(assetProtector), manifest_(manifest), state_(state) {}

// ---------------------------------------------------------------------------------------------
// Keys

QCoro::Task<QString> MediaProtectionTransactions::keyIdForNewProtection(QList<MediaLibraryItem> rows) {
  // The key already used by the rows wins, so a new item joins the same key instead of bringing a
  // second one into the manifest.
  if (const auto keyId = records::singleProtectionKeyId(rows, std::nullopt)) co_return *keyId;
  auto loading = loadOrCreateProtectionKey();
  co_return co_await loading;
}

// A key store that throws and one that returns a malformed id end alike, in storageWriteFailed, so
// callers can use the returned id without checking it again.
QCoro::Task<QString> MediaProtectionTransactions::loadOrCreateProtectionKey() {
  QString keyId;
  try {
    auto loading = assetProtector_->loadOrCreateKeyId();
    keyId = co_await loading;
  } catch (...) {
    throwMediaLibraryFailure(Code::storageWriteFailed);
  }
  if (!C::isValidEncryptionKeyId(keyId)) throwMediaLibraryFailure(Code::storageWriteFailed);
  co_return keyId;
}

// Does not ask for a key to be created: existing containers need the very key they were made with,
// and a new one could not open them. A failed check is reported as a read failure.
QCoro::Task<> MediaProtectionTransactions::requireExistingProtectionKey(QString keyId) {
  try {
    auto check = assetProtector_->requireExistingKeyId(keyId);
    co_await check;
  } catch (...) {
    throwMediaLibraryFailure(Code::storageReadFailed);
  }
}

// ---------------------------------------------------------------------------------------------
// File steps

QCoro::Task<> MediaProtectionTransactions::moveRecoveryFile(QString from, QString to, MoveFlush flush) {
  try {
    auto moving = fileSystem_->moveFileAtomically(from, to, flush);
    co_await moving;
  } catch (...) {
    throwMediaLibraryFailure(Code::storageMoveFailed);
  }
}

QCoro::Task<> MediaProtectionTransactions::flushRecoveryFile(QString path) {
  try {
    auto flushing = fileSystem_->flushFile(path);
    co_await flushing;
  } catch (...) {
    throwMediaLibraryFailure(Code::storageWriteFailed);
  }
}

// The strict delete, for files whose removal is part of the transaction. A failure stops the
// caller before it removes the journal, so the work can be taken up again.
QCoro::Task<> MediaProtectionTransactions::deleteRecoveryFile(QString path) {
  try {
    auto deleting = fileSystem_->deleteFile(path);
    co_await deleting;
  } catch (...) {
    throwMediaLibraryFailure(Code::storageDeleteFailed);
  }
}

// Once the manifest holds the result, a journal that cannot be deleted is finished by the next
// reader: its transaction is complete.
QCoro::Task<bool> MediaProtectionTransactions::tryDeleteCommittedRecoveryFile(QString path) {
  try {
    auto deleting = fileSystem_->deleteFile(path);
    co_await deleting;
    co_return true;
  } catch (...) {
    co_return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Inspections

QCoro::Task<MediaProtectionTransactions::SourceState> MediaProtectionTransactions::inspectPlaintextSource(
    MediaLibraryItem item) {
  // The cheap length check comes before the hash. A read error counts as invalid rather than being
  // thrown, which is the cautious answer: callers discard a container only when the plaintext is
  // proven valid.
  const QString path = QStringLiteral("media/") + item.fileName();
  try {
    auto lookup = fileSystem_->fileLength(path);
    const auto length = co_await lookup;
    if (!length) co_return SourceState::missing;
    if (*length != item.byteLength()) co_return SourceState::invalid;
    auto hashing = fileSystem_->computeSha256(path, item.byteLength());
    const auto digest = co_await hashing;
    if (!digest || *digest != item.sha256Digest()) co_return SourceState::invalid;
    co_return SourceState::valid;
  } catch (...) {
    co_return SourceState::invalid;
  }
}

QCoro::Task<MediaProtectionTransactions::FinalInspection> MediaProtectionTransactions::inspectProtectedFinal(
    Journal journal) {
  // Here a read error is thrown instead of being reported as invalid, because an invalid result
  // may lead the caller to delete the container, and a passing read error does not prove damage.
  const QString path = journal.encryptedRelativePath();
  const std::int64_t expected = journal.expectedStoredByteLength();
  std::optional<std::int64_t> length;
  std::optional<QString> digest;
  try {
    auto lookup = fileSystem_->fileLength(path);
    length = co_await lookup;
    // Hashing is skipped for a wrong length, since the check below rejects such a file without a
    // digest.
    if (length && *length == expected) {
      auto hashing = fileSystem_->computeSha256(path, expected);
      digest = co_await hashing;
    }
  } catch (...) {
    throwMediaLibraryFailure(Code::storageReadFailed);
  }
  if (!length) co_return FinalInspection{SourceState::missing, std::nullopt};
  if (*length != expected || !digest || !C::isValidSha256Digest(*digest)) {
    co_return FinalInspection{SourceState::invalid, std::nullopt};
  }
  auto validating = validateWrittenFinal(journal, *digest);
  co_return co_await std::move(validating);
}

QCoro::Task<MediaProtectionTransactions::FinalInspection> MediaProtectionTransactions::validateWrittenFinal(
    Journal journal, QString digest) {
  std::optional<MediaLibraryItem> item;
  try {
    // Building the encrypted row can itself be refused; the container then counts as invalid and
    // not as unreadable.
    item = journal.encryptedItem(digest);
  } catch (const MediaLibraryException &) {
    co_return FinalInspection{SourceState::invalid, std::nullopt};
  }
  try {
    auto validating = assetProtector_->validateProtectedAsset(*item);
    co_await validating;
  } catch (const MediaLibraryException &e) {
    // Only a reported integrity failure speaks against the container. Other errors, such as a key
    // that cannot be used, say nothing about its bytes and must not cause it to be deleted.
    if (e.failureCode() == Code::assetIntegrityFailed) co_return FinalInspection{SourceState::invalid, std::nullopt};
    throwMediaLibraryFailure(Code::storageReadFailed);
  } catch (...) {
    throwMediaLibraryFailure(Code::storageReadFailed);
  }
  co_return FinalInspection{SourceState::valid, item};
}

// ---------------------------------------------------------------------------------------------
// The final container

QCoro::Task<MediaLibraryItem> MediaProtectionTransactions::prepareProtectedFinal(Journal journal) {
  // Works from the most finished state backwards: use the final file if it validates, else adopt a
  // complete staging file, else encrypt the plaintext again. Whichever way is taken, the container
  // returned has been validated and flushed.
  const QString staging = journal.encryptedStagingRelativePath();
  const QString final = journal.encryptedRelativePath();
  const std::int64_t expected = journal.expectedStoredByteLength();
  // The plaintext's state is hashed only where a decision needs it: a fresh protection hashes the
  // plaintext as it encrypts it and asks for the full inspection only when that fails.
  std::optional<SourceState> known;
  auto inspectingFinal = inspectProtectedFinal(journal);
  FinalInspection inspected = co_await inspectingFinal;
  // A damaged container is only thrown away while the plaintext can make it again.
  if (inspected.state == SourceState::invalid) {
    auto inspecting = knownSourceState(journal.item(), known);
    if (co_await std::move(inspecting) != SourceState::valid) throwMediaLibraryFailure(Code::assetIntegrityFailed);
    auto deleting = deleteRecoveryFile(final);
    co_await deleting;
    inspected = FinalInspection{};
  }
  if (inspected.state == SourceState::missing) {
    auto lookup = fileSystem_->fileLength(staging);
    const auto stagingLength = co_await lookup;
    // A staging file of full length may be a complete container whose move never happened. If 1000
    // bytes are expected, a file of 1000 is moved and then inspected like any final file, while
    // one of 640 is a partial write and is deleted, provided the plaintext is still valid.
    if (stagingLength && *stagingLength == expected) {
      auto moving = moveRecoveryFile(staging, final, MoveFlush::now);
      co_await moving;
      auto reinspecting = inspectProtectedFinal(journal);
      inspected = co_await reinspecting;
      // The right length does not prove the content, so the moved file can still turn out damaged.
      // It is then discarded under the same condition as a damaged final file.
      if (inspected.state == SourceState::invalid) {
        auto inspecting = knownSourceState(journal.item(), known);
        if (co_await std::move(inspecting) != SourceState::valid) throwMediaLibraryFailure(Code::assetIntegrityFailed);
        auto deleting = deleteRecoveryFile(final);
        co_await deleting;
        inspected = FinalInspection{};
      }
    } else if (stagingLength) {
      auto inspecting = knownSourceState(journal.item(), known);
      if (co_await std::move(inspecting) != SourceState::valid) throwMediaLibraryFailure(Code::assetIntegrityFailed);
      auto deleting = deleteRecoveryFile(staging);
      co_await deleting;
    }
  }
  bool flushed = false;
  if (inspected.state == SourceState::missing) {
    // If no earlier branch had to hash the plaintext, its length alone is compared here. A
    // matching length leaves `known` empty, and an empty optional equals neither state tested
    // below, so control goes on to the encryption.
    if (!known) {
      auto measuring = plaintextSourceByLength(journal.item());
      known = co_await std::move(measuring);
    }
    if (known == SourceState::missing) throwMediaLibraryFailure(Code::assetMissing);
    if (known == SourceState::invalid) throwMediaLibraryFailure(Code::assetIntegrityFailed);
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and the inspection below has to await.
    std::exception_ptr failure;
    try {
      auto protecting = protectFromSource(journal);
      inspected = co_await protecting;
      // protectFromSource() has flushed the container itself, so the flush further down is needed
      // only for containers that were found and not made in this run.
      flushed = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The encryption checks the plaintext's length and digest as it reads it; a plaintext that
      // fails them fails as its inspection would have.
      auto inspecting = inspectPlaintextSource(journal.item());
      const SourceState source = co_await std::move(inspecting);
      if (source == SourceState::missing) throwMediaLibraryFailure(Code::assetMissing);
      if (source == SourceState::invalid) throwMediaLibraryFailure(Code::assetIntegrityFailed);
      // The plaintext is intact, so the fault lies elsewhere and the first error is passed on
      // unchanged.
      std::rethrow_exception(failure);
    }
  }
  // A container an earlier run left may still be only with the system; it reaches the disk before
  // the plaintext that could make it again is deleted.
  if (!flushed) {
    auto flushing = keepOnlyDurableFinal(journal, known);
    co_await flushing;
  }
  // An inspection carries an item only when it is valid, so the row returned here always belongs
  // to a validated container.
  co_return *inspected.item;
}

// `known` refers to a local variable of the awaiting coroutine, so this task must be awaited
// before that coroutine ends. It saves a second hash if the plaintext was inspected earlier.
QCoro::Task<> MediaProtectionTransactions::keepOnlyDurableFinal(Journal journal, std::optional<SourceState> &known) {
  std::exception_ptr failure;
  try {
    auto flushing = flushRecoveryFile(journal.encryptedRelativePath());
    co_await flushing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A container whose flush failed is not trusted to be on the disk, whatever a later flush says;
  // while the plaintext can make it again it goes, and the next roll-forward writes it anew. A
  // container whose plaintext is gone is the capture's only copy: it stays.
  auto inspecting = knownSourceState(journal.item(), known);
  if (co_await std::move(inspecting) == SourceState::valid) {
    // An error while deleting is swallowed, so that the caller sees the flush failure that caused
    // the cleanup.
    try {
      auto deleting = fileSystem_->deleteFile(journal.encryptedRelativePath());
      co_await deleting;
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

// Hashes the plaintext at most once per preparation: the first call fills `known` and later calls
// return it. A large file is then not read again for each decision.
QCoro::Task<MediaProtectionTransactions::SourceState> MediaProtectionTransactions::knownSourceState(
    MediaLibraryItem item, std::optional<SourceState> &known) {
  if (!known) {
    auto inspecting = inspectPlaintextSource(std::move(item));
    known = co_await std::move(inspecting);
  }
  co_return *known;
}

// An empty result means that the length fits and the content is still unchecked. The two definite
// answers are missing and invalid; valid is not returned, because no digest has been compared.
QCoro::Task<std::optional<MediaProtectionTransactions::SourceState>>
MediaProtectionTransactions::plaintextSourceByLength(MediaLibraryItem item) {
  try {
    auto lookup = fileSystem_->fileLength(QStringLiteral("media/") + item.fileName());
    const auto length = co_await lookup;
    if (!length) co_return SourceState::missing;
    if (*length != item.byteLength()) co_return SourceState::invalid;
    co_return std::nullopt;
  } catch (...) {
    co_return SourceState::invalid;
  }
}

QCoro::Task<MediaProtectionTransactions::FinalInspection> MediaProtectionTransactions::protectFromSource(
    Journal journal) {
  const QString staging = journal.encryptedStagingRelativePath();
  const QString final = journal.encryptedRelativePath();
  const std::int64_t expected = journal.expectedStoredByteLength();
  ProtectedMediaAssetMetadata metadata;
  try {
    // The digest of the container is not known before it is written, so the item passed in holds a
    // placeholder. The real digest comes back in the metadata and is used for the validation
    // further down.
    auto protecting = assetProtector_->protectToStaging(journal.encryptedItem(records::kPlaceholderDigest), staging,
                                                        journal.sourceRelativePath());
    metadata = co_await protecting;
  } catch (...) {
    throwMediaLibraryFailure(Code::storageWriteFailed);
  }
  auto lookup = fileSystem_->fileLength(staging);
  const auto written = co_await lookup;
  // The metadata is held against the journal and against the file before the move: same key,
  // expected length, well-formed digest, and a staging file that really has that length. A
  // mismatch leaves the final name untouched.
  const bool consistent = metadata.encryptionKeyId == journal.encryptionKeyId() &&
                          metadata.storedByteLength == expected &&
                          C::isValidSha256Digest(metadata.storedSha256Digest) && written && *written == expected;
  if (!consistent) throwMediaLibraryFailure(Code::storageWriteFailed);
  // The encryption hands the container to the system. It is flushed to the storage device here,
  // beside its validation, rather than before the move: the move leaves its own way to the disk to
  // that flush, so the disk takes the container while it is read back, and both have ended before
  // anything relies on the final file. Until then the plaintext stays, and a crash finds either an
  // intact container or one that recovery replaces from the plaintext.
  auto moving = moveRecoveryFile(staging, final, MoveFlush::withFileFlush);
  co_await moving;
  auto flushing = flushRecoveryFile(final);
  // One validation of the final file stands for hashing the staging file and inspecting the final
  // one: it hashes every stored byte against the digest the encryption took of the bytes it wrote,
  // and authenticates and hashes every chunk as an inspection does.
  auto inspecting = validateWrittenFinal(journal, metadata.storedSha256Digest);
  FinalInspection inspected;
  // A validation error is held back until the flush has been awaited too. Throwing at once would
  // leave the flush running on a file that the caller may go on to handle.
  std::exception_ptr unreadable;
  try {
    inspected = co_await std::move(inspecting);
  } catch (...) {
    unreadable = std::current_exception();
  }
  bool flushed = true;
  try {
    co_await std::move(flushing);
  } catch (...) {
    flushed = false;
  }
  // A container that could not be read is left in place, since it has not been shown to be bad; a
  // later recovery inspects it again.
  if (unreadable) std::rethrow_exception(unreadable);
  // Both conditions are needed: a container that validates but was not flushed is dropped like a
  // damaged one. The plaintext it was made from is still there, so nothing is lost.
  if (inspected.state != SourceState::valid || !flushed) {
    try {
      auto deleting = fileSystem_->deleteFile(final);
      co_await deleting;
    } catch (...) {
    }
    throwMediaLibraryFailure(Code::storageWriteFailed);
  }
  co_return inspected;
}

// ---------------------------------------------------------------------------------------------
// Transactions

QCoro::Task<MediaProtectionTransactions::Result> MediaProtectionTransactions::recover(QList<MediaLibraryItem> rows,
                                                                                      Journal journal,
                                                                                      bool directoriesReady) {
  // Callers that have just created the directories pass true and spare the second round.
  if (!directoriesReady) {
    auto preparing = manifest_->ensureProtectionDirectories();
    co_await preparing;
  }
  records::requireProtectionJournalBinding(rows, journal, false);
  const QString id = journal.item().id();
  // Checked before the container is prepared, so that a full library fails without the cost of an
  // encryption. An id that already has a row passes even at the limit, because its row is replaced
  // and the count stays the same.
  if (indexOfId(rows, id) < 0 && rows.size() >= records::kMaxItems) throwMediaLibraryFailure(Code::capacityExceeded);
  auto preparing = prepareProtectedFinal(journal);
  const MediaLibraryItem encrypted = co_await preparing;
  bool changed = false;
  const qsizetype at = indexOfId(rows, id);
  // Three cases lead to a change: no row yet, a plaintext row, and an encrypted row that differs
  // from the prepared one. A row already equal to the result means that an earlier run got as far
  // as the manifest, and no write is needed.
  if (at < 0) {
    if (rows.size() >= records::kMaxItems) throwMediaLibraryFailure(Code::capacityExceeded);
    rows.append(encrypted);
    changed = true;
  } else if (isLegacy(rows[at])) {
    if (!records::sameLogical(rows[at], journal.item())) throwMediaLibraryFailure(Code::manifestCorrupt);
    rows[at] = encrypted;
    changed = true;
  } else if (!(rows[at] == encrypted)) {
    // A differing encrypted row may be replaced only if it describes the same item under the same
    // key; otherwise manifest and journal contradict each other.
    if (!records::sameLogical(rows[at], journal.item()) || rows[at].encryptionKeyId() != journal.encryptionKeyId()) {
      throwMediaLibraryFailure(Code::manifestCorrupt);
    }
    rows[at] = encrypted;
    changed = true;
  }
  auto deletingSource = deleteRecoveryFile(journal.sourceRelativePath());
  co_await deletingSource;
  auto deletingStaging = deleteRecoveryFile(journal.encryptedStagingRelativePath());
  co_await deletingStaging;
  if (changed) {
    auto writing = manifest_->writeManifest(rows);
    co_await writing;
  }
  // The outcome is ignored on purpose. If the journal survives, the next recovery finds a valid
  // container and an equal row, and has just the cleanup left to do.
  auto deletingJournal = tryDeleteCommittedRecoveryFile(records::kProtectionJournalPath);
  co_await deletingJournal;
  co_return Result{rows, encrypted};
}

// Protects one item from the start. The rows passed in must be the current ones, since recover()
// writes the manifest from them.
QCoro::Task<MediaProtectionTransactions::Result> MediaProtectionTransactions::begin(QString keyId,
                                                                                    QList<MediaLibraryItem> rows,
                                                                                    MediaLibraryItem item) {
  auto preparing = manifest_->ensureProtectionDirectories();
  co_await preparing;
  auto reading = manifest_->readProtectionJournal();
  // There is one path for the protection journal, so an older transaction must be finished before
  // a new one may use it. Its updated rows replace the ones passed in, or the next manifest write
  // would lose its result.
  if (const auto existing = co_await reading) {
    auto recovering = recover(rows, *existing, true);
    rows = (co_await recovering).items;
    auto lookup = manifest_->exists(records::kProtectionJournalPath);
    // recover() does not report a journal it failed to delete, so its absence is checked here
    // before a new one is written to the same path.
    if (co_await lookup) throwMediaLibraryFailure(Code::storageDeleteFailed);
  }
  const Journal journal = Journal::forItem(item, keyId);
  // Written before any encryption starts, so that files left by an interruption can be traced to
  // an item and a key.
  auto writing = manifest_->writeProtectionJournal(journal);
  co_await writing;
  try {
    auto recovering = recover(rows, journal, true);
    Result result = co_await recovering;
    state_->deferredProtectionJournalIds.remove(item.id());
    co_return result;
  } catch (const MediaLibraryException &e) {
    // For these failures the journal may still be on disk with work that can be retried or
    // abandoned. The id marks it as such, and a later success removes the mark.
    if (isStorageOrCapacityFailure(e)) state_->deferredProtectionJournalIds.insert(item.id());
    throw;
  }
}

QCoro::Task<QList<MediaLibraryItem>> MediaProtectionTransactions::recoverLegacyBatch(QList<MediaLibraryItem> rows,
                                                                                     Batch batch) {
  // The batch runs in two passes around one manifest write. With three entries, three containers
  // are prepared first, then the manifest is written once, and only then are the three plaintext
  // files deleted. An interruption in the first pass leaves the old manifest and its plaintext
  // files fully usable.
  records::requireLegacyBatchBinding(rows, batch, false);
  auto preparing = manifest_->ensureProtectionDirectories();
  co_await preparing;
  auto checkingKey = requireExistingProtectionKey(batch.expectedKeyId());
  co_await checkingKey;
  bool changed = false;
  for (const Journal &entry : batch.entries()) {
    const qsizetype at = indexOfId(rows, entry.item().id());
    // A batch is made from rows of the manifest, so an entry without a row is corruption and is
    // not appended, unlike in recover().
    if (at < 0) throwMediaLibraryFailure(Code::manifestCorrupt);
    auto finishing = prepareProtectedFinal(entry);
    const MediaLibraryItem encrypted = co_await finishing;
    const MediaLibraryItem &row = rows[at];
    // An encrypted row that differs is tolerated if it is the same item under the same key, and is
    // then brought in line with the container just validated.
    if (!isLegacy(row) && !(row == encrypted)) {
      if (!records::sameLogical(row, entry.item()) || row.encryptionKeyId() != entry.encryptionKeyId()) {
        throwMediaLibraryFailure(Code::manifestCorrupt);
      }
    }
    if (!(row == encrypted)) {
      rows[at] = encrypted;
      changed = true;
    }
  }
  // On a rerun after the manifest write all rows already match, so the loop leads straight to the
  // cleanup below.
  if (changed) {
    auto writing = manifest_->writeManifest(rows);
    co_await writing;
  }
  for (const Journal &entry : batch.entries()) {
    auto deletingSource = deleteRecoveryFile(entry.sourceRelativePath());
    co_await deletingSource;
    auto deletingStaging = deleteRecoveryFile(entry.encryptedStagingRelativePath());
    co_await deletingStaging;
  }
  auto deletingJournal = tryDeleteCommittedRecoveryFile(records::kLegacyBatchJournalPath);
  co_await deletingJournal;
  co_return rows;
}

// Gives up a deferred protection and returns to the plaintext row. It does nothing unless the
// journal's id is marked as deferred, exactly one row has that id, that row is still plaintext and
// its file passes the full inspection. Only then can the encrypted files be spared.
QCoro::Task<> MediaProtectionTransactions::abandonDeferredCommitted(QList<MediaLibraryItem> rows) {
  auto presence = manifest_->requireCaptureManifestPresence();
  co_await presence;
  auto reading = manifest_->readProtectionJournal();
  const auto journal = co_await reading;
  // The capture journal was read just above, so this check works with the ids of captures as they
  // stand now.
  manifest_->requireCaptureRecoveryIsolation(rows, journal, std::nullopt);
  if (!journal || !state_->deferredProtectionJournalIds.contains(journal->item().id())) co_return;
  records::requireProtectionJournalBinding(rows, journal, false);
  const QString id = journal->item().id();
  const auto matching =
      std::count_if(rows.begin(), rows.end(), [&id](const MediaLibraryItem &r) { return r.id() == id; });
  const qsizetype at = indexOfId(rows, id);
  if (matching != 1 || !isLegacy(rows[at])) co_return;
  auto inspecting = inspectPlaintextSource(journal->item());
  if ((co_await inspecting) != SourceState::valid) co_return;
  auto deletingStaging = deleteRecoveryFile(journal->encryptedStagingRelativePath());
  co_await deletingStaging;
  auto deletingFinal = deleteRecoveryFile(journal->encryptedRelativePath());
  co_await deletingFinal;
  // The journal goes after the files it names: if one of the deletes above fails, it is still
  // there to account for what remains. The strict delete is used because this transaction was not
  // completed.
  auto deletingJournal = deleteRecoveryFile(records::kProtectionJournalPath);
  co_await deletingJournal;
  state_->deferredProtectionJournalIds.remove(id);
}

QCoro::Task<> MediaProtectionTransactions::abandonUnpublished(QList<MediaLibraryItem> rows, Journal journal,
                                                              std::optional<QString> plaintextStagingRelativePath) {
  // Removes all traces of an item that never got a row, its plaintext included. That is why the
  // check on the rows below must come before the first delete.
  auto presence = manifest_->requireCaptureManifestPresence();
  co_await presence;
  manifest_->requireCaptureRecoveryIsolation(rows, journal, std::nullopt);
  records::requireProtectionJournalBinding(rows, journal, false);
  const QString id = journal.item().id();
  // An item with a row is published, and deleting its files would leave the manifest pointing at
  // nothing.
  if (indexOfId(rows, id) >= 0) throwMediaLibraryFailure(Code::invalidInput);
  // Without a path from the caller, the plaintext staging name is built from the item: id "a1"
  // with extension "mp4" gives "staging/a1.mp4.part".
  const QString plaintextStaging =
      plaintextStagingRelativePath.value_or(QStringLiteral("staging/") + id + QLatin1Char('.') +
                                            journal.item().originalExtension() + QStringLiteral(".part"));
  const QStringList candidates = {journal.encryptedStagingRelativePath(), journal.encryptedRelativePath(),
                                  plaintextStaging, journal.sourceRelativePath()};
  QStringList paths;
  // The caller's path may equal one of the others, and each file is to be deleted once.
  for (const QString &path : candidates) {
    if (!paths.contains(path)) paths.append(path);
  }
  for (const QString &path : paths) {
    auto deleting = deleteRecoveryFile(path);
    co_await deleting;
  }
  auto deletingJournal = deleteRecoveryFile(records::kProtectionJournalPath);
  co_await deletingJournal;
  // The id is released only after all deletes have succeeded. Until then the reservation keeps
  // covering files that may be left over.
  state_->deferredProtectionJournalIds.remove(id);
  state_->activeReservationIds.remove(id);
}

}  // namespace qf
