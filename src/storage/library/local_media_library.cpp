// The library's lifecycle, reservations and staging, commit, discard and quiesce. Queries,
// deletion, resolution, read leases and the orphan purge are in local_media_library_queries.cpp.
#include "storage/library/local_media_library.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/library/media_library_bindings.h"

#include <QRegularExpression>

namespace qf {

namespace {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
namespace records = media_records;

// Sixteen random bytes give 32 hex digits, so an id has 34 characters with its prefix, which is
// the form allocateQueued demands. The raw bytes are erased once the text exists.
QString defaultIdGenerator() {
  QByteArray bytes = secureRandomBytes(16);
  const QString id = QStringLiteral("m_") + QString::fromLatin1(bytes.toHex());
  eraseBytes(bytes);
  return id;
}

// Plaintext of a capture: present, not empty and within the limits of its kind.
void requireCaptureLength(const std::optional<std::int64_t> &length, MediaLibraryKind kind) {
  // An absent length means that there is no file, which is reported differently from an empty one.
  // A snapshot must meet both limits, a clip just the general one; a length equal to a limit is
  // accepted.
  if (!length) throwMediaLibraryFailure(Code::assetMissing);
  if (*length == 0) throwMediaLibraryFailure(Code::assetEmpty);
  if (*length > C::kMaxPlaintextByteLength ||
      (kind == MediaLibraryKind::snapshot && *length > LocalMediaLibrary::kMaxSnapshotBytes)) {
    throwMediaLibraryFailure(Code::assetTooLarge);
  }
}

}  // namespace

// State shared with after-commit maintenance and quiesce callers, which may outlive a call.
struct LocalMediaLibrary::Core {
  // Set to null by the destructor. A coroutine that kept the core across an await must test it
  // before touching the library's members again.
  LocalMediaLibrary *owner = nullptr;
  // Each settled by hand when its maintenance ends, with the maintenance's failure.
  QList<SharedOperation<>> pendingMaintenance;
  // The first quiesce, settled by hand when its drain ends.
  std::optional<SharedOperation<>> quiesceRun;
};

namespace {

void settleWith(SharedOperation<> &operation, std::exception_ptr failure) {
  if (failure) {
    operation.fail(std::move(failure));
  } else {
    operation.succeed();
  }
}

}  // namespace

// The file system and the protector are kept as plain pointers and must outlive the library. The
// helper members receive pointers to state_ and to one another, so they all see the same
// reservation ids. An empty id generator or clock is replaced by a default.
LocalMediaLibrary::LocalMediaLibrary(MediaLibraryFileSystem *fileSystem, MediaAssetProtector *assetProtector,
                                     AfterCommitMaintenance afterCommitMaintenance, IdGenerator idGenerator,
                                     WallClock clock)
    : fileSystem_(fileSystem),
      assetProtector_(assetProtector),
      afterCommitMaintenance_(std::move(afterCommitMaintenance)),
      idGenerator_(idGenerator ? std::move(idGenerator) : IdGenerator(defaultIdGenerator)),
      clock_(clock ? std::move(clock) : WallClock([] { return QDateTime::currentDateTimeUtc(); })),
      manifest_(fileSystem, &state_),
      transactions_(fileSystem, assetProtector, &manifest_, &state_),
      validatedRead_(fileSystem, &manifest_, &transactions_, &state_),
      reconciliation_(fileSystem, &manifest_, &transactions_, &validatedRead_, &state_),
      readLeases_(&operationQueue_),
      core_(std::make_shared<Core>()) {
  core_->owner = this;
}

LocalMediaLibrary::~LocalMediaLibrary() { core_->owner = nullptr; }

// An injected clock is not taken at its word: the time must be valid, marked as UTC and later than
// the start of 1970, whose first millisecond value of 0 is refused.
QDateTime LocalMediaLibrary::validatedClockNow() const {
  const QDateTime now = clock_();
  if (!now.isValid() || now.timeSpec() != Qt::UTC || now.toMSecsSinceEpoch() <= 0)
    throwMediaLibraryFailure(Code::invalidInput);
  return now;
}

QCoro::Task<QList<MediaLibraryItem>> LocalMediaLibrary::readItems(std::optional<MediaAssetReservation> pending) {
  MediaLibraryReadOptions options;
  options.pendingReservation = std::move(pending);
  auto reading = validatedRead_.read(options);
  co_return co_await reading;
}

// ---------------------------------------------------------------------------------------------
// Reconciliation

QCoro::Task<MediaReconciliationResult> LocalMediaLibrary::reconcile() {
  auto operation = [this]() { return reconciliation_.reconcile(); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

// ---------------------------------------------------------------------------------------------
// Reservations and staging

QCoro::Task<MediaAssetReservation> LocalMediaLibrary::allocateAsset(QString extension, MediaLibraryKind kind) {
  if (!C::isSupportedExtension(kind, extension)) throwMediaLibraryFailure(Code::invalidInput);
  auto operation = [this, extension, kind]() { return allocateQueued(extension, kind); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

// A candidate id must be free in three places: the listed rows, the active reservations and the
// files on disk. The rows are read once, before the loop, while the files are looked up for each
// candidate that passes the other tests.
QCoro::Task<MediaAssetReservation> LocalMediaLibrary::allocateQueued(QString extension, MediaLibraryKind kind) {
  auto reading = readItems();
  const QList<MediaLibraryItem> rows = co_await reading;
  QSet<QString> ids;
  for (const MediaLibraryItem &row : rows) ids.insert(row.id());
  auto preparing = manifest_.ensureProtectionDirectories();
  co_await preparing;
  // The anchors \A and \z match the whole text; a dollar sign would also let a trailing line break
  // through, and the id becomes part of file paths.
  static const QRegularExpression idPattern(QStringLiteral("\\Am_[a-f0-9]{32}\\z"));
  // The limit ends the search when a generator keeps returning malformed or taken ids: after 32
  // such candidates the allocation fails with idGenerationFailed. A generator that throws ends it
  // at once, without another attempt.
  for (int attempt = 0; attempt < 32; ++attempt) {
    QString candidate;
    try {
      candidate = idGenerator_();
    } catch (...) {
      throwMediaLibraryFailure(Code::idGenerationFailed);
    }
    if (!idPattern.match(candidate).hasMatch() || ids.contains(candidate) ||
        state_.activeReservationIds.contains(candidate)) {
      continue;
    }
    MediaAssetReservation reservation(candidate, kind, extension,
                                      QStringLiteral("media/") + candidate + QLatin1Char('.') + extension);
    // Any file of the id, even one nothing lists, makes the id taken.
    const QStringList paths = {reservation.relativePath(), reservation.stagingRelativePath(),
                               reservation.encryptedRelativePath(), reservation.encryptedStagingRelativePath()};
    bool taken = false;
    for (const QString &path : paths) {
      auto lookup = manifest_.exists(path);
      if (co_await lookup) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    // The id is recorded before the reservation is returned. Until it leaves this set it counts as
    // taken for later allocations, although neither a row nor a file shows it yet.
    state_.activeReservationIds.insert(candidate);
    co_return reservation;
  }
  throwMediaLibraryFailure(Code::idGenerationFailed);
}

QCoro::Task<> LocalMediaLibrary::publishStagedAsset(MediaAssetReservation reservation) {
  auto operation = [this, reservation]() { return publishQueued(reservation); };
  auto queued = serialize(std::move(operation));
  co_await queued;
}

QCoro::Task<> LocalMediaLibrary::publishQueued(MediaAssetReservation reservation) {
  // The id is made active without asking whether it was before, so a reservation that this object
  // did not allocate itself can also be published. It stays active if a check below fails.
  state_.activeReservationIds.insert(reservation.id());
  auto reading = readItems(reservation);
  const QList<MediaLibraryItem> rows = co_await reading;
  if (state_.captureJournalIds.contains(reservation.id()) || records::indexOfId(rows, reservation.id()) >= 0) {
    throwMediaLibraryFailure(Code::invalidInput);
  }
  // An existing published file is refused rather than overwritten. The length is checked before
  // the move too, so an empty or oversized capture stays at its staging path, where a discard can
  // delete it.
  auto published = manifest_.exists(reservation.relativePath());
  if (co_await published) throwMediaLibraryFailure(Code::invalidInput);
  auto lookup = fileSystem_->fileLength(reservation.stagingRelativePath());
  const auto length = co_await lookup;
  requireCaptureLength(length, reservation.kind());
  // The capture's writer made its file with whatever mode it chose; like every file of the library,
  // a published plaintext is owner-only, and already before it is published.
  auto narrowing = fileSystem_->makeFileOwnerOnly(reservation.stagingRelativePath());
  co_await narrowing;
  auto moving =
      fileSystem_->moveFileAtomically(reservation.stagingRelativePath(), reservation.relativePath(), MoveFlush::now);
  co_await moving;
}

QCoro::Task<> LocalMediaLibrary::writeSnapshotBytesAtomically(MediaAssetReservation reservation, QByteArray bytes) {
  // Kind and size are checked before queueing, so bad input fails without waiting its turn.
  // writeSnapshotQueued relies on this and does not measure the bytes again.
  if (reservation.kind() != MediaLibraryKind::snapshot || bytes.isEmpty() || bytes.size() > kMaxSnapshotBytes) {
    throwMediaLibraryFailure(Code::invalidInput);
  }
  auto operation = [this, reservation, bytes]() { return writeSnapshotQueued(reservation, bytes); };
  auto queued = serialize(std::move(operation));
  co_await queued;
}

QCoro::Task<> LocalMediaLibrary::writeSnapshotQueued(MediaAssetReservation reservation, QByteArray bytes) {
  state_.activeReservationIds.insert(reservation.id());
  auto reading = readItems(reservation);
  const QList<MediaLibraryItem> rows = co_await reading;
  if (state_.captureJournalIds.contains(reservation.id()) || records::indexOfId(rows, reservation.id()) >= 0) {
    throwMediaLibraryFailure(Code::invalidInput);
  }
  auto published = manifest_.exists(reservation.relativePath());
  if (co_await published) throwMediaLibraryFailure(Code::invalidInput);
  // A snapshot skips the staging path: the bytes are already in memory, and the atomic write puts
  // them straight at the published path.
  auto writing = fileSystem_->writeBytesAtomically(reservation.relativePath(), bytes);
  co_await writing;
}

QCoro::Task<> LocalMediaLibrary::stageVerifiedExternalAsset(std::int64_t expectedLength, QString expectedSha256,
                                                            MediaAssetReservation reservation, QString sourcePath) {
  auto operation = [this, expectedLength, expectedSha256, reservation, sourcePath]() {
    return stageExternalQueued(expectedLength, expectedSha256, reservation, sourcePath);
  };
  auto queued = serialize(std::move(operation));
  co_await queued;
}

QCoro::Task<> LocalMediaLibrary::stageExternalQueued(std::int64_t expectedLength, QString expectedSha256,
                                                     MediaAssetReservation reservation, QString sourcePath) {
  // Unlike publishing, staging an external file demands an id that is already active, and reports
  // its absence as storageWriteFailed.
  if (!state_.activeReservationIds.contains(reservation.id())) throwMediaLibraryFailure(Code::storageWriteFailed);
  auto reading = readItems(reservation);
  const QList<MediaLibraryItem> rows = co_await reading;
  if (state_.captureJournalIds.contains(reservation.id()) || records::indexOfId(rows, reservation.id()) >= 0) {
    throwMediaLibraryFailure(Code::invalidInput);
  }
  // Neither the published nor the staging file may exist yet, so an import cannot replace a
  // capture that is already there. The expected length and digest go along with the copy, which
  // the file system checks while staging.
  auto published = manifest_.exists(reservation.relativePath());
  if (co_await published) throwMediaLibraryFailure(Code::invalidInput);
  auto staged = manifest_.exists(reservation.stagingRelativePath());
  if (co_await staged) throwMediaLibraryFailure(Code::invalidInput);
  auto staging = fileSystem_->stageVerifiedExternalFile(reservation.stagingRelativePath(), expectedLength,
                                                        expectedSha256, sourcePath);
  co_await staging;
}

// ---------------------------------------------------------------------------------------------
// Commit and discard

QCoro::Task<MediaLibraryItem> LocalMediaLibrary::commitCompletedAsset(
    QString cameraId, QDateTime capturedAtUtc, MediaAssetReservation reservation, MediaLibraryTrigger trigger,
    std::optional<std::chrono::milliseconds> duration) {
  const QDateTime now = validatedClockNow();
  // The capture time may run ahead of the clock by the tolerance, and a time exactly at that limit
  // still passes. Both times are checked before any id is recorded, so a refused call leaves the
  // state as it was.
  if (!capturedAtUtc.isValid() || capturedAtUtc.timeSpec() != Qt::UTC ||
      capturedAtUtc > now.addSecs(kFutureCaptureTolerance.count())) {
    throwMediaLibraryFailure(Code::invalidInput);
  }
  const QString id = reservation.id();
  state_.activeReservationIds.insert(id);
  // The mark is set before queueing, so a second commit of the same id is refused at once instead
  // of waiting behind the first. It is taken away after a failure to allow another attempt.
  if (state_.committingIds.contains(id)) throwMediaLibraryFailure(Code::invalidInput);
  state_.committingIds.insert(id);
  std::optional<MediaLibraryItem> committed;
  try {
    auto operation = [this, cameraId, capturedAtUtc, reservation, trigger, duration]() {
      return commitQueued(cameraId, capturedAtUtc, reservation, trigger, duration);
    };
    auto queued = serialize(std::move(operation));
    committed = co_await queued;
  } catch (...) {
    state_.committingIds.remove(id);
    throw;
  }
  // Maintenance starts after the queued commit has ended, not as part of it. This local pointer
  // and the callback copied into the call keep both usable if the library is destroyed while the
  // maintenance runs; the id stays marked as committing until then.
  auto core = core_;
  auto maintaining = runMaintenance(core, afterCommitMaintenance_, *committed);
  co_await maintaining;
  // The commit stands whatever the maintenance did; the library may be gone by now.
  if (core->owner) state_.committingIds.remove(id);
  co_return *committed;
}

QCoro::Task<> LocalMediaLibrary::runMaintenance(std::shared_ptr<Core> core, AfterCommitMaintenance maintenance,
                                                MediaLibraryItem committed) {
  // Works on its parameters alone and touches no member of the library, so it can finish after the
  // library is gone. The run is listed before the first await, which lets a drain find it.
  SharedOperation<> run;
  core->pendingMaintenance.append(run);
  std::exception_ptr failure;
  try {
    if (maintenance) {
      auto maintaining = maintenance(committed);
      co_await maintaining;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The run leaves the list before it is settled. A drain that copied the list earlier still holds
  // the run and receives its failure; one that starts later finds no trace of it.
  core->pendingMaintenance.removeIf([&run](const SharedOperation<> &pending) { return pending.sameAs(run); });
  // The failure reaches quiesce, never the commit.
  settleWith(run, failure);
}

QCoro::Task<MediaLibraryItem> LocalMediaLibrary::commitQueued(QString cameraId, QDateTime capturedAtUtc,
                                                              MediaAssetReservation reservation,
                                                              MediaLibraryTrigger trigger,
                                                              std::optional<std::chrono::milliseconds> duration) {
  auto reading = readItems(reservation);
  const QList<MediaLibraryItem> rows = co_await reading;
  const QString id = reservation.id();
  if (state_.captureJournalIds.contains(id)) throwMediaLibraryFailure(Code::invalidInput);
  auto abandoning = transactions_.abandonDeferredCommitted(rows);
  co_await abandoning;
  // With kMaxItems rows the library is full; one row fewer leaves room for exactly this item. The
  // test comes before the hashing, so a full library does not read the whole file first.
  if (rows.size() >= records::kMaxItems) throwMediaLibraryFailure(Code::capacityExceeded);
  if (records::indexOfId(rows, id) >= 0) throwMediaLibraryFailure(Code::invalidInput);
  auto lookup = fileSystem_->fileLength(reservation.relativePath());
  const auto length = co_await lookup;
  requireCaptureLength(length, reservation.kind());
  // The digest covers the published plaintext over the length just measured. No digest is treated
  // like a file that has vanished, as assetMissing.
  auto hashing = fileSystem_->computeSha256(reservation.relativePath(), *length);
  const auto digest = co_await hashing;
  if (!digest) throwMediaLibraryFailure(Code::assetMissing);
  MediaLibraryItemFields fields;
  fields.id = id;
  fields.kind = reservation.kind();
  fields.trigger = trigger;
  fields.cameraId = cameraId;
  fields.capturedAtUtc = capturedAtUtc;
  fields.fileName = reservation.fileName();
  fields.mimeType = C::mimeTypeFor(reservation.kind(), reservation.extension());
  fields.byteLength = *length;
  fields.sha256Digest = *digest;
  // The caller gives milliseconds and the item keeps microseconds, so 1500 ms is stored as
  // 1500000. Without a duration the field stays unset.
  if (duration) fields.duration = std::chrono::duration_cast<std::chrono::microseconds>(*duration);
  const MediaLibraryItem item(std::move(fields));
  // The key id is settled before the try block, so a failure here leaves the published plaintext
  // and the active reservation in place, and the commit can be tried again.
  auto keying = transactions_.keyIdForNewProtection(rows);
  const QString keyId = co_await keying;
  std::optional<MediaProtectionTransactions::Result> result;
  std::exception_ptr storageFailure;
  try {
    auto protecting = transactions_.begin(keyId, rows, item);
    result = co_await protecting;
  } catch (const MediaLibraryException &e) {
    // Only storage and capacity failures lead to the clean-up below; others leave at once and keep
    // the files. The failure is stored because a catch handler cannot await the discard.
    if (!isStorageOrCapacityFailure(e)) throw;
    storageFailure = std::current_exception();
  }
  if (storageFailure) {
    // A commit that cannot finish (a full disk) takes its capture back at once: the published
    // plaintext, a partial container and the journal go now, not at a later discard or start-up. Once
    // the plaintext has gone, the validated container is the capture's only copy: it stays, with its
    // journal, for the next commit or reconciliation to finish.
    try {
      auto lookup = manifest_.exists(reservation.relativePath());
      if (co_await lookup) {
        // Calls the queued body directly, because this commit already runs as a queued operation;
        // going through discardReservation would queue a discard behind the commit that is waiting
        // for it.
        auto discarding = discardQueued(reservation);
        co_await std::move(discarding);
      }
    } catch (...) {
      // The commit's own failure is the one reported; what is left is discarded or reconciled later.
    }
    std::rethrow_exception(storageFailure);
  }
  // Reached only after the protection succeeded. The id is now guarded by its row in the manifest,
  // so the reservation is no longer needed.
  state_.activeReservationIds.remove(id);
  co_return *result->item;
}

QCoro::Task<> LocalMediaLibrary::discardReservation(MediaAssetReservation reservation) {
  auto operation = [this, reservation]() { return discardQueued(reservation); };
  auto queued = serialize(std::move(operation));
  co_await queued;
}

// Removes what an uncommitted reservation left behind. All the checks come before the first
// deletion: the id must have neither a capture journal nor a row, and the protection journal must
// fit the manifest.
QCoro::Task<> LocalMediaLibrary::discardQueued(MediaAssetReservation reservation) {
  const QString id = reservation.id();
  auto presence = manifest_.requireCaptureManifestPresence();
  co_await presence;
  if (state_.captureJournalIds.contains(id)) throwMediaLibraryFailure(Code::invalidInput);
  auto missingCheck = manifest_.requireSafeMissingManifestState(reservation);
  co_await missingCheck;
  auto decoding = manifest_.decodeManifest();
  const records::DecodedManifest decoded = co_await decoding;
  auto readingJournal = manifest_.readProtectionJournal();
  const auto journal = co_await readingJournal;
  records::requireProtectionJournalBinding(decoded.items, journal, decoded.version == 1);
  if (records::indexOfId(decoded.items, id) >= 0) throwMediaLibraryFailure(Code::invalidInput);
  if (journal && journal->item().id() == id) {
    // The journal belongs to this id, but its paths must also be those of the reservation. Any
    // difference counts as a corrupt manifest, and nothing is deleted on the strength of such a
    // journal.
    if (journal->sourceRelativePath() != reservation.relativePath() ||
        journal->encryptedStagingRelativePath() != reservation.encryptedStagingRelativePath() ||
        journal->encryptedRelativePath() != QStringLiteral("media/") + id + QStringLiteral(".qfm")) {
      throwMediaLibraryFailure(Code::manifestCorrupt);
    }
    auto undoing = transactions_.abandonUnpublished(decoded.items, *journal, reservation.stagingRelativePath());
    co_await undoing;
    co_return;
  }
  const QStringList paths = {reservation.relativePath(), reservation.stagingRelativePath(),
                             reservation.encryptedRelativePath(), reservation.encryptedStagingRelativePath()};
  // Without a journal of its own, the reservation's four possible files are deleted in turn. A
  // failure stops the loop with the id still active, so the discard can be repeated.
  for (const QString &path : paths) {
    auto deleting = fileSystem_->deleteFile(path);
    co_await deleting;
  }
  state_.activeReservationIds.remove(id);
}

// ---------------------------------------------------------------------------------------------
// Quiesce

QCoro::Task<> LocalMediaLibrary::quiesce() {
  // The first caller does the draining and later callers share its outcome, including a failure.
  // The run is never cleared, so a failed quiesce is not attempted again.
  auto core = core_;
  if (core->quiesceRun) {
    auto first = core->quiesceRun->result();
    co_await std::move(first);
    co_return;
  }
  SharedOperation<> run;
  core->quiesceRun = run;
  // Set before the first await, so that any code running during the drain already sees the library
  // as quiesced.
  quiesced_ = true;
  std::exception_ptr failure;
  try {
    auto draining = drainForQuiesce();
    co_await draining;
  } catch (...) {
    failure = std::current_exception();
  }
  settleWith(run, failure);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> LocalMediaLibrary::drainForQuiesce() {
  auto core = core_;
  // One pass is not enough, since a queued commit adds maintenance when it finishes. The loop
  // returns only when the list is still empty after the queue has become idle.
  while (true) {
    auto idle = operationQueue_.drainUntilIdle();
    co_await idle;
    // A copy is needed because runMaintenance removes entries from the list while this loop is
    // suspended, which would upset an iteration over the list itself.
    const auto snapshot = core->pendingMaintenance;
    if (snapshot.isEmpty()) co_return;
    std::exception_ptr first;
    // Every run is awaited even after one has failed. If the second and third of three fail, all
    // three have ended before the second's failure is thrown, and that failure ends the drain
    // without another pass.
    for (const auto &run : snapshot) {
      try {
        auto settled = run.result();
        co_await std::move(settled);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }
}

}  // namespace qf
