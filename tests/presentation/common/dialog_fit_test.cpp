// Dialogs open at the size their content needs within the window they open over: over windows of
// 360 x 720, 1,100 x 760 and 1,920 x 1,080, each stands wholly within its window (and the screen), no
// text of theirs is cut and none of their scroll areas has anything to scroll into view, unless the
// content is taller than the window allows (the dialog then stands at the window's height, or its own
// limit, and scrolls inside itself), at the default text size and at 1.25x text.
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/camera_station/camera_station_dialogs.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/settings/local_media_retention_section.h"
#include "presentation/watch/monitor_wall_camera_picker.h"
#include "support/applied_theme.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QStyle>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using testing::processUntil;

struct DialogCase {
  const char *name;
  const char *key;
  // Opens the dialog over `context` the way its flow does; the answer is not asked for.
  std::function<QCoro::Task<bool>(QWidget *context)> open;
  // Moves the open dialog on to the step checked, as a person does; none: the dialog as it opens.
  std::function<void(QDialog *dialog)> then = {};
};

QCoro::Task<bool> openBuilt(QDialog *dialog) { return confirmInDialog(dialog); }

// A cleanup review with every sentence it can hold.
MediaRetentionPreview fullCleanupPreview() {
  MediaRetentionPreview preview;
  preview.preferences.enabled = true;
  preview.itemsToDelete = 12;
  preview.bytesToDelete = 1'572'864;
  preview.itemsRemaining = 480;
  preview.bytesRemaining = 900'000'000;
  preview.protectedItems = 2;
  preview.protectedBytesExcluded = 2048;
  return preview;
}

// An owner's Space with `count` cameras, as the invitation dialog lists them.
AccountSpaceView spaceWithCameras(int count) {
  AccountSpaceViewFields fields;
  fields.accountId = QString(21, QLatin1Char('A')) + QLatin1Char('A');
  fields.spaceId = QString(21, QLatin1Char('D')) + QLatin1Char('A');
  fields.homeSpaceId = fields.spaceId;
  fields.spaceName = QStringLiteral("Lake house");
  fields.timeZone = QStringLiteral("UTC");
  fields.membershipRole = QStringLiteral("owner");
  fields.cameraSnapshotAtUtcMs = 1'700'000'000'000;
  for (int i = 0; i < count; ++i) {
    const QString name = i == 0 ? QStringLiteral("Porch camera")
                                : (i == 1 ? QStringLiteral("Garden gate") : QStringLiteral("Camera %1").arg(i));
    AccountSpaceCameraView camera;
    camera.id = QStringLiteral("cam%1").arg(i, 2, 10, QLatin1Char('0')) + QString(17, QLatin1Char('x'));
    camera.name = name;
    camera.cameraSnapshotAtUtcMs = fields.cameraSnapshotAtUtcMs;
    fields.cameras.push_back(camera);
  }
  return AccountSpaceView(std::move(fields));
}

// Five ready cameras for the monitor wall, one with a long name.
std::vector<WatchSpaceCamera> wallCameras() {
  std::vector<WatchSpaceCamera> cameras;
  for (const QString &name : {QStringLiteral("Porch camera"), QStringLiteral("Garden gate"),
                              QStringLiteral("Garage side entrance by the recycling bins"), QStringLiteral("Hall"),
                              QStringLiteral("Drive")}) {
    WatchSpaceCamera camera;
    camera.view.id = QStringLiteral("wall-") + QString::number(cameras.size());
    camera.view.name = name;
    camera.view.readiness = AccountSpaceCameraReadiness::ready;
    camera.view.viewerCapacity = 4;
    camera.view.availableViewerSlots = 3;
    camera.view.permissions = {QStringLiteral("live_view")};
    camera.permissions = camera.view.permissions;
    cameras.push_back(camera);
  }
  return cameras;
}

