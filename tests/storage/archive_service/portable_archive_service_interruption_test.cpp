// An export and an import killed at every step, followed by what the next start runs (the library's
// reconciliation, the scavenging of the archive staging root and of the export folder): no
// decrypted byte of any item is left in any file, the export folder holds nothing or a whole
// archive, and the library holds only whole items. Followed instead by a complete run into the same
// staging root, without a start between: that run removes what the killed one left before it begins.
#include "storage/archive_service/local_media_library_portable_archive_service.h"

#include "storage/archive/archive_test_files.h"
#include "support/child_process.h"
#include "support/media_library_fixture.h"

#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::MediaLibraryFixture;
using testing::treeOf;

// Runs a child program that exports or imports a small library and ends itself at step N, then
// checks what is left on disk. Each test raises N from 1 until the child gets through without
// being stopped, so every step has been a stopping point once. After each run either the start-up
// cleaning or a complete second run follows, and all files under the temporary folder are searched
// for pieces of the original items. The exit code carries the outcome: 42 for a run stopped at its
// step, 0 for a complete one, and anything else fails the test.
constexpr int kKilled = 42;
// Must equal the passphrase written into the child program, because archives made by the child are
// opened here and the other way round.
const QString kPassphrase = QStringLiteral("interrupted passphrase");

int runChild(const QStringList &arguments) {
  return testing::exitCodeOfChild(QStringLiteral(QF_ARCHIVE_SERVICE_INTERRUPTION_CHILD), arguments);
}

class PortableArchiveServiceInterruptionTest : public ::testing::Test {
 protected:
  // Fills the library that the exports read with three items: a video longer than one archive
  // chunk and two smaller snapshots. The fixture goes out of scope at the end, before any child
  // opens the same folder.
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    QDir().mkpath(path("out"));
    MediaLibraryFixture source(path("a/media"));
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'780'000'000'123, Qt::UTC);
    plaintexts_ = {testing::smallMp4(1'500'000), testing::patternBytes(90'000, 7), testing::patternBytes(2'000, 9)};
    source.capture(plaintexts_[0]);
    source.capture(plaintexts_[1], MediaLibraryKind::snapshot, QStringLiteral("jpg"), at);
    source.capture(plaintexts_[2], MediaLibraryKind::snapshot, QStringLiteral("png"), at.addMSecs(1));
  }
  QString path(const char *relative) const { return temp_.path() + QLatin1Char('/') + QLatin1String(relative); }

  // Files under the test's folders that hold a piece of any item's plaintext.
  QStringList filesWithPlaintext() const {
    QStringList found;
    // Hidden files have to be asked for, otherwise the iterator would pass over names that start
    // with a dot, and a leftover under such a name would go unnoticed.
    QDirIterator files(temp_.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString file = files.next();
      const QByteArray bytes = testing::readFile(file);
      for (const QByteArray &plaintext : plaintexts_) {
        // Searches for 64 bytes from the middle of the item, for example bytes 1000 to 1063 of the
        // 2000-byte one. Encrypted copies do not match, so the library and the archives may stay
        // in the searched folder.
        if (bytes.contains(plaintext.mid(plaintext.size() / 2, 64))) found.append(file);
      }
    }
    return found;
  }

  // What a start runs before anything else touches the library or the archive folders.
  void startAgain(const char *root, const char *staging) {
    // Opens the library anew from disk, as a new process would, and reconciles it before the
    // service touches the staging folder.
    MediaLibraryFixture media(path(root));
    waitForTask(media.library().reconcile());
    LocalMediaLibraryPortableArchiveService service(&media.library());
    waitForTask(service.scavengeInterruptedTransactions(path(staging)));
    // Unfinished exports lie beside their destination and not in the staging folder, so they need
    // a scavenge of their own.
    waitForTask(PortableEncryptedMediaArchive().scavengeInterruptedExports(path("out")));
    // Resolving every listed item goes further than counting them: an item that is listed but
    // cannot be opened shows up here. Each one is released again before the caller searches for
    // plaintext.
    for (const MediaLibraryItem &item : waitForTask(media.library().listItems())) {
      auto resolved = waitForTask(media.library().resolveAssetById(item.id()));
      waitForTask(resolved->release());
    }
  }

  QTemporaryDir temp_;
  std::vector<QByteArray> plaintexts_;
};

