/*
 * The fixture stacks three objects, each holding a plain pointer to those beneath it: file system,
 * protector, library. A capture goes through the library's own reserve, publish and commit steps,
 * while the path helpers read and write the root directly on disk and so show what was really
 * stored. Because the key is rebuilt from constants on every request, files protected before
 * open() can be read by the objects it creates.
 */
#pragma once
// A media library over a real media root in a temporary directory, the real file system layer,
// the real encrypted container and asset protector, and a fixed test master key (so that a second
// process or a fresh library object sees the same key). For the library's tests and benchmarks.
#include "core/async/wait_for_task.h"
#include "security/crypto/sha256.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/filesystem/io_media_library_file_system.h"
#include "storage/library/io_encrypted_media_asset_protector.h"
#include "storage/library/local_media_library.h"
#include "storage/playback/encrypted_media_playback_server_factory.h"
#include "support/sha256_hex.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <array>
#include <memory>

namespace qf::testing {

// Every call builds a new object with the same bytes: the key runs from 0x40 to 0x5f and the id
// from 0xa0 to 0xaf.
inline std::unique_ptr<MediaEncryptionMasterKey> testMasterKey() {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  return std::make_unique<MediaEncryptionMasterKey>(key, id);
}

inline QString testMasterKeyId() { return testMasterKey()->keyId(); }

inline MediaMasterKeyAccess testMasterKeyAccess() {
  MediaMasterKeyAccess access;
  // Both ways of access hand out the key, so a library under test never meets a missing one. The
  // lambdas capture nothing, so their coroutines do not depend on the closure still being alive.
  access.loadOrCreate = []() -> QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> { co_return testMasterKey(); };
  access.loadExisting = []() -> QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> { co_return testMasterKey(); };
  return access;
}

// One library object over a media root; open() again for a fresh object over the same root.
class MediaLibraryFixture {
 public:
  explicit MediaLibraryFixture(QString root) : root_(std::move(root)) { open(); }

  void open(LocalMediaLibrary::AfterCommitMaintenance maintenance = {}, LocalMediaLibrary::IdGenerator ids = {},
            LocalMediaLibrary::WallClock clock = {}) {
    // Users go before what they point to: the library first, then the protector, and the old file
    // system only when it is replaced below. References obtained from library(), protector() or
    // fileSystem() before this call dangle afterwards.
    library_.reset();
    protector_.reset();
    fileSystem_ = std::make_unique<IoMediaLibraryFileSystem>(root_);
    protector_ = std::make_unique<IoEncryptedMediaAssetProtector>(
        fileSystem_.get(), testMasterKeyAccess(), std::make_unique<EncryptedMediaPlaybackServerFactory>());
    library_ = std::make_unique<LocalMediaLibrary>(fileSystem_.get(), protector_.get(), std::move(maintenance),
                                                   std::move(ids), std::move(clock));
  }

  LocalMediaLibrary &library() { return *library_; }
  IoEncryptedMediaAssetProtector &protector() { return *protector_; }
  MediaLibraryFileSystem &fileSystem() { return *fileSystem_; }
  const QString &root() const { return root_; }
  QString path(const QString &relative) const { return root_ + QLatin1Char('/') + relative; }

  bool exists(const QString &relative) const { return QFile::exists(path(relative)); }
  // Lists plain files directly in the directory, hidden ones included, sorted by name;
  // subdirectories are left out, and a missing directory gives an empty list.
  QStringList names(const QString &directory) const {
    return QDir(path(directory)).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  }
  // Creates missing parent directories and replaces earlier content. It bypasses the library,
  // which makes it fit for planting or altering files behind its back.
  void writeFile(const QString &relative, const QByteArray &bytes) const {
    QDir().mkpath(QFileInfo(path(relative)).absolutePath());
    QFile file(path(relative));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
  }
  QByteArray readFile(const QString &relative) const {
    // A file that cannot be opened gives the same empty array as an empty file; use exists() to
    // tell them apart.
    QFile file(path(relative));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Reserve, stage, publish and commit one capture.
  MediaLibraryItem capture(const QByteArray &bytes, MediaLibraryKind kind = MediaLibraryKind::clip,
                           const QString &extension = QStringLiteral("mp4"),
                           QDateTime at = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC)) {
    // The order matters: the reservation names the staging path, the bytes must lie there before
    // publishing, and the commit refers to the published asset by the same reservation.
    const MediaAssetReservation reservation = waitForTask(library_->allocateAsset(extension, kind));
    writeFile(reservation.stagingRelativePath(), bytes);
    waitForTask(library_->publishStagedAsset(reservation));
    std::optional<std::chrono::milliseconds> duration;
    // Only clips carry a duration, a fixed 4 seconds whatever the bytes hold; other kinds are
    // committed without one.
    if (kind == MediaLibraryKind::clip) duration = std::chrono::milliseconds(4000);
    return waitForTask(library_->commitCompletedAsset(QStringLiteral("camera-1"), at, reservation,
                                                      MediaLibraryTrigger::motion, duration));
  }

 private:
  // Members are destroyed in reverse order, so the library goes first and the file system outlives
  // both objects that point to it. Keep this order when adding members.
  QString root_;
  std::unique_ptr<IoMediaLibraryFileSystem> fileSystem_;
  std::unique_ptr<IoEncryptedMediaAssetProtector> protector_;
  std::unique_ptr<LocalMediaLibrary> library_;
};

// The smallest valid MP4 top level followed by `bodyBytes` bytes inside the media-data box.
inline QByteArray smallMp4(int bodyBytes = 64) {
  QByteArray out;
  // `length` counts the whole box: a 4-byte big-endian size, the 4-byte type and then filler. For
  // "ftyp" with 16 the size bytes are 00 00 00 10 and 8 filler bytes follow, the first being 8 * 7
  // + 16 = 72. The filler depends only on position and length, so equal arguments give equal
  // files.
  auto box = [&out](const char *type, int length) {
    out.append(char((length >> 24) & 0xff)).append(char((length >> 16) & 0xff));
    out.append(char((length >> 8) & 0xff)).append(char(length & 0xff));
    out.append(type, 4);
    for (int i = 8; i < length; ++i) out.append(char((i * 7 + length) & 0xff));
  };
  box("ftyp", 16);
  box("moov", 24);
  // The extra 8 is the box header; with the default 64 this box takes 72 bytes and the whole file
  // 16 + 24 + 72 = 112.
  box("mdat", 8 + bodyBytes);
  return out;
}

}  // namespace qf::testing
