// What the monitor wall costs the viewer: one, two and four tiles, each a live session of its own
// camera sending 1280x720 at 30 frames per second, decoded by the viewer's engine and drawn by the
// wall's tile video views in a 1280x800 window of two columns (offscreen unless QT_QPA_PLATFORM says
// otherwise), beside one paired live view (one session drawn by the live view's video surface at
// 1280x720). The camera ends run in a child process of their own, joined to the viewer by a socket
// standing in for the relay, so the figures are the viewer's only: CPU of every thread of the viewer
// process as a share of one core, frames drawn per second per tile, and the viewer process's resident
// memory and its growth over the same process before any session. Each wall prints its ratio to the
// paired live view measured first in the same run (ratio_to_paired_views: the wall's CPU over as
// many paired live views' CPU, what showing those cameras one view each would cost).
#include "bench/support/live_video_measurement.h"
#include "core/async/wait_for_task.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "presentation/live_view/live_video_surface.h"
#include "presentation/monitor_wall/monitor_wall_video_view.h"
#include "socket_live_port.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/rtc_video_renderer.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>

#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qf;
using namespace qf::bench;
using testing::captureConstraints;
using testing::waitUntil;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 30;
constexpr int kTimeoutMs = 60000;
constexpr int kWindowMs = 10000;
constexpr char kCameraEndFlag[] = "--camera-end=";

// A wall tile's session: video only, nothing else granted.
const LivePeerAuthorization kVideoOnly{true, false, false, false};

GstWebRtcEngineConfiguration engineConfiguration() {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  return configuration;
}

QCoro::Task<std::unique_ptr<LivePeerDriver>> benchDriver(WebRTC *webrtc) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{});
  co_return driver;
}
QCoro::Task<MediaStreamPtr> provide(MediaStreamPtr stream) { co_return stream; }

double residentMegabytes() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray &line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
  }
  return 0;
}

// --- The camera process ---

int runCameraEnds(int descriptor, int argc, char **argv) {
  QCoreApplication app(argc, argv);
  GstWebRtcEngine engine{engineConfiguration()};
  WebRTC webrtc{engine};
  SocketLiveLink link(descriptor);
  struct CameraEnd {
    MediaStreamPtr stream;
    std::unique_ptr<LivePeerController> peer;
    std::optional<SharedOperation<>> starting;
  };
  std::map<QString, std::unique_ptr<CameraEnd>> ends;
  link.onControl = [&](const QJsonObject &line) {
    const QString session = line["session"].toString();
    const QString op = line["op"].toString();
    if (op == "quit") {
      QCoreApplication::quit();
      return;
    }
    if (op == "close") {
      const auto found = ends.find(session);
      if (found == ends.end()) return;
      std::shared_ptr<CameraEnd> end(found->second.release());
      ends.erase(found);
      SharedOperation<>::start([end]() -> QCoro::Task<> {
        return [](std::shared_ptr<CameraEnd> closing) -> QCoro::Task<> {
          closing->peer->dispose();
          co_await closing->peer->closed();
          co_await closing->stream->dispose();
        }(end);
      });
      return;
    }
    if (op != "open") return;
    auto end = std::make_unique<CameraEnd>();
    end->stream =
        waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(kWidth, kHeight, kFrameRate, false)));
    auto port = std::make_unique<SocketLivePort>(&link, kVideoOnly);
    LivePeerControllerOptions options;
    MediaStreamPtr stream = end->stream;
    options.localMediaStreamProvider = [stream] { return provide(stream); };
    options.initialCameraVideoProfile = LiveVideoProfile::full;
    options.maximumCameraVideoProfile = LiveVideoProfile::full;
    WebRTC *bridge = &webrtc;
    end->peer =
        std::make_unique<LivePeerController>([bridge] { return benchDriver(bridge); }, std::move(port), options);
    LivePeerController *peer = end->peer.get();
    end->starting = SharedOperation<>::start([peer, session] { return peer->start(LivePeerRole::camera, session); });
    ends[session] = std::move(end);
  };
  app.exec();
  return 0;
}

// --- The viewer process ---

struct CameraProcess {
  pid_t pid = -1;
  std::unique_ptr<SocketLiveLink> link;
};

CameraProcess &cameraProcess() {
  static CameraProcess process;
  return process;
}

struct ViewerContext {
  GstWebRtcEngine engine{engineConfiguration()};
  WebRTC webrtc{engine};
};

ViewerContext &viewerContext() {
  static ViewerContext instance;
  return instance;
}

int &nextSession() {
  static int next = 0;
  return next;
}

// One tile's session: the viewer end here, its camera end in the camera process.
struct ViewerSession {
  // Every session of the run has an id of its own: a camera end still closing keeps its id's route.
  ViewerSession() : sessionId(QStringLiteral("wall-%1").arg(nextSession()++)) {
    SocketLiveLink *link = cameraProcess().link.get();
    link->send({{"op", "open"}, {"session", sessionId}});
    WebRTC *bridge = &viewerContext().webrtc;
    LivePeerControllerOptions options;
    options.initialRemoteAudioMuted = true;
    options.viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOff();
    peer = std::make_unique<LivePeerController>([bridge] { return benchDriver(bridge); },
                                                std::make_unique<SocketLivePort>(link, kVideoOnly), options);
  }
  ~ViewerSession() {
    peer->dispose();
    waitForTask(peer->closed());
    cameraProcess().link->send({{"op", "close"}, {"session", sessionId}});
  }
  bool start() {
    waitForTask(peer->start(LivePeerRole::viewer, sessionId));
    RTCVideoRenderer *renderer = peer->remoteRenderer();
    if (!renderer) return false;
    QObject::connect(renderer, &RTCVideoRenderer::frameChanged, [this] { ++frames; });
    return waitUntil([&] { return renderer->videoWidth() == kWidth && frames > 5; }, kTimeoutMs);
  }

