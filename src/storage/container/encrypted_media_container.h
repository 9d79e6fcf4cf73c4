#pragma once
// The local encrypted media container "QFMENC01": the writer (encryptFile) that turns one
// plaintext file into one container under a fresh data key wrapped by the media master key, and
// openValidatedReadSession, which proves a container whole (header, wrap, every chunk, both
// digests, unchanged file) before handing out a read session. One pass over the file, its reading,
// sealing or opening, hashing and writing overlapped on the thread pool with at most two chunks of
// each kind in memory (encrypted_media_chunk_passes.h). Every failure is an
// EncryptedMediaContainerException. UI thread. The master key passed by reference is only lent
// (useSecretKey) and must outlive the call.
#include "storage/container/encrypted_media_container_exception.h"
#include "storage/container/encrypted_media_read_session.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qf {

class MediaEncryptionMasterKey;

class EncryptedMediaContainer {
 public:
  // Fills the span with secure random bytes or throws; the default is the operating system's.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // Who forces a written container to the storage device. The writer hands every byte to the
  // system as it goes; with `beforeReturn` it also flushes the container before it returns, so the
  // container survives a power loss from then on. `byCaller` leaves that flush to a caller that does
  // it later, beside other work (the media library flushes while it validates the container): until
  // that flush has succeeded, the container may not be on the disk, and nothing that only it could
  // restore (the plaintext) may be deleted.
  enum class Flush { beforeReturn, byCaller };

  explicit EncryptedMediaContainer(RandomSource random = {});

  // binding: the item's authenticated binding bytes (1..65,536); the container stores their
  // SHA-256. The destination must not exist (it is created 0600 and never replaced); a failed
  // write deletes what it created. The source must be a regular file (never a link) of exactly
  // plaintextLength bytes whose SHA-256 is plaintextSha256 and that does not change meanwhile.
  QCoro::Task<EncryptedMediaContainerMetadata> encryptFile(QByteArray binding, QString destinationPath,
                                                           std::int64_t plaintextLength, QString plaintextSha256,
                                                           const MediaEncryptionMasterKey &masterKey,
                                                           QString sourcePath, Flush flush = Flush::beforeReturn);

  // The session belongs to the caller, who closes it.
  QCoro::Task<std::unique_ptr<EncryptedMediaReadSession>> openValidatedReadSession(
      QByteArray binding, QString path, std::int64_t plaintextLength, QString plaintextSha256,
      std::int64_t storedLength, QString storedSha256, const MediaEncryptionMasterKey &masterKey);

  // POSIX releases a descriptor even when close() reports an error, so no descriptor is ever kept
  // for a retry (retrying could close an unrelated descriptor that reused the number): both
  // complete at once.
  QCoro::Task<> settleFailedWriteClosures();
  QCoro::Task<> settleFailedReadClosures();

 private:
  QCoro::Task<EncryptedMediaContainerMetadata> encryptFileUnmapped(QByteArray binding, QString destinationPath,
                                                                   std::int64_t plaintextLength,
                                                                   QString plaintextSha256,
                                                                   const MediaEncryptionMasterKey &masterKey,
                                                                   QString sourcePath, Flush flush);
  QCoro::Task<std::unique_ptr<EncryptedMediaReadSession>> openUnmapped(QByteArray binding, QString path,
                                                                       std::int64_t plaintextLength,
                                                                       QString plaintextSha256,
                                                                       std::int64_t storedLength, QString storedSha256,
                                                                       const MediaEncryptionMasterKey &masterKey);
  void drawSecureBytes(std::span<std::uint8_t> out) const;

  RandomSource random_;
};

}  // namespace qf
