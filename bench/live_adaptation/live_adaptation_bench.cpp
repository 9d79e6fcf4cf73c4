// The camera's live video adaptation over two uplinks, five simulated minutes each, through the
// engine's real bandwidth estimate and the camera's real adaptation policy and budget (the simulated
// uplink of the tests: a token bucket with 400 ms of queue, a busy picture that fills each profile, a
// receiver report every five seconds or so, a sample every five seconds):
// - a 1 Mbit/s uplink, with the viewer admitted at saver and at balanced: `profile_changes_per_5min`,
//   the profile changes the camera applies in those five minutes (and `settled_profile`, 0 saver,
//   1 balanced, 2 full, where it ends);
// - a wide uplink with full allowed, admitted at balanced and at saver: `seconds_to_full`, from the
//   viewer's admission to the camera applying full (-1: never).
// The time per iteration is the simulation's own cost. The figures are the same on every run and
// machine; there is no limit to compare them with, so no ratio is printed.
#include "support/simulated_video_uplink.h"

#include <benchmark/benchmark.h>

namespace {

using qf::LiveVideoProfile;
using qf::testing::SimulatedUplink;
using qf::testing::runVideoOverUplink;

constexpr double kFiveMinutesS = 300.0;

void thinUplink(benchmark::State &state, LiveVideoProfile initial) {
  qf::testing::SimulatedVideoRun run;
  for (auto _ : state) {
    run = runVideoOverUplink(SimulatedUplink{1000000.0}, initial, LiveVideoProfile::full, kFiveMinutesS);
    benchmark::DoNotOptimize(run.changes.data());
  }
  state.counters["profile_changes_per_5min"] = static_cast<double>(run.changes.size());
  state.counters["settled_profile"] = static_cast<double>(run.finalProfile);
}

void wideUplink(benchmark::State &state, LiveVideoProfile initial) {
  qf::testing::SimulatedVideoRun run;
  for (auto _ : state) {
    run = runVideoOverUplink(SimulatedUplink{100000000.0}, initial, LiveVideoProfile::full, kFiveMinutesS);
    benchmark::DoNotOptimize(run.changes.data());
  }
  state.counters["seconds_to_full"] = run.firstAt(LiveVideoProfile::full).value_or(-1.0);
  state.counters["profile_changes_per_5min"] = static_cast<double>(run.changes.size());
}

void BM_OneMbitUplinkFromSaver(benchmark::State &state) { thinUplink(state, LiveVideoProfile::saver); }
void BM_OneMbitUplinkFromBalanced(benchmark::State &state) { thinUplink(state, LiveVideoProfile::balanced); }
void BM_WideUplinkFullChosenFromBalanced(benchmark::State &state) { wideUplink(state, LiveVideoProfile::balanced); }
void BM_WideUplinkFullChosenFromSaver(benchmark::State &state) { wideUplink(state, LiveVideoProfile::saver); }

BENCHMARK(BM_OneMbitUplinkFromSaver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneMbitUplinkFromBalanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideUplinkFullChosenFromBalanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideUplinkFullChosenFromSaver)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
