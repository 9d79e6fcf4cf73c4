// The motion engine over real decoding and generated frames: a moving square raising one event
// after the configured hits, zones, cooldown, schedules, budgets, commit failures, back-off,
// capture time-outs, a zone too thin for the raster, and disposal.
#include "media/motion/motion_engine_rig.h"
#include "media/motion/motion_zone_scoring.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace qf::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the motion engine through a rig that queues encoded frames, fires the manual sample timer
// and moves the clocks, then checks the recorded events, activities, errors and timer delays. The
// first good frame of a run only becomes the reference; later frames are compared with the one
// before, and enough changed samples in a zone make a hit. Hits in a row lead to an event, or to
// activity alone during the cooldown. Failures, a new raster size and a gap in the schedule drop
// the reference, so several tests spend a frame on setting it again. Zone scoring is also tested
// by itself, over flat buffers.
MotionDetectionConfig motionConfigWith(const std::function<void(MotionDetectionParameters &)> &change) {
  MotionDetectionParameters parameters;
  change(parameters);
  return MotionDetectionConfig(std::move(parameters));
}

// Corners are fractions of the frame and run in order round the box; swapping two neighbours would
// give a shape that crosses itself.
MotionDetectionZone motionBox(const char *id, double x0, double y0, double x1, double y1) {
  return MotionDetectionZone::polygon(QString::fromUtf8(id), {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

TEST(MotionZoneScoringTest, ZoneRasterAndScoresOverATableOfShapes) {
  struct Case {
    const char *label;
    MotionDetectionZone zone;
    int width, height;
    int expectedSamples;
  };
  // A sample belongs to a zone when its centre lies inside. With 160 columns the centres are (i +
  // 0.5) / 160, so the left half takes columns 0 to 79. On the 7 by 5 raster the only column
  // centre beyond 6/7 is 6.5/7, which gives one sample in each of 5 rows. The L lacks a 2 by 2
  // corner of the 4 by 4 raster: 16 - 4 = 12. The thin band falls between the row centres 1.5/16 =
  // 0.09375 and 2.5/16 = 0.15625.
  const std::vector<Case> cases = {
      {"full frame 160x90", MotionDetectionZone::rectangle(), 160, 90, 160 * 90},
      {"edge-touching left half", motionBox("left", 0, 0, 0.5, 1), 160, 90, 80 * 90},
      {"odd raster 7x5, right edge column", motionBox("edge", 6.0 / 7, 0, 1, 1), 7, 5, 5},
      {"concave L",
       MotionDetectionZone::polygon(QStringLiteral("l"), {{0, 0}, {0.5, 0}, {0.5, 0.5}, {1, 0.5}, {1, 1}, {0, 1}}), 4,
       4, 12},
      {"thin band between row centres", motionBox("thin", 0, 0.1, 1, 0.15), 160, 16, 0},
      {"1-row raster", MotionDetectionZone::rectangle(), 160, 1, 160},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<MotionDetectionZone> zones = {c.zone};
    const auto raster = buildMotionZoneRaster(zones, c.width, c.height);
    ASSERT_EQ(raster.masks.size(), static_cast<std::size_t>(c.width * c.height));
    EXPECT_EQ(raster.sampleCounts[0], c.expectedSamples);
    EXPECT_EQ(raster.hasUnmeasurableZone(), c.expectedSamples == 0);
    QByteArray before(c.width * c.height, char(10));
    // Each sample differs by exactly 22, the threshold given to the scoring, and counts as
    // changed. The later refill differs by 21 and counts nowhere, so the threshold is inclusive.
    QByteArray after(c.width * c.height, char(10 + 22));
    const auto metrics = scoreMotionZones(raster, zones, before, after, 22);
    EXPECT_EQ(metrics[0].second.sampleCount, c.expectedSamples);
    // A zone without samples has to score 0.0; dividing its changed samples by its sample count
    // would be 0 / 0.
    EXPECT_DOUBLE_EQ(metrics[0].second.changedFraction, c.expectedSamples == 0 ? 0.0 : 1.0);
    after.fill(char(10 + 21));
    EXPECT_DOUBLE_EQ(scoreMotionZones(raster, zones, before, after, 22)[0].second.changedFraction, 0.0);
  }
  EXPECT_EQ(motionSampleThreshold(0), 48);
  EXPECT_EQ(motionSampleThreshold(0.65), 22);
  EXPECT_EQ(motionSampleThreshold(1), 8);
  // Without samples a zone does not reach even a threshold of 0.01.
  EXPECT_FALSE(motionZonesReachThreshold({{QStringLiteral("thin"), {0.0, 0}}}, 0.01));
}

TEST(MotionDetectionEngineTest, MovingSquareRaisesOneEventAfterTheConfiguredHits) {
  MotionEngineRig rig{MotionDetectionConfig()};
  rig.start();
  // Starting asks for the first sample at once, with a delay of 0; the one-second interval applies
  // from then on.
  ASSERT_EQ(rig.timers.delays, (std::vector<milliseconds>{milliseconds(0)}));
  rig.sampleAll({motionFrameAt(0.1, 0.1)});  // reference only
  rig.sampleAll({motionFrameAt(0.6, 0.6)});  // hit 1
  EXPECT_TRUE(rig.events.empty());
  // Read before sampling, because the rig moves its clock on as it samples. The event must carry
  // the time of the sample that completed the hits.
  const QDateTime eventTime = rig.wallNow;
  rig.sampleAll({motionFrameAt(0.1, 0.6)});  // hit 2: the event
  ASSERT_EQ(rig.events.size(), 1u);
  const auto &event = rig.events[0];
  EXPECT_EQ(event.consecutiveHits(), 2);
  EXPECT_EQ(event.evidenceFormat(), MotionEncodedImageFormat::png);
  EXPECT_EQ(event.evidenceWidth(), 64);
  EXPECT_EQ(event.analysisWidth(), 64);
  EXPECT_EQ(event.analysisHeight(), 36);
  EXPECT_EQ(event.occurredAt(), eventTime);
  // The evidence is the captured frame byte for byte, not an image encoded again from the analysis
  // raster.
  EXPECT_EQ(event.readOnlyEvidenceFrame(), motionFrameAt(0.1, 0.6));
  ASSERT_EQ(event.zoneMetrics().size(), 1u);
  EXPECT_GT(event.zoneMetrics()[0].second.changedFraction, 0.05);
  EXPECT_EQ(rig.activities.size(), 1u);
  EXPECT_TRUE(rig.errors.empty());
  EXPECT_EQ(rig.timers.delays.back(), seconds(1));
  // A still scene afterwards raises nothing.
  rig.sampleAll({motionFrameAt(0.1, 0.6), motionFrameAt(0.1, 0.6), motionFrameAt(0.1, 0.6)});
  EXPECT_EQ(rig.events.size(), 1u);
}

TEST(MotionDetectionEngineTest, MotionOutsideEveryZoneRaisesNothing) {
  MotionEngineRig rig{motionConfigWith([](auto &p) {
    // The zone ends at x = 0.45, while the square moves between 0.55 and 0.7, to the right of it.
    // With one hit enough, a single change counted by mistake would raise an event.
    p.zones = {motionBox("left", 0, 0, 0.45, 1)};
    p.consecutiveHits = 1;
  })};
  rig.start();
  rig.sampleAll({motionFrameAt(0.55, 0.1), motionFrameAt(0.7, 0.6), motionFrameAt(0.55, 0.1), motionFrameAt(0.7, 0.6)});
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.activities.empty());
  rig.sampleAll({motionFrameAt(0.1, 0.1)});
  EXPECT_EQ(rig.events.size(), 1u) << "the same square entering the zone is motion";
}

TEST(MotionDetectionEngineTest, CooldownGivesActivityOnlyUntilItEnds) {
  MotionEngineRig rig{motionConfigWith([](auto &p) { p.cooldown = seconds(30); })};
  rig.start();
  const std::vector<QByteArray> moving = {motionFrameAt(0.1, 0.1), motionFrameAt(0.6, 0.6)};
  rig.sampleAll({moving[0], moving[1], moving[0]});
  ASSERT_EQ(rig.events.size(), 1u);
  // The rig's clock already stands one second past the sample that raised the event, so that
  // second is taken off.
  const Micros eventAt = rig.monotonicNow - seconds(1);
  // Motion for the rest of the cooldown: activity once per two motion samples, no event.
  for (int i = 0; i < 28; ++i) rig.sampleAll({moving[(i + 1) % 2]});
  EXPECT_EQ(rig.events.size(), 1u);
  // One activity came with the event itself. The 28 samples of the loop alternate the two frames,
  // starting with the one not shown last, so each differs from its predecessor; at two hits per
  // activity they give 14.
  EXPECT_EQ(rig.activities.size(), 1u + 14u);
  ASSERT_LT(rig.monotonicNow - eventAt, seconds(30) + seconds(1));
  // After the loop the clock is 29 seconds past the event. This puts it on exactly 30, so the next
  // sample tests the boundary itself.
  rig.monotonicNow = eventAt + seconds(30);
  rig.sampleAll({moving[1]});  // hit 1 of a new event at exactly the end of the cooldown
  EXPECT_EQ(rig.events.size(), 1u);
  rig.sampleAll({moving[0]});
  EXPECT_EQ(rig.events.size(), 2u);
}

TEST(MotionDetectionEngineTest, ScheduleEndsClearTheBaseline) {
  // Weekdays 12:00 to 12:05 UTC; the rig's clock starts at Monday 12:00.
  MotionEngineRig rig{motionConfigWith([](auto &p) {
    // The window's limits are minutes of the day: 12 * 60 = 720.
    p.schedule = MotionWeeklySchedule::windows(MotionScheduleClock::utc, {MotionScheduleWindow(1, 720, 725)});
    p.consecutiveHits = 1;
  })};
  rig.start();
  rig.sampleAll({motionFrameAt(0.1, 0.1)});
  rig.wallNow = rig.wallNow.addSecs(600);  // outside: no capture at all
  const int captures = rig.frames->captures;
  ASSERT_TRUE(rig.sample());
  EXPECT_EQ(rig.frames->captures, captures);
  // Going back 600 seconds undoes the step out of the window, one week later. If the old reference
  // were kept, the square's move from (0.1, 0.1) to (0.6, 0.6) would count, and one hit is enough
  // for an event here.
  rig.wallNow = rig.wallNow.addDays(7).addSecs(-600);  // next Monday, inside again
  rig.sampleAll({motionFrameAt(0.6, 0.6)});
  EXPECT_TRUE(rig.events.empty()) << "the first frame after the schedule resumes is only a reference";
  rig.sampleAll({motionFrameAt(0.1, 0.1)});
  EXPECT_EQ(rig.events.size(), 1u);
}

TEST(MotionDetectionEngineTest, RasterSizeChangeResetsTheHits) {
  MotionEngineRig rig{MotionDetectionConfig()};
  rig.start();
  rig.sampleAll({motionFrameAt(0.1, 0.1), motionFrameAt(0.6, 0.6)});  // reference, hit 1
  // Frames of 64 by 36 and 36 by 64 both hold 2304 pixels, so comparing buffer lengths alone would
  // miss this change. If hit 1 were kept, the next frame would complete the two hits and raise the
  // event too early.
  rig.sampleAll({motionFrameAt(0.1, 0.1, 36, 64)});                   // portrait: reference again
  rig.sampleAll({motionFrameAt(0.6, 0.6, 36, 64)});                   // hit 1
  EXPECT_TRUE(rig.events.empty());
  rig.sampleAll({motionFrameAt(0.1, 0.1, 36, 64)});
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].analysisWidth(), 36);
}

