// The retention controller and card over a real encrypted library and the real cleanup preferences
// file: a reviewed change deletes exactly what its preview showed and only then saves the policy; a
// library that changed since the preview deletes nothing and shows the new impact; turning cleanup
// off deletes nothing; damaged settings can be reset; a save that fails is read back before it is
// reported; on the Settings page every text of the card is whole, legible and clear of the card's
// outlines. The card is driven by object names, offscreen and under Xvfb.
#include "presentation/settings/local_media_retention_section.h"

#include "presentation/common/section_heading.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"
#include "storage/archive/archive_test_files.h"
#include "storage/library/local_media_library.h"
#include "support/applied_theme.h"
#include "support/media_library_fixture.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_contrast.h"
#include "support/text_fit.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPainterPath>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace qf {
namespace {

using Status = LocalMediaRetentionStatus;
using testing::processUntil;

// A fixed instant in UTC, so the ages of the items do not depend on the clock or time zone of the
// machine.
const QDateTime kFirst = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);

// Three snapshots taken a day apart in a library under a temporary directory, shared by the
// controller, card and page tests. The member order matters: media_ is built from the path of
// temp_ and store_ from the file system of media_, and destruction runs the other way round, so
// the directory goes last.
class RetentionFixture {
 public:
  RetentionFixture() : media_(temp_.path() + QStringLiteral("/media")) {
    for (int day = 0; day < 3; ++day) {
      // The contents are 2000, 2001 and 2002 bytes long and the capture times run from day 0 to
      // day 2, so an item limit has a clear oldest item to pick first.
      ids_.append(media_
                      .capture(testing::patternBytes(2000 + day, day), MediaLibraryKind::snapshot,
                               QStringLiteral("jpg"), kFirst.addDays(day))
                      .id());
    }
    store_ = std::make_unique<MediaRetentionPreferencesStore>(&media_.fileSystem());
  }

  LocalMediaRetentionOperations operations() {
    LocalMediaRetentionOperations ops = localMediaRetentionOperations(media_.library(), *store_);
    // Now is pinned to day 10, which makes the items 10, 9 and 8 days old. An age limit of 45 days
    // selects none of them, so in the tests that set it the item limit decides.
    ops.nowUtc = [] { return kFirst.addDays(10); };
    return ops;
  }
  QStringList listed() {
    QStringList ids;
    for (const MediaLibraryItem &item : waitForTask(media_.library().listItems())) ids.append(item.id());
    // Sorting makes the result independent of the order in which the library lists its items.
    ids.sort();
    return ids;
  }
  // Sums the lengths the library itself reports for the ids, because the preview counts stored
  // bytes and not the lengths handed to capture().
  std::int64_t storedBytes(const QSet<QString> &ids) {
    std::int64_t total = 0;
    for (const MediaLibraryItem &item : waitForTask(media_.library().listItems())) {
      if (ids.contains(item.id())) total += item.storedByteLength();
    }
    return total;
  }
  MediaRetentionPreferences stored() {
    // A new store reads the file again, so the answer shows what was really saved and not what the
    // controller or store_ holds in memory.
    return waitForTask(MediaRetentionPreferencesStore(&media_.fileSystem()).load());
  }

  QTemporaryDir temp_;
  testing::MediaLibraryFixture media_;
  std::unique_ptr<MediaRetentionPreferencesStore> store_;
  QStringList ids_;  // oldest first
};

// The controller is a member of the derived class, so it is destroyed before the library and the
// store in the base that its operations work on.
class LocalMediaRetentionControllerTest : public ::testing::Test, public RetentionFixture {
 protected:
  void SetUp() override {
    controller_ = std::make_unique<LocalMediaRetentionController>(operations());
    // Connected before the first load, so the count includes what loading publishes. Tests compare
    // it with a value noted earlier instead of expecting an absolute number.
    QObject::connect(controller_.get(), &LocalMediaRetentionController::stateChanged, [this] { ++published_; });
    waitForTask(controller_->ensureLoaded());
  }
  std::unique_ptr<LocalMediaRetentionController> controller_;
  int published_ = 0;
};

