// The archive card of the Settings page and its controller: the passphrase rule, what each ending
// of an export or import announces (with the counts an import had already committed), one operation
// at a time, and the passphrase dialog as a person meets it. The cancelled import runs over two real
// libraries and the real archive service; the announcement table over scripted transfer callbacks.
#include "presentation/settings/portable_media_archive_controller.h"
#include "presentation/settings/portable_media_archive_section.h"

#include "storage/archive/archive_file_io.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using ArchiveOutcome = PortableMediaArchiveOutcome;
using ArchiveStatus = PortableMediaArchiveStatus;
using ServiceFailure = LocalMediaLibraryPortableArchiveFailure;
using TransferFailure = QuillfencePortableArchiveTransferFailure;
using ExportAnswer = std::optional<LocalMediaLibraryPortableExportResult>;
using ImportAnswer = std::optional<LocalMediaLibraryPortableImportResult>;

// 24 ASCII characters, so 24 bytes, well inside the range of 12 to 1024 that the rule test below
// checks.
const QString kArchivePassphrase = QStringLiteral("a long enough passphrase");

TEST(PortableArchivePassphraseRuleTest, RefusesEmptyBrokenAndOutOfRangeTextsByTheirComposedBytes) {
  const QString decomposedE = QStringLiteral("e") + QChar(0x0301);  // 3 UTF-8 bytes, 2 once composed
  struct Case {
    const char *name;
    std::optional<QString> passphrase;
    std::optional<QString> refusal;
  };
  const QString bytes = QStringLiteral("Use between 12–1024 UTF-8 bytes.");
  // The rows pin the order of the rules: emptiness first, then valid Unicode, then length. The
  // lone surrogate in a short text gets the Unicode message although it is also too short. "A
  // valid pair" is eight letters plus one four-byte character, 12 bytes, and is just long enough,
  // as are four characters of three bytes.
  const Case cases[] = {
      {"none", std::nullopt, QStringLiteral("Enter a passphrase.")},
      {"empty", QString(), QStringLiteral("Enter a passphrase.")},
      {"lone high surrogate", QString(20, QLatin1Char('a')) + QChar(0xD800), QStringLiteral("Use valid Unicode text.")},
      {"lone low surrogate", QChar(0xDC00) + QString(20, QLatin1Char('a')), QStringLiteral("Use valid Unicode text.")},
      {"swapped pair", QString(20, QLatin1Char('a')) + QChar(0xDE00) + QChar(0xD83D),
       QStringLiteral("Use valid Unicode text.")},
      {"lone surrogate in a short text", QString(QChar(0xD800)), QStringLiteral("Use valid Unicode text.")},
      {"a valid pair", QString(8, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x94\x92"), std::nullopt},
      {"11 ASCII", QString(11, QLatin1Char('a')), bytes},
      {"12 ASCII", QString(12, QLatin1Char('a')), std::nullopt},
      {"4 three-byte characters", QString::fromUtf8("€€€€"), std::nullopt},
      {"1024 ASCII", QString(1024, QLatin1Char('a')), std::nullopt},
      {"1025 ASCII", QString(1025, QLatin1Char('a')), bytes},
      // 341 decomposed letters and "ab": 1025 bytes as typed, 684 once composed.
      {"1025 decomposed bytes", decomposedE.repeated(341) + QStringLiteral("ab"), std::nullopt},
      // 4 decomposed letters: 12 bytes as typed, 8 once composed.
      {"12 decomposed bytes", decomposedE.repeated(4), bytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means that the passphrase is accepted; otherwise the text is what the
    // person reads.
    EXPECT_EQ(portableMediaArchivePassphraseValidationError(c.passphrase), c.refusal);
  }
}

// Export and import callbacks the test answers by hand: each call parks until the test settles it.
struct ScriptedTransfer {
  // A call hands out the result of one of these operations, and the test later settles the same
  // operation with succeed() or fail(). Until then the controller believes that the transfer is
  // running.
  SharedOperation<ExportAnswer> exporting;
  SharedOperation<ImportAnswer> importing;
  int exports = 0;
  int imports = 0;
  QString lastPassphrase;
  PortableArchiveControlHandle control;

  // The callback captures this, so the struct has to outlive the controller that holds it; the
  // fixtures declare it first for that reason. It also keeps the control handle, through which a
  // test reports progress as the real service would.
  PortableMediaArchiveExportCallback exportCallback() {
    return [this](QString passphrase, PortableArchiveControlHandle handle) {
      ++exports;
      lastPassphrase = passphrase;
      control = handle;
      return exporting.result();
    };
  }
  PortableMediaArchiveImportCallback importCallback() {
    return [this](QString passphrase, PortableArchiveControlHandle handle) {
      ++imports;
      lastPassphrase = passphrase;
      control = handle;
      return importing.result();
    };
  }
  // A settled operation cannot serve another call, so a test with several rounds needs fresh ones.
  // The call counts and the last passphrase are kept.
  void reset() {
    exporting = {};
    importing = {};
  }
};

// Holds nothing until the operation has ended, which is how tests tell a running operation from a
// finished one.
struct Running {
  std::optional<ArchiveOutcome> outcome;
};

// Both parameters are taken by value, so the coroutine owns the task and a share of the result.
// The result thus stays valid even if the test has already dropped its own pointer.
QCoro::Task<> runInto(QCoro::Task<ArchiveOutcome> task, std::shared_ptr<Running> into) {
  into->outcome = co_await std::move(task);
}

class PortableMediaArchiveControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Running> exportNow(const QString &passphrase = kArchivePassphrase) {
    // The returned task is dropped on purpose: a QCoro task starts when called and carries on
    // without its Task object. The test goes on at once, with the operation waiting in the
    // scripted callback.
    auto running = std::make_shared<Running>();
    (void)runInto(controller_.exportArchive(passphrase), running);
    return running;
  }
  std::shared_ptr<Running> importNow(const QString &passphrase = kArchivePassphrase) {
    auto running = std::make_shared<Running>();
    (void)runInto(controller_.importArchive(passphrase), running);
    return running;
  }
  const PortableMediaArchiveState &state() const { return controller_.state(); }

  ScriptedTransfer transfer_;
  // Declared after transfer_ because its callbacks point into it; the controller is then also the
  // first of the two to be destroyed.
  PortableMediaArchiveController controller_{transfer_.exportCallback(), transfer_.importCallback()};
};

TEST_F(PortableMediaArchiveControllerTest, OneOperationRunsAtATimeAndEachEndingIsAnnounced) {
  auto exported = exportNow();
  // Needs no event loop: the controller enters the exporting state within the call that starts the
  // operation.
  EXPECT_EQ(state().status, ArchiveStatus::exporting);
  EXPECT_EQ(state().announcement, QStringLiteral("Choose where to save or share the encrypted archive. The system "
                                                 "flow controls when preparation and destination handoff occur."));
  // A second operation while one runs is refused and changes nothing.
  auto refused = importNow();
  ASSERT_TRUE(processUntil([&] { return refused->outcome.has_value(); }));
  EXPECT_EQ(*refused->outcome, ArchiveOutcome::busy);
  // The refusal comes before the import callback, so no transfer was begun and then abandoned.
  EXPECT_EQ(transfer_.imports, 0);
  EXPECT_EQ(state().status, ArchiveStatus::exporting);
  controller_.clearNotice();
  EXPECT_TRUE(state().announcement.has_value()) << "no dismissing while it runs";
  // Progress reported by the operation shows while it runs.
  transfer_.control->report(PortableArchiveProgress{PortableArchivePhase::encrypting, 1, 3, 100, 300});
  // The report went through the handle that the controller gave to the callback, and the state
  // shows it at once.
  ASSERT_TRUE(state().progress.has_value());
  EXPECT_EQ(state().progress->itemsDone, 1);

  transfer_.exporting.succeed(LocalMediaLibraryPortableExportResult{1, 4096});
  ASSERT_TRUE(processUntil([&] { return exported->outcome.has_value(); }));
  EXPECT_EQ(*exported->outcome, ArchiveOutcome::succeeded);
  EXPECT_EQ(state().status, ArchiveStatus::ready);
  EXPECT_EQ(state().announcement, QStringLiteral("Encrypted archive prepared with 1 item. Your system controls final "
                                                 "delivery to the chosen save or share destination."));
  EXPECT_EQ(state().exportedCount, 1);
  EXPECT_EQ(state().archiveByteLength, 4096);
  // Progress belongs to a running operation and is gone as soon as the result is in.
  EXPECT_FALSE(state().progress.has_value());
  // The text form masks the announcement, even one with harmless words, so state printed in a log
  // does not carry it. The counts and flags stay readable.
  EXPECT_EQ(state().toString(),
            QStringLiteral("PortableMediaArchiveState(status: ready, lastOperation: export, hasFailure: false, "
                           "exportedCount: 1, archiveByteLength: 4096, importedCount: 0, skippedCount: 0, "
                           "announcement: [REDACTED-SAFE])"));

  auto imported = importNow();
  transfer_.importing.succeed(LocalMediaLibraryPortableImportResult{2, 1});
  ASSERT_TRUE(processUntil([&] { return imported->outcome.has_value(); }));
  EXPECT_EQ(*imported->outcome, ArchiveOutcome::succeeded);
  // Two items and one duplicate check plural and singular in one sentence.
  EXPECT_EQ(state().announcement, QStringLiteral("2 items imported; 1 verified duplicate skipped."));
  // Dismissing restores the initial state.
  controller_.clearNotice();
  // Compared through the text form, which covers the status, the last operation, the failure flag
  // and the counts.
  EXPECT_EQ(state().toString(), PortableMediaArchiveState{}.toString());

  // A passphrase the rule refuses starts nothing.
  auto weak = exportNow(QStringLiteral("short"));
  ASSERT_TRUE(processUntil([&] { return weak->outcome.has_value(); }));
  EXPECT_EQ(*weak->outcome, ArchiveOutcome::failed);
  EXPECT_TRUE(state().hasFailure);
  EXPECT_EQ(state().announcement,
            QStringLiteral("Use a passphrase between 12 and 1024 UTF-8 bytes, then confirm it exactly."));
  // Still the one call from the first export: the short passphrase was stopped in the controller
  // and never reached the transfer.
  EXPECT_EQ(transfer_.exports, 1);
}

// Every ending of an export or import and its announcement; failures of an import keep the counts it
// had committed and say that they remain, an export's never do.
TEST_F(PortableMediaArchiveControllerTest, FailuresAnnounceTheirCategoryAndAnImportsCommittedCounts) {
  const QString remain2and1 = QStringLiteral(
      " 2 items were already imported and 1 verified duplicate was skipped; those durable results remain.");
  struct Case {
    const char *name;
    bool exporting;
    std::exception_ptr failure;  // none: the callback answers "cancelled before it started"
    ArchiveOutcome outcome;
    bool hasFailure;
    QString announcement;
    std::int64_t imported = 0;
    std::int64_t skipped = 0;
  };
  // The two numbers are the items imported and the duplicates skipped before the failure, carried
  // by the exception itself.
  const auto service = [](ServiceFailure f, std::int64_t a = 0, std::int64_t b = 0) {
    return std::make_exception_ptr(LocalMediaLibraryPortableArchiveException(f, a, b));
  };
  const auto transfer = [](TransferFailure f) {
    return std::make_exception_ptr(QuillfencePortableArchiveTransferException(f));
  };
  // Two rows look odd but are deliberate. An import refused as invalid input keeps its counts in
  // the state, although its announcement does not mention them. The export failure carries 2 and 1
  // as well, yet the state must show 0 and 0, because those counts have a meaning for imports
  // alone.
  const Case cases[] = {
      {"import stopped after two items", false, service(ServiceFailure::importFailed, 2, 1), ArchiveOutcome::failed,
       true, QStringLiteral("The import stopped before every entry could be completed.") + remain2and1, 2, 1},
      {"import full library, one item", false, service(ServiceFailure::destinationFull, 1, 0), ArchiveOutcome::failed,
       true,
       QStringLiteral("The import stopped because the saved-media library is full. Delete unneeded items or reduce "
                      "retention, then retry. 1 item was already imported and 0 verified duplicates were skipped; "
                      "those durable results remain."),
       1, 0},
      {"import refused before it started", false, service(ServiceFailure::invalidInput, 2, 1), ArchiveOutcome::failed,
       true,
       QStringLiteral("The archive request was rejected before it started. Choose a valid archive and confirm its "
                      "passphrase."),
       2, 1},
      {"import not authenticated", false, service(ServiceFailure::archiveOperationFailed), ArchiveOutcome::failed, true,
       QStringLiteral("The archive could not be authenticated or completed. Check the selected file and passphrase.")},
      {"import of another kind", false, std::make_exception_ptr(std::runtime_error("x")), ArchiveOutcome::failed, true,
       QStringLiteral("The import could not be completed or confirmed. Review Events before retrying because earlier "
                      "verified items may remain.")},
      {"import cancelled in the dialog", false, nullptr, ArchiveOutcome::cancelled, false,
       QStringLiteral("Import cancelled before an archive operation started.")},
      {"export failure never carries counts", true, service(ServiceFailure::archiveOperationFailed, 2, 1),
       ArchiveOutcome::failed, true,
       QStringLiteral("The encrypted archive could not be written to that destination. Choose a new writable file "
                      "name; existing archive files are not overwritten.")},
      {"export with nothing saved", true, service(ServiceFailure::invalidInput), ArchiveOutcome::failed, true,
       QStringLiteral("There is no saved media available to export. Save a snapshot or clip, then try again.")},
      {"export to a taken name", true, transfer(TransferFailure::destinationAlreadyExists), ArchiveOutcome::failed,
       true,
       QStringLiteral("The selected archive file already exists. Choose a new file name; Quillfence never overwrites "
                      "an existing backup.")},
      {"export share dismissed", true, transfer(TransferFailure::shareDismissed), ArchiveOutcome::cancelled, false,
       QStringLiteral("Share cancelled. The temporary encrypted archive was removed.")},
      {"export cancelled in the dialog", true, nullptr, ArchiveOutcome::cancelled, false,
       QStringLiteral("Export cancelled before an archive operation started.")},
      {"export of another kind", true, std::make_exception_ptr(std::runtime_error("x")), ArchiveOutcome::failed, true,
       QStringLiteral("The encrypted archive could not be confirmed as saved. No file path or private details were "
                      "retained.")},
  };
  int refreshes = 0;
  // Set once for all rows; the counter goes back to zero in each round, so a refresh from one row
  // cannot hide a missing one in the next.
  controller_.setOnImportCommitted([&refreshes] { ++refreshes; });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    transfer_.reset();
    refreshes = 0;
    // The operation starts before it is settled, so the controller is already waiting when the
    // answer arrives, as it would be with a real transfer.
    auto running = c.exporting ? exportNow() : importNow();
    if (c.exporting) {
      // An empty answer is how a callback reports that the person closed the system dialog. It
      // ends as cancelled and not as a failure.
      c.failure ? transfer_.exporting.fail(c.failure) : transfer_.exporting.succeed(ExportAnswer());
    } else {
      c.failure ? transfer_.importing.fail(c.failure) : transfer_.importing.succeed(ImportAnswer());
    }
    ASSERT_TRUE(processUntil([&] { return running->outcome.has_value(); }));
    EXPECT_EQ(*running->outcome, c.outcome);
    EXPECT_EQ(state().status, ArchiveStatus::ready);
    EXPECT_EQ(state().hasFailure, c.hasFailure);
    EXPECT_EQ(state().announcement, c.announcement);
    EXPECT_EQ(state().importedCount, c.imported);
    EXPECT_EQ(state().skippedCount, c.skipped);
    EXPECT_EQ(state().exportedCount, 0);
    // The saved-media view is refreshed only for an import that left items in the library.
    EXPECT_EQ(refreshes, !c.exporting && c.imported > 0 ? 1 : 0);
  }
}

TEST_F(PortableMediaArchiveControllerTest, NothingIsPublishedAfterDispose) {
  auto running = importNow();
  int published = 0;
  // Connected after the import has started, so the change to the importing state is not counted
  // and a later signal would be.
  QObject::connect(&controller_, &PortableMediaArchiveController::stateChanged, [&] { ++published; });
  controller_.dispose();
  transfer_.importing.succeed(LocalMediaLibraryPortableImportResult{1, 0});
  // The caller still gets its outcome after dispose(), so code awaiting the import does not hang.
  // The state alone stays frozen, at importing.
  ASSERT_TRUE(processUntil([&] { return running->outcome.has_value(); }));
  EXPECT_EQ(published, 0);
  EXPECT_EQ(state().status, ArchiveStatus::importing);
}

// A cancel that comes after an import committed items: the items stay in the library, the
// announcement says how many instead of claiming that nothing was kept, and the saved-media view is
// refreshed to show them.
TEST(PortableMediaArchiveCancelTest, ACancelledImportReportsWhatItCommitted) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const QString base = archive_io::canonicalPath(temp.path());
  const QString staging = base + QStringLiteral("/staging");
  QDir().mkpath(staging);
  testing::MediaLibraryFixture source(base + QStringLiteral("/source"));
  testing::MediaLibraryFixture target(base + QStringLiteral("/target"));
  // The exporter and the importer share the same archive settings but have separate libraries, so
  // no exported item is a duplicate in the target.
  const PortableEncryptedMediaArchive archive(PortableArchiveKdfParameters{8192, 1, 1});
  LocalMediaLibraryPortableArchiveService exporter(&source.library(), archive);
  LocalMediaLibraryPortableArchiveService importer(&target.library(), archive);
  QStringList ids;
  // Size, content and capture time differ from item to item, 4000 to 4002 bytes and one
  // millisecond apart, so the three cannot be taken for duplicates of one another.
  for (int i = 0; i < 3; ++i) {
    ids.append(source
                   .capture(QByteArray(4000 + i, static_cast<char>('a' + i)), MediaLibraryKind::snapshot,
                            QStringLiteral("jpg"), QDateTime::fromMSecsSinceEpoch(1'780'000'000'000 + i, Qt::UTC))
                   .id());
  }
  const QString file = base + QStringLiteral("/media.quillfencearchive");
  waitForTask(exporter.exportItems(staging, file, ids, kArchivePassphrase));

  // The export callback is needed by the constructor but not used here; the archive was already
  // written by calling the service directly.
  PortableMediaArchiveController controller(
      [](QString, PortableArchiveControlHandle) -> QCoro::Task<ExportAnswer> { co_return std::nullopt; },
      [&](QString passphrase, PortableArchiveControlHandle control) -> QCoro::Task<ImportAnswer> {
        // The inner lambda captures nothing and receives what it needs as parameters, which are
        // copied into the coroutine. The outer one captures by reference and reads those variables
        // at once, before it returns the task.
        return [](LocalMediaLibraryPortableArchiveService *service, QString staging, QString file, QString passphrase,
                  PortableArchiveControlHandle control) -> QCoro::Task<ImportAnswer> {
          // The control handle is passed on to the service; without it the cancel below would not
          // reach the running import.
          co_return co_await service->importArchive(staging, file, passphrase, control);
        }(&importer, staging, file, std::move(passphrase), std::move(control));
      });
  // The saved-media view is refreshed for what stays in the library.
  int refreshes = 0;
  controller.setOnImportCommitted([&refreshes] { ++refreshes; });
  // The person presses Cancel once the first entry is in.
  QObject::connect(&controller, &PortableMediaArchiveController::stateChanged, [&] {
    const auto &progress = controller.state().progress;
    if (progress && progress->phase == PortableArchivePhase::importing && progress->itemsDone >= 1) {
      controller.cancelOperation();
    }
  });
  // The outcome is cancelled even though entries were committed; what stays in the library is told
  // by the counts and the announcement.
  const ArchiveOutcome outcome = waitForTask(controller.importArchive(kArchivePassphrase));
  EXPECT_EQ(outcome, ArchiveOutcome::cancelled);
  const auto committed = waitForTask(target.library().listItems());
  // These two bounds show that the cancel fell in the middle. With no item there would be nothing
  // to report, and with all three the import would have finished before the cancel took effect.
  ASSERT_GE(committed.size(), 1);
  ASSERT_LT(committed.size(), 3);
  // The number may be 1 or 2, depending on when the cancel is noticed, so the expected counts and
  // the wording are derived from what the library really holds.
  const std::int64_t n = committed.size();
  EXPECT_EQ(controller.state().importedCount, n);
  EXPECT_EQ(controller.state().skippedCount, 0);
  EXPECT_FALSE(controller.state().hasFailure);
  EXPECT_EQ(controller.state().announcement,
            QStringLiteral("Import cancelled. No unfinished entry was kept. %1 %2 already imported and 0 verified "
                           "duplicates were skipped; those durable results remain.")
                .arg(n)
                .arg(n == 1 ? QStringLiteral("item was") : QStringLiteral("items were")));
  // One refresh for the whole import, not one per committed item.
  EXPECT_EQ(refreshes, 1);
}

