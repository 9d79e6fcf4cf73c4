/*
 * Writes a set of files into one encrypted archive, and restores such an archive into a private
 * directory under a staging root. An export checks destination and sources, plans the exact final
 * length, derives the key, writes header, manifest and data records to a pending file in a
 * transaction directory, then publishes it under the destination name without replacing anything.
 * Extraction goes the other way and checks the planned length against the real one before it
 * creates a directory. Data records pass through pipelines that borrow the cipher and the open
 * archive file, so those outlive the pipeline. Extracted files stay with the caller until
 * releaseExtraction, and the scavenge calls clean up after interrupted runs.
 */
#include "storage/archive/portable_encrypted_media_archive.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/crypto_error.h"
#include "storage/archive/archive_export_pipeline.h"
#include "storage/archive/archive_extract_pipeline.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive/portable_archive_records.h"
#include "storage/archive/portable_archive_transaction.h"
#include "platform/filesystem/private_file_permissions.h"

#include <algorithm>
#include <optional>

namespace qf {
namespace {

using Failure = PortableEncryptedMediaArchiveFailure;
using archive_codec::fail;
using archive_io::PathType;
using archive_txn::ArchiveTransaction;
using archive_txn::ArchiveTransactionKind;

// A fixed name is enough, because the file lives in a directory that belongs to a single export.
const QString kPendingName = QStringLiteral("archive.pending");

// The source pointer refers into the caller's vector, which must outlive the plans and must not be
// resized. In create the vector is a by-value parameter, so it lives in the coroutine frame across
// suspensions.
struct EntryPlan {
  const PortableArchiveSourceEntry *source = nullptr;
  archive_codec::ManifestEntry manifest;
};

// How much of the data the kernel may read into its cache while the key is derived: enough for
// the derivation's length at disk speed, small beside the cache.
constexpr std::int64_t kPrefetchDuringKeyDerivation = 64 * 1048576;

// Spends one shared budget over the files in plan order. With two files of 40 MiB, the first is
// requested whole and the second for its first 24 MiB, after which the budget is zero and the loop
// ends.
void prefetchSources(const std::vector<EntryPlan> &plans) {
  std::int64_t budget = kPrefetchDuringKeyDerivation;
  for (const EntryPlan &plan : plans) {
    if (budget <= 0) return;
    const std::int64_t bytes = std::min(budget, plan.manifest.metadata.length);
    archive_io::prefetchForReading(archive_io::absolutePath(plan.source->file()), bytes);
    budget -= bytes;
  }
}

void notify(const ArchiveStepHook &hook, ArchiveStep step) {
  if (hook) hook(step);
}

// The one formula for an archive's size, shared by estimate, export and extraction, so that all
// three agree to the byte. The records argument counts data records only, not the manifest's
// record. A manifest of 500 bytes with 1000 bytes of data in 3 records gives kMinArchiveLength +
// 1500 + 3 * kRecordOverhead.
std::int64_t plannedArchiveLength(std::int64_t manifestLength, std::int64_t totalBytes, std::int64_t records) {
  using namespace archive_codec;
  // The inputs are bounded before the sum, because in extraction they come from the archive being
  // read and must not drive the arithmetic out of range.
  if (manifestLength < 1 || manifestLength > kMaxManifestLength || totalBytes < 0 || totalBytes > kMaxTotalBytes ||
      records < 0 || records > kMaxDataRecords)
    fail(Failure::archiveCorrupt);
  const std::int64_t length = kMinArchiveLength + manifestLength + totalBytes + kRecordOverhead * records;
  if (length > kMaxArchiveLength) fail(Failure::archiveCorrupt);
  return length;
}

// An early refusal, made before the costly key derivation. It reserves nothing: the destination
// can still appear later, so promoteArchiveNoReplace checks again at the moment of publishing.
void requireWritableNewDestination(const QString &destination) {
  try {
    if (archive_io::pathType(destination) != PathType::notFound) fail(Failure::destinationExists);
    if (archive_io::pathType(archive_io::parentPath(destination)) != PathType::directory)
      fail(Failure::destinationUnavailable);
  } catch (const FileSystemError &) {
    fail(Failure::destinationUnavailable);
  }
}

// Turns the sources into plans sorted by archive path, so the order in which the caller lists them
// does not affect the manifest or the record sequence. Paths are checked as a set here; the path,
// length and hash of a single entry were already checked by the PortableArchiveSourceEntry
// constructor.
std::vector<EntryPlan> preflightSources(const std::vector<PortableArchiveSourceEntry> &sources,
                                        const QString &destination, std::uint32_t chunkSize) {
  using namespace archive_codec;
  if (static_cast<std::int64_t>(sources.size()) > kMaxEntries) fail(Failure::invalidInput);
  std::vector<const PortableArchiveSourceEntry *> sorted;
  sorted.reserve(sources.size());
  for (const auto &source : sources) sorted.push_back(&source);
  std::sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) { return a->path() < b->path(); });
  QStringList paths;
  for (const auto *source : sorted) paths.append(source->path());
  validatePortablePathSet(paths, Failure::invalidInput);