const DialogCase kDialogs[] = {
    {"Invite a household viewer", "household-invite-dialog",
     [](QWidget *context) { return openBuilt(new CreateInvitationDialog(nullptr, spaceWithCameras(2), context)); }},
    {"Invite a household viewer to one of 17 cameras", "household-invite-dialog",
     [](QWidget *context) { return openBuilt(new CreateInvitationDialog(nullptr, spaceWithCameras(17), context)); }},
    {"Invite a household viewer with a camera ticked", "household-invite-dialog",
     [](QWidget *context) { return openBuilt(new CreateInvitationDialog(nullptr, spaceWithCameras(3), context)); },
     [](QDialog *dialog) {
       dialog->findChild<QCheckBox *>(QStringLiteral("invite-camera-") + spaceWithCameras(3).cameras()[1].id)->click();
     }},
    {"Review invitation scope", "household-invite-dialog",
     [](QWidget *context) { return openBuilt(new CreateInvitationDialog(nullptr, spaceWithCameras(2), context)); },
     [](QDialog *dialog) {
       // Each choice builds the list again, so each control is looked up afresh.
       const AccountSpaceView space = spaceWithCameras(2);
       for (const AccountSpaceCameraView &camera : space.cameras()) {
         dialog->findChild<QCheckBox *>(QStringLiteral("invite-camera-") + camera.id)->click();
         dialog->findChild<QPushButton *>(QStringLiteral("invite-camera-talk-") + camera.id)->click();
       }
       dialog->findChild<QPushButton *>(QStringLiteral("review-invitation-scope"))->click();
     }},
    {"Join a shared Space", "household-join-dialog",
     [](QWidget *context) { return openBuilt(new JoinInvitationDialog(nullptr, {}, context)); }},
    {"Join a shared Space with a paste cut to the code's limit", "household-join-dialog",
     [](QWidget *context) { return openBuilt(new JoinInvitationDialog(nullptr, {}, context)); },
     [](QDialog *dialog) {
       dialog->findChild<QPlainTextEdit *>(QStringLiteral("household-invitation-code-entry"))
           ->setPlainText(QString(600, QLatin1Char('x')));
     }},
    {"Revoke member access?", "confirm-revoke-household-member-dialog",
     [](QWidget *context) {
       return openBuilt(membersConfirmation(
           QStringLiteral("Revoke member access?"),
           QStringLiteral("Grace \U0001F33B Ελένη-Марія (Account ID AAAAAAAAAAAAAAAAAAAAAA) will lose this Space’s "
                          "camera grants and active live sessions. Their account and other Spaces remain signed in."),
           QStringLiteral("Revoke access"), QStringLiteral("confirm-revoke-household-member"), context));
     }},
    {"Permanently delete account?", "permanent-account-deletion-dialog",
     [](QWidget *context) { return confirmPermanentAccountDeletion(context); }},
    {"Cancel saved camera recovery?", "abandon-durable-recovery-dialog",
     [](QWidget *context) { return openBuilt(abandonDurableRecoveryDialog(context)); }},
    {"Stop Camera Mode?", "stop-camera-mode-dialog",
     [](QWidget *context) { return openBuilt(cameraModeStopDialog(context)); }},
    {"Share encrypted motion clips", "encrypted-motion-clip-sharing-dialog",
     [](QWidget *context) { return openBuilt(confirmEncryptedMotionClipSharingDialog(context)); }},
    {"Repair the upload journal", "encrypted-motion-upload-journal-repair-dialog",
     [](QWidget *context) { return openBuilt(repairEncryptedMotionUploadJournalDialog(context)); }},
    {"Choose Monitor wall cameras", "monitor-wall-camera-picker",
     [](QWidget *context) { return openBuilt(new MonitorWallCameraPicker(wallCameras(), context)); }},
    {"Apply cleanup policy?", "retention-confirmation-dialog",
     [](QWidget *context) { return openBuilt(buildRetentionConfirmationDialog(fullCleanupPreview(), context)); }},
};

class DialogFitTest : public ::testing::TestWithParam<double> {};

const QSize kWindowSizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};

