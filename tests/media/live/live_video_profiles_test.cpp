/*
 * Pins down how live video quality is shared between viewers and then adapted for one connection.
 * Allocation turns a list of demands into one profile per peer, within a common bitrate budget and
 * in the order of the demands. The adaptation policy takes timed network samples and answers with
 * a proposed profile and a mode. A proposal changes nothing by itself: the caller applies it and
 * reports back with commitAppliedProfile, which also starts the hold-off before a step up. Most
 * expected numbers here derive from the bitrates in the sender profile table.
 */
#include "media/live/live_video_profiles.h"

#include "live/contract/live_peer_errors.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qf {
namespace {

using std::chrono::milliseconds;
using Allocation = std::vector<std::pair<QString, LiveVideoProfile>>;

// The defaults describe an unrestricted standard viewer, so a test spells out just what it varies.
// The admission order comes second here but last in the struct.
LiveVideoPeerDemand liveDemand(const char *key, qint64 admitted,
                               LiveVideoPriority priority = LiveVideoPriority::standard,
                               LiveVideoProfile maximum = LiveVideoProfile::full,
                               LiveVideoProfile recommended = LiveVideoProfile::full) {
  return LiveVideoPeerDemand{QString::fromLatin1(key), priority, maximum, recommended, admitted};
}

// Adds up the bitrate ceilings of the granted profiles, so full plus saver gives 2,500,000 +
// 450,000 = 2,950,000.
qint64 allocatedBitrate(const Allocation &allocation) {
  qint64 total = 0;
  for (const auto &entry : allocation) total += senderProfile(entry.second).maxBitrate;
  return total;
}

// Changing a bitrate here also shifts the totals and headroom thresholds that the tests below
// write out as plain numbers.
TEST(LiveVideoProfiles, SenderProfilesAreFixed) {
  EXPECT_EQ(senderProfile(LiveVideoProfile::saver),
            (LiveVideoSenderProfile{LiveVideoProfile::saver, 450'000, 12, 2.0,
                                    LiveVideoDegradationPreference::maintainFramerate}));
  EXPECT_EQ(senderProfile(LiveVideoProfile::balanced),
            (LiveVideoSenderProfile{LiveVideoProfile::balanced, 1'200'000, 18, 1.5,
                                    LiveVideoDegradationPreference::balanced}));
  EXPECT_EQ(senderProfile(LiveVideoProfile::full),
            (LiveVideoSenderProfile{LiveVideoProfile::full, 2'500'000, 24, 1.0,
                                    LiveVideoDegradationPreference::maintainResolution}));
}

TEST(LiveVideoProfiles, EqualViewersShareTheBudgetInAdmissionOrder) {
  using P = LiveVideoProfile;
  struct Case {
    int viewers;
    std::vector<P> expected;
    qint64 total;
  };
  // Worked totals: with two viewers the first reaches full and the second stays at saver, as
  // balanced would make 3,700,000. With three, full for the first would already cost 3,400,000
  // beside two savers, so the first two get balanced instead. With four, a second balanced would
  // make 3,300,000 and is not granted. Seven viewers all stay at saver, 7 x 450,000.
  const Case cases[] = {
      {0, {}, 0},
      {1, {P::full}, 2'500'000},
      {2, {P::full, P::saver}, 2'950'000},
      {3, {P::balanced, P::balanced, P::saver}, 2'850'000},
      {4, {P::balanced, P::saver, P::saver, P::saver}, 2'550'000},
      {7, std::vector<P>(7, P::saver), 3'150'000},
  };
  const char *keys[] = {"a", "b", "c", "d", "e", "f", "g"};
  for (const auto &testCase : cases) {
    std::vector<LiveVideoPeerDemand> demands;
    // The index doubles as admission order, so the keys are admitted alphabetically and both
    // tie-breaks agree on who comes first.
    for (int i = 0; i < testCase.viewers; ++i) demands.push_back(liveDemand(keys[i], i));
    const Allocation allocation = allocateLiveVideoProfiles(demands);
    // Has to stop the test on a mismatch, because the loop below indexes the expected list by the
    // allocation's size.
    ASSERT_EQ(allocation.size(), testCase.expected.size()) << testCase.viewers;
    for (std::size_t i = 0; i < allocation.size(); ++i) {
      EXPECT_EQ(allocation[i].first, QString::fromLatin1(keys[i]));
      EXPECT_EQ(allocation[i].second, testCase.expected[i]) << testCase.viewers << " viewers, peer " << i;
    }
    EXPECT_EQ(allocatedBitrate(allocation), testCase.total);
  }
}

TEST(LiveVideoProfiles, PriorityThenAdmissionThenKeyDecideWhoIsRaisedFirst) {
  // A primary viewer admitted last is raised before a standard one admitted first; the answer keeps
  // the order of the demands.
  const Allocation byPriority =
      allocateLiveVideoProfiles({liveDemand("first", 0), liveDemand("late-primary", 9, LiveVideoPriority::primary)});
  EXPECT_EQ(byPriority, (Allocation{{"first", LiveVideoProfile::saver}, {"late-primary", LiveVideoProfile::full}}));

  // Priority and admission are equal, so the key decides: "amy" sorts before "zed" and is raised
  // first, though listed second.
  const Allocation byKey = allocateLiveVideoProfiles({liveDemand("zed", 1), liveDemand("amy", 1)});
  EXPECT_EQ(byKey, (Allocation{{"zed", LiveVideoProfile::saver}, {"amy", LiveVideoProfile::full}}));

  // The reverse of the primary case: a background viewer admitted first still yields to a standard
  // one admitted later.
  const Allocation background =
      allocateLiveVideoProfiles({liveDemand("wall", 0, LiveVideoPriority::background), liveDemand("phone", 5)});
  EXPECT_EQ(background, (Allocation{{"wall", LiveVideoProfile::saver}, {"phone", LiveVideoProfile::full}}));
}

TEST(LiveVideoProfiles, CeilingsAndRecommendationsBoundEachViewer) {
  // The lower of maximum and recommendation bounds a viewer. The first stays at 450,000 and the
  // second stops at 1,200,000 although full is recommended. Full for the third would make
  // 4,150,000, so it gets balanced and the total is 2,850,000.
  const Allocation allocation = allocateLiveVideoProfiles({
      liveDemand("recommends-saver", 0, LiveVideoPriority::standard, LiveVideoProfile::full, LiveVideoProfile::saver),
      liveDemand("capped", 1, LiveVideoPriority::standard, LiveVideoProfile::balanced, LiveVideoProfile::full),
      liveDemand("open", 2),
  });
  EXPECT_EQ(allocation, (Allocation{{"recommends-saver", LiveVideoProfile::saver},
                                    {"capped", LiveVideoProfile::balanced},
                                    {"open", LiveVideoProfile::balanced}}));
  EXPECT_LE(allocatedBitrate(allocation), kLiveVideoBudgetBitsPerSecond);
}

TEST(LiveVideoProfiles, RepeatedPeerKeysAreRefused) {
  // Caught by hand because the argument name and the message are checked as well as the type.
  try {
    allocateLiveVideoProfiles({liveDemand("same", 0), liveDemand("same", 1)});
    FAIL() << "no error";
  } catch (const LivePeerArgumentError &error) {
    EXPECT_EQ(error.name(), "peers");
    EXPECT_STREQ(error.what(), "Peer keys must be unique.");
  }
}

// A sample with no loss, a short round trip and an estimate that is not limited, so the available
// bitrate alone decides how it is judged. It carries no report count and therefore stands as a
// report of its own.
LiveVideoNetworkSample goodLiveSample(qint64 available) {
  return LiveVideoNetworkSample{0.0, milliseconds(50), available, false};
}

TEST(LiveVideoAdaptationPolicy, BoundsAndCommitsAreChecked) {
  // The starting profile may equal the ceiling, as in the next line, but not exceed it.
  EXPECT_THROW(LiveVideoAdaptationPolicy(LiveVideoProfile::full, LiveVideoProfile::balanced), LivePeerArgumentError);
  LiveVideoAdaptationPolicy policy(LiveVideoProfile::balanced, LiveVideoProfile::balanced);
  EXPECT_THROW(policy.addSample(milliseconds(-1), goodLiveSample(1)), LivePeerArgumentError);
  EXPECT_THROW(policy.commitAppliedProfile(milliseconds(-1), LiveVideoProfile::saver), LivePeerArgumentError);
  EXPECT_THROW(policy.commitAppliedProfile(milliseconds(0), LiveVideoProfile::full), LivePeerArgumentError);
  // The ceiling cannot drop below the profile in use. Once saver is committed, the same call
  // succeeds further down.
  EXPECT_EQ(testing::messageOf<LivePeerStateError>([&] { policy.setMaximumProfile(LiveVideoProfile::saver); }),
            "Apply and commit the tighter video profile before its ceiling.");
  policy.commitAppliedProfile(milliseconds(10), LiveVideoProfile::saver);
  EXPECT_EQ(policy.lastChangeAt(), milliseconds(10));
  policy.setMaximumProfile(LiveVideoProfile::saver);
  EXPECT_EQ(policy.maximumProfile(), LiveVideoProfile::saver);
}

TEST(LiveVideoAdaptationPolicy, TwoDegradedSamplesStepDownButNotBelowSaver) {
  // Ample bitrate and a short round trip leave the 10% loss as the one reason to count the sample
  // as degraded.
  const LiveVideoNetworkSample lossy{0.1, milliseconds(50), 10'000'000, false};
  LiveVideoAdaptationPolicy policy(LiveVideoProfile::balanced, LiveVideoProfile::full);
  EXPECT_EQ(policy.addSample(milliseconds(0), lossy).profile, LiveVideoProfile::balanced);
  EXPECT_EQ(policy.addSample(milliseconds(5), lossy).profile, LiveVideoProfile::saver);
  // Proposing a step down clears the count, so repeating the proposal takes two more degraded
  // samples.
  EXPECT_EQ(policy.degradedSamples(), 0);
  // Not committed: the proposal is made again.
  policy.addSample(milliseconds(10), lossy);
  EXPECT_EQ(policy.addSample(milliseconds(15), lossy).profile, LiveVideoProfile::saver);

  LiveVideoAdaptationPolicy atSaver(LiveVideoProfile::saver, LiveVideoProfile::full);
  // With nothing below saver there is no step to propose, and the count keeps growing instead of
  // being cleared.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(atSaver.addSample(milliseconds(i), lossy).profile, LiveVideoProfile::saver);
  EXPECT_EQ(atSaver.degradedSamples(), 3);
}

TEST(LiveVideoAdaptationPolicy, HealthySamplesStepUpOnlyAfterTheHoldOff) {
  LiveVideoAdaptationPolicy policy(LiveVideoProfile::saver, LiveVideoProfile::full);
  policy.commitAppliedProfile(milliseconds(1'000), LiveVideoProfile::balanced);
  // Headroom for full: 1.5 x 2,500,000.
  const auto good = goodLiveSample(3'750'000);
  // Eight healthy samples, two more than a step up needs, but they fall 1,000 to 8,000 ms after
  // the commit, inside the hold-off. The sample at 31,000 is 30,000 ms after it and goes through.
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(policy.addSample(milliseconds(1'000 + i * 1'000), good).profile, LiveVideoProfile::balanced) << i;
  }
  EXPECT_EQ(policy.addSample(milliseconds(31'000), good).profile, LiveVideoProfile::full);
  // One bit/s short of the next profile's headroom is not healthy.
  LiveVideoAdaptationPolicy fresh(LiveVideoProfile::balanced, LiveVideoProfile::full);
  // The sample is still well above 1.5 x 1,200,000 = 1,800,000, so it is neither healthy for a
  // step up nor short of headroom for balanced.
  for (int i = 0; i < 6; ++i) fresh.addSample(milliseconds(i), goodLiveSample(3'749'999));
  EXPECT_EQ(fresh.healthySamples(), 0);
  // A fresh policy without a committed change steps up at the sixth healthy sample.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fresh.addSample(milliseconds(i), good).profile, LiveVideoProfile::balanced);
  EXPECT_EQ(fresh.addSample(milliseconds(6), good).profile, LiveVideoProfile::full);
}

TEST(LiveVideoAdaptationPolicy, UnusableSamplesBoundTheModeUntilAUsableOne) {
  LiveVideoAdaptationPolicy policy(LiveVideoProfile::saver, LiveVideoProfile::full);
  // An empty sample carries no measurements and counts as unusable. The third in a row switches
  // the mode to boundedOnly, and a single usable one switches it back and clears the count.
  EXPECT_EQ(policy.addSample(milliseconds(0), {}).mode, LiveVideoAdaptationMode::adapting);
  EXPECT_EQ(policy.addSample(milliseconds(1), {}).mode, LiveVideoAdaptationMode::adapting);
  EXPECT_EQ(policy.addSample(milliseconds(2), {}),
            (LiveVideoAdaptationResult{LiveVideoProfile::saver, LiveVideoAdaptationMode::boundedOnly}));
  EXPECT_EQ(policy.addSample(milliseconds(3), goodLiveSample(1'000'000)).mode, LiveVideoAdaptationMode::adapting);
  EXPECT_EQ(policy.unusableSamples(), 0);

  // Above saver, six unusable samples step down.
  LiveVideoAdaptationPolicy balanced(LiveVideoProfile::balanced, LiveVideoProfile::full);
  LiveVideoAdaptationResult result;
  // Only the last result is kept: the sixth unusable sample proposes saver while the mode remains
  // boundedOnly.
  for (int i = 0; i < 6; ++i) result = balanced.addSample(milliseconds(i), {});
  EXPECT_EQ(result, (LiveVideoAdaptationResult{LiveVideoProfile::saver, LiveVideoAdaptationMode::boundedOnly}));
}

TEST(LiveVideoAdaptationPolicy, SixSamplesWithoutHeadroomStepDown) {
  // 1.3 x balanced: not degraded on its own (>= 1.2x), but no headroom (< 1.5x).
  const auto tight = goodLiveSample(1'560'000);
  LiveVideoAdaptationPolicy policy(LiveVideoProfile::balanced, LiveVideoProfile::full);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(policy.addSample(milliseconds(i), tight).profile, LiveVideoProfile::balanced);
  EXPECT_EQ(policy.constrainedSamples(), 5);
  // The sixth counts as degraded; a second degraded sample is needed to step down.
  EXPECT_EQ(policy.addSample(milliseconds(6), tight).profile, LiveVideoProfile::balanced);
  EXPECT_EQ(policy.addSample(milliseconds(7), tight).profile, LiveVideoProfile::saver);
}

// The receiver reports every few seconds and the camera samples every five, so two samples may read
// one report (the same count of reports received). Its loss or round trip counts once towards a step
// down; what the sender's estimate says counts in every sample, and a sample without a count is a
// report of its own.
TEST(LiveVideoAdaptationPolicy, ALossyReportReadByTwoSamplesCountsOnce) {
  // Takes the sample by value, so the shared constants below keep their unset count and can also
  // serve the case without one.
  const auto withReports = [](LiveVideoNetworkSample sample, std::optional<qint64> reports) {
    sample.reportsReceived = reports;
    return sample;
  };
  const LiveVideoNetworkSample lossy{0.1, milliseconds(50), 10'000'000, false};
  const LiveVideoNetworkSample queued{0.0, milliseconds(600), 10'000'000, false};
  const LiveVideoNetworkSample lossyAndLimited{0.1, milliseconds(50), 10'000'000, true};
  const auto clean = goodLiveSample(10'000'000);
  struct Case {
    const char *name;
    std::vector<LiveVideoNetworkSample> samples;
    LiveVideoProfile proposed;  // after the last sample
    int degraded;
  };
  // A final count of 0 has two meanings here: with saver, the step down was proposed and cleared
  // it; with balanced, a clean or unusable sample cleared it. In the last case the policy must
  // still remember report 4 after the unusable sample, or reading it again would leave 1.
  const std::vector<Case> cases{
      {"one lossy report read twice", {withReports(lossy, 4), withReports(lossy, 4)}, LiveVideoProfile::balanced, 1},
      {"one slow round trip read twice",
       {withReports(queued, 4), withReports(queued, 4)},
       LiveVideoProfile::balanced,
       1},
      {"two lossy reports", {withReports(lossy, 4), withReports(lossy, 5)}, LiveVideoProfile::saver, 0},
      {"two lossy reports a sample apart",
       {withReports(lossy, 4), withReports(lossy, 4), withReports(lossy, 6)},
       LiveVideoProfile::saver,
       0},
      {"a clean report after one lossy report read twice",
       {withReports(lossy, 4), withReports(lossy, 4), withReports(clean, 5)},
       LiveVideoProfile::balanced,
       0},
      {"the estimate limited while a lossy report is read again",
       {withReports(lossy, 4), withReports(lossyAndLimited, 4)},
       LiveVideoProfile::saver,
       0},
      {"samples that give no count", {lossy, lossy}, LiveVideoProfile::saver, 0},
      {"a report read again after an unusable sample",
       {withReports(lossy, 4), {}, withReports(lossy, 4)},
       LiveVideoProfile::balanced,
       0},
  };
  for (const auto &c : cases) {
    // A new policy for each case, so neither counts nor the last report seen carry over.
    LiveVideoAdaptationPolicy policy(LiveVideoProfile::balanced, LiveVideoProfile::full);
    LiveVideoAdaptationResult result;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      result = policy.addSample(milliseconds(5'000 * static_cast<qint64>(i)), c.samples[i]);
    }
    EXPECT_EQ(result.profile, c.proposed) << c.name;
    EXPECT_EQ(policy.degradedSamples(), c.degraded) << c.name;
  }
}

}  // namespace
}  // namespace qf
