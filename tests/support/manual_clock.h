#pragma once
// A monotonic clock that moves only when a test says so.
#include "core/monotonic_clock.h"

namespace qf::testing {

class ManualMonotonicClock final : public MonotonicClock {
 public:
  explicit ManualMonotonicClock(Micros start = Micros::zero()) : now_(start) {}
  Micros now() const override { return now_; }
  void advance(Micros by) { now_ += by; }
  void set(Micros to) { now_ = to; }

 private:
  Micros now_;
};

}  // namespace qf::testing
