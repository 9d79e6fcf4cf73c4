// The user's motion profiles: bounds, zone names and ids, schedules, and the conversion into the
// engine's configuration.
#include "domain/motion/motion_detection_preferences.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

// Three tests build profiles, zones and schedules and check what they convert to, which values
// they refuse and what a copy leaves alone. Most inputs start from
// MotionDetectionProfile::defaults() and go through copyWith, so a case departs from a valid
// profile only in the fields it names. Refusals are observed through this one helper: it runs a
// callable and hands back the failure carried by the exception, or an empty result when nothing
// was thrown. The tests share no state, so they can run in any order.
constexpr auto preferencesFailureOf = testing::failureOf<MotionDetectionPreferencesException>;

// The outline is a fixed, acceptable square over a quarter of the frame (0 to 5000 out of 10000 on
// both axes), so a refusal can only come from the id or the name.
MotionDetectionProfileZone namedZone(QString id, QString name) {
  return MotionDetectionProfileZone(std::move(id), std::move(name), {{0, 0}, {5000, 0}, {5000, 5000}, {0, 5000}});
}

TEST(MotionDetectionPreferencesTest, DefaultProfileConvertsToTheDefaultConfiguration) {
  const MotionDetectionConfig config = MotionDetectionProfile::defaults().toConfig();
  // Profile and engine each have their own defaults; changing one side alone breaks this equality.
  EXPECT_EQ(config, MotionDetectionConfig());
  EXPECT_EQ(config.zones()[0], MotionDetectionZone::rectangle());
  EXPECT_EQ(MotionDetectionProfile::defaults().zones()[0].displayName(), QStringLiteral("Full frame"));

  // Every value here is the largest one accepted, which also pins the scaling: 100 percent becomes
  // 1.0 and 3600 seconds become one hour.
  const auto custom = MotionDetectionProfile::defaults().copyWith(
      {.sensitivityPercent = 100, .changedAreaPercent = 100, .consecutiveHits = 10, .cooldownSeconds = 3600});
  const auto converted = custom.toConfig();
  EXPECT_DOUBLE_EQ(converted.sensitivity(), 1.0);
  EXPECT_DOUBLE_EQ(converted.motionThreshold(), 1.0);
  EXPECT_EQ(converted.consecutiveHits(), 10);
  EXPECT_EQ(converted.cooldown(), std::chrono::hours(1));
  // The copy above names no event limit, so 60 has to come through untouched.
  EXPECT_EQ(converted.maximumEventsPerSession(), 60);
}

