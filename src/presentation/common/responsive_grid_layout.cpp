/*
 * Turns an available width and text scale into a column count, then lays the child items out as
 * equal tiles, row by row. Measuring and positioning share one routine, so the height promised for
 * a width comes from the same arithmetic as the geometry set later. Only the positioning pass
 * stores the column count, which is then compared with the previous one to signal a change.
 */
#include "presentation/common/responsive_grid_layout.h"

#include "presentation/common/quillfence_theme.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace qf {

ResponsiveGridLayout responsiveGridLayout(double availableWidth, double textScale, int maxColumns) {
  int columns = 1;
  // Tested before any width, so large text gets one column however wide the area is; a scale of
  // exactly 1.3 still goes by width.
  if (textScale > 1.3) {
    columns = 1;
  } else if (maxColumns >= 3 && availableWidth >= 1050) {
    columns = 3;
  } else if (maxColumns >= 2 && availableWidth >= 620) {
    columns = 2;
  }
  // The gaps come off before dividing: 1050 wide in three columns leaves 1026, so 342 for each
  // tile.
  const double tileWidth = (availableWidth - (columns - 1) * kResponsiveGridSpacing) / columns;
  return ResponsiveGridLayout{columns, tileWidth, kResponsiveGridSpacing};
}

ResponsiveTileLayout::ResponsiveTileLayout(QWidget *parent, int maxColumns) : QLayout(parent), maxColumns_(maxColumns) {
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, and takeAt returns null once the list is empty, which ends the loop.
ResponsiveTileLayout::~ResponsiveTileLayout() {
  while (QLayoutItem *item = takeAt(0)) delete item;
}

void ResponsiveTileLayout::addItem(QLayoutItem *item) { items_.append(item); }
int ResponsiveTileLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem *ResponsiveTileLayout::itemAt(int index) const { return items_.value(index); }
QLayoutItem *ResponsiveTileLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize ResponsiveTileLayout::sizeHint() const {
  int width = 0;
  for (const QLayoutItem *item : items_) width = std::max(width, item->sizeHint().width());
  return QSize(width, heightForWidth(width));
}

QSize ResponsiveTileLayout::minimumSize() const {
  int width = 0;
  for (const QLayoutItem *item : items_) width = std::max(width, item->minimumSize().width());
  // Height stays 0 here because the real one depends on the width and is reported by
  // heightForWidth.
  return QSize(width, 0);
}

int ResponsiveTileLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

void ResponsiveTileLayout::setGeometry(const QRect &rect) {
  QLayout::setGeometry(rect);
  const int before = columns_;
  place(rect, true);
  // Emitted after placing, so a slot that reads columns() gets the new count.
  if (columns_ != before) emit columnsChanged(columns_);
}

// Places the tiles row by row; returns the height used.
int ResponsiveTileLayout::place(const QRect &rect, bool apply) const {
  const ResponsiveGridLayout grid = responsiveGridLayout(rect.width(), textScaleFactor(), maxColumns_);
  if (apply) columns_ = grid.columns;
  const int tileWidth = std::max(0, static_cast<int>(std::floor(grid.tileWidth)));
  const int spacing = static_cast<int>(grid.spacing);
  int y = rect.y();
  for (int rowStart = 0; rowStart < items_.size(); rowStart += grid.columns) {
    const int rowEnd = std::min(static_cast<int>(items_.size()), rowStart + grid.columns);
    int rowHeight = 0;
    for (int i = rowStart; i < rowEnd; ++i) {
      const QLayoutItem *item = items_.at(i);
      rowHeight =
          std::max(rowHeight, item->hasHeightForWidth() ? item->heightForWidth(tileWidth) : item->sizeHint().height());
    }
    if (apply) {
      for (int i = rowStart; i < rowEnd; ++i) {
        // Offsets use the unrounded tile width so that rounding does not add up: at 1051 wide,
        // tiles of 342 start at 0, 354 and 709, and the last ends exactly at 1051.
        const int x = rect.x() + static_cast<int>(std::lround((i - rowStart) * (grid.tileWidth + grid.spacing)));
        items_.at(i)->setGeometry(QRect(x, y, tileWidth, rowHeight));
      }
    }
    y += rowHeight + spacing;
  }
  // The gap added after the last row is taken back.
  return items_.isEmpty() ? 0 : y - spacing - rect.y();
}

}  // namespace qf
