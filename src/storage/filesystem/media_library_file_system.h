#pragma once
// The only way into the media root: paths relative to the root, validated by
// MediaLibraryPathPolicy, every failure a MediaLibraryException with the operation's code. Nothing
// below the root follows a symbolic link; directories are kept 0700 and written files 0600.
// UI thread; every operation but absolutePathFor completes asynchronously.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <cstdint>
#include <optional>

namespace qf {

struct MediaTemporaryFileScavengeResult {
  std::int64_t removedFiles = 0;
  std::int64_t removedBytes = 0;
  std::int64_t failedFiles = 0;
  bool operator==(const MediaTemporaryFileScavengeResult &) const = default;
};

// When a move reaches the storage device: before it completes (`now`), or with the destination's own
// flushFile, which the caller runs next (`withFileFlush`), so that the move does not wait for bytes
// the disk is still taking.
enum class MoveFlush { now, withFileFlush };

class MediaLibraryFileSystem {
 public:
  virtual ~MediaLibraryFileSystem() = default;

  // None when absent. Longer than maxBytes: manifestCorrupt; malformed UTF-8: manifestCorrupt.
  virtual QCoro::Task<std::optional<QString>> readTextFile(QString path, std::int64_t maxBytes) = 0;
  // None when absent. Empty, longer than maxBytes or changing while read: storageReadFailed.
  virtual QCoro::Task<std::optional<QByteArray>> readBytesFile(QString path, std::int64_t maxBytes) = 0;
  virtual QCoro::Task<std::optional<QUrl>> resolveFileUri(QString path) = 0;
  // Temporary file in the target's directory, fsync, rename over the target, fsync the directory.
  virtual QCoro::Task<> writeTextFileAtomically(QString path, QString text) = 0;
  virtual QCoro::Task<> writeBytesAtomically(QString path, QByteArray bytes) = 0;
  // The destination must not exist.
  virtual QCoro::Task<> moveFileAtomically(QString source, QString destination, MoveFlush flush) = 0;
  // Flushes the file's bytes to the storage device, then its directory, so that its name is there
  // too; the flushing runs off the caller's thread. A missing file, or one that cannot be flushed,
  // fails with storageWriteFailed.
  virtual QCoro::Task<> flushFile(QString path) = 0;
  // Makes an existing regular file owner-only (0600), reached without a link, and proves it so; a
  // missing file, a link or a mode that does not hold fails with storageWriteFailed.
  virtual QCoro::Task<> makeFileOwnerOnly(QString path) = 0;
  // An absent file is no error.
  virtual QCoro::Task<> deleteFile(QString path) = 0;
  virtual QCoro::Task<std::optional<std::int64_t>> fileLength(QString path) = 0;
  // 64 lower-case hex digits, or none when the file is absent, has another length or changes
  // while it is read.
  virtual QCoro::Task<std::optional<QString>> computeSha256(QString path, std::int64_t expectedLength) = 0;
  // Names of the regular files directly in the directory, sorted; empty when it is absent.
  virtual QCoro::Task<QStringList> listFileNames(QString directory) = 0;
  virtual QCoro::Task<> ensureDirectory(QString directory) = 0;
  // Absolute native path for components that open the file themselves; creates nothing.
  virtual QString absolutePathFor(const QString &path) = 0;
  // Removes leftover "qf_<32 hex>.tmp" files at the root, in "media" and in "staging".
  virtual QCoro::Task<MediaTemporaryFileScavengeResult> scavengeTemporaryFiles() = 0;
  // Copies a file from outside the root, proving the copy has exactly the expected length and
  // SHA-256; a failure leaves no destination file.
  virtual QCoro::Task<> stageVerifiedExternalFile(QString destination, std::int64_t expectedLength,
                                                  QString expectedSha256Hex, QString sourcePath) = 0;
};

}  // namespace qf
