/*
 * Paints a pill from one set of measures: padding(), iconSize() and gap() give both the size hint
 * and the place of the text, so at the hinted width the label fits whole. When a layout gives
 * less, shownText() elides the label to textRect(), and paintEvent() draws that string. The
 * compact flag picks the smaller measures.
 */
#include "presentation/common/status_pill.h"

#include "presentation/common/quillfence_theme.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace qf {

StatusPill::StatusPill(const QString &label, const QColor &color, std::optional<IconName> icon, bool compact,
                       QWidget *parent)
    : QWidget(parent), label_(label), color_(color), icon_(icon), compact_(compact) {
  if (icon_) icon_->fontName();  // an unknown name fails where the pill is made
  QFont font = QuillfenceTheme::dark().font(QuillfenceTextStyle::labelSmall);
  if (compact_) font.setPixelSize(QuillfenceTheme::scaledPixelSize(11));
  setFont(font);
  // The pill may shrink below its hint, which elides the label, but takes no spare width.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setAccessibleName(label_);
}

int StatusPill::iconSize() const { return icon_ ? (compact_ ? 13 : 15) : (compact_ ? 6 : 8); }

QMargins StatusPill::padding() const { return compact_ ? QMargins(8, 3, 10, 3) : QMargins(10, 6, 12, 6); }

int StatusPill::gap() const { return compact_ ? 5 : 6; }

QSize StatusPill::sizeHint() const {
  const QFontMetrics metrics(font());
  const QMargins pad = padding();
  const int height = std::max(metrics.height(), iconSize()) + pad.top() + pad.bottom();
  // The text's exact advance, rounded up: the whole-pixel advance can be a fraction short of what
  // the elision measures, which cut a label that had the room ("Compa…").
  const int text = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(label_)));
  // A compact pill with a dot and a text 30.2 wide asks for 8 + 6 + 5 + 31 + 10 = 60.
  return QSize(pad.left() + iconSize() + gap() + text + pad.right(), height);
}

QSize StatusPill::minimumSizeHint() const {
  const QSize hint = sizeHint();
  // A long label may shrink to twice the height (a hint of 120 by 24 gives 48); a short one keeps
  // its full width.
  return QSize(std::min(hint.width(), hint.height() * 2), hint.height());
}

void StatusPill::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in on each side, so that the border's 1-wide stroke, centred on the path, stays
  // inside the widget.
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = area.height() / 2;
  QColor tint = color_;
  tint.setAlphaF(theme_colors::kPillTintAlpha);
  QColor border = color_;
  border.setAlphaF(0.55);
  QPainterPath path;
  path.addRoundedRect(area, radius, radius);
  painter.fillPath(path, tint);
  painter.setPen(QPen(border, 1));
  painter.drawPath(path);

  const QMargins pad = padding();
  const int size = iconSize();
  const QRect iconRect(pad.left(), (height() - size) / 2, size, size);
  if (icon_) {
    painter.drawPixmap(iconRect, iconPixmap(*icon_, color_, size, devicePixelRatioF()));
  } else {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(iconRect);
  }
  // Set anew, since the pen left by the steps above is the border's or none.
  painter.setPen(QColor::fromRgb(theme_colors::kStrongText));
  painter.setFont(font());
  painter.drawText(textRect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shownText());
}

QRect StatusPill::textRect() const {
  const QMargins pad = padding();
  const int left = pad.left() + iconSize() + gap();
  // A pill narrower than its icon and padding gets a text width of 0, not a negative one.
  return QRect(left, 0, std::max(0, width() - left - pad.right()), height());
}

QString StatusPill::shownText() const {
  return QFontMetricsF(font()).elidedText(label_, Qt::ElideRight, textRect().width());
}

}  // namespace qf
