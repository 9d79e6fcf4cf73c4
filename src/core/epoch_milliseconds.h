#pragma once
// The one check of a wall-clock instant kept as UTC epoch milliseconds: 1 or more, no later than the
// last millisecond of the year 9999, and a date-time that reads back as the same number (so it prints
// and compares as written). The upper bound keeps every accepted instant, and every difference of two,
// convertible to microseconds without overflow. Any thread.
#include <QDateTime>

namespace qf {

inline constexpr qint64 kLatestEpochMs = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z

inline bool isRepresentableEpochMs(qint64 epochMs) {
  if (epochMs < 1 || epochMs > kLatestEpochMs) return false;
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC);
  return time.isValid() && time.toMSecsSinceEpoch() == epochMs;
}

}  // namespace qf