  std::vector<EntryPlan> plans;
  plans.reserve(sorted.size());
  std::int64_t totalBytes = 0;
  std::int64_t totalRecords = 0;
  for (const auto *source : sorted) {
    const QString file = archive_io::absolutePath(source->file());
    // An archive cannot be one of its own sources. This compares the absolute path texts.
    if (file == destination) fail(Failure::invalidInput);
    try {
      if (archive_io::pathType(file) != PathType::file) fail(Failure::sourceUnavailable);
      // The length must still be the one declared when the entry was built, since record counts
      // and the planned archive length are computed from it. A file declared with 100 bytes that
      // now has 101 fails as sourceChanged.
      if (archive_io::pathType(file) != PathType::file || archive_io::pathSize(file) != source->length())
        fail(Failure::sourceChanged);
    } catch (const FileSystemError &) {
      fail(Failure::sourceReadFailed);
    }
    const std::int64_t records = recordCountFor(source->length(), chunkSize);
    totalBytes += source->length();
    totalRecords += records;
    // Checked after each entry rather than once at the end, so a running total can pass its limit
    // by no more than one entry before the loop stops.
    if (totalBytes > kMaxTotalBytes || totalRecords > kMaxDataRecords) fail(Failure::invalidInput);
    plans.push_back(EntryPlan{
        source, ManifestEntry{{source->path(), source->length(), source->sha256()}, source->digest(), records}});
  }
  return plans;
}

// Swallows every error because the archive already stands under its final name when this runs: a
// failed directory sync must not report a published export as failed.
void syncDirectoryBestEffort(const QString &directory) {
  try {
    syncLocalDirectory(directory);
  } catch (...) {
  }
}

void promoteArchiveNoReplace(const QString &pending, const QString &destination) {
  try {
    if (archive_io::pathType(pending) != PathType::file) fail(Failure::destinationUnavailable);
    if (archive_io::pathType(destination) != PathType::notFound) fail(Failure::destinationExists);
    // The check above gives a precise failure in the ordinary case, but another process can create
    // the destination between it and this call. Publishing therefore refuses to replace by itself,
    // and a second look at the destination tells a lost race from another obstacle.
    if (!archive_io::publishNoReplace(pending, destination)) {
      fail(archive_io::pathType(destination) != PathType::notFound ? Failure::destinationExists
                                                                   : Failure::destinationUnavailable);
    }
  } catch (const FileSystemError &) {
    fail(Failure::destinationUnavailable);
  }
  syncDirectoryBestEffort(archive_io::parentPath(destination));
}

// The archive's totals and its manifest entries, in the order of the plans.
struct ArchiveTotals {
  std::vector<archive_codec::ManifestEntry> manifestEntries;
  std::int64_t bytes = 0;
  std::int64_t records = 0;
};

// Needs no limit checks of its own, as preflightSources has already refused plans whose totals are
// too large.
ArchiveTotals totalsOf(const std::vector<EntryPlan> &plans) {
  ArchiveTotals totals;
  totals.manifestEntries.reserve(plans.size());
  for (const EntryPlan &plan : plans) {
    totals.bytes += plan.manifest.metadata.length;
    totals.records += plan.manifest.recordCount;
    totals.manifestEntries.push_back(plan.manifest);
  }
  return totals;
}

// What earlier exports into this folder left when they were killed: their proven transactions that
// no running export holds (each export holds its own), working file and marker. A leftover that
// cannot go now stays for the next export or scavenging, and never stops this export.
void removeEarlierExportLeftovers(const QString &root, const ArchiveStepHook &hook) noexcept {
  try {
    (void)archive_txn::scavengeMarkedArchiveTransactions(root, false, ArchiveTransactionKind::exportArchive, hook);
  } catch (...) {
  }
}