TEST_F(PortableArchiveServiceInterruptionTest, AnExportKilledAtEveryStepLeavesNoPlaintext) {
  const QString archive = path("out/library.quillfencearchive");
  bool completed = false;
  int killed = 0;
  // Once N is larger than the number of steps the child never reaches it and exits with 0, which
  // ends the loop. The bound of 100 only keeps a child that never completes from looping for ever,
  // and the check after the loop then fails.
  for (int step = 1; step <= 100 && !completed; ++step) {
    SCOPED_TRACE(step);
    const int code =
        runChild({QStringLiteral("export"), QString::number(step), path("a/media"), path("a/staging"), archive});
    ASSERT_TRUE(code == kKilled || code == 0) << code;
    completed = code == 0;
    killed += code == kKilled ? 1 : 0;
    startAgain("a/media", "a/staging");
    EXPECT_EQ(filesWithPlaintext(), QStringList());
    EXPECT_EQ(treeOf(path("a/staging")), QStringList());
    const QStringList out = treeOf(path("out"));
    EXPECT_TRUE(out.isEmpty() || out == QStringList{QStringLiteral("library.quillfencearchive")})
        << out.join(' ').toStdString();
    // A stopped run can leave an archive too, if it was stopped after publication. Such an archive
    // must be whole, which is proved by importing it into an empty library and getting all three
    // items.
    if (!out.isEmpty()) {
      MediaLibraryFixture other(path("check/media"));
      LocalMediaLibraryPortableArchiveService service(
          &other.library(), PortableEncryptedMediaArchive(PortableArchiveKdfParameters{8192, 1, 1}));
      QDir().mkpath(path("check/staging"));
      EXPECT_EQ(waitForTask(service.importArchive(path("check/staging"), archive, kPassphrase)).importedCount, 3);
      ASSERT_TRUE(QDir(path("check")).removeRecursively());
      // The writer never replaces a file, so an archive left here would make the next child fail
      // instead of reaching its step.
      ASSERT_TRUE(QFile::remove(archive));
    }
    EXPECT_EQ(waitForTask(MediaLibraryFixture(path("a/media")).library().listItems()).size(), 3u);
  }
  EXPECT_TRUE(completed);
  // Guards against a test that passes without testing: if the child stopped reporting its steps,
  // the first run would complete and nothing would have been interrupted.
  EXPECT_GE(killed, 10);
}

