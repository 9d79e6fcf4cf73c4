#pragma once
// A media library over a real root whose file layer can be interrupted: a hook sees every
// changing operation and file-length reading and may fail it or change files on disk, so the
// capture stores and the commit meet lost confirmations, failed writes and files that change under
// them.
#include "support/forwarding_media_file_system.h"
#include "support/media_library_fixture.h"

#include <functional>
#include <memory>
#include <utility>

namespace qf::testing {

class HookedMediaFileSystem final : public ForwardingMediaFileSystem {
 public:
  // Called before a changing operation ("write", "move", "delete") or a flush ("flush") with its
  // path; may throw.
  std::function<void(const QString &operation, const QString &path)> beforeChange;
  // Called after a length was read, with the path; may change the file.
  std::function<void(const QString &path)> afterLength;

  explicit HookedMediaFileSystem(QString root)
      : ForwardingMediaFileSystem(std::make_unique<IoMediaLibraryFileSystem>(std::move(root))) {}

  QCoro::Task<> writeTextFileAtomically(QString p, QString t) override {
    if (beforeChange) beforeChange(QStringLiteral("write"), p);
    return ForwardingMediaFileSystem::writeTextFileAtomically(p, t);
  }
  QCoro::Task<> writeBytesAtomically(QString p, QByteArray b) override {
    if (beforeChange) beforeChange(QStringLiteral("write"), p);
    return ForwardingMediaFileSystem::writeBytesAtomically(p, b);
  }
  QCoro::Task<> moveFileAtomically(QString s, QString d, MoveFlush flush) override {
    if (beforeChange) beforeChange(QStringLiteral("move"), d);
    return ForwardingMediaFileSystem::moveFileAtomically(s, d, flush);
  }
  QCoro::Task<> flushFile(QString p) override {
    if (beforeChange) beforeChange(QStringLiteral("flush"), p);
    return ForwardingMediaFileSystem::flushFile(p);
  }
  QCoro::Task<> deleteFile(QString p) override {
    if (beforeChange) beforeChange(QStringLiteral("delete"), p);
    return ForwardingMediaFileSystem::deleteFile(p);
  }
  QCoro::Task<std::optional<std::int64_t>> fileLength(QString p) override { return lengthThenHook(this, p); }

 private:
  static QCoro::Task<std::optional<std::int64_t>> lengthThenHook(HookedMediaFileSystem *self, QString path) {
    auto reading = self->inner().fileLength(path);
    const std::optional<std::int64_t> length = co_await reading;
    if (self->afterLength) self->afterLength(path);
    co_return length;
  }
};

// A library over a hooked file layer, the real protector and the test master key.
class HookedMediaLibrary {
 public:
  // `beforeChange` is the file layer's hook from the start, so it sees the first reconciliation too.
  explicit HookedMediaLibrary(const QString &root,
                              std::function<void(const QString &, const QString &)> beforeChange = {})
      : root_(root),
        fileSystem_(root),
        protector_(&fileSystem_, testMasterKeyAccess(), std::make_unique<EncryptedMediaPlaybackServerFactory>()),
        library_(&fileSystem_, &protector_, {}) {
    fileSystem_.beforeChange = std::move(beforeChange);
    waitForTask(library_.reconcile());
  }
  ~HookedMediaLibrary() {
    waitForTask(library_.quiesce());
    waitForTask(protector_.close());
  }

  LocalMediaLibrary &library() { return library_; }
  HookedMediaFileSystem &fileSystem() { return fileSystem_; }
  IoEncryptedMediaAssetProtector &protector() { return protector_; }
  const QString &root() const { return root_; }

 private:
  QString root_;
  HookedMediaFileSystem fileSystem_;
  IoEncryptedMediaAssetProtector protector_;
  LocalMediaLibrary library_;
};

}  // namespace qf::testing
