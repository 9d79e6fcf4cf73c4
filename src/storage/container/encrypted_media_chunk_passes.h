#pragma once
// The chunk passes of the container's writer and validation, each pass (reading, sealing or opening,
// hashing, writing) on its own worker over a small ring of reused chunk buffers (core/chunk_pipeline.h),
// so memory stays at the ring whatever the clip's size and the work goes at the pace of its slowest
// pass. Every check keeps the order of a serial pass: the failure of the earliest chunk wins, and
// validation hashes and authenticates every chunk before anything is handed out; one validation run
// has one pipeline, and its digests are taken there, off the UI thread. The caller's files,
// cipher and buffers are only touched by one worker at a time, and every worker has ended when a task
// completes or is destroyed. Started from the UI thread.
#include "platform/filesystem/local_file_layer.h"
#include "storage/container/encrypted_media_container_format.h"

#include <QByteArray>

#include <QCoroTask>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qf {

class AesGcm;

struct SealedChunkDigests {
  QByteArray plaintext;
  QByteArray stored;
};

// Writes the header, then every chunk of the source (read from its current position) sealed, and
// returns the SHA-256 of the plaintext read and of the bytes stored. A short source is sourceChanged,
// a failing one sourceUnavailable, a failing destination destinationUnavailable.
QCoro::Task<SealedChunkDigests> writeSealedChunks(LocalFile &source, LocalFile &destination,
                                                  std::span<const std::uint8_t> header,
                                                  std::span<const std::uint8_t> noncePrefix, AesGcm &cipher,
                                                  std::int64_t plaintextLength, std::int64_t chunkCount);

// Both digests of a validation run; the holder owns them and erases them.
struct MediaValidationDigests {
  std::array<std::uint8_t, 32> plaintextSha256{};
  std::array<std::uint8_t, 32> storedSha256{};
  void erase();
};

struct ValidatedChunks {
  MediaValidationDigests digests;  // of the header and stored chunks, and of the plaintext
  void erase();
};

// Authenticates every chunk in order after the header, hashing the stored bytes and the plaintext;
// the stored chunks and plaintext must add up to the lengths given, else containerCorrupt.
QCoro::Task<ValidatedChunks> validateChunks(LocalFile &file, const media_container::ParsedHeader &header,
                                            AesGcm &dataKey, std::int64_t plaintextLength, std::int64_t storedLength);

}  // namespace qf
