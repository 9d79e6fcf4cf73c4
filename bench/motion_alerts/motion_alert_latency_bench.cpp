// From motion on the camera to the alert in the viewer's list, with foreground polling as the viewer
// runs it (a poll at once, then every 12 s): the camera publishes through its durable outbox to the
// local service on loopback, the viewer's controller reads the feed through the real port, client
// and keychain-backed seen cursor. Each sample waits a random part of the poll period before the
// motion, so the figure includes where in the period motion happens.
//   median_s / max_s: seconds from the motion event to the controller's state listing the alert.
//   limit_s: the least polling allows, measured in the same iteration: half a poll period (where
//   motion falls in the period on average) plus a publish and an immediate poll of the same alert
//   path (direct_s); ratio_to_poll_limit: median_s over limit_s.
#include "../support/median.h"
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/motion_alerts/motion_alert_outbox.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "security/identity/camera_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace qf;
using namespace qf::testing;

template <typename T>
QCoro::Task<std::optional<T>> benchReady(T value) {
  co_return std::move(value);
}

void BM_MotionToViewerLatency(benchmark::State &state) {
  ControlPlaneTestService server;
  QTemporaryDir dir;
  if (!server.listen() || !dir.isValid()) {
    state.SkipWithError("no local service");
    return;
  }
  const auto authorities = server.trustedAuthorities();
  const auto makeClient = [&] {
    ControlPlaneMotionAlertClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authorities);
    return std::make_unique<ControlPlaneMotionAlertClient>(false, server.baseUri(), server.origin(),
                                                           std::move(options));
  };
  // Camera side: the owner's Space, an enrolled camera, its outbox and publisher.
  ControlPlaneClientStack owner(std::make_unique<FileBackedKeychain>(dir.filePath("owner.json")), server.origin(),
                                authorities);
  const auto enrollment =
      waitForTask(owner.service.bootstrapOwnerOrResume(waitForTask(owner.ownerRequest("Ada", "Home", "UTC"))));
  QByteArray scalar(32, 'c');
  scalar[0] = 0x17;
  const CameraDeviceIdentity camera(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
  const auto [cameraId, cameraKeyId] = server.spaces().addCamera(enrollment.spaceId(), enrollment.accountId(), "Porch",
                                                                 camera.publicKeySpki(), camera.fingerprintSha256());
  const CameraEnrollment cameraEnrollment(enrollment.accountId(), enrollment.spaceId(), cameraId, 1, cameraKeyId,
                                          camera.fingerprintSha256(), QByteArray(32, 'i'));
  auto cameraClient = makeClient();
  PlatformSecretStore cameraStore(std::make_unique<FileBackedKeychain>(dir.filePath("camera.json")));
  QuillfenceCameraMotionAlertRuntimeScopeLoader scopes([&] { return benchReady(cameraEnrollment); },
                                                       [&] { return benchReady(camera); });
  QuillfenceCameraMotionAlertOutbox outbox(server.origin(), scopes, cameraStore,
                                           [&](ControlPlaneMotionAlertPublishAttempt a, const CameraDeviceIdentity &i) {
                                             return cameraClient->publish(std::move(a), i);
                                           });
  QuillfenceCameraMotionAlertPublisher publisher(
      scopes,
      [&](const CameraEnrollment &e, const QDateTime &at, const std::optional<QByteArray> &) {
        return cameraClient->createPublishAttempt(e.cameraId(), e.cameraRevision(), e.deviceFingerprintSha256(),
                                                  e.deviceKeyId(), at, e.spaceId());
      },
      [&](ControlPlaneMotionAlertPublishAttempt a, QuillfenceCameraMotionAlertRuntimeScope s) {
        return outbox.publishAttempt(std::move(a), std::move(s));
      });
  // Viewer side: the owner's second device would do; the owner's session reads its own Space.
  auto viewerClient = makeClient();
  SecureMotionAlertSeenCursorStore seen(owner.store);
  QuillfenceForegroundMotionAlertPort port(
      [&](QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after,
          int limit) -> QCoro::Task<ControlPlaneMotionAlertFeed> {
        ControlPlaneMotionAlertFeedService feeds(
            *viewerClient, [&] { return owner.sessions.load(); },
            [&] { return owner.service.authenticateEnrollment(); });
        co_return co_await feeds.fetchFeed(after, limit, spaceId);
      },
      [&] { return owner.sessions.load(); }, seen);
  waitForTask(owner.service.authenticateEnrollment());
  ForegroundMotionAlertController controller(port);
  waitForTask(controller.configure(enrollment.accountId(), enrollment.spaceId()));
  controller.startForeground();

  std::vector<double> seconds;
  std::vector<double> direct;
  for (auto _ : state) {
    const std::size_t before = controller.state().alerts.size();
    waitForTask(QCoro::sleepFor(std::chrono::milliseconds(QRandomGenerator::global()->bounded(12'000))));
    QElapsedTimer clock;
    clock.start();
    waitForTask(publisher.publish(QDateTime::currentDateTimeUtc()));
    while (controller.state().alerts.size() == before) {
      waitForTask(qCoro(&controller, &ForegroundMotionAlertController::stateChanged));
    }
    seconds.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    // The same path without the wait for the poll: a publish, then a poll at once.
    const std::size_t listed = controller.state().alerts.size();
    clock.restart();
    waitForTask(publisher.publish(QDateTime::currentDateTimeUtc()));
    waitForTask(controller.pollNow());
    while (controller.state().alerts.size() == listed) {
      waitForTask(qCoro(&controller, &ForegroundMotionAlertController::stateChanged));
    }
    direct.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e9);
  }
  const double median = bench::median(seconds);
  const double directMedian = bench::median(direct);
  const double halfPeriod = std::chrono::duration<double>(ForegroundMotionAlertController::kPollInterval).count() / 2;
  state.counters["median_s"] = median;
  state.counters["max_s"] = *std::max_element(seconds.begin(), seconds.end());
  state.counters["direct_s"] = directMedian;
  state.counters["limit_s"] = halfPeriod + directMedian;
  state.counters["ratio_to_poll_limit"] = median / (halfPeriod + directMedian);
  waitForTask(controller.close());
}
BENCHMARK(BM_MotionToViewerLatency)->Iterations(7)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
