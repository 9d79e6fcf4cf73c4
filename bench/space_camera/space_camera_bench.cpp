// What serving Space viewers costs the camera: the camera as the application builds it (its composition
// root over a keychain file, Camera Mode's capture of the 640x480 test pattern and the durable camera
// live runtime, which publishes presence, claims the viewers' sessions at the local service and serves
// each over its own engine peer) with one, two and four viewers watching. The local service and the
// viewers (durable viewer sessions, each decoding on an engine of its own) run in a child process, so the
// figures are the camera process's only: its CPU over a 10 s window as a share of one core
// (`camera_cpu_percent`), beside the same process capturing with no viewer (`idle_cpu_percent`), and
// `ratio_to_idle` (the served figure over the idle one).
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_camera.h"
#include "app/services/quillfence_services_durable_camera.h"
#include "app/services/quillfence_services_records.h"
#include "bench/support/live_video_measurement.h"
#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/loopback_tls_material.h"
#include "core/async/shared_operation.h"
#include "core/async/wait_for_task.h"
#include "media/capture/camera_capture_controller.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "media/durable_viewer/durable_viewer_session_controller.h"
#include "media/live/live_peer_controller.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "media/station/durable_camera_live_runtime.h"
#include "pairing/live/durable_network_live_signaling_adapter.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/local/app_lock_policy_latch.h"
#include "support/durable_live_session_fixture.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qf;
using testing::ViewerDurableCameraService;
using testing::waitUntil;

constexpr int kWindowMs = 10000;
constexpr int kTimeoutMs = 150000;        // the camera claims one waiting viewer per 25 s
constexpr int kAnswerTimeoutMs = 200000;  // the viewers' end answers after its own wait
constexpr char kViewersFlag[] = "--viewers-end";

QCoro::Task<std::unique_ptr<LivePeerDriver>> viewerDriver(WebRTC *webrtc) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{});
  co_return driver;
}

