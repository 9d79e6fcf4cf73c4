// The camera's adaptation over simulated uplinks, with the engine's real estimate of the path and its
// statistics as the camera reads them: a thin uplink settles on one profile, a wide one reaches the
// profile the viewer may have, and each receiver report counts once.
#include "support/simulated_video_uplink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qf {
namespace {

using testing::runVideoOverUplink;
using testing::SimulatedFade;
using testing::SimulatedUplink;
using P = LiveVideoProfile;

std::string printed(const testing::SimulatedVideoRun &run) {
  std::string out;
  for (const auto &[at, profile] : run.changes) {
    out += std::to_string(at) + "s:" + std::to_string(static_cast<int>(profile)) + " ";
  }
  return out;
}

TEST(LiveVideoAdaptationOverAnUplink, AThinUplinkSettlesOnOneProfileAndAWideOneReachesTheCeiling) {
  struct Case {
    const char *name;
    double rateBps;
    P initial;
    P maximum;
    double contentShare;
    int mostChangesInFiveMinutes;
    P settled;
    std::optional<double> fullWithinS;
  };
  const Case cases[] = {
      {"1 Mbit/s, a viewer at saver", 1000000.0, P::saver, P::full, 1.0, 2, P::saver, std::nullopt},
      {"1 Mbit/s, a viewer admitted at balanced", 1000000.0, P::balanced, P::full, 1.0, 2, P::saver, std::nullopt},
      {"2 Mbit/s: balanced fits, full does not", 2000000.0, P::balanced, P::full, 1.0, 2, P::balanced, std::nullopt},
      {"a wide uplink, admitted at balanced", 100000000.0, P::balanced, P::full, 1.0, 1, P::full, 60.0},
      {"a wide uplink, a quiet picture", 100000000.0, P::balanced, P::full, 0.1, 1, P::full, 60.0},
      {"a wide uplink, from saver", 100000000.0, P::saver, P::full, 1.0, 2, P::full, 70.0},
      {"a wide uplink within a balanced ceiling", 100000000.0, P::balanced, P::balanced, 1.0, 0, P::balanced,
       std::nullopt},
  };
  for (const auto &c : cases) {
    const auto run = runVideoOverUplink(SimulatedUplink{c.rateBps}, c.initial, c.maximum, 900.0, c.contentShare);
    SCOPED_TRACE(std::string(c.name) + ": " + printed(run));
    EXPECT_LE(run.mostChangesWithin(300.0), c.mostChangesInFiveMinutes);
    EXPECT_EQ(run.finalProfile, c.settled);
    if (c.fullWithinS) {
      ASSERT_TRUE(run.firstAt(P::full));
      EXPECT_LE(*run.firstAt(P::full), *c.fullWithinS);
    } else {
      EXPECT_FALSE(run.firstAt(P::full) && c.maximum != P::full);
    }
  }
}

// The receiver reports every five seconds or so and the camera samples every five, so some samples
// read the report the sample before them read. A second of fade inside one report's interval makes
// that one report lossy: read by two samples, it must not count as the two degraded samples a step
// down takes (it stepped a viewer at Full down, and back up half a minute later). Two lossy reports
// that two samples read do step down.
TEST(LiveVideoAdaptationOverAnUplink, EachReceiverReportCountsOnceSoOneLossyReportHoldsFull) {
  constexpr double kWideBps = 100000000.0;
  constexpr double kRunS = 200.0;
  const auto steady = runVideoOverUplink(SimulatedUplink{kWideBps}, P::full, P::full, kRunS);
  ASSERT_TRUE(steady.changes.empty()) << printed(steady);
  ASSERT_GT(steady.samplesRereadingAReport, 0) << "no sample read a report twice";
  const auto &at = steady.reportsAt;
  // How many samples read report `j`: those from its arrival to the next report's.
  const auto samplesReading = [&at](std::size_t j) {
    return static_cast<int>(std::ceil(at[j + 1] / 5.0) - std::ceil(at[j] / 5.0));
  };
  int twiceRead = 0;
  for (std::size_t i = 2; i + 2 < at.size() && at[i + 1] < kRunS - 20.0; ++i) {
    const SimulatedFade fade{(at[i - 1] + at[i]) / 2.0 - 0.5, 1.0};
    SimulatedUplink once{kWideBps};
    once.fades = {fade};
    const auto lossy = runVideoOverUplink(once, P::full, P::full, kRunS);
    twiceRead += samplesReading(i) == 2 ? 1 : 0;
    EXPECT_TRUE(lossy.changes.empty()) << "one lossy report at " << at[i] << " s, read by " << samplesReading(i)
                                       << " samples: " << printed(lossy);
    if (samplesReading(i) == 0 || samplesReading(i + 1) == 0) continue;
    SimulatedUplink twice = once;
    twice.fades.push_back({(at[i] + at[i + 1]) / 2.0 - 0.5, 1.0});
    const auto stepped = runVideoOverUplink(twice, P::full, P::full, kRunS);
    ASSERT_FALSE(stepped.changes.empty()) << "two lossy reports from " << at[i] << " s";
    EXPECT_EQ(stepped.changes.front().second, P::balanced) << printed(stepped);
    EXPECT_LE(stepped.changes.front().first, at[i + 1] + 10.0) << printed(stepped);
  }
  EXPECT_GT(twiceRead, 0) << "no lossy report was read by two samples";
}

}  // namespace
}  // namespace qf
