/*
 * Checks the view state behind the live picture: zoom, pan, quarter turns and low light, plus the
 * mapping from application state to visibility. Most tests drive one
 * LiveVideoPresentationController through gestures and read value() after each step, so the steps
 * build on one another and their order matters. The viewport has to be set first, since pan limits
 * and focal points are computed from its size. Signal spies tell real changes from calls that must
 * stay silent.
 */
#include "presentation/live_view/live_video_presentation.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Each colour channel becomes value * (255 - black) / 255 + black, rounded. For gentle, 150 gives
// 150 * 243 / 255 + 12 = 154.9, so 155; 0 gives 12 and 255 stays 255.
TEST(LiveVideoPresentationTest, LowLightMatrixLiftsBlackAndKeepsWhite) {
  const struct {
    ViewerLowLightLevel level;
    const char *label;
    int black;
    QRgb grey;  // (100, 150, 200) through the matrix
  } cases[] = {
      {ViewerLowLightLevel::off, "Off", 0, qRgb(100, 150, 200)},
      {ViewerLowLightLevel::gentle, "Gentle", 12, qRgb(107, 155, 203)},
      {ViewerLowLightLevel::balanced, "Balanced", 28, qRgb(117, 162, 206)},
      {ViewerLowLightLevel::strong, "Strong", 48, qRgb(129, 170, 210)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(viewerLowLightLabel(c.level), QString::fromLatin1(c.label));
    // The alpha of 77 must come through untouched while black is lifted.
    EXPECT_EQ(applyViewerLowLight(qRgba(0, 0, 0, 77), c.level), qRgba(c.black, c.black, c.black, 77)) << c.label;
    EXPECT_EQ(applyViewerLowLight(qRgb(255, 255, 255), c.level), qRgb(255, 255, 255)) << c.label;
    EXPECT_EQ(applyViewerLowLight(qRgb(100, 150, 200), c.level), c.grey) << c.label;
  }
  // The matrix is four rows of five, row by row: 0 and 12 are the red and blue gains, 9 is the
  // offset added to green, 18 the alpha gain. The gentle gain is 243 / 255 and the strong one 207
  // / 255.
  EXPECT_DOUBLE_EQ(viewerLowLightMatrix(ViewerLowLightLevel::gentle)[0], 0.9529411764705882);
  EXPECT_DOUBLE_EQ(viewerLowLightMatrix(ViewerLowLightLevel::strong)[12], 0.8117647058823529);
  EXPECT_EQ(viewerLowLightMatrix(ViewerLowLightLevel::balanced)[9], 28);
  EXPECT_EQ(viewerLowLightMatrix(ViewerLowLightLevel::strong)[18], 1);
}

TEST(LiveVideoPresentationTest, ZoomStaysWithinOneToFourAndPanInsideThePicture) {
  LiveVideoPresentationController controller;
  controller.setViewport({400, 300});
  controller.zoomAt({200, 150}, 5);
  EXPECT_DOUBLE_EQ(controller.value().scale, 4.0);
  controller.setTransform({10000, -10000}, 2);
  // The pan limit per axis is viewport * (scale - 1) / 2, here 400 / 2 and 300 / 2, so the
  // picture's edge never comes inside the view.
  EXPECT_EQ(controller.value().pan, QPointF(200, -150));
  controller.setTransform({-150, 40}, 2);
  EXPECT_EQ(controller.value().pan, QPointF(-150, 40));
  controller.zoomBy(-5);
  EXPECT_DOUBLE_EQ(controller.value().scale, 1.0);
  // At scale 1 the limit is zero, so zooming right out also recentres the picture.
  EXPECT_EQ(controller.value().pan, QPointF());

  // The picture point under the focal point stays under it.
  controller.zoomAt({300, 150}, 2);
  // The focal point lies 100 right of the centre (200, 150). Doubling the scale moves that picture
  // point to 200, so a pan of -100 brings it back under the pointer.
  EXPECT_EQ(controller.value().pan, QPointF(-100, 0));
  const QPointF picturePoint = (QPointF(300, 150) - QPointF(200, 150) - controller.value().pan) / 2;
  controller.zoomAt({300, 150}, 3);
  EXPECT_EQ((QPointF(300, 150) - QPointF(200, 150) - controller.value().pan) / 3, picturePoint);

  // A viewport with one empty side gives no pan on either axis, even where the other side alone
  // would allow it. In the last row the limits are 600 and 450, so -700 is cut and 449 is kept.
  const struct {
    QSizeF viewport;
    double scale;
    QPointF pan;
    QPointF clamped;
  } clamps[] = {
      {{400, 300}, 2, {250, -250}, {200, -150}}, {{400, 300}, 1, {50, 50}, {0, 0}},
      {{0, 300}, 3, {50, 50}, {0, 0}},           {{400, 0}, 3, {50, 50}, {0, 0}},
      {{400, 300}, 4, {-700, 449}, {-600, 449}},
  };
  for (const auto &c : clamps) EXPECT_EQ(clampLivePan(c.pan, c.viewport, c.scale), c.clamped);
}

TEST(LiveVideoPresentationTest, DoubleTapWheelRotateResetAndLowLightCycle) {
  LiveVideoPresentationController controller;
  QSignalSpy changes(&controller, &LiveVideoPresentationController::stateChanged);
  controller.setViewport({400, 300});
  controller.handleDoubleTap({100, 100});
  EXPECT_DOUBLE_EQ(controller.value().scale, 2.0);
  // The tap is (-100, -50) from the centre; at scale 2 the pan must be (100, 50) to hold that
  // point in place.
  EXPECT_EQ(controller.value().pan, QPointF(100, 50));

  controller.setLowLightLevel(ViewerLowLightLevel::strong);
  controller.rotate();
  EXPECT_EQ(controller.value().quarterTurns, 1);
  // Turning drops the pan but keeps the scale; four turns wrap round to 0.
  EXPECT_EQ(controller.value().pan, QPointF());
  EXPECT_DOUBLE_EQ(controller.value().scale, 2.0);
  controller.rotate();
  controller.rotate();
  controller.rotate();
  EXPECT_EQ(controller.value().quarterTurns, 0);

  controller.setTransform({}, 1.5);
  controller.handleDoubleTap({10, 10});  // above 1.01: back to the start, low light kept
  EXPECT_EQ(controller.value(), (LiveVideoPresentation{1.0, {}, 0, ViewerLowLightLevel::strong}));
  // A reset that does something also clears the viewport, so it has to be set again before further
  // pan or focal point checks.
  EXPECT_EQ(controller.viewport(), QSizeF(0, 0));
  controller.setViewport({400, 300});
  controller.reset(false);  // nothing to reset: the viewport stays
  EXPECT_EQ(controller.viewport(), QSizeF(400, 300));

  // Strong is the last level, so the cycle wraps to off.
  controller.cycleLowLightLevel();
  EXPECT_EQ(controller.value().lowLightLevel, ViewerLowLightLevel::off);

  controller.handleWheel(0, {200, 150});
  EXPECT_DOUBLE_EQ(controller.value().scale, 1.0);
  // A negative delta zooms in and a positive one zooms out; the way back is compared with a
  // tolerance because the scale may differ by floating-point rounding.
  controller.handleWheel(-120, {200, 150});
  EXPECT_DOUBLE_EQ(controller.value().scale, 1.2);
  controller.handleWheel(120, {200, 150});
  EXPECT_NEAR(controller.value().scale, 1.0, 1e-9);

  // A drag with factor 1 moves the picture with the pointer.
  controller.setTransform({}, 2);
  controller.handleScaleStart({200, 150});
  controller.handleScaleUpdate({230, 140}, 1.0);
  EXPECT_EQ(controller.value().pan, QPointF(30, -10));

  const int before = changes.count();
  controller.setTransform({30, -10}, 2.0005);  // below 0.001 with the same pan: no change
  EXPECT_EQ(changes.count(), before);

  // After dispose, zooming and even a forced reset neither change the value nor emit a signal,
  // though the last value can still be read.
  controller.dispose();
  controller.zoomBy(1);
  controller.reset(true);
  EXPECT_EQ(changes.count(), before);
  EXPECT_DOUBLE_EQ(controller.value().scale, 2.0);
}

TEST(LiveVideoPresentationTest, ShrinkingViewportClampsAtOnceAndAnnouncesOnceAfterTheFrame) {
  LiveVideoPresentationController controller;
  controller.setViewport({400, 300});
  // This pan is exactly the limit at scale 2, so any smaller viewport must cut it. The spy is
  // created afterwards to leave this change out of its count.
  controller.setTransform({200, 150}, 2);
  QSignalSpy changes(&controller, &LiveVideoPresentationController::stateChanged);
  controller.setViewport({200, 100});
  controller.setViewport({100, 50});
  // The limit for 100 x 50 at scale 2 is (50, 25). It holds at once, while the signal waits for
  // the event loop.
  EXPECT_EQ(controller.value().pan, QPointF(50, 25));
  EXPECT_EQ(changes.count(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes.count() > 0; }, 5000));
  // Gives a wrongly queued second signal time to arrive; both shrinks must share one announcement.
  QTest::qWait(20);
  EXPECT_EQ(changes.count(), 1);
}

TEST(LiveVideoPresentationTest, VisibilityOfEachApplicationState) {
  // Picture-in-picture only decides the result when the application is hidden or suspended; an
  // active or inactive application gives the same answer with or without it.
  const struct {
    Qt::ApplicationState state;
    bool pictureInPicture;
    LiveViewVisibility visibility;
  } cases[] = {
      {Qt::ApplicationActive, false, LiveViewVisibility::foreground},
      {Qt::ApplicationActive, true, LiveViewVisibility::foreground},
      {Qt::ApplicationInactive, false, LiveViewVisibility::visibleUnfocused},
      {Qt::ApplicationInactive, true, LiveViewVisibility::visibleUnfocused},
      {Qt::ApplicationHidden, false, LiveViewVisibility::hidden},
      {Qt::ApplicationSuspended, false, LiveViewVisibility::hidden},
      {Qt::ApplicationHidden, true, LiveViewVisibility::pictureInPicture},
      {Qt::ApplicationSuspended, true, LiveViewVisibility::pictureInPicture},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(classifyLiveViewVisibility(c.pictureInPicture, c.state), c.visibility) << c.state;
  }
}

}  // namespace
}  // namespace qf
