/*
 * Breaks its items into lines by one routine, place, which either only measures or also sets the
 * items' geometry. heightForWidth runs it dry and setGeometry runs it for real, so the height a
 * parent reserves matches the lines drawn at that width. Hidden items take neither room nor
 * spacing. The layout owns its items and deletes those still in it when it goes.
 */
#include "presentation/common/wrap_row_layout.h"

#include <QWidget>

#include <algorithm>

namespace qf {

WrapRowLayout::WrapRowLayout(QWidget *parent, int spacing, int lineSpacing, Qt::Alignment alignment)
    : QLayout(parent), spacing_(spacing), lineSpacing_(lineSpacing), alignment_(alignment) {
  setContentsMargins(0, 0, 0, 0);
}

WrapRowLayout::~WrapRowLayout() {
  while (QLayoutItem *item = takeAt(0)) delete item;
}

void WrapRowLayout::addItem(QLayoutItem *item) { items_.append(item); }
int WrapRowLayout::count() const { return static_cast<int>(items_.size()); }
// value() gives null for an index outside the list, which is how Qt expects a layout to answer
// one.
QLayoutItem *WrapRowLayout::itemAt(int index) const { return items_.value(index); }
QLayoutItem *WrapRowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

// The size with everything on one line: items 50 and 70 wide with a spacing of 8 ask for 128,
// margins aside.
QSize WrapRowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  for (const QLayoutItem *item : items_) {
    if (item->isEmpty()) continue;
    width += (width > 0 ? spacing_ : 0) + item->sizeHint().width();
    height = std::max(height, item->sizeHint().height());
  }
  const QMargins margins = contentsMargins();
  return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

// As narrow as its widest item's minimum: everything else wraps.
QSize WrapRowLayout::minimumSize() const {
  int width = 0;
  for (const QLayoutItem *item : items_) {
    if (!item->isEmpty()) width = std::max(width, item->minimumSize().width());
  }
  const QMargins margins = contentsMargins();
  // Carries no item height, as the height needed depends on the width and comes from
  // heightForWidth.
  return QSize(width + margins.left() + margins.right(), margins.top() + margins.bottom());
}

int WrapRowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

void WrapRowLayout::setGeometry(const QRect &rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

// Lays the items out line by line; returns the height used, margins included.
int WrapRowLayout::place(const QRect &rect, bool apply) const {
  const QMargins margins = contentsMargins();
  const QRect area = rect.marginsRemoved(margins);
  const int available = std::max(0, area.width());
  int y = area.y();
  int index = 0;
  const int total = static_cast<int>(items_.size());
  bool any = false;
  while (index < total) {
    // Collect one line.
    QList<QLayoutItem *> line;
    int lineWidth = 0;
    for (; index < total; ++index) {
      QLayoutItem *item = items_.at(index);
      if (item->isEmpty()) continue;
      const int width = std::min(item->sizeHint().width(), available);
      // With 200 available and a spacing of 8, items 90, 80 and 60 wide add up to 90, 178 and 246,
      // so the third starts the next line.
      const int next = lineWidth + (line.isEmpty() ? 0 : spacing_) + width;
      // The first item of a line is taken whatever its width, so each pass uses up at least one
      // item and the outer loop ends.
      if (!line.isEmpty() && next > available) break;
      line.append(item);
      lineWidth = next;
    }
    // Only hidden items were left, so no empty line or line spacing is added for them.
    if (line.isEmpty()) break;
    int lineHeight = 0;
    for (const QLayoutItem *item : line) {
      const int width = std::min(item->sizeHint().width(), available);
      lineHeight =
          std::max(lineHeight, item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height());
    }
    if (any) y += lineSpacing_;
    any = true;
    if (apply) {
      int x = area.x() + ((alignment_ & Qt::AlignRight) ? available - lineWidth : 0);
      for (QLayoutItem *item : line) {
        const int width = std::min(item->sizeHint().width(), available);
        // Every item gets the full height of its line, and the same capped width the line was
        // measured with.
        item->setGeometry(QRect(x, y, width, lineHeight));
        x += width + spacing_;
      }
    }
    y += lineHeight;
  }
  return y - area.y() + margins.top() + margins.bottom();
}

}  // namespace qf
