/*
 * Holds two widgets in one box layout and turns it between row and column. Resizes of the row or
 * of the measured widget and font changes all lead to update(), which evaluates the rule and calls
 * arrange() only when the answer differs.
 */
#include "presentation/common/breakpoint_row.h"

#include "presentation/common/quillfence_theme.h"

#include <QBoxLayout>
#include <QEvent>
#include <QResizeEvent>

namespace qf {

// Both limits are inclusive: with a minWidth of 400, a width of 400 holds and 399 stacks.
bool breakpointRowHolds(const BreakpointRule &rule, double width, double textScale) {
  return width >= rule.minWidth && textScale <= rule.maxTextScale;
}

BreakpointRow::BreakpointRow(QWidget *first, QWidget *second, BreakpointRule rule, BreakpointPlacement placement,
                             QWidget *parent)
    : QWidget(parent),
      first_(first),
      second_(second),
      rule_(rule),
      placement_(placement),
      measured_(this),
      layout_(new QBoxLayout(QBoxLayout::TopToBottom, this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  first_->setParent(this);
  second_->setParent(this);
  arrange(false);
}

// Null goes back to measuring the row itself. The pointer is a bare one, so the widget must stay
// alive while it is measured.
void BreakpointRow::measure(QWidget *widget) {
  if (measured_ != this) measured_->removeEventFilter(this);
  measured_ = widget ? widget : this;
  if (measured_ != this) measured_->installEventFilter(this);
  update();
}

void BreakpointRow::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  update();
}

void BreakpointRow::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  // A new application font is a new text scale.
  if (event->type() == QEvent::FontChange) update();
}

bool BreakpointRow::eventFilter(QObject *watched, QEvent *event) {
  if (watched == measured_ && event->type() == QEvent::Resize) update();
  return QWidget::eventFilter(watched, event);
}

// Hides QWidget::update(): it schedules no repaint.
void BreakpointRow::update() {
  const bool row = breakpointRowHolds(rule_, measured_->width(), textScaleFactor());
  if (row != row_ || !arranged_) arrange(row);
}

void BreakpointRow::arrange(bool row) {
  row_ = row;
  arranged_ = true;
  // Stretch and alignment are given on adding, so both widgets are taken out and added anew; they
  // stay children of the row.
  layout_->removeWidget(first_);
  layout_->removeWidget(second_);
  const BreakpointPlacement &p = placement_;
  if (row) {
    layout_->setDirection(QBoxLayout::LeftToRight);
    layout_->setSpacing(p.rowSpacing);
    layout_->addWidget(first_, p.firstStretch, p.firstInRow);
    layout_->addWidget(second_, p.secondStretch, p.secondInRow);
  } else {
    layout_->setDirection(QBoxLayout::TopToBottom);
    layout_->setSpacing(p.stackSpacing);
    layout_->addWidget(first_, 0, p.firstStacked);
    layout_->addWidget(second_, 0, p.secondStacked);
  }
}

}  // namespace qf
