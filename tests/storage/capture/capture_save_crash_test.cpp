// A process killed in the middle of a save: a writer saving a motion clip and a detection snapshot
// through the capture stores ends at every step in turn; a fresh library over the same root then
// reconciles. The library must be whole: every listed item decrypts and verifies, nothing was
// saved that was not being saved, no staging, plaintext or journal file survives, and the
// library saves again afterwards.
#include "support/hooked_media_library.h"
#include "storage/capture/local_media_library_motion_clip_store.h"

#include <QFile>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

namespace qf {
namespace {

int runCaptureSaveWriter(const QString &root, int dieAt) {
  QProcess writer;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  writer.setProcessEnvironment(environment);
  writer.start(QStringLiteral(QF_CAPTURE_SAVE_WRITER_PATH), {root, QString::number(dieAt)});
  if (!writer.waitForFinished(120'000)) {
    writer.kill();
    return -1;
  }
  return writer.exitStatus() == QProcess::NormalExit ? writer.exitCode() : -1;
}

TEST(CaptureSaveCrashTest, AKilledSaveLeavesTheLibraryWholeAfterReconciliation) {
  const QSet<QString> saved = {testing::sha256Hex(testing::smallMp4(300'000)),
                               testing::sha256Hex(QByteArray("\x89PNG", 4) + QByteArray(5000, 's'))};
  int completedAt = 0;
  for (int dieAt = 1; dieAt < 200 && completedAt == 0; ++dieAt) {
    SCOPED_TRACE(dieAt);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("quillfence-media-v1"));
    const int code = runCaptureSaveWriter(root, dieAt);
    ASSERT_TRUE(code == 77 || code == 0) << "writer failed with " << code;
    if (code == 0) completedAt = dieAt;

    testing::HookedMediaLibrary media(root);
    const auto items = waitForTask(media.library().listItems());
    QStringList expectedMedia;
    for (const MediaLibraryItem &item : items) {
      EXPECT_TRUE(saved.contains(item.sha256Digest())) << "an item that was never being saved";
      EXPECT_NO_THROW(waitForTask(media.protector().validateProtectedAsset(item))) << "not whole";
      expectedMedia << item.fileName();
    }
    expectedMedia.sort();
    EXPECT_EQ(QDir(root + QStringLiteral("/media")).entryList(QDir::Files, QDir::Name), expectedMedia);
    EXPECT_TRUE(QDir(root + QStringLiteral("/staging")).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/protection-journal.json")));
    if (code == 0) EXPECT_EQ(items.size(), 2);

    // The recovered library takes the next clip.
    LocalMediaLibraryMotionClipStore clips(&media.library(), &media.fileSystem(), QStringLiteral("camera-1"));
    const auto reservation = waitForTask(clips.reserve(QDateTime::fromMSecsSinceEpoch(1'780'000'100'000, Qt::UTC)));
    QFile file(reservation->recordingPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(testing::smallMp4(1000));
    file.close();
    EXPECT_NO_THROW(waitForTask(clips.commit(std::chrono::seconds(1), reservation)));
  }
  EXPECT_GT(completedAt, 10);
}

}  // namespace
}  // namespace qf
