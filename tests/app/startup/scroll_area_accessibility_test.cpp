// A screen reader reads a scroll area's children by index; an index it read before a scroll bar hid
// must read as no child, never crash the application.
#include "app/startup/runtime_error_boundary.h"

#include "support/test_helpers.h"

#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(ScrollAreaAccessibilityTest, AnIndexPastTheScrollBarsThatShowReadsAsNoChild) {
  QScrollArea area;
  area.setWidgetResizable(true);
  auto *content = new QWidget;
  content->setMinimumHeight(2000);
  area.setWidget(content);
  area.resize(300, 200);
  area.show();
  ASSERT_TRUE(testing::processUntil([&] { return area.verticalScrollBar()->isVisible(); }));

  QAccessibleInterface *reading = QAccessible::queryAccessibleInterface(&area);
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(reading->role(), QAccessible::Client);
  ASSERT_EQ(reading->childCount(), 2);
  ASSERT_NE(reading->child(0), nullptr);
  EXPECT_EQ(reading->child(0)->object(), area.viewport());
  EXPECT_EQ(reading->indexOfChild(reading->child(1)), 1);

  // The content shrinks: the vertical bar hides, and the index read a moment ago now lies past the list.
  content->setMinimumHeight(0);
  ASSERT_TRUE(testing::processUntil([&] { return !area.verticalScrollBar()->isVisible(); }));
  EXPECT_EQ(reading->childCount(), 1);
  EXPECT_EQ(reading->child(1), nullptr);
  EXPECT_EQ(reading->child(-1), nullptr);
  EXPECT_EQ(reading->child(0)->object(), area.viewport());
}

}  // namespace
}  // namespace qf
