// The camera's live video adaptation over simulated uplinks, five simulated minutes each, through the
// engine's real bandwidth estimate and statistics reports and the camera's real sample reader,
// adaptation policy and budget (the simulated uplink of the tests: a token bucket with 400 ms of
// queue, a busy picture that fills each profile, a receiver report at the RTP session's intervals of
// 2.5 to 7.5 s, a sample every five seconds):
// - a 1 Mbit/s uplink, with the viewer admitted at saver and at balanced: `profile_changes_per_5min`,
//   the profile changes the camera applies in those five minutes (and `settled_profile`, 0 saver,
//   1 balanced, 2 full, where it ends);
// - a wide uplink with full allowed, admitted at balanced and at saver: `seconds_to_full`, from the
//   viewer's admission to the camera applying full (-1: never);
// - a wide uplink that fades for a second once a minute, a viewer at full: `profile_changes_per_5min`
//   (each fade, inside one report's interval, makes that one receiver report lossy, which must not
//   step the viewer down).
// Every case also prints `samples_rereading_a_report`: the samples that read the receiver report the
// sample before them had read, of the sixty in five minutes.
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
  state.counters["samples_rereading_a_report"] = run.samplesRereadingAReport;
}

void wideUplink(benchmark::State &state, LiveVideoProfile initial) {
  qf::testing::SimulatedVideoRun run;
  for (auto _ : state) {
    run = runVideoOverUplink(SimulatedUplink{100000000.0}, initial, LiveVideoProfile::full, kFiveMinutesS);
    benchmark::DoNotOptimize(run.changes.data());
  }
  state.counters["seconds_to_full"] = run.firstAt(LiveVideoProfile::full).value_or(-1.0);
  state.counters["profile_changes_per_5min"] = static_cast<double>(run.changes.size());
  state.counters["samples_rereading_a_report"] = run.samplesRereadingAReport;
}

void BM_WideUplinkFadingOnceAMinuteAtFull(benchmark::State &state) {
  SimulatedUplink uplink{100000000.0};
  // Each fade in the middle of the first report interval that starts after a minute's mark, so that
  // it makes exactly one report lossy.
  const auto reportsAt =
      runVideoOverUplink(uplink, LiveVideoProfile::full, LiveVideoProfile::full, kFiveMinutesS).reportsAt;
  for (double minuteS = 30.0; minuteS < kFiveMinutesS; minuteS += 60.0) {
    for (std::size_t i = 1; i < reportsAt.size(); ++i) {
      if (reportsAt[i - 1] < minuteS) continue;
      uplink.fades.push_back({(reportsAt[i - 1] + reportsAt[i]) / 2.0 - 0.5, 1.0});
      break;
    }
  }
  qf::testing::SimulatedVideoRun run;
  for (auto _ : state) {
    run = runVideoOverUplink(uplink, LiveVideoProfile::full, LiveVideoProfile::full, kFiveMinutesS);
    benchmark::DoNotOptimize(run.changes.data());
  }
  state.counters["profile_changes_per_5min"] = static_cast<double>(run.changes.size());
  state.counters["settled_profile"] = static_cast<double>(run.finalProfile);
  state.counters["samples_rereading_a_report"] = run.samplesRereadingAReport;
}

void BM_OneMbitUplinkFromSaver(benchmark::State &state) { thinUplink(state, LiveVideoProfile::saver); }
void BM_OneMbitUplinkFromBalanced(benchmark::State &state) { thinUplink(state, LiveVideoProfile::balanced); }
void BM_WideUplinkFullChosenFromBalanced(benchmark::State &state) { wideUplink(state, LiveVideoProfile::balanced); }
void BM_WideUplinkFullChosenFromSaver(benchmark::State &state) { wideUplink(state, LiveVideoProfile::saver); }

BENCHMARK(BM_OneMbitUplinkFromSaver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneMbitUplinkFromBalanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideUplinkFullChosenFromBalanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideUplinkFullChosenFromSaver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideUplinkFadingOnceAMinuteAtFull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
