/*
 * Keeps a clip's ciphertext in a local cache and gives out plaintext from it, one queued operation
 * at a time. The public methods check what they can at the call and pass the work through
 * serialized to the queue in a shared state, which each queued operation holds for itself. The
 * first validation fills the cache and a later one rereads it; passing sets the flag without which
 * range reads are refused. A range read then opens just the chunks it touches. Closing bars new
 * work, lets the queue drain, and only then releases the source, the cache and the keys.
 */
#include "storage/cloud_media/cloud_media_read_session.h"

#include "core/constant_time_bytes.h"
#include "platform/filesystem/file_system_error.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/crypto_error.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/cloud_media/cloud_event_media_format.h"
#include "storage/cloud_media/cloud_media_session_state.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace qf {

namespace fmt = cloud_media;
using Failure = CloudEventMediaContainerFailure;
using detail::CloudReadSessionState;

namespace {

using StatePtr = std::shared_ptr<CloudReadSessionState>;

// The throw happens inside a coroutine, so the caller meets the failure on awaiting the task, as
// with a queued operation, and not as an exception from the call itself.
template <typename T>
QCoro::Task<T> refusedAtOnce(Failure failure) {
  throwCloudMediaFailure(failure);
  if constexpr (!std::is_void_v<T>) co_return T{};
}

// Lets close(), which is not a coroutine itself, hand back a finished task.
QCoro::Task<> completedAtOnce() { co_return; }

// Runs `operation` on the session's queue, refusing it at once while closing and again when its turn
// comes if closing began meanwhile.
template <typename T, typename Operation>
QCoro::Task<T> serialized(StatePtr state, Operation operation) {
  if (state->closing || state->closed) return refusedAtOnce<T>(Failure::sessionClosed);
  // The captured StatePtr keeps the state alive while the operation waits, even if the session
  // object has gone by then.
  return state->queue.run([state, operation]() -> QCoro::Task<T> {
    if (state->closing || state->closed) throwCloudMediaFailure(Failure::sessionClosed);
    return operation(state);
  });
}

// Does nothing before there is a cache, since the first validation goes to the source anyway. The
// download starts the stopwatch, so it counts as the first confirmation.
QCoro::Task<> refreshCachedAuthorization(StatePtr state) {
  if (!state->cacheFile) co_return;
  // With an interval of 5000 ms, a read 4999 ms after the last confirmation goes ahead without
  // asking and one at 5000 ms asks again. An interval of 0 asks before each operation.
  if (state->stopwatch.isValid() && state->stopwatch.elapsed() < state->revalidationInterval.count()) co_return;
  if (!state->source) throwCloudMediaFailure(Failure::sessionClosed);
  try {
    auto confirming = state->source->validateHead();
    co_await std::move(confirming);
  } catch (...) {
    throwCloudMediaFailure(Failure::sourceReadFailed);
  }
  // Restarted only after a success: a failed confirmation leaves the old time standing, so the
  // next operation asks again.
  state->stopwatch.restart();
}

// The plaintext of chunk i, opened from the cache: a fresh array of the chunk's share of the clip.
// The block is opened straight into that array; the zero fill of the last block is wiped and dropped
// unexamined. The sealed chunk is wiped on every path, the opened block on every failure.
QByteArray readChunk(CloudReadSessionState &state, std::int64_t index) {
  // closeQueued clears the keys and digests, so an empty one means the session has been closed.
  // The source counts too, although the bytes come from the cache.
  if (!state.source || state.chunkKey.empty() || state.chunkNoncePrefix.empty() || state.headerDigest.isEmpty() ||
      state.bindingDigest.isEmpty() || !state.cacheFile) {
    throwCloudMediaFailure(Failure::sessionClosed);
  }
  if (state.cancelRequested) throwCloudMediaFailure(Failure::cancelled);
  if (index < 0 || index >= state.header.chunkCount) throwCloudMediaFailure(Failure::containerCorrupt);
  // Not zero-filled: every byte is read or opened over before it is used.
  const std::unique_ptr<std::uint8_t[]> sealedBytes(new std::uint8_t[fmt::kSealedChunkBytes]);
  const MutableByteView sealed(sealedBytes.get(), static_cast<std::size_t>(fmt::kSealedChunkBytes));
  // Full size even for the last chunk, because each chunk is sealed as a whole block and the tag
  // covers all of it.
  QByteArray opened(static_cast<qsizetype>(fmt::kChunkBytes), Qt::Uninitialized);
  // Held until the buffers are wiped, so that success and failure share one clean-up below.
  std::exception_ptr failure;
  try {
    std::size_t count = 0;
    try {
      const std::int64_t offset = fmt::kFixedBytes + index * fmt::kSealedChunkBytes;
      // readAt may give fewer bytes than asked, so the loop goes on from where it stopped. `got`
      // starts at 1 only to enter the loop; a read of 0 means the file has ended, and the short
      // count is refused below.
      for (std::size_t got = 1; count < sealed.size() && got != 0; count += got) {
        got = state.cacheFile->readAt(offset + static_cast<std::int64_t>(count), sealed.subspan(count));
      }
    } catch (const FileSystemError &) {
      throwCloudMediaFailure(Failure::destinationUnavailable);
    }
    if (count != sealed.size()) throwCloudMediaFailure(Failure::containerCorrupt);
    try {
      AesGcm cipher(state.chunkKey);
      // Nonce and additional data both take the index, and the latter the binding and header
      // digests as well, so a sealed chunk moved to another position or taken from another
      // container fails its tag.
      cipher.open(fmt::chunkNonce(byteView(state.chunkNoncePrefix), index),
                  fmt::chunkAad(byteView(state.bindingDigest), byteView(state.headerDigest), index), sealed,
                  mutableByteView(opened));
    } catch (const CryptoError &error) {
      if (error.failure() == CryptoFailure::authenticationFailed) throwCloudMediaFailure(Failure::authenticationFailed);
      throw;
    }
    // For a clip of kChunkBytes + 10 bytes, chunk 0 gives kChunkBytes and chunk 1 gives 10.
    const std::int64_t length = std::min(state.header.plaintextByteLength - index * fmt::kChunkBytes, fmt::kChunkBytes);
    if (length < fmt::kChunkBytes) {
      // Wiped before truncate, which shortens the array but leaves the bytes behind its new end in
      // memory.
      eraseBytes(MutableByteView(mutableByteView(opened).subspan(static_cast<std::size_t>(length))));
      opened.truncate(static_cast<qsizetype>(length));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  eraseBytes(sealed);
  if (failure) {
    eraseBytes(opened);
    std::rethrow_exception(failure);
  }
  return opened;
}

// A validation again from the cache: each sealed chunk read on a worker of its own, then opened and
// checked by the opening passes. The reads are fed from here, so a cancel stops them between chunks.
QCoro::Task<> checkEveryChunk(StatePtr state, StreamingMp4PlaintextValidator &validator) {
  if (!state->source || state->chunkKey.empty() || !state->cacheFile) throwCloudMediaFailure(Failure::sessionClosed);
  // The stages below refer to this and to the cache file, so both must outlast the pipeline:
  // declared first, `opened` is destroyed after it.
  detail::OpenedPlaintext opened(state->chunkKey);
  LocalFile &cache = *state->cacheFile;
  std::vector<ChunkPipeline::Stage> stages{[&cache](PipelineChunk &chunk) {
    const MutableByteView sealed(chunk.input.data(), chunk.input.size());
    std::size_t count = 0;
    try {
      const std::int64_t offset = fmt::kFixedBytes + chunk.index * fmt::kSealedChunkBytes;
      for (std::size_t got = 1; count < sealed.size() && got != 0; count += got) {
        got = cache.readAt(offset + static_cast<std::int64_t>(count), sealed.subspan(count));
      }
    } catch (const FileSystemError &) {
      throwCloudMediaFailure(Failure::destinationUnavailable);
    }
    if (count != sealed.size()) throwCloudMediaFailure(Failure::containerCorrupt);
    chunk.inputLength = count;
  }};
  // Chunk 0 of this pipeline is already a sealed chunk, hence 0; the download passes 1 because its
  // chunk 0 holds the fixed bytes.
  for (ChunkPipeline::Stage &stage : detail::openingStages(*state, opened, validator, 0)) {
    stages.push_back(std::move(stage));
  }
  ChunkPipeline pipeline(detail::kValidationRing, static_cast<std::size_t>(fmt::kSealedChunkBytes),
                         static_cast<std::size_t>(fmt::kChunkBytes), std::move(stages));
  try {
    for (std::int64_t i = 0; i < state->header.chunkCount; ++i) {
      if (state->cancelRequested) throwCloudMediaFailure(Failure::cancelled);
      auto claiming = pipeline.claim();
      PipelineChunk *chunk = co_await std::move(claiming);
      if (!chunk) break;
      pipeline.submit(chunk);
    }
  } catch (...) {
    // A handler cannot co_await, and workers may still be using the locals above. The error
    // therefore goes to the pipeline, and finish() is awaited on both paths.
    pipeline.fail(std::current_exception());
  }
  auto finishing = pipeline.finish();
  co_await std::move(finishing);
  // Checked only after finish(), because the digest and the total are still being added to on a
  // worker until then.
  if (!detail::openedAsDeclared(*state, opened)) throwCloudMediaFailure(Failure::authenticationFailed);
}

QCoro::Task<> validateQueued(StatePtr state, StreamingMp4PlaintextValidator *validator) {
  if (!state->source) throwCloudMediaFailure(Failure::sessionClosed);
  if (state->cancelRequested) throwCloudMediaFailure(Failure::cancelled);
  // Taken before the download sets cacheFile. A failed download removes its cache, so the next
  // validation downloads again; if only the steps after it fail, the cache stays and the next
  // validation rereads it.
  const bool cached = state->cacheFile.has_value();
  if (cached) {
    auto refreshing = refreshCachedAuthorization(state);
    co_await std::move(refreshing);
  }
  // Begun only after the confirmation, so a refused grant leaves the validator untouched; from
  // here on each failure ends in abort().
  validator->begin(state->header.plaintextByteLength);
  try {
    if (!cached) {
      auto caching = detail::cacheAndVerifyCiphertext(state, *validator);
      co_await std::move(caching);
    } else {
      auto checking = checkEveryChunk(state, *validator);
      co_await std::move(checking);
    }
    // The last chunks are checked on workers after the last one was fed: a cancel that came
    // meanwhile still ends the validation.
    if (state->cancelRequested) throwCloudMediaFailure(Failure::cancelled);
    validator->finish();
  } catch (...) {
    validator->abort();
    throw;
  }
  state->validated = true;
}

// Relies on readPlaintextRange having checked the bounds: start below end, inside the clip, and no
// longer than the limit.
QCoro::Task<QByteArray> readRangeQueued(StatePtr state, std::int64_t start, std::int64_t end) {
  auto refreshing = refreshCachedAuthorization(state);
  co_await std::move(refreshing);
  QByteArray result(static_cast<qsizetype>(end - start), '\0');
  std::exception_ptr failure;
  try {
    std::int64_t copied = 0;
    // `end` is exclusive, hence end - 1: a range ending exactly at kChunkBytes does not open chunk
    // 1. The range from kChunkBytes - 2 to kChunkBytes + 3 takes 2 bytes from chunk 0 and 3 from
    // chunk 1.
    for (std::int64_t i = start / fmt::kChunkBytes; i <= (end - 1) / fmt::kChunkBytes; ++i) {
      QByteArray chunk = readChunk(*state, i);
      const std::int64_t chunkStart = i * fmt::kChunkBytes;
      const std::int64_t from = std::max(start, chunkStart);
      const std::int64_t to = std::min(end, chunkStart + static_cast<std::int64_t>(chunk.size()));
      if (to > from) {
        std::memcpy(result.data() + (from - start), chunk.constData() + (from - chunkStart),
                    static_cast<std::size_t>(to - from));
        copied += to - from;
      }
      eraseBytes(chunk);
    }
    // A shortfall would otherwise reach the caller as the zeros `result` was filled with.
    if (copied != end - start) throwCloudMediaFailure(Failure::containerCorrupt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    eraseBytes(result);
    std::rethrow_exception(failure);
  }
  co_return result;
}

// The close body: each step runs even after an earlier one failed; the first error is kept.
QCoro::Task<> closeQueued(StatePtr state) {
  // Waits first, because running operations still use the source, the file and the keys released
  // below.
  auto draining = state->queue.drainUntilIdle();
  co_await std::move(draining);
  std::exception_ptr first;
  if (state->source) {
    try {
      auto closing = state->source->close();
      co_await std::move(closing);
      // Dropped only once its close succeeded; after a failure it stays, so that a repeated close
      // can try it again.
      state->source.reset();
    } catch (...) {
      first = std::current_exception();
    }
  }
  if (state->cacheFile) {
    try {
      state->cacheFile->close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    state->cacheFile.reset();
  }
  // The file is let go before its directory is deleted. The lock is released last, so a clean-up
  // of leftovers cannot take the directory meanwhile; if the deletion fails, directory and lock
  // are both kept for the next close.
  if (!state->cacheFile && state->cacheDirectory) {
    try {
      detail::deleteCanonicalCacheDirectory(*state->cacheDirectory);
      state->cacheDirectory.reset();
      state->cacheLock.reset();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  state->stopwatch.invalidate();
  // Reached even when a step above failed, so a session whose close must be repeated no longer
  // holds its keys.
  for (SecretBytes *secret : {&state->chunkKey, &state->chunkNoncePrefix}) {
    eraseBytes(MutableByteView(secret->data(), secret->size()));
    secret->clear();
  }
  eraseBytes(state->headerDigest);
  eraseBytes(state->bindingDigest);
  state->headerDigest.clear();
  state->bindingDigest.clear();
  // If only the source failed to close, the cache is already gone and this stays false; the next
  // close then has just the source left to release.
  state->closed = !state->source && !state->cacheFile && !state->cacheDirectory;
  if (first) std::rethrow_exception(first);
}

}  // namespace

CloudMediaReadSession::CloudMediaReadSession(std::shared_ptr<CloudReadSessionState> state) : state_(std::move(state)) {}

CloudMediaReadSession::~CloudMediaReadSession() = default;

const CloudMediaPlaybackManifest &CloudMediaReadSession::manifest() const { return state_->manifest; }
const CloudMediaDecryptedHeader &CloudMediaReadSession::decryptedHeader() const { return state_->header; }
bool CloudMediaReadSession::isValidated() const { return state_->validated; }
bool CloudMediaReadSession::isClosed() const { return state_->closed; }

QCoro::Task<> CloudMediaReadSession::validateForPlayback(StreamingMp4PlaintextValidator &validator) {
  // A pointer, so that copies of the lambda all reach the caller's own validator.
  StreamingMp4PlaintextValidator *checked = &validator;
  return serialized<void>(state_, [checked](StatePtr state) { return validateQueued(std::move(state), checked); });
}

QCoro::Task<QByteArray> CloudMediaReadSession::readPlaintextRange(std::int64_t start, std::int64_t end) {
  // Decided at the call and not in the queue: a read asked for while the first validation is still
  // running is refused, not held until it passes.
  if (!state_->validated) return refusedAtOnce<QByteArray>(Failure::authenticationFailed);
  // The order matters: once start is known to be at least 0 and below end, end - start cannot
  // overflow. In a clip of 100 bytes, 90 to 100 is accepted, while 90 to 101 and the empty 90 to
  // 90 are refused.
  if (start < 0 || start >= end || end > state_->header.plaintextByteLength || end - start > kMaxRangeBytes) {
    return refusedAtOnce<QByteArray>(Failure::rangeTooLarge);
  }
  return serialized<QByteArray>(state_,
                                [start, end](StatePtr state) { return readRangeQueued(std::move(state), start, end); });
}

// Only raises a flag, which is looked at between chunks and is not lowered again here. close()
// does not look at it and works as usual after a cancel.
void CloudMediaReadSession::cancelActiveOperation() { state_->cancelRequested = true; }

QCoro::Task<> CloudMediaReadSession::close() {
  if (state_->closed) return completedAtOnce();
  if (state_->pendingClose) return state_->pendingClose->result();
  // Set before the drain, so that nothing new joins the queue and waiting operations refuse at
  // their turn. It stays set after a failed close, which can still be repeated because close()
  // does not go through serialized.
  state_->closing = true;
  StatePtr state = state_;
  SharedOperation<> operation;
  // Stored before run: set afterwards, a close that ended at once would leave its finished
  // operation here for later callers to share.
  state->pendingClose = operation;
  operation.run([state]() { return closeQueued(state); }, [state](bool) { state->pendingClose.reset(); });
  return operation.result();
}

namespace detail {

// The two passes shared by the download and the recheck: open a chunk, then digest and validate
// its plaintext. The lambdas hold references, so state, `opened` and the validator must outlast
// the pipeline.
std::vector<ChunkPipeline::Stage> openingStages(const CloudReadSessionState &state, OpenedPlaintext &opened,
                                                StreamingMp4PlaintextValidator &validator, std::int64_t firstSealed) {
  return {
      [&state, &opened, firstSealed](PipelineChunk &chunk) {
        // With firstSealed 1, pipeline chunk 0 becomes -1 and is skipped, and chunk 1 becomes clip
        // chunk 0, the number its nonce was made with.
        const std::int64_t index = chunk.index - firstSealed;
        if (index < 0) return;
        if (index >= state.header.chunkCount || chunk.inputLength != static_cast<std::size_t>(fmt::kSealedChunkBytes)) {
          throwCloudMediaFailure(Failure::containerCorrupt);
        }
        // The output block holds the plaintext from here on, or nothing if the tag fails.
        try {
          opened.cipher.open(fmt::chunkNonce(byteView(state.chunkNoncePrefix), index),
                             fmt::chunkAad(byteView(state.bindingDigest), byteView(state.headerDigest), index),
                             chunk.inputBytes(),
                             MutableByteView(chunk.output.data(), static_cast<std::size_t>(fmt::kChunkBytes)));
        } catch (const CryptoError &error) {
          if (error.failure() == CryptoFailure::authenticationFailed) {
            throwCloudMediaFailure(Failure::authenticationFailed);
          }
          throw;
        }
        // The zero fill of the last block stays in the ring, unexamined, until the ring is erased.
        chunk.outputLength = static_cast<std::size_t>(
            std::min(state.header.plaintextByteLength - index * fmt::kChunkBytes, fmt::kChunkBytes));
      },
      [&opened, &validator](PipelineChunk &chunk) {
        if (chunk.outputLength == 0) return;
        const std::span<const std::uint8_t> plaintext(chunk.output.data(), chunk.outputLength);
        // Digest and validator both depend on order, so chunks have to reach this pass in clip
        // order.
        opened.digest.update(plaintext);
        opened.total += static_cast<std::int64_t>(chunk.outputLength);
        // fromRawData wraps the ring's block without copying, so the array is good only during
        // this call; the block is used again for later chunks.
        validator.add(QByteArray::fromRawData(reinterpret_cast<const char *>(plaintext.data()),
                                              static_cast<qsizetype>(plaintext.size())));
      },
  };
}

bool openedAsDeclared(const CloudReadSessionState &state, OpenedPlaintext &opened) {
  // The length is compared first, so a clip of the wrong size is refused without finishing the
  // digest.
  return opened.total == state.header.plaintextByteLength &&
         constantTimeBytesEqual(opened.digest.finish(), state.plaintextSha256);
}

}  // namespace detail
}  // namespace qf
