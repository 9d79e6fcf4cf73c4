#pragma once
// The camera application on its stored pair, brought into Camera Mode as a person does: Camera at the
// role question, then "Start my already paired camera" on the pairing screen; and the fixture of the
// tests that watch it, over the local service with a TURN relay for the pair. Test-only; UI thread.
#include "app/application/quiet_app_options.h"
#include "app/application/quillfence_app.h"
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_records.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "security/pairing/pair_credential_vault.h"
#include "support/local_turn_relay.h"
#include "app/startup/quillfence_window.h"
#include "media/capture/camera_capture_controller.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_screen.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/role/device_role_screen.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace qf::testing {

// Starts `app` and opens Camera Mode; the station's screen once its capture is active, null when it
// does not get there within `bound`.
inline CameraStationScreen *openPairedCameraMode(QuillfenceApp &app, std::chrono::milliseconds bound) {
  using namespace std::chrono_literals;
  app.start();
  app.show();
  const bool roleShown = processUntil([&] {
    auto *role = app.window()->findChild<DeviceRoleScreen *>("device-role-screen");
    return app.runtimeReady() && role && role->isVisible() && !app.window()->privacyCover()->isCovered();
  });
  if (!roleShown) return nullptr;
  app.window()->findChild<QAbstractButton *>(DeviceRoleScreen::kCameraKey)->click();
  QAbstractButton *existing = nullptr;
  processUntil(
      [&] {
        auto *pairing = app.window()->findChild<PairDeviceScreen *>("pair-camera-screen");
        existing = nullptr;
        for (auto *button : pairing ? pairing->findChildren<QAbstractButton *>() : QList<QAbstractButton *>{}) {
          if (button->isVisible() && button->text() == QStringLiteral("Start my already paired camera")) {
            existing = button;
          }
        }
        return existing != nullptr;
      },
      30s);
  if (!existing) return nullptr;
  existing->click();
  CameraStationScreen *station = nullptr;
  processUntil(
      [&] {
        station = app.window()->findChild<CameraStationScreen *>();
        return station && station->isVisible() &&
               station->controller()->capture().state().phase == CameraCapturePhase::active;
      },
      bound);
  return station && station->isVisible() ? station : nullptr;
}

// A local service whose pairs are relayed by a TURN server on loopback, and the camera application
// of one pair, disposed after the test.
class PairedCameraModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.running()) << "coturn (turnserver) must be installed: scripts/setup installs it";
    ASSERT_TRUE(service_.listen());
    service_.pairing().setRelay({relay_.url() + QStringLiteral("?transport=udp")}, relay_.secret());
  }
  void TearDown() override {
    if (app_) waitForTask(app_->dispose());
  }

  // A new pair of the local service whose camera side is the camera application (its test camera of
  // 640 x 480, its services' options changed by `adjust`), brought into Camera Mode; the pair's
  // credentials, and the station's screen (null when Camera Mode did not open).
  std::pair<LivePairCredentials, CameraStationScreen *> openCameraMode(std::chrono::milliseconds bound,
                                                                       const LiveRootAdjustment &adjust = {}) {
    std::unique_ptr<QuillfenceServices> services =
        liveServices(service_, cameraDirectory_.path(), std::pair{640, 480}, adjust);
    const LivePairCredentials pair = pairLiveDevices(*services);
    waitForTask(services->records().pairCredentialVault().save(pair.camera));
    app_ = std::make_unique<QuillfenceApp>(std::move(services), quietAppOptions());
    return {pair, openPairedCameraMode(*app_, bound)};
  }

  LocalTurnRelay relay_;
  ControlPlaneTestService service_;
  QTemporaryDir cameraDirectory_;
  std::unique_ptr<QuillfenceApp> app_;
};

}  // namespace qf::testing