// An export from an empty library says so before the person is asked for a passphrase or a folder;
// one with saved media asks for the passphrase as before. Over a real library and archive service.
TEST(PortableMediaArchiveExportPrecheckTest, AnEmptyLibraryIsToldBeforeAnythingIsAsked) {
  // Both rounds use a fresh folder, library and controller; the snapshot captured in the second
  // round is the one difference.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "one snapshot");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    testing::MediaLibraryFixture media(archive_io::canonicalPath(temp.path()) + QStringLiteral("/library"));
    const PortableEncryptedMediaArchive archive(PortableArchiveKdfParameters{8192, 1, 1});
    LocalMediaLibraryPortableArchiveService service(&media.library(), archive);
    if (!empty) {
      media.capture(QByteArray(4000, 'a'), MediaLibraryKind::snapshot, QStringLiteral("jpg"),
                    QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC));
    }
    // Counts calls to the export itself. It stays 0 in both rounds: the empty library is stopped
    // by the precheck, and the other round by a passphrase prompt that gives no answer.
    int exports = 0;
    PortableMediaArchiveController controller(
        [&exports](QString, PortableArchiveControlHandle) -> QCoro::Task<ExportAnswer> {
          ++exports;
          co_return std::nullopt;
        },
        [](QString, PortableArchiveControlHandle) -> QCoro::Task<ImportAnswer> { co_return std::nullopt; });
    // The precheck speaks through exceptions: the estimate's value is dropped, and a refusal of
    // the empty id list leaves this coroutine and becomes the failure the person reads. Returning
    // normally lets the request go on to the passphrase.
    controller.setExportPrecheck([&]() -> QCoro::Task<> {
      QStringList ids;
      for (const MediaLibraryItem &item : co_await media.library().listItems()) ids << item.id();
      (void)co_await service.estimateExportItems(ids);
    });
    int asked = 0;
    std::optional<ArchiveOutcome> outcome;
    // Takes the operation, a callback that asks for the passphrase, and one that receives the
    // outcome. The prompt here counts its calls and answers with nothing, like a person who closes
    // the dialog.
    controller.requestOperation(
        PortableMediaArchiveOperation::exportArchive,
        [&asked]() -> QCoro::Task<std::optional<QString>> {
          ++asked;
          co_return std::nullopt;
        },
        [&outcome](ArchiveOutcome o) { outcome = o; });
    // Either event ends the wait, because the two rounds stop at different points: the empty
    // library at an outcome, the other at the prompt.
    ASSERT_TRUE(processUntil([&] { return outcome.has_value() || asked > 0; }));
    if (empty) {
      EXPECT_EQ(asked, 0);
      // The empty library counts as failed and not as cancelled, so the card shows a message
      // although the person was asked nothing.
      EXPECT_EQ(outcome, ArchiveOutcome::failed);
      EXPECT_TRUE(controller.state().hasFailure);
      EXPECT_EQ(
          controller.state().announcement,
          QStringLiteral("There is no saved media available to export. Save a snapshot or clip, then try again."));
    } else {
      EXPECT_EQ(asked, 1);
      // Leaving the passphrase prompt is no ending worth announcing, since no operation had
      // started.
      EXPECT_FALSE(controller.state().announcement.has_value());
    }
    EXPECT_EQ(exports, 0);
  }
}