// The private pending file of the transaction, with the header written.
LocalFile openPendingArchive(const QString &pendingPath, const QByteArray &header, const ArchiveStepHook &hook) {
  try {
    LocalFile pending = LocalFile::createExclusively(pendingPath);
    // Permissions are settled while the file is still empty, so no archive content is written
    // before they hold.
    requirePrivateFilePermissions(pendingPath, false);
    notify(hook, ArchiveStep::pendingFileCreated);
    pending.writeAll(byteView(header));
    return pending;
  } catch (const FileSystemError &) {
    fail(Failure::destinationUnavailable);
  }
}

// Flushes and closes the pending file once it has exactly the planned length.
void finishPendingArchive(LocalFile &pending, std::int64_t plannedLength, const ArchiveStepHook &hook) {
  try {
    pending.flush();
    // Position tells how far this descriptor has written and length what the file holds; both must
    // match the plan. A short or overlong file is refused here, before it can be published.
    if (pending.position() != plannedLength || pending.length() != plannedLength) fail(Failure::destinationUnavailable);
  } catch (const FileSystemError &) {
    fail(Failure::destinationUnavailable);
  }
  pending.close();
  notify(hook, ArchiveStep::pendingFileFlushed);
}

// Opens an archive for extraction; a length outside the format's bounds is a corrupt archive.
LocalFile openArchiveForReading(const QString &path) {
  LocalFile file;
  std::int64_t length = 0;
  try {
    if (archive_io::pathType(path) != PathType::file) fail(Failure::sourceUnavailable);
    file = LocalFile::openForReading(path);
    length = file.length();
  } catch (const FileSystemError &) {
    fail(Failure::sourceReadFailed);
  }
  // Tested before the header is read, so a file too short to be an archive is reported as corrupt
  // and not as a read error.
  if (length < archive_codec::kMinArchiveLength || length > archive_codec::kMaxArchiveLength)
    fail(Failure::archiveCorrupt);
  return file;
}

// The last record ends the archive: a byte after it, or a file that changed length while it was
// read, is a corrupt archive.
void requireArchiveEndsAt(LocalFile &file, std::int64_t length) {
  try {
    std::uint8_t extra = 0;
    // Asks for one byte and expects none. Comparing both position and length with the length taken
    // at the start also catches a file that grew or shrank during extraction.
    if (file.read({&extra, 1}) != 0 || file.position() != length || file.length() != length)
      fail(Failure::archiveCorrupt);
  } catch (const FileSystemError &) {
    fail(Failure::sourceReadFailed);
  }
}

}  // namespace

// Refuses a bad path, length or hash at construction, so later steps can rely on these fields. A
// length of zero is accepted. The decoded digest is kept so that planning need not parse the hash
// text again.
PortableArchiveSourceEntry::PortableArchiveSourceEntry(QString file, QString path, std::int64_t length, QString sha256)
    : file_(std::move(file)), path_(std::move(path)), length_(length), sha256_(std::move(sha256)) {
  archive_codec::validatePortablePath(path_, Failure::invalidInput);
  if (length_ < 0 || length_ > archive_codec::kMaxEntryLength) fail(Failure::invalidInput);
  digest_ = archive_codec::decodeSha256(sha256_);
}

// Gives the length alone: file location, archive path and hash must stay out of logs. Keep new
// fields out of this text unless they may be disclosed.
QString PortableArchiveSourceEntry::toString() const {
  return QStringLiteral("PortableArchiveSourceEntry(length: %1, sensitive fields: [REDACTED])").arg(length_);
}

QString PortableArchiveExportResult::toString() const {
  return QStringLiteral("PortableArchiveExportResult(archiveByteLength: %1, entryCount: %2, plaintextByteLength: %3)")
      .arg(archiveByteLength)
      .arg(entryCount)
      .arg(plaintextByteLength);
}

QString PortableArchiveExtraction::toString() const {
  return QStringLiteral("PortableArchiveExtraction(entryCount: %1, sensitive fields: [REDACTED])").arg(entries.size());
}

PortableEncryptedMediaArchive::PortableEncryptedMediaArchive()
    : PortableEncryptedMediaArchive(archive_codec::kWriterKdfParameters) {}

