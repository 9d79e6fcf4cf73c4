// Crash consistency: a writer process is killed at every step of its commits (between each file
// operation, and once with a half-written staging container); a fresh library then opens the
// same root. Every committed item must be whole and listed once, nothing else listed, no
// plaintext or staging file may outlive recovery, and no journal may remain. Recovery deletes the
// plaintext of an item it finishes only once that item's container was flushed to the disk.
#include "domain/media/media_library_exception.h"
#include "security/crypto/sha256.h"
#include "support/hooked_media_library.h"
#include "support/media_library_fixture.h"

#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

namespace qf {
namespace {

int runWriter(const QString &root, int dieAt) {
  QProcess writer;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  writer.setProcessEnvironment(environment);
  writer.start(QStringLiteral(QF_CRASH_WRITER_PATH), {root, QString::number(dieAt)});
  if (!writer.waitForFinished(120'000)) {
    writer.kill();
    return -1;
  }
  return writer.exitStatus() == QProcess::NormalExit ? writer.exitCode() : -1;
}

TEST(MediaLibraryCrashTest, EveryInterruptedCommitRecoversToAConsistentLibrary) {
  const QSet<QString> written = {testing::sha256Hex(testing::smallMp4(100'000)),
                                 testing::sha256Hex(QByteArray(5000, 's'))};
  int completedAt = 0;
  for (int dieAt = 1; dieAt < 200 && completedAt == 0; ++dieAt) {
    SCOPED_TRACE(dieAt);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("quillfence-media-v1"));
    const int code = runWriter(root, dieAt);
    ASSERT_TRUE(code == 77 || code == 0) << "writer failed with " << code;
    if (code == 0) completedAt = dieAt;

    QStringList recovery;
    testing::HookedMediaLibrary{root, [&recovery](const QString &operation, const QString &path) {
                                  recovery.append(operation + QLatin1Char(' ') + path);
                                }};
    testing::MediaLibraryFixture media(root);
    waitForTask(media.library().reconcile());
    const auto items = waitForTask(media.library().listItems());
    QSet<QString> ids;
    QStringList expectedMedia;
    for (const MediaLibraryItem &item : items) {
      EXPECT_FALSE(ids.contains(item.id())) << "listed twice";
      ids.insert(item.id());
      EXPECT_TRUE(written.contains(item.sha256Digest())) << "an item that was never captured";
      EXPECT_EQ(item.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
      EXPECT_NO_THROW(waitForTask(media.protector().validateProtectedAsset(item))) << "not whole";
      const qsizetype plaintextGone =
          recovery.indexOf(QStringLiteral("delete media/") + item.id() + QLatin1Char('.') + item.originalExtension());
      if (plaintextGone >= 0) {
        const qsizetype flushed = recovery.indexOf(QStringLiteral("flush media/") + item.fileName());
        EXPECT_TRUE(flushed >= 0 && flushed < plaintextGone) << "plaintext deleted before its container was flushed";
      }
      expectedMedia << item.fileName();
    }
    expectedMedia.sort();
    EXPECT_EQ(media.names(QStringLiteral("media")), expectedMedia) << "plaintext or orphan left under media/";
    EXPECT_TRUE(media.names(QStringLiteral("staging")).isEmpty()) << "staging file outlived recovery";
    EXPECT_FALSE(media.exists(QStringLiteral("protection-journal.json")));
    EXPECT_FALSE(media.exists(QStringLiteral("legacy-protection-batch-journal.json")));
    if (code == 0) EXPECT_EQ(items.size(), 2);

    // The recovered library keeps working (checked on a sample of the steps to keep the test short).
    if (dieAt % 4 != 0 && code != 0) continue;
    const auto more = media.capture(QByteArray(3000, 'n'), MediaLibraryKind::snapshot, QStringLiteral("jpg"));
    EXPECT_EQ(waitForTask(media.library().listItems()).size(), items.size() + 1);
    EXPECT_TRUE(waitForTask(media.library().findById(more.id())).has_value());
    waitForTask(media.library().quiesce());
    waitForTask(media.protector().close());
  }
  EXPECT_GT(completedAt, 10);  // the writer went through many steps before it could finish
}

}  // namespace
}  // namespace qf