TEST_P(DialogFitTest, EveryDialogOpensWholeWithinItsWindow) {
  testing::AppliedTheme theme;
  testing::ScaledText scale(GetParam());
  QWidget window;
  window.show();
  const QRect screen = window.screen()->availableGeometry();
  for (const QSize windowSize : kWindowSizes) {
    window.resize(windowSize);
    processUntil([&] { return window.size() == windowSize; });
    for (const DialogCase &c : kDialogs) {
      SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(windowSize.width()) + "x" +
                   std::to_string(windowSize.height()));
      auto answering = c.open(&window);
      QDialog *dialog = nullptr;
      // The one open now: a dialog of the same key closed before may still await its deletion.
      ASSERT_TRUE(processUntil([&] {
        for (QDialog *open : window.findChildren<QDialog *>(QString::fromLatin1(c.key))) {
          if (open->isVisible()) dialog = open;
        }
        return dialog != nullptr;
      }));
      if (c.then) c.then(dialog);
      processUntil([] { return false; }, std::chrono::milliseconds(50));
      const QRect within = window.frameGeometry().intersected(screen);
      EXPECT_TRUE(within.contains(dialog->geometry()))
          << "the dialog stands at " << dialog->x() << "," << dialog->y() << " (" << dialog->width() << "x"
          << dialog->height() << "), its window at " << within.x() << "," << within.y() << " (" << within.width() << "x"
          << within.height() << ")";
      // A dialog may scroll only once it stands as tall as it may: its room's height, or its own limit.
      const bool atItsHeight = dialog->height() >= std::min(dialogRoom(dialog).height(), dialog->maximumHeight());
      for (QScrollArea *area : dialog->findChildren<QScrollArea *>()) {
        if (!atItsHeight) EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "content scrolled out of view";
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "content pushed out at the side";
      }
      const QStringList cut = testing::cutTexts(dialog);
      EXPECT_TRUE(cut.isEmpty()) << dialog->objectName().toStdString() << " at " << dialog->width() << "x"
                                 << dialog->height() << ": " << cut.join(QLatin1Char('\n')).toStdString();
      // Closed as a button closes it: some of these dialogs keep themselves open against Escape.
      dialog->done(QDialog::Rejected);
      EXPECT_FALSE(waitForTask(std::move(answering)));
    }
  }
}

// The invitation's optional permissions are chips whose state shows: a given one is filled and carries a
// check mark, one not given is an outlined chip without it, and a screen reader reads each as checked or
// not.
TEST(InvitationDialogChipsTest, TalkAndCameraControlShowWhetherTheyAreGiven) {
  testing::AppliedTheme theme;
  QWidget window;
  window.resize(1100, 760);
  window.show();
  const AccountSpaceView space = spaceWithCameras(2);
  auto *dialog = new CreateInvitationDialog(nullptr, space, &window);
  auto answering = confirmInDialog(dialog);
  ASSERT_TRUE(processUntil([&] { return dialog->isVisible(); }));
  const QString camera = space.cameras()[0].id;
  dialog->findChild<QCheckBox *>(QStringLiteral("invite-camera-") + camera)->click();
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  for (const QString &key : {QStringLiteral("invite-camera-talk-"), QStringLiteral("invite-camera-control-")}) {
    SCOPED_TRACE(key.toStdString());
    auto *chip = dialog->findChild<QPushButton *>(key + camera);
    ASSERT_NE(chip, nullptr);
    ASSERT_FALSE(chip->isChecked());
    EXPECT_TRUE(chip->icon().isNull()) << "a permission not given carries a mark";
    const QImage off = chip->grab().toImage();
    chip->click();
    ASSERT_TRUE(chip->isChecked());
    processUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(chip->icon().isNull()) << "a given permission carries no check mark";
    const QImage on = chip->grab().toImage();
    EXPECT_NE(on.pixelColor(on.width() / 2, 3), off.pixelColor(off.width() / 2, 3))
        << "given and not given are drawn alike";
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(chip);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->state().checkable);
    EXPECT_TRUE(read->state().checked);
  }
  dialog->done(QDialog::Rejected);
  EXPECT_FALSE(waitForTask(std::move(answering)));
}

INSTANTIATE_TEST_SUITE_P(TextScales, DialogFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
