/*
 * Holds motion settings as nested values: a record of two profiles, each with its zones and
 * schedule. An edit fills a MotionDetectionProfileChanges, gets a new profile from copyWith and
 * puts it into a new record with copyWithProfile; the old record stays as it was.
 * MotionDetectionProfileFields is the plain writable form, and its numbers are checked when a
 * MotionDetectionProfile takes it. toConfig gathers the core zones and schedule into the config.
 */
#pragma once
// The user's motion settings as a settings screen edits and the preference store keeps them: one
// profile per lens in whole numbers (percent, seconds, basis points of the frame, named zones),
// each converting itself into the validated MotionDetectionConfig. Every constructor validates,
// so no invalid record exists; refusals are MotionDetectionPreferencesException(invalidInput).
#include "core/coded_exception.h"
#include "domain/motion/motion_detection_config.h"
#include "domain/motion/motion_detection_event.h"

#include <QString>

#include <optional>
#include <string_view>
#include <vector>

namespace qf {

// The numeric values index the name table in the .cpp, so both must change together.
enum class MotionDetectionPreferencesFailure {
  invalidInput,
  storeCorrupt,
  storageUnavailable,
  saveUnconfirmed,
  resetUnconfirmed,
};

std::string_view motionDetectionPreferencesFailureName(MotionDetectionPreferencesFailure failure);

// Carries the code and its name but, unlike MotionDetectionException, no text for the user.
class MotionDetectionPreferencesException : public CodedException<MotionDetectionPreferencesFailure> {
 public:
  explicit MotionDetectionPreferencesException(MotionDetectionPreferencesFailure failure)
      : CodedException("MotionDetectionPreferencesException", failure, motionDetectionPreferencesFailureName(failure)) {
  }
};

struct MotionDetectionProfilePoint {
  // Basis points of the frame's width and height, 0 to 10000 each.
  MotionDetectionProfilePoint(int x, int y);
  // 0 is the left edge and 10000 the right; 5000 is the middle.
  int x;
  int y;
  bool operator==(const MotionDetectionProfilePoint &) const = default;
};

class MotionDetectionProfileZone {
 public:
  // Throws for an empty, untrimmed or unsafe display name, one above 64 code points, and whatever
  // MotionDetectionZone::polygon refuses.
  MotionDetectionProfileZone(QString id, QString displayName, std::vector<MotionDetectionProfilePoint> vertices);

  const QString &id() const { return id_; }
  const QString &displayName() const { return displayName_; }
  const std::vector<MotionDetectionProfilePoint> &vertices() const { return vertices_; }

  MotionDetectionProfileZone copyWith(std::optional<QString> displayName,
                                      std::optional<std::vector<MotionDetectionProfilePoint>> vertices) const;
  MotionDetectionZone toCoreZone() const;

  // Vertex order counts: the same outline listed from another corner is a different zone.
  bool operator==(const MotionDetectionProfileZone &) const = default;

 private:
  QString id_;
  QString displayName_;
  std::vector<MotionDetectionProfilePoint> vertices_;
};

class MotionDetectionSchedulePreferences {
 public:
  static MotionDetectionSchedulePreferences always(MotionScheduleClock clock = MotionScheduleClock::local);
  static MotionDetectionSchedulePreferences windows(MotionScheduleClock clock,
                                                    std::vector<MotionScheduleWindow> windows);
  // The general form the stored document reads into: an always schedule carries no window, a
  // custom one 1 to 64.
  MotionDetectionSchedulePreferences(bool isAlways, MotionScheduleClock clock,
                                     std::vector<MotionScheduleWindow> windows);

  bool isAlways() const { return isAlways_; }
  // Kept for an always schedule too, where it has no effect on activity but still counts in
  // equality.
  MotionScheduleClock clock() const { return clock_; }
  // Empty exactly when isAlways() is true.
  const std::vector<MotionScheduleWindow> &windowList() const { return windows_; }

  MotionWeeklySchedule toCoreSchedule() const;

