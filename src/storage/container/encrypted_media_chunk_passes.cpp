#include "storage/container/encrypted_media_chunk_passes.h"

#include "core/chunk_pipeline.h"
#include "core/constant_time_bytes.h"
#include "core/secret_bytes.h"
#include "platform/filesystem/file_system_error.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/byte_view.h"
#include "security/crypto/sha256.h"
#include "storage/container/encrypted_media_container_exception.h"
#include "storage/container/encrypted_media_read_session.h"

#include <optional>
#include <utility>

namespace qf {

using Failure = EncryptedMediaContainerFailure;
namespace fmt = media_container;

namespace {

// Places in each pass's ring: one per pass and one more so that a slow pass's neighbours run ahead.
constexpr std::size_t kPassRing = 6;

// Chunk i's plaintext length; not positive means the chunk count and the length disagree.
std::int64_t requiredChunkLength(std::int64_t plaintextLength, std::int64_t index) {
  const std::int64_t n = fmt::chunkPlaintextLength(plaintextLength, index);
  if (n <= 0) throwContainerFailure(Failure::containerCorrupt);
  return n;
}

// Reads exactly out.size() bytes from the current position; a premature end is sourceChanged and
// a file-system error sourceUnavailable. The buffer is zero-filled on failure.
void readSourceExactly(LocalFile &source, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  try {
    while (filled < out.size()) {
      const std::size_t count = source.read(out.subspan(filled));
      if (count == 0) throwContainerFailure(Failure::sourceChanged);
      filled += count;
    }
  } catch (const FileSystemError &) {
    eraseBytes(out);
    throwContainerFailure(Failure::sourceUnavailable);
  } catch (...) {
    eraseBytes(out);
    throw;
  }
}

// Reads exactly out.size() stored bytes at `offset`; a premature end is containerCorrupt.
void readStoredExactly(LocalFile &file, std::int64_t offset, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t count = file.readAt(offset + static_cast<std::int64_t>(filled), out.subspan(filled));
    if (count == 0) throwContainerFailure(Failure::containerCorrupt);
    filled += count;
  }
}

// Writes the bytes and starts their way to the disk, so that a later flush has little left.
void writeDestination(LocalFile &destination, std::span<const std::uint8_t> bytes) {
  try {
    destination.writeAll(bytes);
    destination.startWriteBack();
  } catch (const FileSystemError &) {
    throwContainerFailure(Failure::destinationUnavailable);
  }
}

}  // namespace

// Each pass on its own worker: reading chunk i; its plaintext digest and, beside it, sealing it; the
// digest of the sealed bytes and, beside it, their write. Neither digest holds the write back, so the
// disk starts on a chunk as soon as it is sealed. A chunk's failure is met in the order a serial pass
// would meet it.
QCoro::Task<SealedChunkDigests> writeSealedChunks(LocalFile &source, LocalFile &destination,
                                                  std::span<const std::uint8_t> header,
                                                  std::span<const std::uint8_t> noncePrefix, AesGcm &cipher,
                                                  std::int64_t plaintextLength, std::int64_t chunkCount) {
  Sha256 plaintextDigest;
  Sha256 storedDigest;
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < chunkCount; ++i) total += fmt::chunkPlaintextLength(plaintextLength, i);
  writeDestination(destination, header);
  storedDigest.update(ByteView(header));
  std::vector<ChunkPipeline::Stage> stages{
      [&source, plaintextLength](PipelineChunk &chunk) {
        chunk.inputLength = static_cast<std::size_t>(requiredChunkLength(plaintextLength, chunk.index));
        readSourceExactly(source, chunk.inputBytes());
      },
      [&plaintextDigest](PipelineChunk &chunk) { plaintextDigest.update(chunk.inputBytes()); },
      [&cipher, header, noncePrefix](PipelineChunk &chunk) {
        const fmt::Nonce nonce = fmt::contentNonce(noncePrefix, chunk.index);
        const QByteArray aad = fmt::chunkAad(header, static_cast<std::uint32_t>(chunk.index),
                                             static_cast<std::uint32_t>(chunk.inputLength));
        chunk.outputLength = chunk.inputLength + fmt::kTagBytes;
        cipher.seal(nonce, byteView(aad), chunk.inputBytes(), chunk.outputBytes());
      },
      [&storedDigest](PipelineChunk &chunk) { storedDigest.update(chunk.outputBytes()); },
      [&destination](PipelineChunk &chunk) { writeDestination(destination, chunk.outputBytes()); },
  };
  auto running =
      ChunkPipeline::run(chunkCount, kPassRing, static_cast<std::size_t>(fmt::kChunkBytes),
                         static_cast<std::size_t>(fmt::kStoredChunkBytes), std::move(stages), {{}, {0}, {0}, {2}, {2}});
  co_await std::move(running);
  if (total != plaintextLength) throwContainerFailure(Failure::sourceChanged);
  co_return SealedChunkDigests{plaintextDigest.finish(), storedDigest.finish()};
}

