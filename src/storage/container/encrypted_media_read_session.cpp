/*
 * Serves decrypted ranges and snapshots from an open container file. A public read checks its
 * arguments and then passes through serialize, whose queue lets one read at a time use the file,
 * the chunk cache and the stored-bytes buffer. Both locked helpers copy out of plaintextChunk,
 * where stored bytes become authenticated plaintext, and recheck the file length before they
 * return. Closing turns away waiting reads, drains the queue and only then tears down the shared
 * state.
 */
#include "storage/container/encrypted_media_read_session.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/aes_gcm.h"
#include "platform/filesystem/file_system_error.h"

#include <exception>

namespace qf {

using Failure = EncryptedMediaContainerFailure;
namespace fmt = media_container;

QByteArray readContainerBytesAt(LocalFile &file, std::int64_t offset, std::int64_t length) {
  QByteArray bytes;
  readContainerBytesInto(file, offset, length, bytes);
  return bytes;
}

void readContainerBytesInto(LocalFile &file, std::int64_t offset, std::int64_t length, QByteArray &bytes) {
  bytes.resize(static_cast<qsizetype>(length));
  std::int64_t filled = 0;
  try {
    while (filled < length) {
      // readAt may deliver less than asked, so each turn continues behind the bytes already
      // filled. A count of zero means the file ended early; without the check below the loop would
      // not end.
      const std::size_t count = file.readAt(offset + filled, {reinterpret_cast<std::uint8_t *>(bytes.data()) + filled,
                                                              static_cast<std::size_t>(length - filled)});
      if (count == 0) throwContainerFailure(Failure::containerCorrupt);
      filled += static_cast<std::int64_t>(count);
    }
  } catch (...) {
    // The buffer belongs to the caller and outlives this call, so a partial read is wiped here.
    eraseBytes(bytes);
    throw;
  }
}

QByteArray decryptContainerChunk(AesGcm &dataKey, const fmt::ParsedHeader &header, std::int64_t index,
                                 const QByteArray &stored, std::int64_t plaintextLength) {
  QByteArray plaintext;
  decryptContainerChunkInto(dataKey, header, index, stored, plaintextLength, plaintext);
  return plaintext;
}

void decryptContainerChunkInto(AesGcm &dataKey, const fmt::ParsedHeader &header, std::int64_t index,
                               const QByteArray &stored, std::int64_t plaintextLength, QByteArray &plaintext) {
  // The tag adds exactly 16 bytes, so a last chunk of 1 byte is stored as 17.
  if (stored.size() != plaintextLength + static_cast<qsizetype>(fmt::kTagBytes))
    throwContainerFailure(Failure::containerCorrupt);
  // Must run before the casts below: it rejects an index that they would cut to 32 bits.
  const fmt::Nonce nonce = fmt::contentNonce(header.noncePrefix, index);
  const QByteArray aad =
      fmt::chunkAad(header.raw, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(plaintextLength));
  plaintext.resize(static_cast<qsizetype>(plaintextLength));
  // A wrong tag wipes the partial plaintext before CryptoError leaves open().
  dataKey.open(nonce, byteView(aad), byteView(stored), mutableByteView(plaintext));
}

EncryptedMediaReadSession::EncryptedMediaReadSession(LocalFile file, fmt::ParsedHeader header,
                                                     std::unique_ptr<AesGcm> dataKey,
                                                     EncryptedMediaContainerMetadata metadata)
    : file_(std::move(file)), header_(header), dataKey_(std::move(dataKey)), metadata_(std::move(metadata)) {}

// Covers a session dropped without close(); after a finished close there is nothing left to clear.
EncryptedMediaReadSession::~EncryptedMediaReadSession() {
  dropCache();
  dataKey_.reset();
  header_.erase();
}

QString EncryptedMediaReadSession::toString() const {
  return QStringLiteral("EncryptedMediaReadSession(closed: ") +
         (closed_ ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", fields: [REDACTED])");
}

void EncryptedMediaReadSession::dropCache() {
  // Wiping has to precede the resize, which would hide the old bytes from it. Without the index
  // reset, plaintextChunk would return the emptied buffer as a hit.
  eraseBytes(cachedChunk_);
  cachedChunk_.resize(0);  // keeps the allocation for the next chunk
  cachedIndex_.reset();
}

// `read` is a plain callable without suspension points, so once its turn comes it runs to the end
// and nothing else on this thread interleaves with it.
template <typename Read>
QCoro::Task<QByteArray> EncryptedMediaReadSession::serialize(Read read) {
  if (closing_ || closed_) throwContainerFailure(Failure::sessionClosed);
  std::exception_ptr failure;
  try {
    auto operation = [this, read = std::move(read)]() -> QCoro::Task<QByteArray> {
      // Tested again because close() may have begun while this read waited in the queue.
      if (closing_ || closed_) throwContainerFailure(Failure::sessionClosed);
      co_return read();
    };
    auto queued = queue_.run(std::move(operation));
    co_return co_await std::move(queued);
  } catch (...) {
    failure = std::current_exception();
  }
  throw containerFailureOf(failure, Failure::sourceReadFailed);
}

QCoro::Task<QByteArray> EncryptedMediaReadSession::readRange(std::int64_t start, std::int64_t end) {
  // Argument failures are the operation's result, like every other failure.
  if (start < 0 || end < start || end > metadata_.plaintextLength) throwContainerFailure(Failure::invalidInput);
  if (end - start > kMaxRangeBytes) throwContainerFailure(Failure::rangeTooLarge);
  auto reading = serialize([this, start, end] { return readRangeLocked(start, end); });
  co_return co_await std::move(reading);
}

QCoro::Task<QByteArray> EncryptedMediaReadSession::readSnapshot(std::int64_t maxBytes) {
  if (maxBytes < 1 || maxBytes > kMaxSnapshotBytes) throwContainerFailure(Failure::invalidInput);
  // Refused before queueing, so no buffer is allocated for a snapshot the caller cannot take.
  if (metadata_.plaintextLength > maxBytes) throwContainerFailure(Failure::snapshotTooLarge);
  auto reading = serialize([this] { return readSnapshotLocked(); });
  co_return co_await std::move(reading);
}

// The reference points into the cache and is good only until the next call, which may wipe or
// overwrite it; both callers copy before asking for another chunk.
const QByteArray &EncryptedMediaReadSession::plaintextChunk(std::int64_t index) {
  if (cachedIndex_ == index) return cachedChunk_;
  dropCache();
  if (!file_.isOpen() || !dataKey_) throwContainerFailure(Failure::sessionClosed);
  const std::int64_t n = fmt::chunkPlaintextLength(header_.plaintextLength, index);
  if (n <= 0) throwContainerFailure(Failure::containerCorrupt);
  // Stored chunks lie 1,048,592 bytes apart, so chunk 2 starts at 176 + 2 × 1,048,592 = 2,097,360.
  readContainerBytesInto(file_, static_cast<std::int64_t>(fmt::kHeaderBytes) + index * fmt::kStoredChunkBytes,
                         n + static_cast<std::int64_t>(fmt::kTagBytes), storedBuffer_);
  decryptContainerChunkInto(*dataKey_, header_, index, storedBuffer_, n, cachedChunk_);
  // Set only after the tag was verified; a failure above leaves no index, and the next call reads
  // the chunk again.
  cachedIndex_ = index;
  return cachedChunk_;
}

void EncryptedMediaReadSession::verifyPinnedDescriptor() {
  if (!file_.isOpen()) throwContainerFailure(Failure::sessionClosed);
  // Notices a file that grew or shrank since validation. A change that keeps the length is left to
  // the tag check when a chunk is decrypted.
  if (file_.length() != metadata_.storedByteLength) throwContainerFailure(Failure::containerCorrupt);
}

QByteArray EncryptedMediaReadSession::readRangeLocked(std::int64_t start, std::int64_t end) {
  QByteArray result(static_cast<qsizetype>(end - start), Qt::Uninitialized);
  try {
    if (end > start) {
      qsizetype copied = 0;
      // The last chunk comes from end - 1 because `end` is exclusive: [1048570, 1048580) takes 6
      // bytes from chunk 0 and 4 from chunk 1.
      for (std::int64_t index = start / fmt::kChunkBytes; index <= (end - 1) / fmt::kChunkBytes; ++index) {
        const QByteArray &chunk = plaintextChunk(index);
        const std::int64_t chunkStart = index * fmt::kChunkBytes;
        const std::int64_t from = std::max(start, chunkStart);
        const std::int64_t to = std::min<std::int64_t>(end, chunkStart + chunk.size());
        if (to <= from) throwContainerFailure(Failure::containerCorrupt);
        std::memcpy(result.data() + copied, chunk.constData() + (from - chunkStart),
                    static_cast<std::size_t>(to - from));
        copied += static_cast<qsizetype>(to - from);
      }
      // The result began uninitialised, so a gap would hand out stray memory.
      if (copied != end - start) throwContainerFailure(Failure::containerCorrupt);
    }
    verifyPinnedDescriptor();
  } catch (...) {
    eraseBytes(result);
    throw;
  }
  return result;
}

QByteArray EncryptedMediaReadSession::readSnapshotLocked() {
  QByteArray result(static_cast<qsizetype>(header_.plaintextLength), Qt::Uninitialized);
  try {
    qsizetype copied = 0;
    for (std::int64_t index = 0; index < header_.chunkCount; ++index) {
      const QByteArray &chunk = plaintextChunk(index);
      // Checked before the copy, as memcpy would not stop at the end of the result.
      if (copied + chunk.size() > result.size()) throwContainerFailure(Failure::containerCorrupt);
      std::memcpy(result.data() + copied, chunk.constData(), static_cast<std::size_t>(chunk.size()));
      copied += chunk.size();
    }
    if (copied != header_.plaintextLength) throwContainerFailure(Failure::containerCorrupt);
    verifyPinnedDescriptor();
  } catch (...) {
    eraseBytes(result);
    throw;
  }
  return result;
}

QCoro::Task<> EncryptedMediaReadSession::close() {
  if (closed_) co_return;
  if (pendingClose_) {
    auto closing = pendingClose_->result();
    co_await std::move(closing);
    co_return;
  }
  // The first caller runs the close and settles it for the callers that come while it runs; a
  // failed close is forgotten, so a later call tries again.
  SharedOperation<> pending;
  pendingClose_ = pending;
  std::exception_ptr failure;
  try {
    auto closing = runClose();
    co_await std::move(closing);
  } catch (...) {
    failure = std::current_exception();
  }
  // The slot is emptied before the waiters are settled, so one that calls close() again after a
  // failure starts a new attempt instead of joining the failed one.
  if (pendingClose_ && pendingClose_->sameAs(pending)) pendingClose_.reset();
  if (failure) {
    pending.fail(failure);
    std::rethrow_exception(failure);
  }
  pending.succeed();
}

QCoro::Task<> EncryptedMediaReadSession::runClose() {
  // Stays set when the close fails, so reads remain refused between attempts.
  closing_ = true;
  // Reads queued before the close see the closing flag when their turn comes; the running one ends.
  co_await queue_.drainUntilIdle();
  // After the drain no read holds a reference into the cache. dropCache wipes the bytes before
  // clear() releases the memory.
  dropCache();
  cachedChunk_.clear();
  storedBuffer_.clear();
  dataKey_.reset();
  // The key is already gone here, so a failed file close leaves a session that cannot decrypt.
  // closed_ stays false, which lets a later close() repeat these steps.
  try {
    file_.close();
  } catch (const FileSystemError &) {
    throwContainerFailure(Failure::sourceReadFailed);
  }
  header_.erase();
  closed_ = true;
}

}  // namespace qf
