// A live session through the whole stack in one process: camera and viewer live peer controllers,
// each over an engine-backed driver, negotiating through linked signalling ports, on host candidates
// and on relay-only ICE through a local coturn (the relay transport policy on both drivers; beside it
// the first frame when only relayed candidates cross the signalling but each side still checks its
// host candidates against them). Measures the time from both start calls to the
// viewer's first rendered 1280x720 frame (beside the engine-only figure of the same run), the frame
// latency of one viewer, and the process CPU of one and of four viewers of one camera. The limit of
// each figure is the engine alone (two loopback peers per viewer, no controllers, no signalling
// ports, no relay), measured in the same iteration; `ratio_to_engine_only` is the session's figure
// (first frame time, or CPU) over that limit's.
#include "bench/support/live_video_measurement.h"
#include "core/async/wait_for_task.h"
#include "linked_live_ports.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "support/local_turn_relay.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QElapsedTimer>
#include <QImage>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace {

using namespace qf;
using namespace qf::bench;
using testing::captureConstraints;
using testing::LinkedLivePort;
using testing::LinkedLiveRelay;
using testing::LocalTurnRelay;
using testing::LoopbackPeers;
using testing::waitUntil;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 30;
// Upper bound of each wait for video, 60 seconds; reaching it is reported as a benchmark error or
// as a negative result.
constexpr int kTimeoutMs = 60000;

// The order of the members matters: webrtc is built from engine, so engine comes first and is
// destroyed after it.
struct Context {
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  LocalTurnRelay turn;
};

// Built on the first call and then shared by every benchmark. The callers capture their stream
// before they start a clock, so building the engine is not part of a measured first frame.
Context &context() {
  static Context instance;
  return instance;
}

// host: direct candidates. relayedCandidates: only relayed candidates cross the signalling.
// relayOnly: that, and both peer connections gather and pair relayed candidates only.
enum class BenchRoute { host, relayedCandidates, relayOnly };

// The configuration is a copy, so forcing the policy here leaves the caller's object as it was.
// The WebRTC object is passed by pointer and must outlive the task; the static context sees to
// that.
QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>> relayPolicyPeer(WebRTC *webrtc, Json configuration,
                                                                      Json constraints) {
  configuration["iceTransportPolicy"] = "relay";
  auto creating = RTCFactoryNative::createPeerConnection(*webrtc, std::move(configuration), std::move(constraints));
  co_return co_await std::move(creating);
}

// Only relayOnly fills in the connection factory. The other two routes pass on a
// default-constructed one, so the relay policy is not set by this function for them. Nothing is
// awaited here; co_return just wraps the driver in the task type that the controller's driver
// callback has to return.
QCoro::Task<std::unique_ptr<LivePeerDriver>> benchDriver(WebRTC *webrtc, QuillfenceIceServerList servers,
                                                         BenchRoute route) {
  LivePeerConnectionFactory factory;
  if (route == BenchRoute::relayOnly) {
    factory = [webrtc](Json configuration, Json constraints) {
      return relayPolicyPeer(webrtc, std::move(configuration), std::move(constraints));
    };
  }
  std::unique_ptr<LivePeerDriver> driver =
      std::make_unique<WebRtcLivePeerDriver>(*webrtc, std::move(servers), std::move(factory));
  co_return driver;
}

// Wraps the stream already captured in a finished task, so that each camera controller sends the
// shared capture and none is opened per session.
QCoro::Task<MediaStreamPtr> benchStream(MediaStreamPtr stream) { co_return stream; }

// The host route gets an empty list, and the relay is not asked for an entry. The relayed routes
// get a list with one entry, made for the given user name.
QuillfenceIceServerList relayServers(bool relayed, const QString &user) {
  if (!relayed) return {};
  return QuillfenceIceServer::parseObjectValue(Json::array({context().turn.serverEntry(user)}), true);
}

