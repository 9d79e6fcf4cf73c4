// A writer process for the kill-during-save test: over the media root given as its first argument
// it reconciles, then saves a motion clip the way the recorder does (reserve, write the recording
// in two halves, commit through the clip store) and a detection snapshot. Every changing file
// operation and each half of the recording is a numbered step; at the step given as the second
// argument the process ends at once with _exit(77), as a kill would. Exits 0 when both saves
// were committed, 1 on any failure.
#include "support/hooked_media_library.h"
#include "storage/capture/local_media_library_detection_stores.h"
#include "storage/capture/local_media_library_motion_clip_store.h"

#include <QCoreApplication>
#include <QFile>

#include <unistd.h>

#include <cstdlib>

namespace qf {
namespace {

int gSaveStep = 0;
int gSaveDieAt = 0;

void saveStep() {
  if (++gSaveStep == gSaveDieAt) ::_exit(77);
}

int runSaves(const QString &root) {
  testing::HookedMediaLibrary media(root);
  media.fileSystem().beforeChange = [](const QString &, const QString &) { saveStep(); };
  LocalMediaLibraryMotionClipStore clips(&media.library(), &media.fileSystem(), QStringLiteral("camera-1"));
  const auto reservation = waitForTask(clips.reserve(QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC)));
  const QByteArray recording = testing::smallMp4(300'000);
  QFile file(reservation->recordingPath());
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write(recording.left(recording.size() / 2));
  file.flush();
  saveStep();
  file.write(recording.mid(recording.size() / 2));
  file.close();
  saveStep();
  waitForTask(clips.commit(std::chrono::seconds(3), reservation));

  LocalMediaLibraryDetectionSnapshotStore snapshots(&media.library(), QStringLiteral("camera-1"));
  waitForTask(snapshots.save(QByteArray("\x89PNG", 4) + QByteArray(5000, 's'), MotionEncodedImageFormat::png,
                             QDateTime::fromMSecsSinceEpoch(1'780'000'001'000, Qt::UTC), MediaLibraryTrigger::motion));
  return 0;
}

}  // namespace
}  // namespace qf

int main(int argc, char **argv) {
  QCoreApplication application(argc, argv);
  if (argc != 3) return 1;
  qf::gSaveDieAt = std::atoi(argv[2]);
  int code = 1;
  try {
    code = qf::runSaves(QString::fromLocal8Bit(argv[1]));
  } catch (...) {
    code = 1;
  }
  ::_exit(code);
}