// The passphrase dialog opened from the card, as the page shows it.
class PortableMediaArchiveSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.resize(900, 700);
    auto *layout = new QVBoxLayout(&window_);
    section_ = new PortableMediaArchiveSection(&controller_);
    // Adding it to the layout makes the window its parent, so the window deletes the card unless a
    // test does so first.
    layout->addWidget(section_);
    window_.show();
    // The window must be truly visible, because the checks on dialogs and labels use isVisible(),
    // which depends on the windows being shown.
    QApplication::processEvents();
  }
  // Dialogs are windows of their own, so they are searched among the top-level widgets and not
  // below the card. If none appears in time the result is null, which the caller has to check.
  QDialog *openDialog(const QString &key) {
    QDialog *found = nullptr;
    processUntil([&] {
      for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->objectName() == key && top->isVisible()) found = qobject_cast<QDialog *>(top);
      }
      return found != nullptr;
    });
    return found;
  }
  // The enabled check comes first because click() on a disabled button does nothing, and the test
  // would then fail later at a less telling place.
  void press(const QString &key) {
    auto *button = section_->findChild<QPushButton *>(key);
    ASSERT_NE(button, nullptr) << key.toStdString();
    ASSERT_TRUE(button->isEnabled()) << key.toStdString();
    button->click();
  }

  ScriptedTransfer transfer_;
  PortableMediaArchiveController controller_{transfer_.exportCallback(), transfer_.importCallback()};
  QWidget window_;
  // A QPointer, since one test deletes the card itself; the pointer then turns null. window_ is
  // declared after controller_, so the card goes before the controller it was given.
  QPointer<PortableMediaArchiveSection> section_;
};

