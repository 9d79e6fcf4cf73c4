/*
 * Checks both sides of each threshold: a height below 420 gives compact even at a width of 1400,
 * and from there on widths of 600 and 1024 begin medium and expanded.
 */
#include "presentation/common/window_class.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(WindowClassTest, HeightDecidesFirstThenWidth) {
  const struct {
    QSizeF size;
    WindowClass expected;
  } cases[] = {
      {{1400, 419.9}, WindowClass::compact}, {{1400, 420}, WindowClass::expanded}, {{599.9, 900}, WindowClass::compact},
      {{600, 900}, WindowClass::medium},     {{1023.9, 900}, WindowClass::medium}, {{1024, 900}, WindowClass::expanded},
      {{300, 300}, WindowClass::compact},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(windowClassFor(c.size), c.expected) << c.size.width() << "x" << c.size.height();
  }
}

}  // namespace
}  // namespace qf
