/*
 * Turns the data records of an archive back into files, using three threads that pass the same
 * buffers along. The first reads and decrypts records, the second hashes the plaintext, and the
 * third writes it, wipes the buffer and returns it to the free pool. End items carry the digest of
 * each entry to the writer, which compares it with the manifest before reporting the entry
 * complete. Failures of the reading stage travel down the same queues, so the writer first
 * finishes what was queued ahead of them and is the only stage that reports results.
 */
#include "storage/archive/archive_extract_pipeline.h"

#include "core/constant_time_bytes.h"
#include "platform/filesystem/private_file_permissions.h"
#include "security/crypto/sha256.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive/portable_archive_records.h"
#include "storage/archive/portable_archive_transaction.h"

#include <QStringList>

#include <algorithm>

namespace qf::archive_pipeline {
namespace {

using Failure = PortableEncryptedMediaArchiveFailure;
using archive_codec::fail;
using archive_io::PathType;

constexpr std::size_t kExtractBuffers = 6;

// Creates the file for one entry, making missing parent folders on the way. For "a/b/c.jpg" the
// loop handles "a" and "a/b", and the file itself is made after it. A file system error becomes
// extractionFailed, while a name that is already taken becomes extractionCollision.
LocalFile openNewExtractionFile(const QString &directory, const QString &relativePath) {
  archive_codec::validatePortablePath(relativePath, Failure::invalidInput);
  const QStringList segments = relativePath.split(QLatin1Char('/'));
  QString current = directory;
  try {
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
      current += QLatin1Char('/') + segments.at(i);
      // A link is reported as a link and not as the folder it points to, so a linked parent ends
      // in a collision instead of leading the extraction elsewhere.
      const PathType type = archive_io::pathType(current);
      if (type == PathType::notFound) {
        createLocalDirectory(current);
      } else if (type != PathType::directory) {
        fail(Failure::extractionCollision);
      }
      requirePrivateFilePermissions(current, true);
      // Looks at the type again after the permission step, because the folder may have been
      // replaced since the first look.
      if (archive_io::pathType(current) != PathType::directory) fail(Failure::extractionCollision);
    }
    const QString full = current + QLatin1Char('/') + segments.last();
    if (archive_io::pathType(full) != PathType::notFound) fail(Failure::extractionCollision);
    LocalFile fd = LocalFile::createExclusively(full);
    try {
      requirePrivateFilePermissions(full, false);
    } catch (...) {
      // Lets go of the open file before its name is removed, so a file whose permissions could not
      // be made private does not stay behind.
      fd = LocalFile();
      archive_io::unlinkEntry(full);
      throw;
    }
    return fd;
  } catch (const FileSystemError &) {
    fail(Failure::extractionFailed);
  }
}

// The entry the writing stage has open: its transaction, verified before the file was made.
struct OpenEntry {
  std::size_t index = 0;
  archive_txn::ArchiveTransaction transaction;
  LocalFile output;
  // Bytes this stage has passed to the file, compared at the end with the file's position, its
  // length and the manifest.
  std::int64_t written = 0;
};

}  // namespace

ArchiveExtractPipeline::ArchiveExtractPipeline(std::vector<archive_codec::ManifestEntry> entries, ExtractSource source,
                                               ExtractTarget target)
    : entries_(std::move(entries)),
      source_(std::move(source)),
      target_(std::move(target)),
      pipeline_(3, kExtractBuffers, source_.chunkSize + static_cast<std::size_t>(archive_codec::kRecordOverhead)) {
  // With no entries there is no last end item, so hash() and write() would wait for one that never
  // arrives; no thread is started at all.
  if (entries_.empty()) return;
  pipeline_.startStage([this] { readAndOpen(); });
  pipeline_.startStage([this] { hash(); });
  pipeline_.startStage([this] { write(); });
}

void ArchiveExtractPipeline::readAndOpen() {
  std::int64_t sequence = source_.firstSequence;
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    try {
      readEntry(index, sequence);
    } catch (...) {
      pipeline_.into(1).push(failureItem(index, std::current_exception()));
      return;
    }
    // The next entry starts where this one's records end: if the first sequence is 5 and the
    // entries have 3 and 2 records, they start at 5 and 8.
    sequence += entries_.at(index).recordCount;
    PipelineItem end;
    end.kind = PipelineItem::Kind::entryEnd;
    end.entry = index;
    if (!pipeline_.into(1).push(std::move(end))) return;
  }
}

