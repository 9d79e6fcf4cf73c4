/*
 * Validates the motion settings and converts them into the core motion types. The zone, schedule
 * and profile constructors check their own limits and then run their core conversion once,
 * discarding the result, so that the core rules are applied too. Copies go through the same
 * constructors. A core MotionArgumentError leaves as MotionDetectionPreferencesException, so
 * callers have one error type for refused values.
 */
#include "domain/motion/motion_detection_preferences.h"

#include "core/safe_display_text.h"
#include "domain/motion/motion_detection_failure.h"

#include <array>

namespace qf {
namespace {

[[noreturn]] void refuseMotionPreferences() {
  throw MotionDetectionPreferencesException(MotionDetectionPreferencesFailure::invalidInput);
}

// Runs a conversion whose argument errors mean the record's values are refused.
template <typename Convert>
auto convertMotionPreferences(Convert convert) -> decltype(convert()) {
  // Only MotionArgumentError is translated. A refusal already raised by a nested conversion, such
  // as a zone's inside toConfig, passes through unchanged.
  try {
    return convert();
  } catch (const MotionArgumentError &) {
    refuseMotionPreferences();
  }
}

bool isMotionZoneDisplayName(const QString &name) {
  // Surrounding white space is refused, not stripped, so the caller trims first.
  if (name.isEmpty() || name != name.trimmed() || containsUnsafeDisplayCodePoint(name)) return false;
  // Counts code points, not UTF-16 units: 64 emoji of two units each have size() 128 and still
  // pass.
  return name.toUcs4().size() <= 64;
}

}  // namespace

std::string_view motionDetectionPreferencesFailureName(MotionDetectionPreferencesFailure failure) {
  static constexpr std::array<std::string_view, 5> names = {"invalidInput", "storeCorrupt", "storageUnavailable",
                                                            "saveUnconfirmed", "resetUnconfirmed"};
  // The names follow the enum's order and the value indexes them directly, so it must be one of
  // the five enumerators.
  return names[static_cast<std::size_t>(failure)];
}

MotionDetectionProfilePoint::MotionDetectionProfilePoint(int x, int y) : x(x), y(y) {
  if (x < 0 || x > 10000 || y < 0 || y > 10000) refuseMotionPreferences();
}

MotionDetectionProfileZone::MotionDetectionProfileZone(QString id, QString displayName,
                                                       std::vector<MotionDetectionProfilePoint> vertices)
    : id_(std::move(id)), displayName_(std::move(displayName)), vertices_(std::move(vertices)) {
  // The parameters have been moved from by now, so the checks read the members. The conversion
  // that follows brings in the id pattern, the 3 to 16 distinct vertices, the minimum area and the
  // ban on crossing edges.
  if (!isMotionZoneDisplayName(displayName_)) refuseMotionPreferences();
  (void)toCoreZone();
}

MotionDetectionProfileZone MotionDetectionProfileZone::copyWith(
    std::optional<QString> displayName, std::optional<std::vector<MotionDetectionProfilePoint>> vertices) const {
  // The id is carried over, so an edited zone keeps its identity.
  return MotionDetectionProfileZone(id_, displayName ? std::move(*displayName) : displayName_,
                                    vertices ? std::move(*vertices) : vertices_);
}

MotionDetectionZone MotionDetectionProfileZone::toCoreZone() const {
  return convertMotionPreferences([&] {
    std::vector<MotionNormalizedPoint> points;
    points.reserve(vertices_.size());
    // The divisor is a double: 2500 becomes 0.25, where integer division would give 0. Both ends
    // are exact, 0 and 10000 giving 0.0 and 1.0.
    for (const auto &v : vertices_) points.emplace_back(v.x / 10000.0, v.y / 10000.0);
    return MotionDetectionZone::polygon(id_, std::move(points));
  });
}

MotionDetectionSchedulePreferences MotionDetectionSchedulePreferences::always(MotionScheduleClock clock) {
  return MotionDetectionSchedulePreferences(true, clock, {});
}

MotionDetectionSchedulePreferences MotionDetectionSchedulePreferences::windows(
    MotionScheduleClock clock, std::vector<MotionScheduleWindow> windows) {
  return MotionDetectionSchedulePreferences(false, clock, std::move(windows));
}

MotionDetectionSchedulePreferences::MotionDetectionSchedulePreferences(bool isAlways, MotionScheduleClock clock,
                                                                       std::vector<MotionScheduleWindow> windows)
    : isAlways_(isAlways), clock_(clock), windows_(std::move(windows)) {
  // An always schedule that still carries windows is refused, not quietly emptied.
  if (isAlways_ ? !windows_.empty() : (windows_.empty() || windows_.size() > 64)) refuseMotionPreferences();
  (void)toCoreSchedule();
}

MotionWeeklySchedule MotionDetectionSchedulePreferences::toCoreSchedule() const {
  return convertMotionPreferences([&] {
    return isAlways_ ? MotionWeeklySchedule::always(clock_) : MotionWeeklySchedule::windows(clock_, windows_);
  });
}

MotionDetectionProfileZone MotionDetectionProfileFields::defaultFullFrameZone() {
  // The same id and corner order as MotionDetectionZone::rectangle(), so the converted zone
  // compares equal to it.
  return MotionDetectionProfileZone(QStringLiteral("full-frame"), QStringLiteral("Full frame"),
                                    {{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}});
}

MotionDetectionProfile::MotionDetectionProfile(MotionDetectionProfileFields fields) : f_(std::move(fields)) {
  const bool inRange = f_.sensitivityPercent >= 0 && f_.sensitivityPercent <= 100 && f_.changedAreaPercent >= 1 &&
                       f_.changedAreaPercent <= 100 && f_.consecutiveHits >= 1 && f_.consecutiveHits <= 10 &&
                       f_.cooldownSeconds >= 1 && f_.cooldownSeconds <= 3600 && !f_.zones.empty() &&
                       f_.zones.size() <= 16;
  if (!inRange) refuseMotionPreferences();
  // Compares each pair of ids, at most 120 pairs for 16 zones. Display names may repeat.
  for (std::size_t i = 0; i < f_.zones.size(); ++i) {
    for (std::size_t j = i + 1; j < f_.zones.size(); ++j) {
      if (f_.zones[i].id() == f_.zones[j].id()) refuseMotionPreferences();
    }
  }
  (void)toConfig();
}

MotionDetectionProfile MotionDetectionProfile::copyWith(const MotionDetectionProfileChanges &changes) const {
  // Changes are laid over a copy and checked together at the end, so this profile is untouched
  // when the result is refused.
  MotionDetectionProfileFields next = f_;
  if (changes.sensitivityPercent) next.sensitivityPercent = *changes.sensitivityPercent;
  if (changes.changedAreaPercent) next.changedAreaPercent = *changes.changedAreaPercent;
  if (changes.consecutiveHits) next.consecutiveHits = *changes.consecutiveHits;
  if (changes.cooldownSeconds) next.cooldownSeconds = *changes.cooldownSeconds;
  if (changes.zones) next.zones = *changes.zones;
  if (changes.schedule) next.schedule = *changes.schedule;
  return MotionDetectionProfile(std::move(next));
}

MotionDetectionConfig MotionDetectionProfile::toConfig() const {
  return convertMotionPreferences([&] {
    MotionDetectionParameters parameters;
    // Removes whatever zones the parameters start with, so the config holds just the profile's
    // zones in their order.
    parameters.zones.clear();
    for (const auto &zone : f_.zones) parameters.zones.push_back(zone.toCoreZone());
    parameters.schedule = f_.schedule.toCoreSchedule();
    // Percentages become fractions: the defaults 65 and 5 give 0.65 and 0.05.
    parameters.sensitivity = f_.sensitivityPercent / 100.0;
    parameters.motionThreshold = f_.changedAreaPercent / 100.0;
    parameters.consecutiveHits = f_.consecutiveHits;
    parameters.cooldown = std::chrono::seconds(f_.cooldownSeconds);
    return MotionDetectionConfig(std::move(parameters));
  });
}

MotionDetectionPreferences MotionDetectionPreferences::copyWith(std::optional<MotionDetectionProfile> environment,
                                                                std::optional<MotionDetectionProfile> user) const {
  return MotionDetectionPreferences(environment ? std::move(*environment) : environment_,
                                    user ? std::move(*user) : user_);
}

MotionDetectionPreferences MotionDetectionPreferences::copyWithProfile(MotionDetectionLens lens,
                                                                       MotionDetectionProfile profile) const {
  // A lens other than user replaces the environment profile, matching profileFor.
  return lens == MotionDetectionLens::user ? MotionDetectionPreferences(environment_, std::move(profile))
                                           : MotionDetectionPreferences(std::move(profile), user_);
}

}  // namespace qf
