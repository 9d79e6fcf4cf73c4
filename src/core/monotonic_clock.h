#pragma once
// The process-wide monotonic clock and the lease arithmetic built on it. Leases and time-outs never
// read the wall clock, so a wall-clock change neither shortens nor extends them.
// MonotonicClock lets tests drive time; production code uses systemMonotonicClock().
#include <QtGlobal>

#include <chrono>

namespace qf {

using Micros = std::chrono::microseconds;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Time since the clock started; never goes backwards.
  virtual Micros now() const = 0;
};

// One stopwatch for the whole process, started on first use.
const MonotonicClock &systemMonotonicClock();

Micros quillfenceMonotonicNow();

// now - start, or zero when that is negative.
Micros nonNegativeMonotonicElapsed(Micros start, Micros now);

// What is left of a relative lifetime received at receivedAt.
Micros boundedRelativeLeaseRemaining(Micros lifetime, Micros now, Micros receivedAt);

// A UTC wall-clock instant in epoch milliseconds, flagged as UTC or not.
struct WallInstant {
  qint64 epochMs = 0;
  bool isUtc = true;
};

// The smaller of the relative remainder and the wall-clock remainder; zero unless both instants are
// UTC and after the epoch.
Micros boundedDualClockLeaseRemaining(WallInstant expiry, Micros lifetime, Micros now, Micros receivedAt,
                                      WallInstant wallNow);

}  // namespace qf
