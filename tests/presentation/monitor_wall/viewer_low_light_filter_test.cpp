// The low-light effect on a real widget rendered offscreen: colours go through the level's matrix
// while alpha stays as it was, so what the widget leaves transparent is not whitened.
#include "presentation/monitor_wall/viewer_low_light_filter.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Paints its left half opaque black, a white square on it, and leaves its right half untouched.
class HalfPaintedWidget final : public QWidget {
 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width() / 2, height()), Qt::black);
    painter.fillRect(QRect(0, 0, 4, 4), Qt::white);
  }
};

TEST(ViewerLowLightFilter, LiftsColoursAndLeavesTransparencyAlone) {
  struct Case {
    ViewerLowLightLevel level;
    QRgb black;
  };
  const Case cases[] = {{ViewerLowLightLevel::off, qRgba(0, 0, 0, 255)},
                        {ViewerLowLightLevel::gentle, qRgba(12, 12, 12, 255)},
                        {ViewerLowLightLevel::strong, qRgba(48, 48, 48, 255)}};
  for (const Case &c : cases) {
    HalfPaintedWidget widget;
    widget.resize(40, 20);
    widget.setGraphicsEffect(new ViewerLowLightFilter(c.level));
    widget.setAttribute(Qt::WA_TranslucentBackground);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    const QImage out = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const int level = static_cast<int>(c.level);
    EXPECT_EQ(out.pixel(10, 10), c.black) << level;
    EXPECT_EQ(out.pixel(1, 1), qRgba(255, 255, 255, 255)) << level;
    EXPECT_EQ(qAlpha(out.pixel(30, 10)), 0) << level;
  }
}

}  // namespace
}  // namespace qf
