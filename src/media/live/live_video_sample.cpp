/*
 * Checks each reading for presence before its range, so an empty optional is never dereferenced
 * and zero loss passes.
 */
#include "media/live/live_video_sample.h"

#include <cmath>

namespace qf {

bool LiveVideoNetworkSample::isUsable() const {
  return lossFraction && std::isfinite(*lossFraction) && *lossFraction >= 0.0 && *lossFraction <= 1.0 &&
         roundTripTime && roundTripTime->count() >= 0 && availableOutgoingBitrate && *availableOutgoingBitrate >= 0 &&
         bandwidthLimited.has_value();
}

}  // namespace qf
