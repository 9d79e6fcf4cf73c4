#pragma once
// The media asset protector over the local encrypted container, the media master key and a
// loopback playback server from the factory it is given. It records every operation it starts so that close() can wait
// for them, and it releases every read session and playback it still holds. Every failure is a MediaLibraryException.
// UI thread.
#include "storage/container/encrypted_media_container.h"
#include "storage/filesystem/media_library_file_system.h"
#include "storage/library/media_asset_protector.h"
#include "storage/library/media_playback_server_factory.h"
#include "storage/mp4/mp4_container_validator.h"

#include <QList>

#include <chrono>
#include <functional>
#include <memory>

namespace qf {

class MediaEncryptionKeyVault;
class MediaEncryptionMasterKey;

// What the protector needs of the master key vault; each call gives a key the caller destroys.
struct MediaMasterKeyAccess {
  // Creates the master key when none exists.
  std::function<QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>>()> loadOrCreate;
  // The stored key, or null when none exists; never creates one.
  std::function<QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>>()> loadExisting;

  // The vault's own loadOrCreate and loadExisting; the vault must outlive the protector.
  static MediaMasterKeyAccess fromVault(MediaEncryptionKeyVault &vault);
};

class IoEncryptedMediaAssetProtector final : public MediaAssetProtector {
 public:
  static constexpr std::chrono::seconds kPlaybackLeaseLifetime{900};

  using Mp4Checker = std::function<QCoro::Task<>(qint64 byteLength, Mp4RandomAccessRead read)>;

  // Clips are served by servers of `playback`, which must not be null.
  IoEncryptedMediaAssetProtector(MediaLibraryFileSystem *fileSystem, MediaMasterKeyAccess keys,
                                 std::unique_ptr<MediaPlaybackServerFactory> playback, Mp4Checker mp4Checker = {});
  ~IoEncryptedMediaAssetProtector() override;

  QCoro::Task<QString> loadOrCreateKeyId() override;
  QCoro::Task<> requireExistingKeyId(QString keyId) override;
  QCoro::Task<ProtectedMediaAssetMetadata> protectToStaging(MediaLibraryItem item, QString encryptedStagingRelativePath,
                                                            QString sourceRelativePath) override;
  QCoro::Task<> validateProtectedAsset(MediaLibraryItem item) override;
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveProtectedAsset(MediaLibraryItem item) override;
  QCoro::Task<std::shared_ptr<EncryptedMediaReadSession>> openProtectedReadSession(MediaLibraryItem item) override;
  QCoro::Task<> closeProtectedReadSession(std::shared_ptr<EncryptedMediaReadSession> session) override;
  QCoro::Task<> settleFailedReadClosures();
  QCoro::Task<> close() override;

  // Sessions and playbacks still held (for tests of the release paths).
  int openSessionCount() const;
  int activePlaybackCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qf
