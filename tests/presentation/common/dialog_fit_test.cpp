// Dialogs open at the size their content needs within the screen: over a 1,100 x 760 window, none of
// their scroll areas has anything to scroll into view and no text of theirs is cut, at the default
// text size and at 1.25x text.
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/camera_station/camera_station_dialogs.h"
#include "presentation/common/dialog_step.h"
#include "presentation/settings/local_media_retention_section.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"

#include <QGuiApplication>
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

const DialogCase kDialogs[] = {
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
