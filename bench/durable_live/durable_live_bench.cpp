// Account live video in one process, against the local service (its control plane and its durable
// signalling relay over TLS on loopback), with real engine peers playing the 640x480 test pattern:
// - the time from starting a durable viewer session for a Space camera (what a tap on its card does)
//   to the viewer's first rendered frame, with the camera end claiming the session as soon as it
//   exists (the real camera polls every 25 s, so this is the viewer's and the network's part);
// - beside it, the paired road: the same two engine peers started together over in-process
//   signalling, as a paired camera card starts them;
// - the reconnect time after the relay drops the viewer's socket: from the drop to the first frame of
//   the fresh session that replaces it.
// Each figure prints its same-run limit and `ratio_to_...` (the figure over the limit): the Space
// camera's tap and reconnect against the paired road on the same engine, measured in the same
// iteration (the least an account session can cost is a session without the account's relay); the
// paired road against the engine alone (two loopback peers, no controllers or signalling ports).
#include "core/async/shared_operation.h"
#include "core/async/wait_for_task.h"
#include "linked_live_ports.h"
#include "media/durable_viewer/durable_viewer_session_controller.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/durable_live_session_fixture.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace qf;
using testing::captureConstraints;
using testing::ViewerDurableCameraService;
using testing::waitUntil;
using P = DurableViewerSessionPhase;

constexpr int kTimeoutMs = 60000;

QCoro::Task<MediaStreamPtr> benchStream(MediaStreamPtr stream) { co_return stream; }
QCoro::Task<std::unique_ptr<LivePeerDriver>> benchDriver(WebRTC *webrtc) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{});
  co_return driver;
}
QCoro::Task<> noDelay(std::chrono::milliseconds) { co_return; }

// One owner, an enrolled ready camera, the owner's durable camera service and the camera end.
struct DurableRig {
  DurableRig() {
    started = fixture.start();
    if (!started) return;
    auto &stack = fixture.stack();
    records = std::make_unique<ViewerDurableCameraService>(stack);
    service = &records->service;
    stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(640, 480, 15, false)));
    // The camera end claims each session as soon as the viewer has asked for it.
    claimPoll.setInterval(50);
    QObject::connect(&claimPoll, &QTimer::timeout, [this] { serveWaitingViewer(); });
    claimPoll.start();
  }
  ~DurableRig() {
    claimPoll.stop();
    if (viewer) {
      waitForTask(viewer->cancelOrEnd());
      viewer.reset();
    }
    for (auto &camera : cameras) {
      camera->dispose();
      waitForTask(camera->closed());
    }
    if (stream) waitForTask(stream->dispose());
  }

  std::shared_ptr<DurableLivePeerBundle> viewerPeer(const ControlPlaneViewerLiveSessionCredential &credential) {
    auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.viewerClient(credential));
    LiveSignalingPort *port = adapter.get();
    WebRTC *bridge = &webrtc;
    LivePeerControllerOptions options;
    options.viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOn();
    auto controller =
        std::make_unique<LivePeerController>([bridge] { return benchDriver(bridge); }, std::move(adapter), options);
    return std::make_shared<DurableLivePeerBundle>(std::move(controller), port);
  }

  void openViewer() {
    DurableViewerSessionOptions options;
    options.spaceId = fixture.camera().spaceId();
    options.cameraId = fixture.camera().cameraId();
    options.backoffDelay = [](std::chrono::milliseconds delay) { return noDelay(delay); };
    auto port = std::make_unique<ControlPlaneDurableViewerAuthorizationPort>(
        *service, [this](const ControlPlaneViewerLiveSessionCredential &c) { return viewerPeer(c); },
        LiveViewerPriority::primary, ViewerLiveSessionMode::focused, false, false);
    viewer = std::make_unique<DurableViewerSessionController>(options, std::move(port));
  }

  void serveWaitingViewer() {
    // A fresh session after a drop waits for the camera while the view still reads as reconnecting.
    if (!viewer || serving) return;
    const P phase = viewer->state().phase;
    if (phase != P::waitingForCamera && phase != P::reconnecting) return;
    serving = true;
    try {
      const auto credential = fixture.claim();
      auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(fixture.cameraClient(credential));
      WebRTC *bridge = &webrtc;
      LivePeerControllerOptions options;
      MediaStreamPtr shared = stream;
      options.localMediaStreamProvider = [shared] { return benchStream(shared); };
      cameras.push_back(
          std::make_unique<LivePeerController>([bridge] { return benchDriver(bridge); }, std::move(adapter), options));
      LivePeerController *camera = cameras.back().get();
      const QString sessionId = credential.sessionId();
      cameraStarts.push_back(
          SharedOperation<>::start([camera, sessionId] { return camera->start(LivePeerRole::camera, sessionId); }));
    } catch (...) {
      // Not yet claimable; the next poll tries again.
    }
    serving = false;
  }

  bool seesVideo(const std::optional<QString> &notSession = std::nullopt) const {
    if (!viewer || viewer->state().phase != P::live || !viewer->peerBundle()) return false;
    if (notSession && viewer->sessionId() == notSession) return false;
    const RTCVideoRenderer *renderer = viewer->peerBundle()->controller().remoteRenderer();
    return renderer && !renderer->currentFrame().isNull();
  }

  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  testing::DurableLiveSessionFixture fixture;
  bool started = false;
  std::unique_ptr<ViewerDurableCameraService> records;
  ControlPlaneDurableCameraService *service = nullptr;
  MediaStreamPtr stream;
  QTimer claimPoll;
  bool serving = false;
  std::unique_ptr<DurableViewerSessionController> viewer;
  std::vector<std::unique_ptr<LivePeerController>> cameras;
  std::vector<SharedOperation<>> cameraStarts;
};

