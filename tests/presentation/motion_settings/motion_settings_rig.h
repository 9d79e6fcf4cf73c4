#pragma once
// The motion settings controller over the real preference store in a temporary media root. The root's
// file system passes everything to the real one, and can fail reads, writes or deletes the way a
// full or broken disk does, or hold writes until the test releases them.
#include "core/async/shared_operation.h"
#include "domain/media/media_library_exception.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"
#include "storage/filesystem/io_media_library_file_system.h"
#include "storage/preferences/motion_detection_preferences_store.h"

#include "support/forwarding_media_file_system.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace qf::testing {

class FaultyMotionFileSystem : public ForwardingMediaFileSystem {
 public:
  explicit FaultyMotionFileSystem(const QString &root)
      : ForwardingMediaFileSystem(std::make_unique<IoMediaLibraryFileSystem>(root)) {}

  bool failReads = false;
  bool failWrites = false;
  bool failDeletes = false;

  // Writes started from now on wait until releaseWrites().
  void holdWrites() { gate_ = SharedOperation<void>(); }
  void releaseWrites() {
    if (gate_) gate_->succeed();
    gate_.reset();
  }
  int heldWrites() const { return heldWrites_; }

  QCoro::Task<std::optional<QString>> readTextFile(QString path, std::int64_t maxBytes) override {
    if (failReads) throw MediaLibraryException(MediaLibraryFailureCode::storageReadFailed);
    return ForwardingMediaFileSystem::readTextFile(std::move(path), maxBytes);
  }
  QCoro::Task<> writeTextFileAtomically(QString path, QString text) override {
    return heldWrite(this, gate_, std::move(path), std::move(text));
  }
  QCoro::Task<> deleteFile(QString path) override {
    if (failDeletes) throw MediaLibraryException(MediaLibraryFailureCode::storageDeleteFailed);
    return ForwardingMediaFileSystem::deleteFile(std::move(path));
  }

 private:
  static QCoro::Task<> heldWrite(FaultyMotionFileSystem *self, std::optional<SharedOperation<void>> gate, QString path,
                                 QString text) {
    if (gate) {
      ++self->heldWrites_;
      auto waiting = gate->result();
      co_await std::move(waiting);
    }
    if (self->failWrites) throw MediaLibraryException(MediaLibraryFailureCode::storageWriteFailed);
    auto writing = self->inner().writeTextFileAtomically(std::move(path), std::move(text));
    co_await std::move(writing);
  }

  std::optional<SharedOperation<void>> gate_;
  int heldWrites_ = 0;
};

// How the controller's loader answers.
enum class MotionStoreAvailability { present, absent, failing };

class MotionSettingsRig {
 public:
  MotionSettingsRig() : fileSystem_(root_.path()), store_(&fileSystem_) {}

  std::unique_ptr<CameraMotionSettingsController> makeController() {
    return std::make_unique<CameraMotionSettingsController>(
        [this]() { return yieldStore(availability, &store_, &loaderCalls); });
  }

  QString documentPath() const { return root_.filePath(QStringLiteral("motion_detection_profiles.json")); }
  QByteArray document() const {
    QFile in(documentPath());
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  }
  void writeDocument(const QByteArray &bytes) const {
    QFile out(documentPath());
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(bytes);
  }
  // What a store of its own reads back from the media root.
  MotionDetectionPreferences reread() {
    IoMediaLibraryFileSystem fresh(root_.path());
    MotionDetectionPreferencesStore store(&fresh);
    return waitForTask(store.load());
  }
  // Saves behind the controller's back, as another writer of the same root would.
  void saveBehindTheScenes(MotionDetectionLens lens, const MotionDetectionProfile &profile) {
    IoMediaLibraryFileSystem fresh(root_.path());
    MotionDetectionPreferencesStore store(&fresh);
    (void)waitForTask(store.saveProfile(lens, profile));
  }

  MotionStoreAvailability availability = MotionStoreAvailability::present;
  int loaderCalls = 0;
  FaultyMotionFileSystem &fileSystem() { return fileSystem_; }
  MotionDetectionPreferencesStore &store() { return store_; }

 private:
  static QCoro::Task<MotionDetectionPreferencesStore *> yieldStore(MotionStoreAvailability availability,
                                                                   MotionDetectionPreferencesStore *store, int *calls) {
    ++*calls;
    if (availability == MotionStoreAvailability::failing) {
      throw MediaLibraryException(MediaLibraryFailureCode::storageReadFailed);
    }
    co_return availability == MotionStoreAvailability::present ? store : nullptr;
  }

  QTemporaryDir root_;
  FaultyMotionFileSystem fileSystem_;
  MotionDetectionPreferencesStore store_;
};

}  // namespace qf::testing
