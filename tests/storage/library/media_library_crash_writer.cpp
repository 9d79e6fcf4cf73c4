// A writer process for the crash-consistency test: over the media root given as its first
// argument it reconciles, then commits a clip and a snapshot. Every file operation of the library
// and every encryption into staging is a numbered step; at the step given as the second argument
// the process ends at once with _exit(77), as a crash would. Step 0 never ends it. Exits 0 when
// everything was committed, 1 on any failure.
#include "support/forwarding_media_file_system.h"
#include "support/media_library_fixture.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdlib>

namespace qf {
namespace {

int gStep = 0;
int gDieAt = 0;

void step() {
  if (++gStep == gDieAt) ::_exit(77);
}

// Counts every changing file operation of the library.
class SteppingFileSystem final : public testing::ForwardingMediaFileSystem {
 public:
  explicit SteppingFileSystem(MediaLibraryFileSystem &inner) : ForwardingMediaFileSystem(inner) {}
  QCoro::Task<> writeTextFileAtomically(QString p, QString t) override {
    step();
    return ForwardingMediaFileSystem::writeTextFileAtomically(p, t);
  }
  QCoro::Task<> writeBytesAtomically(QString p, QByteArray b) override {
    step();
    return ForwardingMediaFileSystem::writeBytesAtomically(p, b);
  }
  QCoro::Task<> moveFileAtomically(QString s, QString d, MoveFlush flush) override {
    step();
    return ForwardingMediaFileSystem::moveFileAtomically(s, d, flush);
  }
  QCoro::Task<> flushFile(QString p) override {
    step();
    return ForwardingMediaFileSystem::flushFile(p);
  }
  QCoro::Task<> deleteFile(QString p) override {
    step();
    return ForwardingMediaFileSystem::deleteFile(p);
  }
  QCoro::Task<> stageVerifiedExternalFile(QString d, std::int64_t l, QString s, QString src) override {
    step();
    return ForwardingMediaFileSystem::stageVerifiedExternalFile(d, l, s, src);
  }
};

// Steps before and after each encryption; one step leaves a half-written staging container.
class SteppingProtector final : public MediaAssetProtector {
 public:
  SteppingProtector(MediaAssetProtector &inner, MediaLibraryFileSystem &fs) : inner_(inner), fs_(fs) {}
  QCoro::Task<QString> loadOrCreateKeyId() override { return inner_.loadOrCreateKeyId(); }
  QCoro::Task<> requireExistingKeyId(QString k) override { return inner_.requireExistingKeyId(k); }
  QCoro::Task<ProtectedMediaAssetMetadata> protectToStaging(MediaLibraryItem item, QString staging,
                                                            QString source) override {
    step();
    auto metadata = co_await inner_.protectToStaging(item, staging, source);
    if (gStep + 1 == gDieAt) {
      // A crash in the middle of writing the container: only its first half reached the disk.
      const QString path = fs_.absolutePathFor(staging);
      ::truncate(path.toUtf8().constData(), metadata.storedByteLength / 2);
    }
    step();
    co_return metadata;
  }
  QCoro::Task<> validateProtectedAsset(MediaLibraryItem i) override { return inner_.validateProtectedAsset(i); }
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveProtectedAsset(MediaLibraryItem i) override {
    return inner_.resolveProtectedAsset(i);
  }
  QCoro::Task<std::shared_ptr<EncryptedMediaReadSession>> openProtectedReadSession(MediaLibraryItem i) override {
    return inner_.openProtectedReadSession(i);
  }
  QCoro::Task<> closeProtectedReadSession(std::shared_ptr<EncryptedMediaReadSession> s) override {
    return inner_.closeProtectedReadSession(s);
  }
  QCoro::Task<> close() override { return inner_.close(); }

 private:
  MediaAssetProtector &inner_;
  MediaLibraryFileSystem &fs_;
};

QCoro::Task<> capture(LocalMediaLibrary &library, const QString &root, const QByteArray &bytes, MediaLibraryKind kind,
                      QString extension) {
  const auto reservation = co_await library.allocateAsset(extension, kind);
  QFile file(root + QLatin1Char('/') + reservation.stagingRelativePath());
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("staging");
  file.write(bytes);
  file.close();
  co_await library.publishStagedAsset(reservation);
  std::optional<std::chrono::milliseconds> duration;
  if (kind == MediaLibraryKind::clip) duration = std::chrono::milliseconds(2000);
  co_await library.commitCompletedAsset(QStringLiteral("camera-1"), QDateTime::currentDateTimeUtc(), reservation,
                                        MediaLibraryTrigger::motion, duration);
}

}  // namespace
}  // namespace qf

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) return 2;
  const QString root = QString::fromLocal8Bit(argv[1]);
  qf::gDieAt = std::atoi(argv[2]);
  qf::IoMediaLibraryFileSystem realFs(root);
  qf::SteppingFileSystem fs(realFs);
  qf::IoEncryptedMediaAssetProtector realProtector(&fs, qf::testing::testMasterKeyAccess(),
                                                   std::make_unique<qf::EncryptedMediaPlaybackServerFactory>());
  qf::SteppingProtector protector(realProtector, fs);
  qf::LocalMediaLibrary library(&fs, &protector, {});
  try {
    qf::waitForTask(library.reconcile());
    qf::waitForTask(
        qf::capture(library, root, qf::testing::smallMp4(100'000), qf::MediaLibraryKind::clip, QStringLiteral("mp4")));
    qf::waitForTask(
        qf::capture(library, root, QByteArray(5000, 's'), qf::MediaLibraryKind::snapshot, QStringLiteral("png")));
    qf::waitForTask(library.quiesce());
    qf::waitForTask(realProtector.close());
  } catch (...) {
    return 1;
  }
  return 0;
}
