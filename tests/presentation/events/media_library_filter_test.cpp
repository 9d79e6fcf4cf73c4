/*
 * Checks which media items a filter keeps for a given moment, how sizes, durations and times are
 * written out, and which camera labels may be shown. The tests are mostly tables: each row holds
 * inputs and the expected result, and a loop runs the code under test on it. Short helpers turn
 * text into times and build complete items from a few arguments. The one state shared between rows
 * is the process time zone, held in the TZ environment variable, so a local time must be built and
 * formatted while the row's ScopedTimeZone is alive.
 */
#include "presentation/events/media_library_filter.h"
#include "presentation/events/media_presentation_formatters.h"
#include "presentation/events/safe_camera_labels.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace std::chrono_literals;

namespace qf {
namespace {

// Runs the test body in one IANA zone and restores the process zone afterwards.
class ScopedTimeZone {
 public:
  // Both members are read before the body overwrites TZ. tzset() then makes the C library take up
  // the new value.
  explicit ScopedTimeZone(const char *zone) : saved_(qgetenv("TZ")), hadZone_(qEnvironmentVariableIsSet("TZ")) {
    qputenv("TZ", zone);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadZone_) {
      qputenv("TZ", saved_);
    } else {
      // An unset TZ means the system's zone, while an empty one does not, so a variable that was
      // absent has to be removed rather than set to empty.
      qunsetenv("TZ");
    }
    tzset();
  }