TEST(MotionDetectionPreferencesTest, RefusedAndAcceptedValues) {
  const auto base = MotionDetectionProfile::defaults();
  struct Case {
    const char *label;
    // Construction is deferred so that a refusal is thrown inside preferencesFailureOf, not while
    // the table is being filled.
    std::function<void()> build;
    bool accepted;
  };
  // Several rows sit one step past a limit accepted elsewhere: 3601 against 3600 seconds, 11
  // against 10 hits, 65 against 64 characters. Zero is refused for changed area and cooldown but
  // accepted for sensitivity.
  const std::vector<Case> cases = {
      {"changed area 0", [&] { (void)base.copyWith({.changedAreaPercent = 0}); }, false},
      {"cooldown 3601", [&] { (void)base.copyWith({.cooldownSeconds = 3601}); }, false},
      {"cooldown 0", [&] { (void)base.copyWith({.cooldownSeconds = 0}); }, false},
      {"sensitivity 0", [&] { (void)base.copyWith({.sensitivityPercent = 0}); }, true},
      {"sensitivity 100", [&] { (void)base.copyWith({.sensitivityPercent = 100}); }, true},
      {"sensitivity 101", [&] { (void)base.copyWith({.sensitivityPercent = 101}); }, false},
      {"hits 11", [&] { (void)base.copyWith({.consecutiveHits = 11}); }, false},
      {"name with leading space", [] { (void)namedZone(QStringLiteral("z"), QStringLiteral(" Door")); }, false},
      {"name with trailing space", [] { (void)namedZone(QStringLiteral("z"), QStringLiteral("Door ")); }, false},
      {"empty name", [] { (void)namedZone(QStringLiteral("z"), QString()); }, false},
      {"65 code points", [] { (void)namedZone(QStringLiteral("z"), QString(65, QLatin1Char('a'))); }, false},
      {"64 letters", [] { (void)namedZone(QStringLiteral("z"), QString(64, QLatin1Char('a'))); }, true},
      {"bidi control in name", [] { (void)namedZone(QStringLiteral("z"), QStringLiteral("Door\u202E")); }, false},
      {"id with space", [] { (void)namedZone(QStringLiteral("front door"), QStringLiteral("Door")); }, false},
      {"id of letters, digits, hyphens",
       [] { (void)namedZone(QStringLiteral("front-door-2"), QStringLiteral("Door")); }, true},
      {"point 10001", [] { MotionDetectionProfilePoint p(10001, 0); }, false},
      {"point -1", [] { MotionDetectionProfilePoint p(0, -1); }, false},
      {"self-intersecting zone",
       [] {
         // All four points are in range; only the outline is wrong. The edge from (10000, 0) to
         // (0, 5000) crosses the diagonal from the origin near (3333, 3333).
         MotionDetectionProfileZone z(QStringLiteral("z"), QStringLiteral("Z"),
                                      {{0, 0}, {10000, 10000}, {10000, 0}, {0, 5000}});
       },
       false},
      {"same id twice",
       [&] {
         (void)base.copyWith({.zones = std::vector<MotionDetectionProfileZone>{
                                  namedZone(QStringLiteral("a"), QStringLiteral("A")),
                                  MotionDetectionProfileZone(QStringLiteral("a"), QStringLiteral("B"),
                                                             {{0, 0}, {9000, 0}, {0, 9000}})}});
       },
       false},
      {"17 zones",
       [&] {
         // The ids run from z0 to z16, so no repeated id can be the cause of the refusal.
         std::vector<MotionDetectionProfileZone> zones;
         for (int i = 0; i < 17; ++i) zones.push_back(namedZone(QStringLiteral("z%1").arg(i), QStringLiteral("Z")));
         (void)base.copyWith({.zones = zones});
       },
       false},
      {"zone thinner than two cells",
       [&] {
         (void)base.copyWith(
             {.zones = std::vector<MotionDetectionProfileZone>{MotionDetectionProfileZone(
                  QStringLiteral("thin"), QStringLiteral("Thin"), {{0, 0}, {100, 0}, {100, 9000}, {0, 9000}})}});
       },
       false},
      {"custom schedule without windows",
       [] { (void)MotionDetectionSchedulePreferences::windows(MotionScheduleClock::local, {}); }, false},
      {"always schedule with a window",
       [] { MotionDetectionSchedulePreferences s(true, MotionScheduleClock::local, {MotionScheduleWindow(1, 0, 60)}); },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const auto failure = preferencesFailureOf(c.build);
    if (c.accepted) {
      EXPECT_FALSE(failure.has_value());
    } else {
      // An empty result never equals a failure value, so a row that wrongly succeeds fails here
      // too.
      EXPECT_EQ(failure, MotionDetectionPreferencesFailure::invalidInput);
    }
  }
}

TEST(MotionDetectionPreferencesTest, CopiesChangeOnlyWhatTheyName) {
  const auto preferences = MotionDetectionPreferences::defaults();
  const auto userProfile = MotionDetectionProfile::defaults().copyWith({.sensitivityPercent = 20});
  const auto changed = preferences.copyWithProfile(MotionDetectionLens::user, userProfile);
  EXPECT_EQ(changed.user(), userProfile);
  // Replacing one lens must leave the other at its defaults.
  EXPECT_EQ(changed.environment(), MotionDetectionProfile::defaults());
  EXPECT_EQ(changed.profileFor(MotionDetectionLens::user).sensitivityPercent(), 20);
  EXPECT_EQ(MotionDetectionProfile::defaults().copyWith({}), MotionDetectionProfile::defaults());
  const auto zone = namedZone(QStringLiteral("door"), QStringLiteral("Door"));
  // The absent second argument keeps the outline, and the id cannot be passed at all, so a rename
  // keeps the zone's identity.
  const auto renamed = zone.copyWith(QStringLiteral("Front door"), std::nullopt);
  EXPECT_EQ(renamed.id(), QStringLiteral("door"));
  EXPECT_EQ(renamed.vertices(), zone.vertices());
  // Vertex 1 is (5000, 0); dividing by 10000 gives 0.5.
  EXPECT_EQ(renamed.toCoreZone().vertices()[1], MotionNormalizedPoint(0.5, 0));
  // A copy is checked like a new zone, so it cannot be used to slip in an empty name.
  EXPECT_EQ(preferencesFailureOf([&] { (void)zone.copyWith(QString(), std::nullopt); }),
            MotionDetectionPreferencesFailure::invalidInput);
  // The window's second number is larger than its third, and it must still be accepted and
  // converted unchanged, together with the clock.
  const auto schedule =
      MotionDetectionSchedulePreferences::windows(MotionScheduleClock::utc, {MotionScheduleWindow(7, 1320, 360)});
  EXPECT_EQ(schedule.toCoreSchedule(),
            MotionWeeklySchedule::windows(MotionScheduleClock::utc, {MotionScheduleWindow(7, 1320, 360)}));
  // The message spells out the failure's name, so renaming the enumerator's text breaks this
  // check.
  EXPECT_STREQ(MotionDetectionPreferencesException(MotionDetectionPreferencesFailure::storeCorrupt).what(),
               "MotionDetectionPreferencesException(storeCorrupt)");
}

}  // namespace
}  // namespace qf
