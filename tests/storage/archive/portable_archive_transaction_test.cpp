// Archive transactions and scavenging over real directories: only what a marker proves is
// removed, links are removed as links, and stray look-alikes stay.
#include "storage/archive/portable_archive_transaction.h"

#include "core/async/wait_for_task.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive/archive_test_files.h"
#include "storage/archive/portable_encrypted_media_archive.h"
#include "support/file_size_limit.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

using namespace archive_txn;
using Failure = PortableEncryptedMediaArchiveFailure;
using testing::readFile;
using testing::treeOf;
using testing::writeFile;

// A fixed token of 32 hex digits, so tests can build marker and directory names by hand that match
// the form of created ones.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

class ArchiveTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    // Links in the temporary path are resolved first, so that any link a test meets is one it made
    // itself.
    root_ = archive_io::canonicalPath(temp_.path()) + QStringLiteral("/root");
    ASSERT_TRUE(QDir().mkpath(root_));
    ASSERT_TRUE(QDir().mkpath(outside()));
    writeFile(outside() + QStringLiteral("/precious.jpg"), "keep me");
  }
  QString outside() const { return temp_.path() + QStringLiteral("/outside"); }
  QString at(const QString &name) const { return root_ + QLatin1Char('/') + name; }
  QString markerPath(const QString &token = kToken) const { return at(markerName(token)); }
  void symlinkTo(const QString &target, const QString &link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
  }
  // Covers both kinds and also extraction directories without a valid marker. scavengeExports
  // looks at exports only, so the two counts differ when an extraction is left over.
  int scavengeAll() { return waitForTask(archive_.scavengeInterruptedTransactions(root_)); }
  int scavengeExports() { return waitForTask(archive_.scavengeInterruptedExports(root_)); }

  QTemporaryDir temp_;
  QString root_;
  PortableEncryptedMediaArchive archive_{PortableArchiveKdfParameters{8192, 1, 1}};
};

