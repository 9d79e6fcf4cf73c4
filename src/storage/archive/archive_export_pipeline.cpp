/*
 * Copies a list of planned source files into an archive as sealed records, using two threads
 * joined by a queue. The reading side takes a buffer from the free pool, fills it behind the space
 * kept for the record header and queues it; the writing side seals it, appends it to the pending
 * file and hands the buffer back. An end item behind the records of each source marks that source
 * complete, while a failure item ends the run. Record numbers run on across sources and do not
 * restart.
 */
#include "storage/archive/archive_export_pipeline.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/sha256.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive/portable_archive_records.h"

#include <algorithm>

namespace qf::archive_pipeline {
namespace {

using Failure = PortableEncryptedMediaArchiveFailure;
using archive_codec::fail;
using archive_io::PathType;

constexpr std::size_t kExportBuffers = 4;

}  // namespace

// The buffer size is read from target_, since the parameter has been moved from by then; this
// relies on pipeline_ being declared after target_. A buffer holds a full chunk plus the record
// overhead, so a record can be sealed where it lies.
ArchiveExportPipeline::ArchiveExportPipeline(std::vector<ExportSource> sources, ExportTarget target)
    : sources_(std::move(sources)),
      target_(std::move(target)),
      pipeline_(2, kExportBuffers, target_.chunkSize + static_cast<std::size_t>(archive_codec::kRecordOverhead)) {
  pipeline_.startStage([this] { readSources(); });
  pipeline_.startStage([this] { sealAndWrite(); });
}

void ArchiveExportPipeline::readSources() {
  for (std::size_t index = 0; index < sources_.size(); ++index) {
    try {
      readSource(index);
    } catch (...) {
      pipeline_.into(1).push(failureItem(index, std::current_exception()));
      return;
    }
    // Queued only once readSource() has checked the length and digest, so the writer cannot
    // complete an entry whose source turned out to be different.
    PipelineItem end;
    end.kind = PipelineItem::Kind::entryEnd;
    end.entry = index;
    if (!pipeline_.into(1).push(std::move(end))) return;
  }
}

// Reads one source exactly as planned: every chunk hashed as it goes to the writer, then the end,
// the length and the digest checked. Throws the archive failure of the first check that fails.
void ArchiveExportPipeline::readSource(std::size_t index) {
  const ExportSource &source = sources_.at(index);
  const std::int64_t length = source.manifest.metadata.length;
  const std::int64_t chunkSize = target_.chunkSize;
  LocalFile file;
  try {
    if (archive_io::pathType(source.file) != PathType::file) fail(Failure::sourceChanged);
    file = LocalFile::openForReading(source.file);
    if (file.length() != length) fail(Failure::sourceChanged);
  } catch (const FileSystemError &) {
    fail(Failure::sourceReadFailed);
  }
  Sha256 hash;
  std::int64_t readTotal = 0;
  for (std::int64_t i = 0; i < source.manifest.recordCount; ++i) {
    std::optional<PipelineItem> item = pipeline_.freeBuffers().pop();
    if (!item) return;  // stopped
    // The last chunk may be shorter: with a chunk size of 1000 and a length of 2500, the three
    // records want 1000, 1000 and 500 bytes.
    const auto wanted = static_cast<std::size_t>(std::min(chunkSize, length - i * chunkSize));
    const std::span<std::uint8_t> payload =
        std::span<std::uint8_t>(item->buffer).subspan(archive_codec::kRecordHeaderLength, wanted);
    std::size_t got = 0;
    try {
      got = file.readFull(payload);
    } catch (const FileSystemError &) {
      fail(Failure::sourceReadFailed);
    }
    if (got != wanted) fail(Failure::sourceChanged);
    readTotal += static_cast<std::int64_t>(got);
    hash.update(ByteView(payload));
    item->kind = PipelineItem::Kind::record;
    item->entry = index;
    item->payloadLength = wanted;
    if (!pipeline_.into(1).push(std::move(*item))) return;
  }
  try {
    // Tries to read one byte past the planned end, which catches a file that grew while it was
    // read. The total also catches a record count that does not cover the length: two records of
    // 1000 for a length of 2500 stop at 2000.
    std::uint8_t extra = 0;
    if (file.read({&extra, 1}) != 0 || readTotal != length || file.length() != length) fail(Failure::sourceChanged);
  } catch (const FileSystemError &) {
    fail(Failure::sourceReadFailed);
  }
  if (!constantTimeBytesEqual(hash.finish(), source.manifest.digest)) fail(Failure::sourceChanged);
}

void ArchiveExportPipeline::sealAndWrite() {
  std::int64_t sequence = target_.firstSequence;
  for (;;) {
    std::optional<PipelineItem> item = pipeline_.into(1).pop();
    if (!item) return;
    if (item->kind == PipelineItem::Kind::failure) {
      pipeline_.completions().fail(item->entry, item->failure);
      return;
    }
    if (item->kind == PipelineItem::Kind::entryEnd) {
      pipeline_.completions().complete(item->entry);
      // The end item of the last source is the normal way out; without this return the thread
      // would wait for an item that never comes.
      if (item->entry + 1 == sources_.size()) return;
      continue;
    }
    try {
      const std::span<std::uint8_t> record =
          std::span<std::uint8_t>(item->buffer)
              .first(item->payloadLength + static_cast<std::size_t>(archive_codec::kRecordOverhead));
      archive_codec::sealRecordInPlace(target_.header, *target_.cipher, target_.noncePrefix, record, sequence,
                                       archive_codec::RecordType::data);
      try {
        target_.pending->writeAll(record);
      } catch (const FileSystemError &) {
        fail(Failure::destinationUnavailable);
      }
    } catch (...) {
      pipeline_.completions().fail(item->entry, std::current_exception());
      return;
    }
    // Advanced only after a successful write, so the numbers in the file have no gaps.
    ++sequence;
    if (target_.hook) target_.hook(ArchiveStep::recordWritten);
    if (!pipeline_.freeBuffers().push(std::move(*item))) return;
  }
}

}  // namespace qf::archive_pipeline
