#include "presentation/live_view/live_video_surface.h"

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace qf {
namespace {

// A 16:9 frame: left half red, right half blue, with a black and a white band along the bottom.
QImage surfaceTestFrame() {
  QImage frame(320, 180, QImage::Format_RGB32);
  QPainter painter(&frame);
  painter.fillRect(0, 0, 160, 140, QColor(255, 0, 0));
  painter.fillRect(160, 0, 160, 140, QColor(0, 0, 255));
  painter.fillRect(0, 140, 160, 40, Qt::black);
  painter.fillRect(160, 140, 160, 40, Qt::white);
  return frame;
}

bool nearColour(QRgb pixel, QRgb expected, int tolerance = 3) {
  return qAbs(qRed(pixel) - qRed(expected)) <= tolerance && qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance &&
         qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

// Every pixel of the surface's own screenshot has this colour.
bool surfaceAllOf(LiveVideoSurface &surface, QRgb colour) {
  const QImage shot = surface.grab().toImage();
  for (int y = 0; y < shot.height(); y += 4) {
    for (int x = 0; x < shot.width(); x += 4) {
      if (!nearColour(shot.pixel(x, y), colour)) return false;
    }
  }
  return true;
}

void wheel(QWidget *widget, QPoint at, int deltaY) {
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, deltaY), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

struct SurfaceRig {
  LiveVideoPresentationController presentation;
  QWidget window;
  LiveVideoSurface *surface;

  SurfaceRig() : surface(new LiveVideoSurface(&presentation, &window)) {
    window.resize(320, 180);
    surface->setGeometry(0, 0, 320, 180);
    surface->setFrame(surfaceTestFrame());
    surface->setInteractive(true);
    window.show();
    QApplication::processEvents();
  }
};

TEST(LiveVideoSurfaceTest, DrawsTheFrameThroughTheLowLightFilter) {
  SurfaceRig rig;
  const struct {
    ViewerLowLightLevel level;
    QRgb black;
    QRgb red;
  } cases[] = {
      {ViewerLowLightLevel::off, qRgb(0, 0, 0), qRgb(255, 0, 0)},
      {ViewerLowLightLevel::gentle, qRgb(12, 12, 12), qRgb(255, 12, 12)},
      {ViewerLowLightLevel::balanced, qRgb(28, 28, 28), qRgb(255, 28, 28)},
      {ViewerLowLightLevel::strong, qRgb(48, 48, 48), qRgb(255, 48, 48)},
  };
  for (const auto &c : cases) {
    rig.presentation.setLowLightLevel(c.level);
    const QImage shot = rig.surface->grab().toImage();
    EXPECT_TRUE(nearColour(shot.pixel(40, 160), c.black)) << viewerLowLightLabel(c.level).toStdString();
    EXPECT_TRUE(nearColour(shot.pixel(280, 160), qRgb(255, 255, 255))) << viewerLowLightLabel(c.level).toStdString();
    EXPECT_TRUE(nearColour(shot.pixel(40, 40), c.red)) << viewerLowLightLabel(c.level).toStdString();
  }
}

TEST(LiveVideoSurfaceTest, WheelAndDragKeepZoomAndPanClamped) {
  SurfaceRig rig;
  for (int i = 0; i < 20; ++i) wheel(rig.surface, {160, 70}, 120);
  EXPECT_DOUBLE_EQ(rig.presentation.value().scale, 4.0);
  for (int i = 0; i < 20; ++i) wheel(rig.surface, {160, 70}, -120);
  EXPECT_DOUBLE_EQ(rig.presentation.value().scale, 1.0);
  EXPECT_EQ(rig.presentation.value().pan, QPointF());

  // At twice the size, a long drag to the right stops where the picture's left edge meets the
  // surface's: only the frame's red left half is then in view.
  rig.surface->setFocus();
  QTest::keyClick(rig.surface, Qt::Key_Plus);
  QTest::keyClick(rig.surface, Qt::Key_Plus);
  EXPECT_DOUBLE_EQ(rig.presentation.value().scale, 2.0);
  QTest::mousePress(rig.surface, Qt::LeftButton, {}, {20, 20});
  QMouseEvent move(QEvent::MouseMove, QPointF(310, 170), rig.surface->mapToGlobal(QPointF(310, 170)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(rig.surface, &move);
  QTest::mouseRelease(rig.surface, Qt::LeftButton, {}, {310, 170});
  EXPECT_EQ(rig.presentation.value().pan, QPointF(160, 90));
  const QImage shot = rig.surface->grab().toImage();
  EXPECT_TRUE(nearColour(shot.pixel(2, 2), qRgb(255, 0, 0)));
  EXPECT_TRUE(nearColour(shot.pixel(300, 100), qRgb(255, 0, 0)));

  // The arrows move by steps within the same bounds.
  for (int i = 0; i < 20; ++i) QTest::keyClick(rig.surface, Qt::Key_Right);
  EXPECT_EQ(rig.presentation.value().pan, QPointF(-160, 90));
  EXPECT_TRUE(nearColour(rig.surface->grab().toImage().pixel(300, 10), qRgb(0, 0, 255)));

  // A double click at this zoom goes back to the whole picture.
  QTest::mouseDClick(rig.surface, Qt::LeftButton, {}, {100, 100});
  EXPECT_EQ(rig.presentation.value(), LiveVideoPresentation{});
  // A double click at the start zooms twice around the pointer.
  QTest::mouseDClick(rig.surface, Qt::LeftButton, {}, {80, 45});
  EXPECT_DOUBLE_EQ(rig.presentation.value().scale, 2.0);
  EXPECT_EQ(rig.presentation.value().pan, QPointF(80, 45));
  // The pointer's picture point stays put: the surface now shows picture columns 40 to 200 of 320.
  const QImage zoomed = rig.surface->grab().toImage();
  EXPECT_TRUE(nearColour(zoomed.pixel(80, 45), qRgb(255, 0, 0)));
  EXPECT_TRUE(nearColour(zoomed.pixel(230, 45), qRgb(255, 0, 0)));  // picture column 155
  EXPECT_TRUE(nearColour(zoomed.pixel(250, 45), qRgb(0, 0, 255)));  // picture column 165
}

TEST(LiveVideoSurfaceTest, RotationAndKeysFollowOnlyWhileInteractive) {
  SurfaceRig rig;
  rig.surface->setFocus();
  QTest::keyClick(rig.surface, Qt::Key_R);
  EXPECT_EQ(rig.presentation.value().quarterTurns, 1);
  // A quarter turn clockwise puts the frame's left (red) half on top, fitted to the height.
  const QImage shot = rig.surface->grab().toImage();
  EXPECT_TRUE(nearColour(shot.pixel(10, 90), qRgb(0, 0, 0)));  // beside the narrower picture
  EXPECT_TRUE(nearColour(shot.pixel(170, 20), qRgb(255, 0, 0)));
  EXPECT_TRUE(nearColour(shot.pixel(170, 160), qRgb(0, 0, 255)));
  QTest::keyClick(rig.surface, Qt::Key_L);
  EXPECT_EQ(rig.presentation.value().lowLightLevel, ViewerLowLightLevel::gentle);
  QTest::keyClick(rig.surface, Qt::Key_0);
  EXPECT_EQ(rig.presentation.value().quarterTurns, 0);
  EXPECT_EQ(rig.presentation.value().lowLightLevel, ViewerLowLightLevel::gentle);

  rig.surface->setInteractive(false);
  const LiveVideoPresentation before = rig.presentation.value();
  QTest::keyClick(rig.surface, Qt::Key_Plus);
  QTest::keyClick(rig.surface, Qt::Key_R);
  wheel(rig.surface, {160, 90}, 120);
  QTest::mouseDClick(rig.surface, Qt::LeftButton, {}, {80, 45});
  EXPECT_EQ(rig.presentation.value(), before);

  rig.surface->setFrame(QImage());
  EXPECT_TRUE(surfaceAllOf(*rig.surface, qRgb(0, 0, 0)));
}

}  // namespace
}  // namespace qf
