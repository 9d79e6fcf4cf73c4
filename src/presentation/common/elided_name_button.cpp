#include "presentation/common/elided_name_button.h"

#include <QResizeEvent>

#include <algorithm>

namespace qf {

ElidedNameButton::ElidedNameButton(const QString &name, QWidget *parent) : QPushButton(parent), name_(name) {
  setText(name);
  setToolTip(name);
  setAccessibleName(name);
}

QSize ElidedNameButton::sizeHint() const {
  const QSize shown = QPushButton::sizeHint();
  return {shown.width() + advance(name_) - advance(text()), shown.height()};
}

QSize ElidedNameButton::minimumSizeHint() const {
  const QSize shown = QPushButton::sizeHint();
  return {shown.width() - advance(text()) + advance(QStringLiteral("M…")), shown.height()};
}

void ElidedNameButton::resizeEvent(QResizeEvent *event) {
  QPushButton::resizeEvent(event);
  const int room = width() - (QPushButton::sizeHint().width() - advance(text()));
  const QString shown = fontMetrics().elidedText(name_, Qt::ElideRight, std::max(0, room));
  if (shown != text()) setText(shown);
}

int ElidedNameButton::advance(const QString &text) const { return fontMetrics().horizontalAdvance(text); }

}  // namespace qf
