#include "webrtc/engine/bandwidth_estimate.h"

#include <algorithm>

namespace qf::gst {

double LossBasedBandwidthEstimate::update(std::optional<double> fractionLost) {
  if (fractionLost) {
    if (*fractionLost > 0.10) {
      bitrateBps_ = std::max(kFloorBps, bitrateBps_ * (1.0 - 0.5 * *fractionLost));
    } else if (*fractionLost < 0.02) {
      bitrateBps_ = std::min(kPathCeilingBps, bitrateBps_ * 1.08 + 1000.0);
    }
  }
  return bitrateBps_;
}

}  // namespace qf::gst