TEST_F(PortableMediaArchiveSectionTest, TheDialogAsksTwiceAndStartsOnlyOnAMatchingConfirmation) {
  press(QStringLiteral("portable-archive-export"));
  QDialog *dialog = openDialog(QStringLiteral("portable-archive-export-dialog"));
  ASSERT_NE(dialog, nullptr);
  auto *first = dialog->findChild<QLineEdit *>(QStringLiteral("portable-archive-passphrase"));
  auto *second = dialog->findChild<QLineEdit *>(QStringLiteral("portable-archive-passphrase-confirmation"));
  ASSERT_TRUE(first && second);
  first->setText(kArchivePassphrase);
  // The first field holds a valid passphrase, so the difference of one character is the sole
  // reason for the refusal.
  second->setText(kArchivePassphrase + QStringLiteral("!"));
  dialog->findChild<QPushButton *>(QStringLiteral("portable-archive-confirm"))->click();
  QApplication::processEvents();
  EXPECT_TRUE(dialog->isVisible()) << "a differing confirmation keeps the dialog open";
  bool mismatch = false;
  // The message is found by its text, and it has to be visible: a label that is present but hidden
  // does not count.
  for (QLabel *label : dialog->findChildren<QLabel *>()) {
    mismatch = mismatch || (label->isVisible() && label->text() == QStringLiteral("Passphrases do not match."));
  }
  EXPECT_TRUE(mismatch);
  EXPECT_EQ(transfer_.exports, 0);

  // Correcting the second field is enough; the dialog kept the first entry after the refusal.
  second->setText(kArchivePassphrase);
  dialog->findChild<QPushButton *>(QStringLiteral("portable-archive-confirm"))->click();
  // The export starts only after the dialog's answer has travelled through the event loop, so the
  // test waits for the call instead of expecting it right after the click.
  ASSERT_TRUE(processUntil([&] { return transfer_.exports == 1; }));
  EXPECT_EQ(transfer_.lastPassphrase, kArchivePassphrase);
  EXPECT_EQ(controller_.state().status, ArchiveStatus::exporting);
  // While the export runs, Import archive is inactive.
  QApplication::processEvents();
  auto *import = section_->findChild<QPushButton *>(QStringLiteral("portable-archive-import"));
  ASSERT_NE(import, nullptr);
  EXPECT_FALSE(import->isEnabled());
  // Settles the parked export, so the controller is back at ready before the fixture is taken
  // down.
  transfer_.exporting.succeed(ExportAnswer());
  ASSERT_TRUE(processUntil([&] { return controller_.state().status == ArchiveStatus::ready; }));
}

