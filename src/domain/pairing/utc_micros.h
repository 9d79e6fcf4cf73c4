#pragma once
// UTC wall-clock instants with microsecond precision, and their one textual form on the pairing wire
// and in stored records: RFC 3339 with "Z" or a numeric offset when read, UTC with "Z" and three
// fraction digits (six when the microseconds are not whole milliseconds) when written. Years 0000 to
// 9999 only, so every instant that is read can be written back in the same four-digit form.
// Pure functions; any thread.
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace qf {

using UtcMicros = std::chrono::sys_time<std::chrono::microseconds>;
// The UTC wall clock; tests pass their own.
using UtcClock = std::function<UtcMicros()>;

UtcMicros systemUtcNow();

inline constexpr qint64 kMinUtcMicros = -62167219200000000LL;  // 0000-01-01T00:00:00Z
inline constexpr qint64 kMaxUtcMicros = 253402300799999999LL;  // 9999-12-31T23:59:59.999999Z

bool isRepresentableUtcMicros(qint64 micros);

// "2026-12-13T12:00:00Z", "2026-12-13T12:00:00.5+01:00": date, "T", time with 1 to 6 fraction
// digits or none, then "Z" or "+hh:mm"/"-hh:mm". Anything else, an invalid calendar date or time, or
// an instant outside the four-digit years gives nothing.
std::optional<UtcMicros> parseRfc3339Utc(const QString &text);

// "2026-12-13T12:00:00.000Z", or six fraction digits when the instant has a non-zero microsecond part.
QString formatIso8601Utc(UtcMicros instant);

inline qint64 epochMicros(UtcMicros instant) { return instant.time_since_epoch().count(); }
inline UtcMicros utcFromEpochMicros(qint64 micros) { return UtcMicros(std::chrono::microseconds(micros)); }
inline UtcMicros utcFromEpochMs(qint64 ms) { return UtcMicros(std::chrono::milliseconds(ms)); }

}  // namespace qf
