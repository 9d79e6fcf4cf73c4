// A lifetime reads in minutes up to 999 of them, then in whole hours below two days, then whole days.
#include "presentation/common/lifetime_text.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(LifetimeTextTest, MinutesThenHoursThenDays) {
  const struct {
    qint64 minutes;
    const char *text;
  } cases[] = {{0, "0 min"},    {1, "1 min"},    {999, "999 min"}, {1000, "16 hr"},
               {1200, "20 hr"}, {2879, "47 hr"}, {2880, "2 d"},    {43200, "30 d"}};
  for (const auto &c : cases) EXPECT_EQ(lifetimeAmountText(c.minutes), QString::fromLatin1(c.text)) << c.minutes;
}

}  // namespace
}  // namespace qf
