#include "presentation/monitor_wall/viewer_low_light_filter.h"

#include <QPainter>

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
  painter->save();
  painter->setWorldTransform(QTransform());
  const QRect area(offset, source.size() / source.devicePixelRatio());
  painter->fillRect(area, Qt::white);
  painter->setOpacity(viewerLowLightFactor(level_));
  painter->drawPixmap(offset, source);
  painter->restore();
}

}  // namespace qf