 private:
  QByteArray saved_;
  // Needed beside saved_ because qgetenv() returns an empty array both for an unset and for an
  // empty variable.
  bool hadZone_;
};

QDateTime utc(const char *text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC(); }

// Reads the text as clock time in the zone in force at the call, so the same text is a different
// instant under another ScopedTimeZone. The text carries no offset.
QDateTime local(const char *text) {
  QDateTime at = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
  at.setTimeSpec(Qt::LocalTime);
  return at;
}

// The short name is written as hex, so "a" ends the id in 61 and different names give different
// ids. Up to 16 Latin-1 characters fit the 32 digits; a longer name would make the id too long, as
// rightJustified() does not cut here.
MediaLibraryItem item(const QString &id, QDateTime at, QString camera = QStringLiteral("cam-a"),
                      MediaLibraryKind kind = MediaLibraryKind::snapshot,
                      MediaLibraryTrigger trigger = MediaLibraryTrigger::manual) {
  MediaLibraryItemFields fields;
  // Item ids are "m_" and 32 hex digits; the test's short names become the last digits.
  fields.id = QStringLiteral("m_") + QString::fromLatin1(id.toLatin1().toHex()).rightJustified(32, QLatin1Char('0'));
  fields.kind = kind;
  fields.trigger = trigger;
  fields.cameraId = std::move(camera);
  fields.capturedAtUtc = at.toUTC();
  // The extension and the MIME type both follow the kind and must change together.
  fields.fileName = fields.id + (kind == MediaLibraryKind::clip ? QStringLiteral(".mp4") : QStringLiteral(".png"));
  fields.mimeType = kind == MediaLibraryKind::clip ? QStringLiteral("video/mp4") : QStringLiteral("image/png");
  fields.byteLength = 10;
  // 64 characters is the length of a SHA-256 digest in hex. Items share this one, so a test can't
  // tell them apart by it.
  fields.sha256Digest = QString(64, QLatin1Char('a'));
  if (kind == MediaLibraryKind::clip) fields.duration = 4s;
  return MediaLibraryItem(fields);
}

TEST(MediaLibraryFilterTest, TimeWindowsFollowTheLocalCalendarAcrossMidnightAndZones) {
  struct Case {
    const char *zone;
    const char *now;       // local
    const char *captured;  // local
    MediaLibraryTimeFilter time;
    bool kept;
  };
  // Several rows would fail if days were counted in UTC. Kolkata's 00:10 and 23:50 are 18:40 and
  // 18:20 UTC on the same 9 March, yet lie on two local days; New York's 20:00 and 19:59 straddle
  // midnight in UTC but share a local day. Thirty days ending on 30 March begin on 1 March, as
  // today counts as one of them.
  const Case cases[] = {
      {"Europe/Berlin", "2026-03-10T23:59:59", "2026-03-10T00:00:00", MediaLibraryTimeFilter::today, true},
      {"Europe/Berlin", "2026-03-10T23:59:59", "2026-03-11T00:00:00", MediaLibraryTimeFilter::today, false},
      {"Europe/Berlin", "2026-03-11T00:00:30", "2026-03-10T23:30:00", MediaLibraryTimeFilter::today, false},
      {"America/New_York", "2026-03-10T20:00:00", "2026-03-10T19:59:00", MediaLibraryTimeFilter::today, true},
      {"Asia/Kolkata", "2026-03-10T00:10:00", "2026-03-09T23:50:00", MediaLibraryTimeFilter::today, false},
      {"Asia/Kolkata", "2026-03-10T00:10:00", "2026-03-09T23:50:00", MediaLibraryTimeFilter::last7Days, true},
      // Seven days on the 3rd begin on the 28th after a 31-day month, the 27th after a 30-day one.
      {"UTC", "2026-04-03T12:00:00", "2026-03-28T00:00:00", MediaLibraryTimeFilter::last7Days, true},
      {"UTC", "2026-04-03T12:00:00", "2026-03-27T23:59:59", MediaLibraryTimeFilter::last7Days, false},
      {"UTC", "2026-05-03T12:00:00", "2026-04-27T00:00:00", MediaLibraryTimeFilter::last7Days, true},
      {"UTC", "2026-03-03T12:00:00", "2026-02-25T00:00:00", MediaLibraryTimeFilter::last7Days, true},
      {"UTC", "2026-03-03T12:00:00", "2026-02-24T23:59:59", MediaLibraryTimeFilter::last7Days, false},
      {"UTC", "2026-03-30T12:00:00", "2026-03-01T00:00:00", MediaLibraryTimeFilter::last30Days, true},
      {"UTC", "2026-03-30T12:00:00", "2026-02-28T23:00:00", MediaLibraryTimeFilter::last30Days, false},
      // The spring-forward day in Berlin is 23 hours long and still one day.
      {"Europe/Berlin", "2026-03-29T22:00:00", "2026-03-29T00:30:00", MediaLibraryTimeFilter::today, true},
      {"Europe/Berlin", "2026-03-29T22:00:00", "2027-01-01T00:00:00", MediaLibraryTimeFilter::all, true},
  };
  for (const Case &c : cases) {
    // Declared before local() is called below, and inside the loop so that each row puts the old
    // zone back before the next begins.
    ScopedTimeZone zone(c.zone);
    MediaLibraryFilter filter;
    filter.time = c.time;
    const auto kept = filterMediaLibraryItems(filter, {item(QStringLiteral("i"), local(c.captured))}, local(c.now));
    EXPECT_EQ(kept.size() == 1, c.kept) << c.zone << " " << c.now << " " << c.captured;
  }
}

TEST(MediaLibraryFilterTest, WindowArgumentsAndFieldFiltersAreExact) {
  const SystemMediaLibraryLocalCalendar calendar;
  const QDateTime now = utc("2026-03-10T12:00:00Z");
  // 0 and 367 lie just outside the accepted range and 366 is its upper end.
  EXPECT_EQ(testing::messageOf<std::invalid_argument>([&] { calendar.daysEndingToday(0, now); }),
            "dayCount: must be 1 through 366");
  EXPECT_EQ(testing::messageOf<std::invalid_argument>([&] { calendar.daysEndingToday(367, now); }),
            "dayCount: must be 1 through 366");
  EXPECT_NO_THROW(calendar.daysEndingToday(366, now));
  EXPECT_EQ(testing::messageOf<std::invalid_argument>([&] { MediaLibraryUtcWindow(now, now); }),
            "A media time window must be a positive UTC range.");
  // The start belongs to the window and the end does not, so windows laid end to end never both
  // hold the same instant.
  const MediaLibraryUtcWindow window(now, now.addSecs(60));
  EXPECT_TRUE(window.contains(now));
  EXPECT_FALSE(window.contains(now.addSecs(60)));

  // The camera ids "Cam" and "cam" differ only in case, so the filter for "Cam" must find a and c
  // but not b.
  const QList<MediaLibraryItem> items{
      item(QStringLiteral("a"), now, QStringLiteral("Cam"), MediaLibraryKind::clip, MediaLibraryTrigger::sound),
      item(QStringLiteral("b"), now, QStringLiteral("cam"), MediaLibraryKind::snapshot, MediaLibraryTrigger::manual),
      item(QStringLiteral("c"), now, QStringLiteral("Cam"), MediaLibraryKind::snapshot, MediaLibraryTrigger::sound)};
  MediaLibraryFilter filter;
  filter.cameraId = QStringLiteral("Cam");
  EXPECT_EQ(filterMediaLibraryItems(filter, items, now).size(), 2);
  // copyWith() keeps the camera already set, so a falls out as a clip and only c is left.
  filter = filter.copyWith({.kind = MediaLibraryKind::snapshot});
  EXPECT_EQ(filterMediaLibraryItems(filter, items, now).front().id(), items.at(2).id());
  EXPECT_EQ(filter.activeFilterCount(), 2);
  EXPECT_EQ(filter.copyWith({}), filter);
  // A field left out of copyWith() keeps its value, while one given as an empty optional is
  // cleared. The next check shows that clearing the kind leaves the camera alone.
  EXPECT_FALSE(filter.copyWith({.kind = std::optional<MediaLibraryKind>()}).kind.has_value());
  EXPECT_EQ(filter.copyWith({.kind = std::optional<MediaLibraryKind>()}).cameraId, filter.cameraId);

  // Repeated values appear once. The triggers come in as sound, manual, sound and are expected as
  // manual, sound, so the order is not that of the items.
  const MediaLibraryFilterOptions options = MediaLibraryFilterOptions::fromItems(items);
  EXPECT_EQ(options.kinds, (QList<MediaLibraryKind>{MediaLibraryKind::clip, MediaLibraryKind::snapshot}));
  EXPECT_EQ(options.triggers, (QList<MediaLibraryTrigger>{MediaLibraryTrigger::manual, MediaLibraryTrigger::sound}));
  EXPECT_EQ(options.cameraIds, (QList<QString>{QStringLiteral("Cam"), QStringLiteral("cam")}));
  EXPECT_EQ(MediaLibraryFilterOptions::fromItems({}), MediaLibraryFilterOptions());
}

TEST(MediaPresentationFormattersTest, SizesDurationsAndTimes) {
  // The decimal is dropped from 10 units on, judged before rounding: 10239 bytes is 9.999 KiB and
  // shows as 10.0, 10240 shows as 10. The unit is not raised after rounding either, so 1048575
  // bytes stays 1024 KiB. TiB is the largest unit, hence 1024 TiB.
  const std::pair<std::int64_t, const char *> sizes[] = {
      {0, "0 B"},        {1023, "1023 B"},      {1024, "1.0 KiB"},    {1536, "1.5 KiB"},      {10239, "10.0 KiB"},
      {10240, "10 KiB"}, {1048575, "1024 KiB"}, {1048576, "1.0 MiB"}, {1LL << 40, "1.0 TiB"}, {1LL << 50, "1024 TiB"}};
  for (const auto &[bytes, text] : sizes) EXPECT_EQ(formatMediaByteLength(bytes), QString::fromLatin1(text)) << bytes;
  // Part seconds are cut off, not rounded: 9.5 s gives 00:09. Hours appear from 3600 s on, without
  // a leading zero; 36123 s is 10 h, 2 min and 3 s.
  const std::pair<std::chrono::microseconds, const char *> durations[] = {
      {9500ms, "00:09"}, {65s, "01:05"}, {3599s, "59:59"}, {3600s, "1:00:00"}, {36123s, "10:02:03"}};
  for (const auto &[duration, text] : durations) EXPECT_EQ(formatMediaDuration(duration), QString::fromLatin1(text));

  const QDateTime at = utc("2026-01-05T03:04:05Z");
  EXPECT_EQ(formatMediaUtcDateTime(at), QStringLiteral("2026-01-05 03:04:05 UTC"));
  // St. John's is three and a half hours behind, which moves 03:04 back to 23:34 on the day
  // before. The local form writes an offset even in UTC, unlike the plain "UTC" above.
  const std::pair<const char *, const char *> zones[] = {{"Europe/Berlin", "2026-01-05 04:04:05 UTC+01:00"},
                                                         {"America/St_Johns", "2026-01-04 23:34:05 UTC-03:30"},
                                                         {"UTC", "2026-01-05 03:04:05 UTC+00:00"}};
  for (const auto &[zone, text] : zones) {
    ScopedTimeZone scoped(zone);
    EXPECT_EQ(formatMediaLocalDateTime(at), QString::fromLatin1(text)) << zone;
  }
  EXPECT_EQ(formatMediaLocalDay(QDate(2026, 1, 5)), QStringLiteral("Monday, January 5, 2026"));
}

TEST(SafeCameraLabelsTest, ShowsOnlySafeDistinctNames) {
  const QString imported = QStringLiteral("portable-import:") + QString(64, QLatin1Char('a'));
  // The same shape with capital hex digits, which is not taken for an imported id and gets an
  // ordinary camera number.
  const QString upperImported = QStringLiteral("portable-import:") + QString(64, QLatin1Char('A'));
  struct Case {
    QMap<QString, QString> names;
    QSet<QString> ids;
    QStringList protectedValues;
    QList<std::pair<QString, QString>> expected;
  };
  // A number is the id's place among all sorted ids, named or not: with a, the imported id and z,
  // z is Camera 3 although no Camera 2 is shown. A name is replaced by its number when it repeats
  // an earlier one or imitates a generated label, both regardless of case, or when it contains a
  // camera id or a protected value. Length counts too: 129 characters are refused, and so are 86
  // euro signs, which take 258 bytes in UTF-8. Spaces around a name are trimmed.
  const Case cases[] = {
      {{}, {"a", "z", imported}, {}, {{"a", "Camera 1"}, {imported, "Imported media 1"}, {"z", "Camera 3"}}},
      {{}, {upperImported}, {}, {{upperImported, "Camera 1"}}},
      {{{"id-2", "Porch"}}, {"id-1", "id-3"}, {}, {{"id-1", "Camera 1"}, {"id-2", "Porch"}, {"id-3", "Camera 3"}}},
      {{{"id-1", "Porch"}, {"id-2", "porch"}}, {}, {}, {{"id-1", "Porch"}, {"id-2", "Camera 2"}}},
      {{{"a", "camera 2"}, {"b", "IMPORTED MEDIA 1"}, {"c", "unknown CAMERA"}},
       {},
       {},
       {{"a", "Camera 1"}, {"b", "Camera 2"}, {"c", "Camera 3"}}},
      {{{"id-1", "Garden id-2"}, {"id-2", "Yard item-7.png"}},
       {},
       {"item-7.png"},
       {{"id-1", "Camera 1"}, {"id-2", "Camera 2"}}},
      {{{"id-1", QString(129, QLatin1Char('x'))}, {"id-2", QString(86, QChar(0x20AC))}, {"id-3", "  Gate  "}},
       {},
       {},
       {{"id-1", "Camera 1"}, {"id-2", "Camera 2"}, {"id-3", "Gate"}}},
  };
  for (const Case &c : cases) {
    // The constructor takes ids, protected values, then names, which is not the order of the
    // fields in Case.
    const SafeCameraLabels labels(c.ids, c.protectedValues, c.names);
    for (const auto &[id, label] : c.expected) EXPECT_EQ(labels.labelFor(id), label) << id.toStdString();
    // An id found neither among the ids nor the names still gets a label, and the id itself is not
    // shown.
    EXPECT_EQ(labels.labelFor(QStringLiteral("never-given")), QStringLiteral("Unknown camera"));
  }
}

}  // namespace
}  // namespace qf
