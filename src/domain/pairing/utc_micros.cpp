/*
 * Reads and writes UTC instants as text. Parsing goes from the pattern through calendar, clock and
 * offset checks to a count of microseconds since the epoch, and the range is tested last, on the
 * final instant. Formatting splits that count into a day and a time within the day, and leaves the
 * range to the caller.
 */
#include "domain/pairing/utc_micros.h"

#include <QRegularExpression>

namespace qf {

using namespace std::chrono;

UtcMicros systemUtcNow() { return time_point_cast<microseconds>(system_clock::now()); }

bool isRepresentableUtcMicros(qint64 micros) { return micros >= kMinUtcMicros && micros <= kMaxUtcMicros; }

std::optional<UtcMicros> parseRfc3339Utc(const QString &text) {
  static const QRegularExpression pattern(QStringLiteral(
      "\\A(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{1,6}))?(?:(Z)|([+-])(\\d{2}):(\\d{2}))\\z"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const year_month_day date{year(match.captured(1).toInt()), month(match.captured(2).toUInt()),
                            day(match.captured(3).toUInt())};
  // The pattern checks digits only; this refuses dates such as 30 February or month 13.
  if (!date.ok()) return std::nullopt;
  const int hours = match.captured(4).toInt();
  const int minutes = match.captured(5).toInt();
  const int seconds = match.captured(6).toInt();
  // A leap second written as :60 is refused too.
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  QString fraction = match.captured(7);
  qint64 fractionMicros = 0;
  // Pads on the right because the digits are a fraction: ".5" becomes "500000", half a second, not
  // 5 microseconds.
  if (!fraction.isEmpty()) fractionMicros = fraction.leftJustified(6, QLatin1Char('0')).toLongLong();
  qint64 offsetMinutes = 0;
  if (match.captured(8).isEmpty()) {
    const int offsetHours = match.captured(10).toInt();
    const int offsetMins = match.captured(11).toInt();
    if (offsetHours > 23 || offsetMins > 59) return std::nullopt;
    offsetMinutes = offsetHours * 60 + offsetMins;
    if (match.captured(9) == QStringLiteral("-")) offsetMinutes = -offsetMinutes;
  }
  // The offset is subtracted to reach UTC: 12:00:00.5+01:00 gives 720 - 60 = 660 minutes, so
  // 11:00:00.5Z.
  const qint64 micros = duration_cast<microseconds>(sys_days(date).time_since_epoch()).count() +
                        ((hours * 60LL + minutes - offsetMinutes) * 60LL + seconds) * 1000000LL + fractionMicros;
  // An offset can push a valid date out of range: 0000-01-01T00:00:00+01:00 lies an hour before
  // the minimum.
  if (!isRepresentableUtcMicros(micros)) return std::nullopt;
  return utcFromEpochMicros(micros);
}

QString formatIso8601Utc(UtcMicros instant) {
  // floor keeps the time of day non-negative before 1970: -1 microsecond falls on 1969-12-31 with
  // 86399999999 microseconds in the day, where truncation would pick 1970-01-01.
  const auto days = floor<std::chrono::days>(instant);
  const year_month_day date(days);
  const microseconds inDay = instant - days;
  const qint64 totalMicros = inDay.count();
  const qint64 secondsInDay = totalMicros / 1000000;
  const qint64 micros = totalMicros % 1000000;
  QString out = QStringLiteral("%1-%2-%3T%4:%5:%6")
                    .arg(static_cast<int>(date.year()), 4, 10, QLatin1Char('0'))
                    .arg(static_cast<unsigned>(date.month()), 2, 10, QLatin1Char('0'))
                    .arg(static_cast<unsigned>(date.day()), 2, 10, QLatin1Char('0'))
                    .arg(secondsInDay / 3600, 2, 10, QLatin1Char('0'))
                    .arg((secondsInDay / 60) % 60, 2, 10, QLatin1Char('0'))
                    .arg(secondsInDay % 60, 2, 10, QLatin1Char('0'));
  // 500000 is written as ".500Z", 500001 as ".500001Z", so no precision is lost.
  if (micros % 1000 == 0) {
    out += QStringLiteral(".%1Z").arg(micros / 1000, 3, 10, QLatin1Char('0'));
  } else {
    out += QStringLiteral(".%1Z").arg(micros, 6, 10, QLatin1Char('0'));
  }
  return out;
}

}  // namespace qf