TEST_F(ArchiveTransactionTest, CreatedTransactionIsPrivateAndProvenByItsMarker) {
  const ArchiveTransaction extraction = createArchiveTransaction(root_, ArchiveTransactionKind::extraction, {});
  const ArchiveTransaction exporting = createArchiveTransaction(root_, ArchiveTransactionKind::exportArchive, {});
  // Directory names are a prefix plus the 32-digit token: 14 + 32 = 46 for "qf_import_txn_" and 15
  // + 32 = 47 for ".qf_export_txn_".
  EXPECT_EQ(QFileInfo(extraction.directory).fileName().size(), 46);
  EXPECT_EQ(QFileInfo(exporting.directory).fileName().size(), 47);
  EXPECT_EQ(QFileInfo(extraction.marker).fileName().size(), 71);
  // A marker has three lines, each ended by a newline: the 42-character header, the kind and the
  // directory name. That gives 43 + 11 + 47 = 101 bytes for an extraction and 43 + 7 + 48 = 98 for
  // an export.
  EXPECT_EQ(readFile(extraction.marker).size(), 101);
  EXPECT_EQ(readFile(exporting.marker).size(), 98);
  EXPECT_EQ(readFile(exporting.marker), "quillfence-portable-archive-transaction-v1\nexport\n" +
                                            QFileInfo(exporting.directory).fileName().toLatin1() + "\n");
  struct stat status {};
  // lstat looks at the entry itself, so a link in its place would not pass with its target's mode.
  // The mask 0777 drops the file type bits before the comparison.
  ASSERT_EQ(::lstat(QFile::encodeName(extraction.directory).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(QFile::encodeName(extraction.marker).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NO_THROW(verifyArchiveTransaction(extraction));
  // Deleting has to take the marker along with the directory, which the empty listing below
  // confirms.
  EXPECT_TRUE(deleteArchiveTransaction(extraction, {}));
  EXPECT_TRUE(deleteArchiveTransaction(exporting, {}));
  EXPECT_TRUE(treeOf(root_).isEmpty());
}

// No transaction here passes a hold, so each counts as left over from the moment it is created.
TEST_F(ArchiveTransactionTest, MarkedPassRemovesProvenLeftoversOnly) {
  // Interrupted extraction with files; half-created export (marker only); stray look-alike.
  const ArchiveTransaction interrupted = createArchiveTransaction(root_, ArchiveTransactionKind::extraction, {});
  writeFile(interrupted.directory + QStringLiteral("/a/b.jpg"), "partial");
  const ArchiveTransaction halfCreated = createArchiveTransaction(root_, ArchiveTransactionKind::exportArchive, {});
  // Taking only the directory away leaves the marker alone, as if creation had stopped between the
  // two.
  ASSERT_TRUE(QDir(halfCreated.directory).removeRecursively());
  ASSERT_TRUE(QDir().mkpath(at(QStringLiteral(".qf_export_txn_") + kToken)));  // no marker: not ours
  // A transaction directory replaced by a link to a folder elsewhere.
  const ArchiveTransaction linked = createArchiveTransaction(root_, ArchiveTransactionKind::extraction, {});
  ASSERT_TRUE(QDir(linked.directory).removeRecursively());
  symlinkTo(outside(), linked.directory);
  // The marker still names this path, but a link stands where a real directory is required, so
  // verification must throw.
  EXPECT_THROW(verifyArchiveTransaction(linked), PortableEncryptedMediaArchiveException);

  // Counts transactions, not entries: the interrupted one, the half-created one and the linked one
  // give 3, although the half-created one had only a marker to remove.
  EXPECT_EQ(scavengeAll(), 3);
  EXPECT_EQ(treeOf(root_), QStringList{QStringLiteral(".qf_export_txn_") + kToken});
  EXPECT_EQ(readFile(outside() + QStringLiteral("/precious.jpg")), QByteArray("keep me"));
}

TEST_F(ArchiveTransactionTest, BadMarkersProveNothingButOrphanExtractionDirectoriesGo) {
  // The good marker is 101 bytes long and each case changes it slightly. An exact match is
  // required, so even one extra byte makes it prove nothing.
  const QByteArray good = markerBytes(ArchiveTransactionKind::extraction, QStringLiteral("qf_import_txn_") + kToken);
  const std::vector<std::pair<const char *, QByteArray>> markers = {
      {"fourth line", good + "extra\n"},
      {"trailing CR", good + "\r"},
      {"one byte changed", QByteArray(good).replace(0, 1, "Q")},
      {"257 bytes", good + QByteArray(257 - good.size(), 'x')},
  };
  for (const auto &[name, bytes] : markers) {
    writeFile(markerPath(), bytes);
    writeFile(at(QStringLiteral("qf_import_txn_") + kToken + QStringLiteral("/x.jpg")), "left");
    EXPECT_FALSE(transactionFromMarker(root_, markerPath()).has_value()) << name;
    // The export pass finds neither a valid marker nor a directory of its kind, so it leaves both
    // entries alone.
    EXPECT_EQ(scavengeExports(), 0) << name;
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("qf_import_txn_") + kToken + QStringLiteral("/x.jpg")))) << name;
    // The directory goes because an extraction directory needs no marker to be recognized. The bad
    // marker of the same token goes with it, and the pair counts once.
    EXPECT_EQ(scavengeAll(), 1) << name;
    EXPECT_TRUE(treeOf(root_).isEmpty()) << name;
  }
}

TEST_F(ArchiveTransactionTest, OrphanPassKeepsAnExportMarkerOfTheSameTokenAndSkipsFiles) {
  writeFile(markerPath(),
            markerBytes(ArchiveTransactionKind::exportArchive, QStringLiteral(".qf_export_txn_") + kToken));
  ASSERT_TRUE(QDir().mkpath(at(QStringLiteral(".qf_export_txn_") + kToken)));
  // Shares its token with the export marker above, so the token alone cannot tell which of the two
  // directories the marker belongs to.
  writeFile(at(QStringLiteral("qf_import_txn_") + kToken + QStringLiteral("/x.jpg")), "orphan");
  // Only extraction kinds are looked at by the orphan pass; exports are left to the export pass.
  EXPECT_EQ(waitForTask(archive_.scavengeInterruptedExports(root_)), 1);
  // The export pass above removed this marker with its directory. Writing it back without the
  // directory gives the full pass a marker that has nothing beside it.
  writeFile(markerPath(),
            markerBytes(ArchiveTransactionKind::exportArchive, QStringLiteral(".qf_export_txn_") + kToken));
  EXPECT_EQ(scavengeAll(), 2);  // the marked export (directory gone: marker removed) and the orphan
  EXPECT_TRUE(treeOf(root_).isEmpty());

  const QString otherToken = QStringLiteral("fedcba9876543210fedcba9876543210");
  writeFile(markerPath(otherToken),
            markerBytes(ArchiveTransactionKind::exportArchive, QStringLiteral(".qf_export_txn_") + otherToken));
  ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("qf_import_txn_") + otherToken)));
  // Export directory present too, so the marked pass has nothing to remove for it without a filter.
  ASSERT_TRUE(QDir().mkpath(at(QStringLiteral(".qf_export_txn_") + otherToken)));
  // The filter admits extractions only, so the 1 is the orphan directory. The export marker must
  // survive although its token is the same, because it still proves the export directory next to
  // it.
  EXPECT_EQ(archive_txn::scavengeMarkedArchiveTransactions(root_, true, ArchiveTransactionKind::extraction, {}), 1);
  EXPECT_TRUE(QFileInfo::exists(markerPath(otherToken)));
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("qf_import_txn_") + otherToken)));

  // Neither entry is a real directory, but they are treated differently: the plain file is
  // skipped, while the link is removed as a link.
  writeFile(at(QStringLiteral("qf_import_txn_") + kToken), "a file, not a directory");
  symlinkTo(outside(), at(QStringLiteral("qf_import_txn_") + QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")));
  // Only the link can make up this 1, since the earlier orphan is gone, the file is still there
  // afterwards and the export is filtered out.
  EXPECT_EQ(archive_txn::scavengeMarkedArchiveTransactions(root_, true, ArchiveTransactionKind::extraction, {}), 1);
  EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("qf_import_txn_") + kToken)));
  EXPECT_EQ(readFile(outside() + QStringLiteral("/precious.jpg")), QByteArray("keep me"));
}

