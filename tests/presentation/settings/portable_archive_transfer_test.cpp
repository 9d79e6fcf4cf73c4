// The desktop archive transfer over a real library, service, export-root registry and files: an
// export into a folder reached through a link lands in the real folder, an existing name is never
// replaced, a cancelled dialog changes nothing, and remembered folders are scavenged at start-up
// and on resume at most once an hour. The desktop dialogs are driven offscreen by object name.
#include "presentation/settings/portable_archive_transfer.h"

#include "core/async/wait_for_task.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive/portable_archive_transaction.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>

#include <gtest/gtest.h>

namespace qf {
namespace {

using TransferFailure = QuillfencePortableArchiveTransferFailure;
// Runs the given callable and yields the failure carried by the transfer exception it throws, so a
// test can compare categories instead of message texts.
constexpr auto transferFailureOf = testing::failureOf<QuillfencePortableArchiveTransferException>;
const QString kPassphrase = QStringLiteral("a long enough passphrase");

class PortableArchiveTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    // The temporary path may itself run through a link, as on macOS. Making it canonical first
    // lets later checks compare plain strings with the real folder that the transfer reports.
    base_ = archive_io::canonicalPath(temp_.path());
    QDir().mkpath(staging());
    QDir().mkpath(folder());
    // One clip and one snapshot: these are the two items that the export and import counts below
    // refer to.
    media_.capture(testing::smallMp4(2048));
    media_.capture(QByteArray(5000, '\x42'), MediaLibraryKind::snapshot, QStringLiteral("jpg"));
    transfer_ = std::make_unique<QuillfencePortableArchiveTransfer>(ports());
  }
  QString staging() const { return base_ + QStringLiteral("/staging"); }
  QString folder() const { return base_ + QStringLiteral("/usb"); }

  // The service and registry are the real ones; the choosers, the clock and the random bytes come
  // from the fixture. The callbacks capture this and read its fields when called, so a test
  // changes an answer by assigning to a field, without building a new transfer.
  PortableArchiveTransferPorts ports() {
    PortableArchiveTransferPorts p;
    // The items are listed at the time of the export, and waitForTask finishes that listing before
    // the service's task is created. The control handle goes unused, since these tests neither
    // cancel an export nor watch its progress.
    p.exportAll = [this](QString destination, QString passphrase, PortableArchiveControlHandle) {
      QStringList ids;
      for (const MediaLibraryItem &item : waitForTask(media_.library().listItems())) ids.append(item.id());
      return service_.exportItems(staging(), destination, ids, passphrase);
    };
    p.importArchive = [this](QString archive, QString passphrase, PortableArchiveControlHandle) {
      return service_.importArchive(staging(), archive, passphrase);
    };
    p.loadExportRoots = [this] { return registry_.load(); };
    p.rememberExportRoot = [this](QString root) { return registry_.remember(root); };
    p.chooseExportFolder = [this]() -> QCoro::Task<std::optional<QString>> { co_return chosenFolder_; };
    p.chooseArchiveFile = [this]() -> QCoro::Task<std::optional<QString>> { co_return chosenArchive_; };
    p.nowUtc = [this] { return now_; };
    // Fixed bytes make the name suffix predictable. archiveName() has to use the same byte value,
    // or the tests would look for a file that was never written.
    p.secureRandomBytes = [](int count) { return QByteArray(count, '\x5a'); };
    return p;
  }
  QString archiveName() const {
    return QuillfencePortableArchiveTransfer::archiveFileName(now_, QByteArray(12, '\x5a'));
  }
  QStringList remembered() { return waitForTask(registry_.load()).roots(); }
  // An export interrupted in `root`: its marker and working directory.
  void interruptedExportIn(const QString &root) {
    // The transaction is created and then left as it is, which stands for a process that ended
    // halfway.
    archive_txn::createArchiveTransaction(root, archive_txn::ArchiveTransactionKind::exportArchive, {});
  }
  // Counts entries whose name contains "transaction" plus those with "_txn_". A name with both
  // would count twice, so the tests compare the sum with zero and not with an exact number. Hidden
  // entries are included because names that start with a dot would otherwise be missed.
  static int leftovers(const QString &root) {
    return QDir(root)
               .entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
               .filter(QStringLiteral("transaction"))
               .size() +
           QDir(root)
               .entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
               .filter(QStringLiteral("_txn_"))
               .size();
  }

