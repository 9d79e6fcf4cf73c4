// The policy the user's retention preferences give the library, and its bounds.
#include "storage/preferences/media_retention_preferences_store.h"

#include "domain/media/media_library_exception.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Building a policy and validating it are separate steps here: policy() accepts an out-of-range
// day count and validate() refuses it.
TEST(MediaRetentionPreferencesPolicyTest, WholeDaysAndBounds) {
  const MediaRetentionPreferences defaults;
  EXPECT_EQ(defaults.policy(), (MediaRetentionPolicy{std::chrono::days(30), 500, 5'368'709'120}));
  // An empty optional leaves its field as it was, so four of them give an equal copy.
  EXPECT_EQ(defaults.copyWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt), defaults);
  EXPECT_NE(defaults.copyWith(true, std::nullopt, std::nullopt, std::nullopt), defaults);
  struct Case {
    std::int64_t days;
    bool valid;
  };
  // The accepted range is 1 to 3650. The two 64-bit extremes check that converting an absurd count
  // does not wrap it into that range.
  for (const Case &c :
       {Case{1, true}, Case{3650, true}, Case{3651, false}, Case{0, false}, Case{-1, false},
        Case{std::numeric_limits<std::int64_t>::max(), false}, Case{std::numeric_limits<std::int64_t>::min(), false}}) {
    const auto policy = defaults.copyWith(std::nullopt, c.days, std::nullopt, std::nullopt).policy();
    if (c.valid) {
      EXPECT_EQ(policy.maxAge, std::chrono::days(c.days));
      EXPECT_NO_THROW(policy.validate()) << c.days;
    } else {
      EXPECT_THROW(policy.validate(), MediaLibraryException) << c.days;
    }
  }
}

}  // namespace
}  // namespace qf