// One camera controller and one viewer controller joined by linked ports.
struct BenchSession {
  // Both relayed routes set the flag on the shared relay and give each side a server; they differ
  // only in the driver that benchDriver builds. With index 2 the two sides use the names camera-2
  // and viewer-2, so sessions running side by side do not share a user.
  BenchSession(MediaStreamPtr stream, BenchRoute route, int index) {
    const bool relayed = route != BenchRoute::host;
    relay->relayOnly = relayed;
    auto [cameraPort, viewerPort] = LinkedLivePort::pair(relay);
    WebRTC *bridge = &context().webrtc;
    auto cameraServers = relayServers(relayed, QStringLiteral("camera-%1").arg(index));
    auto viewerServers = relayServers(relayed, QStringLiteral("viewer-%1").arg(index));
    LivePeerControllerOptions options;
    options.localMediaStreamProvider = [stream] { return benchStream(stream); };
    // The callbacks hold the servers and the route by value, because they can run after this
    // constructor's locals are gone. Only the camera receives options, and with them a local
    // stream.
    camera = std::make_unique<LivePeerController>(
        [bridge, cameraServers, route] { return benchDriver(bridge, cameraServers, route); }, std::move(cameraPort),
        options);
    viewer = std::make_unique<LivePeerController>(
        [bridge, viewerServers, route] { return benchDriver(bridge, viewerServers, route); }, std::move(viewerPort));
  }
  // Both controllers are told to dispose before either is waited for, so neither end stays up
  // while the other closes. The waits keep the members alive until both have closed.
  ~BenchSession() {
    camera->dispose();
    viewer->dispose();
    waitForTask(camera->closed());
    waitForTask(viewer->closed());
  }
  // QCoro tasks run as soon as they are created, so making both before waiting for either lets the
  // two ends start together.
  void start() {
    auto cameraStarting = camera->start(LivePeerRole::camera, QStringLiteral("bench"));
    auto viewerStarting = viewer->start(LivePeerRole::viewer, QStringLiteral("bench"));
    waitForTask(std::move(cameraStarting));
    waitForTask(std::move(viewerStarting));
    if (RTCVideoRenderer *renderer = viewer->remoteRenderer()) {
      // The counter starts only after both starts have finished, so earlier frames are not in it.
      // The handler keeps this, which is why a session must stay at one address; the list of
      // sessions holds pointers for that. Without a renderer the count stays at 0.
      QObject::connect(renderer, &RTCVideoRenderer::frameChanged, [this] { ++frames; });
    }
  }

  // Declared first, so it exists before the constructor's body uses it and this reference is
  // released after the controllers are destroyed.
  std::shared_ptr<LinkedLiveRelay> relay = std::make_shared<LinkedLiveRelay>();
  std::unique_ptr<LivePeerController> camera;
  std::unique_ptr<LivePeerController> viewer;
  int frames = 0;
};

MediaStreamPtr captureStream() {
  return waitForTask(
      MediaDeviceNative::getUserMedia(context().webrtc, captureConstraints(kWidth, kHeight, kFrameRate, false)));
}

// Seconds from creating two loopback engine peers to the first rendered 1280x720 frame; negative
// when none came.
double engineOnlyFirstFrameSeconds(const MediaStreamPtr &stream) {
  // The clock covers creating the peers, connecting them and the wait for a frame; it is read
  // before close, so closing costs nothing in the figure. A timeout and a frame of another width
  // both give -1.
  QElapsedTimer clock;
  clock.start();
  LoopbackPeers peers(context().webrtc);
  waitForTask(peers.connect(stream));
  const bool shown = waitUntil([&] { return peers.framesRendered >= 1; }, kTimeoutMs);
  const double seconds = clock.nsecsElapsed() / 1e9;
  waitForTask(peers.close());
  return shown && peers.renderer->videoWidth() == kWidth ? seconds : -1;
}

// Process CPU per wall second of `viewers` loopback engine viewers of the stream, over `windowMs`.
double engineOnlyCpuShare(const MediaStreamPtr &stream, int viewers, int windowMs) {
  std::vector<std::unique_ptr<LoopbackPeers>> peers;
  for (int i = 0; i < viewers; ++i) {
    peers.push_back(std::make_unique<LoopbackPeers>(context().webrtc));
    waitForTask(peers.back()->connect(stream));
  }
  double share = -1;
  // Each viewer must have rendered at least six frames before the window opens, which keeps
  // connection set-up out of the CPU figure. If that fails, the share stays -1.
  if (waitUntil([&] { return std::all_of(peers.begin(), peers.end(), [](auto &p) { return p->framesRendered > 5; }); },
                kTimeoutMs)) {
    const double before = cpuSeconds();
    QElapsedTimer window;
    window.start();
    // The condition never holds, so the wait lasts the whole window. The share is divided by the
    // time really elapsed: 15 CPU seconds in 10 seconds give 1.5, one and a half cores.
    waitUntil([] { return false; }, windowMs);
    share = (cpuSeconds() - before) / (window.nsecsElapsed() / 1e9);
  }
  for (auto &p : peers) waitForTask(p->close());
  return share;
}