void MediaValidationDigests::erase() {
  eraseBytes(plaintextSha256);
  eraseBytes(storedSha256);
}

void ValidatedChunks::erase() { digests.erase(); }

// Each pass on its own worker: reading stored chunk i; the digest of the stored bytes and, beside it,
// opening (authenticating) the chunk; and the plaintext digest; nothing is handed out before every
// chunk has passed.
QCoro::Task<ValidatedChunks> validateChunks(LocalFile &file, const fmt::ParsedHeader &header, AesGcm &dataKey,
                                            std::int64_t plaintextLength, std::int64_t storedLength) {
  Sha256 storedDigest;
  Sha256 plaintextDigest;
  storedDigest.update(ByteView(header.raw));
  ValidatedChunks result;
  std::int64_t total = 0;
  std::int64_t end = static_cast<std::int64_t>(fmt::kHeaderBytes);
  for (std::int64_t i = 0; i < header.chunkCount; ++i) {
    const std::int64_t n = fmt::chunkPlaintextLength(header.plaintextLength, i);
    total += n;
    end += n + static_cast<std::int64_t>(fmt::kTagBytes);
  }
  std::vector<ChunkPipeline::Stage> stages{
      [&file, &header](PipelineChunk &chunk) {
        const std::int64_t n = requiredChunkLength(header.plaintextLength, chunk.index);
        chunk.inputLength = static_cast<std::size_t>(n) + fmt::kTagBytes;
        readStoredExactly(file, static_cast<std::int64_t>(fmt::kHeaderBytes) + chunk.index * fmt::kStoredChunkBytes,
                          chunk.inputBytes());
      },
      [&storedDigest](PipelineChunk &chunk) { storedDigest.update(chunk.inputBytes()); },
      [&dataKey, &header](PipelineChunk &chunk) {
        const fmt::Nonce nonce = fmt::contentNonce(header.noncePrefix, chunk.index);
        chunk.outputLength = chunk.inputLength - fmt::kTagBytes;
        const QByteArray aad = fmt::chunkAad(header.raw, static_cast<std::uint32_t>(chunk.index),
                                             static_cast<std::uint32_t>(chunk.outputLength));
        dataKey.open(nonce, byteView(aad), chunk.inputBytes(), chunk.outputBytes());
      },
      [&plaintextDigest](PipelineChunk &chunk) { plaintextDigest.update(chunk.outputBytes()); },
  };
  try {
    auto running =
        ChunkPipeline::run(header.chunkCount, kPassRing, static_cast<std::size_t>(fmt::kStoredChunkBytes),
                           static_cast<std::size_t>(fmt::kChunkBytes), std::move(stages), {{}, {0}, {0}, {2}});
    co_await std::move(running);
    if (total != plaintextLength || end != storedLength) throwContainerFailure(Failure::containerCorrupt);
  } catch (...) {
    result.erase();
    throw;
  }
  storedDigest.finishInto(result.digests.storedSha256);
  plaintextDigest.finishInto(result.digests.plaintextSha256);
  co_return result;
}

}  // namespace qf
