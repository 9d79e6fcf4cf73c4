#pragma once
// A video sender's own estimate of the bitrate its path carries, from the fraction lost that RTCP
// receiver reports give back, in the manner of the loss-based half of WebRTC congestion control:
// above 10 % loss the estimate falls by half the loss (never under 50 kbit/s); below 2 % it grows by
// 8 % plus 1 kbit/s up to kPathCeilingBps; in between it holds. The sender's own ceiling does not
// bound it: a sender held below what its path carries (a lower profile) is still told the path has
// room, else it could never be raised again. Until a loss says otherwise the path is taken to carry
// its ceiling. Pure arithmetic, one instance per sender, no thread of its own.
#include <optional>

namespace qf::gst {

class LossBasedBandwidthEstimate {
 public:
  static constexpr double kFloorBps = 50000.0;
  // Twice the highest bitrate a video sender is given: room to raise the highest profile with margin.
  static constexpr double kPathCeilingBps = 5000000.0;

  // Folds in one statistics reading (no loss figure: the estimate holds) and returns the new estimate.
  // The sender's own ceiling is not an input: it does not bound the path.
  double update(std::optional<double> fractionLost);

  double bitrateBps() const { return bitrateBps_; }

  // True when the estimate keeps the sender clearly below its ceiling (under 95 % of it).
  bool limitsBelow(double ceilingBps) const { return bitrateBps_ < ceilingBps * 0.95; }

 private:
  double bitrateBps_ = kPathCeilingBps;
};

}  // namespace qf::gst
