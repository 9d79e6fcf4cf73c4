// The monitor wall as a person opens it, with two and with four cameras, in windows of 360 x 720,
// 1,100 x 760 and 1,920 x 1,080 at the default text size and at 1.25x: the header with its title,
// status pill, low-light control and end control, and every tile, show each text whole, keep every
// control inside the window, scroll nothing sideways and draw at their contrast; so does the header in
// its widest states, every tile live ("All live") with a low-light lift chosen, and ended.
#include "presentation/monitor_wall/multi_camera_monitor_screen.h"

#include "core/async/wait_for_task.h"
#include "presentation/common/status_pill.h"
#include "presentation/monitor_wall/monitor_wall_views.h"
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"
#include "scripted_monitor_sessions.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_contrast.h"
#include "support/text_fit.h"

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedGrant;
using testing::ScriptedWallLedger;

const QSize kWallFitSizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};

class MonitorWallFitTest : public ::testing::TestWithParam<double> {
 protected:
  void TearDown() override { close(); }

  void open(int count) {
    std::vector<AccountSpaceCameraView> cameras;
    const QString names[] = {QStringLiteral("Front porch"), QStringLiteral("Back garden gate"),
                             QStringLiteral("Garage"), QStringLiteral("Side path by the bins")};
    for (int index = 0; index < count; ++index) {
      cameras.push_back(testing::wallCamera(QStringLiteral("cam-%1").arg(index + 1), names[index]));
    }
    wall_ = std::make_unique<MultiCameraMonitorController>(
        cameras,
        [this](const QString &spaceId, const QString &cameraId) {
          return std::make_unique<DurableViewerSessionController>(
              testing::monitorSessionOptions(spaceId, cameraId),
              std::make_unique<testing::ScriptedGrantPort>(ScriptedGrant::held, ledger_));
        },
        QStringLiteral("space-1"));
    screen_ = std::make_unique<MultiCameraMonitorScreen>(wall_.get(), defaultMonitorWallVideoBuilder);
    screen_->show();
  }

  void close() {
    screen_.reset();
    if (wall_) {
      ledger_->hold.succeed();
      waitForTask(wall_->close());
      wall_->dispose();
      wall_.reset();
    }
    ledger_ = std::make_shared<ScriptedWallLedger>();
  }

  // What is cut, clipped, past the window or too faint, at every size; `header` forces the header into a
  // state after each resize (the screen's own state stands otherwise).
  QStringList faults(const QString &where, const std::function<void()> &header = {}) {
    QStringList findings;
    for (const QSize size : kWallFitSizes) {
      screen_->resize(size);
      testing::processUntil([&] { return screen_->size() == size; }, 2s);
      testing::processUntil([] { return false; }, 100ms);
      if (header) header();
      const QString at = QStringLiteral("%1 at %2x%3").arg(where).arg(size.width()).arg(size.height());
      if (screen_->size() != size) {
        findings << at + QStringLiteral(": the screen stays %1x%2").arg(screen_->width()).arg(screen_->height());
      }
      QStringList cut;
      testing::processUntil(
          [&] {
            testing::flushDeferredDeletes();
            cut = testing::cutTexts(screen_.get());
            return cut.isEmpty();
          },
          3s);
      for (const QString &finding : cut) findings << at + QStringLiteral(": ") + finding;
      for (const QString &finding : testing::lowContrastTextsThroughout(screen_.get())) {
        findings << at + QStringLiteral(": ") + finding;
      }
      // The header's controls are all within the window: the back, low-light and (wide) end controls.
      for (const char *key : {"monitor-wall-back", "monitor-wall-low-light", "monitor-wall-end"}) {
        auto *control = screen_->findChild<QPushButton *>(QLatin1String(key));
        if (!control || !control->isVisibleTo(screen_.get())) continue;
        const QRect placed(control->mapTo(screen_.get(), QPoint(0, 0)), control->size());
        if (!screen_->rect().contains(placed)) findings << at + QStringLiteral(": %1 past the window").arg(key);
      }
    }
    return findings;
  }

  // The header as every tile live would set it, with a lift chosen, keeping the screen's own layout.
  void allLive(ViewerLowLightLevel level) {
    detail::MonitorWallHeaderInputs inputs = screen_->header()->inputs();
    inputs.counts.connected = inputs.counts.total;
    inputs.counts.video = inputs.counts.total;
    inputs.lowLight = level;
    screen_->header()->setInputs(inputs);
  }

  std::shared_ptr<ScriptedWallLedger> ledger_ = std::make_shared<ScriptedWallLedger>();
  std::unique_ptr<MultiCameraMonitorController> wall_;
  std::unique_ptr<MultiCameraMonitorScreen> screen_;
};

TEST_P(MonitorWallFitTest, TwoAndFourCamerasFitEveryWindowWithTheHeaderInEachState) {
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  QStringList findings;
  for (const int count : {2, 4}) {
    open(count);
    const QString wall = QStringLiteral("%1 cameras").arg(count);
    findings << faults(wall + QStringLiteral(" opening"));
    findings << faults(wall + QStringLiteral(" all live, lifted"), [&] { allLive(ViewerLowLightLevel::balanced); });
    // Authorization fails for every tile (each keeps a saved attempt to review), and the wall ends:
    // the header says so and the tiles show their recovery rows.
    ledger_->hold.succeed();
    testing::processUntil([&] { return wall_->failedCount() == count; });
    findings << faults(wall + QStringLiteral(" failed"));
    waitForTask(wall_->close());
    findings << faults(wall + QStringLiteral(" ended"));
    close();
  }
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(TextScales, MonitorWallFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
