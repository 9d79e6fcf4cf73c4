/*
 * Paints a fixed message centred on a solid background, using only constants and the current text
 * scale, so it needs no state from the screen it stands in for.
 */
#include "presentation/common/runtime_closed_surface.h"

#include "presentation/common/quillfence_theme.h"

#include <QPainter>

namespace qf {
namespace {

constexpr QRgb kNearBlack = qRgb(0x08, 0x0B, 0x10);
constexpr QRgb kTextColor = qRgb(0xF5, 0xF7, 0xFA);

}  // namespace

QuillfenceRuntimeClosedSurface::QuillfenceRuntimeClosedSurface(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("quillfence-runtime-closed-surface"));
  setLayoutDirection(Qt::LeftToRight);
  setAccessibleName(QString::fromLatin1(kAccessibleLabel));
  // Tells Qt not to clear the background first, so paintEvent must go on filling the whole
  // rectangle or stale pixels would show.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void QuillfenceRuntimeClosedSurface::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor::fromRgb(kNearBlack));
  QFont font = painter.font();
  font.setPixelSize(QuillfenceTheme::scaledPixelSize(16));
  painter.setFont(font);
  painter.setPen(QColor::fromRgb(kTextColor));
  painter.drawText(rect(), Qt::AlignCenter, QString::fromLatin1(kText));
}

}  // namespace qf
