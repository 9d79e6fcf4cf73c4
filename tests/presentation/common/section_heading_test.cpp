/*
 * Checks when a heading sets its action beside the titles: a free function decides from width and
 * text scale, and the widget follows its width on later resizes, in both directions.
 */
#include "presentation/common/section_heading.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

// A width of 520 is enough for a row and 519 is not; a scale of 1.3 already refuses it.
TEST(SectionHeadingTest, RowNeedsWidthAndModestTextScale) {
  EXPECT_TRUE(sectionHeadingUsesRow(520, 1.29));
  EXPECT_FALSE(sectionHeadingUsesRow(520, 1.3));
  EXPECT_FALSE(sectionHeadingUsesRow(519, 1.0));
}

TEST(SectionHeadingTest, ActionMovesBelowTheTitlesWhenNarrow) {
  auto *action = new QPushButton("Add camera");
  SectionHeading heading("Devices", "Cameras and viewers of this Space", action);
  heading.resize(800, 120);
  heading.show();
  EXPECT_TRUE(heading.usesRow());
  EXPECT_EQ(heading.titleLabel()->text(), "Devices");
  EXPECT_EQ(heading.subtitleLabel()->text(), "Cameras and viewers of this Space");
  heading.resize(400, 200);
  EXPECT_FALSE(heading.usesRow());
  heading.resize(600, 200);
  EXPECT_TRUE(heading.usesRow());

  SectionHeading plain("Events", "Recent motion");
  plain.resize(800, 100);
  EXPECT_FALSE(plain.usesRow()) << "without an action there is nothing to place beside the titles";
}

}  // namespace
}  // namespace qf
