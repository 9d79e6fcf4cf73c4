#pragma once
// The one check of a wall-clock instant kept as UTC epoch milliseconds: 1 or more, and a date-time
// that reads back as the same number (so it prints and compares as written). Any thread.
#include <QDateTime>

namespace qf {

inline bool isRepresentableEpochMs(qint64 epochMs) {
  if (epochMs < 1) return false;
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC);
  return time.isValid() && time.toMSecsSinceEpoch() == epochMs;
}

}  // namespace qf
