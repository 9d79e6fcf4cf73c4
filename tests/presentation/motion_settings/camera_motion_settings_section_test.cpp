// The "Motion detection settings" card as a person meets it on Qt's offscreen platform over the real
// preference store: the summary of each lens's saved profile, failures with Retry loading and Reset
// settings, the reset confirmation (kept, dismissed, confirmed), profiles handed to the station, the
// transient message when the station cannot apply one, and the editor it opens.
#include "presentation/motion_settings/camera_motion_settings_section.h"

#include "presentation/common/quillfence_theme.h"

#include "motion_settings_screen_rig.h"
#include "support/screen_text.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

namespace qf {
namespace {

using Phase = CameraMotionSettingsPhase;
using testing::isShownIn;
using testing::namedIn;

// Puts the section into a bare window and drives it through its widgets, with a controller that
// loads from the rig's temporary media root. A test prepares the rig where it needs to, through
// file contents, store availability or disk faults, and then calls show(), which builds the
// controller and section and waits for the first load. Widgets are looked up by object name and
// clicked or typed into. Loading, saving and resetting are asynchronous, so tests wait on the
// controller's phase or the section's busy flag before checking. Profiles handed to the station
// are recorded in confirmed_.
class CameraMotionSettingsSectionTest : public ::testing::Test {
 protected:
  CameraMotionSettingsSectionTest() {
    window_.resize(700, 700);
    window_.setAttribute(Qt::WA_WindowPropagation);
    window_.setPalette(QuillfenceTheme::dark().palette());
  }

  // Builds a fresh controller and section and returns once the first load has ended, whether in
  // success or failure, so callers check the phase themselves. Anything the first load should see
  // must be set on the rig beforehand.
  CameraMotionSettingsSection *show() {
    // Assigning here destroys the controller of an earlier call, so a section still using that one
    // has to be deleted first.
    controller_ = rig_.makeController();
    // The window is the parent and owns the section; section_ is only a borrowed pointer.
    section_ = new CameraMotionSettingsSection(controller_.get(), testing::recordingCallback(&confirmed_), &window_);
    section_->setGeometry(0, 0, window_.width(), window_.height());
    window_.show();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(testing::processUntil([&] { return controller_->state().phase != Phase::loading; }));
    return section_;
  }

  template <typename T = QWidget>
  T *named(const QString &name) {
    return namedIn<T>(&window_, name);
  }
  QString text(const QString &name) { return named<QLabel>(name)->text(); }
  bool shown(const QString &name) { return isShownIn(&window_, name); }

  // Waits for a visible reset dialog and returns it, or null if the wait ends without one, which
  // is why callers assert the result before using it.
  QDialog *resetDialog() {
    QDialog *dialog = nullptr;
    testing::processUntil([&] {
      // Looks through all dialogs of that name instead of taking the first, since one closed
      // earlier may still be a child of the window. The visibility test passes over it.
      for (auto *candidate : window_.findChildren<QDialog *>(QStringLiteral("motion-settings-reset-dialog"))) {
        if (candidate->isVisible()) dialog = candidate;
      }
      return dialog != nullptr;
    });
    return dialog;
  }

