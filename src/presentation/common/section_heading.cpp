/*
 * Stacks a title over its subtitle and moves an optional action between a place beside them and
 * one below. The constructor starts stacked; each resize asks sectionHeadingUsesRow() again, and
 * arrange() refills the same grid when the answer changes. Without an action the titles stay in
 * cell (0, 0) and arrange() is not called.
 */
#include "presentation/common/section_heading.h"

#include "presentation/common/quillfence_theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace qf {

bool sectionHeadingUsesRow(double availableWidth, double textScale) { return availableWidth >= 520 && textScale < 1.3; }

SectionHeading::SectionHeading(const QString &title, const QString &subtitle, QWidget *action, QWidget *parent)
    : QWidget(parent),
      title_(new QLabel(title)),
      subtitle_(new QLabel(subtitle)),
      titles_(new QWidget),
      action_(action),
      grid_(new QGridLayout(this)) {
  const QuillfenceTheme &theme = QuillfenceTheme::dark();
  theme.styleLabel(title_, QuillfenceTextStyle::headlineMedium);
  theme.styleLabel(subtitle_, QuillfenceTextStyle::bodyMedium);
  title_->setWordWrap(true);
  subtitle_->setWordWrap(true);
  title_->setAccessibleName(title);
  auto *column = new QVBoxLayout(titles_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(title_);
  column->addWidget(subtitle_);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->addWidget(titles_, 0, 0);
  if (action_) {
    action_->setParent(this);
    arrange(false);
  }
}

void SectionHeading::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (!action_) return;
  const bool row = sectionHeadingUsesRow(event->size().width(), textScaleFactor());
  // The grid is refilled only when the answer flips, not on each step of a drag.
  if (row != usesRow_) arrange(row);
}

void SectionHeading::arrange(bool row) {
  usesRow_ = row;
  grid_->removeWidget(titles_);
  grid_->removeWidget(action_);
  // Stretches belong to the grid's columns, not to the widgets, so the row's 3 to 2 would outlast
  // a switch to stacked.
  grid_->setColumnStretch(0, 0);
  grid_->setColumnStretch(1, 0);
  if (row) {
    grid_->setHorizontalSpacing(16);
    grid_->setVerticalSpacing(0);
    grid_->addWidget(titles_, 0, 0, Qt::AlignBottom);
    grid_->addWidget(action_, 0, 1, Qt::AlignRight | Qt::AlignBottom);
    grid_->setColumnStretch(0, 3);
    grid_->setColumnStretch(1, 2);
  } else {
    grid_->setHorizontalSpacing(0);
    grid_->setVerticalSpacing(12);
    grid_->addWidget(titles_, 0, 0);
    grid_->addWidget(action_, 1, 0, Qt::AlignRight);
  }
}

}  // namespace qf
