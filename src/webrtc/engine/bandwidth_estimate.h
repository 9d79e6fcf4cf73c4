#pragma once
// A video sender's own estimate of the bitrate its path carries, from the fraction lost that RTCP
// receiver reports give back, in the manner of the loss-based half of WebRTC congestion control:
// above 10 % loss the estimate falls by half the loss (never under 50 kbit/s), below 2 % it grows
// by 8 % plus 1 kbit/s up to the ceiling, in between it holds. A lowered ceiling caps it at 1.5
// times the new ceiling. Pure arithmetic, one instance per sender, no thread of its own.
#include <optional>

namespace qf::gst {

class LossBasedBandwidthEstimate {
 public:
  static constexpr double kFloorBps = 50000.0;

  // Folds in one statistics reading (no loss figure: the estimate holds) under the sender's
  // current ceiling, and returns the new estimate. The first reading starts at the ceiling.
  double update(std::optional<double> fractionLost, double ceilingBps);

  double bitrateBps() const { return bitrateBps_; }

  // True when the estimate keeps the sender clearly below its ceiling (under 95 % of it).
  bool limitsBelow(double ceilingBps) const { return bitrateBps_ < ceilingBps * 0.95; }

 private:
  double bitrateBps_ = 0;
};

}  // namespace qf::gst
