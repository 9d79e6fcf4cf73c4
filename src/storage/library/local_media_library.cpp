#include "storage/library/local_media_library.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/crypto/sha256.h"

#include <QFuture>
#include <QPromise>
#include <QRegularExpression>

#include <QCoroFuture>

#include <algorithm>

namespace qf {

namespace {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
namespace records = media_records;

[[noreturn]] void fail(Code code) { throw MediaLibraryException(code); }

bool hasCode(const MediaLibraryException &e, std::initializer_list<Code> codes) {
  return std::find(codes.begin(), codes.end(), e.failureCode()) != codes.end();
}

bool isStorageOrCapacity(const MediaLibraryException &e) {
  return hasCode(e, {Code::storageWriteFailed, Code::storageMoveFailed, Code::storageDeleteFailed,
                     Code::capacityExceeded});
}

bool isLegacy(const MediaLibraryItem &item) {
  return item.storageProtection() == MediaStorageProtection::legacyPlaintext;
}

qsizetype indexOfId(const QList<MediaLibraryItem> &rows, const QString &id) {
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (rows[i].id() == id) return i;
  }
  return -1;
}

bool sameLogicalIgnoringDigest(const MediaLibraryItem &a, const MediaLibraryItem &b) {
  return a.id() == b.id() && a.kind() == b.kind() && a.trigger() == b.trigger() && a.cameraId() == b.cameraId() &&
      a.capturedAtUtc() == b.capturedAtUtc() && a.capturedAtUtc().timeSpec() == Qt::UTC &&
      b.capturedAtUtc().timeSpec() == Qt::UTC && a.originalExtension() == b.originalExtension() &&
      a.mimeType() == b.mimeType() && a.byteLength() == b.byteLength() && a.duration() == b.duration();
}

bool sameLogical(const MediaLibraryItem &a, const MediaLibraryItem &b) {
  return sameLogicalIgnoringDigest(a, b) && a.sha256Digest() == b.sha256Digest();
}

MediaLibraryItem withComputedDigest(const MediaLibraryItem &row, const QString &digest) {
  MediaLibraryItemChanges changes;
  changes.storedSha256Digest = digest;
  changes.sha256Digest = digest;
  return row.copyWith(changes);
}

QString defaultIdGenerator() {
  QByteArray bytes = secureRandomBytes(16);
  const QString id = QStringLiteral("m_") + QString::fromLatin1(bytes.toHex());
  eraseBytes(bytes);
  return id;
}

QString sha256Hex(const QByteArray &bytes) { return QString::fromLatin1(sha256(bytes).toHex()); }

}  // namespace

// State shared with leases, clip releases and after-commit maintenance, which may outlive a call.
struct LocalMediaLibrary::Core {
  struct Run {
    QPromise<void> promise;
    QFuture<void> future;
    std::exception_ptr failure;
    Run() {
      future = promise.future();
      promise.start();
    }
    void finish(std::exception_ptr f) {
      failure = std::move(f);
      promise.finish();
    }
  };
  LocalMediaLibrary *owner = nullptr;
  QList<std::shared_ptr<Run>> pendingMaintenance;
  std::shared_ptr<Run> quiesceRun;
};

LocalMediaLibrary::LocalMediaLibrary(MediaLibraryFileSystem *fileSystem, MediaAssetProtector *assetProtector,
                                     AfterCommitMaintenance afterCommitMaintenance, IdGenerator idGenerator,
                                     WallClock clock)
    : fileSystem_(fileSystem),
      assetProtector_(assetProtector),
      afterCommitMaintenance_(std::move(afterCommitMaintenance)),
      idGenerator_(idGenerator ? std::move(idGenerator) : IdGenerator(defaultIdGenerator)),
      clock_(clock ? std::move(clock) : WallClock([] { return QDateTime::currentDateTimeUtc(); })),
      core_(std::make_shared<Core>()) {
  core_->owner = this;
}

LocalMediaLibrary::~LocalMediaLibrary() { core_->owner = nullptr; }

QCoro::Task<> LocalMediaLibrary::giveBackLease(std::shared_ptr<Core> core, QString id) {
  if (core->owner) co_await core->owner->releaseReadLease(id);
}

QDateTime LocalMediaLibrary::validatedClockNow() const {
  const QDateTime now = clock_();
  if (!now.isValid() || now.timeSpec() != Qt::UTC || now.toMSecsSinceEpoch() <= 0) fail(Code::invalidInput);
  return now;
}

// ---------------------------------------------------------------------------------------------
// Stored files

