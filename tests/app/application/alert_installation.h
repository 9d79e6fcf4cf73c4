#pragma once
// One installation of the motion-alert tests: a real composition root over its own keychain (a file
// or the Secret Service) and media folder, against the local service on loopback, and the camera side
// of it: Camera Mode's capture of GStreamer test patterns (a moving ball), its own motion engine and
// its alert controller publishing through the durable outbox. Used by the tests in this process and
// by the camera helper that runs one such camera in a process of its own. Test-only.
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_alerts.h"
#include "app/services/quillfence_services_camera.h"
#include "app/services/quillfence_services_records.h"
#include "media/capture/camera_capture_controller.h"
#include "media/motion/motion_detection_engine.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "core/async/wait_for_task.h"
#include "platform/keychain/keychain.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/store/platform_secret_store.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>
#include <string>

namespace qf::testing {

// Where an installation finds the local service.
struct AlertServiceAddress {
  QUrl baseUri;
  QString origin;
  QList<QSslCertificate> authorities;
};

inline std::unique_ptr<QuillfenceServices> buildAlertRoot(const AlertServiceAddress &address,
                                                          std::unique_ptr<Keychain> keychain,
                                                          const QString &directory) {
  QuillfenceServicesOptions options;
  options.fixedMediaBaseDirectory = directory;
  options.trustedAuthorities = address.authorities;
  options.cameraHealthOnSystemBus = false;
  options.webRtcEngine.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  options.webRtcEngine.audioOutput = false;
  options.webRtcEngine.testCameraMaximumSize = {640, 480};
  return std::make_unique<QuillfenceServices>(
      QuillfenceConfiguration(address.baseUri, false, QUrl(address.origin), QStringLiteral("quillfence-control-plane"),
                              QStringLiteral("quillfence-live-signaling"), {}),
      std::move(keychain),
      std::make_unique<IoAppLockPolicyLatch>(
          ExactRecordAppSupportLatch(kAppLockPolicyLatchPath, [directory] { return directory; })),
      std::move(options));
}

// The camera: its root, Camera Mode's capture and motion engine over test patterns, and its alerts.
struct AlertCamera {
  explicit AlertCamera(std::unique_ptr<QuillfenceServices> root) : services(std::move(root)) {}
  ~AlertCamera() { stop(); }

  CameraDeviceIdentity identity() const {
    return waitForTask(services->records().cameraDeviceIdentityRepository().loadOrCreate());
  }
  // Keeps the durable enrollment the service gave this camera.
  void saveEnrollment(const QString &accountId, const QString &spaceId, const QString &cameraId,
                      const QString &deviceKeyId) {
    const CameraDeviceIdentity own = identity();
    waitForTask(services->records().cameraEnrollmentVault().save(
        CameraEnrollment(accountId, spaceId, cameraId, 1, deviceKeyId, own.fingerprintSha256(), QByteArray(32, 'i'))));
  }
  // Alerts on, as Camera Mode's switch turns them on (which also runs a first recovery pass).
  bool startAlerts() {
    alerts = services->motionAlerts().createCameraMotionAlertController();
    waitForTask(alerts->initialize());
    if (!alerts->state().available) return false;
    waitForTask(alerts->setEnabled(true));
    return true;
  }
  // The moving ball of the test source; sensitive enough that it is motion, one event per 30 s.
  // Empty when it runs; else what failed.
  std::string startMotion() {
    capture = services->cameraMode().createCameraCaptureController();
    waitForTask(capture->start());
    if (capture->state().phase != CameraCapturePhase::active) {
      return "capture: " + capture->state().errorMessage.value_or(QString()).toStdString();
    }
    MotionDetectionParameters parameters;
    // A grid of small zones: the ball fills a measurable part of the one it crosses.
    parameters.zones.clear();
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 4; ++column) {
        const double x = column / 4.0;
        const double y = row / 4.0;
        parameters.zones.push_back(
            MotionDetectionZone::polygon(QStringLiteral("cell-%1-%2").arg(row).arg(column),
                                         {{x, y}, {x + 0.25, y}, {x + 0.25, y + 0.25}, {x, y + 0.25}}));
      }
    }
    parameters.sensitivity = 1.0;
    parameters.motionThreshold = 0.01;
    parameters.consecutiveHits = 1;
    engine = waitForTask(services->cameraMode().createMotionDetectionEngine(
        *capture, MotionDetectionConfig(parameters), [](QDateTime) -> QCoro::Task<> { co_return; },
        [this](const MotionDetectionException &error) { engineError = error.what(); },
        [this](MotionDetectionEvent event) -> QCoro::Task<> {
          ++events;
          if (alerts) alerts->handleCommittedMotionEvent(event);
          co_return;
        }));
    waitForTask(engine->start());
    return {};
  }
  // Gone as a killed process goes: it writes nothing more (its store refuses every write from here on,
  // so the alert controller's own disposal cannot revoke what the outbox stored) and closes nothing.
  void crash() {
    waitForTask(services->records().secretStore().quiesceForAccountDeletion());
    release();
  }
  void stop() {
    if (!services || services->isDisposed()) return;
    if (engine) waitForTask(engine->dispose());
    engine.reset();
    if (alerts) waitForTask(alerts->close());
    alerts.reset();
    release();
  }
  // Lets go of everything without closing the alert controller.
  void release() {
    if (engine) waitForTask(engine->dispose());
    engine.reset();
    alerts.reset();
    if (capture) {
      waitForTask(capture->stop());
      capture->dispose();
    }
    capture.reset();
    services->dispose();
    waitForTask(services->settled());
  }

  std::unique_ptr<QuillfenceServices> services;
  std::unique_ptr<CameraCaptureController> capture;
  std::unique_ptr<MotionDetectionEngine> engine;
  std::unique_ptr<CameraMotionAlertController> alerts;
  int events = 0;
  std::string engineError;
};

}  // namespace qf::testing
