// The camera's adaptation over simulated uplinks, with the engine's real estimate of the path: a
// thin uplink settles on one profile, a wide one reaches the profile the viewer may have.
#include "support/simulated_video_uplink.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

using testing::runVideoOverUplink;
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

}  // namespace
}  // namespace qf
