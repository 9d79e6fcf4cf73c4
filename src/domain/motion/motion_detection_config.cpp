/*
 * Checks motion parameters once, at construction, and throws on the first broken rule. The
 * parameters are moved into the member first and tested there. Cheap checks of the zone list come
 * first, then the scalar ranges, and last the zone sizes, which depend on a raster size already
 * known to be in range. Each error carries the parameter name, the rule and the offending value as
 * text.
 */
#include "domain/motion/motion_detection_config.h"

#include "domain/motion/motion_detection_failure.h"

#include <cmath>
#include <string>

namespace qf {
namespace {

// Joins the ids in list order for error texts: zones a and b give "[a, b]", an empty list gives
// "[]".
std::string motionZoneIdsText(const std::vector<MotionDetectionZone> &zones) {
  std::string text = "[";
  for (std::size_t i = 0; i < zones.size(); ++i) {
    if (i > 0) text += ", ";
    text += zones[i].id().toStdString();
  }
  return text + "]";
}

}  // namespace

MotionDetectionConfig::MotionDetectionConfig(MotionDetectionParameters parameters) : p_(std::move(parameters)) {
  const auto &zones = p_.zones;
  if (zones.empty() || zones.size() > 16) {
    throw MotionArgumentError("zones", "must contain between 1 and 16 zones", std::to_string(zones.size()));
  }
  for (std::size_t i = 0; i < zones.size(); ++i) {
    // Starting at i + 1 compares each pair once; the limit of 16 zones keeps this to 120
    // comparisons at most.
    for (std::size_t j = i + 1; j < zones.size(); ++j) {
      if (zones[i].id() == zones[j].id()) {
        throw MotionArgumentError("zones", "IDs must be unique", motionZoneIdsText(zones));
      }
    }
  }
  // The finite test is needed for NaN, which compares false against both bounds and would
  // otherwise pass.
  if (!std::isfinite(p_.sensitivity) || p_.sensitivity < 0 || p_.sensitivity > 1) {
    throw MotionArgumentError("sensitivity", "must be finite and between 0 and 1", std::to_string(p_.sensitivity));
  }
  if (!std::isfinite(p_.motionThreshold) || p_.motionThreshold < 0.01 || p_.motionThreshold > 1) {
    throw MotionArgumentError("motionThreshold", "must be finite, greater than 0, and at most 1",
                              std::to_string(p_.motionThreshold));
  }
  if (p_.consecutiveHits < 1 || p_.consecutiveHits > 10) {
    throw MotionArgumentError("consecutiveHits", "must be between 1 and 10", std::to_string(p_.consecutiveHits));
  }
  // The bounds are inclusive, and the number in the error is in microseconds, the unit of the
  // field.
  if (p_.cooldown < kSampleInterval || p_.cooldown > std::chrono::hours(24)) {
    throw MotionArgumentError("cooldown", "must be at least sampleInterval and at most 24 hours",
                              std::to_string(p_.cooldown.count()));
  }
  if (p_.maximumEventsPerSession < 1 || p_.maximumEventsPerSession > 1000) {
    throw MotionArgumentError("maximumEventsPerSession", "must be between 1 and 1000",
                              std::to_string(p_.maximumEventsPerSession));
  }
  if (p_.maximumEvidenceBytesPerSession < 1 || p_.maximumEvidenceBytesPerSession > 1'073'741'824) {
    throw MotionArgumentError("maximumEvidenceBytesPerSession", "must be between 1 byte and 1 GiB",
                              std::to_string(p_.maximumEvidenceBytesPerSession));
  }
  if (p_.analysisLongestSide < 16 || p_.analysisLongestSide > 320) {
    throw MotionArgumentError("analysisLongestSide", "must be between 16 and 320",
                              std::to_string(p_.analysisLongestSide));
  }
  // The earlier range check rules out a division by zero. A longest side of 16 gives a minimum
  // span of 2 / 16 = 0.125, while 320 gives 0.00625, so a coarser raster demands larger zones.
  const double minimumSpan = 2.0 / p_.analysisLongestSide;
  for (const auto &zone : zones) {
    if (zone.maxX() - zone.minX() < minimumSpan || zone.maxY() - zone.minY() < minimumSpan) {
      throw MotionArgumentError("zones", "must span at least two analysis cells on each axis",
                                motionZoneIdsText(zones));
    }
  }
}

}  // namespace qf
