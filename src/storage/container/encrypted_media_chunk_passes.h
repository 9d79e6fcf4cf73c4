#pragma once
// The chunk passes of the container's writer and validation, overlapped across threads. Each pass
// over a chunk (reading, sealing or opening, hashing, writing) is one job; a step runs the jobs of up
// to three consecutive chunks at once on the global thread pool, a chunk moving one pass further per
// step, so at most two plaintext and two stored chunks are in memory. Every check keeps the order of
// a serial pass: the failure of the earliest chunk wins, and validation hashes and authenticates
// every chunk before anything is handed out. The caller's files, cipher and buffers are only touched
// by one job at a time; a step still running when its task is destroyed is waited for. Started from
// the UI thread.
#include "platform/filesystem/local_file_layer.h"
#include "storage/container/encrypted_media_container_format.h"
#include "storage/container/media_validation_digest_worker.h"

#include <QByteArray>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qf {

class AesGcm;

// Runs every job at once on the global thread pool and completes when all have ended; the failure
// of the first job in list order that failed passes on.
QCoro::Task<> runConcurrently(std::vector<std::function<void()>> jobs);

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

struct ValidatedChunks {
  MediaValidationDigests digests;  // of the header and stored chunks, and of the plaintext
  QByteArray firstChunk;           // the plaintext of chunk 0, which a reader asks for first
  void erase();
};

// Authenticates every chunk in order after the header, hashing the stored bytes and the plaintext;
// the stored chunks and plaintext must add up to the lengths given, else containerCorrupt.
QCoro::Task<ValidatedChunks> validateChunks(LocalFile &file, const media_container::ParsedHeader &header,
                                            AesGcm &dataKey, std::int64_t plaintextLength, std::int64_t storedLength);

}  // namespace qf
