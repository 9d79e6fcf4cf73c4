// Live video on loopback through the GStreamer engine, camera and viewers in one process:
// time from createPeerConnection to the first rendered frame at 1280x720, end-to-end frame latency,
// frames delivered per second, and the process CPU cost of one and of four viewers of one camera.
// Latency: each received picture is matched to the local preview picture it was encoded from (the
// closest 160x90 luminance thumbnail among the recent local pictures); the latency is the time
// between the two pictures reaching the UI thread.
// The limit, measured in the same iteration: the same test picture, encoder and decoder
// as one plain GStreamer pipeline (bench/support/bare_live_pipeline.h), from its start to its first
// decoded picture and at its CPU share with as many decoders as viewers; `ratio_to_bare_pipeline`
// is the engine's figure over the limit's (first frame time, or CPU).
#include "bench/support/bare_live_pipeline.h"
#include "bench/support/live_video_measurement.h"
#include "core/async/wait_for_task.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/rtc_video_renderer.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

namespace {

using namespace qf;
using namespace qf::bench;
using testing::captureConstraints;
using testing::LoopbackPeers;
using testing::waitUntil;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 30;
constexpr int kTimeoutMs = 60000;

struct Context {
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
};

Context &context() {
  static Context instance;
  return instance;
}

void BM_FirstFrame1280x720(benchmark::State &state) {
  auto &ctx = context();
  auto stream =
      waitForTask(MediaDeviceNative::getUserMedia(ctx.webrtc, captureConstraints(kWidth, kHeight, kFrameRate, false)));
  double engine = 0;
  double limit = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    LoopbackPeers peers(ctx.webrtc);
    waitForTask(peers.connect(stream));
    const bool shown = waitUntil([&] { return peers.framesRendered >= 1; }, kTimeoutMs);
    const double seconds = clock.nsecsElapsed() / 1e9;
    state.SetIterationTime(seconds);
    if (!shown || peers.renderer->videoWidth() != kWidth) state.SkipWithError("no 1280x720 frame rendered");
    waitForTask(peers.close());
    engine += seconds;
    limit += BareLivePipeline::firstFrameSeconds(kWidth, kHeight, kFrameRate);
  }
  waitForTask(stream->dispose());
  state.counters["limit_ms"] = 1000.0 * limit / static_cast<double>(state.iterations());
  state.counters["ratio_to_bare_pipeline"] = engine / limit;
}
BENCHMARK(BM_FirstFrame1280x720)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Streams for a fixed window and reports delivered frame rate, latency and CPU.
void streamWithViewers(benchmark::State &state, int viewers) {
  auto &ctx = context();
  auto stream =
      waitForTask(MediaDeviceNative::getUserMedia(ctx.webrtc, captureConstraints(kWidth, kHeight, kFrameRate, false)));
  RTCVideoRenderer preview(ctx.webrtc);
  waitForTask(preview.initialize());
  waitForTask(preview.setSrcObject(stream, stream->getVideoTracks()[0]->id()));
  QElapsedTimer clock;
  clock.start();
  LocalThumbnails local;  // arrival time in microseconds, thumbnail
  bool measuring = false;
  QObject::connect(&preview, &RTCVideoRenderer::frameChanged, [&] {
    if (!measuring) return;
    local.emplace_back(clock.nsecsElapsed() / 1000, thumbnail(preview.currentFrame()));
    if (local.size() > 90) local.pop_front();
  });

  std::vector<std::unique_ptr<LoopbackPeers>> peers;
  for (int i = 0; i < viewers; ++i) {
    peers.push_back(std::make_unique<LoopbackPeers>(ctx.webrtc));
    waitForTask(peers.back()->connect(stream));
  }
  if (!waitUntil([&] { return std::all_of(peers.begin(), peers.end(), [](auto &p) { return p->framesRendered > 5; }); },
                 kTimeoutMs)) {
    state.SkipWithError("viewers did not receive video");
  }
  std::vector<double> latenciesMs;
  QObject::connect(peers.front()->renderer.get(), &RTCVideoRenderer::frameChanged, [&] {
    if (!measuring) return;
    const qint64 now = clock.nsecsElapsed() / 1000;
    const QImage received = thumbnail(peers.front()->renderer->currentFrame());
    if (const auto latency = latencyToClosestLocalMs(received, local, now)) latenciesMs.push_back(*latency);
  });

  for (auto _ : state) {
    // Latency first, with thumbnails; then frame rate and CPU without the measuring overhead.
    measuring = true;
    waitUntil([] { return false; }, 5000);
    measuring = false;
    std::vector<int> framesBefore;
    for (auto &p : peers) framesBefore.push_back(p->framesRendered);
    const double cpuBefore = cpuSeconds();
    QElapsedTimer window;
    window.start();
    waitUntil([] { return false; }, 10000);
    const double seconds = window.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    state.SetIterationTime(seconds);
    double fps = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) fps += (peers[i]->framesRendered - framesBefore[i]) / seconds;
    state.counters["fps_per_viewer"] = fps / viewers;
    state.counters["latency_ms_median"] = percentile(latenciesMs, 0.5);
    state.counters["latency_ms_p95"] = percentile(latenciesMs, 0.95);
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / seconds;
    state.counters["frame_width"] = peers.front()->renderer->videoWidth();
  }
  for (auto &p : peers) waitForTask(p->close());
  peers.clear();
  waitForTask(preview.dispose());
  waitForTask(stream->dispose());
  // The limit after the engine's sessions have gone, over a window as long.
  const double limit = BareLivePipeline::cpuShare(kWidth, kHeight, kFrameRate, viewers, 10000);
  state.counters["limit_cpu_percent_of_one_core"] = 100.0 * limit;
  state.counters["ratio_to_bare_pipeline"] = state.counters["cpu_percent_of_one_core"] / (100.0 * limit);
}

void BM_CaptureOnly(benchmark::State &state) {
  auto &ctx = context();
  auto stream =
      waitForTask(MediaDeviceNative::getUserMedia(ctx.webrtc, captureConstraints(kWidth, kHeight, kFrameRate, false)));
  for (auto _ : state) {
    const double cpuBefore = cpuSeconds();
    QElapsedTimer window;
    window.start();
    waitUntil([] { return false; }, 5000);
    const double seconds = window.nsecsElapsed() / 1e9;
    state.SetIterationTime(seconds);
    state.counters["cpu_percent_of_one_core"] = 100.0 * (cpuSeconds() - cpuBefore) / seconds;
  }
  waitForTask(stream->dispose());
}
BENCHMARK(BM_CaptureOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OneViewer(benchmark::State &state) { streamWithViewers(state, 1); }
BENCHMARK(BM_OneViewer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FourViewers(benchmark::State &state) { streamWithViewers(state, 4); }
BENCHMARK(BM_FourViewers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