TEST_F(PortableArchiveServiceInterruptionTest, AnImportKilledAtEveryStepLeavesNoPlaintextAndOnlyWholeItems) {
  const QString archive = path("library.quillfencearchive");
  {
    MediaLibraryFixture source(path("a/media"));
    LocalMediaLibraryPortableArchiveService service(
        &source.library(), PortableEncryptedMediaArchive(PortableArchiveKdfParameters{8192, 1, 1}));
    QStringList ids;
    for (const MediaLibraryItem &item : waitForTask(source.library().listItems())) ids.append(item.id());
    QDir().mkpath(path("a/staging"));
    waitForTask(service.exportItems(path("a/staging"), archive, ids, kPassphrase));
  }
  bool completed = false;
  int killed = 0;
  for (int step = 1; step <= 100 && !completed; ++step) {
    SCOPED_TRACE(step);
    // Each import starts without a library, so the items counted below come from this run alone.
    // The call also succeeds when the folder does not exist, as on the first pass.
    ASSERT_TRUE(QDir(path("b")).removeRecursively());
    const int code =
        runChild({QStringLiteral("import"), QString::number(step), path("b/media"), path("b/staging"), archive});
    ASSERT_TRUE(code == kKilled || code == 0) << code;
    completed = code == 0;
    killed += code == kKilled ? 1 : 0;
    startAgain("b/media", "b/staging");
    EXPECT_EQ(filesWithPlaintext(), QStringList());
    EXPECT_EQ(treeOf(path("b/staging")), QStringList());
    const std::size_t stored = waitForTask(MediaLibraryFixture(path("b/media")).library().listItems()).size();
    // A stopped import may have stored any number of items from none to all three. Only a complete
    // one has to have stored them all.
    EXPECT_LE(stored, 3u);
    if (completed) EXPECT_EQ(stored, 3u);
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(killed, 10);
}

TEST_F(PortableArchiveServiceInterruptionTest, TheNextRunIntoTheStagingRootRemovesWhatAKilledRunLeft) {
  const PortableEncryptedMediaArchive light(PortableArchiveKdfParameters{8192, 1, 1});
  const QString archive = path("library.quillfencearchive");
  QStringList ids;
  {
    MediaLibraryFixture source(path("a/media"));
    LocalMediaLibraryPortableArchiveService service(&source.library(), light);
    for (const MediaLibraryItem &item : waitForTask(source.library().listItems())) ids.append(item.id());
    QDir().mkpath(path("a/staging"));
    waitForTask(service.exportItems(path("a/staging"), archive, ids, kPassphrase));
  }
  bool exported = false;
  bool imported = false;
  int leftBehind = 0;
  // Export and import have different numbers of steps, so each drops out when its own child
  // completes and the loop goes on for the other.
  for (int step = 1; step <= 100 && !(exported && imported); ++step) {
    SCOPED_TRACE(step);
    const QString n = QString::number(step);
    if (!exported) {
      // The step number in the name gives every run a free destination, as earlier archives stay
      // in the folder and would otherwise be refused as existing.
      const int code = runChild({QStringLiteral("export"), n, path("a/media"), path("a/staging"),
                                 path("out") + QStringLiteral("/killed-") + n + QStringLiteral(".quillfencearchive")});
      ASSERT_TRUE(code == kKilled || code == 0) << code;
      exported = code == 0;
      // Counted before the next run cleans up, since afterwards there is nothing left to see.
      leftBehind += treeOf(path("a/staging")).isEmpty() ? 0 : 1;
      // The next export, in this process, into the same staging root: no start ran in between.
      MediaLibraryFixture media(path("a/media"));
      LocalMediaLibraryPortableArchiveService service(&media.library(), light);
      waitForTask(service.exportItems(path("a/staging"),
                                      path("out") + QStringLiteral("/next-") + n + QStringLiteral(".quillfencearchive"),
                                      ids, kPassphrase));
      EXPECT_EQ(treeOf(path("a/staging")), QStringList());
    }
    if (!imported) {
      const int code = runChild({QStringLiteral("import"), n, path("b/media"), path("b/staging"), archive});
      ASSERT_TRUE(code == kKilled || code == 0) << code;
      imported = code == 0;
      leftBehind += treeOf(path("b/staging")).isEmpty() ? 0 : 1;
      // The library's own start, then the next import into the same staging root.
      MediaLibraryFixture media(path("b/media"));
      // Only the library is reconciled. The service's scavenge is left out on purpose, so that an
      // empty staging folder afterwards is the import's own doing.
      waitForTask(media.library().reconcile());
      LocalMediaLibraryPortableArchiveService service(&media.library(), light);
      waitForTask(service.importArchive(path("b/staging"), archive, kPassphrase));
      EXPECT_EQ(treeOf(path("b/staging")), QStringList());
    }
    EXPECT_EQ(filesWithPlaintext(), QStringList());
  }
  EXPECT_TRUE(exported && imported);
  // Without this the test would also pass if no stopped run had left anything, and would then say
  // nothing about the cleaning.
  EXPECT_GE(leftBehind, 10) << "the killed runs left plaintext for the next run to remove";
}

}  // namespace
}  // namespace qf