double pairedFirstFrameMs(WebRTC &webrtc, const MediaStreamPtr &stream);

// Tap to first frame of a Space camera, then, in the same session, a relay drop to the first frame of
// the session that replaces it.
void BM_SpaceCameraTapToFirstFrameAndRelayDropReconnect(benchmark::State &state) {
  for (auto _ : state) {
    DurableRig rig;
    if (!rig.started) {
      state.SkipWithError("the local service could not be set up");
      return;
    }
    rig.openViewer();
    QElapsedTimer clock;
    clock.start();
    auto starting = SharedOperation<>::start([&rig] { return rig.viewer->start(); });
    const bool shown = waitUntil([&] { return rig.seesVideo(); }, kTimeoutMs);
    const double tapMs = clock.nsecsElapsed() / 1e6;
    if (!shown) {
      state.SkipWithError("no frame of the Space camera was rendered");
      return;
    }
    const QString first = *rig.viewer->sessionId();
    clock.restart();
    rig.fixture.server.durableRelay().inject(first, QStringLiteral("viewer"),
                                             testing::DurableLiveRelayEndpoint::Fault::dropSocket);
    const bool back = waitUntil([&] { return rig.seesVideo(first); }, kTimeoutMs);
    const double reconnectMs = clock.nsecsElapsed() / 1e6;
    state.SetIterationTime(tapMs / 1000.0);
    state.counters["tap_to_first_frame_ms"] = tapMs;
    state.counters["relay_drop_to_first_frame_ms"] = back ? reconnectMs : -1;
    if (!back) state.SkipWithError("the view did not come back after the relay drop");
    waitForTask(rig.viewer->cancelOrEnd());
    waitForTask(starting.result());
    const double limitMs = pairedFirstFrameMs(rig.webrtc, rig.stream);
    state.counters["limit_ms"] = limitMs;
    state.counters["ratio_to_paired_road"] = tapMs / limitMs;
    state.counters["ratio_to_paired_road_reconnect"] = back ? reconnectMs / limitMs : -1;
  }
}
BENCHMARK(BM_SpaceCameraTapToFirstFrameAndRelayDropReconnect)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The paired road: camera and viewer peers started together over in-process signalling; the
// milliseconds from both starts to the viewer's first rendered frame, negative when none came.
double pairedFirstFrameMs(WebRTC &webrtc, const MediaStreamPtr &stream) {
  auto relay = std::make_shared<testing::LinkedLiveRelay>();
  auto [cameraPort, viewerPort] = testing::LinkedLivePort::pair(relay);
  WebRTC *bridge = &webrtc;
  LivePeerControllerOptions options;
  options.localMediaStreamProvider = [stream] { return benchStream(stream); };
  LivePeerController camera([bridge] { return benchDriver(bridge); }, std::move(cameraPort), options);
  LivePeerController viewer([bridge] { return benchDriver(bridge); }, std::move(viewerPort));
  QElapsedTimer clock;
  clock.start();
  auto cameraStarting = camera.start(LivePeerRole::camera, QStringLiteral("bench"));
  auto viewerStarting = viewer.start(LivePeerRole::viewer, QStringLiteral("bench"));
  waitForTask(std::move(cameraStarting));
  waitForTask(std::move(viewerStarting));
  const bool shown = waitUntil(
      [&] { return viewer.remoteRenderer() && !viewer.remoteRenderer()->currentFrame().isNull(); }, kTimeoutMs);
  const double tapMs = clock.nsecsElapsed() / 1e6;
  waitForTask(viewer.hangUp(QStringLiteral("bench")));
  camera.dispose();
  viewer.dispose();
  waitForTask(camera.closed());
  waitForTask(viewer.closed());
  return shown ? tapMs : -1;
}

// Two loopback engine peers, nothing around them: milliseconds to the first rendered frame.
double engineOnlyFirstFrameMs(WebRTC &webrtc, const MediaStreamPtr &stream) {
  QElapsedTimer clock;
  clock.start();
  testing::LoopbackPeers peers(webrtc);
  waitForTask(peers.connect(stream));
  const bool shown = waitUntil([&] { return peers.framesRendered >= 1; }, kTimeoutMs);
  const double ms = clock.nsecsElapsed() / 1e6;
  waitForTask(peers.close());
  return shown ? ms : -1;
}

void BM_PairedCameraTapToFirstFrame(benchmark::State &state) {
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  MediaStreamPtr stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(640, 480, 15, false)));
  for (auto _ : state) {
    const double tapMs = pairedFirstFrameMs(webrtc, stream);
    if (tapMs < 0) {
      state.SkipWithError("no frame of the paired camera was rendered");
      break;
    }
    state.SetIterationTime(tapMs / 1000.0);
    const double limitMs = engineOnlyFirstFrameMs(webrtc, stream);
    state.counters["tap_to_first_frame_ms"] = tapMs;
    state.counters["limit_ms"] = limitMs;
    state.counters["ratio_to_engine_only"] = tapMs / limitMs;
  }
  waitForTask(stream->dispose());
}
BENCHMARK(BM_PairedCameraTapToFirstFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
