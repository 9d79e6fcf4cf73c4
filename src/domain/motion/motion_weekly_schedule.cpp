/*
 * Decides whether a moment falls inside a weekly schedule. isActiveAt moves the time onto the
 * schedule's clock and asks the windows in turn; a window looks only at the weekday and minute of
 * day it is given, so contains needs an already converted time.
 */
#include "domain/motion/motion_weekly_schedule.h"

#include "domain/motion/motion_detection_failure.h"

#include <string>

namespace qf {

MotionScheduleWindow::MotionScheduleWindow(int startWeekday, int startMinuteOfDay, int endMinuteOfDay)
    : startWeekday_(startWeekday), startMinuteOfDay_(startMinuteOfDay), endMinuteOfDay_(endMinuteOfDay) {
  if (startWeekday < 1 || startWeekday > 7) {
    throw MotionArgumentError("startWeekday", "must use DateTime.monday through DateTime.sunday",
                              std::to_string(startWeekday));
  }
  if (startMinuteOfDay < 0 || startMinuteOfDay > 1439) {
    throw MotionArgumentError("startMinuteOfDay", "must be between 0 and 1439", std::to_string(startMinuteOfDay));
  }
  if (endMinuteOfDay < 0 || endMinuteOfDay > 1440) {
    throw MotionArgumentError("endMinuteOfDay", "must be between 0 and 1440", std::to_string(endMinuteOfDay));
  }
  // Equal ends would otherwise take the overnight branch of contains and run for 24 hours.
  if (startMinuteOfDay == endMinuteOfDay) {
    throw MotionArgumentError(std::nullopt,
                              "A schedule window must have a non-zero duration. Use 0-1440 for a full day.");
  }
}

bool MotionScheduleWindow::contains(const QDateTime &time) const {
  const QTime clock = time.time();
  const int minute = clock.hour() * 60 + clock.minute();
  const int weekday = time.date().dayOfWeek();
  if (startMinuteOfDay_ < endMinuteOfDay_) {
    // The end is exclusive, so 1440 takes in the day's last minute, 1439.
    return weekday == startWeekday_ && minute >= startMinuteOfDay_ && minute < endMinuteOfDay_;
  }
  // The window runs past midnight, and Sunday (7) leads to Monday (1). With 7, 1320, 360 it holds
  // from Sunday 22:00 through Monday 05:59; an end of 0 stops at midnight.
  const int nextWeekday = startWeekday_ == 7 ? 1 : startWeekday_ + 1;
  return (weekday == startWeekday_ && minute >= startMinuteOfDay_) ||
         (weekday == nextWeekday && minute < endMinuteOfDay_);
}

MotionWeeklySchedule MotionWeeklySchedule::always(MotionScheduleClock clock) {
  return MotionWeeklySchedule(clock, true, {});
}

MotionWeeklySchedule MotionWeeklySchedule::windows(MotionScheduleClock clock,
                                                   std::vector<MotionScheduleWindow> windows) {
  if (windows.empty() || windows.size() > 64) {
    throw MotionArgumentError("windows", "must contain between 1 and 64 windows", std::to_string(windows.size()));
  }
  return MotionWeeklySchedule(clock, false, std::move(windows));
}

bool MotionWeeklySchedule::isActiveAt(const QDateTime &time) const {
  // Answered before any conversion, so the clock plays no part.
  if (isAlways_) return true;
  const QDateTime onClock = clock_ == MotionScheduleClock::utc ? time.toUTC() : time.toLocalTime();
  for (const auto &window : windows_) {
    // Windows may overlap; the first match decides.
    if (window.contains(onClock)) return true;
  }
  return false;
}

}  // namespace qf