TEST(MotionDetectionEngineTest, ThinZoneWithoutSamplesIsReportedOnceAndTheOthersKeepDetecting) {
  // A 160x16 frame has row centres every 1/16: the band from 0.1 to 0.15 holds none of them.
  MotionEngineRig rig{motionConfigWith([](auto &p) {
    p.zones = {motionBox("thin", 0, 0.1, 1, 0.15), MotionDetectionZone::rectangle()};
  })};
  rig.start();
  rig.sampleAll({motionFrameAt(0.1, 0.1, 160, 16), motionFrameAt(0.6, 0.6, 160, 16), motionFrameAt(0.1, 0.1, 160, 16)});
  ASSERT_EQ(rig.events.size(), 1u);
  // The zone without samples is left out of the event's metrics instead of appearing there with a
  // zero score.
  ASSERT_EQ(rig.events[0].zoneMetrics().size(), 1u);
  EXPECT_EQ(rig.events[0].zoneMetrics()[0].first, QStringLiteral("full-frame"));
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0].failure(), MotionDetectionFailure::unmeasurableZone);
  EXPECT_EQ(rig.errors[0].userMessage(), QStringLiteral("A configured motion zone contains no analysis samples."));
  rig.queueFailure();  // a failure clears the raster; rebuilding it reports nothing new
  ASSERT_TRUE(rig.sample());
  rig.sampleAll({motionFrameAt(0.1, 0.1, 160, 16), motionFrameAt(0.6, 0.6, 160, 16)});
  // The capture failure is the second error; reporting the thin zone again after the rebuild would
  // make a third.
  EXPECT_EQ(rig.errors.size(), 2u);
  EXPECT_EQ(rig.errors[1].failure(), MotionDetectionFailure::captureFailed);
}