  QString sessionId;
  std::unique_ptr<LivePeerController> peer;
  int frames = 0;
};

// The paired live view's CPU share in this run, once measured.
double &pairedViewCpuShare() {
  static double share = 0;
  return share;
}

void measure(benchmark::State &state, std::vector<std::unique_ptr<ViewerSession>> &sessions,
             const std::function<int()> &painted, double baseMegabytes, bool pairedView = false) {
  for (auto _ : state) {
    waitUntil([] { return false; }, 2000);
    const int paintedBefore = painted();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer window;
    window.start();
    waitUntil([] { return false; }, kWindowMs);
    const double seconds = window.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    state.SetIterationTime(seconds);
    const double tiles = static_cast<double>(sessions.size());
    state.counters["viewer_cpu_percent_of_one_core"] = 100.0 * cpu / seconds;
    state.counters["drawn_fps_per_tile"] = (painted() - paintedBefore) / seconds / tiles;
    state.counters["viewer_rss_mb"] = residentMegabytes();
    state.counters["viewer_rss_growth_mb"] = residentMegabytes() - baseMegabytes;
    if (pairedView) {
      pairedViewCpuShare() = cpu / seconds;
    } else if (pairedViewCpuShare() > 0) {
      state.counters["limit_cpu_percent_of_one_core"] = 100.0 * pairedViewCpuShare() * tiles;
      state.counters["ratio_to_paired_views"] = cpu / seconds / (pairedViewCpuShare() * tiles);
    }
  }
}

void wallOf(benchmark::State &state, int tiles) {
  const double base = residentMegabytes();
  std::vector<std::unique_ptr<ViewerSession>> sessions;
  for (int index = 0; index < tiles; ++index) sessions.push_back(std::make_unique<ViewerSession>());
  for (auto &session : sessions) {
    if (!session->start()) {
      state.SkipWithError("a tile received no 1280x720 video");
      return;
    }
  }
  // The wall's drawing: two columns of tile video views, as the wall lays them out.
  QWidget window;
  window.resize(1280, 800);
  auto *grid = new QGridLayout(&window);
  grid->setContentsMargins(20, 20, 20, 20);
  grid->setSpacing(16);
  std::vector<MonitorWallVideoView *> views;
  for (int index = 0; index < tiles; ++index) {
    auto *view = new MonitorWallVideoView(sessions[index]->peer->remoteRenderer(), sessions[index]->sessionId);
    grid->addWidget(view, index / 2, index % 2);
    views.push_back(view);
  }
  window.show();
  measure(
      state, sessions,
      [&] {
        int total = 0;
        for (auto *view : views) total += view->paintedFrames();
        return total;
      },
      base);
  window.hide();
  for (auto &session : sessions) session.reset();
  waitUntil([] { return false; }, 500);
}

void pairedLiveView(benchmark::State &state) {
  const double base = residentMegabytes();
  std::vector<std::unique_ptr<ViewerSession>> sessions;
  sessions.push_back(std::make_unique<ViewerSession>());
  if (!sessions.front()->start()) {
    state.SkipWithError("the live view received no 1280x720 video");
    return;
  }
  LiveVideoPresentationController presentation;
  LiveVideoSurface surface(&presentation);
  surface.resize(kWidth, kHeight);
  RTCVideoRenderer *renderer = sessions.front()->peer->remoteRenderer();
  int painted = 0;
  QObject::connect(renderer, &RTCVideoRenderer::frameChanged, &surface, [&] {
    surface.setFrame(renderer->currentFrame());
    ++painted;
  });
  surface.show();
  measure(
      state, sessions, [&] { return painted; }, base, true);
  surface.hide();
  sessions.clear();
  waitUntil([] { return false; }, 500);
}

void BM_PairedLiveView720p(benchmark::State &state) { pairedLiveView(state); }
void BM_MonitorWallOneTile720p(benchmark::State &state) { wallOf(state, 1); }
void BM_MonitorWallTwoTiles720p(benchmark::State &state) { wallOf(state, 2); }
void BM_MonitorWallFourTiles720p(benchmark::State &state) { wallOf(state, 4); }
BENCHMARK(BM_PairedLiveView720p)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorWallOneTile720p)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorWallTwoTiles720p)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorWallFourTiles720p)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  // Offscreen unless the caller names a platform, so that the benchmark runs without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  for (int index = 1; index < argc; ++index) {
    if (std::strncmp(argv[index], kCameraEndFlag, std::strlen(kCameraEndFlag)) == 0) {
      return runCameraEnds(std::atoi(argv[index] + std::strlen(kCameraEndFlag)), argc, argv);
    }
  }
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    // The camera ends: this same program in its own process, holding the other end of the socket.
    ::close(sockets[0]);
    // The camera ends go with the viewer however the viewer ends, an abort included.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) _exit(0);
    const int kept = dup(sockets[1]);  // without close-on-exec
    const std::string flag = std::string(kCameraEndFlag) + std::to_string(kept);
    char *childArgv[] = {argv[0], const_cast<char *>(flag.c_str()), nullptr};
    execv("/proc/self/exe", childArgv);
    _exit(127);
  }
  ::close(sockets[1]);
  QApplication app(argc, argv);
  cameraProcess().pid = child;
  cameraProcess().link = std::make_unique<SocketLiveLink>(sockets[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cameraProcess().link->send({{"op", "quit"}, {"session", "-"}});
  waitUntil([] { return false; }, 300);
  // A camera process that has not ended on its own by now is ended here.
  int status = 0;
  if (waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGTERM);
    waitpid(child, &status, 0);
  }
  return 0;
}
