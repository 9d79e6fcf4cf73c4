#pragma once
// When motion detection runs: always, or inside any of 1 to 64 weekly windows read on the UTC or
// the local clock. A window whose end lies before its start runs overnight into the next weekday.
// Immutable; constructors throw MotionArgumentError. Any thread.
#include <QDateTime>

#include <vector>

namespace qf {

enum class MotionScheduleClock { utc, local };

class MotionScheduleWindow {
 public:
  // startWeekday 1 (Monday) to 7 (Sunday), startMinuteOfDay 0 to 1439, endMinuteOfDay 0 to 1440, not
  // equal to the start.
  MotionScheduleWindow(int startWeekday, int startMinuteOfDay, int endMinuteOfDay);

  int startWeekday() const { return startWeekday_; }
  int startMinuteOfDay() const { return startMinuteOfDay_; }
  int endMinuteOfDay() const { return endMinuteOfDay_; }

  // The time is already on the schedule's clock: its own weekday, hour and minute are read.
  bool contains(const QDateTime &time) const;

  bool operator==(const MotionScheduleWindow &) const = default;

 private:
  int startWeekday_;
  int startMinuteOfDay_;
  int endMinuteOfDay_;
};

class MotionWeeklySchedule {
 public:
  static MotionWeeklySchedule always(MotionScheduleClock clock = MotionScheduleClock::local);
  // 1 to 64 windows; they may overlap.
  static MotionWeeklySchedule windows(MotionScheduleClock clock, std::vector<MotionScheduleWindow> windows);

  MotionScheduleClock clock() const { return clock_; }
  bool isAlways() const { return isAlways_; }
  const std::vector<MotionScheduleWindow> &windowList() const { return windows_; }

  bool isActiveAt(const QDateTime &time) const;

  bool operator==(const MotionWeeklySchedule &) const = default;

 private:
  MotionWeeklySchedule(MotionScheduleClock clock, bool isAlways, std::vector<MotionScheduleWindow> windows)
      : clock_(clock), isAlways_(isAlways), windows_(std::move(windows)) {}

  MotionScheduleClock clock_;
  bool isAlways_;
  std::vector<MotionScheduleWindow> windows_;
};

}  // namespace qf
