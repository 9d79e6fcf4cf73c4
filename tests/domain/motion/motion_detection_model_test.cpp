// The motion value types: configuration bounds and check order, polygon rules, containment,
// weekly windows across midnight and the week's end, and the event's evidence rules.
#include "domain/motion/motion_detection_config.h"
#include "domain/motion/motion_detection_event.h"
#include "domain/motion/motion_detection_failure.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace qf {
namespace {

// Holds what a refused construction reported. The name is empty when the error concerns no single
// argument.
struct RefusalOf {
  std::optional<std::string> name;
  std::string message;
};

// Returns nothing when the action succeeds. Only MotionArgumentError is caught, so another
// exception type escapes and fails the test instead of passing as a refusal.
std::optional<RefusalOf> motionRefusalOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const MotionArgumentError &error) {
    return RefusalOf{error.argumentName(), error.message()};
  }
  return std::nullopt;
}

// Corners run around the outline in order; listing them crosswise would make the polygon intersect
// itself. The sides need not be equal.
MotionDetectionZone square(const char *id, double x0, double y0, double x1, double y1) {
  return MotionDetectionZone::polygon(QString::fromUtf8(id), {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

TEST(MotionDetectionConfigTest, DefaultsAreTheDocumentedOnes) {
  const MotionDetectionConfig config;
  // ASSERT stops the test here, since the next checks index the first zone.
  ASSERT_EQ(config.zones().size(), 1u);
  EXPECT_EQ(config.zones()[0], MotionDetectionZone::rectangle());
  EXPECT_EQ(config.zones()[0].id(), QStringLiteral("full-frame"));
  EXPECT_TRUE(config.schedule().isAlways());
  EXPECT_EQ(config.schedule().clock(), MotionScheduleClock::local);
  EXPECT_DOUBLE_EQ(config.sensitivity(), 0.65);
  EXPECT_DOUBLE_EQ(config.motionThreshold(), 0.05);
  EXPECT_EQ(config.consecutiveHits(), 2);
  EXPECT_EQ(config.cooldown(), std::chrono::seconds(30));
  EXPECT_EQ(config.maximumEventsPerSession(), 60);
  // 134217728 bytes are 128 MiB.
  EXPECT_EQ(config.maximumEvidenceBytesPerSession(), 134'217'728);
  EXPECT_EQ(config.analysisLongestSide(), 160);
}

TEST(MotionDetectionConfigTest, BoundsAndCheckOrder) {
  using P = MotionDetectionParameters;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *label;
    std::function<void(P &)> change;
    // The argument name decides how a case is judged: present means the refusal must carry exactly
    // this name and message, absent means construction must succeed.
    std::optional<std::string> refusedName;  // none: accepted
    std::string message;
  };
  // Most limits are tested on both sides of the boundary, for example a cooldown of 24 h against
  // 24 h plus one microsecond. The span rule depends on the analysis size: two cells out of the
  // default 160 are 2 / 160 = 0.0125 of the frame, while 0.0124 covers only 1.984 cells and is
  // refused.
  const std::vector<Case> cases = {
      {"17 zones", [](P &p) { p.zones.assign(17, MotionDetectionZone::rectangle()); }, "zones",
       "must contain between 1 and 16 zones"},
      {"no zone", [](P &p) { p.zones.clear(); }, "zones", "must contain between 1 and 16 zones"},
      {"duplicate ids before ranges",
       [](P &p) {
         // Two faults at once: the repeated id and a sensitivity of 7. The error must name the
         // zones, which shows that ids are checked before the sensitivity range.
         p.zones = {square("a", 0, 0, 0.5, 0.5), square("a", 0.5, 0.5, 1, 1)};
         p.sensitivity = 7;
       },
       "zones", "IDs must be unique"},
      {"sensitivity NaN", [nan](P &p) { p.sensitivity = nan; }, "sensitivity", "must be finite and between 0 and 1"},
      {"sensitivity 1.01", [](P &p) { p.sensitivity = 1.01; }, "sensitivity", "must be finite and between 0 and 1"},
      {"sensitivity 0", [](P &p) { p.sensitivity = 0; }, std::nullopt, ""},
      {"threshold 0.009", [](P &p) { p.motionThreshold = 0.009; }, "motionThreshold",
       "must be finite, greater than 0, and at most 1"},
      {"threshold 0.01", [](P &p) { p.motionThreshold = 0.01; }, std::nullopt, ""},
      {"threshold 1", [](P &p) { p.motionThreshold = 1; }, std::nullopt, ""},
      {"hits 0", [](P &p) { p.consecutiveHits = 0; }, "consecutiveHits", "must be between 1 and 10"},
      {"hits 11", [](P &p) { p.consecutiveHits = 11; }, "consecutiveHits", "must be between 1 and 10"},
      {"cooldown 999999 us", [](P &p) { p.cooldown = std::chrono::microseconds(999'999); }, "cooldown",
       "must be at least sampleInterval and at most 24 hours"},
      {"cooldown 1 s", [](P &p) { p.cooldown = std::chrono::seconds(1); }, std::nullopt, ""},
      {"cooldown 24 h", [](P &p) { p.cooldown = std::chrono::hours(24); }, std::nullopt, ""},
      {"cooldown 24 h + 1 us", [](P &p) { p.cooldown = std::chrono::hours(24) + std::chrono::microseconds(1); },
       "cooldown", "must be at least sampleInterval and at most 24 hours"},
      {"events 1001", [](P &p) { p.maximumEventsPerSession = 1001; }, "maximumEventsPerSession",
       "must be between 1 and 1000"},
      {"bytes 0", [](P &p) { p.maximumEvidenceBytesPerSession = 0; }, "maximumEvidenceBytesPerSession",
       "must be between 1 byte and 1 GiB"},
      {"bytes 1 GiB + 1", [](P &p) { p.maximumEvidenceBytesPerSession = 1'073'741'825; },
       "maximumEvidenceBytesPerSession", "must be between 1 byte and 1 GiB"},
      {"longest side 15", [](P &p) { p.analysisLongestSide = 15; }, "analysisLongestSide",
       "must be between 16 and 320"},
      {"longest side 321", [](P &p) { p.analysisLongestSide = 321; }, "analysisLongestSide",
       "must be between 16 and 320"},
      {"span 0.0125 accepted", [](P &p) { p.zones = {square("z", 0, 0, 0.0125, 0.0125)}; }, std::nullopt, ""},
      {"span 0.0124 refused", [](P &p) { p.zones = {square("z", 0, 0, 0.0124, 0.0125)}; }, "zones",
       "must span at least two analysis cells on each axis"},
      {"span checked last",
       [](P &p) {
         p.zones = {square("z", 0, 0, 0.0124, 0.0125)};
         p.analysisLongestSide = 400;
       },
       "analysisLongestSide", "must be between 16 and 320"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Starting from defaults, which are valid as a whole, leaves the change as the only cause of a
    // refusal.
    P parameters;
    c.change(parameters);
    const auto refusal = motionRefusalOf([&] { MotionDetectionConfig config(parameters); });
    if (!c.refusedName) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    // The refusal is dereferenced next, so the test must stop if there is none.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->name, c.refusedName);
    EXPECT_EQ(refusal->message, c.message);
  }
}

TEST(MotionDetectionZoneTest, PolygonRulesInOrder) {
  struct Case {
    const char *label;
    QString id;
    std::vector<std::pair<double, double>> points;
    std::optional<std::string> name;
    std::string message;
  };
  const QString ok = QStringLiteral("zone-1");
  // Several shapes break more than one rule, which fixes the order of checks. The repeated vertex
  // also encloses no area but is reported as not unique. In the symmetric bow-tie the two halves
  // cancel to a signed area of 0, so it fails the area rule. The other bow-tie keeps an area of
  // 0.25 and so reaches the self-intersection rule. Both winding directions and concave outlines
  // are accepted.
  const std::vector<Case> cases = {
      {"64-char id", QString(64, QLatin1Char('a')), {{0, 0}, {1, 0}, {0, 1}}, std::nullopt, ""},
      {"65-char id",
       QString(65, QLatin1Char('a')),
       {{0, 0}, {1, 0}, {0, 1}},
       "id",
       "must be 1-64 safe identifier characters"},
      {"empty id", QString(), {{0, 0}, {1, 0}, {0, 1}}, "id", "must be 1-64 safe identifier characters"},
      {"underscore first",
       QStringLiteral("_a"),
       {{0, 0}, {1, 0}, {0, 1}},
       "id",
       "must be 1-64 safe identifier characters"},
      {"hyphen first", QStringLiteral("-a"), {{0, 0}, {1, 0}, {0, 1}}, "id", "must be 1-64 safe identifier characters"},
      {"space inside",
       QStringLiteral("a b"),
       {{0, 0}, {1, 0}, {0, 1}},
       "id",
       "must be 1-64 safe identifier characters"},
      {"two points", ok, {{0, 0}, {1, 0}}, "vertices", "must contain between 3 and 16 points"},
      {"repeated vertex before area", ok, {{0, 0}, {0, 0}, {1, 1}}, "vertices", "must be unique"},
      {"collinear", ok, {{0, 0}, {0.5, 0.5}, {1, 1}}, "vertices", "must enclose an area"},
      {"symmetric bow-tie", ok, {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, "vertices", "must enclose an area"},
      {"bow-tie with area",
       ok,
       {{0, 0}, {1, 1}, {1, 0}, {0, 0.5}},
       "vertices",
       "must form a simple non-self-intersecting polygon"},
      {"concave", ok, {{0, 0}, {1, 0}, {1, 1}, {0.5, 0.4}, {0, 1}}, std::nullopt, ""},
      {"clockwise", ok, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, std::nullopt, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const auto refusal = motionRefusalOf([&] {
      std::vector<MotionNormalizedPoint> points;
      // Points are built inside the guarded action because their own constructor can refuse a
      // coordinate too.
      for (const auto &[x, y] : c.points) points.emplace_back(x, y);
      (void)MotionDetectionZone::polygon(c.id, points);
    });
    if (!c.name) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->name, c.name);
    EXPECT_EQ(refusal->message, c.message);
  }
  // Both coordinates are out of range; x is checked first and is the one named.
  const auto badPoint = motionRefusalOf([] { MotionNormalizedPoint p(1.5, -1); });
  ASSERT_TRUE(badPoint);
  EXPECT_EQ(badPoint->name, "x");
  // NaN compares false with every bound, so a check written only as "below 0 or above 1" would let
  // it pass.
  const auto nanPoint = motionRefusalOf([] { MotionNormalizedPoint p(0.5, std::nan("")); });
  ASSERT_TRUE(nanPoint);
  EXPECT_EQ(nanPoint->name, "y");
}

TEST(MotionDetectionZoneTest, ContainsVerticesEdgesAndInteriorOnly) {
  const auto full = MotionDetectionZone::rectangle();
  EXPECT_TRUE(full.contains(0.5, 0.5));
  // Just 0.0000001 beyond the edge already counts as outside, so any rounding allowance must be
  // smaller than that.
  EXPECT_FALSE(full.contains(1.0000001, 0.5));
  for (const auto &v : full.vertices()) EXPECT_TRUE(full.contains(v.x, v.y));
  // The fourth vertex cuts a V-shaped notch with its tip at (0.5, 0.4), open towards y = 1.
  const auto concave = MotionDetectionZone::polygon(QStringLiteral("c"), {{0, 0}, {1, 0}, {1, 1}, {0.5, 0.4}, {0, 1}});
  EXPECT_TRUE(concave.contains(0.5, 0.2));
  EXPECT_FALSE(concave.contains(0.5, 0.8));  // inside the notch
  // At x = 0.75 the edge lies at 0.4 + 0.25 * 1.2 = 0.7. Neither 0.4 nor 0.7 is exact in binary,
  // so a strict comparison could lose points that lie on an edge.
  EXPECT_TRUE(concave.contains(0.75, 0.7));  // on the edge (1,1)-(0.5,0.4)
  EXPECT_TRUE(concave.contains(0.25, 0.7));
  EXPECT_TRUE(concave.contains(0.5, 0.0));  // on the top edge
  const auto triangle = MotionDetectionZone::polygon(QStringLiteral("t"), {{0.2, 0.2}, {0.8, 0.2}, {0.5, 0.8}});
  EXPECT_TRUE(triangle.contains(0.5, 0.5));
  // This point is within the triangle's bounding box, but at y = 0.7 the left side has moved in to
  // x = 0.45. A box test alone would wrongly accept it.
  EXPECT_FALSE(triangle.contains(0.25, 0.7));
  // Exact comparison works because the bounds are expected to be vertex coordinates, unchanged by
  // arithmetic.
  EXPECT_EQ(triangle.minX(), 0.2);
  EXPECT_EQ(triangle.maxY(), 0.8);
  // A zone rebuilt from the same id and vertices must hash alike, or equal zones would be lost in
  // hashed containers.
  EXPECT_EQ(qHash(triangle), qHash(MotionDetectionZone::polygon(QStringLiteral("t"), triangle.vertices())));
}

// Builds the time explicitly in UTC, so the cases do not depend on the time zone of the machine.
QDateTime utcAt(int year, int month, int day, int hour, int minute) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc());
}

TEST(MotionScheduleTest, WindowsAcrossMidnightAndTheWeeksEnd) {
  // 2026-12-14 is a Monday; 2026-12-20 a Sunday.
  const MotionScheduleWindow overnight(1, 1320, 360);
  struct Case {
    const char *label;
    // A reference, so the windows have to be declared before the case list and outlive it.
    const MotionScheduleWindow &window;
    QDateTime at;
    bool inside;
  };
  // Weekday 7 is Sunday, and its early hours fall on weekday 1, so the day count has to wrap round
  // the week's end.
  const MotionScheduleWindow sundayNight(7, 1320, 360);
  // An end of 1440 is midnight at the close of the same day, which makes a full day possible
  // without crossing into the next.
  const MotionScheduleWindow wholeMonday(1, 0, 1440);
  // Times are minutes of the day: 1320 is 22:00 and 360 is 06:00. An end before the start runs
  // into the next day. The start is inclusive and the end exclusive, so 22:00 is inside and 06:00
  // outside. The weekday belongs to the start: Monday 05:00 is outside the Monday window because
  // only one begun on Sunday would cover it.
  const std::vector<Case> cases = {
      {"Monday 23:59", overnight, utcAt(2026, 12, 14, 23, 59), true},
      {"Tuesday 05:59", overnight, utcAt(2026, 12, 15, 5, 59), true},
      {"Tuesday 06:00", overnight, utcAt(2026, 12, 15, 6, 0), false},
      {"Monday 21:59", overnight, utcAt(2026, 12, 14, 21, 59), false},
      {"Monday 22:00", overnight, utcAt(2026, 12, 14, 22, 0), true},
      {"Monday 05:00 belongs to Sunday's window", overnight, utcAt(2026, 12, 14, 5, 0), false},
      {"Sunday window, Monday 00:30", sundayNight, utcAt(2026, 12, 21, 0, 30), true},
      {"Sunday window, Sunday 23:00", sundayNight, utcAt(2026, 12, 20, 23, 0), true},
      {"Sunday window, Tuesday 00:30", sundayNight, utcAt(2026, 12, 22, 0, 30), false},
      {"whole Monday, 00:00", wholeMonday, utcAt(2026, 12, 14, 0, 0), true},
      {"whole Monday, 23:59", wholeMonday, utcAt(2026, 12, 14, 23, 59), true},
      {"whole Monday, Tuesday 00:00", wholeMonday, utcAt(2026, 12, 15, 0, 0), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.window.contains(c.at), c.inside);
  }
}

TEST(MotionScheduleTest, WindowAndScheduleRefusals) {
  struct Case {
    std::function<void()> build;
    std::optional<std::string> name;
    std::string message;
  };
  // The start stops at 1439 while the end may reach 1440, since a window can end at midnight but
  // not begin at minute 1440. A window with equal start and end is refused without an argument
  // name, because the fault lies in the pair.
  const std::vector<Case> cases = {
      {[] { MotionScheduleWindow w(0, 0, 10); }, "startWeekday", "must use DateTime.monday through DateTime.sunday"},
      {[] { MotionScheduleWindow w(8, 0, 10); }, "startWeekday", "must use DateTime.monday through DateTime.sunday"},
      {[] { MotionScheduleWindow w(1, 1440, 10); }, "startMinuteOfDay", "must be between 0 and 1439"},
      {[] { MotionScheduleWindow w(1, 0, 1441); }, "endMinuteOfDay", "must be between 0 and 1440"},
      {[] { MotionScheduleWindow w(1, 0, 0); }, std::nullopt,
       "A schedule window must have a non-zero duration. Use 0-1440 for a full day."},
      {[] { (void)MotionWeeklySchedule::windows(MotionScheduleClock::utc, {}); }, "windows",
       "must contain between 1 and 64 windows"},
      {[] {
         (void)MotionWeeklySchedule::windows(MotionScheduleClock::utc,
                                             std::vector<MotionScheduleWindow>(65, MotionScheduleWindow(1, 0, 1)));
       },
       "windows", "must contain between 1 and 64 windows"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // These cases have no label, so the index identifies a failing one.
    SCOPED_TRACE(i);
    const auto refusal = motionRefusalOf(cases[i].build);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->name, cases[i].name);
    EXPECT_EQ(refusal->message, cases[i].message);
  }
}

TEST(MotionScheduleTest, UtcAndLocalClocksReadTheSameInstantDifferently) {
  // TZ belongs to the whole process, so the old value is kept for the tests that run later.
  const QByteArray savedZone = qgetenv("TZ");
  qputenv("TZ", "Pacific/Auckland");
  // The C library caches the zone; tzset makes it read the changed variable.
  tzset();
  const std::vector<MotionScheduleWindow> mondayMorning = {MotionScheduleWindow(1, 9 * 60, 10 * 60)};
  const auto utc = MotionWeeklySchedule::windows(MotionScheduleClock::utc, mondayMorning);
  const auto local = MotionWeeklySchedule::windows(MotionScheduleClock::local, mondayMorning);
  // In December Auckland is 13 hours ahead of UTC, so Monday 09:30 UTC is Monday 22:30 there. The
  // UTC schedule is inside its 09:00-10:00 window and the local one is not.
  const QDateTime at = utcAt(2026, 12, 14, 9, 30);
  EXPECT_TRUE(utc.isActiveAt(at));
  EXPECT_FALSE(local.isActiveAt(at));
  EXPECT_TRUE(MotionWeeklySchedule::always().isActiveAt(at));
  // The windows are identical, so the clock has to take part in equality.
  EXPECT_NE(utc, local);
  // A variable that was not set is removed again, since an empty TZ can select UTC instead of the
  // system's zone. The checks above use EXPECT, so a failing one still lets this restoration run.
  if (savedZone.isEmpty()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", savedZone);
  }
  tzset();
}

TEST(MotionDetectionEventTest, KeepsItsOwnEvidenceAndRefusesEmptyOrInvalidMetrics) {
  QByteArray frame("\x89PNG-bytes");
  const MotionZoneMetricsList metrics = {{QStringLiteral("full-frame"), {0.25, 100}}};
  // 10:00 at an offset of 3600 seconds is 09:00 UTC, the hour expected below.
  const QDateTime local = QDateTime(QDate(2026, 12, 14), QTime(10, 0), QTimeZone(3600));
  const MotionDetectionEvent event(local, frame, MotionEncodedImageFormat::png, 4, 3, 4, 3, 2, metrics);
  // The event must hold its own bytes, so this later change may not show in its evidence.
  frame[0] = 'X';
  EXPECT_EQ(event.readOnlyEvidenceFrame().at(0), '\x89');
  EXPECT_EQ(event.occurredAt().timeSpec(), Qt::UTC);
  EXPECT_EQ(event.occurredAt().time().hour(), 9);
  // An instant one millisecond after the epoch comes back as 1, so conversion to UTC keeps
  // millisecond precision. The altered frame no longer begins with the PNG byte and is still
  // accepted: the constructor does not check the content against the format.
  EXPECT_EQ(MotionDetectionEvent(QDateTime::fromMSecsSinceEpoch(1, Qt::UTC), frame, MotionEncodedImageFormat::png, 1, 1,
                                 1, 1, 1, metrics)
                .occurredAt()
                .toMSecsSinceEpoch(),
            1);

  // The same text covers bad metrics as well as bad images, and no argument is named.
  const std::string message = "Motion evidence must be a non-empty, positive-dimension image.";
  // Six ways to fail, each with the other arguments valid: no metrics, a NaN metric, a zero as the
  // second metric value, an empty frame, a zero dimension, and a zero in the argument before the
  // metrics.
  const std::vector<std::function<void()>> refused = {
      [&] { MotionDetectionEvent e(local, frame, MotionEncodedImageFormat::png, 4, 3, 4, 3, 2, {}); },
      [&] {
        MotionDetectionEvent e(local, frame, MotionEncodedImageFormat::png, 4, 3, 4, 3, 2,
                               {{QStringLiteral("z"), {std::nan(""), 10}}});
      },
      [&] {
        MotionDetectionEvent e(local, frame, MotionEncodedImageFormat::png, 4, 3, 4, 3, 2,
                               {{QStringLiteral("z"), {0.1, 0}}});
      },
      [&] { MotionDetectionEvent e(local, QByteArray(), MotionEncodedImageFormat::png, 4, 3, 4, 3, 2, metrics); },
      [&] { MotionDetectionEvent e(local, frame, MotionEncodedImageFormat::png, 0, 3, 4, 3, 2, metrics); },
      [&] { MotionDetectionEvent e(local, frame, MotionEncodedImageFormat::png, 4, 3, 4, 3, 0, metrics); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    const auto refusal = motionRefusalOf(refused[i]);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_FALSE(refusal->name.has_value());
    EXPECT_EQ(refusal->message, message);
  }
}

TEST(MotionDetectionFailureTest, IndexOrderAndPrintedForm) {
  // The numeric index follows a fixed order from 0 to 15. Inserting or moving a failure would
  // shift the numbers after it and change what a given index means.
  EXPECT_EQ(motionDetectionFailureFromIndex(0), MotionDetectionFailure::disposed);
  EXPECT_EQ(motionDetectionFailureFromIndex(12), MotionDetectionFailure::unmeasurableZone);
  EXPECT_EQ(motionDetectionFailureFromIndex(15), MotionDetectionFailure::sessionBudgetReached);
  // An index outside the range on either side gives an empty result, which callers have to check
  // before use.
  EXPECT_FALSE(motionDetectionFailureFromIndex(16));
  EXPECT_FALSE(motionDetectionFailureFromIndex(-1));
  const auto error = motionFailure(MotionDetectionFailure::malformedImage, motion_messages::kMalformedImage);
  // what() carries only the failure's name, for logs; the sentence meant for the user is read
  // through userMessage().
  EXPECT_STREQ(error.what(), "MotionDetectionException(malformedImage)");
  EXPECT_EQ(error.userMessage(), QStringLiteral("The encoded camera frame was malformed or truncated."));
}

}  // namespace
}  // namespace qf
