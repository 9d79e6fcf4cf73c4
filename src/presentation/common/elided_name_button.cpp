#include "presentation/common/elided_name_button.h"

#include <QEvent>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace qf {

ElidedNameButton::ElidedNameButton(const QString &name, QWidget *parent) : QPushButton(parent), name_(name) {
  setText(name);
  setToolTip(name);
  setAccessibleName(name);
  // Unlike a push button's own words, the name may give up room down to its least size.
  setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
}

QSize ElidedNameButton::hintFor(const QString &text) const {
  // As QPushButton measures its own text: the icon and its gap, the text, then the style's frame and
  // padding (which may also give a text button a least width).
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text = text;
  int width = 0;
  int height = 0;
  if (!icon().isNull()) {
    width += option.iconSize.width() + 4;
    height = option.iconSize.height();
  }
  const QSize textSize = fontMetrics().size(Qt::TextShowMnemonic, text);
  width += textSize.width();
  height = std::max(height, textSize.height());
  option.rect.setSize(QSize(width, height));
  return style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(width, height), this);
}

QSize ElidedNameButton::sizeHint() const {
  ensurePolished();
  return hintFor(name_);
}

QSize ElidedNameButton::minimumSizeHint() const {
  ensurePolished();
  return hintFor(QStringLiteral("M\u2026")).boundedTo(hintFor(name_));
}

void ElidedNameButton::resizeEvent(QResizeEvent *event) {
  QPushButton::resizeEvent(event);
  fitName();
}

void ElidedNameButton::changeEvent(QEvent *event) {
  QPushButton::changeEvent(event);
  // A new font or style changes what fits.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fitName();
}

void ElidedNameButton::fitName() {
  QString shown = name_;
  const int whole = hintFor(name_).width();
  if (whole > width()) {
    // The frame and padding around the text, from the whole name: wider than the button, it is clear of
    // any least width the style gives.
    const int around = whole - fontMetrics().size(Qt::TextShowMnemonic, name_).width();
    shown = fontMetrics().elidedText(name_, Qt::ElideRight, std::max(0, width() - around));
  }
  if (shown != text()) setText(shown);
}

}  // namespace qf