  // Declaration order matters, because members are destroyed in reverse. The window goes first and
  // takes the section with it, then the recorder its callback writes to, then the controller, and
  // last the rig, whose store and counters the controller's loader points into.
  testing::MotionSettingsRig rig_;
  std::unique_ptr<CameraMotionSettingsController> controller_;
  testing::ConfirmedProfiles confirmed_;
  QWidget window_;
  CameraMotionSettingsSection *section_ = nullptr;
};

TEST_F(CameraMotionSettingsSectionTest, SummarisesTheSelectedLensAndSwitchesLenses) {
  // Written to disk before show(), so the first load reads it. Only the user lens is saved, which
  // leaves the environment lens on its defaults, and every value differs from those: 40% against
  // 65%, two zones against one, two windows against "Always".
  rig_.saveBehindTheScenes(
      MotionDetectionLens::user,
      MotionDetectionProfile::defaults().copyWith(
          {.sensitivityPercent = 40,
           .zones = std::vector<MotionDetectionProfileZone>{MotionDetectionProfileFields::defaultFullFrameZone(),
                                                            MotionDetectionProfileZone(
                                                                QStringLiteral("gate"), QStringLiteral("Gate"),
                                                                {{0, 0}, {5000, 0}, {5000, 5000}})},
           .schedule = MotionDetectionSchedulePreferences::windows(
               MotionScheduleClock::local, {MotionScheduleWindow(1, 0, 60), MotionScheduleWindow(2, 0, 60)})}));
  show();
  ASSERT_EQ(controller_->state().phase, Phase::ready) << "the section loads its controller";
  for (const char *shownText :
       {"Motion detection settings", "Environment lens", "65% sensitivity", "1 zone", "Always", "Customize motion",
        "Saved settings loaded for environment lens.",
        "Profiles are saved only on this camera device. Saving values does not start the camera. Camera Mode asks for "
        "separate consent again each session."}) {
    EXPECT_TRUE(testing::screenshotShowsText(&window_, QString::fromUtf8(shownText))) << shownText;
  }
  EXPECT_FALSE(shown(QStringLiteral("motion-settings-retry")));
  EXPECT_FALSE(shown(QStringLiteral("motion-settings-reset")));
  EXPECT_FALSE(shown(QStringLiteral("motion-settings-progress")));
  EXPECT_TRUE(named<QPushButton>(QStringLiteral("motion-settings-customize"))->isEnabled());

  auto *lenses = named<QComboBox>(QStringLiteral("motion-settings-lens-selector"));
  EXPECT_EQ(lenses->accessibleName(), QStringLiteral("Camera lens"));
  // The Down key moves the combo box from the environment lens to the next entry, the user lens.
  // No events are processed before the checks below, so both the controller and the labels must
  // follow the selection at once, without another load.
  QTest::keyClick(lenses, Qt::Key_Down);
  EXPECT_EQ(controller_->state().selectedLens, MotionDetectionLens::user);
  EXPECT_EQ(text(QStringLiteral("motion-settings-lens-label")), QStringLiteral("User-facing lens"));
  EXPECT_EQ(text(QStringLiteral("motion-settings-summary-sensitivity")), QStringLiteral("40% sensitivity"));
  EXPECT_EQ(text(QStringLiteral("motion-settings-summary-zones")), QStringLiteral("2 zones"));
  EXPECT_EQ(text(QStringLiteral("motion-settings-summary-schedule")), QStringLiteral("2 scheduled windows"));
  EXPECT_EQ(text(QStringLiteral("motion-settings-status")),
            QStringLiteral("Showing saved settings for user-facing lens."));
}

// The summary pills lead with their accent icons; a status without a profile leads with a warning in
// amber, or a device in grey where motion settings are unavailable, in a box tinted with its colour.
TEST_F(CameraMotionSettingsSectionTest, SummaryPillsAndInlineStatusShowTheirIcons) {
  // Pairs each way the loader can answer with the widgets that must then be visible and the icon
  // name each must carry.
  const struct {
    testing::MotionStoreAvailability availability;
    std::vector<std::pair<const char *, const char *>> icons;
  } cases[] = {
      {testing::MotionStoreAvailability::present,
       {{"motion-settings-summary-sensitivity", "speed"},
        {"motion-settings-summary-zones", "crop_free"},
        {"motion-settings-summary-schedule", "schedule"}}},
      {testing::MotionStoreAvailability::failing, {{"motion-settings-inline-status-icon", "warning"}}},
      {testing::MotionStoreAvailability::absent, {{"motion-settings-inline-status-icon", "devices"}}},
  };
  for (const auto &[availability, icons] : cases) {
    // Prints the enumerator's value, not the row: the failing case is the second row but shows as
    // 2, because the enum lists absent before it.
    SCOPED_TRACE(static_cast<int>(availability));
    // Must come before show(), which replaces the controller this section still points to. It also
    // leaves a single widget per name for the lookups below. On the first pass the pointer is null
    // and the delete does nothing.
    delete section_;
    // The loader reads this value each time it is called, so it has to be set before show() starts
    // the load.
    rig_.availability = availability;
    show()->show();  // a section made after the window shows is shown by hand
    for (const auto &[key, icon] : icons) {
      EXPECT_TRUE(shown(QString::fromLatin1(key))) << key;
      EXPECT_EQ(named(QString::fromLatin1(key))->property("iconName").toString(), QString::fromLatin1(icon)) << key;
    }
    // The box stands in for the summary, so it appears in both cases without a profile and stays
    // hidden when one is loaded.
    EXPECT_EQ(shown(QStringLiteral("motion-settings-inline-status-box")),
              availability != testing::MotionStoreAvailability::present);
  }
}

TEST_F(CameraMotionSettingsSectionTest, FailuresOfferRetryAndResetAsTheyCanHelp) {
  // The loader throws before it yields a store, so this failure is about opening storage and not
  // about what the file holds.
  rig_.availability = testing::MotionStoreAvailability::failing;
  show();
  EXPECT_EQ(controller_->state().phase, Phase::failure);
  EXPECT_TRUE(testing::screenshotShowsText(
      &window_, QStringLiteral("Motion settings storage could not be opened. No motion setting was authorized. Retry "
                               "loading when local secure storage is available.")));
  EXPECT_TRUE(shown(QStringLiteral("motion-settings-retry")));
  EXPECT_FALSE(shown(QStringLiteral("motion-settings-reset"))) << "no store to reset";
  EXPECT_FALSE(named<QPushButton>(QStringLiteral("motion-settings-customize"))->isEnabled());
  EXPECT_FALSE(shown(QStringLiteral("motion-settings-summary-sensitivity")));

  // The store opens now, but its file is corrupt: Reset becomes possible.
  rig_.availability = testing::MotionStoreAvailability::present;
  // JSON cut off after the key, so the store is reached but its document cannot be parsed. Retry
  // calls the loader again and now fails one step later than before.
  rig_.writeDocument("{\"version\":");
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-retry")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return !section_->isBusy(); }));
  EXPECT_EQ(text(QStringLiteral("motion-settings-inline-status")),
            QStringLiteral("Saved motion settings could not be read. No motion setting was authorized. Reset can "
                           "restore safe local defaults."));
  EXPECT_TRUE(shown(QStringLiteral("motion-settings-retry")));
  EXPECT_TRUE(shown(QStringLiteral("motion-settings-reset")));
  // Neither of the two failed loads may hand a profile to the station.
  EXPECT_TRUE(confirmed_.applied.empty());

  // A retry that loads hands the loaded profile to the station.
  QFile::remove(rig_.documentPath());
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-retry")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return !section_->isBusy(); }));
  EXPECT_EQ(controller_->state().phase, Phase::ready);
  // Exactly one entry, from this retry alone. With the document removed, the store loads the
  // defaults instead of failing, and those are what the station receives.
  ASSERT_EQ(confirmed_.applied.size(), 1U);
  EXPECT_EQ(confirmed_.applied[0], MotionDetectionProfile::defaults());
  EXPECT_FALSE(shown(QStringLiteral("motion-settings-retry")));
}

TEST_F(CameraMotionSettingsSectionTest, ResetAsksFirstAndHandsTheDefaultsToTheStation) {
  // Well-formed JSON, but an array where the store cannot find its profiles, so loading fails
  // while the store itself is available and Reset is offered.
  rig_.writeDocument("[]");
  show();
  ASSERT_TRUE(shown(QStringLiteral("motion-settings-reset")));
  // Kept byte for byte, so that even a rewrite of the file with equivalent content would show up
  // below.
  const QByteArray corrupt = rig_.document();

  // Kept with the button, then dismissed with Escape: nothing changes either way.
  for (const bool dismiss : {false, true}) {
    SCOPED_TRACE(dismiss ? "dismissed" : "kept");
    QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-reset")), Qt::LeftButton);
    QDialog *dialog = resetDialog();
    ASSERT_TRUE(dialog);
    // The section counts as busy from the moment it asks, not only once the reset runs, which
    // keeps Retry from starting a load behind the open dialog.
    EXPECT_TRUE(section_->isBusy());
    EXPECT_FALSE(named<QPushButton>(QStringLiteral("motion-settings-retry"))->isEnabled());
    for (const char *shownText :
         {"Reset motion settings?", "Keep settings", "Reset settings",
          "This removes both locally saved lens profiles and restores safe defaults. It does not start Camera Mode; "
          "session consent remains separate."}) {
      EXPECT_TRUE(testing::screenshotShowsText(dialog, QString::fromUtf8(shownText))) << shownText;
    }
    if (dismiss) {
      QTest::keyClick(dialog, Qt::Key_Escape);
    } else {
      QTest::mouseClick(namedIn<QPushButton>(dialog, QStringLiteral("cancel-motion-settings-reset")), Qt::LeftButton);
    }
    ASSERT_TRUE(testing::processUntil([&] { return !section_->isBusy(); }));
    EXPECT_EQ(controller_->state().phase, Phase::failure);
    EXPECT_EQ(rig_.document(), corrupt);
  }

  // From here on the station reports that it could not apply the profile, while storage still
  // works. The reset must therefore succeed and the message about the running session must appear
  // beside it.
  confirmed_.failToApply = true;
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-reset")), Qt::LeftButton);
  QDialog *dialog = resetDialog();
  ASSERT_TRUE(dialog);
  QTest::mouseClick(namedIn<QPushButton>(dialog, QStringLiteral("confirm-motion-settings-reset")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return !section_->isBusy(); }));
  EXPECT_EQ(controller_->state().phase, Phase::ready);
  // Resetting deletes the document instead of writing defaults into it; a missing file already
  // loads as defaults.
  EXPECT_FALSE(QFile::exists(rig_.documentPath()));
  EXPECT_EQ(text(QStringLiteral("motion-settings-status")),
            QStringLiteral("Motion settings were reset to safe local defaults. Camera Mode still requires separate "
                           "consent each session."));
  EXPECT_TRUE(testing::screenshotShowsText(
      &window_, QStringLiteral("Defaults were saved, but this Camera Mode session could not apply them. Restart Camera "
                               "Mode to use the reset profile.")));
  // Checks that the timer is running with the right interval, so the test need not wait for the
  // message to disappear.
  auto *timer = section_->findChild<QTimer *>();
  ASSERT_TRUE(timer);
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), CameraMotionSettingsSection::kTransientMessageMs);
}