TEST_F(LocalMediaRetentionControllerTest, AReviewedChangeDeletesExactlyThePreviewThenSavesThePolicy) {
  // A reference, not a copy: the checks further down read the current state through it after every
  // step.
  const LocalMediaRetentionState &state = controller_->state();
  EXPECT_EQ(state.status, Status::ready);
  EXPECT_EQ(state.message, QStringLiteral("Automatic local media cleanup is off."));
  // The draft still equals the saved policy, so there is nothing to preview.
  EXPECT_FALSE(waitForTask(controller_->previewChanges()).has_value());

  // Out of bounds: nothing changes and nothing is published.
  const int before = published_;
  controller_->setMaxItems(5000);
  // One byte less than 1 MiB (1024 * 1024 = 1'048'576), which probes the lower bound right at its
  // edge.
  controller_->setMaxTotalBytes(1'048'575);
  EXPECT_EQ(published_, before);

  controller_->setEnabled(true);
  controller_->setMaxItems(1);
  EXPECT_EQ(state.message, QStringLiteral("Cleanup changes are not saved. Review them before applying."));
  const auto preview = waitForTask(controller_->previewChanges());
  ASSERT_TRUE(preview.has_value());
  // Three items with a limit of one: the newest stays and 3 - 1 = 2 go, which must be the ids of
  // day 0 and day 1.
  EXPECT_EQ(preview->itemsToDelete, 2);
  EXPECT_EQ(preview->bytesToDelete, storedBytes({ids_[0], ids_[1]}));
  EXPECT_EQ(preview->itemsRemaining, 1);
  EXPECT_EQ(preview->deletionIds, (QSet<QString>{ids_[0], ids_[1]}));
  EXPECT_EQ(state.message, QStringLiteral("2 saved media items would be permanently deleted."));
  // A preview only calculates; the library still holds all three items until the apply.
  EXPECT_EQ(listed().size(), 3);

  EXPECT_EQ(waitForTask(controller_->applyPreview()), RetentionApplyOutcome::applied);
  EXPECT_EQ(state.message, QStringLiteral("Cleanup policy saved. 2 media items were permanently deleted."));
  EXPECT_EQ(listed(), QStringList{ids_[2]});
  // After the save the draft and the saved policy agree again, so the same change cannot be
  // previewed twice.
  EXPECT_FALSE(state.isDirty());
  EXPECT_TRUE(stored().enabled);
  EXPECT_EQ(stored().maxItems, 1);

  // Turning cleanup off deletes nothing and saves the disabled policy.
  controller_->setEnabled(false);
  // Turning cleanup off takes the same path of preview and apply as any other change, although its
  // deletion count is zero.
  const auto off = waitForTask(controller_->previewChanges());
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(state.message, QStringLiteral("Automatic cleanup would be turned off. No media would be deleted now."));
  EXPECT_EQ(off->itemsRemaining, 1);
  // One item is left in the library, so the length of the first is the whole remainder.
  EXPECT_EQ(off->bytesRemaining, waitForTask(media_.library().listItems()).first().storedByteLength());
  EXPECT_EQ(waitForTask(controller_->applyPreview()), RetentionApplyOutcome::applied);
  EXPECT_EQ(state.message, QStringLiteral("Automatic local media cleanup is off. No media was deleted."));
  EXPECT_FALSE(stored().enabled);
  EXPECT_EQ(listed(), QStringList{ids_[2]});
}

