#include "presentation/live_view/durable_live_view_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace qf {
namespace {

void drawShield(QPainter &painter) {
  QPainterPath path;
  path.moveTo(12, 3);
  path.lineTo(20, 6);
  path.lineTo(20, 11);
  path.cubicTo(20, 16, 16.5, 19.5, 12, 21);
  path.cubicTo(7.5, 19.5, 4, 16, 4, 11);
  path.lineTo(4, 6);
  path.closeSubpath();
  painter.drawPath(path);
}

void drawLock(QPainter &painter, bool closed) {
  painter.drawRoundedRect(QRectF(5, 10, 14, 11), 2, 2);
  QPainterPath path;
  path.moveTo(8, 10);
  path.lineTo(8, 7);
  path.arcTo(QRectF(8, 3, 8, 8), 180, -180);
  if (closed) path.lineTo(16, 10);
  painter.drawPath(path);
}

void drawCross(QPainter &painter, QPointF centre, double half) {
  painter.drawLine(centre + QPointF(-half, -half), centre + QPointF(half, half));
  painter.drawLine(centre + QPointF(half, -half), centre + QPointF(-half, half));
}

// Draws the mark into a 24 x 24 design box.
void drawIcon(QPainter &painter, DurableLiveIcon icon) {
  QPainterPath path;
  switch (icon) {
    case DurableLiveIcon::hourglass:
      painter.drawLine(QPointF(6, 3), QPointF(18, 3));
      painter.drawLine(QPointF(6, 21), QPointF(18, 21));
      painter.drawPolyline(QPolygonF({{7, 3}, {7, 7}, {12, 12}, {7, 17}, {7, 21}}));
      painter.drawPolyline(QPolygonF({{17, 3}, {17, 7}, {12, 12}, {17, 17}, {17, 21}}));
      break;
    case DurableLiveIcon::verifiedShield:
      drawShield(painter);
      painter.drawPolyline(QPolygonF({{8.5, 12}, {11, 14.5}, {15.5, 9.5}}));
      break;
    case DurableLiveIcon::sync:
      painter.drawArc(QRectF(5, 5, 14, 14), 20 * 16, 140 * 16);
      painter.drawArc(QRectF(5, 5, 14, 14), 200 * 16, 140 * 16);
      painter.drawPolyline(QPolygonF({{4, 8}, {5.4, 11}, {8.5, 9.5}}));
      painter.drawPolyline(QPolygonF({{20, 16}, {18.6, 13}, {15.5, 14.5}}));
      break;
    case DurableLiveIcon::lockOpen: drawLock(painter, false); break;
    case DurableLiveIcon::lock: drawLock(painter, true); break;
    case DurableLiveIcon::cloudOff:
      path.moveTo(7, 18);
      path.cubicTo(3, 18, 3, 12, 7, 12);
      path.cubicTo(7, 7, 14, 5, 16, 10);
      path.cubicTo(21, 10, 21, 18, 17, 18);
      path.closeSubpath();
      painter.drawPath(path);
      painter.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case DurableLiveIcon::cancel:
      painter.drawEllipse(QPointF(12, 12), 9, 9);
      drawCross(painter, QPointF(12, 12), 3.5);
      break;
    case DurableLiveIcon::deleteMark:
      painter.drawLine(QPointF(4, 6), QPointF(20, 6));
      painter.drawPolyline(QPolygonF({{9, 6}, {9, 3.5}, {15, 3.5}, {15, 6}}));
      painter.drawPolyline(QPolygonF({{6, 6}, {7, 21}, {17, 21}, {18, 6}}));
      painter.drawLine(QPointF(10, 10), QPointF(10, 17));
      painter.drawLine(QPointF(14, 10), QPointF(14, 17));
      break;
    case DurableLiveIcon::videoCameraOff:
      painter.drawRoundedRect(QRectF(3, 7, 12, 10), 2, 2);
      painter.drawPolygon(QPolygonF({{15, 11}, {21, 7.5}, {21, 16.5}, {15, 13}}));
      painter.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case DurableLiveIcon::priority:
      painter.drawLine(QPointF(12, 4), QPointF(12, 15));
      painter.drawPoint(QPointF(12, 20));
      break;
    case DurableLiveIcon::badShield:
      drawShield(painter);
      drawCross(painter, QPointF(12, 11.5), 3);
      break;
    case DurableLiveIcon::error:
      painter.drawEllipse(QPointF(12, 12), 9, 9);
      painter.drawLine(QPointF(12, 7), QPointF(12, 13));
      painter.drawPoint(QPointF(12, 16.5));
      break;
    case DurableLiveIcon::check: painter.drawPolyline(QPolygonF({{5, 12.5}, {10, 17.5}, {19, 7}})); break;
    case DurableLiveIcon::block:
      painter.drawEllipse(QPointF(12, 12), 9, 9);
      painter.drawLine(QPointF(5.6, 5.6), QPointF(18.4, 18.4));
      break;
  }
}

void paintIcon(QPainter &painter, DurableLiveIcon icon, const QColor &color, const QRectF &box) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  painter.scale(box.width() / 24.0, box.height() / 24.0);
  painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  drawIcon(painter, icon);
  painter.restore();
}

}  // namespace

QIcon durableLiveIcon(DurableLiveIcon icon, const QColor &color, int size) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintIcon(painter, icon, color, QRectF(0, 0, size, size));
  painter.end();
  return QIcon(pixmap);
}

DurableLiveIconView::DurableLiveIconView(DurableLiveIcon icon, const QColor &color, int size, QWidget *parent)
    : QWidget(parent), icon_(icon), color_(color) {
  setFixedSize(size, size);
  setFocusPolicy(Qt::NoFocus);
}

void DurableLiveIconView::setIcon(DurableLiveIcon icon, const QColor &color) {
  icon_ = icon;
  color_ = color;
  update();
}

void DurableLiveIconView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  paintIcon(painter, icon_, color_, QRectF(rect()));
}

}  // namespace qf
