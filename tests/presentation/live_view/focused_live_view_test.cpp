#include "presentation/live_view/focused_live_view.h"

#include "support/screen_text.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

QImage focusTestFrame() {
  QImage frame(320, 180, QImage::Format_RGB32);
  frame.fill(QColor(0, 200, 0));
  return frame;
}

struct FocusRig {
  LiveVideoPresentationController presentation;
  QWidget host;

  FocusRig() {
    host.resize(640, 400);
    host.show();
    QApplication::processEvents();
  }

  FocusedLiveView *open() {
    auto *focus = new FocusedLiveView(&host, &presentation, QStringLiteral("Paired camera abcdefghij"));
    focus->surface()->setFrame(focusTestFrame());
    focus->surface()->setInteractive(true);
    return focus;
  }
};

bool fadedIn(FocusedLiveView *focus) {
  auto *effect = qobject_cast<QGraphicsOpacityEffect *>(focus->graphicsEffect());
  return effect && effect->opacity() >= 1.0;
}

TEST(FocusedLiveViewTest, CoversTheHostWithTheVideoAndLeavesOnEscapeOrF) {
  const struct {
    Qt::Key key;
    const char *name;
  } exits[] = {{Qt::Key_Escape, "Escape"}, {Qt::Key_F, "F"}};
  for (const auto &exit : exits) {
    FocusRig rig;
    QPointer<FocusedLiveView> focus = rig.open();
    EXPECT_EQ(focus->geometry(), rig.host.rect());
    EXPECT_TRUE(QTest::qWaitFor([&] { return fadedIn(focus); }, 10000)) << exit.name;
    const QImage shot = rig.host.grab().toImage();
    EXPECT_EQ(shot.pixel(320, 240), qRgb(0, 200, 0)) << exit.name;
    EXPECT_TRUE(testing::screenshotShowsText(&rig.host, QStringLiteral("Paired camera abcdefghij"), shot));

    // With a shortcut modifier held the keys belong to someone else.
    QTest::keyClick(focus->surface(), exit.key, Qt::ControlModifier);
    QTest::keyClick(focus->surface(), exit.key, Qt::AltModifier);
    EXPECT_FALSE(focus->exitRequested()) << exit.name;

    QSignalSpy exited(focus.data(), &FocusedLiveView::exited);
    QTest::keyClick(focus->surface(), exit.key);
    QTest::keyClick(focus->surface(), exit.key);  // a second request changes nothing
    EXPECT_TRUE(focus->exitRequested());
    EXPECT_TRUE(QTest::qWaitFor([&] { return focus.isNull(); }, 10000)) << exit.name;
    EXPECT_EQ(exited.count(), 1) << exit.name;
  }
}

TEST(FocusedLiveViewTest, SharesZoomPanAndLowLightWithTheLiveView) {
  FocusRig rig;
  rig.presentation.setLowLightLevel(ViewerLowLightLevel::balanced);
  QPointer<FocusedLiveView> focus = rig.open();
  QTest::keyClick(focus->surface(), Qt::Key_Plus);
  QTest::keyClick(focus->surface(), Qt::Key_Left);
  const LiveVideoPresentation zoomed = rig.presentation.value();
  EXPECT_DOUBLE_EQ(zoomed.scale, 1.5);
  EXPECT_EQ(zoomed.lowLightLevel, ViewerLowLightLevel::balanced);
  EXPECT_GT(zoomed.pan.x(), 0);

  EXPECT_EQ(focus->findChild<QPushButton *>("live-focus-exit")->property("iconName").toString(),
            QStringLiteral("fullscreen_exit"));
  QTest::mouseClick(focus->findChild<QPushButton *>("live-focus-exit"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return focus.isNull(); }, 10000));
  EXPECT_EQ(rig.presentation.value(), zoomed);

  // The host's resize is followed while the mode is open.
  QPointer<FocusedLiveView> again = rig.open();
  rig.host.resize(800, 500);
  QApplication::processEvents();
  EXPECT_EQ(again->geometry(), QRect(0, 0, 800, 500));
}

}  // namespace
}  // namespace qf