// A readerKeyDerivation, when set, replaces the off-thread derivation in extract; create does not
// use it. Unacceptable writer parameters fail here, before any export can start with them.
PortableEncryptedMediaArchive::PortableEncryptedMediaArchive(PortableArchiveKdfParameters writerKdf,
                                                             ArchiveStepHook hook,
                                                             ArchiveKeyDerivation readerKeyDerivation)
    : writerKdf_(writerKdf), hook_(std::move(hook)), readerKeyDerivation_(std::move(readerKeyDerivation)) {
  if (!archive_codec::kdfParametersAccepted(writerKdf_)) fail(Failure::invalidInput);
}

// Encodes a real manifest and measures it, because its size depends on the entries themselves.
// Sorting, record counts and the length formula match those of create, so the same entries give
// the length that the export later insists on. No file is opened.
PortableArchiveExportEstimate PortableEncryptedMediaArchive::estimateArchiveSize(
    const std::vector<PortableArchiveEntryMetadata> &entries) const {
  using namespace archive_codec;
  if (static_cast<std::int64_t>(entries.size()) > kMaxEntries) fail(Failure::invalidInput);
  std::vector<const PortableArchiveEntryMetadata *> sorted;
  for (const auto &entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) { return a->path < b->path; });
  QStringList paths;
  for (const auto *entry : sorted) paths.append(entry->path);
  validatePortablePathSet(paths, Failure::invalidInput);
  std::vector<ManifestEntry> manifestEntries;
  std::int64_t totalBytes = 0;
  std::int64_t totalRecords = 0;
  for (const auto *entry : sorted) {
    if (entry->length < 0 || entry->length > kMaxEntryLength) fail(Failure::invalidInput);
    const QByteArray digest = decodeSha256(entry->sha256);
    const std::int64_t records = recordCountFor(entry->length, chunkSize());
    totalBytes += entry->length;
    totalRecords += records;
    if (totalBytes > kMaxTotalBytes || totalRecords > kMaxDataRecords) fail(Failure::invalidInput);
    manifestEntries.push_back(ManifestEntry{*entry, digest, records});
  }
  QByteArray manifest = encodeManifest(manifestEntries, totalRecords, totalBytes, chunkSize());
  const std::int64_t manifestLength = manifest.size();
  // The encoded manifest describes the entries' paths and hashes, so it is wiped as soon as its
  // size is known.
  eraseBytes(manifest);
  return PortableArchiveExportEstimate{plannedArchiveLength(manifestLength, totalBytes, totalRecords), totalBytes};
}

