/*
 * Turns a count of minutes into one amount with its unit, rounded down past the minutes range.
 */
#include "presentation/common/lifetime_text.h"

namespace qf {
namespace {

constexpr qint64 kMostMinutes = 999;
constexpr qint64 kMinutesPerHour = 60;
constexpr qint64 kMinutesPerDay = 24 * kMinutesPerHour;

}  // namespace

QString lifetimeAmountText(qint64 minutes) {
  if (minutes <= kMostMinutes) return QString::number(minutes) + QStringLiteral(" min");
  // 1000 gives "16 hr" and 2879 "47 hr"; 2880 is the first in days.
  if (minutes < 2 * kMinutesPerDay) return QString::number(minutes / kMinutesPerHour) + QStringLiteral(" hr");
  return QString::number(minutes / kMinutesPerDay) + QStringLiteral(" d");
}

}  // namespace qf