  // The order matters: media_ is built from temp_'s path, and service_ and registry_ from media_.
  // transfer_ comes last and is therefore destroyed first, while everything its callbacks reach
  // still exists.
  QTemporaryDir temp_;
  QString base_;
  testing::MediaLibraryFixture media_{temp_.path() + QStringLiteral("/media")};
  LocalMediaLibraryPortableArchiveService service_{
      &media_.library(), PortableEncryptedMediaArchive(PortableArchiveKdfParameters{8192, 1, 1})};
  PortableArchiveExportRootRegistry registry_{&media_.fileSystem()};
  std::optional<QString> chosenFolder_;
  std::optional<QString> chosenArchive_;
  QDateTime now_ = QDateTime(QDate(2026, 3, 1), QTime(22, 30, 0), Qt::UTC);
  std::unique_ptr<QuillfencePortableArchiveTransfer> transfer_;
};

TEST_F(PortableArchiveTransferTest, NamesCarryTheUtcTimeAndARandomSuffix) {
  // 00:30 on 2 March at an offset of 7200 seconds is 22:30 on 1 March in UTC, so both the date and
  // the hour in the name differ from the local ones.
  const QDateTime local = QDateTime(QDate(2026, 3, 2), QTime(0, 30, 0), QTimeZone(7200));
  // Twelve bytes are 96 bits, or sixteen groups of six. With all bits set each group is 63, which
  // URL-safe Base64 writes as an underscore; 12 divides by 3, so there is no padding.
  EXPECT_EQ(QuillfencePortableArchiveTransfer::archiveFileName(local, QByteArray(12, '\xff')),
            QStringLiteral("quillfence-media-20260301-223000-________________.quillfencearchive"));
  EXPECT_NE(QuillfencePortableArchiveTransfer::archiveFileName(local, QByteArray(12, '\x01')),
            QuillfencePortableArchiveTransfer::archiveFileName(local, QByteArray(12, '\x02')));
  // One byte fewer than the suffix needs is refused instead of giving a shorter name.
  EXPECT_EQ(transferFailureOf([&] { QuillfencePortableArchiveTransfer::archiveFileName(local, QByteArray(11, 'a')); }),
            TransferFailure::privateStagingUnavailable);
}

TEST_F(PortableArchiveTransferTest, ExportsIntoALinkedFolderAndImportsItBack) {
  const QString link = base_ + QStringLiteral("/desktop-link");
  ASSERT_TRUE(QFile::link(folder(), link));
  chosenFolder_ = link;
  const auto exported = waitForTask(transfer_->exportArchive(kPassphrase));
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->exportedCount, 2);
  // The path is built from the real folder and not from the link, so finding the file here shows
  // where the export landed.
  const QString archive = folder() + QLatin1Char('/') + archiveName();
  EXPECT_EQ(QFileInfo(archive).size(), exported->archiveByteLength);
  // The registry holds the resolved folder too, so later clean-up does not depend on the link
  // still being there.
  EXPECT_EQ(remembered(), QStringList{folder()});

  chosenArchive_ = archive;
  const auto imported = waitForTask(transfer_->importArchive(kPassphrase));
  ASSERT_TRUE(imported.has_value());
  // The library still holds both items, so the import recognises both as duplicates and skips
  // them.
  EXPECT_EQ(imported->skippedCount, 2);
}

