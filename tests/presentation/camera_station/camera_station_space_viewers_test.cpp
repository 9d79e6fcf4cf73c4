// The Space viewers block of Camera Mode over the real station and a durable live runtime whose
// service calls are scripted: waiting starts and stops from the screen, presence follows, and privacy
// pause takes the camera out of reach.
#include "camera_station_rig.h"

#include "media/capture/camera_capture_controller.h"
#include "media/station/durable_camera_runtime_doubles.h"

#include <QAbstractButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using namespace std::chrono_literals;

struct ServiceScript {
  std::vector<ControlPlaneCameraPresenceStatus> presence;
  int claims = 0;
};

QCoro::Task<ControlPlaneDurableCameraLiveClaim> noViewerWaiting(std::shared_ptr<ServiceScript> script) {
  ++script->claims;
  throw testing::noViewerWaiting();
  co_return ControlPlaneDurableCameraLiveClaim(testing::testHandoff({testing::testIdentifier(9)}), {}, {});
}

QCoro::Task<ControlPlaneCameraPresencePublication> publishTo(std::shared_ptr<ServiceScript> script,
                                                             ControlPlaneCameraPresenceStatus status) {
  script->presence.push_back(status);
  co_return testing::testPublication(status == ControlPlaneCameraPresenceStatus::ready
                                         ? ControlPlaneCameraReadiness::ready
                                         : ControlPlaneCameraReadiness::unavailable);
}

TEST(CameraStationSpaceViewersTest, WaitingStartsAndStopsFromTheScreenAndPresenceFollows) {
  testing::CameraStationRig rig;
  auto script = std::make_shared<ServiceScript>();
  CameraStationServices services = rig.services();
  services.createDurableLiveRuntime = [script](LiveLocalMediaStreamProvider stream,
                                               RemoteCameraControlAvailabilityProvider availability,
                                               RemoteCameraControlHandler handler) {
    DurableCameraLiveRuntime::Dependencies deps;
    deps.hasCameraEnrollment = []() -> QCoro::Task<bool> { co_return true; };
    deps.claimNextSession = [script] { return noViewerWaiting(script); };
    deps.abandonConnectionRecovery = []() -> QCoro::Task<> { co_return; };
    deps.publishPresence = [script](ControlPlaneCameraPresenceStatus status, std::optional<CameraHealthSnapshot>) {
      return publishTo(script, status);
    };
    deps.localMediaStreamProvider = std::move(stream);
    deps.remoteCameraControlAvailabilityProvider = std::move(availability);
    deps.remoteCameraControlHandler = std::move(handler);
    return std::make_unique<DurableCameraLiveRuntime>(std::move(deps));
  };
  CameraStationScreen *screen = rig.show(QSize(1200, 820), std::move(services));
  CameraStationController *station = screen->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  const QString status = QStringLiteral("durable-camera-live-status");
  ASSERT_TRUE(processUntil(
      [&] {
        return rig.text(status) == QStringLiteral("Ready. Waiting starts only after you choose the action below.");
      },
      30s))
      << rig.text(status).toStdString();

  auto *wait = rig.named<QAbstractButton>(QStringLiteral("wait-for-space-viewers"));
  ASSERT_NE(wait, nullptr);
  ASSERT_TRUE(wait->isEnabled());
  wait->click();
  ASSERT_TRUE(processUntil([&] {
    return rig.text(status) ==
           QStringLiteral("Waiting for authorized Space viewers \u00b7 checking about every 25 seconds.");
  })) << rig.text(status).toStdString();
  EXPECT_EQ(script->claims, 1);
  EXPECT_EQ(script->presence, std::vector<ControlPlaneCameraPresenceStatus>{ControlPlaneCameraPresenceStatus::ready});
  EXPECT_EQ(rig.buttonText(QStringLiteral("stop-waiting-for-space-viewers")),
            QStringLiteral("Stop waiting for viewers"));

  rig.named<QAbstractButton>(QStringLiteral("stop-waiting-for-space-viewers"))->click();
  ASSERT_TRUE(processUntil([&] {
    return rig.text(status) == QStringLiteral("Ready. Waiting starts only after you choose the action below.");
  }));
  ASSERT_TRUE(processUntil([&] { return script->presence.size() == 2; }));
  EXPECT_EQ(script->presence.back(), ControlPlaneCameraPresenceStatus::unavailable);

  // Privacy pause takes Camera Mode out of reach of Space viewers.
  rig.named<QAbstractButton>(QStringLiteral("privacy-shutter"))->click();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::paused; }, 30s));
  EXPECT_TRUE(processUntil(
      [&] { return rig.text(status) == QStringLiteral("Start Camera Mode and open the privacy shutter first."); }));
  rig.closeScreen();
}

}  // namespace
}  // namespace qf
