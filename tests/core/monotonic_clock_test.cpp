/*
 * Checks the time arithmetic for leases in microseconds: elapsed time that is cut off at zero, and
 * the time left by one clock or by two. Apart from the first two readings, fixed durations take
 * the place of the clock, so the results do not depend on when the tests run.
 */
#include "core/monotonic_clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qf::Micros;

TEST(MonotonicClockTest, NeverGoesBackwards) {
  const Micros first = qf::quillfenceMonotonicNow();
  const Micros second = qf::quillfenceMonotonicNow();
  EXPECT_GE(first, Micros::zero());
  EXPECT_GE(second, first);
  // The earlier instant comes first; swapped arguments give zero and not -2 s.
  EXPECT_EQ(qf::nonNegativeMonotonicElapsed(5s, 3s), Micros::zero());
  EXPECT_EQ(qf::nonNegativeMonotonicElapsed(3s, 5s), Micros(2s));
}

TEST(MonotonicClockTest, RelativeLeaseRemaining) {
  struct Case {
    Micros lifetime, now, receivedAt, expected;
  };
  // First row: received at 5 s, asked at 12 s, so 10 - (12 - 5) = 3 s. A negative instant gives
  // zero even if the difference would leave time.
  const Case cases[] = {
      {10s, 12s, 5s, 3s}, {10s, 4s, 5s, 0s}, {10s, 15s, 5s, 0s}, {10s, 20s, 5s, 0s},
      {0s, 6s, 5s, 0s},   {-1s, 6s, 5s, 0s}, {10s, 6s, -1s, 0s}, {10s, -1s, -2s, 0s},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(qf::boundedRelativeLeaseRemaining(c.lifetime, c.now, c.receivedAt), c.expected)
        << c.lifetime.count() << " " << c.now.count() << " " << c.receivedAt.count();
  }
}

TEST(MonotonicClockTest, DualClockTakesTheSmallerAndNeedsUtc) {
  const qf::WallInstant now{1'700'000'000'000, true};
  const qf::WallInstant twoSecondsAhead{now.epochMs + 2000, true};
  // The wall clock leaves 2 s, the monotonic one 10 - 5 = 5 s.
  EXPECT_EQ(qf::boundedDualClockLeaseRemaining(twoSecondsAhead, 10s, 5s, 0s, now), Micros(2s));
  EXPECT_EQ(qf::boundedDualClockLeaseRemaining({now.epochMs + 9000, true}, 10s, 5s, 0s, now), Micros(5s));
  EXPECT_EQ(qf::boundedDualClockLeaseRemaining({twoSecondsAhead.epochMs, false}, 10s, 5s, 0s, now), Micros::zero());
  EXPECT_EQ(qf::boundedDualClockLeaseRemaining(twoSecondsAhead, 10s, 5s, 0s, {now.epochMs, false}), Micros::zero());
  EXPECT_EQ(qf::boundedDualClockLeaseRemaining({now.epochMs - 1, true}, 10s, 5s, 0s, now), Micros::zero());
  EXPECT_EQ(qf::boundedDualClockLeaseRemaining({0, true}, 10s, 5s, 0s, now), Micros::zero());
}

}  // namespace