TEST_F(LocalMediaRetentionControllerTest, AnEditOrANewItemAfterThePreviewDeletesNothing) {
  controller_->setEnabled(true);
  controller_->setMaxItems(2);
  ASSERT_TRUE(waitForTask(controller_->previewChanges()).has_value());
  controller_->setMaxAgeDays(45);
  // Any preview is tied to the draft it was made from. The edit to 45 days drops it, and the apply
  // below has nothing confirmed to work with.
  EXPECT_FALSE(controller_->state().preview);
  EXPECT_EQ(waitForTask(controller_->applyPreview()), RetentionApplyOutcome::failed);
  EXPECT_EQ(controller_->state().message,
            QStringLiteral("No confirmed cleanup change was applied because the settings changed. Review the current "
                           "settings again."));
  EXPECT_EQ(listed().size(), 3);

  // Three items with a limit of two: one deletion, the item of day 0. This is the set the apply
  // below treats as confirmed.
  ASSERT_EQ(waitForTask(controller_->previewChanges())->itemsToDelete, 1);
  // A new item makes the item limit select one more old item: the confirmed set no longer holds.
  media_.capture(testing::patternBytes(3000, 9), MediaLibraryKind::snapshot, QStringLiteral("jpg"), kFirst.addDays(3));
  // The apply works out the impact anew before it deletes. There are four items now, so a limit of
  // two selects day 0 and day 1, which differs from the confirmed single item; the controller
  // publishes the new preview and stops.
  EXPECT_EQ(waitForTask(controller_->applyPreview()), RetentionApplyOutcome::reviewUpdated);
  EXPECT_EQ(listed().size(), 4);
  ASSERT_TRUE(controller_->state().preview);
  EXPECT_EQ(controller_->state().preview->itemsToDelete, 2);
  EXPECT_EQ(controller_->state().message,
            QStringLiteral("The deletion impact changed. Review the updated result before applying."));
  // The policy is held back together with the deletion: the file still says that cleanup is off.
  EXPECT_FALSE(stored().enabled);
}

TEST_F(LocalMediaRetentionControllerTest, DamagedSettingsFailClosedAndCanBeReset) {
  media_.writeFile(QStringLiteral("retention_preferences.json"), "{not json");
  // SetUp has already loaded valid settings, so an explicit load() is needed to make the
  // controller read the damaged file.
  waitForTask(controller_->load());
  EXPECT_EQ(controller_->state().status, Status::failure);
  EXPECT_EQ(controller_->state().failure, LocalMediaRetentionFailure::corruptPreferences);
  controller_->setEnabled(true);
  // An edit must not lift the failure, or a draft could be built on settings that were never read.
  EXPECT_EQ(controller_->state().status, Status::failure);
  waitForTask(controller_->resetCorruptPreferences());
  EXPECT_EQ(controller_->state().status, Status::ready);
  EXPECT_EQ(controller_->state().message,
            QStringLiteral("Cleanup settings were reset to safe defaults. Automatic cleanup is off."));
  // The reset writes the defaults to the file, so a store that knows nothing of the failure loads
  // them without an error.
  EXPECT_EQ(stored(), MediaRetentionPreferences{});
}

// Both cases throw the same storage error from the save. They differ in whether the policy had
// reached the file by then, which the controller can find out only by reading it back.
TEST_F(LocalMediaRetentionControllerTest, AFailedSaveIsReadBackBeforeItIsReported) {
  struct Case {
    const char *name;
    bool landed;
    RetentionApplyOutcome outcome;
    std::optional<LocalMediaRetentionFailure> failure;
  };
  for (const Case &c :
       {Case{"landed", true, RetentionApplyOutcome::applied, std::nullopt},
        Case{"lost", false, RetentionApplyOutcome::unconfirmed, LocalMediaRetentionFailure::saveUnconfirmed}}) {
    SCOPED_TRACE(c.name);
    LocalMediaRetentionOperations ops = operations();
    auto real = ops.save;
    // The captures live in the lambda object and not in the coroutine frame, so that object has to
    // outlive the running task. The controller is made from these operations and each apply is
    // awaited before the round ends.
    ops.save = [real, landed = c.landed](MediaRetentionPreferences p,
                                         const MediaRetentionOperationCoordinator::Context *within) -> QCoro::Task<> {
      // In the landed case the real save finishes first and the error comes after it, so the file
      // holds the new policy although the caller sees a failure.
      if (landed) co_await real(p, within);
      throw MediaRetentionPreferencesException(MediaRetentionPreferencesFailure::storageUnavailable);
    };
    LocalMediaRetentionController controller(ops);
    waitForTask(controller.load());
    // Flipping the saved value guarantees a change to preview in both rounds. The first round
    // turns cleanup on and that save lands, so the second starts from on and asks for off; a fixed
    // true would leave it nothing to review.
    controller.setEnabled(!controller.state().saved.enabled);
    ASSERT_TRUE(waitForTask(controller.previewChanges()).has_value());
    EXPECT_EQ(waitForTask(controller.applyPreview()), c.outcome);
    // When the read-back matches the request, the error is not shown at all: the outcome is
    // applied and the failure stays empty.
    EXPECT_EQ(controller.state().failure, c.failure);
    if (!c.landed) {
      EXPECT_TRUE(controller.state().message->endsWith(
          QStringLiteral("A storage error occurred while saving, and the requested cleanup policy could not be "
                         "confirmed. The last readable policy is shown; reload and review it before trying again.")));
    }
  }
}

