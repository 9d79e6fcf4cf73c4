/*
 * Measures time from one steady stopwatch and computes what remains of a lease. The arithmetic
 * reads no clock itself, so now and receivedAt must come from the same one. Remainders never go
 * below zero, and zero also answers unusable input.
 */
#include "core/monotonic_clock.h"

#include <algorithm>

namespace qf {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  SteadyClock() : start_(std::chrono::steady_clock::now()) {}
  Micros now() const override { return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start_); }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

const MonotonicClock &systemMonotonicClock() {
  static const SteadyClock clock;
  return clock;
}

Micros quillfenceMonotonicNow() { return systemMonotonicClock().now(); }

Micros nonNegativeMonotonicElapsed(Micros start, Micros now) { return now < start ? Micros::zero() : now - start; }

Micros boundedRelativeLeaseRemaining(Micros lifetime, Micros now, Micros receivedAt) {
  if (lifetime <= Micros::zero() || receivedAt < Micros::zero() || now < Micros::zero() || now < receivedAt) {
    return Micros::zero();
  }
  // A lifetime of 10 s received at 5 s has 3 s left at 12 s, and zero from 15 s on.
  const Micros left = lifetime - (now - receivedAt);
  return left > Micros::zero() ? left : Micros::zero();
}

Micros boundedDualClockLeaseRemaining(WallInstant expiry, Micros lifetime, Micros now, Micros receivedAt,
                                      WallInstant wallNow) {
  const Micros relative = boundedRelativeLeaseRemaining(lifetime, now, receivedAt);
  if (!expiry.isUtc || !wallNow.isUtc || expiry.epochMs <= 0 || wallNow.epochMs <= 0) return Micros::zero();
  // Converted from milliseconds to microseconds, so both remainders compare in one unit.
  const Micros wall = std::chrono::milliseconds(expiry.epochMs - wallNow.epochMs);
  if (wall <= Micros::zero()) return Micros::zero();
  return wall < relative ? wall : relative;
}

}  // namespace qf
