/*
 * Paints a widget's picture through a lookup table made for the low-light level, or passes it on
 * unchanged when the level is off.
 */
#include "presentation/monitor_wall/viewer_low_light_filter.h"

#include <QImage>
#include <QPainter>

#include <array>

namespace qf {

ViewerLowLightFilter::ViewerLowLightFilter(ViewerLowLightLevel level, QObject *parent)
    : QGraphicsEffect(parent), level_(level) {}

void ViewerLowLightFilter::setLevel(ViewerLowLightLevel level) {
  if (level == level_) return;
  level_ = level;
  update();
}

void ViewerLowLightFilter::draw(QPainter *painter) {
  if (level_ == ViewerLowLightLevel::off) {
    drawSource(painter);
    return;
  }
  QPoint offset;
  const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset);
  if (source.isNull()) return;
  // The level's matrix on every colour channel, alpha untouched: a transparent pixel stays
  // transparent (drawing over white would turn it white).
  std::array<uchar, 256> lift{};
  // Each channel is lifted alone by the same rule, so grey inputs fill one table for all three.
  for (int value = 0; value < 256; ++value) {
    lift[value] = static_cast<uchar>(qRed(applyViewerLowLight(qRgba(value, value, value, 255), level_)));
  }
  // Format_ARGB32 is not premultiplied, so the lift acts on the true colour values.
  QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = line[x];
      line[x] = qRgba(lift[qRed(pixel)], lift[qGreen(pixel)], lift[qBlue(pixel)], qAlpha(pixel));
    }
  }
  painter->save();
  // The offset is already in device coordinates; keeping the painter's transform would apply it
  // twice.
  painter->setWorldTransform(QTransform());
  painter->drawImage(offset, image);
  painter->restore();
}

}  // namespace qf
