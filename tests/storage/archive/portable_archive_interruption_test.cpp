// A process killed at every durable step of an export or an import, followed by scavenging:
// nothing partial remains, nothing that was there before is lost, and a published archive is whole.
#include "core/async/wait_for_task.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive/archive_test_files.h"
#include "storage/archive/portable_archive_transaction.h"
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

// Exit code read as "stopped at the requested step". A 0 means the run reached its end, and the
// assertions fail on any other code, such as that of a crash.
constexpr int kKilled = 42;
// The passphrase is not among the arguments given to the child, yet each side opens archives the
// other wrote, so the child has to use this same text.
const QString kPassphrase = QStringLiteral("interrupted passphrase");

// Arguments are the mode, the step to stop at, and then the paths: a destination and name=path
// pairs for an export, the archive and the staging root for an import. A separate process is
// needed because a kill must skip all cleanup that destructors would do.
int runChild(const QStringList &arguments) {
  return testing::exitCodeOfChild(QStringLiteral(QF_ARCHIVE_INTERRUPTION_CHILD), arguments);
}

// Each test takes a listing of the folder an operation writes into, lets a child be killed there,
// scavenges from this process and compares the listing again. The files made in SetUp stand for
// what was there before, so a cleanup that takes too much fails as surely as one that leaves
// something.
class ArchiveInterruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    writeFile(path("src/a.mp4"), patternBytes(1572864, 1));
    writeFile(path("src/b.jpg"), patternBytes(10, 2));
    writeFile(path("out/keep.jpg"), "already here");
    QDir().mkpath(path("staging/unrelated"));
    writeFile(path("staging/unrelated/file.jpg"), "also here");
    // Has the prefix of an extraction directory but no token after it, so scavenging must leave
    // it; the import test's listing includes it.
    QDir().mkpath(path("staging/qf_import_txn_not-a-token"));
  }
  QString path(const QString &relative) const { return temp_.path() + QLatin1Char('/') + relative; }
  QString path(const char *relative) const { return path(QString::fromLatin1(relative)); }

  // Checks that a published archive is whole by extracting it and comparing both files byte for
  // byte. The extraction is released again, so repeated calls do not pile up directories in
  // staging.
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
  // The step grows by one until a run gets past its last step: if an export had 12 steps, runs 1
  // to 12 would exit with 42 and run 13 with 0. The bound of 100 ends the loop should no run
  // complete.
  for (int step = 1; step <= 100 && !completed; ++step) {
    const int code = runChild({QStringLiteral("export"), QString::number(step), destination,
                               "a.mp4=" + path("src/a.mp4"), "b.jpg=" + path("src/b.jpg")});
    ASSERT_TRUE(code == kKilled || code == 0) << "step " << step << " exit " << code;
    completed = code == 0;
    if (code == kKilled) ++killedRuns;
    waitForTask(archive_.scavengeInterruptedExports(path("out")));
    QStringList expected = before;
    // A kill can come before or after the archive gets its final name, so both outcomes are
    // accepted. If the name exists, it must be the only addition to the folder and the archive
    // must open.
    const bool published = QFileInfo::exists(destination);
    if (published) {
      expected.append(QStringLiteral("library.quillfencearchive"));
      expected.sort();
    }
    EXPECT_EQ(treeOf(path("out")).join(QLatin1Char(',')).toStdString(), expected.join(QLatin1Char(',')).toStdString())
        << "step " << step;
    if (published) {
      expectArchiveHoldsTheSources(destination);
      // Puts the folder back as it was, because the next step is compared with the same first
      // listing.
      ASSERT_TRUE(QFile::remove(destination));
    }
    EXPECT_EQ(readFile(path("out/keep.jpg")), QByteArray("already here"));
  }
  // These two guard the loop itself: the first fails if all 100 runs were killed, the second if
  // the child finished so early that hardly any step was tried.
  EXPECT_TRUE(completed);
  EXPECT_GE(killedRuns, 10);
}

// The next export into the folder a killed export wrote into removes what that one left there (its
// working folder with the partial archive, and its marker), with no scavenging between them. What it
// cannot prove its own stays: an export still running there (its marker held), a folder named like an
// export's working folder without a marker, and the person's own files.
TEST_F(ArchiveInterruptionTest, TheNextExportRemovesWhatAKilledExportLeftInItsFolder) {
  const QStringList before = treeOf(path("out"));
  const QStringList sources = {"a.mp4=" + path("src/a.mp4"), "b.jpg=" + path("src/b.jpg")};
  ASSERT_EQ(runChild(QStringList{QStringLiteral("export"), QStringLiteral("4"), path("out/first.quillfencearchive")} +
                     sources),
            kKilled);
  // treeOf lists directories as well as files, so one killed export accounts for three entries.
  ASSERT_EQ(treeOf(path("out")).size(), before.size() + 3) << "marker, working folder and partial archive";

  // This process plays the export that is still running: as long as runningHold is open the marker
  // counts as held, and the child's cleanup must pass over it.
  LocalFile runningHold;
  const archive_txn::ArchiveTransaction running = archive_txn::createArchiveTransaction(
      archive_io::canonicalPath(path("out")), archive_txn::ArchiveTransactionKind::exportArchive, {}, &runningHold);
  writeFile(running.directory + QStringLiteral("/archive.pending"), "being written");
  const QString lookAlike = QStringLiteral(".qf_export_txn_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(QDir().mkpath(path("out/") + lookAlike));
  // Step 0 lies before the first step, so nothing stops this run and it must exit with 0.
  ASSERT_EQ(runChild(QStringList{QStringLiteral("export"), QStringLiteral("0"), path("out/second.quillfencearchive")} +
                     sources),
            0);
  const QString runningName = QFileInfo(running.directory).fileName();
  QStringList expected = before;
  // Five additions are expected: three of the running export, the look-alike and the new archive.
  // The three entries of the killed export are absent.
  expected << QFileInfo(running.marker).fileName() << runningName << runningName + QStringLiteral("/archive.pending")
           << lookAlike << QStringLiteral("second.quillfencearchive");
  expected.sort();
  EXPECT_EQ(treeOf(path("out")), expected);
  expectArchiveHoldsTheSources(path("out/second.quillfencearchive"));
  EXPECT_EQ(readFile(path("out/keep.jpg")), QByteArray("already here"));

  // Once it no longer runs, it is a leftover too.
  runningHold = LocalFile();
  // Only the released transaction is counted. The look-alike still has no marker, and the killed
  // export's remains went with the second export.
  EXPECT_EQ(waitForTask(archive_.scavengeInterruptedExports(path("out"))), 1);
}

TEST_F(ArchiveInterruptionTest, KilledImportLeavesNothingPartialAfterScavenging) {
  const QString archive = path("library.quillfencearchive");
  // Created here and not in the child, so that every import run starts from one complete archive.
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
    // Holds for the completed run as well: its process has ended, so nothing it extracted may
    // outlast the scavenging. Unlike an export, an import has no result that is allowed to stay.
    EXPECT_EQ(treeOf(path("staging")).join(QLatin1Char(',')).toStdString(), before.join(QLatin1Char(',')).toStdString())
        << "step " << step;
    // An import only reads its archive, so the bytes must be the same after each kill.
    EXPECT_EQ(readFile(archive), archiveBytes);
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(killedRuns, 5);
  EXPECT_EQ(readFile(path("staging/unrelated/file.jpg")), QByteArray("also here"));
}

}  // namespace
}  // namespace qf
