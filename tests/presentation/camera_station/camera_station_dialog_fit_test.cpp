// Camera Mode's own questions, "Start rolling history?", "Name this camera" and "Remove this camera's
// Space enrollment?", and the motion section's "Reset motion settings?" open within the screen's
// available area over windows of 360 x 720, 1,100 x 760 and 1,920 x 1,080, at the default text size and
// at 1.25x text: every text whole and legible, nothing pushed out at a side, and only a dialog that
// stands at the screen's height scrolls.
#include "presentation/camera_station/camera_station_dialogs.h"
#include "presentation/motion_settings/camera_motion_settings_section.h"
#include "support/applied_theme.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_contrast.h"
#include "support/text_fit.h"

#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using testing::processUntil;

template <typename Answer>
QCoro::Task<bool> answered(DialogQuestion<Answer> question) {
  const std::optional<Answer> answer = co_await askInDialog(std::move(question));
  co_return answer.has_value();
}

struct StationDialogCase {
  const char *name;
  const char *key;
  // Opens the dialog over `context` the way its flow does.
  std::function<QCoro::Task<bool>(QWidget *context)> open;
};

const StationDialogCase kStationDialogs[] = {
    {"Start rolling history?", "continuous-recording-window-dialog",
     [](QWidget *context) {
       return answered(continuousRecordingWindowQuestion(context, CameraContinuousRecordingWindow::sixtyMinutes));
     }},
    {"Name this camera", "enrollment-camera-name-dialog",
     [](QWidget *context) { return answered(enrollmentCameraNameQuestion(context)); }},
    {"Remove this camera's Space enrollment?", "clear-ended-camera-enrollment-dialog",
     [](QWidget *context) { return confirmInDialog(clearEndedCameraEnrollmentDialog(context)); }},
    {"Reset motion settings?", "motion-settings-reset-dialog",
     [](QWidget *context) { return confirmInDialog(cameraMotionSettingsResetDialog(context)); }},
};

// How `dialog` does not fit `screen`: beyond it, pushed out at a side, or scrolling with room to grow.
QStringList misfits(QDialog *dialog, const QRect &screen) {
  QStringList found;
  if (dialog->width() > screen.width() || dialog->height() > screen.height()) {
    found << QStringLiteral("%1x%2 beyond the screen's %3x%4")
                 .arg(dialog->width())
                 .arg(dialog->height())
                 .arg(screen.width())
                 .arg(screen.height());
  }
  for (QScrollArea *area : dialog->findChildren<QScrollArea *>()) {
    if (area->horizontalScrollBar()->maximum() > 0) found << QStringLiteral("content pushed out at the side");
    if (area->verticalScrollBar()->maximum() > 0 && dialog->height() < screen.height() / 2) {
      found << QStringLiteral("scrolls at a height of %1 though the screen has room").arg(dialog->height());
    }
  }
  return found + testing::cutTexts(dialog) + testing::lowContrastTexts(dialog);
}

class CameraStationDialogFitTest : public ::testing::TestWithParam<double> {};

TEST_P(CameraStationDialogFitTest, EveryQuestionOpensWholeWithinTheScreen) {
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  QStringList findings;
  for (const QSize size : {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)}) {
    QWidget window;
    window.resize(size);
    window.show();
    const QRect screen = window.screen()->availableGeometry();
    for (const StationDialogCase &c : kStationDialogs) {
      auto answering = c.open(&window);
      QDialog *dialog = nullptr;
      ASSERT_TRUE(processUntil([&] {
        dialog = window.findChild<QDialog *>(QString::fromLatin1(c.key));
        return dialog && dialog->isVisible();
      })) << c.name;
      processUntil([] { return false; }, std::chrono::milliseconds(50));
      for (const QString &finding : misfits(dialog, screen)) {
        findings << QStringLiteral("%1 over %2x%3: %4")
                        .arg(QString::fromUtf8(c.name))
                        .arg(size.width())
                        .arg(size.height())
                        .arg(finding);
      }
      dialog->done(QDialog::Rejected);
      EXPECT_FALSE(waitForTask(std::move(answering)));
    }
  }
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(TextScales, CameraStationDialogFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