  bool operator==(const MotionDetectionSchedulePreferences &) const = default;

 private:
  bool isAlways_;
  MotionScheduleClock clock_;
  std::vector<MotionScheduleWindow> windows_;
};

struct MotionDetectionProfileFields {
  // 0 to 100 inclusive; the other three numbers start at 1.
  int sensitivityPercent = 65;
  // 1 to 100 percent, handed to the core as its motion threshold.
  int changedAreaPercent = 5;
  int consecutiveHits = 2;
  // 1 to 3600, so at most an hour.
  int cooldownSeconds = 30;
  // 1 to 16 zones with distinct ids, compared case-sensitively.
  std::vector<MotionDetectionProfileZone> zones = {defaultFullFrameZone()};
  MotionDetectionSchedulePreferences schedule = MotionDetectionSchedulePreferences::always();

  static MotionDetectionProfileZone defaultFullFrameZone();
  bool operator==(const MotionDetectionProfileFields &) const = default;
};

// Changes for MotionDetectionProfile::copyWith; an absent field keeps its value.
struct MotionDetectionProfileChanges {
  // Optionals leave room for 0 as a new value, which is a valid sensitivity. The numbers are not
  // checked until copyWith builds the profile.
  std::optional<int> sensitivityPercent{};
  std::optional<int> changedAreaPercent{};
  std::optional<int> consecutiveHits{};
  std::optional<int> cooldownSeconds{};
  std::optional<std::vector<MotionDetectionProfileZone>> zones{};
  std::optional<MotionDetectionSchedulePreferences> schedule{};
};

// Only const access to the fields is given, so a profile that passed the constructor's checks
// stays within them.
class MotionDetectionProfile {
 public:
  // The defaults pass through the same checks, so a default outside the ranges would throw here.
  static MotionDetectionProfile defaults() { return MotionDetectionProfile(MotionDetectionProfileFields{}); }
  explicit MotionDetectionProfile(MotionDetectionProfileFields fields);

  const MotionDetectionProfileFields &fields() const { return f_; }
  int sensitivityPercent() const { return f_.sensitivityPercent; }
  int changedAreaPercent() const { return f_.changedAreaPercent; }
  int consecutiveHits() const { return f_.consecutiveHits; }
  int cooldownSeconds() const { return f_.cooldownSeconds; }
  const std::vector<MotionDetectionProfileZone> &zones() const { return f_.zones; }
  const MotionDetectionSchedulePreferences &schedule() const { return f_.schedule; }

  MotionDetectionProfile copyWith(const MotionDetectionProfileChanges &changes) const;
  MotionDetectionConfig toConfig() const;

  bool operator==(const MotionDetectionProfile &) const = default;

 private:
  MotionDetectionProfileFields f_;
};

class MotionDetectionPreferences {
 public:
  static MotionDetectionPreferences defaults() {
    return MotionDetectionPreferences(MotionDetectionProfile::defaults(), MotionDetectionProfile::defaults());
  }
  // No check is needed here, since a profile cannot be built from refused values.
  MotionDetectionPreferences(MotionDetectionProfile environment, MotionDetectionProfile user)
      : environment_(std::move(environment)), user_(std::move(user)) {}

  const MotionDetectionProfile &environment() const { return environment_; }
  const MotionDetectionProfile &user() const { return user_; }
  const MotionDetectionProfile &profileFor(MotionDetectionLens lens) const {
    return lens == MotionDetectionLens::user ? user_ : environment_;
  }

  MotionDetectionPreferences copyWith(std::optional<MotionDetectionProfile> environment,
                                      std::optional<MotionDetectionProfile> user) const;
  // Replaces the profile of one lens and copies the other from this record.
  MotionDetectionPreferences copyWithProfile(MotionDetectionLens lens, MotionDetectionProfile profile) const;

  bool operator==(const MotionDetectionPreferences &) const = default;

 private:
  MotionDetectionProfile environment_;
  MotionDetectionProfile user_;
};

}  // namespace qf
