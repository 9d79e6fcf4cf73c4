// The Watch page and its monitor wall picker as a person sees them in windows of 360 x 720, 1,100 x 760
// and 1,920 x 1,080, at the default text size and at 1.25x: with saved recoveries pending for three
// cameras, the recovery card wraps its buttons onto rows and ellipsises a long name within its button,
// the page never scrolls sideways and every fixed text shows whole; the picker opens within its window
// at the width its content asks where the window allows, with its text across that width, and shows its
// disabled choice as disabled.
#include "presentation/watch/monitor_wall_camera_picker.h"
#include "presentation/watch/watch_screen.h"

#include "presentation/common/quillfence_theme.h"
#include "support/applied_theme.h"
#include "support/manual_clock.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

const QSize kWatchFitSizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};

WatchSpaceCamera fitCamera(const QString &id, const QString &name, const testing::ManualMonotonicClock &clock) {
  WatchSpaceCamera camera;
  camera.view.id = id;
  camera.view.name = name;
  camera.view.readiness = AccountSpaceCameraReadiness::ready;
  camera.view.viewerCapacity = 2;
  camera.view.availableViewerSlots = 1;
  camera.view.activeViewerCount = 1;
  camera.view.readyLeaseDuration = 10min;
  camera.view.readyLeaseObservedAt = clock.now();
  camera.view.permissions = {QStringLiteral("live_view")};
  camera.permissions = camera.view.permissions;
  camera.priorityCeiling = LiveViewerPriority::standard;
  return camera;
}

void settleWatchFit(QWidget &window, QSize size) {
  window.resize(size);
  testing::processUntil([&] { return window.size() == size; }, 2s);
  testing::processUntil([] { return false; }, 100ms);
}

class WatchScreenFitTest : public ::testing::TestWithParam<double> {
 protected:
  testing::ManualMonotonicClock clock{1000s};

  WatchScreenInputs inputs(std::vector<WatchSpaceCamera> cameras, QSet<QString> pending) {
    WatchScreenInputs in;
    in.spaceCameras = std::move(cameras);
    in.pendingRecoveryCameraIds = std::move(pending);
    in.monotonicClock = &clock;
    in.onOpenSpaceCamera = [](const WatchSpaceCamera &) {};
    in.onOpenViewerRecovery = [](const WatchSpaceCamera &) {};
    in.onOpenMonitorWall = [](const std::vector<AccountSpaceCameraView> &) {};
    return in;
  }

  // Shown in the application's colours.
  static void present(WatchScreen &page) {
    page.setPalette(QuillfenceTheme::dark().palette());
    page.setAutoFillBackground(true);
    page.show();
  }
};

TEST_P(WatchScreenFitTest, TheRecoveryCardWrapsAndTheFixedTextsShowWhole) {
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  const QString longName = QStringLiteral("Garage side entrance by the recycling bins and the old apple tree");
  std::vector<WatchSpaceCamera> cameras{fitCamera("porch", "Porch", clock), fitCamera("garden", "Garden gate", clock),
                                        fitCamera("garage", longName, clock), fitCamera("hall", "Hall", clock)};
  WatchScreen page(inputs(cameras, {"porch", "garden", "garage"}));
  present(page);
  for (const QSize size : kWatchFitSizes) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
    settleWatchFit(page, size);
    auto *scroll = page.findChild<QScrollArea *>(QString::fromLatin1(WatchScreen::kScrollKey));
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the page scrolls sideways";
    QWidget *card = page.findChild<QWidget *>(QStringLiteral("pending-viewer-recovery-card"));
    ASSERT_NE(card, nullptr);
    scroll->ensureWidgetVisible(card, 0, 0);
    QApplication::processEvents();
    QSet<const QWidget *> ellipsised;
    for (const char *id : {"porch", "garden", "garage"}) {
      auto *button = card->findChild<QPushButton *>(QStringLiteral("open-viewer-recovery-") + QLatin1String(id));
      ASSERT_NE(button, nullptr) << id;
      const QRect placed(button->mapTo(card, QPoint(0, 0)), button->size());
      EXPECT_TRUE(card->rect().contains(placed)) << id << " runs past its card";
      EXPECT_LE(button->width(), 360) << id;
      const WatchSpaceCamera &camera =
          *std::find_if(cameras.begin(), cameras.end(), [&](const WatchSpaceCamera &c) { return c.view.id == id; });
      EXPECT_EQ(button->toolTip(), camera.view.name) << id;
      if (button->text() != camera.view.name) {
        // Ellipsised, on one line, to the room it has.
        EXPECT_TRUE(button->text().endsWith(QChar(0x2026))) << button->text().toStdString();
        EXPECT_TRUE(camera.view.name.startsWith(button->text().chopped(1))) << button->text().toStdString();
        ellipsised.insert(button);
      }
    }
    QStringList cut;
    for (const QString &finding : testing::cutTexts(&page)) {
      bool intended = false;
      for (const QWidget *button : ellipsised) intended = intended || finding.contains(button->objectName());
      if (!intended) cut << finding;
    }
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  }
}