// Everything that can be refused cheaply is refused before the key derivation, and nothing is
// written to disk until the key exists. Errors are stored rather than thrown at once, so that one
// cleanup sequence after the try block serves success, failure and cancel alike. The parameters
// are taken by value because references could dangle while the coroutine is suspended.
QCoro::Task<PortableArchiveExportResult> PortableEncryptedMediaArchive::create(
    QString destination, std::vector<PortableArchiveSourceEntry> sources, QString passphrase,
    PortableArchiveControlHandle control) const {
  using namespace archive_codec;
  // Stands outside the try block: if encoding fails, nothing exists yet that needs cleaning up.
  SecretBytes passphraseBytes = encodePassphrase(passphrase);
  QByteArray manifest;
  std::optional<ArchiveTransaction> transaction;
  LocalFile markerHold;  // keeps scavenging in other runs away from this export's transaction
  LocalFile pending;
  std::optional<PortableArchiveExportResult> result;
  std::exception_ptr failure;
  try {
    const QString target = archive_io::absolutePath(destination);
    requireWritableNewDestination(target);
    const std::vector<EntryPlan> plans = preflightSources(sources, target, chunkSize());
    const ArchiveTotals totals = totalsOf(plans);
    const std::int64_t totalBytes = totals.bytes;
    const std::int64_t totalRecords = totals.records;
    manifest = encodeManifest(totals.manifestEntries, totalRecords, totalBytes, chunkSize());
    const std::int64_t plannedLength = plannedArchiveLength(manifest.size(), totalBytes, totalRecords);
    // Both values are drawn anew for every export. A new salt gives a different key even for a
    // repeated passphrase, and AES-GCM loses its protection if a nonce is used twice under one
    // key.
    const QByteArray salt = entropy(kSaltLength);
    const QByteArray noncePrefix = entropy(kNoncePrefixLength);
    const QByteArray header = buildHeader(chunkSize(), noncePrefix, writerKdf_, salt);

    // The task is named so that no temporary lives across the suspension.
    QCoro::Task<SecretBytes> derivation = deriveArchiveKeyOffThread(passphraseBytes, salt, writerKdf_);
    // Runs after the derivation has been started and before it is awaited, so that disk reads and
    // key derivation overlap.
    prefetchSources(plans);
    const SecretBytes key = co_await std::move(derivation);
    // The key replaces the passphrase from here on, so its bytes are wiped before the long writing
    // phase. The second wipe after the try block covers failures before this point.
    eraseBytes(passphraseBytes);
    AesGcm cipher = makeRecordCipher(key);

    const QString root =
        archive_txn::canonicalTransactionRoot(archive_io::parentPath(target), Failure::destinationUnavailable);
    removeEarlierExportLeftovers(root, hook_);
    transaction =
        archive_txn::createArchiveTransaction(root, ArchiveTransactionKind::exportArchive, hook_, &markerHold);
    const QString pendingPath = transaction->directory + QLatin1Char('/') + kPendingName;
    pending = openPendingArchive(pendingPath, header, hook_);
    // The manifest takes sequence number 0, which is why data records start at 1.
    writeRecord(header, cipher, noncePrefix, pending, byteView(manifest), 0, RecordType::manifest);
    eraseBytes(manifest);
    notify(hook_, ArchiveStep::recordWritten);

    // Sequence number of the next data record. Two entries with 3 and 2 records move it from 1 to
    // 4 and then to 6, which equals the total of 5 plus 1 required after the loop.
    std::int64_t sequence = 1;
    PortableArchiveProgress progress{PortableArchivePhase::encrypting, 0, static_cast<std::int64_t>(plans.size()), 0,
                                     totalBytes};
    co_await PortableArchiveOperationControl::checkpoint(control, progress);
    {
      // Reading and hashing run ahead of sealing and writing on their own threads; the pipeline
      // is stopped and joined before this block is left, also by a failure or a cancel.
      std::vector<archive_pipeline::ExportSource> exportSources;
      exportSources.reserve(plans.size());
      for (const EntryPlan &plan : plans)
        exportSources.push_back({archive_io::absolutePath(plan.source->file()), plan.manifest});
      // The pipeline gets the addresses of the cipher and the pending file. Nothing here may touch
      // the file while the pipeline exists, so flushing and the length check wait until the block
      // has ended.
      archive_pipeline::ArchiveExportPipeline pipeline(
          std::move(exportSources), {header, noncePrefix, chunkSize(), sequence, &cipher, &pending, hook_});
      for (std::size_t index = 0; index < plans.size(); ++index) {
        QCoro::Task<> written = pipeline.entryWritten(index);
        co_await std::move(written);
        sequence += plans[index].manifest.recordCount;
        // Progress moves only when an entry has been written completely. An empty entry adds no
        // bytes but still counts as an item.
        ++progress.itemsDone;
        progress.bytesDone += plans[index].manifest.metadata.length;
        co_await PortableArchiveOperationControl::checkpoint(control, progress);
      }
    }
    // Must hold before publishing: the records accounted for have to be exactly those the manifest
    // announces.
    if (sequence != totalRecords + 1) fail(Failure::cryptographicFailure);
    finishPendingArchive(pending, plannedLength, hook_);
    promoteArchiveNoReplace(pendingPath, target);
    notify(hook_, ArchiveStep::archivePublished);
    result = PortableArchiveExportResult{plannedLength, static_cast<std::int64_t>(plans.size()), totalBytes};
  } catch (const PortableEncryptedMediaArchiveException &) {
    failure = std::current_exception();
  } catch (const PortableArchiveCancelledException &) {
    failure = std::current_exception();
  } catch (const FileSystemError &) {
    // Archive and cancel exceptions pass through unchanged; lower-level errors are translated
    // here, so the caller sees only the archive's own failure kinds.
    failure = std::make_exception_ptr(PortableEncryptedMediaArchiveException(Failure::destinationUnavailable));
  } catch (...) {
    failure = std::make_exception_ptr(PortableEncryptedMediaArchiveException(Failure::cryptographicFailure));
  }
  // Closed first, because its directory is about to be deleted and some platforms refuse to delete
  // an open file.
  pending = LocalFile();
  eraseBytes(passphraseBytes);
  eraseBytes(manifest);
  // Needed after success too: publishing gives the archive its final name, but the working
  // directory and marker remain.
  if (transaction) archive_txn::deleteArchiveTransactionBestEffort(*transaction, hook_);
  // The marker lock is let go after the deletion, so that scavenging in another run does not work
  // on the same transaction meanwhile.
  markerHold = LocalFile();
  if (failure) std::rethrow_exception(failure);
  co_return *result;
}

