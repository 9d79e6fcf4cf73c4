#pragma once
// Zone-by-zone comparison of two luminance rasters of one size: which zones contain each sample
// centre (computed once per raster size), the per-sample change threshold of a sensitivity, and
// the changed fraction of every zone. A zone that contains no sample centre is unmeasurable: it is
// reported with no samples and never decides motion. Pure; any thread.
#include "domain/motion/motion_detection_config.h"
#include "domain/motion/motion_detection_event.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace qf {

struct MotionZoneRaster {
  int width = 0;
  int height = 0;
  // Bit k: zone k (configuration order) contains the sample's centre; row-major.
  std::vector<std::uint32_t> masks;
  // Samples inside each zone.
  std::vector<int> sampleCounts;

  bool hasUnmeasurableZone() const;
};

MotionZoneRaster buildMotionZoneRaster(const std::vector<MotionDetectionZone> &zones, int width, int height);

// round(48 - 40 x sensitivity), halves away from zero: 48 at 0, 22 at 0.65, 8 at 1.
int motionSampleThreshold(double sensitivity);

// Every zone in configuration order with its changed fraction (0 for a zone without samples) and
// sample count. Both rasters must be raster.width x raster.height samples.
MotionZoneMetricsList scoreMotionZones(const MotionZoneRaster &raster, const std::vector<MotionDetectionZone> &zones,
                                       const QByteArray &previous, const QByteArray &next, int sampleThreshold);

// Whether a zone with samples reaches the threshold.
bool motionZonesReachThreshold(const MotionZoneMetricsList &metrics, double motionThreshold);

// The metrics of the zones that have samples, in order (what an event records).
MotionZoneMetricsList measurableMotionZones(const MotionZoneMetricsList &metrics);

}  // namespace qf
