#include "webrtc/engine/bandwidth_estimate.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qf::gst {
namespace {

struct Reading {
  std::optional<double> fractionLost;
  double ceilingBps;
  double expectedBps;
  bool expectLimited;
};

struct Case {
  const char *name;
  std::vector<Reading> readings;
};

constexpr double kCeiling = 2500000.0;

TEST(LossBasedBandwidthEstimate, FollowsLossReportsWithinItsBounds) {
  const Case cases[] = {
      {"starts at the path's ceiling and holds without a loss figure",
       {{std::nullopt, kCeiling, 5000000.0, false}, {std::nullopt, kCeiling, 5000000.0, false}}},
      {"a loss ramp cuts by half the loss each time",
       {{0.05, kCeiling, 5000000.0, false},
        {0.15, kCeiling, 4625000.0, false},
        {0.30, kCeiling, 3931250.0, false},
        {0.60, kCeiling, 2751875.0, false},
        {0.60, kCeiling, 1926312.5, true}}},
      {"the 10 % and 2 % edges hold", {{0.10, kCeiling, 5000000.0, false}, {0.02, kCeiling, 5000000.0, false}}},
      {"total loss stops at the floor",
       {{1.0, kCeiling, 2500000.0, false},
        {1.0, kCeiling, 1250000.0, true},
        {1.0, kCeiling, 625000.0, true},
        {1.0, kCeiling, 312500.0, true},
        {1.0, kCeiling, 156250.0, true},
        {1.0, kCeiling, 78125.0, true},
        {1.0, kCeiling, 50000.0, true},
        {1.0, kCeiling, 50000.0, true}}},
      {"recovery grows by 8 % plus 1 kbit/s, past the sender's ceiling",
       {{1.0, kCeiling, 2500000.0, false},
        {0.5, kCeiling, 1875000.0, true},
        {0.0, kCeiling, 2026000.0, true},
        {0.01, kCeiling, 2189080.0, true},
        {0.0, kCeiling, 2365206.4, true},
        {0.0, kCeiling, 2555422.912, false}}},
      {"growth stops at the path's ceiling",
       {{0.2, kCeiling, 4500000.0, false}, {0.0, kCeiling, 4861000.0, false}, {0.0, kCeiling, 5000000.0, false}}},
      {"a lowered ceiling leaves the path's room as it was",
       {{std::nullopt, kCeiling, 5000000.0, false},
        {std::nullopt, 450000.0, 5000000.0, false},
        {0.0, 450000.0, 5000000.0, false}}},
      {"a raised ceiling is approached gradually after losses",
       {{1.0, 1000000.0, 2500000.0, false},
        {1.0, 1000000.0, 1250000.0, false},
        {0.5, 1000000.0, 937500.0, true},
        {0.0, 2000000.0, 1013500.0, true}}},
  };

  for (const auto &c : cases) {
    LossBasedBandwidthEstimate estimate;
    for (std::size_t step = 0; step < c.readings.size(); ++step) {
      const Reading &reading = c.readings[step];
      const double returned = estimate.update(reading.fractionLost);
      EXPECT_NEAR(returned, reading.expectedBps, 0.01) << c.name << ", step " << step;
      EXPECT_EQ(estimate.bitrateBps(), returned) << c.name << ", step " << step;
      EXPECT_EQ(estimate.limitsBelow(reading.ceilingBps), reading.expectLimited) << c.name << ", step " << step;
    }
  }
}

}  // namespace
}  // namespace qf::gst
