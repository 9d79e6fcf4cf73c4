#include "presentation/live_view/live_status_badge.h"

#include "presentation/common/quillfence_theme.h"

#include <QPainter>
#include <QPainterPath>

namespace qf {

LiveStatusBadge::LiveStatusBadge(const QString &label, const QColor &color, IconName icon, QWidget *parent)
    : QWidget(parent), label_(label), color_(color), icon_(icon) {
  icon_.fontName();  // an unknown name fails where the badge is made
  setFixedSize(kSide, kSide);
  setToolTip(label_);
  setAccessibleName(QStringLiteral("Live status: ") + label_);
}

void LiveStatusBadge::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill = color_;
  fill.setAlphaF(0.14);
  QColor border = color_;
  border.setAlphaF(0.36);
  QPainterPath path;
  path.addRoundedRect(area, 12, 12);
  painter.fillPath(path, fill);
  painter.setPen(QPen(border, 1));
  painter.drawPath(path);
  const QRect iconRect((width() - kIconSize) / 2, (height() - kIconSize) / 2, kIconSize, kIconSize);
  painter.drawPixmap(iconRect, iconPixmap(icon_, color_, kIconSize, devicePixelRatioF()));
}

bool liveStatusUsesBadge(int windowWidth, double textScale) {
  // Text is drawn in whole pixels: it exceeds 1.4 times the body size when its pixel size exceeds the
  // size 1.4 times draws (a 1.4 setting draws 20 px, read back as 1.43).
  const auto pixels = [](double scale) { return qRound(scale * QuillfenceTheme::kBodyPixelSize); };
  return windowWidth < 480 && pixels(textScale) > pixels(1.4);
}

}  // namespace qf