void BM_EngineOnlyFirstFrame1280x720(benchmark::State &state) {
  auto stream = captureStream();
  for (auto _ : state) {
    const double seconds = engineOnlyFirstFrameSeconds(stream);
    if (seconds < 0) {
      // The library allows leaving this loop early only after SkipWithError, so the error is set
      // before the break.
      state.SkipWithError("no 1280x720 frame rendered");
      break;
    }
    state.SetIterationTime(seconds);
  }
  waitForTask(stream->dispose());
}
BENCHMARK(BM_EngineOnlyFirstFrame1280x720)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void sessionFirstFrame(benchmark::State &state, BenchRoute route) {
  // Checked before the stream is captured, so returning here leaves nothing to dispose.
  if (route != BenchRoute::host && !context().turn.running()) {
    state.SkipWithError("coturn is not installed");
    return;
  }
  auto stream = captureStream();
  double sessionSeconds = 0;
  double limit = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    bool shown = false;
    {
      // The inner scope destroys the session, and waits for both ends to close, before the
      // engine-only run below, so the two do not compete for the processor. The session is built
      // after the clock starts, so building it counts.
      BenchSession session(stream, route, 0);
      session.start();
      RTCVideoRenderer *renderer = session.viewer->remoteRenderer();
      // Looks at the renderer's current picture and not at the session's frame counter, since the
      // first frame may arrive before start() attaches that counter. The width is read only once a
      // picture is there.
      shown = renderer != nullptr && waitUntil([&] { return !renderer->currentFrame().isNull(); }, kTimeoutMs) &&
              renderer->videoWidth() == kWidth;
      // Taken before the hang-up, so ending the call is not part of the time.
      state.SetIterationTime(clock.nsecsElapsed() / 1e9);
      sessionSeconds += clock.nsecsElapsed() / 1e9;
      waitForTask(session.viewer->hangUp(QStringLiteral("bench")));
    }
    if (!shown) {
      state.SkipWithError("no 1280x720 frame rendered");
      break;
    }
    limit += engineOnlyFirstFrameSeconds(stream);
  }
  waitForTask(stream->dispose());
  // With five iterations, a limit sum of 2.0 s gives 400 ms; a session sum of 3.0 s then gives a
  // ratio of 1.5.
  state.counters["limit_ms"] = 1000.0 * limit / static_cast<double>(state.iterations());
  state.counters["ratio_to_engine_only"] = sessionSeconds / limit;
}

