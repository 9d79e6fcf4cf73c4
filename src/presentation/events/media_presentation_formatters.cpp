/*
 * Turns byte counts, durations, instants and enum values into English text that does not follow
 * the user's locale, since the weekday and month names come from tables here and numbers are
 * padded by hand. The two date-time forms share dateTimeFields, which prints whatever clock fields
 * its argument already carries, so each caller converts to UTC or local time first. Nothing is
 * kept between calls.
 */
#include "presentation/events/media_presentation_formatters.h"

#include <QLocale>
#include <QTimeZone>

#include <cmath>

namespace qf {
namespace {

// Pads to at least two digits and never cuts: 5 gives 05, 123 gives 123.
QString twoDigits(qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

QString dateTimeFields(const QDateTime &at) {
  const QDate date = at.date();
  const QTime time = at.time();
  // The year is an integer with its own padding, so it goes in first; the string overload then
  // fills %2 to %6 in one pass.
  return QStringLiteral("%1-%2-%3 %4:%5:%6")
      .arg(date.year(), 4, 10, QLatin1Char('0'))
      .arg(twoDigits(date.month()), twoDigits(date.day()), twoDigits(time.hour()), twoDigits(time.minute()),
           twoDigits(time.second()));
}

}  // namespace

QString formatMediaByteLength(std::int64_t bytes) {
  if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
  static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int divisions = 0;
  // Stopping at four divisions keeps the index below inside kUnits, so very large sizes stay in
  // TiB. The early return above ensures at least one division, so the index cannot be -1 either.
  // For example, 1536 is divided once to 1.5 and takes kUnits[0], KiB.
  while (value >= 1024 && divisions < 4) {
    value /= 1024;
    ++divisions;
  }
  // Rounded half up: one decimal below 10, none from 10 up.
  const QString number = value < 10 ? QString::number(std::floor(value * 10 + 0.5) / 10, 'f', 1)
                                    : QString::number(std::floor(value + 0.5), 'f', 0);
  return number + QLatin1Char(' ') + QLatin1String(kUnits[divisions - 1]);
}

QString formatMediaDuration(std::chrono::microseconds duration) {
  const qint64 totalSeconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const qint64 hours = totalSeconds / 3600;
  // Total minutes are wrapped at 60, but hours are not wrapped into days: 3661 s gives 1:01:01 and
  // 90000 s gives 25:00:00.
  const qint64 minutes = (totalSeconds / 60) % 60;
  const qint64 seconds = totalSeconds % 60;
  if (hours == 0) return twoDigits(minutes) + QLatin1Char(':') + twoDigits(seconds);
  return QString::number(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') + twoDigits(seconds);
}

QString formatMediaUtcDateTime(const QDateTime &instant) {
  return dateTimeFields(instant.toUTC()) + QStringLiteral(" UTC");
}

QString formatMediaLocalDateTime(const QDateTime &instant) {
  const QDateTime local = instant.toLocalTime();
  // The offset belongs to this instant, so dates on either side of a clock change can show
  // different offsets. The sign is printed apart from the absolute value: -12600 s gives 3 hours
  // and 210 % 60 = 30 minutes, so UTC-03:30.
  const int offsetSeconds = local.offsetFromUtc();
  const int absolute = std::abs(offsetSeconds);
  return dateTimeFields(local) + QStringLiteral(" UTC") + (offsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
         twoDigits(absolute / 3600) + QLatin1Char(':') + twoDigits((absolute / 60) % 60);
}

// The day must be valid: QDate returns 0 for the weekday and month of an invalid date, and both
// are used less one as table indexes.
QString formatMediaLocalDay(const QDate &day) {
  static const char *const kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  static const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  return QStringLiteral("%1, %2 %3, %4")
      .arg(QLatin1String(kWeekdays[day.dayOfWeek() - 1]), QLatin1String(kMonths[day.month() - 1]))
      .arg(day.day())
      .arg(day.year());
}

QString mediaLibraryKindLabel(MediaLibraryKind kind) {
  return kind == MediaLibraryKind::clip ? QStringLiteral("Clip") : QStringLiteral("Snapshot");
}

QString mediaLibraryKindWord(MediaLibraryKind kind) {
  return kind == MediaLibraryKind::clip ? QStringLiteral("clip") : QStringLiteral("snapshot");
}

QString mediaLibraryTriggerLabel(MediaLibraryTrigger trigger) {
  switch (trigger) {
    case MediaLibraryTrigger::manual: return QStringLiteral("Manual capture");
    case MediaLibraryTrigger::motion: return QStringLiteral("Motion detected");
    case MediaLibraryTrigger::continuous: return QStringLiteral("Rolling history segment");
    case MediaLibraryTrigger::person: return QStringLiteral("Person detected");
    case MediaLibraryTrigger::pet: return QStringLiteral("Pet detected");
    case MediaLibraryTrigger::sound: return QStringLiteral("Sound detected");
  }
  // Reached only by a value outside the listed enumerators. With no default in the switch, a
  // compiler that checks enum switches can report a newly added one.
  return QStringLiteral("Manual capture");
}

QString mediaStorageProtectionLabel(MediaStorageProtection protection) {
  return protection == MediaStorageProtection::legacyPlaintext ? QStringLiteral("Legacy local media")
                                                               : QStringLiteral("Encrypted on this device");
}

QString mediaItemDurationLabel(const MediaLibraryItem &item) {
  return item.duration() ? formatMediaDuration(*item.duration()) : QStringLiteral("Still image");
}

}  // namespace qf
