/*
 * Measures the label and, when the button is narrower than its one-line hint, paints it wrapped;
 * at that width or above, both measuring and painting go to QPushButton. The height follows the
 * width: resizeEvent tells the layout of a new width, and the layout then asks sizeHint or
 * heightForWidth again. Measuring and painting use the same text flags and icon room, so the lines
 * painted are the lines counted.
 */
#include "presentation/common/wrapping_button.h"

#include <QFontMetrics>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSizePolicy>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace qf {

namespace {

constexpr int kIconGap = 6;
// Above and below a wrapped label, inside the button's edge.
constexpr int kWrappedVerticalPadding = 8;

constexpr int kTextFlags = Qt::TextWordWrap | Qt::AlignHCenter | Qt::TextShowMnemonic;

}  // namespace

int longestWordWidth(const QFontMetrics &metrics, const QString &text) {
  int longest = 0;
  for (const QString &word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    longest = std::max(longest, metrics.horizontalAdvance(word));
  }
  return longest;
}

WrappingButton::WrappingButton(const QString &text, QWidget *parent) : QPushButton(text, parent) {
  QSizePolicy policy = sizePolicy();
  // Layouts ask heightForWidth only of a widget whose size policy carries this flag.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrappingButton::iconRoom() const { return icon().isNull() ? 0 : iconSize().width() + kIconGap; }

int WrappingButton::chromeWidth() const {
  const int label = fontMetrics().size(Qt::TextShowMnemonic, text()).width();
  // What remains of the one-line hint without label and icon: a hint of 120 with a label of 70 and
  // an icon room of 22 leaves 28.
  return std::max(0, QPushButton::sizeHint().width() - label - iconRoom());
}

int WrappingButton::wrappedTextHeight(int width) const {
  // The height of 100000 is only a bound too large to matter, so the width alone decides the
  // wrapping.
  return fontMetrics().boundingRect(QRect(0, 0, std::max(1, width), 100000), kTextFlags, text()).height();
}

QSize WrappingButton::sizeHint() const {
  const QSize oneLine = QPushButton::sizeHint();
  return width() > 0 ? QSize(oneLine.width(), heightForWidth(width())) : oneLine;
}

void WrappingButton::resizeEvent(QResizeEvent *event) {
  QPushButton::resizeEvent(event);
  // Only a new width changes the hint; answering height changes too would ask for a layout pass
  // after each one the hint itself caused.
  if (event->oldSize().width() != event->size().width()) updateGeometry();
}

QSize WrappingButton::minimumSizeHint() const {
  const QSize oneLine = QPushButton::sizeHint();
  return {std::min(oneLine.width(), longestWordWidth(fontMetrics(), text()) + iconRoom() + chromeWidth()),
          oneLine.height()};
}

int WrappingButton::heightForWidth(int width) const {
  const QSize oneLine = QPushButton::sizeHint();
  if (width >= oneLine.width()) return oneLine.height();
  const int textWidth = width - chromeWidth() - iconRoom();
  // With 28 of chrome and no icon, a button 100 wide wraps its label to 72; two lines of 16 then
  // need 32 + 16 = 48, unless the one-line height is greater.
  return std::max(oneLine.height(), wrappedTextHeight(textWidth) + 2 * kWrappedVerticalPadding);
}

void WrappingButton::paintEvent(QPaintEvent *event) {
  if (width() >= QPushButton::sizeHint().width()) {
    QPushButton::paintEvent(event);
    return;
  }
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  const QString label = option.text;
  const QIcon shownIcon = option.icon;
  // With text and icon emptied, the style draws only the button's background and frame; the label
  // and icon were kept aside to be drawn below.
  option.text.clear();
  option.icon = QIcon();
  painter.drawControl(QStyle::CE_PushButton, option);

  const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
  const int textWidth = std::max(1, contents.width() - iconRoom());
  const QRect wrapped = fontMetrics().boundingRect(QRect(0, 0, textWidth, 100000), kTextFlags, label);
  const int groupWidth = iconRoom() + wrapped.width();
  // Icon and wrapped label are centred as one group: 60 wide in contents of 100, it starts 20 in.
  int x = contents.left() + (contents.width() - groupWidth) / 2;
  if (!shownIcon.isNull()) {
    const QSize size = iconSize();
    const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
    painter.drawPixmap(x, contents.center().y() - size.height() / 2, shownIcon.pixmap(size, mode));
    x += iconRoom();
  }
  painter.setPen(option.palette.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  painter.drawText(QRect(x, contents.center().y() - wrapped.height() / 2, wrapped.width(), wrapped.height()),
                   kTextFlags, label);
}

}  // namespace qf