// A camera whose viewer slots are all taken, one that offers a priority opening and one that does not:
// each card says whole why it cannot simply be opened, in every window and at both text sizes.
TEST_P(WatchScreenFitTest, AFullCamerasCardSaysWholeWhyItCannotSimplyBeOpened) {
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  std::vector<WatchSpaceCamera> cameras{fitCamera("porch", "Porch camera", clock), fitCamera("yard", "Yard", clock)};
  for (WatchSpaceCamera &camera : cameras) {
    camera.view.availableViewerSlots = 0;
    camera.view.activeViewerCount = 2;
  }
  cameras[0].view.priorityPreemptionAvailable = true;
  WatchScreen page(inputs(cameras, {}));
  present(page);
  for (const QSize size : kWatchFitSizes) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
    settleWatchFit(page, size);
    auto *scroll = page.findChild<QScrollArea *>(QString::fromLatin1(WatchScreen::kScrollKey));
    for (const WatchSpaceCamera &camera : cameras) {
      const QString key = QStringLiteral("authorized-space-camera-blocked-") + camera.view.id;
      // Cards are built once in view: the card is brought into view, then its line is read.
      if (QWidget *card = page.findChild<QWidget *>(QStringLiteral("authorized-space-camera-") + camera.view.id)) {
        scroll->ensureWidgetVisible(card, 0, 0);
      } else {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
      }
      testing::processUntil([] { return false; }, 100ms);
      testing::flushDeferredDeletes();
      auto *reason = page.findChild<QLabel *>(key);
      ASSERT_NE(reason, nullptr) << camera.view.id.toStdString();
      EXPECT_EQ(reason->text().toStdString(), spaceCameraSlotReason(camera.view).toStdString());
    }
    const QStringList cut = testing::cutTexts(&page);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  }
}

TEST_P(WatchScreenFitTest, ThePickerOpensWithinItsWindowAtItsContentsWidthAndShowsItsDisabledChoice) {
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  std::vector<WatchSpaceCamera> cameras;
  for (const char *id : {"porch", "garden", "garage", "hall", "drive"}) {
    cameras.push_back(fitCamera(QString::fromLatin1(id), QStringLiteral("Camera ") + QLatin1String(id), clock));
  }
  for (const QSize size : kWatchFitSizes) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
    WatchScreen page(inputs(cameras, {}));
    page.setPalette(QuillfenceTheme::dark().palette());
    page.show();
    settleWatchFit(page, size);
    auto *choose = page.findChild<QPushButton *>(QStringLiteral("open-monitor-wall-picker"));
    ASSERT_NE(choose, nullptr);
    choose->click();
    MonitorWallCameraPicker *picker = nullptr;
    ASSERT_TRUE(testing::processUntil([&] {
      picker = page.findChild<MonitorWallCameraPicker *>(QStringLiteral("monitor-wall-camera-picker"));
      return picker && picker->isVisible();
    }));
    testing::processUntil([] { return false; }, 100ms);
    const QRect screen = page.screen()->availableGeometry();
    EXPECT_LE(picker->width(), screen.width());
    EXPECT_LE(picker->height(), screen.height());
    EXPECT_TRUE(page.frameGeometry().intersected(screen).contains(picker->geometry()))
        << "the picker (" << picker->width() << "x" << picker->height() << " at " << picker->x() << "," << picker->y()
        << ") stands past its window";
    // Its text runs across the dialog: no empty band beside the content.
    QWidget *content = picker->findChild<QScrollArea *>()->widget();
    const int contentRight = content->mapTo(picker, QPoint(content->width(), 0)).x();
    EXPECT_GE(contentRight, picker->width() - 24 - 20) << "dialog " << picker->width() << " wide";
    for (QScrollArea *area : picker->findChildren<QScrollArea *>()) {
      EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "content pushed out at the side";
    }
    const QStringList cut = testing::cutTexts(picker);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
    // Four start ticked; the fifth, disabled until one is cleared, looks disabled.
    auto *fifth = picker->findChild<QCheckBox *>(QStringLiteral("monitor-wall-camera-choice-drive"));
    ASSERT_NE(fifth, nullptr);
    ASSERT_FALSE(fifth->isEnabled());
    const QImage disabled = fifth->grab().toImage();
    picker->findChild<QCheckBox *>(QStringLiteral("monitor-wall-camera-choice-porch"))->setChecked(false);
    ASSERT_TRUE(fifth->isEnabled());
    EXPECT_NE(fifth->grab().toImage(), disabled) << "the disabled choice is drawn as the enabled one";
    picker->reject();
    testing::processUntil([&] { return !page.findChild<MonitorWallCameraPicker *>(); }, 2s);
  }
}

INSTANTIATE_TEST_SUITE_P(TextScales, WatchScreenFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
