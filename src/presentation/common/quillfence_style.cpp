/*
 * Takes over the drawing of check box and radio button indicators and leaves other primitives to
 * the Fusion base style. drawPrimitive() hands the option to one of two painting functions, which
 * read its state flags, choose theme colours and restore the painter's state when done.
 * pixelMetric() reports the same fixed size that caps the drawn square, so the room a layout
 * reserves and the indicator painted in it agree.
 */
#include "presentation/common/quillfence_style.h"

#include "presentation/common/quillfence_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace qf {
namespace {

using namespace theme_colors;

QColor rgb(QRgb value) { return QColor::fromRgb(value); }

// The square the indicator is drawn in, centred in the option's rectangle.
QRectF indicatorBox(const QRect &rect) {
  // The smallest of the three keeps the indicator square and inside a tight rectangle: 14 x 20
  // gives a side of 14, 30 x 24 gives 18.
  const int side = std::min({rect.width(), rect.height(), QuillfenceStyle::kIndicatorSize});
  // The centre is taken in floating point because QRect::center() rounds to whole pixels and would
  // shift the box in a rectangle of even size.
  const QPointF centre = QRectF(rect).center();
  return {centre.x() - side / 2.0, centre.y() - side / 2.0, double(side), double(side)};
}

void drawCheckBox(const QStyleOption &option, QPainter &painter) {
  const bool enabled = option.state.testFlag(QStyle::State_Enabled);
  const bool ticked = option.state.testFlag(QStyle::State_On);
  const bool partial = option.state.testFlag(QStyle::State_NoChange);
  const QRectF box = indicatorBox(option.rect);
  // The box is at most 18 px wide, and 18 / 9 is 2, so the pen is 2 px at this size and does not
  // thin in a smaller box.
  const double pen = std::max(2.0, box.width() / 9.0);
  const QColor outline = rgb(enabled ? kIndicatorOutline : kDisabledIndicator);
  const QColor filled = rgb(enabled ? kIndicatorChecked : kDisabledIndicator);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (ticked || partial) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(filled);
    painter.drawRoundedRect(box, 3, 3);
    QPen mark(rgb(enabled ? kIndicatorMark : kWindowBackground), pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    const double w = box.width();
    // A tick wins if both flags are set. The dash covers the middle half of the box, from 4.5 to
    // 13.5 px in one of 18.
    if (partial && !ticked) {
      painter.drawLine(QPointF(box.left() + w * 0.25, box.center().y()),
                       QPointF(box.right() - w * 0.25, box.center().y()));
    } else {
      QPainterPath tick;
      tick.moveTo(box.left() + w * 0.22, box.top() + w * 0.52);
      tick.lineTo(box.left() + w * 0.42, box.top() + w * 0.72);
      tick.lineTo(box.left() + w * 0.78, box.top() + w * 0.30);
      painter.drawPath(tick);
    }
  } else {
    // Pressed: the faint accent tint every press shows.
    QColor press = rgb(kAccent);
    press.setAlphaF(0.12F);
    painter.setBrush(option.state.testFlag(QStyle::State_Sunken) ? QBrush(press) : QBrush(Qt::NoBrush));
    painter.setPen(QPen(outline, pen));
    // A stroke is centred on its path, so moving in by half the pen keeps the whole outline inside
    // the box.
    painter.drawRoundedRect(box.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2), 3, 3);
  }
  painter.restore();
}

void drawRadioButton(const QStyleOption &option, QPainter &painter) {
  const bool enabled = option.state.testFlag(QStyle::State_Enabled);
  const bool chosen = option.state.testFlag(QStyle::State_On);
  const QRectF box = indicatorBox(option.rect);
  const double pen = std::max(2.0, box.width() / 9.0);
  // Disabled is tested first, so a disabled button that is chosen still shows its dot, but in the
  // disabled colour.
  const QColor ring = rgb(!enabled ? kDisabledIndicator : chosen ? kIndicatorChecked : kIndicatorOutline);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(ring, pen));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(box.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2));
  if (chosen) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(ring);
    // Insetting 28% on each side leaves a dot 44% wide, about 7.9 px in an 18 px box.
    const double inset = box.width() * 0.28;
    painter.drawEllipse(box.adjusted(inset, inset, -inset, -inset));
  }
  painter.restore();
}

}  // namespace

// QProxyStyle takes ownership of the Fusion style created here.
QuillfenceStyle::QuillfenceStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void QuillfenceStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                    const QWidget *widget) const {
  if (option && painter) {
    switch (element) {
      case PE_IndicatorCheckBox:
      // Check marks in item views share the check box painting, so lists and forms match.
      case PE_IndicatorItemViewItemCheck: drawCheckBox(*option, *painter); return;
      case PE_IndicatorRadioButton: drawRadioButton(*option, *painter); return;
      default: break;
    }
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

int QuillfenceStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const {
  switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight: return kIndicatorSize;
    default: return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

}  // namespace qf