// The child: the local service with an owner whose Space holds the camera of the given key, and as many
// live viewers of it as the parent asks for on standard input ("viewers N"), opened one after another
// (the device keeps one saved live-session attempt per camera until its session is handed off); it
// answers "address ..." at start and "live N" once N viewers render frames.
int runViewersEnd(const QString &spkiHex, const QString &fingerprintHex) {
  testing::ControlPlaneTestService server;
  QTemporaryDir dir;
  if (!server.listen() || !dir.isValid()) return 2;
  testing::ControlPlaneClientStack owner(std::make_unique<testing::FileBackedKeychain>(dir.filePath("owner.json")),
                                         server.origin(), server.trustedAuthorities());
  const auto request =
      waitForTask(owner.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
  const AccountEnrollment account = waitForTask(owner.service.bootstrapOwnerOrResume(request));
  const AccountSession session = waitForTask(owner.service.authenticateEnrollment());
  const auto [addedCameraId, deviceKeyId] = server.spaces().addCamera(
      account.spaceId(), account.accountId(), QStringLiteral("Porch"), QByteArray::fromHex(spkiHex.toLatin1()),
      QByteArray::fromHex(fingerprintHex.toLatin1()));
  const QString cameraId = addedCameraId;
  testing::writeAuthorityCertificate(server.tlsMaterial(), dir.filePath("ca.pem"));
  std::printf("address %s %s %s %s %s %s %s\n", server.baseUri().toString().toStdString().c_str(),
              server.origin().toStdString().c_str(), dir.filePath("ca.pem").toStdString().c_str(),
              account.accountId().toStdString().c_str(), account.spaceId().toStdString().c_str(),
              cameraId.toStdString().c_str(), deviceKeyId.toStdString().c_str());
  std::fflush(stdout);

  GstWebRtcEngine engine({GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false});
  WebRTC webrtc(engine);
  ViewerDurableCameraService records(owner);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(server.trustedAuthorities());
  DurableLiveSignalingCollaborators collaborators;
  collaborators.socketFactory = nativeSignalingSocketFactory(tls);
  std::vector<std::unique_ptr<DurableViewerSessionController>> viewers;
  std::vector<SharedOperation<>> starts;
  const auto openViewer = [&] {
    DurableViewerSessionOptions options;
    options.spaceId = account.spaceId();
    options.cameraId = cameraId;
    WebRTC *bridge = &webrtc;
    auto port = std::make_unique<ControlPlaneDurableViewerAuthorizationPort>(
        records.service,
        [&, bridge](const ControlPlaneViewerLiveSessionCredential &credential) {
          auto adapter = std::make_unique<DurableNetworkLiveSignalingAdapter>(
              DurableLiveSignalingClient::viewer(false, server.baseUri(), credential, collaborators));
          LiveSignalingPort *signaling = adapter.get();
          auto controller = std::make_unique<LivePeerController>([bridge] { return viewerDriver(bridge); },
                                                                 std::move(adapter), LivePeerControllerOptions{});
          return std::make_shared<DurableLivePeerBundle>(std::move(controller), signaling);
        },
        LiveViewerPriority::standard, ViewerLiveSessionMode::focused, false, false);
    viewers.push_back(std::make_unique<DurableViewerSessionController>(options, std::move(port)));
    DurableViewerSessionController *viewer = viewers.back().get();
    starts.push_back(SharedOperation<>::start([viewer] { return viewer->start(); }));
  };
  const auto rendering = [&] {
    int shown = 0;
    for (const auto &viewer : viewers) {
      if (viewer->state().phase != DurableViewerSessionPhase::live || !viewer->peerBundle()) continue;
      const RTCVideoRenderer *renderer = viewer->peerBundle()->controller().remoteRenderer();
      shown += renderer && !renderer->currentFrame().isNull();
    }
    return shown;
  };
  // Standard input is read without blocking: the service in this process answers meanwhile.
  std::string pending;
  const auto nextLine = [&](std::string &line) {
    for (;;) {
      const auto end = pending.find('\n');
      if (end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return true;
      }
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 0) <= 0) return false;
      char bytes[256];
      const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
      if (got <= 0) {
        line = "quit";
        return true;
      }
      pending.append(bytes, static_cast<std::size_t>(got));
    }
  };
  for (;;) {
    std::string line;
    waitUntil([&] { return nextLine(line); }, 3'600'000);
    if (line.empty() || line == "quit") break;
    const int wanted = QString::fromStdString(line).section(QLatin1Char(' '), 1).toInt();
    // One after the other, as one device's saved attempt allows: each is live before the next asks.
    bool live = true;
    while (live && static_cast<int>(viewers.size()) < wanted) {
      openViewer();
      const int count = static_cast<int>(viewers.size());
      live = waitUntil([&] { return rendering() >= count; }, kTimeoutMs);
    }
    std::string phases;
    if (!live) {
      // What each viewer is doing, for the camera's failure message.
      for (const auto &viewer : viewers) phases += std::string(" ") + viewer->state().printed();
    }
    std::printf("live %d%s\n", live ? wanted : rendering(), phases.c_str());
    std::fflush(stdout);
  }
  for (auto &viewer : viewers) waitForTask(viewer->cancelOrEnd());
  for (auto &start : starts) waitForTask(start.result());
  return 0;
}