// A transaction a running operation holds is not a leftover, nor is one another user's marker
// proves (such a marker needs a second user: the test runs its part as root only).
TEST_F(ArchiveTransactionTest, AHeldOrForeignTransactionIsNoLeftover) {
  LocalFile hold;
  // Passing the hold keeps the marker in use after creation returns. Without that argument the
  // next scavenging would remove the transaction at once.
  const ArchiveTransaction running = createArchiveTransaction(root_, ArchiveTransactionKind::exportArchive, {}, &hold);
  EXPECT_EQ(scavengeExports(), 0);
  EXPECT_NO_THROW(verifyArchiveTransaction(running));
  // Assigning an empty LocalFile drops the hold, which alone turns the same transaction into a
  // leftover.
  hold = LocalFile();
  EXPECT_EQ(scavengeExports(), 1);
  EXPECT_TRUE(treeOf(root_).isEmpty());
  // The skip ends the test here, after the part about held transactions has already been checked.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's marker needs root to make";
  const ArchiveTransaction foreign = createArchiveTransaction(root_, ArchiveTransactionKind::exportArchive, {});
  // Only the marker changes owner. The directory still belongs to the current user, yet it has to
  // stay, since the marker is what proves it.
  ASSERT_EQ(::chown(QFile::encodeName(foreign.marker).constData(), 65534, 65534), 0);
  EXPECT_EQ(scavengeExports(), 0);
  EXPECT_TRUE(QFileInfo::exists(foreign.directory));
  EXPECT_TRUE(QFileInfo::exists(foreign.marker));
}

// On a completely full disk each attempt can create its marker but write nothing into it: the failed
// creation removes every marker it made, and the markers such a failure left earlier are scavenged.
TEST_F(ArchiveTransactionTest, AFullDiskLeavesNoMarkerBehind) {
  for (const ArchiveTransactionKind kind :
       {ArchiveTransactionKind::exportArchive, ArchiveTransactionKind::extraction}) {
    {
      // With a limit of 0 bytes a file can be created but not filled. The inner block lifts the
      // limit again before the test goes on to write its own markers.
      testing::FileSizeLimit full(0);
      EXPECT_THROW(createArchiveTransaction(root_, kind, {}), PortableEncryptedMediaArchiveException);
    }
    EXPECT_TRUE(treeOf(root_).isEmpty()) << treeOf(root_).join(QLatin1Char(' ')).toStdString();
  }

  const QByteArray exportMarker =
      markerBytes(ArchiveTransactionKind::exportArchive, QStringLiteral(".qf_export_txn_") + kToken);
  const QString a = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const QString b = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  const QString c = QStringLiteral("cccccccccccccccccccccccccccccccc");
  writeFile(markerPath(a), QByteArray());  // empty
  // 60 bytes hold the header line (43), the kind line (7) and the first 10 characters of the
  // directory name. The text is thus a true beginning of the marker that its file name calls for.
  writeFile(markerPath(b), markerBytes(ArchiveTransactionKind::exportArchive,
                                       QStringLiteral(".qf_export_txn_") + b)
                               .left(60));  // cut short
  // The cut at 70 falls after the header (43) and the longer kind line (11), so the kind can still
  // be read and the export pass leaves this one alone.
  writeFile(markerPath(c),
            markerBytes(ArchiveTransactionKind::extraction, QStringLiteral("qf_import_txn_") + c).left(70));
  // A short marker whose directory exists proves nothing and is left with it; so is any other text.
  writeFile(markerPath(), exportMarker.left(50));
  ASSERT_TRUE(QDir().mkpath(at(QStringLiteral(".qf_export_txn_") + kToken)));
  const QString d = QStringLiteral("dddddddddddddddddddddddddddddddd");
  writeFile(markerPath(d), "not a marker");

  EXPECT_EQ(scavengeExports(), 2);  // the empty one and the export one; the extraction one is not its kind
  EXPECT_FALSE(QFileInfo::exists(markerPath(a)));
  EXPECT_FALSE(QFileInfo::exists(markerPath(b)));
  EXPECT_TRUE(QFileInfo::exists(markerPath(c)));
  // Takes the shortened extraction marker, which has no directory. The short marker with a
  // directory and the foreign text are passed over a second time.
  EXPECT_EQ(scavengeAll(), 1);
  EXPECT_FALSE(QFileInfo::exists(markerPath(c)));
  EXPECT_EQ(readFile(markerPath()), exportMarker.left(50));
  EXPECT_EQ(readFile(markerPath(d)), QByteArray("not a marker"));
  EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral(".qf_export_txn_") + kToken)));
}

