/*
 * Wraps the label in the width that the indicator and icon leave, and hands measuring and painting
 * back to QCheckBox as soon as the one line fits. A change of width calls for a new layout pass,
 * in which sizeHint and heightForWidth give the height of the wrapped lines. indicatorRoom is the
 * shared measure: the height, the least width and the painted label all start from it, so they
 * must keep using the same one.
 */
#include "presentation/common/wrapping_check_box.h"

#include "presentation/common/wrapping_button.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace qf {
namespace {

constexpr int kBoxTextFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic;
// Between an icon and the label, as the style leaves it on one line.
constexpr int kCheckIconGap = 4;

}  // namespace

WrappingCheckBox::WrappingCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent) {
  // As tall as its wrapped lines: a check box's fixed one-line height would cut them.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrappingCheckBox::indicatorRoom() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  // Uses the style's own metrics, so the wrapped label starts where this style's indicator and gap
  // end.
  return style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this) +
         style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this) + iconRoom();
}

int WrappingCheckBox::iconRoom() const { return icon().isNull() ? 0 : iconSize().width() + kCheckIconGap; }

int WrappingCheckBox::wrappedTextHeight(int width) const {
  return fontMetrics().boundingRect(QRect(0, 0, std::max(1, width), 100000), kBoxTextFlags, text()).height();
}

QSize WrappingCheckBox::sizeHint() const {
  const QSize oneLine = QCheckBox::sizeHint();
  return width() > 0 ? QSize(oneLine.width(), heightForWidth(width())) : oneLine;
}

QSize WrappingCheckBox::minimumSizeHint() const {
  const QSize oneLine = QCheckBox::sizeHint();
  // Capped at the one-line width, so the minimum never exceeds what the whole label would ask for.
  return {std::min(oneLine.width(), indicatorRoom() + longestWordWidth(fontMetrics(), text()) + 2), oneLine.height()};
}

int WrappingCheckBox::heightForWidth(int width) const {
  const QSize oneLine = QCheckBox::sizeHint();
  if (width >= oneLine.width()) return oneLine.height();
  // The 4 holds the 2 pixels paintEvent leaves above the label and 2 below. At a width of 150 with
  // an indicator room of 24 the label wraps to 126; three lines of 16 need 48 + 4 = 52.
  return std::max(oneLine.height(), wrappedTextHeight(width - indicatorRoom()) + 4);
}

void WrappingCheckBox::resizeEvent(QResizeEvent *event) {
  QCheckBox::resizeEvent(event);
  if (event->oldSize().width() != event->size().width()) updateGeometry();
}

// The whole widget takes clicks, so the lower lines and the blank room beside a short line toggle
// it too.
bool WrappingCheckBox::hitButton(const QPoint &position) const { return rect().contains(position); }

void WrappingCheckBox::paintEvent(QPaintEvent *event) {
  if (width() >= QCheckBox::sizeHint().width()) {
    QCheckBox::paintEvent(event);
    return;
  }
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // The indicator where the style puts it, the label wrapped in the rest of the width.
  QStyleOptionButton indicator = option;
  indicator.rect = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, indicator);
  if (!icon().isNull()) {
    // The icon before the label, level with its first line.
    const int left = indicatorRoom() - iconRoom();
    // Centred on the first line: a font 20 high and an icon 16 high give 2 + 2 = 4. An icon taller
    // than the line starts at 2 rather than above it.
    const int top = 2 + std::max(0, (fontMetrics().height() - iconSize().height()) / 2);
    icon().paint(&painter, QRect(QPoint(left, top), iconSize()), Qt::AlignCenter,
                 isEnabled() ? QIcon::Normal : QIcon::Disabled, isChecked() ? QIcon::On : QIcon::Off);
  }
  const QRect label(indicatorRoom(), 2, std::max(1, width() - indicatorRoom()), height() - 2);
  painter.setPen(option.palette.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(label, kBoxTextFlags, option.text);
  // The parts are drawn one by one here, so the focus frame has to be drawn as well, around the
  // label.
  if (option.state.testFlag(QStyle::State_HasFocus)) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = label.adjusted(-2, -1, 0, 1);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

}  // namespace qf