QCoro::Task<records::DecodedManifest> LocalMediaLibrary::decodeManifest() {
  const auto text = co_await fileSystem_->readTextFile(records::kManifestPath, records::kManifestCap);
  co_return records::decodeManifest(text);
}

QCoro::Task<> LocalMediaLibrary::writeManifest(QList<MediaLibraryItem> items) {
  const QString text = records::encodeManifest(items);
  co_await fileSystem_->writeTextFileAtomically(records::kManifestPath, text);
}

QCoro::Task<std::optional<LocalMediaLibrary::Journal>> LocalMediaLibrary::readProtectionJournal() {
  const auto text =
      co_await fileSystem_->readTextFile(records::kProtectionJournalPath, records::kProtectionJournalCap);
  co_return records::decodeProtectionJournalText(text);
}

QCoro::Task<std::optional<LocalMediaLibrary::Batch>> LocalMediaLibrary::readLegacyBatch() {
  const auto text =
      co_await fileSystem_->readTextFile(records::kLegacyBatchJournalPath, records::kLegacyBatchJournalCap);
  co_return records::decodeLegacyBatchJournalText(text);
}

QCoro::Task<> LocalMediaLibrary::writeLegacyBatch(Batch batch) {
  if (!batch.isValid()) fail(Code::manifestCorrupt);
  if ((co_await fileSystem_->fileLength(records::kProtectionJournalPath)).has_value()) fail(Code::manifestCorrupt);
  if ((co_await fileSystem_->fileLength(records::kLegacyBatchJournalPath)).has_value()) fail(Code::manifestCorrupt);
  const QString text = records::encodeLegacyBatchJournal(batch);
  co_await fileSystem_->writeTextFileAtomically(records::kLegacyBatchJournalPath, text);
}

QCoro::Task<> LocalMediaLibrary::readCaptureReservationJournal() {
  const auto text =
      co_await fileSystem_->readTextFile(records::kCaptureReservationsPath, records::kCaptureReservationsCap);
  const auto journal = MediaCaptureReservationJournal::decode(text);
  for (const auto &record : journal.reservations()) captureJournalIds_.insert(record.reservation().id());
  activeReservationIds_.unite(captureJournalIds_);
}

QCoro::Task<> LocalMediaLibrary::requireCaptureManifestPresence() {
  co_await readCaptureReservationJournal();
  if (!captureJournalIds_.isEmpty() && !(co_await fileSystem_->fileLength(records::kManifestPath)).has_value()) {
    fail(Code::manifestCorrupt);
  }
}

QCoro::Task<> LocalMediaLibrary::requireSafeMissingManifestState(std::optional<MediaAssetReservation> pending) {
  if ((co_await fileSystem_->fileLength(records::kManifestPath)).has_value()) co_return;
  QSet<QString> mediaExplained;
  QSet<QString> stagingExplained;
  if ((co_await fileSystem_->fileLength(records::kProtectionJournalPath)).has_value()) {
    if (const auto journal = co_await readProtectionJournal()) {
      mediaExplained << records::lastSegment(journal->sourceRelativePath())
                     << records::lastSegment(journal->encryptedRelativePath());
      stagingExplained << records::lastSegment(journal->encryptedStagingRelativePath());
    }
  }
  if (pending) {
    mediaExplained << pending->fileName() << pending->encryptedFileName();
    stagingExplained << records::lastSegment(pending->stagingRelativePath())
                     << records::lastSegment(pending->encryptedStagingRelativePath());
  }
  const QStringList media = co_await fileSystem_->listFileNames(records::kMediaDirectory);
  const QStringList staging = co_await fileSystem_->listFileNames(records::kStagingDirectory);
  for (const QString &name : media) {
    if (records::isOwnedMediaFile(name) && !belongsToActiveReservation(name) && !mediaExplained.contains(name)) {
      fail(Code::manifestCorrupt);
    }
  }
  for (const QString &name : staging) {
    if (records::isOwnedStagingFile(name) && !belongsToActiveReservation(name) && !stagingExplained.contains(name)) {
      fail(Code::manifestCorrupt);
    }
  }
}

void LocalMediaLibrary::requireCaptureRecoveryIsolation(const QList<MediaLibraryItem> &rows,
                                                        const std::optional<Journal> &journal,
                                                        const std::optional<Batch> &batch) const {
  for (const MediaLibraryItem &row : rows) {
    if (isLegacy(row) && captureJournalIds_.contains(row.id())) fail(Code::manifestCorrupt);
  }
  if (journal && captureJournalIds_.contains(journal->item().id())) fail(Code::manifestCorrupt);
  if (batch) {
    for (const Journal &entry : batch->entries()) {
      if (captureJournalIds_.contains(entry.item().id())) fail(Code::manifestCorrupt);
    }
  }
}