// Reads, checks and opens every data record of one entry; throws the archive failure of the
// first record that is short, out of place or not authentic.
void ArchiveExtractPipeline::readEntry(std::size_t index, std::int64_t firstSequence) {
  using namespace archive_codec;
  const ManifestEntry &entry = entries_.at(index);
  const std::int64_t chunkSize = source_.chunkSize;
  for (std::int64_t i = 0; i < entry.recordCount; ++i) {
    std::optional<PipelineItem> item = pipeline_.freeBuffers().pop();
    if (!item) return;  // stopped
    // The plaintext length this position must have, full for every record but possibly the last.
    // For a length of 2500 and chunks of 1000, record 2 must hold 500 bytes.
    const auto expected = static_cast<std::uint32_t>(std::min(chunkSize, entry.metadata.length - i * chunkSize));
    const RecordHeader record = readRecordHeader(*source_.archive, static_cast<std::uint32_t>(firstSequence + i),
                                                 RecordType::data, source_.chunkSize, expected);
    const std::size_t sealedLength = std::size_t{record.plaintextLength} + kTagLength;
    // Leaves the header space at the front of the buffer unused, so the payload sits at the same
    // offset that hash() and write() take it from.
    const std::span<std::uint8_t> sealed =
        std::span<std::uint8_t>(item->buffer).subspan(kRecordHeaderLength, sealedLength);
    std::size_t got = 0;
    try {
      got = source_.archive->readFull(sealed);
    } catch (const FileSystemError &) {
      fail(Failure::sourceReadFailed);
    }
    if (got != sealedLength) fail(Failure::archiveCorrupt);
    // Decrypts within the buffer, and a failure throws before the push below, so the later stages
    // see only plaintext that passed this step.
    openRecordInPlace(source_.header, *source_.cipher, source_.noncePrefix, record, sealed);
    item->kind = PipelineItem::Kind::record;
    item->entry = index;
    item->payloadLength = record.plaintextLength;
    if (!pipeline_.into(1).push(std::move(*item))) return;
  }
}

void ArchiveExtractPipeline::hash() {
  // One hash object serves all entries in turn; finish() at each end item closes one entry before
  // the records of the next arrive.
  Sha256 digest;
  for (;;) {
    std::optional<PipelineItem> item = pipeline_.into(1).pop();
    if (!item) return;
    if (item->kind == PipelineItem::Kind::record) {
      digest.update(ByteView(item->buffer).subspan(archive_codec::kRecordHeaderLength, item->payloadLength));
    } else if (item->kind == PipelineItem::Kind::entryEnd) {
      item->digest = digest.finish();
    }
    // Worked out before the push, which moves the item away. A failure counts as last because the
    // reading stage queues nothing after it.
    const bool last = item->kind == PipelineItem::Kind::failure ||
                      (item->kind == PipelineItem::Kind::entryEnd && item->entry + 1 == entries_.size());
    if (!pipeline_.into(2).push(std::move(*item)) || last) return;
  }
}

void ArchiveExtractPipeline::write() {
  std::optional<OpenEntry> open;
  for (;;) {
    std::optional<PipelineItem> item = pipeline_.into(2).pop();
    if (!item) return;
    const std::size_t index = item->entry;
    const archive_codec::ManifestEntry &entry = entries_.at(index);
    try {
      // An entry's file is made before its first record is looked at, as a single pass does, so a
      // collision is reported ahead of a damaged record of the same entry.
      if (!open || open->index != index) {
        open.reset();
        archive_txn::ArchiveTransaction transaction =
            archive_txn::transactionForCompletedExtraction(target_.stagingRoot, target_.directory);
        archive_txn::verifyArchiveTransaction(transaction);
        LocalFile output = openNewExtractionFile(target_.directory, entry.metadata.path);
        open = OpenEntry{index, std::move(transaction), std::move(output), 0};
      }
      // Thrown here so that the handler below reports it under this entry, the same way as a
      // failure of the writing stage itself.
      if (item->kind == PipelineItem::Kind::failure) std::rethrow_exception(item->failure);
      if (item->kind == PipelineItem::Kind::record) {
        const std::span<std::uint8_t> payload =
            std::span<std::uint8_t>(item->buffer).subspan(archive_codec::kRecordHeaderLength, item->payloadLength);
        try {
          open->output.writeAll(payload);
        } catch (const FileSystemError &) {
          eraseBytes(payload);
          fail(Failure::extractionFailed);
        }
        open->written += static_cast<std::int64_t>(payload.size());
        // The plaintext is wiped before the buffer returns to the pool, where it would otherwise
        // stay until the next record overwrote it.
        eraseBytes(payload);
        if (!pipeline_.freeBuffers().push(std::move(*item))) return;
        continue;
      }
      try {
        // Written out in the background while the next entry is made; the extraction flushes the
        // file system once when every entry is written.
        archive_io::startWriteback(open->output);
        if (open->output.position() != entry.metadata.length || open->output.length() != entry.metadata.length ||
            open->written != entry.metadata.length)
          fail(Failure::archiveCorrupt);
      } catch (const FileSystemError &) {
        fail(Failure::extractionFailed);
      }
      // The digest was computed from the buffers and not read back from the file, so it vouches
      // for the decrypted data; the length checks above cover what reached the file.
      if (!constantTimeBytesEqual(item->digest, entry.digest)) fail(Failure::archiveCorrupt);
      // The transaction is checked a second time after the writing, so an entry is not reported
      // complete if its transaction no longer verifies.
      archive_txn::verifyArchiveTransaction(open->transaction);
      open.reset();
    } catch (...) {
      pipeline_.completions().fail(index, std::current_exception());
      return;
    }
    if (target_.hook) target_.hook(ArchiveStep::extractedFileWritten);
    pipeline_.completions().complete(index);
    // Ends the thread after the last entry, as no further item follows it.
    if (index + 1 == entries_.size()) return;
  }
}

}  // namespace qf::archive_pipeline