TEST(MotionDetectionEngineTest, FailuresBackOffAreReportedOnceAndRecover) {
  MotionEngineRig rig{MotionDetectionConfig()};
  rig.start();
  for (int i = 0; i < 3; ++i) {
    rig.queueFailure();
    ASSERT_TRUE(rig.sample());
  }
  // A failure of another kind: it gets its own report but continues the same back-off.
  rig.queue(QByteArray("GIF89a"));
  ASSERT_TRUE(rig.sample());
  // Skips the delay of 0 set by start. The wait doubles from the normal one second, reaching 16
  // for the fourth failure in a row, whatever its kind.
  EXPECT_EQ(std::vector<milliseconds>(rig.timers.delays.begin() + 1, rig.timers.delays.end()),
            (std::vector<milliseconds>{seconds(2), seconds(4), seconds(8), seconds(16)}));
  ASSERT_EQ(rig.errors.size(), 2u) << "one kind is reported once until a sample succeeds";
  EXPECT_EQ(rig.errors[0].failure(), MotionDetectionFailure::captureFailed);
  EXPECT_EQ(rig.errors[1].failure(), MotionDetectionFailure::unsupportedImageFormat);
  rig.sampleAll({motionFrameAt(0.1, 0.1)});
  EXPECT_EQ(rig.healthy, 1);
  EXPECT_EQ(rig.timers.delays.back(), seconds(1));
  rig.queue(QByteArray("GIF89a"));
  ASSERT_TRUE(rig.sample());
  EXPECT_EQ(rig.errors.size(), 3u) << "after a success the same kind is reported again";
  // Together with the GIF89a sample just before, these make 33 failures in a row. Plain doubling
  // would ask for 2^33 seconds, more than a 32-bit integer holds, so the growth has to stop long
  // before that; the wait stays at 900.
  for (int i = 0; i < 32; ++i) {
    rig.queueFailure();
    ASSERT_TRUE(rig.sample());
  }
  EXPECT_EQ(rig.timers.delays.back(), seconds(900));
}

