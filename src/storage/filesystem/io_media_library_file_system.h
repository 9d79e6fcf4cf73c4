#pragma once
// MediaLibraryFileSystem on the local file system, suspicious of the tree it manages: every
// directory on a path is verified to be a real directory (never a link), the root and every
// directory passed are re-made owner-only on each write, writes are atomic, and digests are taken
// only over files whose size and times did not change during the read. No locks: callers
// serialise their own work. Callers that find the root missing share one root preparation.
#include "core/async/shared_operation.h"
#include "storage/filesystem/media_library_file_system.h"

#include <functional>
#include <optional>

namespace qf {

class IoMediaLibraryFileSystem final : public MediaLibraryFileSystem {
 public:
  // Runs when the root is missing; without one the root is created recursively.
  using RootPreparer = std::function<QCoro::Task<>(QString rootPath)>;

  explicit IoMediaLibraryFileSystem(QString rootPath, RootPreparer rootPreparer = {});

  const QString &rootPath() const { return root_; }

  QCoro::Task<std::optional<QString>> readTextFile(QString path, std::int64_t maxBytes) override;
  QCoro::Task<std::optional<QByteArray>> readBytesFile(QString path, std::int64_t maxBytes) override;
  QCoro::Task<std::optional<QUrl>> resolveFileUri(QString path) override;
  QCoro::Task<> writeTextFileAtomically(QString path, QString text) override;
  QCoro::Task<> writeBytesAtomically(QString path, QByteArray bytes) override;
  QCoro::Task<> moveFileAtomically(QString source, QString destination, MoveFlush flush) override;
  QCoro::Task<> flushFile(QString path) override;
  QCoro::Task<> makeFileOwnerOnly(QString path) override;
  QCoro::Task<> deleteFile(QString path) override;
  QCoro::Task<std::optional<std::int64_t>> fileLength(QString path) override;
  QCoro::Task<std::optional<QString>> computeSha256(QString path, std::int64_t expectedLength) override;
  QCoro::Task<QStringList> listFileNames(QString directory) override;
  QCoro::Task<> ensureDirectory(QString directory) override;
  QString absolutePathFor(const QString &path) override;
  QCoro::Task<MediaTemporaryFileScavengeResult> scavengeTemporaryFiles() override;
  QCoro::Task<> stageVerifiedExternalFile(QString destination, std::int64_t expectedLength, QString expectedSha256Hex,
                                          QString sourcePath) override;

 private:
  QString nativePath(const QString &relative) const;
  QCoro::Task<> ensureVerifiedRoot();
  QCoro::Task<> ensureVerifiedDirectory(QString directory);
  QCoro::Task<> ensureVerifiedParent(QString path);

  QString root_;
  RootPreparer rootPreparer_;
  std::optional<SharedOperation<>> pendingRootPreparation_;
};

}  // namespace qf