TEST_F(PortableArchiveTransferTest, CancelledOrTakenDestinationsWriteAndRememberNothing) {
  // Two forms of a cancelled dialog: no answer at all, and a path of blanks. Both have to end with
  // no result and without an exception.
  for (const std::optional<QString> &cancelled :
       {std::optional<QString>(), std::optional<QString>(QStringLiteral("  "))}) {
    chosenFolder_ = cancelled;
    EXPECT_FALSE(waitForTask(transfer_->exportArchive(kPassphrase)).has_value());
    chosenArchive_ = cancelled;
    EXPECT_FALSE(waitForTask(transfer_->importArchive(kPassphrase)).has_value());
  }
  chosenFolder_ = folder();
  // The clock and the random bytes are fixed, so the name the export will choose is known
  // beforehand and can be occupied.
  const QString taken = folder() + QLatin1Char('/') + archiveName();
  QFile file(taken);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("mine");
  file.close();
  EXPECT_EQ(transferFailureOf([&] { waitForTask(transfer_->exportArchive(kPassphrase)); }),
            TransferFailure::destinationAlreadyExists);
  EXPECT_TRUE(remembered().isEmpty());
  // The occupied file is still the one entry in the folder, so the refused export left no partial
  // archive beside it. The next check says the same of the staging folder.
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{archiveName()});
  EXPECT_EQ(QDir(staging()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(PortableArchiveTransferTest, RememberedFoldersAreScavengedAtStartUpAndHourlyOnResume) {
  waitForTask(registry_.remember(folder()));
  interruptedExportIn(folder());
  ASSERT_GT(leftovers(folder()), 0);
  // This first run also starts the hour that the steps below are measured against.
  waitForTask(transfer_->maintainRetainedExports());
  EXPECT_EQ(leftovers(folder()), 0);

  struct Step {
    int minutesLater;
    bool runs;
  };
  // Window activations come often; scavenging a slow folder on each would stall them.
  for (const Step step : {Step{1, false}, Step{59, false}, Step{61, true}, Step{90, false}, Step{122, true}}) {
    SCOPED_TRACE(step.minutesLater);
    // Fresh leftovers are made before each step, so a run has something to remove and a refused
    // step visibly leaves it there.
    interruptedExportIn(folder());
    now_ = QDateTime(QDate(2026, 3, 1), QTime(22, 30, 0), Qt::UTC).addSecs(step.minutesLater * 60);
    EXPECT_EQ(waitForTask(transfer_->maintainOnResume()), step.runs);
    if (step.runs) EXPECT_EQ(leftovers(folder()), 0);
    if (!step.runs) EXPECT_GT(leftovers(folder()), 0);
  }
}

TEST_F(PortableArchiveTransferTest, AClosedTransferRefusesEveryOperation) {
  waitForTask(transfer_->close());
  EXPECT_THROW(waitForTask(transfer_->exportArchive(kPassphrase)), PortableArchiveTransferClosedError);
  EXPECT_THROW(waitForTask(transfer_->importArchive(kPassphrase)), PortableArchiveTransferClosedError);
  EXPECT_THROW(waitForTask(transfer_->maintainOnResume()), PortableArchiveTransferClosedError);
  // After closing, a cancel answers false instead of throwing: no import is pending.
  EXPECT_FALSE(transfer_->cancelPendingImport());
}

// The shown top-level dialog of that object name, or none.
QFileDialog *shownFileDialog(const QString &name) {
  for (QWidget *widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == name && widget->isVisible()) return qobject_cast<QFileDialog *>(widget);
  }
  return nullptr;
}

// Each chooser opens its dialog before it waits; the test answers a dialog only once it shows and,
// for the folder, once the dialog itself names the chosen folder (its listing fills in on a thread
// of its own, as fast or as slowly as the build runs).
TEST_F(PortableArchiveTransferTest, DesktopDialogsAnswerWithTheChosenPathOrNothing) {
  QWidget window;
  window.show();
  // The chooser is kept in a variable because its task may still need the callable while the
  // dialog is open.
  const auto chooseFolder = desktopExportFolderChooser(&window);
  QCoro::Task<std::optional<QString>> folderAnswering = chooseFolder();
  // The dialog may delete itself once answered. A QPointer then turns null, and the wait below
  // tests for that before it touches the dialog.
  QPointer<QFileDialog> folderDialog;
  ASSERT_TRUE(testing::processUntil(
      [&] { return (folderDialog = shownFileDialog(QStringLiteral("archiveExportFolderDialog"))) != nullptr; }));
  folderDialog->setDirectory(folder());
  folderDialog->selectFile(folder());
  ASSERT_TRUE(testing::processUntil([&] {
    const QStringList chosen = folderDialog->selectedFiles();
    return chosen.size() == 1 && archive_io::canonicalPath(chosen.front()) == folder();
  })) << folderDialog->selectedFiles().join(QLatin1Char(',')).toStdString();
  // QFileDialog narrows accept() to protected, while in QDialog it is public. The call goes
  // through the base class and, being virtual, still runs the file dialog's own version.
  static_cast<QDialog *>(folderDialog.data())->accept();
  ASSERT_TRUE(testing::processUntil([&] { return !folderDialog || !folderDialog->isVisible(); }));
  const std::optional<QString> folderAnswer = waitForTask(std::move(folderAnswering));
  ASSERT_TRUE(folderAnswer.has_value());
  // The dialog may spell the path differently, so both sides are compared in canonical form.
  EXPECT_EQ(archive_io::canonicalPath(*folderAnswer), folder());

  const auto chooseArchive = desktopArchiveFileChooser(&window);
  QCoro::Task<std::optional<QString>> archiveAnswering = chooseArchive();
  QPointer<QFileDialog> archiveDialog;
  ASSERT_TRUE(testing::processUntil(
      [&] { return (archiveDialog = shownFileDialog(QStringLiteral("archiveImportFileDialog"))) != nullptr; }));
  archiveDialog->reject();
  EXPECT_FALSE(waitForTask(std::move(archiveAnswering)).has_value());
}

}  // namespace
}  // namespace qf
