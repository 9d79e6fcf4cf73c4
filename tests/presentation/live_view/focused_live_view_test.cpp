#include "presentation/live_view/focused_live_view.h"

#include "support/applied_theme.h"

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
    // Edge to edge: the 16:9 video fills the width, its top 20 rows below the window's top, with no
    // title bar pushing it down.
    for (const QPoint at : {QPoint(320, 240), QPoint(320, 22), QPoint(1, 200)})
      EXPECT_EQ(shot.pixel(at), qRgb(0, 200, 0)) << exit.name << " at " << at.x() << "," << at.y();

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
      focus->exitButton()->click();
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

  QTest::mouseClick(focus->findChild<QPushButton *>("paired-live-focus-exit"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return focus.isNull(); }, 10000));
  EXPECT_EQ(rig.presentation.value(), zoomed);

  // The host's resize is followed while the mode is open.
  QPointer<FocusedLiveView> again = rig.open();
  rig.host.resize(800, 500);
  QApplication::processEvents();
  EXPECT_EQ(again->geometry(), QRect(0, 0, 800, 500));
}

TEST(FocusedLiveViewTest, ExitIsARoundIconButtonAtTheTopRightThatTakesFocusAndDisablesOnLeaving) {
  FocusRig rig;
  QPointer<FocusedLiveView> focus = rig.open();
  EXPECT_EQ(focus->objectName(), QStringLiteral("paired-live-focus-mode"));
  EXPECT_EQ(focus->accessibleName(), QStringLiteral("Full-screen live view for Paired camera abcdefghij"));
  EXPECT_EQ(focus->surface()->objectName(), QStringLiteral("paired-live-focus-video-surface"));
  auto *exit = focus->findChild<QPushButton *>("paired-live-focus-exit");
  ASSERT_TRUE(exit);
  const struct {
    const char *what;
    QVariant shown;
    QVariant expected;
  } reads[] = {
      {"icon", exit->property("iconName"), QStringLiteral("fullscreen_exit")},
      {"text", exit->text(), QString()},
      {"tooltip", exit->toolTip(), QStringLiteral("Exit full-screen live view (Escape or F)")},
      {"accessible name", exit->accessibleName(), QStringLiteral("Exit full-screen live view")},
      {"size", exit->size(), QSize(48, 48)},
      {"place", exit->geometry().topLeft(), QPoint(640 - 12 - 48, 12)},
      {"focus", focus->window()->focusWidget() == exit, true},
      {"enabled", exit->isEnabled(), true},
  };
  for (const auto &read : reads) EXPECT_EQ(read.shown, read.expected) << read.what;
  // The button is round: the video shows in its square's corner (the video starts 20 rows down), and
  // it is dark inside the circle beside its icon.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fadedIn(focus); }, 10000));
  const QImage shot = rig.host.grab().toImage();
  EXPECT_EQ(shot.pixel(exit->geometry().topLeft() + QPoint(2, 10)), qRgb(0, 200, 0));
  EXPECT_LT(qGreen(shot.pixel(exit->geometry().topLeft() + QPoint(4, 24))), 100);

  // It follows the corner, and Escape on it leaves as well.
  rig.host.resize(800, 500);
  QApplication::processEvents();
  EXPECT_EQ(exit->geometry().topLeft(), QPoint(800 - 12 - 48, 12));
  QTest::keyClick(exit, Qt::Key_Escape);
  EXPECT_TRUE(focus->exitRequested());
  EXPECT_FALSE(exit->isEnabled());
}

// With the application's theme, whose buttons pad their labels, the exit is still the 48 px circle in
// the top right corner, whole on a window of any width.
TEST(FocusedLiveViewTest, WithTheApplicationThemeTheExitStaysACircleInTheCorner) {
  testing::AppliedTheme theme;
  FocusRig rig;
  QPointer<FocusedLiveView> focus = rig.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.window.isFullScreen(); }, 10000));
  for (const int width : {360, 1100, 1920}) {
    rig.host.resize(width, 400);
    QApplication::processEvents();
    QPushButton *exit = focus->exitButton();
    EXPECT_EQ(exit->geometry(), QRect(width - 12 - 48, 12, 48, 48)) << width;
  }
}

}  // namespace
}  // namespace qf