QCoro::Task<> LocalMediaLibrary::ensureProtectionDirectories() {
  co_await fileSystem_->ensureDirectory(records::kMediaDirectory);
  co_await fileSystem_->ensureDirectory(records::kStagingDirectory);
}

bool LocalMediaLibrary::belongsToActiveReservation(const QString &name) const {
  const auto id = records::idPrefixOf(name);
  return id && (activeReservationIds_.contains(*id) || captureJournalIds_.contains(*id));
}

// ---------------------------------------------------------------------------------------------
// Keys and bindings

std::optional<QString> LocalMediaLibrary::singleProtectionKeyId(const QList<MediaLibraryItem> &rows,
                                                                const std::optional<Journal> &journal) const {
  QSet<QString> ids;
  for (const MediaLibraryItem &row : rows) {
    if (!isLegacy(row) && row.encryptionKeyId()) ids.insert(*row.encryptionKeyId());
  }
  if (journal) ids.insert(journal->encryptionKeyId());
  if (ids.size() > 1) fail(Code::manifestCorrupt);
  if (ids.isEmpty()) return std::nullopt;
  return *ids.begin();
}

QCoro::Task<QString> LocalMediaLibrary::keyIdForNewProtection(QList<MediaLibraryItem> rows) {
  if (const auto keyId = singleProtectionKeyId(rows, std::nullopt)) co_return *keyId;
  co_return co_await loadOrCreateProtectionKey();
}

QCoro::Task<QString> LocalMediaLibrary::loadOrCreateProtectionKey() {
  QString keyId;
  try {
    keyId = co_await assetProtector_->loadOrCreateKeyId();
  } catch (...) {
    fail(Code::storageWriteFailed);
  }
  if (!C::isValidEncryptionKeyId(keyId)) fail(Code::storageWriteFailed);
  co_return keyId;
}

QCoro::Task<> LocalMediaLibrary::requireExistingProtectionKey(QString keyId) {
  try {
    co_await assetProtector_->requireExistingKeyId(keyId);
  } catch (...) {
    fail(Code::storageReadFailed);
  }
}

void LocalMediaLibrary::requireProtectionJournalBinding(const QList<MediaLibraryItem> &rows,
                                                        const std::optional<Journal> &journal,
                                                        bool ignoreManifestDigest) const {
  if (!journal) return;
  const auto keyId = singleProtectionKeyId(rows, journal);
  if (!keyId || *keyId != journal->encryptionKeyId()) fail(Code::manifestCorrupt);
  const qsizetype at = indexOfId(rows, journal->item().id());
  if (at < 0) return;
  const MediaLibraryItem &row = rows[at];
  const bool same = ignoreManifestDigest ? sameLogicalIgnoringDigest(row, journal->item())
                                         : sameLogical(row, journal->item());
  if (!same) fail(Code::manifestCorrupt);
  if (!isLegacy(row) && row.encryptionKeyId() != journal->encryptionKeyId()) fail(Code::manifestCorrupt);
}

void LocalMediaLibrary::requireLegacyBatchBinding(const QList<MediaLibraryItem> &rows, const std::optional<Batch> &batch,
                                                  bool ignoreManifestDigest) const {
  if (!batch) return;
  for (const Journal &entry : batch->entries()) {
    const qsizetype at = indexOfId(rows, entry.item().id());
    if (at < 0) fail(Code::manifestCorrupt);
    const MediaLibraryItem &row = rows[at];
    const bool same = ignoreManifestDigest ? sameLogicalIgnoringDigest(row, entry.item())
                                           : sameLogical(row, entry.item());
    if (!same) fail(Code::manifestCorrupt);
    if (!isLegacy(row) && row.encryptionKeyId() != entry.encryptionKeyId()) fail(Code::manifestCorrupt);
  }
}

// ---------------------------------------------------------------------------------------------
// File steps of recovery

QCoro::Task<> LocalMediaLibrary::moveRecoveryFile(QString from, QString to) {
  try {
    co_await fileSystem_->moveFileAtomically(from, to);
  } catch (...) {
    fail(Code::storageMoveFailed);
  }
}