// The same refusal is reported by operation: scavenging exports throws destinationUnavailable, the
// full scavenging throws extractionFailed, and releasing an extraction returns false without
// throwing.
TEST_F(ArchiveTransactionTest, RootsThatAreLinksAreRefused) {
  const QString linkRoot = temp_.path() + QStringLiteral("/link-root");
  symlinkTo(root_, linkRoot);
  try {
    waitForTask(archive_.scavengeInterruptedExports(linkRoot));
    // Needed because a call that does not throw would otherwise pass the test unnoticed.
    ADD_FAILURE();
  } catch (const PortableEncryptedMediaArchiveException &error) {
    EXPECT_EQ(error.failure(), Failure::destinationUnavailable);
  }
  try {
    waitForTask(archive_.scavengeInterruptedTransactions(linkRoot));
    ADD_FAILURE();
  } catch (const PortableEncryptedMediaArchiveException &error) {
    EXPECT_EQ(error.failure(), Failure::extractionFailed);
  }
  const ArchiveTransaction extraction = createArchiveTransaction(root_, ArchiveTransactionKind::extraction, {});
  EXPECT_FALSE(waitForTask(archive_.releaseExtraction({extraction.directory, {}}, linkRoot)));
  // Succeeds only because the refused release above left the extraction in place.
  EXPECT_TRUE(waitForTask(archive_.releaseExtraction({extraction.directory, {}}, root_)));
}

TEST_F(ArchiveTransactionTest, CreationGivesUpAfterEightFailedAttemptsInAnUnusableRoot) {
  // Mode 0500 takes away write permission, so no marker or directory can be created in the root.
  ASSERT_EQ(::chmod(QFile::encodeName(root_).constData(), 0500), 0);
  if (::geteuid() == 0) {
    // The superuser writes anyway; use a root that is a file's child instead.
    ASSERT_EQ(::chmod(QFile::encodeName(root_).constData(), 0700), 0);
    writeFile(at(QStringLiteral("plain")), "x");
    // The root is a regular file here, so nothing can be created below it, whatever the rights of
    // the user.
    EXPECT_THROW(createArchiveTransaction(at(QStringLiteral("plain")), ArchiveTransactionKind::extraction, {}),
                 PortableEncryptedMediaArchiveException);
    return;
  }
  // Which failure is thrown depends on the kind: extractionFailed for an extraction,
  // destinationUnavailable for an export.
  try {
    createArchiveTransaction(root_, ArchiveTransactionKind::extraction, {});
    ADD_FAILURE();
  } catch (const PortableEncryptedMediaArchiveException &error) {
    EXPECT_EQ(error.failure(), Failure::extractionFailed);
  }
  try {
    createArchiveTransaction(root_, ArchiveTransactionKind::exportArchive, {});
    ADD_FAILURE();
  } catch (const PortableEncryptedMediaArchiveException &error) {
    EXPECT_EQ(error.failure(), Failure::destinationUnavailable);
  }
  ::chmod(QFile::encodeName(root_).constData(), 0700);
}

}  // namespace
}  // namespace qf