// The camera: its root, Camera Mode's capture and the durable live runtime waiting for Space viewers.
struct CameraEnd {
  bool start() {
    if (!dir.isValid()) return fail("no temporary folder");
    const QString keychain = dir.filePath("camera.json");
    CameraDeviceIdentity identity = [&] {
      PlatformSecretStore store(std::make_unique<testing::FileBackedKeychain>(keychain));
      return waitForTask(CameraDeviceIdentityRepository(store).loadOrCreate());
    }();
    viewersEnd.setProgram(QCoreApplication::applicationFilePath());
    viewersEnd.setArguments({QString::fromLatin1(kViewersFlag), QString::fromLatin1(identity.publicKeySpki().toHex()),
                             QString::fromLatin1(identity.fingerprintSha256().toHex())});
    viewersEnd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    viewersEnd.start();
    const QStringList address = readLine(QStringLiteral("address")).split(QLatin1Char(' '));
    if (address.size() != 8) return fail("the viewers' end gave no service address");
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = dir.path();
    options.trustedAuthorities = QSslCertificate::fromPath(address[3]);
    options.cameraHealthOnSystemBus = false;
    options.webRtcEngine.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
    options.webRtcEngine.audioOutput = false;
    options.webRtcEngine.testCameraMaximumSize = {640, 480};
    const QString directory = dir.path();
    services = std::make_unique<QuillfenceServices>(
        QuillfenceConfiguration(QUrl(address[1]), false, QUrl(address[2]), QStringLiteral("quillfence-control-plane"),
                                QStringLiteral("quillfence-live-signaling"), {}),
        std::make_unique<testing::FileBackedKeychain>(keychain),
        std::make_unique<IoAppLockPolicyLatch>(
            ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [directory] { return directory; })),
        std::move(options));
    waitForTask(services->records().cameraEnrollmentVault().save(CameraEnrollment(
        address[4], address[5], address[6], 1, address[7], identity.fingerprintSha256(), QByteArray(32, 'i'))));
    capture = services->cameraMode().createCameraCaptureController();
    waitForTask(capture->start());
    if (capture->state().phase != CameraCapturePhase::active) return fail("the capture did not start");
    CameraCaptureController *source = capture.get();
    runtime = services->durableCameraLive().createDurableCameraLiveRuntime(DurableCameraStationProviders{
        [source]() -> QCoro::Task<MediaStreamPtr> { co_return source->localStream(); }, {}, {}});
    runtime->setCameraModeEligible(true);
    waitForTask(runtime->startWaiting());
    if (!waitUntil([&] { return runtime->state().phase == DurableCameraLivePhase::waitingForViewer; }, 30000)) {
      return fail(
          "the live runtime did not wait for viewers: " + runtime->state().message.value_or(QString()).toStdString() +
          " phase " + std::to_string(static_cast<int>(runtime->state().phase)));
    }
    return true;
  }
  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }

  QString readLine(const QString &prefix) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kAnswerTimeoutMs) {
      if (viewersEnd.canReadLine()) {
        const QString line = QString::fromUtf8(viewersEnd.readLine()).trimmed();
        if (line.startsWith(prefix)) return line;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      viewersEnd.waitForReadyRead(50);
    }
    return {};
  }

  // Asks for `viewers` live viewers; true once the camera serves that many and each renders.
  bool serve(int viewers) {
    viewersEnd.write(QByteArray("viewers ") + QByteArray::number(viewers) + '\n');
    const QString answer = readLine(QStringLiteral("live"));
    // The camera counts a viewer connected once its transport is; the viewer may render a moment before.
    const bool served = waitUntil([&] { return runtime->state().connectedViewerCount == viewers; }, kTimeoutMs);
    if (answer != QStringLiteral("live %1").arg(viewers) || !served) {
      return fail("viewers' end: " + answer.toStdString() + ", camera serves " +
                  std::to_string(runtime->state().connectedViewerCount) + " (" +
                  runtime->state().message.value_or(QString()).toStdString() + ")");
    }
    return true;
  }

  // The camera process's CPU over the window, as a share of one core.
  double cpuPercent() {
    const double before = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    waitUntil([] { return false; }, kWindowMs);
    return 100.0 * (bench::cpuSeconds() - before) / (clock.nsecsElapsed() / 1e9);
  }

  ~CameraEnd() {
    if (viewersEnd.state() == QProcess::Running) {
      viewersEnd.write("quit\n");
      viewersEnd.waitForFinished(60000);
    }
    if (runtime) waitForTask(runtime->close());
    runtime.reset();
    if (capture) {
      waitForTask(capture->stop());
      capture->dispose();
    }
    capture.reset();
    if (services) {
      services->dispose();
      waitForTask(services->settled());
    }
  }

  QTemporaryDir dir;
  std::string failure;
  QProcess viewersEnd;
  std::unique_ptr<QuillfenceServices> services;
  std::unique_ptr<CameraCaptureController> capture;
  std::unique_ptr<DurableCameraLiveRuntime> runtime;
};

void BM_CameraServingSpaceViewers(benchmark::State &state) {
  for (auto _ : state) {
    CameraEnd camera;
    if (!camera.start()) {
      state.SkipWithError(("the camera could not start waiting for Space viewers: " + camera.failure).c_str());
      return;
    }
    const double idle = camera.cpuPercent();
    state.counters["idle_cpu_percent"] = idle;
    for (int viewers : {1, 2, 4}) {
      if (!camera.serve(viewers)) {
        state.SkipWithError(("the camera did not serve every viewer: " + camera.failure).c_str());
        return;
      }
      const double served = camera.cpuPercent();
      const std::string suffix = "_" + std::to_string(viewers) + (viewers == 1 ? "_viewer" : "_viewers");
      state.counters["camera_cpu_percent" + suffix] = served;
      state.counters["ratio_to_idle" + suffix] = idle > 0 ? served / idle : -1;
    }
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_CameraServingSpaceViewers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// The viewers' end runs the same program with its flag, before any benchmark.
int main(int argc, char **argv) {
  QGuiApplication application(argc, argv);
  if (argc == 4 && QString::fromLatin1(argv[1]) == QLatin1String(kViewersFlag)) {
    return runViewersEnd(QString::fromLatin1(argv[2]), QString::fromLatin1(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
