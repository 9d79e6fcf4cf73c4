// A process killed at every durable step of an export or an import, followed by scavenging:
// nothing partial remains, nothing that was there before is lost, and a published archive is whole.
#include "core/async/wait_for_task.h"
#include "storage/archive/archive_test_files.h"
#include "storage/archive/portable_encrypted_media_archive.h"
#include "support/child_process.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::patternBytes;
using testing::readFile;
using testing::sha256Hex;
using testing::treeOf;
using testing::writeFile;

constexpr int kKilled = 42;
const QString kPassphrase = QStringLiteral("interrupted passphrase");

int runChild(const QStringList &arguments) {
  return testing::exitCodeOfChild(QStringLiteral(QF_ARCHIVE_INTERRUPTION_CHILD), arguments);
}

class ArchiveInterruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    writeFile(path("src/a.mp4"), patternBytes(1572864, 1));
    writeFile(path("src/b.jpg"), patternBytes(10, 2));
    writeFile(path("out/keep.jpg"), "already here");
    QDir().mkpath(path("staging/unrelated"));
    writeFile(path("staging/unrelated/file.jpg"), "also here");
    QDir().mkpath(path("staging/qf_import_txn_not-a-token"));
  }
  QString path(const QString &relative) const { return temp_.path() + QLatin1Char('/') + relative; }
  QString path(const char *relative) const { return path(QString::fromLatin1(relative)); }

  void expectArchiveHoldsTheSources(const QString &archive) {
    const PortableArchiveExtraction extraction = waitForTask(archive_.extract(archive, path("staging"), kPassphrase));
    EXPECT_EQ(readFile(extraction.directory + QStringLiteral("/a.mp4")), readFile(path("src/a.mp4")));
    EXPECT_EQ(readFile(extraction.directory + QStringLiteral("/b.jpg")), readFile(path("src/b.jpg")));
    EXPECT_TRUE(waitForTask(archive_.releaseExtraction(extraction, path("staging"))));
  }

  QTemporaryDir temp_;
  PortableEncryptedMediaArchive archive_{PortableArchiveKdfParameters{8192, 1, 1}};
};

TEST_F(ArchiveInterruptionTest, KilledExportLeavesNothingPartialAfterScavenging) {
  const QString destination = path("out/library.quillfencearchive");
  const QStringList before = treeOf(path("out"));
  bool completed = false;
  int killedRuns = 0;
  for (int step = 1; step <= 100 && !completed; ++step) {
    const int code = runChild({QStringLiteral("export"), QString::number(step), destination,
                               "a.mp4=" + path("src/a.mp4"), "b.jpg=" + path("src/b.jpg")});
    ASSERT_TRUE(code == kKilled || code == 0) << "step " << step << " exit " << code;
    completed = code == 0;
    if (code == kKilled) ++killedRuns;
    waitForTask(archive_.scavengeInterruptedExports(path("out")));
    QStringList expected = before;
    const bool published = QFileInfo::exists(destination);
    if (published) {
      expected.append(QStringLiteral("library.quillfencearchive"));
      expected.sort();
    }
    EXPECT_EQ(treeOf(path("out")).join(QLatin1Char(',')).toStdString(), expected.join(QLatin1Char(',')).toStdString())
        << "step " << step;
    if (published) {
      expectArchiveHoldsTheSources(destination);
      ASSERT_TRUE(QFile::remove(destination));
    }
    EXPECT_EQ(readFile(path("out/keep.jpg")), QByteArray("already here"));
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(killedRuns, 10);
}

TEST_F(ArchiveInterruptionTest, KilledImportLeavesNothingPartialAfterScavenging) {
  const QString archive = path("library.quillfencearchive");
  waitForTask(archive_.create(
      archive,
      {PortableArchiveSourceEntry(path("src/a.mp4"), "a.mp4", 1572864, sha256Hex(readFile(path("src/a.mp4")))),
       PortableArchiveSourceEntry(path("src/b.jpg"), "b.jpg", 10, sha256Hex(readFile(path("src/b.jpg"))))},
      kPassphrase));
  const QByteArray archiveBytes = readFile(archive);
  const QStringList before = treeOf(path("staging"));
  bool completed = false;
  int killedRuns = 0;
  for (int step = 1; step <= 100 && !completed; ++step) {
    const int code = runChild({QStringLiteral("import"), QString::number(step), archive, path("staging")});
    ASSERT_TRUE(code == kKilled || code == 0) << "step " << step << " exit " << code;
    completed = code == 0;
    if (code == kKilled) ++killedRuns;
    waitForTask(archive_.scavengeInterruptedTransactions(path("staging")));
    EXPECT_EQ(treeOf(path("staging")).join(QLatin1Char(',')).toStdString(), before.join(QLatin1Char(',')).toStdString())
        << "step " << step;
    EXPECT_EQ(readFile(archive), archiveBytes);
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(killedRuns, 5);
  EXPECT_EQ(readFile(path("staging/unrelated/file.jpg")), QByteArray("also here"));
}

}  // namespace
}  // namespace qf