TEST_F(CameraMotionSettingsSectionTest, CustomizeOpensTheEditorAndANewControllerIsLoaded) {
  show();
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-customize")), Qt::LeftButton);
  CameraMotionSettingsEditorHost *host = nullptr;
  // The editor is searched for under the window, not the section, and may appear only after some
  // events have been processed, so the lookup is repeated until it is visible.
  ASSERT_TRUE(testing::processUntil([&] {
    host = window_.findChild<CameraMotionSettingsEditorHost *>();
    return host && host->isVisible();
  }));
  EXPECT_EQ(host->objectName(), QStringLiteral("motion-settings-editor-sheet")) << "the window is 700 wide";
  EXPECT_EQ(controller_->state().phase, Phase::editing);
  EXPECT_FALSE(named<QPushButton>(QStringLiteral("motion-settings-customize"))->isEnabled());
  QTest::mouseClick(namedIn<QPushButton>(host, QStringLiteral("motion-settings-cancel")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return controller_->state().phase == Phase::ready; }));
  EXPECT_TRUE(named<QPushButton>(QStringLiteral("motion-settings-customize"))->isEnabled());

  auto other = rig_.makeController();
  // Both controllers share the rig's counter, so only the difference counts: handing over a new
  // controller must load it once, no more and no less.
  const int calls = rig_.loaderCalls;
  section_->setController(other.get());
  ASSERT_TRUE(testing::processUntil([&] { return other->state().phase == Phase::ready; }));
  EXPECT_EQ(rig_.loaderCalls, calls + 1);
  EXPECT_EQ(text(QStringLiteral("motion-settings-status")),
            QStringLiteral("Saved settings loaded for environment lens."));
  // The new controller is a local of this test and is destroyed before the fixture's window.
  // Deleting the section here keeps it from outliving the controller it points to.
  delete section_;
}

