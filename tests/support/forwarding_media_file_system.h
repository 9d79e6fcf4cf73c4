/*
 * Holds a pointer to another media file layer and hands each call's arguments and resulting task
 * straight through. The wrapped layer is either borrowed or owned, depending on the constructor,
 * and calls go through the same pointer in both cases. An override sees only calls made on this
 * object: when the wrapped layer calls one of its own methods, that call does not come back here.
 */
#pragma once
// A media file layer that passes every call on to another: the base of test doubles that change
// only a few calls (fail them, hold them, count them, or change files around them) and override
// just those.
#include "storage/filesystem/media_library_file_system.h"

#include <memory>
#include <utility>

namespace qf::testing {

class ForwardingMediaFileSystem : public MediaLibraryFileSystem {
 public:
  // Borrows the layer, which must outlive this object; owned_ stays empty.
  explicit ForwardingMediaFileSystem(MediaLibraryFileSystem &inner) : inner_(&inner) {}
  // Takes ownership, so the layer lives as long as this object. The pointer must not be null,
  // since the forwarding calls use it unchecked.
  explicit ForwardingMediaFileSystem(std::unique_ptr<MediaLibraryFileSystem> owned)
      : owned_(std::move(owned)), inner_(owned_.get()) {}

  // Not a coroutine itself: it returns the wrapped layer's task, so no extra coroutine frame sits
  // between the caller and that task. The other task methods here do the same.
  QCoro::Task<std::optional<QString>> readTextFile(QString path, std::int64_t maxBytes) override {
    return inner_->readTextFile(std::move(path), maxBytes);
  }
  QCoro::Task<std::optional<QByteArray>> readBytesFile(QString path, std::int64_t maxBytes) override {
    return inner_->readBytesFile(std::move(path), maxBytes);
  }
  QCoro::Task<std::optional<QUrl>> resolveFileUri(QString path) override {
    return inner_->resolveFileUri(std::move(path));
  }
  QCoro::Task<> writeTextFileAtomically(QString path, QString text) override {
    return inner_->writeTextFileAtomically(std::move(path), std::move(text));
  }
  QCoro::Task<> writeBytesAtomically(QString path, QByteArray bytes) override {
    return inner_->writeBytesAtomically(std::move(path), std::move(bytes));
  }
  QCoro::Task<> moveFileAtomically(QString source, QString destination, MoveFlush flush) override {
    return inner_->moveFileAtomically(std::move(source), std::move(destination), flush);
  }
  QCoro::Task<> flushFile(QString path) override { return inner_->flushFile(std::move(path)); }
  QCoro::Task<> makeFileOwnerOnly(QString path) override { return inner_->makeFileOwnerOnly(std::move(path)); }
  QCoro::Task<> deleteFile(QString path) override { return inner_->deleteFile(std::move(path)); }
  QCoro::Task<std::optional<std::int64_t>> fileLength(QString path) override {
    return inner_->fileLength(std::move(path));
  }
  QCoro::Task<std::optional<QString>> computeSha256(QString path, std::int64_t expectedLength) override {
    return inner_->computeSha256(std::move(path), expectedLength);
  }
  QCoro::Task<QStringList> listFileNames(QString directory) override {
    return inner_->listFileNames(std::move(directory));
  }
  QCoro::Task<> ensureDirectory(QString directory) override { return inner_->ensureDirectory(std::move(directory)); }
  // Answers at once with a plain string, so unlike its neighbours an override cannot hold it by
  // suspending.
  QString absolutePathFor(const QString &path) override { return inner_->absolutePathFor(path); }
  QCoro::Task<MediaTemporaryFileScavengeResult> scavengeTemporaryFiles() override {
    return inner_->scavengeTemporaryFiles();
  }
  QCoro::Task<> stageVerifiedExternalFile(QString destination, std::int64_t expectedLength, QString expectedSha256Hex,
                                          QString sourcePath) override {
    return inner_->stageVerifiedExternalFile(std::move(destination), expectedLength, std::move(expectedSha256Hex),
                                             std::move(sourcePath));
  }

 protected:
  // For subclasses that need the wrapped layer directly, for example to change files around a call
  // without passing through their own overrides.
  MediaLibraryFileSystem &inner() const { return *inner_; }

 private:
  // Must stay declared before inner_: the owning constructor moves the layer in here first and
  // then reads inner_ from it.
  std::unique_ptr<MediaLibraryFileSystem> owned_;
  MediaLibraryFileSystem *inner_;
};

}  // namespace qf::testing