TEST(MotionDetectionEngineTest, CaptureThatDoesNotAnswerInTimeFailsTheSample) {
  MotionDetectionEngineOptions options;
  options.captureTimeout = milliseconds(50);
  MotionEngineRig rig{MotionDetectionConfig(), options};
  rig.start();
  // This entry does not answer in time, so the 50 ms limit is what ends the sample.
  rig.frames->entries.push_back({QByteArray("late"), true});
  ASSERT_TRUE(rig.sample());
  ASSERT_EQ(rig.errors.size(), 1u);
  // A time-out is reported under captureFailed, so the message is what names the cause.
  EXPECT_EQ(rig.errors[0].failure(), MotionDetectionFailure::captureFailed);
  EXPECT_EQ(rig.errors[0].userMessage(),
            QStringLiteral("The local camera did not provide a motion-analysis frame in time."));
}

TEST(MotionDetectionEngineTest, SessionBudgetPausesAfterTheLastEventAndRefusesOversizedEvidence) {
  MotionEngineRig rig{motionConfigWith([](auto &p) {
    p.maximumEventsPerSession = 2;
    p.consecutiveHits = 1;
    // Equal to the step between samples, so the second event can follow on the very next sample.
    p.cooldown = seconds(1);
  })};
  rig.start();
  rig.sampleAll({motionFrameAt(0.1, 0.1), motionFrameAt(0.6, 0.6), motionFrameAt(0.1, 0.1)});
  EXPECT_EQ(rig.events.size(), 2u);
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0].failure(), MotionDetectionFailure::sessionBudgetReached);
  EXPECT_FALSE(rig.timers.hasPending()) << "paused";
  // A start after the pause is a fresh run with a fresh budget.
  rig.start();
  // The first frame is only a reference again. Compared with the last frame before the pause it
  // would raise an event itself, and the total would be 4.
  rig.sampleAll({motionFrameAt(0.6, 0.6), motionFrameAt(0.1, 0.1)});
  EXPECT_EQ(rig.events.size(), 3u);

  MotionEngineRig small{motionConfigWith([](auto &p) {
    // A PNG is always longer than this, as its signature alone takes 8 bytes, so the very first
    // event exceeds the limit.
    p.maximumEvidenceBytesPerSession = 10;
    p.consecutiveHits = 1;
  })};
  small.start();
  small.sampleAll({motionFrameAt(0.1, 0.1), motionFrameAt(0.6, 0.6)});
  EXPECT_TRUE(small.events.empty()) << "evidence beyond the remaining budget is not committed";
  ASSERT_EQ(small.errors.size(), 1u);
  EXPECT_EQ(small.errors[0].failure(), MotionDetectionFailure::sessionBudgetReached);
}