TEST_F(LocalMediaRetentionControllerTest, CloseWaitsForTheApplyAndPublishesNothingMore) {
  controller_->setEnabled(true);
  controller_->setMaxItems(1);
  ASSERT_TRUE(waitForTask(controller_->previewChanges()).has_value());
  // Neither apply is awaited here, so close() meets work that is still under way. The second call
  // overlaps the first and must end as failed too.
  auto apply = controller_->applyPreview();
  auto second = controller_->applyPreview();
  // Noted after both applies have begun, so what they publish at their start does not count
  // against close().
  const int before = published_;
  waitForTask(controller_->close());
  EXPECT_EQ(published_, before);
  EXPECT_EQ(waitForTask(std::move(apply)), RetentionApplyOutcome::failed);
  EXPECT_EQ(waitForTask(std::move(second)), RetentionApplyOutcome::failed);
  // A closed controller ignores edits as well: the count stays where it was.
  controller_->setEnabled(false);
  EXPECT_EQ(published_, before);
}

// Checks the pure helpers of the card, which need neither a widget nor a library.
TEST(LocalMediaRetentionSectionText, BytesChoicesAndColumns) {
  struct Bytes {
    std::int64_t value;
    const char *text;
  };
  // The unit is chosen with rounding in mind. 1'073'741'823 is one byte short of 1 GiB and reads
  // "1 GiB" rather than 1024 MiB, while 1'048'575, one byte short of 1 MiB, stays an exact byte
  // count.
  for (const Bytes b : {Bytes{5'368'709'120, "5 GiB"}, Bytes{1'610'612'736, "1.5 GiB"}, Bytes{1'073'741'823, "1 GiB"},
                        Bytes{1'048'575, "1048575 bytes"}, Bytes{1'048'576, "1 MiB"}, Bytes{1'572'864, "1.5 MiB"}}) {
    EXPECT_EQ(retentionByteText(b.value), QString::fromUtf8(b.text)) << b.value;
  }
  // 45 is not among the choices and is inserted in its sorted place; 30 already is, and appears
  // once.
  EXPECT_EQ(retentionChoiceValues({7, 14, 30, 60}, 45, 30), (QList<std::int64_t>{7, 14, 30, 45, 60}));
  // The edges of the layout: 900 is wide enough for three columns, 899 gives two and 579 one. Text
  // scaled by 1.31 gets a single column even at a width of 1200.
  EXPECT_EQ(retentionControlColumns(900, 1.0), 3);
  EXPECT_EQ(retentionControlColumns(899, 1.0), 2);
  EXPECT_EQ(retentionControlColumns(579, 1.0), 1);
  EXPECT_EQ(retentionControlColumns(1200, 1.31), 1);

  MediaRetentionPreview preview;
  preview.preferences.enabled = true;
  preview.itemsToDelete = 1;
  // 1.5 * 1'048'576, so the first sentence shows "1.5 MiB". The 900 and 2048 bytes below are under
  // 1 MiB and are written out as bytes.
  preview.bytesToDelete = 1'572'864;
  preview.itemsRemaining = 1;
  preview.bytesRemaining = 900;
  preview.protectedItems = 2;
  preview.protectedBytesExcluded = 2048;
  const QStringList sentences = retentionConfirmationSentences(preview);
  ASSERT_EQ(sentences.size(), 5);
  EXPECT_EQ(sentences[0], QStringLiteral("1 saved media item (1.5 MiB) will be permanently deleted now."));
  EXPECT_EQ(sentences[1], QStringLiteral("1 items would remain, using 900 bytes."));
  EXPECT_EQ(sentences[2], QStringLiteral("2 saved media items are currently in use or finishing a save and are "
                                         "excluded from this deletion review (2048 bytes). Applying will still save "
                                         "the policy. A later cleanup check may reconsider them after protection "
                                         "ends."));
}

// The shown widget of that key (a replaced card may linger hidden until it is deleted).
template <typename T>
T *shownNow(const QString &key) {
  for (QWidget *top : QApplication::topLevelWidgets()) {
    // findChildren() does not return the widget it is called on, so a top-level widget such as a
    // dialog has to be compared by itself.
    if (auto *t = qobject_cast<T *>(top); t && top->objectName() == key && top->isVisible()) return t;
    for (T *w : top->findChildren<T *>(key)) {
      if (w->isVisible()) return w;
    }
  }
  return nullptr;
}

// The same once it shows (a new card shows on the next turn of the event loop).
template <typename T>
T *find(const QString &key) {
  T *found = nullptr;
  // The event loop runs until the widget shows or three seconds have passed; after a timeout the
  // result is null.
  processUntil([&] { return (found = shownNow<T>(key)) != nullptr; }, std::chrono::seconds(3));
  return found;
}

class LocalMediaRetentionSectionTest : public ::testing::Test, public RetentionFixture {
 protected:
  // The dialog appears only after the preview has been worked out in the event loop, so it has to
  // be waited for. Null means that it did not open in time.
  QDialog *openDialog() {
    QDialog *dialog = nullptr;
    processUntil([&] {
      dialog = find<QDialog>(QStringLiteral("retention-confirmation-dialog"));
      return dialog && dialog->isVisible();
    });
    return dialog;
  }
};

TEST_F(LocalMediaRetentionSectionTest, TheCardReviewsConfirmsAndDeletesWhatItShowed) {
  // Saved before the controller exists, so its first load already finds the 45 days that the age
  // list must show.
  waitForTask(store_->save(MediaRetentionPreferences{false, 45, 500, 5'368'709'120}));
  LocalMediaRetentionController controller(operations());
  int applied = 0;
  LocalMediaRetentionSection section(&controller, [&] { ++applied; });
  section.resize(1000, 900);
  section.show();
  // The test calls no load itself: the card has to start it.
  ASSERT_TRUE(processUntil([&] { return controller.state().status == Status::ready; }));

  auto *age = find<QComboBox>(QStringLiteral("retention-age-dropdown"));
  ASSERT_NE(age, nullptr);
  // Cleanup is off in the saved policy, so its limits can be read but not changed.
  EXPECT_FALSE(age->isEnabled());
  EXPECT_EQ(age->currentText(), QStringLiteral("45 days"));
  // The saved 45 days is offered as a choice of its own between 30 and 60, so opening the card
  // does not alter the policy.
  EXPECT_EQ(age->itemText(age->currentIndex() - 1), QStringLiteral("30 days"));
  EXPECT_EQ(age->itemText(age->currentIndex() + 1), QStringLiteral("60 days"));
  // The name of the inner widget carries the column count, which lets the test read the layout
  // chosen for a card 1000 wide.
  EXPECT_NE(find<QWidget>(QStringLiteral("retention-controls"))
                ->findChild<QWidget *>(QStringLiteral("retention-controls-3-columns")),
            nullptr);

  find<QAbstractButton>(QStringLiteral("retention-enabled-switch"))->click();
  EXPECT_TRUE(controller.state().draft.enabled);
  auto *count = find<QComboBox>(QStringLiteral("retention-count-dropdown"));
  ASSERT_TRUE(count && count->isEnabled());
  // Only the newest item may stay: the two older ones go.
  controller.setMaxItems(1);

  // Cancelled: the preview stays and nothing is deleted.
  find<QPushButton>(QStringLiteral("retention-review-button"))->click();
  QDialog *dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("retention-impact-summary"))->text(),
            QStringLiteral("2 saved media items (%1) will be permanently deleted now.")
                .arg(retentionByteText(storedBytes({ids_[0], ids_[1]}))));
  dialog->findChild<QPushButton *>(QStringLiteral("retention-cancel-apply"))->click();
  // shownNow() and not find(), which would spend up to three seconds waiting for a dialog that is
  // meant to be gone.
  ASSERT_TRUE(processUntil([&] { return !shownNow<QDialog>(QStringLiteral("retention-confirmation-dialog")); }));
  EXPECT_TRUE(controller.state().preview);
  EXPECT_EQ(listed().size(), 3);

  // The cancelled change is still a draft, so it can be reviewed again without touching the
  // controls.
  find<QPushButton>(QStringLiteral("retention-review-button"))->click();
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QPushButton *>(QStringLiteral("retention-confirm-apply"))->click();
  // The click returns before the deletion and the save are done; the callback of the card marks
  // their end, so the library is read after it.
  ASSERT_TRUE(processUntil([&] { return applied == 1; }));
  EXPECT_EQ(listed(), QStringList{ids_[2]});
  EXPECT_EQ(find<QLabel>(QStringLiteral("retention-announcement"))->text(),
            QStringLiteral("Cleanup policy saved. 2 media items were permanently deleted."));
  EXPECT_EQ(stored().maxItems, 1);
}

// The confirmation belongs to the card, not to the window: a card taken off the page takes its dialog
// with it, and no yes can reach the controller afterwards. Nothing is deleted and no policy is saved.
TEST_F(LocalMediaRetentionSectionTest, ADialogGoesWithItsCardAndNothingIsAppliedAfterwards) {
  LocalMediaRetentionController controller(operations());
  int applied = 0;
  QWidget page;
  page.resize(1000, 900);
  auto *layout = new QVBoxLayout(&page);
  // On the heap and owned by the page through the layout, so that the card can be deleted alone
  // while the window stays open.
  auto *section = new LocalMediaRetentionSection(&controller, [&] { ++applied; });
  layout->addWidget(section);
  page.show();
  ASSERT_TRUE(processUntil([&] { return controller.state().status == Status::ready; }));
  controller.setEnabled(true);
  controller.setMaxItems(1);
  find<QPushButton>(QStringLiteral("retention-review-button"))->click();
  // A QPointer turns null when the dialog is destroyed, which the checks after the card is deleted
  // depend on; a plain pointer would dangle.
  QPointer<QDialog> dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  delete section;
  ASSERT_TRUE(processUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
  // A person answering the dialog that stayed: yes.
  if (dialog) dialog->findChild<QPushButton *>(QStringLiteral("retention-confirm-apply"))->click();
  // The condition is never met, so the event loop runs for the full 200 ms. An apply that was
  // wrongly started gets that time to show itself before the checks.
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(listed().size(), 3);
  EXPECT_FALSE(stored().enabled);
  EXPECT_EQ(applied, 0);
}

TEST_F(LocalMediaRetentionSectionTest, AStorageFailureOffersOnlyTryAgain) {
  LocalMediaRetentionOperations ops = operations();
  int loads = 0;
  ops.load = [&loads]() -> QCoro::Task<MediaRetentionPreferences> {
    ++loads;
    throw MediaRetentionPreferencesException(MediaRetentionPreferencesFailure::storageUnavailable);
    // Not reached, but its co_return makes the lambda a coroutine. Without it the exception would
    // leave the call itself instead of being delivered through the task.
    co_return MediaRetentionPreferences{};
  };
  LocalMediaRetentionController controller(ops);
  LocalMediaRetentionSection section(&controller, {});
  section.show();
  ASSERT_TRUE(processUntil([&] { return controller.state().status == Status::failure; }));
  EXPECT_EQ(find<QLabel>(QStringLiteral("retention-failure-message"))->text(),
            localMediaRetentionFailureMessage(LocalMediaRetentionFailure::storageUnavailable));
  // Resetting is offered for damaged settings. Here the file could not be read, so a reset might
  // replace a policy that is still good.
  EXPECT_EQ(shownNow<QPushButton>(QStringLiteral("retention-reset-button")), nullptr);
  find<QPushButton>(QStringLiteral("retention-retry-button"))->click();
  // One load came from showing the card and the second from the retry button.
  ASSERT_TRUE(processUntil([&] { return loads == 2; }));
  waitForTask(controller.resetCorruptPreferences());
  // A reset called directly is refused too while the failure is a storage error: it does not even
  // load again.
  EXPECT_EQ(loads, 2);
}

// The labels and switch inside the card `key` that its rounded outline runs through.
QStringList crossedByOutline(const QWidget *card) {
  // The area inside the outline, as a path. The radius shrinks by the same 1.5 as the edges, so
  // the inner curve runs parallel to the outer one.
  QPainterPath inside;
  // Within the line the card draws along its edge, with room for its width.
  inside.addRoundedRect(QRectF(card->rect()).adjusted(1.5, 1.5, -1.5, -1.5), SurfaceCard::kCornerRadius - 1.5,
                        SurfaceCard::kCornerRadius - 1.5);
  QStringList crossed;
  for (const QWidget *child : card->findChildren<QWidget *>()) {
    const auto *label = qobject_cast<const QLabel *>(child);
    // Plain containers are passed over, since their rectangles may reach into the corners without
    // drawing any text there.
    if (!child->isVisibleTo(card) || (!label && !qobject_cast<const ToggleSwitch *>(child))) continue;
    // The child may sit several widgets deep, so its position is translated into the coordinates
    // of the card.
    const QRectF area(child->mapTo(card, QPoint(0, 0)), child->size());
    // The rounded rectangle is convex, so a child lies wholly inside when its four corners do.
    // Testing corners also catches text that is within the card's rectangle but beyond the curve.
    for (const QPointF corner : {area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight()}) {
      if (!inside.contains(corner)) {
        crossed << QStringLiteral("\"%1\" at %2,%3")
                       .arg(label ? label->text() : child->objectName())
                       .arg(corner.x())
                       .arg(corner.y());
        // One corner is enough to report a child; going on would list it up to four times.
        break;
      }
    }
  }
  return crossed;
}

class LocalMediaRetentionPageTest : public ::testing::TestWithParam<double>, public RetentionFixture {};

// "Automatic cleanup" on the Settings page, off and then on, in the narrowest window the application
// allows, a laptop's and a full-HD one: every text whole and legible, and the on/off row's rounded
// outline around its title, text and switch rather than through them.
TEST_P(LocalMediaRetentionPageTest, AutomaticCleanupReadsWholeAndClearOfItsOutline) {
  // The theme and the text scale come before any widget is built, so the card is laid out with
  // them from the start.
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  LocalMediaRetentionController controller(operations());
  auto *section = new LocalMediaRetentionSection(&controller, {});
  QWidget page;
  auto *layout = new QVBoxLayout(&page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(sectionScroll(new SectionHeading(QStringLiteral("Settings"), QString()), {section}));
  page.resize(1100, 760);
  page.show();
  ASSERT_TRUE(processUntil([&] { return controller.state().status == Status::ready; }));
  // Findings are gathered over both switch states and three sizes, six combinations, so that one
  // run reports them together instead of stopping at the first.
  QStringList findings;
  for (const bool enabled : {false, true}) {
    controller.setEnabled(enabled);
    for (const QSize size : {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)}) {
      page.resize(size);
      QStringList found;
      // A resize and a changed state take some turns of the event loop to settle. The page is
      // measured again until it has no findings, and after three seconds the last measurement is
      // what gets reported.
      processUntil(
          [&] {
            // Looked up on every try, because a pointer kept from an earlier one could belong to a
            // row that has been replaced since.
            auto *row = shownNow<QWidget>(QStringLiteral("retention-enabled-control"));
            found = testing::cutTexts(&page) + testing::lowContrastTexts(&page);
            if (row) found << crossedByOutline(row);
            return row && found.isEmpty();
          },
          std::chrono::seconds(3));
      for (const QString &finding : found) {
        findings << QStringLiteral("cleanup %1 at %2x%3: %4")
                        .arg(enabled ? QStringLiteral("on") : QStringLiteral("off"))
                        .arg(size.width())
                        .arg(size.height())
                        .arg(finding);
      }
    }
  }
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(TextScales, LocalMediaRetentionPageTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           // GoogleTest allows no dot in a test name, so the scales get words
                           // instead of 1.0 and 1.25.
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