TEST_F(CameraMotionSettingsSectionTest, ASaveWithUnknownOutcomeLeavesOnlyRetryAndResetAfterTheEditorCloses) {
  show();
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-customize")), Qt::LeftButton);
  CameraMotionSettingsEditorHost *host = nullptr;
  ASSERT_TRUE(testing::processUntil([&] {
    host = window_.findChild<CameraMotionSettingsEditorHost *>();
    return host && host->isVisible();
  }));
  // Changes the consecutive hits from the default 2 to 6, so there is a real edit to save and a
  // value to tell apart at the end.
  testing::typeInto(namedIn<QLineEdit>(host, QStringLiteral("motion-hits-control-2-input")), QStringLiteral("6"), true);
  // Both faults are needed. With only the write failing, the controller could read the file again
  // and learn what is stored; with reads failing too, the outcome stays unknown. They are set
  // after the first load, which has to succeed for the editor to open.
  rig_.fileSystem().failWrites = true;
  rig_.fileSystem().failReads = true;
  QTest::mouseClick(namedIn<QPushButton>(host, QStringLiteral("motion-settings-save")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return controller_->state().phase == Phase::failure; }));
  // A second wait, because the controller can reach its failure phase before the editor has
  // finished its own save handling and shows the message.
  ASSERT_TRUE(testing::processUntil([&] { return !host->editor()->isSaving(); }));
  EXPECT_TRUE(testing::screenshotShowsText(
      host, QStringLiteral("The new motion settings could not be confirmed or re-read. The saved outcome is unknown; "
                           "retry loading before making more changes.")));
  // Resuming normally leads back to the draft, but here the click must leave the phase unchanged.
  QTest::mouseClick(namedIn<QPushButton>(host, QStringLiteral("motion-settings-resume-editing")), Qt::LeftButton);
  EXPECT_EQ(controller_->state().phase, Phase::failure) << "nothing confirmed to return to";
  QTest::mouseClick(namedIn<QPushButton>(host, QStringLiteral("motion-settings-cancel")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return !host || !host->isVisible(); }));
  EXPECT_FALSE(controller_->state().draft.has_value()) << "closing discards the draft";
  EXPECT_TRUE(shown(QStringLiteral("motion-settings-retry")));
  EXPECT_TRUE(shown(QStringLiteral("motion-settings-reset")));
  EXPECT_FALSE(named<QPushButton>(QStringLiteral("motion-settings-customize"))->isEnabled());

  // The disk works again before Retry, so the load shows what was really stored.
  rig_.fileSystem().failWrites = false;
  rig_.fileSystem().failReads = false;
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-retry")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return !section_->isBusy(); }));
  EXPECT_EQ(controller_->state().phase, Phase::ready);
  EXPECT_EQ(text(QStringLiteral("motion-settings-summary-sensitivity")), QStringLiteral("65% sensitivity"));
  // The simulated fault throws before the real file system is asked to write, so the 6 never
  // reached the disk and the default 2 is read back.
  EXPECT_EQ(controller_->state().confirmedProfile()->consecutiveHits(), 2) << "the failed write changed nothing";
}

}  // namespace
}  // namespace qf
