#include "webrtc/engine/bandwidth_estimate.h"

#include <algorithm>

namespace qf::gst {

double LossBasedBandwidthEstimate::update(std::optional<double> fractionLost, double ceilingBps) {
  if (fractionLost) {
    if (*fractionLost > 0.10) {
      // The loss came at what was sent: the path carries less than that, whatever it carried before.
      bitrateBps_ = std::max(kFloorBps, std::min(bitrateBps_, ceilingBps) * (1.0 - 0.5 * *fractionLost));
    } else if (*fractionLost < 0.02) {
      bitrateBps_ = std::min(kPathCeilingBps, bitrateBps_ * 1.08 + 1000.0);
    }
  }
  return bitrateBps_;
}

}  // namespace qf::gst
