/*
 * Splits motion settings into a plain structure that may hold anything and a class that holds
 * checked values. A caller fills MotionDetectionParameters, changing the defaults it needs to, and
 * passes it to MotionDetectionConfig, whose constructor validates it. After that the values are
 * reachable through const accessors alone. To change a setting, copy parameters(), edit the copy
 * and construct a new configuration.
 */
#pragma once
// The validated configuration the motion engine runs on: zones, schedule, thresholds, cooldown,
// session budget and raster size, plus the fixed sampling and decode limits. Immutable; the
// constructor checks in a fixed order and throws the first MotionArgumentError. Any thread.
#include "domain/motion/motion_detection_zone.h"
#include "domain/motion/motion_weekly_schedule.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace qf {

// The numeric defaults lie inside the ranges the configuration checks; a changed default has to
// stay there, or default construction throws.
struct MotionDetectionParameters {
  std::vector<MotionDetectionZone> zones{MotionDetectionZone::rectangle()};
  MotionWeeklySchedule schedule = MotionWeeklySchedule::always();
  double sensitivity = 0.65;
  double motionThreshold = 0.05;
  int consecutiveHits = 2;
  std::chrono::microseconds cooldown = std::chrono::seconds(30);
  int maximumEventsPerSession = 60;
  // 128 MiB, an eighth of the 1 GiB that validation allows.
  std::int64_t maximumEvidenceBytesPerSession = 134'217'728;
  int analysisLongestSide = 160;
  bool operator==(const MotionDetectionParameters &) const = default;
};

class MotionDetectionConfig {
 public:
  // Also the shortest cooldown the constructor accepts.
  static constexpr std::chrono::seconds kSampleInterval{1};
  static constexpr int kMaximumConsecutiveEventFailures = 3;
  static constexpr std::int64_t kMaximumEncodedFrameBytes = 8'388'608;
  // Independent of the side limit: 8192 by 8192 respects that one but has 67,108,864 pixels, far
  // above this one.
  static constexpr std::int64_t kMaximumDecodedPixels = 12'000'000;
  static constexpr int kMaximumDecodedSide = 8192;

  // Delegates so that the defaults pass through the same checks as given values.
  MotionDetectionConfig() : MotionDetectionConfig(MotionDetectionParameters{}) {}
  explicit MotionDetectionConfig(MotionDetectionParameters parameters);

  const MotionDetectionParameters &parameters() const { return p_; }
  const std::vector<MotionDetectionZone> &zones() const { return p_.zones; }
  const MotionWeeklySchedule &schedule() const { return p_.schedule; }
  double sensitivity() const { return p_.sensitivity; }
  double motionThreshold() const { return p_.motionThreshold; }
  int consecutiveHits() const { return p_.consecutiveHits; }
  std::chrono::microseconds cooldown() const { return p_.cooldown; }
  int maximumEventsPerSession() const { return p_.maximumEventsPerSession; }
  std::int64_t maximumEvidenceBytesPerSession() const { return p_.maximumEvidenceBytesPerSession; }
  int analysisLongestSide() const { return p_.analysisLongestSide; }

  // Zones compare in list order, so the same zones in another order make a different
  // configuration.
  bool operator==(const MotionDetectionConfig &) const = default;

 private:
  MotionDetectionParameters p_;
};

}  // namespace qf
