#pragma once
// The library's only way to keys, containers and decrypted bytes: key ids, encryption of a
// published plaintext into a staging container, end-to-end validation of a stored container,
// resolution into snapshot bytes or a loopback playback address, and validated read sessions.
// Every failure is a MediaLibraryException. UI thread.
#include "domain/media/media_library_item.h"
#include "domain/media/resolved_media_asset.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <memory>

namespace qf {

class EncryptedMediaReadSession;

// What encryption produced: the key id used and the staging container's length and SHA-256.
struct ProtectedMediaAssetMetadata {
  QString encryptionKeyId;
  std::int64_t storedByteLength = 0;
  QString storedSha256Digest;
  QString toString() const;
};

// The exact JSON bytes that bind a local container to its library item; the container stores
// their SHA-256, so one item always gives the same bytes.
class MediaAssetAuthenticatedBinding {
 public:
  // The item must be aes256GcmChunkedV1 with a key id, else MediaLibraryException(invalidInput).
  static QByteArray encode(const MediaLibraryItem &item);
};

class MediaAssetProtector {
 public:
  virtual ~MediaAssetProtector() = default;

  // The master key's id, creating the master key when none exists.
  virtual QCoro::Task<QString> loadOrCreateKeyId() = 0;
  // Succeeds when the stored master key exists and has this id; never creates one.
  virtual QCoro::Task<> requireExistingKeyId(QString keyId) = 0;
  // Encrypts "media/<id>.<ext>" into "staging/<id>.qfm.part" for the encrypted form of the item. The
  // container is handed to the system, not flushed: the caller flushes it (once moved into place)
  // before it deletes the plaintext.
  virtual QCoro::Task<ProtectedMediaAssetMetadata> protectToStaging(MediaLibraryItem item,
                                                                    QString encryptedStagingRelativePath,
                                                                    QString sourceRelativePath) = 0;
  // Opens and closes a fully validated read session on "media/<id>.qfm".
  virtual QCoro::Task<> validateProtectedAsset(MediaLibraryItem item) = 0;
  // Snapshot bytes, or a loopback address under a playback lease for a clip.
  virtual QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveProtectedAsset(MediaLibraryItem item) = 0;
  // A validated read session; the caller gives it back through closeProtectedReadSession.
  virtual QCoro::Task<std::shared_ptr<EncryptedMediaReadSession>> openProtectedReadSession(MediaLibraryItem item) = 0;
  virtual QCoro::Task<> closeProtectedReadSession(std::shared_ptr<EncryptedMediaReadSession> session) = 0;
  // Waits for everything the protector started and releases every session and playback it holds.
  virtual QCoro::Task<> close() = 0;
};

}  // namespace qf