// The dialog belongs to the card: a card taken off the page takes its dialog with it, and nothing
// starts afterwards.
TEST_F(PortableMediaArchiveSectionTest, ADialogGoesWithItsCardAndStartsNothing) {
  press(QStringLiteral("portable-archive-import"));
  // The dialog may be deleted together with the card, and this pointer shows it by turning null.
  QPointer<QDialog> dialog = openDialog(QStringLiteral("portable-archive-import-dialog"));
  ASSERT_NE(dialog, nullptr);
  // Both fields hold the same valid passphrase, so a press on confirm would start the import if
  // the card were still there. That leaves the removal of the card as the one thing that prevents
  // it.
  dialog->findChild<QLineEdit *>(QStringLiteral("portable-archive-passphrase"))->setText(kArchivePassphrase);
  dialog->findChild<QLineEdit *>(QStringLiteral("portable-archive-passphrase-confirmation"))
      ->setText(kArchivePassphrase);
  delete section_.data();
  // Deleted or merely hidden are both accepted; what counts is that the person no longer sees the
  // dialog.
  ASSERT_TRUE(processUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
  // If the dialog object still exists, its confirm button is pressed all the same, to cover a
  // click that was already on its way.
  if (dialog) dialog->findChild<QPushButton *>(QStringLiteral("portable-archive-confirm"))->click();
  // The condition is never true, so this runs the event loop for the full 50 ms and gives a
  // delayed start the chance to show itself before the count is checked.
  processUntil([] { return false; }, 50ms);
  EXPECT_EQ(transfer_.imports, 0);
  EXPECT_EQ(controller_.state().status, ArchiveStatus::ready);
}

}  // namespace
}  // namespace qf