TEST(MotionDetectionEngineTest, ThreeCommitFailuresInARowPause) {
  MotionEngineRig rig{motionConfigWith([](auto &p) {
    p.consecutiveHits = 1;
    p.cooldown = seconds(1);
  })};
  rig.start();
  rig.commitFailuresToInject = 2;
  // A failed commit fails the sample and clears the reference: failures and references alternate.
  for (const double x : {0.1, 0.6, 0.1, 0.6, 0.1, 0.6}) rig.sampleAll({motionFrameAt(x, x)});
  EXPECT_EQ(rig.events.size(), 1u) << "two failures and then a commit";
  // Each failure follows a successful reference-only sample, so each is reported.
  ASSERT_EQ(rig.errors.size(), 2u);
  EXPECT_EQ(rig.errors[1].failure(), MotionDetectionFailure::eventCommitFailed);
  EXPECT_EQ(rig.errors[1].userMessage(),
            QStringLiteral("A motion event was detected, but its snapshot could not be saved."));
  // The last commit left the square at 0.6 as the reference, so this round begins with a failure
  // at 0.1 and runs failure, reference, failure, reference, failure: five frames for three
  // failures. The good samples in between do not end the row, because it is commits that are
  // counted.
  rig.commitFailuresToInject = 3;
  for (const double x : {0.1, 0.6, 0.1, 0.6, 0.1}) rig.sampleAll({motionFrameAt(x, x)});
  EXPECT_EQ(rig.errors.back().failure(), MotionDetectionFailure::repeatedEventFailure);
  EXPECT_FALSE(rig.timers.hasPending());
}

TEST(MotionDetectionEngineTest, DisposeClosesTheSourceOnceAndStartAfterwardsFails) {
  MotionEngineRig rig{MotionDetectionConfig()};
  rig.start();
  rig.sampleAll({motionFrameAt(0.1, 0.1)});
  // Both calls are made before either is awaited, so the second meets a disposal already begun and
  // still has to finish.
  auto first = rig.engine->dispose();
  auto second = rig.engine->dispose();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_TRUE(rig.frames->closed);
  // A paused engine can be started again, but a disposed one cannot: the start fails with its own
  // failure kind.
  EXPECT_EQ(testing::failureOf<MotionDetectionException>(rig.engine->start()), MotionDetectionFailure::disposed);
  EXPECT_FALSE(rig.timers.fire() && !rig.events.empty());
  // Arguments are checked on construction, so an engine given a two-minute capture time-out throws
  // here, before any start.
  EXPECT_THROW(MotionDetectionEngine(
                   MotionDetectionConfig(), std::make_unique<ScriptedMotionFrameSource>(rig.frames),
                   [](MotionDetectionEvent) -> QCoro::Task<> { co_return; }, {}, {},
                   MotionDetectionEngineOptions{.captureTimeout = std::chrono::minutes(2)}),
               MotionArgumentError);
}

}  // namespace
}  // namespace qf
