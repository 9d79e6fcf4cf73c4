#pragma once
// A validated local container kept open for reading: the same pinned descriptor that was
// validated and the unwrapped data key. Serves plaintext ranges (at most 1 MiB per call) and whole
// snapshots (at most 64 MiB) by decrypting chunks on demand, one decrypted chunk cached. Reads run
// one at a time on the session's own queue; close() refuses every read not yet running, waits for
// the running one, then erases the cache, destroys the data key and closes the descriptor.
// Returned plaintext belongs to the caller, who erases it. UI thread.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "storage/container/encrypted_media_container_exception.h"
#include "storage/container/encrypted_media_container_format.h"
#include "platform/filesystem/local_file_layer.h"

#include <QByteArray>

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

namespace qf {

class AesGcm;

class EncryptedMediaReadSession {
 public:
  static constexpr std::int64_t kMaxRangeBytes = 1048576;
  static constexpr std::int64_t kMaxSnapshotBytes = 67108864;

  ~EncryptedMediaReadSession();
  EncryptedMediaReadSession(const EncryptedMediaReadSession &) = delete;
  EncryptedMediaReadSession &operator=(const EncryptedMediaReadSession &) = delete;

  // Plaintext bytes [start, end).
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end);
  QCoro::Task<QByteArray> readSnapshot(std::int64_t maxBytes);
  QCoro::Task<> close();

  bool isClosed() const { return closed_; }
  const EncryptedMediaContainerMetadata &metadata() const { return metadata_; }
  // "EncryptedMediaReadSession(closed: <bool>, fields: [REDACTED])"
  QString toString() const;

 private:
  friend class EncryptedMediaContainer;

  EncryptedMediaReadSession(LocalFile file, media_container::ParsedHeader header, std::unique_ptr<AesGcm> dataKey,
                            EncryptedMediaContainerMetadata metadata);

  template <typename Read>
  QCoro::Task<QByteArray> serialize(Read read);
  const QByteArray &plaintextChunk(std::int64_t index);
  QByteArray readRangeLocked(std::int64_t start, std::int64_t end);
  QByteArray readSnapshotLocked();
  void verifyPinnedDescriptor();
  void dropCache();
  QCoro::Task<> runClose();

  LocalFile file_;
  media_container::ParsedHeader header_;
  std::unique_ptr<AesGcm> dataKey_;
  EncryptedMediaContainerMetadata metadata_;
  SerialOperationQueue queue_;
  std::optional<SharedOperation<>> pendingClose_;
  QByteArray cachedChunk_;
  QByteArray storedBuffer_;  // ciphertext of the chunk being decrypted, reused
  std::optional<std::int64_t> cachedIndex_;
  bool closing_ = false;
  bool closed_ = false;
};

// Shared by the writer, the validation and the session: exactly n bytes at an offset; a short read
// throws containerCorrupt (file-system errors pass as FileSystemError).
QByteArray readContainerBytesAt(LocalFile &file, std::int64_t offset, std::int64_t length);
// The same into a buffer the caller reuses (resized to `length`).
void readContainerBytesInto(LocalFile &file, std::int64_t offset, std::int64_t length, QByteArray &bytes);
// Decrypts one stored chunk (ciphertext and tag) into its plaintext; a wrong tag throws
// CryptoError(authenticationFailed).
QByteArray decryptContainerChunk(AesGcm &dataKey, const media_container::ParsedHeader &header, std::int64_t index,
                                 const QByteArray &stored, std::int64_t plaintextLength);
void decryptContainerChunkInto(AesGcm &dataKey, const media_container::ParsedHeader &header, std::int64_t index,
                               const QByteArray &stored, std::int64_t plaintextLength, QByteArray &plaintext);

}  // namespace qf