void BM_SessionFirstFrameHost(benchmark::State &state) { sessionFirstFrame(state, BenchRoute::host); }
BENCHMARK(BM_SessionFirstFrameHost)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_SessionFirstFrameRelayedCandidatesOnly(benchmark::State &state) {
  sessionFirstFrame(state, BenchRoute::relayedCandidates);
}
BENCHMARK(BM_SessionFirstFrameRelayedCandidatesOnly)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_SessionFirstFrameRelayOnly(benchmark::State &state) { sessionFirstFrame(state, BenchRoute::relayOnly); }
BENCHMARK(BM_SessionFirstFrameRelayOnly)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void sessionsWithViewers(benchmark::State &state, int viewers, BenchRoute route) {
  if (route != BenchRoute::host && !context().turn.running()) {
    state.SkipWithError("coturn is not installed");
    return;
  }
  auto stream = captureStream();
  // A local view of the same stream, which supplies the pictures that received frames are matched
  // against.
  RTCVideoRenderer preview(context().webrtc);
  waitForTask(preview.initialize());
  waitForTask(preview.setSrcObject(stream, stream->getVideoTracks()[0]->id()));
  // Local and received pictures are both stamped from this one clock, in microseconds, so their
  // difference is a latency.
  QElapsedTimer clock;
  clock.start();
  LocalThumbnails local;
  bool measuring = false;
  QObject::connect(&preview, &RTCVideoRenderer::frameChanged, [&] {
    if (!measuring) return;
    local.emplace_back(clock.nsecsElapsed() / 1000, thumbnail(preview.currentFrame()));
    // At 30 frames per second, 90 thumbnails are about the last three seconds; an older local
    // picture can no longer be matched.
    if (local.size() > 90) local.pop_front();
  });
  std::vector<std::unique_ptr<BenchSession>> sessions;
  for (int i = 0; i < viewers; ++i) {
    sessions.push_back(std::make_unique<BenchSession>(stream, route, i));
    sessions.back()->start();
  }
  if (!waitUntil([&] { return std::all_of(sessions.begin(), sessions.end(), [](auto &s) { return s->frames > 5; }); },
                 kTimeoutMs)) {
    // The function goes on after this error: the measuring loop then runs no iteration, and the
    // clean-up below is still reached.
    state.SkipWithError("viewers did not receive video");
  }
  std::vector<double> latenciesMs;
  // Latency is taken from the first viewer only, however many there are. The renderer belongs to
  // that session, so this pointer is valid only until the sessions are cleared.
  RTCVideoRenderer *first = sessions.front()->viewer->remoteRenderer();
  if (first != nullptr) {
    QObject::connect(first, &RTCVideoRenderer::frameChanged, [&] {
      if (!measuring) return;
      const qint64 now = clock.nsecsElapsed() / 1000;
      const QImage received = thumbnail(first->currentFrame());
      if (const auto latency = latencyToClosestLocalMs(received, local, now)) latenciesMs.push_back(*latency);
    });
  }
  for (auto _ : state) {
    // Five seconds for latency come first; making thumbnails costs CPU, so they are switched off
    // before the ten seconds that give frame rate and CPU.
    measuring = true;
    waitUntil([] { return false; }, 5000);
    measuring = false;
    std::vector<int> framesBefore;
    for (auto &s : sessions) framesBefore.push_back(s->frames);
    const double cpuBefore = cpuSeconds();
    QElapsedTimer window;
    window.start();
    waitUntil([] { return false; }, 10000);
    const double seconds = window.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    // Only the second window is reported as the iteration's time.
    state.SetIterationTime(seconds);
    double fps = 0;
    // Adds up the rates of all viewers, divided by their number below: four viewers with 300 new
    // frames each in 10 s sum to 120, which is 30 per viewer.
    for (std::size_t i = 0; i < sessions.size(); ++i) fps += (sessions[i]->frames - framesBefore[i]) / seconds;
    state.counters["fps_per_viewer"] = fps / viewers;
    state.counters["latency_ms_median"] = percentile(latenciesMs, 0.5);
    state.counters["latency_ms_p95"] = percentile(latenciesMs, 0.95);
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / seconds;
  }
  // Destroying the sessions waits for their controllers to close, so none of their work falls into
  // the limit's window.
  sessions.clear();
  // The limit once the sessions have gone, beside the same preview, over a window as long.
  const double limit = engineOnlyCpuShare(stream, viewers, 10000);
  state.counters["limit_cpu_percent_of_one_core"] = 100.0 * limit;
  state.counters["ratio_to_engine_only"] = state.counters["cpu_percent_of_one_core"] / (100.0 * limit);
  // Disposed only after the limit is measured, so that both CPU figures include the preview's
  // cost.
  waitForTask(preview.dispose());
  waitForTask(stream->dispose());
}

void BM_OneViewerHost(benchmark::State &state) { sessionsWithViewers(state, 1, BenchRoute::host); }
// One iteration is enough, as it already averages over a ten-second window.
BENCHMARK(BM_OneViewerHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_FourViewersHost(benchmark::State &state) { sessionsWithViewers(state, 4, BenchRoute::host); }
BENCHMARK(BM_FourViewersHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_OneViewerRelayOnly(benchmark::State &state) { sessionsWithViewers(state, 1, BenchRoute::relayOnly); }
BENCHMARK(BM_OneViewerRelayOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_FourViewersRelayOnly(benchmark::State &state) { sessionsWithViewers(state, 4, BenchRoute::relayOnly); }
BENCHMARK(BM_FourViewersRelayOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
