/*
 * Paints a rounded card around one child and turns clicks and keys into a call of onTap_.
 * setOnTap() switches the card between tappable and plain; while onTap_ is empty the mouse and key
 * handlers pass their events on to QFrame. A press only sets pressed_, which tints the card; the
 * release calls the action. centeredColumn() stands apart and builds a centring wrapper.
 */
#include "presentation/common/surface_card.h"

#include "presentation/common/quillfence_theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace qf {

SurfaceCard::SurfaceCard(QWidget *child, QMargins insets, QWidget *parent) : QFrame(parent), child_(child) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(insets);
  layout->setSpacing(0);
  if (child_) layout->addWidget(child_);
}

void SurfaceCard::setOnTap(std::function<void()> onTap) {
  onTap_ = std::move(onTap);
  // An empty function undoes both: the arrow cursor returns and the card no longer takes the
  // focus.
  setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(onTap_ ? Qt::StrongFocus : Qt::NoFocus);
}

void SurfaceCard::setSemanticLabel(const QString &label) { setAccessibleName(label); }

void SurfaceCard::setColor(std::optional<QColor> color) {
  color_ = std::move(color);
  update();
}

void SurfaceCard::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(area, kCornerRadius, kCornerRadius);
  QColor fill = color_.value_or(QColor::fromRgb(theme_colors::kCardSurface));
  painter.fillPath(path, fill);
  if (pressed_) {
    QColor tint = QColor::fromRgb(theme_colors::kAccent);
    tint.setAlphaF(0.08);
    painter.fillPath(path, tint);
  }
  painter.setPen(QPen(QColor::fromRgb(theme_colors::kOutline), 1));
  painter.drawPath(path);
}

void SurfaceCard::mousePressEvent(QMouseEvent *event) {
  if (!onTap_ || event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
  pressed_ = true;
  update();
}

void SurfaceCard::mouseReleaseEvent(QMouseEvent *event) {
  if (!onTap_ || event->button() != Qt::LeftButton) return QFrame::mouseReleaseEvent(event);
  const bool wasPressed = pressed_;
  pressed_ = false;
  update();
  // Letting go outside the card cancels the tap. The action runs last, once the pressed state is
  // cleared.
  if (wasPressed && rect().contains(event->position().toPoint())) onTap_();
}

void SurfaceCard::keyPressEvent(QKeyEvent *event) {
  if (onTap_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    onTap_();
    return;
  }
  QFrame::keyPressEvent(event);
}

QWidget *centeredColumn(QWidget *content, int maxWidth, QMargins margins, Qt::Alignment vertical) {
  auto *area = new QWidget;
  auto *rows = new QVBoxLayout(area);
  rows->setContentsMargins(margins);
  auto *row = new QHBoxLayout;
  content->setMaximumWidth(maxWidth);
  content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  row->addStretch(1);
  // 1000 to 1 gives the content nearly all the width until maxWidth stops it; the side stretches
  // then share the rest: 1000 wide with a maximum of 600 leaves 200 on each side.
  row->addWidget(content, 1000);
  row->addStretch(1);
  // Without this stretch the one below takes the spare height alone and the content stands at the
  // top.
  if (!(vertical & Qt::AlignTop)) rows->addStretch(1);
  rows->addLayout(row);
  rows->addStretch(1);
  return area;
}

}  // namespace qf
