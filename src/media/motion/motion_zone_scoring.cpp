/*
 * Scoring runs in two stages. A raster built once for a size marks, in one bit mask per sample,
 * the zones holding that sample's centre, and counts samples per zone. Scoring then walks two
 * luminance frames of that size, credits every changed sample to each zone in its mask, and
 * divides by those counts. The raster must come from the same zone list in the same order, since
 * zones are matched by position only.
 */
#include "media/motion/motion_zone_scoring.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace qf {

bool MotionZoneRaster::hasUnmeasurableZone() const {
  for (int count : sampleCounts) {
    if (count == 0) return true;
  }
  return false;
}

// Centres are taken half a sample in, so a width of 4 tests x at 0.125, 0.375, 0.625 and 0.875,
// never on the frame's edge. A mask has 32 bits, so the zone list must not be longer than that.
MotionZoneRaster buildMotionZoneRaster(const std::vector<MotionDetectionZone> &zones, int width, int height) {
  MotionZoneRaster raster;
  raster.width = width;
  raster.height = height;
  raster.masks.assign(static_cast<std::size_t>(width) * height, 0);
  raster.sampleCounts.assign(zones.size(), 0);
  for (int i = 0; i < height; ++i) {
    const double y = (i + 0.5) / height;
    for (int j = 0; j < width; ++j) {
      const double x = (j + 0.5) / width;
      std::uint32_t mask = 0;
      for (std::size_t k = 0; k < zones.size(); ++k) {
        if (zones[k].contains(x, y)) {
          mask |= std::uint32_t(1) << k;
          ++raster.sampleCounts[k];
        }
      }
      raster.masks[static_cast<std::size_t>(i) * width + j] = mask;
    }
  }
  return raster;
}

int motionSampleThreshold(double sensitivity) { return static_cast<int>(std::lround(48.0 - 40.0 * sensitivity)); }

MotionZoneMetricsList scoreMotionZones(const MotionZoneRaster &raster, const std::vector<MotionDetectionZone> &zones,
                                       const QByteArray &previous, const QByteArray &next, int sampleThreshold) {
  const std::size_t samples = raster.masks.size();
  if (previous.size() != static_cast<qsizetype>(samples) || next.size() != static_cast<qsizetype>(samples) ||
      raster.sampleCounts.size() != zones.size()) {
    throw std::invalid_argument("The rasters do not match the zone raster.");
  }
  std::vector<int> changed(zones.size(), 0);
  const auto *p = reinterpret_cast<const std::uint8_t *>(previous.constData());
  const auto *n = reinterpret_cast<const std::uint8_t *>(next.constData());
  for (std::size_t s = 0; s < samples; ++s) {
    std::uint32_t mask = raster.masks[s];
    // The threshold itself counts as a change: at 22, a difference of 22 is a hit and 21 is not.
    if (mask == 0 || std::abs(int(n[s]) - int(p[s])) < sampleThreshold) continue;
    // Takes one set bit per turn, so a sample in overlapping zones counts for each. Mask 0b0110
    // gives zone 1, becomes 0b0100, gives zone 2, then ends at 0.
    while (mask != 0) {
      const int k = __builtin_ctz(mask);
      ++changed[static_cast<std::size_t>(k)];
      mask &= mask - 1;
    }
  }
  MotionZoneMetricsList metrics;
  metrics.reserve(zones.size());
  for (std::size_t k = 0; k < zones.size(); ++k) {
    const int count = raster.sampleCounts[k];
    metrics.emplace_back(zones[k].id(), MotionZoneMetrics{count == 0 ? 0.0 : double(changed[k]) / count, count});
  }
  return metrics;
}

bool motionZonesReachThreshold(const MotionZoneMetricsList &metrics, double motionThreshold) {
  for (const auto &[id, zone] : metrics) {
    // Without the sample check, a motion threshold of 0 would let an unmeasurable zone, whose
    // fraction is reported as 0, count as motion.
    if (zone.sampleCount > 0 && zone.changedFraction >= motionThreshold) return true;
  }
  return false;
}

MotionZoneMetricsList measurableMotionZones(const MotionZoneMetricsList &metrics) {
  MotionZoneMetricsList measurable;
  for (const auto &entry : metrics) {
    if (entry.second.sampleCount > 0) measurable.push_back(entry);
  }
  return measurable;
}

}  // namespace qf
