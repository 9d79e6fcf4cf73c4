// The test camera's frame numbers: a number drawn into a picture reads back from the picture itself,
// from the picture scaled into part of a larger one as a screen shows it, and from it after a lossy
// round trip; a picture without the strip has no number.
#include "webrtc/engine/gst_frame_number_strip.h"

#include "support/frame_number_strip.h"

#include <QBuffer>
#include <QPainter>

#include <gtest/gtest.h>

namespace qf::gst {
namespace {

// A black picture with a white ball in its upper part and `number` in its strip.
QImage numberedPicture(int width, int height, quint32 number) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(Qt::black);
  QPainter(&picture).fillRect(QRect(width / 3, height / 4, width / 16, width / 16), Qt::white);
  drawFrameNumberStrip(picture.bits(), width, height, picture.bytesPerLine(), number);
  return picture;
}

TEST(GstFrameNumberStrip, ANumberReadsBackWhereverThePictureIsShown) {
  for (const quint32 number : {0U, 1U, 2U, 0x5555U, 0xAAAAU, 0xFFFFU, 0x10003U}) {
    SCOPED_TRACE(number);
    const QImage picture = numberedPicture(640, 480, number);
    EXPECT_EQ(qf::testing::frameNumberIn(picture), number & 0xFFFFU);

    // Fitted into a wider window at an offset, with a caption over its last rows, as a live view draws it.
    QImage window(1100, 760, QImage::Format_RGB32);
    window.fill(QColor(0x10, 0x14, 0x1A));
    const QRectF shown(137.5, 40.25, 853.3, 640);
    QPainter painter(&window);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(shown, picture);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(shown.left() + 16, shown.bottom() - 40, 300, 30), QStringLiteral("Porch camera"));
    painter.end();
    EXPECT_EQ(qf::testing::frameNumberIn(window, shown), number & 0xFFFFU);

    // Through a lossy encoding at a smaller size.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.scaled(320, 240, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(&buffer, "JPG", 30));
    EXPECT_EQ(qf::testing::frameNumberIn(QImage::fromData(jpeg, "JPG")), number & 0xFFFFU);
  }
}

TEST(GstFrameNumberStrip, APictureWithoutTheStripHasNoNumber) {
  QImage black(640, 480, QImage::Format_RGB32);
  black.fill(Qt::black);
  EXPECT_EQ(qf::testing::frameNumberIn(black), std::nullopt);
  // Its strip left out.
  const QImage picture = numberedPicture(640, 480, 7);
  EXPECT_EQ(qf::testing::frameNumberIn(picture.copy(0, 0, 640, 320)), std::nullopt);
  // Too small a picture to carry a strip is left as it is.
  QImage tiny(8, 4, QImage::Format_RGB32);
  tiny.fill(Qt::black);
  drawFrameNumberStrip(tiny.bits(), 8, 4, tiny.bytesPerLine(), 0xFFFF);
  EXPECT_EQ(tiny.pixel(0, 3), QColor(Qt::black).rgb());
}

TEST(GstFrameNumberStrip, TheStripLeavesThePictureAboveItAndBlackensBelowIt) {
  const QImage picture = numberedPicture(640, 480, 0xFFFF);
  const FrameNumberStripRows rows = frameNumberStripRows(480);
  EXPECT_EQ(rows.top, 360);
  EXPECT_EQ(rows.bottom, 420);
  EXPECT_EQ(qGray(picture.pixel(640 / 3 + 5, 480 / 4 + 5)), 255) << "the ball above the strip";
  EXPECT_EQ(qGray(picture.pixel(320, rows.top + 10)), kFrameNumberStripLit);
  EXPECT_EQ(qGray(picture.pixel(320, rows.bottom + 10)), 0);
  EXPECT_LT(qGray(picture.pixel(320, rows.top + 10)), 128) << "darker than the ball";
}

}  // namespace
}  // namespace qf::gst
