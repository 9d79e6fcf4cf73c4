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
  // The mode covers its host; the window around it goes full screen meanwhile.
  QWidget window;
  QWidget host{&window};

  FocusRig() {
    window.resize(640, 400);
    host.resize(640, 400);
    window.show();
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

// On a desktop, full screen is the window's: it goes full screen while the mode is open and gets its
// own state back when the mode is left (or goes with its screen); a window already full screen stays so.
TEST(FocusedLiveViewTest, MakesTheWindowFullScreenAndGivesItsStateBack) {
  const struct {
    const char *name;
    Qt::WindowStates before;
    bool leaveByExit;
  } cases[] = {
      {"a normal window left by its exit button", Qt::WindowNoState, true},
      {"a maximized window left by its exit button", Qt::WindowMaximized, true},
      {"a normal window whose screen goes", Qt::WindowNoState, false},
      {"a window already full screen", Qt::WindowFullScreen, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LiveVideoPresentationController presentation;
    QWidget window;
    window.resize(800, 500);
    auto *host = new QWidget(&window);
    host->setGeometry(100, 0, 700, 500);
    window.setWindowState(c.before);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPointer<FocusedLiveView> focus = new FocusedLiveView(host, &presentation, QStringLiteral("Paired camera"));
    EXPECT_TRUE(window.isFullScreen());
    EXPECT_TRUE(window.windowState() & Qt::WindowFullScreen);
    if (c.leaveByExit) {
      focus->findChild<QPushButton *>(QStringLiteral("live-focus-exit"))->click();
      ASSERT_TRUE(QTest::qWaitFor([&] { return focus.isNull(); }, 10000));
    } else {
      delete focus.data();
    }
    EXPECT_EQ(window.windowState(), c.before);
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