QCoro::Task<> LocalMediaLibrary::deleteRecoveryFile(QString path) {
  try {
    co_await fileSystem_->deleteFile(path);
  } catch (...) {
    fail(Code::storageDeleteFailed);
  }
}

QCoro::Task<bool> LocalMediaLibrary::tryDeleteCommittedRecoveryFile(QString path) {
  try {
    co_await fileSystem_->deleteFile(path);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Inspections

QCoro::Task<LocalMediaLibrary::SourceState> LocalMediaLibrary::inspectPlaintextSource(MediaLibraryItem item) {
  const QString path = QStringLiteral("media/") + item.fileName();
  try {
    const auto length = co_await fileSystem_->fileLength(path);
    if (!length) co_return SourceState::missing;
    if (*length != item.byteLength()) co_return SourceState::invalid;
    const auto digest = co_await fileSystem_->computeSha256(path, item.byteLength());
    if (!digest || *digest != item.sha256Digest()) co_return SourceState::invalid;
    co_return SourceState::valid;
  } catch (...) {
    co_return SourceState::invalid;
  }
}

QCoro::Task<LocalMediaLibrary::FinalInspection> LocalMediaLibrary::inspectProtectedFinal(Journal journal) {
  const QString path = journal.encryptedRelativePath();
  const std::int64_t expected = journal.expectedStoredByteLength();
  std::optional<std::int64_t> length;
  std::optional<QString> digest;
  try {
    length = co_await fileSystem_->fileLength(path);
    if (length && *length == expected) digest = co_await fileSystem_->computeSha256(path, expected);
  } catch (...) {
    fail(Code::storageReadFailed);
  }
  if (!length) co_return FinalInspection{SourceState::missing, std::nullopt};
  if (*length != expected || !digest || !C::isValidSha256Digest(*digest)) {
    co_return FinalInspection{SourceState::invalid, std::nullopt};
  }
  std::optional<MediaLibraryItem> item;
  try {
    item = journal.encryptedItem(*digest);
  } catch (const MediaLibraryException &) {
    co_return FinalInspection{SourceState::invalid, std::nullopt};
  }
  try {
    co_await assetProtector_->validateProtectedAsset(*item);
  } catch (const MediaLibraryException &e) {
    if (e.failureCode() == Code::assetIntegrityFailed) co_return FinalInspection{SourceState::invalid, std::nullopt};
    fail(Code::storageReadFailed);
  } catch (...) {
    fail(Code::storageReadFailed);
  }
  co_return FinalInspection{SourceState::valid, item};
}

// ---------------------------------------------------------------------------------------------
// Protection transactions

QCoro::Task<MediaLibraryItem> LocalMediaLibrary::prepareProtectedFinal(Journal journal) {
  const QString staging = journal.encryptedStagingRelativePath();
  const QString final = journal.encryptedRelativePath();
  const std::int64_t expected = journal.expectedStoredByteLength();
  const SourceState source = co_await inspectPlaintextSource(journal.item());
  FinalInspection inspected = co_await inspectProtectedFinal(journal);
  if (inspected.state == SourceState::invalid) {
    if (source != SourceState::valid) fail(Code::assetIntegrityFailed);
    co_await deleteRecoveryFile(final);
    inspected = FinalInspection{};
  }
  if (inspected.state == SourceState::missing) {
    const auto stagingLength = co_await fileSystem_->fileLength(staging);
    if (stagingLength) {
      if (*stagingLength == expected) {
        co_await moveRecoveryFile(staging, final);
        inspected = co_await inspectProtectedFinal(journal);
        if (inspected.state == SourceState::invalid) {
          if (source != SourceState::valid) fail(Code::assetIntegrityFailed);
          co_await deleteRecoveryFile(final);
          inspected = FinalInspection{};
        }
      } else {
        if (source != SourceState::valid) fail(Code::assetIntegrityFailed);
        co_await deleteRecoveryFile(staging);
      }
    }
  }
  if (inspected.state == SourceState::missing) {
    if (source == SourceState::missing) fail(Code::assetMissing);
    if (source == SourceState::invalid) fail(Code::assetIntegrityFailed);
    ProtectedMediaAssetMetadata metadata;
    try {
      metadata = co_await assetProtector_->protectToStaging(journal.encryptedItem(records::kPlaceholderDigest), staging,
                                                            journal.sourceRelativePath());
    } catch (...) {
      fail(Code::storageWriteFailed);
    }
    const auto written = co_await fileSystem_->fileLength(staging);
    const bool consistent = metadata.encryptionKeyId == journal.encryptionKeyId() &&
        metadata.storedByteLength == expected && C::isValidSha256Digest(metadata.storedSha256Digest) && written &&
        *written == expected;
    if (!consistent) fail(Code::storageWriteFailed);
    const auto stagingDigest = co_await fileSystem_->computeSha256(staging, expected);
    if (!stagingDigest || *stagingDigest != metadata.storedSha256Digest) fail(Code::storageWriteFailed);
    co_await moveRecoveryFile(staging, final);
    inspected = co_await inspectProtectedFinal(journal);
    if (inspected.state != SourceState::valid) {
      try {
        co_await fileSystem_->deleteFile(final);
      } catch (...) {
      }
      fail(Code::storageWriteFailed);
    }
  }
  co_return *inspected.item;
}

QCoro::Task<LocalMediaLibrary::TransactionResult> LocalMediaLibrary::recoverProtectionTransaction(
    QList<MediaLibraryItem> rows, Journal journal, bool directoriesReady) {
  if (!directoriesReady) co_await ensureProtectionDirectories();
  requireProtectionJournalBinding(rows, journal, false);
  const QString id = journal.item().id();
  if (indexOfId(rows, id) < 0 && rows.size() >= records::kMaxItems) fail(Code::capacityExceeded);
  const MediaLibraryItem encrypted = co_await prepareProtectedFinal(journal);
  bool changed = false;
  const qsizetype at = indexOfId(rows, id);
  if (at < 0) {
    if (rows.size() >= records::kMaxItems) fail(Code::capacityExceeded);
    rows.append(encrypted);
    changed = true;
  } else if (isLegacy(rows[at])) {
    if (!sameLogical(rows[at], journal.item())) fail(Code::manifestCorrupt);
    rows[at] = encrypted;
    changed = true;
  } else if (!(rows[at] == encrypted)) {
    if (!sameLogical(rows[at], journal.item()) || rows[at].encryptionKeyId() != journal.encryptionKeyId()) {
      fail(Code::manifestCorrupt);
    }
    rows[at] = encrypted;
    changed = true;
  }
  co_await deleteRecoveryFile(journal.sourceRelativePath());
  co_await deleteRecoveryFile(journal.encryptedStagingRelativePath());
  if (changed) co_await writeManifest(rows);
  co_await tryDeleteCommittedRecoveryFile(records::kProtectionJournalPath);
  co_return TransactionResult{rows, encrypted};
}

QCoro::Task<LocalMediaLibrary::TransactionResult> LocalMediaLibrary::beginProtectionTransaction(
    QString keyId, QList<MediaLibraryItem> rows, MediaLibraryItem item) {
  co_await ensureProtectionDirectories();
  if (const auto existing = co_await readProtectionJournal()) {
    rows = (co_await recoverProtectionTransaction(rows, *existing, true)).items;
    if ((co_await fileSystem_->fileLength(records::kProtectionJournalPath)).has_value()) {
      fail(Code::storageDeleteFailed);
    }
  }
  const Journal journal = Journal::forItem(item, keyId);
  const QString text = records::encodeProtectionJournal(journal);
  co_await fileSystem_->writeTextFileAtomically(records::kProtectionJournalPath, text);
  try {
    TransactionResult result = co_await recoverProtectionTransaction(rows, journal, true);
    deferredProtectionJournalIds_.remove(item.id());
    co_return result;
  } catch (const MediaLibraryException &e) {
    if (isStorageOrCapacity(e)) deferredProtectionJournalIds_.insert(item.id());
    throw;
  }
}

QCoro::Task<QList<MediaLibraryItem>> LocalMediaLibrary::recoverLegacyBatch(QList<MediaLibraryItem> rows, Batch batch) {
  requireLegacyBatchBinding(rows, batch, false);
  co_await ensureProtectionDirectories();
  co_await requireExistingProtectionKey(batch.expectedKeyId());
  bool changed = false;
  for (const Journal &entry : batch.entries()) {
    const qsizetype at = indexOfId(rows, entry.item().id());
    if (at < 0) fail(Code::manifestCorrupt);
    const MediaLibraryItem encrypted = co_await prepareProtectedFinal(entry);
    const MediaLibraryItem &row = rows[at];
    if (!isLegacy(row) && !(row == encrypted)) {
      if (!sameLogical(row, entry.item()) || row.encryptionKeyId() != entry.encryptionKeyId()) {
        fail(Code::manifestCorrupt);
      }
    }
    if (!(row == encrypted)) {
      rows[at] = encrypted;
      changed = true;
    }
  }
  if (changed) co_await writeManifest(rows);
  for (const Journal &entry : batch.entries()) {
    co_await deleteRecoveryFile(entry.sourceRelativePath());
    co_await deleteRecoveryFile(entry.encryptedStagingRelativePath());
  }
  co_await tryDeleteCommittedRecoveryFile(records::kLegacyBatchJournalPath);
  co_return rows;
}

QCoro::Task<> LocalMediaLibrary::abandonDeferredCommittedProtectionJournal(QList<MediaLibraryItem> rows) {
  co_await requireCaptureManifestPresence();
  const auto journal = co_await readProtectionJournal();
  requireCaptureRecoveryIsolation(rows, journal, std::nullopt);
  if (!journal || !deferredProtectionJournalIds_.contains(journal->item().id())) co_return;
  requireProtectionJournalBinding(rows, journal, false);
  const QString id = journal->item().id();
  const auto matching = std::count_if(rows.begin(), rows.end(), [&](const MediaLibraryItem &r) { return r.id() == id; });
  const qsizetype at = indexOfId(rows, id);
  if (matching == 1 && isLegacy(rows[at]) &&
      (co_await inspectPlaintextSource(journal->item())) == SourceState::valid) {
    co_await deleteRecoveryFile(journal->encryptedStagingRelativePath());
    co_await deleteRecoveryFile(journal->encryptedRelativePath());
    co_await deleteRecoveryFile(records::kProtectionJournalPath);
    deferredProtectionJournalIds_.remove(id);
  }
}

QCoro::Task<> LocalMediaLibrary::abandonUnpublishedProtectionTransaction(
    QList<MediaLibraryItem> rows, Journal journal, std::optional<QString> plaintextStagingRelativePath) {
  co_await requireCaptureManifestPresence();
  requireCaptureRecoveryIsolation(rows, journal, std::nullopt);
  requireProtectionJournalBinding(rows, journal, false);
  const QString id = journal.item().id();
  if (indexOfId(rows, id) >= 0) fail(Code::invalidInput);
  const QString plaintextStaging = plaintextStagingRelativePath.value_or(
      QStringLiteral("staging/") + id + QLatin1Char('.') + journal.item().originalExtension() + QStringLiteral(".part"));
  const QStringList candidates = {journal.encryptedStagingRelativePath(), journal.encryptedRelativePath(),
                                  plaintextStaging, journal.sourceRelativePath()};
  QStringList paths;
  for (const QString &path : candidates) {
    if (!paths.contains(path)) paths.append(path);
  }
  for (const QString &path : paths) co_await deleteRecoveryFile(path);
  co_await deleteRecoveryFile(records::kProtectionJournalPath);
  deferredProtectionJournalIds_.remove(id);
  activeReservationIds_.remove(id);
}

// ---------------------------------------------------------------------------------------------
// The validated library read

QCoro::Task<QList<MediaLibraryItem>> LocalMediaLibrary::readManifest(ReadOptions options) {
  co_await requireCaptureManifestPresence();
  co_await requireSafeMissingManifestState(options.pendingReservation);
  const records::DecodedManifest decoded = co_await decodeManifest();
  QList<MediaLibraryItem> rows = decoded.items;
  const auto journal = co_await readProtectionJournal();
  const auto batch = co_await readLegacyBatch();
  if (journal && batch) fail(Code::manifestCorrupt);
  requireCaptureRecoveryIsolation(rows, journal, batch);

  if (decoded.version == 1) {
    bool matched = false;
    for (qsizetype i = 0; i < rows.size(); ++i) {
      const MediaLibraryItem row = rows[i];
      const QString path = QStringLiteral("media/") + row.fileName();
      const auto length = co_await fileSystem_->fileLength(path);
      const bool matches = journal && journal->item().id() == row.id();
      if (matches) {
        if (!sameLogicalIgnoringDigest(row, journal->item())) fail(Code::manifestCorrupt);
        matched = true;
        if (!length) {
          rows[i] = journal->item();
          continue;
        }
      }
      if (!length || *length != row.byteLength()) fail(Code::manifestCorrupt);
      const auto digest = co_await fileSystem_->computeSha256(path, row.byteLength());
      if (!digest || !C::isValidSha256Digest(*digest)) fail(Code::manifestCorrupt);
      if (matches && *digest != journal->item().sha256Digest()) fail(Code::manifestCorrupt);
      rows[i] = withComputedDigest(row, *digest);
    }
    if (journal && !matched) fail(Code::manifestCorrupt);
  }

  bool current = decoded.version == 3;
  requireProtectionJournalBinding(rows, journal, false);
  requireLegacyBatchBinding(rows, batch, decoded.version == 1);
  std::optional<QString> keyId = singleProtectionKeyId(rows, journal);
  if (keyId && batch && batch->expectedKeyId() != *keyId) fail(Code::manifestCorrupt);
  if (!keyId && batch) keyId = batch->expectedKeyId();
  const bool anyLegacy = std::any_of(rows.begin(), rows.end(), isLegacy);
  const bool keyNeeded = options.requireProtectionKey || batch || (journal && options.recoverProtectionJournal) ||
      (options.migrateLegacy && anyLegacy);
  if (keyId && keyNeeded) co_await requireExistingProtectionKey(*keyId);

  if (batch) {
    rows = co_await recoverLegacyBatch(rows, *batch);
    current = true;
  }
  bool pending = journal.has_value();
  if (journal && options.recoverProtectionJournal) {
    try {
      rows = (co_await recoverProtectionTransaction(rows, *journal, false)).items;
    } catch (const MediaLibraryException &e) {
      if (isStorageOrCapacity(e)) deferredProtectionJournalIds_.insert(journal->item().id());
      throw;
    }
    deferredProtectionJournalIds_.remove(journal->item().id());
    pending = false;
    current = true;
  }
  if (options.migrateLegacy && !pending && std::any_of(rows.begin(), rows.end(), isLegacy)) {
    QString migrationKey;
    if (const auto existing = singleProtectionKeyId(rows, std::nullopt)) {
      migrationKey = *existing;
    } else {
      migrationKey = co_await loadOrCreateProtectionKey();
    }
    QList<Journal> entries;
    for (const MediaLibraryItem &row : rows) {
      if (!isLegacy(row)) continue;
      if ((co_await inspectPlaintextSource(row)) != SourceState::valid) fail(Code::manifestCorrupt);
      entries.append(Journal::forItem(row, migrationKey));
    }
    if (entries.size() == 1) {
      rows = (co_await beginProtectionTransaction(migrationKey, rows, entries.first().item())).items;
    } else {
      Batch created(entries);
      co_await writeLegacyBatch(created);
      rows = co_await recoverLegacyBatch(rows, created);
    }
    current = true;
  }
  if (options.migrateLegacy && !pending && !current && decoded.exists) co_await writeManifest(rows);
  for (const MediaLibraryItem &row : rows) activeReservationIds_.remove(row.id());
  co_return rows;
}

// ---------------------------------------------------------------------------------------------
// Commit and discard

QCoro::Task<MediaLibraryItem> LocalMediaLibrary::commitCompletedAsset(QString cameraId, QDateTime capturedAtUtc,
                                                                      MediaAssetReservation reservation,
                                                                      MediaLibraryTrigger trigger,
                                                                      std::optional<std::chrono::milliseconds> duration) {
  const QDateTime now = validatedClockNow();
  if (!capturedAtUtc.isValid() || capturedAtUtc.timeSpec() != Qt::UTC ||
      capturedAtUtc > now.addSecs(kFutureCaptureTolerance.count())) {
    fail(Code::invalidInput);
  }
  const QString id = reservation.id();
  activeReservationIds_.insert(id);
  if (committingIds_.contains(id)) fail(Code::invalidInput);
  committingIds_.insert(id);
  auto out = std::make_shared<std::optional<MediaLibraryItem>>();
  try {
    auto operation = [this, cameraId, capturedAtUtc, reservation, trigger, duration, out]() {
      return commitQueued(cameraId, capturedAtUtc, reservation, trigger, duration, out);
    };
    co_await serialize(std::move(operation));
  } catch (...) {
    committingIds_.remove(id);
    throw;
  }
  const MediaLibraryItem committed = **out;
  auto core = core_;
  auto run = std::make_shared<Core::Run>();
  core->pendingMaintenance.append(run);
  std::exception_ptr failure;
  try {
    if (afterCommitMaintenance_) co_await afterCommitMaintenance_(committed);
  } catch (...) {
    failure = std::current_exception();
  }
  core->pendingMaintenance.removeOne(run);
  run->finish(failure);
  // The commit stands whatever the maintenance did.
  if (core->owner) committingIds_.remove(id);
  co_return committed;
}

QCoro::Task<> LocalMediaLibrary::commitQueued(QString cameraId, QDateTime capturedAtUtc,
                                              MediaAssetReservation reservation, MediaLibraryTrigger trigger,
                                              std::optional<std::chrono::milliseconds> duration,
                                              std::shared_ptr<std::optional<MediaLibraryItem>> out) {
  ReadOptions options;
  options.pendingReservation = reservation;
  const QList<MediaLibraryItem> rows = co_await readManifest(options);
  const QString id = reservation.id();
  if (captureJournalIds_.contains(id)) fail(Code::invalidInput);
  co_await abandonDeferredCommittedProtectionJournal(rows);
  if (rows.size() >= records::kMaxItems) fail(Code::capacityExceeded);
  if (indexOfId(rows, id) >= 0) fail(Code::invalidInput);
  const auto length = co_await fileSystem_->fileLength(reservation.relativePath());
  if (!length) fail(Code::assetMissing);
  if (*length == 0) fail(Code::assetEmpty);
  if (*length > C::kMaxPlaintextByteLength ||
      (reservation.kind() == MediaLibraryKind::snapshot && *length > kMaxSnapshotBytes)) {
    fail(Code::assetTooLarge);
  }
  const auto digest = co_await fileSystem_->computeSha256(reservation.relativePath(), *length);
  if (!digest) fail(Code::assetMissing);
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
  if (duration) fields.duration = std::chrono::duration_cast<std::chrono::microseconds>(*duration);
  const MediaLibraryItem item(std::move(fields));
  const QString keyId = co_await keyIdForNewProtection(rows);
  const TransactionResult result = co_await beginProtectionTransaction(keyId, rows, item);
  activeReservationIds_.remove(id);
  *out = *result.item;
}

QCoro::Task<> LocalMediaLibrary::discardReservation(MediaAssetReservation reservation) {
  auto operation = [this, reservation]() -> QCoro::Task<> {
    return [](LocalMediaLibrary *self, MediaAssetReservation r) -> QCoro::Task<> {
      co_await self->requireCaptureManifestPresence();
      if (self->captureJournalIds_.contains(r.id())) fail(Code::invalidInput);
      co_await self->requireSafeMissingManifestState(r);
      const records::DecodedManifest decoded = co_await self->decodeManifest();
      const auto journal = co_await self->readProtectionJournal();
      self->requireProtectionJournalBinding(decoded.items, journal, decoded.version == 1);
      if (indexOfId(decoded.items, r.id()) >= 0) fail(Code::invalidInput);
      if (journal && journal->item().id() == r.id()) {
        if (journal->sourceRelativePath() != r.relativePath() ||
            journal->encryptedStagingRelativePath() != r.encryptedStagingRelativePath() ||
            journal->encryptedRelativePath() != QStringLiteral("media/") + r.id() + QStringLiteral(".qfm")) {
          fail(Code::manifestCorrupt);
        }
        co_await self->abandonUnpublishedProtectionTransaction(decoded.items, *journal, r.stagingRelativePath());
        co_return;
      }
      co_await self->fileSystem_->deleteFile(r.relativePath());
      co_await self->fileSystem_->deleteFile(r.stagingRelativePath());
      co_await self->fileSystem_->deleteFile(r.encryptedRelativePath());
      co_await self->fileSystem_->deleteFile(r.encryptedStagingRelativePath());
      self->activeReservationIds_.remove(r.id());
    }(this, reservation);
  };
  co_await serialize(std::move(operation));
}

// ---------------------------------------------------------------------------------------------
// Quiesce

QCoro::Task<> LocalMediaLibrary::quiesce() {
  auto core = core_;
  if (auto existing = core->quiesceRun) {
    if (!existing->future.isFinished()) co_await existing->future;
    if (existing->failure) std::rethrow_exception(existing->failure);
    co_return;
  }
  auto run = std::make_shared<Core::Run>();
  core->quiesceRun = run;
  quiesced_ = true;
  std::exception_ptr failure;
  try {
    co_await drainForQuiesce();
  } catch (...) {
    failure = std::current_exception();
  }
  run->finish(failure);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> LocalMediaLibrary::drainForQuiesce() {
  auto core = core_;
  while (true) {
    co_await operationQueue_.drainUntilIdle();
    const auto snapshot = core->pendingMaintenance;
    if (snapshot.isEmpty()) co_return;
    std::exception_ptr first;
    for (const auto &run : snapshot) {
      if (!run->future.isFinished()) co_await run->future;
      if (run->failure && !first) first = run->failure;
    }
    if (first) std::rethrow_exception(first);
  }
}

}  // namespace qf