// Creates nothing on disk until the manifest has been decrypted, parsed and matched with the
// file's length, so a wrong passphrase or a truncated archive leaves the staging root untouched.
// On success the directory, with its locked marker, passes to the caller; on failure it is deleted
// here as far as possible.
QCoro::Task<PortableArchiveExtraction> PortableEncryptedMediaArchive::extract(
    QString archive, QString stagingRoot, QString passphrase, PortableArchiveControlHandle control) const {
  using namespace archive_codec;
  SecretBytes passphraseBytes = encodePassphrase(passphrase);
  QByteArray manifestPlaintext;
  std::optional<ArchiveTransaction> transaction;
  LocalFile file;
  std::optional<PortableArchiveExtraction> result;
  std::exception_ptr failure;
  try {
    const QString path = archive_io::absolutePath(archive);
    file = openArchiveForReading(path);
    const std::int64_t length = file.length();
    const QByteArray header = readExactly(file, kHeaderLength);
    const ParsedHeader parsed = parseHeader(header);

    SecretBytes key;
    // A supplied derivation runs directly on the calling thread, without prefetching. Otherwise
    // the archive is read ahead while the key is derived on another thread.
    if (readerKeyDerivation_) {
      key = readerKeyDerivation_(passphraseBytes, parsed.salt, parsed.kdf);
    } else {
      QCoro::Task<SecretBytes> derivation = deriveArchiveKeyOffThread(passphraseBytes, parsed.salt, parsed.kdf);
      archive_io::prefetchForReading(path, kPrefetchDuringKeyDerivation);
      key = co_await std::move(derivation);
    }
    eraseBytes(passphraseBytes);
    AesGcm cipher = makeRecordCipher(key);

    const RecordHeader manifestRecord = readRecordHeader(file, 0, RecordType::manifest, kMaxManifestLength);
    // A wrong passphrase yields a wrong key, and this is the first place where it shows, as a
    // failed authentication of the manifest record.
    readAndDecryptRecord(header, file, cipher, parsed.noncePrefix, manifestRecord, manifestPlaintext);
    const ParsedManifest manifest = parseManifest(manifestPlaintext, parsed.chunkSize);
    eraseBytes(manifestPlaintext);
    // Ties the manifest's totals to the real file before space is used for extraction. If the
    // totals call for 5000 bytes and the file has 4999 or 5001, the archive is corrupt.
    if (plannedArchiveLength(manifestRecord.plaintextLength, manifest.totalBytes, manifest.recordCount) != length)
      fail(Failure::archiveCorrupt);

    const QString root = archive_txn::canonicalTransactionRoot(stagingRoot, Failure::extractionFailed);
    // Held before anything is written, so that the one flush at the end reports any failed
    // write-back of the extracted files.
    archive_io::FileSystemFlush durable;
    try {
      durable = archive_io::FileSystemFlush::hold(root);
    } catch (const FileSystemError &) {
      fail(Failure::extractionFailed);
    }
    // Held until the extraction is released, also while the import commits what it extracted.
    auto markerHold = std::make_shared<LocalFile>();
    transaction =
        archive_txn::createArchiveTransaction(root, ArchiveTransactionKind::extraction, hook_, markerHold.get());
    // The lock moves into the result, so it lasts as long as the caller keeps the extraction. The
    // transaction must be created first, because it fills the descriptor through the pointer that
    // is given up here.
    PortableArchiveExtraction extraction{transaction->directory, {}, std::move(markerHold)};
    std::int64_t sequence = 1;
    PortableArchiveProgress progress{PortableArchivePhase::verifying, 0,
                                     static_cast<std::int64_t>(manifest.entries.size()), 0, manifest.totalBytes};
    co_await PortableArchiveOperationControl::checkpoint(control, progress);
    {
      // Reading and opening, hashing, and writing run on their own threads; the pipeline is
      // stopped and joined before this block is left, also by a failure or a cancel, and only
      // then is the archive file read again here.
      archive_pipeline::ArchiveExtractPipeline pipeline(
          manifest.entries, {header, parsed.noncePrefix, parsed.chunkSize, sequence, &cipher, &file},
          {root, transaction->directory, hook_});
      for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
        QCoro::Task<> extracted = pipeline.entryExtracted(index);
        co_await std::move(extracted);
        const ManifestEntry &entry = manifest.entries[index];
        extraction.entries.append(entry.metadata);
        sequence += entry.recordCount;
        ++progress.itemsDone;
        progress.bytesDone += entry.metadata.length;
        co_await PortableArchiveOperationControl::checkpoint(control, progress);
      }
    }
    if (sequence != manifest.recordCount + 1) fail(Failure::archiveCorrupt);
    requireArchiveEndsAt(file, length);
    // Flushed before success is reported, so that the import does not commit files whose
    // write-back has failed.
    durable.flush();
    // A last check that the directory and its marker still belong to this transaction, before the
    // caller is given the path.
    archive_txn::verifyArchiveTransaction(*transaction);
    result = std::move(extraction);
  } catch (const PortableEncryptedMediaArchiveException &) {
    failure = std::current_exception();
  } catch (const PortableArchiveCancelledException &) {
    failure = std::current_exception();
  } catch (const CryptoError &error) {
    // Failed authentication keeps its own failure kind, so a caller can tell it from a malformed
    // archive; other crypto errors count as corruption.
    failure = std::make_exception_ptr(PortableEncryptedMediaArchiveException(
        error.failure() == CryptoFailure::authenticationFailed ? Failure::authenticationFailed
                                                               : Failure::archiveCorrupt));
  } catch (const FileSystemError &) {
    failure = std::make_exception_ptr(
        PortableEncryptedMediaArchiveException(transaction ? Failure::extractionFailed : Failure::sourceReadFailed));
  } catch (...) {
    failure = std::make_exception_ptr(PortableEncryptedMediaArchiveException(Failure::archiveCorrupt));
  }
  file = LocalFile();
  eraseBytes(passphraseBytes);
  eraseBytes(manifestPlaintext);
  if (failure) {
    // Deletes on failure only. After success the files belong to the caller, and releaseExtraction
    // removes them.
    if (transaction) archive_txn::deleteArchiveTransactionBestEffort(*transaction, {});
    std::rethrow_exception(failure);
  }
  co_return std::move(*result);
}

