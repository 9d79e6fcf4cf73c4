/*
 * Checks the column arithmetic of the responsive grid as a plain function, then the layout that
 * places real widgets by it.
 */
#include "presentation/common/responsive_grid_layout.h"

#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(ResponsiveGridLayoutTest, ColumnsFollowWidthTextScaleAndLimit) {
  const struct {
    double width;
    double scale;
    int maxColumns;
    int columns;
    double tileWidth;
  } cases[] = {
      {1050, 1.3, 3, 3, 342}, {1050, 1.31, 3, 1, 1050}, {1200, 1.0, 2, 2, 594},  {1049, 1.0, 3, 2, 518.5},
      {620, 1.0, 3, 2, 304},  {619, 1.0, 3, 1, 619},    {2000, 1.0, 1, 1, 2000},
  };
  for (const auto &c : cases) {
    const ResponsiveGridLayout grid = responsiveGridLayout(c.width, c.scale, c.maxColumns);
    EXPECT_EQ(grid.columns, c.columns) << c.width << " " << c.scale;
    EXPECT_DOUBLE_EQ(grid.tileWidth, c.tileWidth) << c.width << " " << c.scale;
    EXPECT_DOUBLE_EQ(grid.spacing, 12);
  }
}

TEST(ResponsiveGridLayoutTest, TileLayoutPlacesRowsOfEqualTiles) {
  QWidget host;
  auto *layout = new ResponsiveTileLayout(&host);
  std::vector<QLabel *> tiles;
  for (int i = 0; i < 5; ++i) {
    tiles.push_back(new QLabel(QString("tile %1").arg(i)));
    layout->addWidget(tiles.back());
  }
  int changes = 0;
  QObject::connect(layout, &ResponsiveTileLayout::columnsChanged, [&changes](int) { ++changes; });
  layout->setGeometry(QRect(0, 0, 1050, 0));
  EXPECT_EQ(layout->columns(), 3);
  EXPECT_EQ(tiles[0]->geometry().width(), 342);
  // The second tile starts after one tile and one gap, 342 + 12.
  EXPECT_EQ(tiles[1]->geometry().x(), 354);
  EXPECT_EQ(tiles[3]->geometry().x(), 0);
  // The fourth tile opens the second row. QRect::bottom() is the last row inside the rectangle,
  // hence the 1 before the gap of 12.
  EXPECT_EQ(tiles[3]->geometry().y(), tiles[0]->geometry().bottom() + 1 + 12);
  layout->setGeometry(QRect(0, 0, 700, 0));
  EXPECT_EQ(layout->columns(), 2);
  // Each of the two setGeometry calls changed the count once, first to 3 and then to 2.
  EXPECT_EQ(changes, 2);
  EXPECT_GT(layout->heightForWidth(500), layout->heightForWidth(1050)) << "one column stacks taller";
}

}  // namespace
}  // namespace qf
