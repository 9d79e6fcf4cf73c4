#include "storage/container/encrypted_media_chunk_passes.h"

#include "core/constant_time_bytes.h"
#include "core/secret_bytes.h"
#include "platform/filesystem/file_system_error.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/byte_view.h"
#include "security/crypto/sha256.h"
#include "storage/container/encrypted_media_container_exception.h"
#include "storage/container/encrypted_media_read_session.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <array>
#include <exception>
#include <utility>

namespace qf {

using Failure = EncryptedMediaContainerFailure;
namespace fmt = media_container;

namespace {

// A job's own failure, caught on its thread (QtConcurrent passes on only its own exception type).
using JobOutcome = std::exception_ptr;

// Waits for every started job however the step ends: the jobs use the caller's files and buffers.
struct JoinedJobs {
  ~JoinedJobs() {
    for (QFuture<JobOutcome> &job : running) job.waitForFinished();
  }
  std::vector<QFuture<JobOutcome>> running;
};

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

void writeDestination(LocalFile &destination, std::span<const std::uint8_t> bytes) {
  try {
    destination.writeAll(bytes);
  } catch (const FileSystemError &) {
    throwContainerFailure(Failure::destinationUnavailable);
  }
}

}  // namespace

QCoro::Task<> runConcurrently(std::vector<std::function<void()>> jobs) {
  JoinedJobs joined;
  joined.running.reserve(jobs.size());
  for (std::function<void()> &job : jobs) {
    joined.running.push_back(QtConcurrent::run([&job]() -> JobOutcome {
      try {
        job();
        return nullptr;
      } catch (...) {
        return std::current_exception();
      }
    }));
  }
  std::exception_ptr first;
  for (QFuture<JobOutcome> &job : joined.running) {
    const JobOutcome outcome = co_await job;
    if (outcome && !first) first = outcome;
  }
  if (first) std::rethrow_exception(first);
}

// Step s hashes and writes sealed chunk s - 2, hashes and seals chunk s - 1, and reads chunk s. Jobs
// are listed earliest chunk first, so a failure surfaces in the order a serial pass would meet it.
QCoro::Task<SealedChunkDigests> writeSealedChunks(LocalFile &source, LocalFile &destination,
                                                  std::span<const std::uint8_t> header,
                                                  std::span<const std::uint8_t> noncePrefix, AesGcm &cipher,
                                                  std::int64_t plaintextLength, std::int64_t chunkCount) {
  Sha256 plaintextDigest;
  Sha256 storedDigest;
  writeDestination(destination, header);
  storedDigest.update(ByteView(header));
  // Chunk i's plaintext lives in plaintext[i % 2], its sealed bytes in sealed[i % 2].
  std::array<SecretBytes, 2> plaintext{SecretBytes(fmt::kChunkBytes), SecretBytes(fmt::kChunkBytes)};
  std::array<std::vector<std::uint8_t>, 2> sealed{std::vector<std::uint8_t>(fmt::kStoredChunkBytes),
                                                  std::vector<std::uint8_t>(fmt::kStoredChunkBytes)};
  const auto inRange = [chunkCount](std::int64_t index) { return index >= 0 && index < chunkCount; };
  std::int64_t total = 0;
  for (std::int64_t step = 0; step < chunkCount + 2; ++step) {
    std::vector<std::function<void()>> jobs;
    if (const std::int64_t i = step - 2; inRange(i)) {
      const std::size_t n = static_cast<std::size_t>(requiredChunkLength(plaintextLength, i));
      const std::span<const std::uint8_t> out(sealed[i % 2].data(), n + fmt::kTagBytes);
      jobs.emplace_back([&storedDigest, out] { storedDigest.update(out); });
      jobs.emplace_back([&destination, out] { writeDestination(destination, out); });
    }
    if (const std::int64_t i = step - 1; inRange(i)) {
      const std::int64_t n = requiredChunkLength(plaintextLength, i);
      const std::span<const std::uint8_t> chunk(plaintext[i % 2].data(), static_cast<std::size_t>(n));
      const MutableByteView out(sealed[i % 2].data(), static_cast<std::size_t>(n) + fmt::kTagBytes);
      jobs.emplace_back([&plaintextDigest, chunk] { plaintextDigest.update(chunk); });
      jobs.emplace_back([&cipher, header, noncePrefix, i, n, chunk, out] {
        const fmt::Nonce nonce = fmt::contentNonce(noncePrefix, i);
        const QByteArray aad = fmt::chunkAad(header, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n));
        cipher.seal(nonce, byteView(aad), chunk, out);
      });
    }
    if (const std::int64_t i = step; inRange(i)) {
      const std::int64_t n = requiredChunkLength(plaintextLength, i);
      const std::span<std::uint8_t> chunk(plaintext[i % 2].data(), static_cast<std::size_t>(n));
      jobs.emplace_back([&source, chunk] { readSourceExactly(source, chunk); });
      total += n;
    }
    auto stepping = runConcurrently(std::move(jobs));
    co_await std::move(stepping);
  }
  if (total != plaintextLength) throwContainerFailure(Failure::sourceChanged);
  co_return SealedChunkDigests{plaintextDigest.finish(), storedDigest.finish()};
}