// Rebuilds the transaction from the root and the directory, and verifies it before deleting, so a
// directory that cannot be proven to be an extraction is left alone. The extraction is taken by
// value, which keeps the lock it carries until the deletion is done. Every error becomes false, so
// callers must look at the result.
QCoro::Task<bool> PortableEncryptedMediaArchive::releaseExtraction(PortableArchiveExtraction extraction,
                                                                   QString stagingRoot) const {
  try {
    const QString root = archive_txn::canonicalTransactionRoot(stagingRoot, Failure::extractionFailed);
    const ArchiveTransaction transaction = archive_txn::transactionForCompletedExtraction(root, extraction.directory);
    archive_txn::verifyArchiveTransaction(transaction);
    co_return archive_txn::deleteArchiveTransaction(transaction, hook_);
  } catch (...) {
    co_return false;
  }
}

// Limited to marked export transactions, so extractions under the same directory are left alone.
// An unusable directory is reported as destinationUnavailable, as it is for an export.
QCoro::Task<int> PortableEncryptedMediaArchive::scavengeInterruptedExports(QString directory) const {
  const QString root = archive_txn::canonicalTransactionRoot(directory, Failure::destinationUnavailable);
  co_return archive_txn::scavengeMarkedArchiveTransactions(root, false, ArchiveTransactionKind::exportArchive, hook_);
}

// The wider sweep: both kinds of transaction, plus the orphan pass for extraction directories
// without a marker. It suits a staging root, and reports an unusable one as extractionFailed.
QCoro::Task<int> PortableEncryptedMediaArchive::scavengeInterruptedTransactions(QString directory) const {
  const QString root = archive_txn::canonicalTransactionRoot(directory, Failure::extractionFailed);
  co_return archive_txn::scavengeMarkedArchiveTransactions(root, true, std::nullopt, hook_);
}

}  // namespace qf
