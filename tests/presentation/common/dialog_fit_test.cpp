// Dialogs open at the size their content needs within the screen: over a 1,100 x 760 window, none of
// their scroll areas has anything to scroll into view and no text of theirs is cut, at the default
// text size and at 1.25x text.
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/camera_station/camera_station_dialogs.h"
#include "presentation/common/dialog_step.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/settings/local_media_retention_section.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"

#include <QCheckBox>
#include <QGuiApplication>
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

// An owner's Space with two cameras, as the invitation dialog lists them.
AccountSpaceView spaceWithTwoCameras() {
  AccountSpaceViewFields fields;
  fields.accountId = QString(21, QLatin1Char('A')) + QLatin1Char('A');
  fields.spaceId = QString(21, QLatin1Char('D')) + QLatin1Char('A');
  fields.homeSpaceId = fields.spaceId;
  fields.spaceName = QStringLiteral("Lake house");
  fields.timeZone = QStringLiteral("UTC");
  fields.membershipRole = QStringLiteral("owner");
  fields.cameraSnapshotAtUtcMs = 1'700'000'000'000;
  for (const char *name : {"Porch camera", "Garden gate"}) {
    AccountSpaceCameraView camera;
    camera.id = QString::fromLatin1(name).left(4).toLower() + QString(18, QLatin1Char('x'));
    camera.name = QString::fromLatin1(name);
    camera.cameraSnapshotAtUtcMs = fields.cameraSnapshotAtUtcMs;
    fields.cameras.push_back(camera);
  }
  return AccountSpaceView(std::move(fields));
}

const DialogCase kDialogs[] = {
    {"Invite a household viewer", "household-invite-dialog",
     [](QWidget *context) { return openBuilt(new CreateInvitationDialog(nullptr, spaceWithTwoCameras(), context)); }},
    {"Review invitation scope", "household-invite-dialog",
     [](QWidget *context) { return openBuilt(new CreateInvitationDialog(nullptr, spaceWithTwoCameras(), context)); },
     [](QDialog *dialog) {
       // Each choice builds the list again, so each control is looked up afresh.
       const AccountSpaceView space = spaceWithTwoCameras();
       for (const AccountSpaceCameraView &camera : space.cameras()) {
         dialog->findChild<QCheckBox *>(QStringLiteral("invite-camera-") + camera.id)->click();
         dialog->findChild<QPushButton *>(QStringLiteral("invite-camera-talk-") + camera.id)->click();
       }
       dialog->findChild<QPushButton *>(QStringLiteral("review-invitation-scope"))->click();
     }},
    {"Join a shared Space", "household-join-dialog",
     [](QWidget *context) { return openBuilt(new JoinInvitationDialog(nullptr, {}, context)); }},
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
    {"Apply cleanup policy?", "retention-confirmation-dialog",
     [](QWidget *context) { return openBuilt(buildRetentionConfirmationDialog(fullCleanupPreview(), context)); }},
};

class DialogFitTest : public ::testing::TestWithParam<double> {};

TEST_P(DialogFitTest, EveryDialogOpensWholeWithinTheScreen) {
  testing::ScaledText scale(GetParam());
  QWidget window;
  window.resize(1100, 760);
  window.show();
  const QRect screen = window.screen()->availableGeometry();
  for (const DialogCase &c : kDialogs) {
    SCOPED_TRACE(c.name);
    auto answering = c.open(&window);
    QDialog *dialog = nullptr;
    ASSERT_TRUE(processUntil([&] {
      dialog = window.findChild<QDialog *>(QString::fromLatin1(c.key));
      return dialog && dialog->isVisible();
    }));
    if (c.then) c.then(dialog);
    processUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_LE(dialog->width(), screen.width());
    EXPECT_LE(dialog->height(), screen.height());
    for (QScrollArea *area : dialog->findChildren<QScrollArea *>()) {
      EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "content scrolled out of view";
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

INSTANTIATE_TEST_SUITE_P(TextScales, DialogFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