void ValidatedChunks::erase() {
  digests.erase();
  eraseBytes(firstChunk);
  firstChunk.clear();
}

namespace {

void eraseBuffers(std::array<QByteArray, 2> &buffers) {
  for (QByteArray &buffer : buffers) eraseBytes(buffer);
}

}  // namespace

// Step s hashes the plaintext of chunk s - 2, opens (authenticates) and hashes the stored chunk s - 1,
// and reads stored chunk s; earliest chunk first, as in a serial pass.
QCoro::Task<ValidatedChunks> validateChunks(LocalFile &file, const fmt::ParsedHeader &header, AesGcm &dataKey,
                                            std::int64_t plaintextLength, std::int64_t storedLength) {
  Sha256 storedDigest;
  Sha256 plaintextDigest;
  storedDigest.update(ByteView(header.raw));
  // Chunk i's stored bytes live in stored[i % 2], its plaintext in plaintext[i % 2].
  std::array<QByteArray, 2> stored;
  std::array<QByteArray, 2> plaintext;
  ValidatedChunks result;
  const auto inRange = [&header](std::int64_t index) { return index >= 0 && index < header.chunkCount; };
  std::int64_t total = 0;
  std::int64_t offset = static_cast<std::int64_t>(fmt::kHeaderBytes);
  try {
    for (std::int64_t step = 0; step < header.chunkCount + 2; ++step) {
      std::vector<std::function<void()>> jobs;
      if (const std::int64_t i = step - 2; inRange(i)) {
        jobs.emplace_back([&plaintextDigest, &bytes = plaintext[i % 2], &first = result.firstChunk, i] {
          plaintextDigest.update(bytes);
          if (i == 0) {
            std::swap(bytes, first);
          } else {
            eraseBytes(bytes);
          }
        });
      }
      if (const std::int64_t i = step - 1; inRange(i)) {
        const std::int64_t n = requiredChunkLength(header.plaintextLength, i);
        jobs.emplace_back([&dataKey, &header, i, n, &in = std::as_const(stored[i % 2]), &out = plaintext[i % 2]] {
          decryptContainerChunkInto(dataKey, header, i, in, n, out);
        });
        jobs.emplace_back([&storedDigest, &in = std::as_const(stored[i % 2])] { storedDigest.update(in); });
      }
      if (const std::int64_t i = step; inRange(i)) {
        const std::int64_t n = requiredChunkLength(header.plaintextLength, i);
        const std::int64_t length = n + static_cast<std::int64_t>(fmt::kTagBytes);
        jobs.emplace_back(
            [&file, offset, length, &into = stored[i % 2]] { readContainerBytesInto(file, offset, length, into); });
        total += n;
        offset += length;
      }
      auto stepping = runConcurrently(std::move(jobs));
      co_await std::move(stepping);
    }
    if (total != plaintextLength || offset != storedLength) throwContainerFailure(Failure::containerCorrupt);
  } catch (...) {
    eraseBuffers(plaintext);
    eraseBuffers(stored);
    result.erase();
    throw;
  }
  eraseBuffers(plaintext);
  eraseBuffers(stored);
  storedDigest.finishInto(result.digests.storedSha256);
  plaintextDigest.finishInto(result.digests.plaintextSha256);
  co_return result;
}

}  // namespace qf
