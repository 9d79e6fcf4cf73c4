// Motion alerts between two installations of one Space, each a real composition root over its own
// keychain file and media folder, against the local service on loopback. The camera's root captures
// GStreamer test patterns (a moving ball), its own motion engine commits events from those frames and
// its alert controller publishes them through the durable outbox; the viewer is the application
// itself on the offscreen platform, whose shell shows the alert in Events and counts it on the Events
// badge, once, also after a restart. A camera that goes away after the outbox stored an alert but
// before the service took it delivers it after its restart, exactly once.
#include "app/application/quillfence_app.h"

#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_alerts.h"
#include "app/services/quillfence_services_camera.h"
#include "app/services/quillfence_services_records.h"
#include "app/startup/quillfence_window.h"
#include "control_plane_service/motion_alert_test_endpoints.h"
#include "media/capture/camera_capture_controller.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/role/device_role_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/navigation_parts.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/control_plane_client_stack.h"
#include "support/fake_local_authentication.h"
#include "support/file_backed_keychain.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QDBusConnection>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

QuillfenceConfiguration alertsConfiguration(testing::ControlPlaneTestService &service) {
  return QuillfenceConfiguration(service.baseUri(), false, QUrl(service.origin()),
                                 QStringLiteral("quillfence-control-plane"),
                                 QStringLiteral("quillfence-live-signaling"), {});
}

// One installation: a keychain file and a media folder that a restart finds again.
struct AlertInstallation {
  explicit AlertInstallation(testing::ControlPlaneTestService &service) : service(service) {}

  std::unique_ptr<QuillfenceServices> build() const {
    const QString base = directory.path();
    return std::make_unique<QuillfenceServices>(alertsConfiguration(service),
                                                std::make_unique<testing::FileBackedKeychain>(keychainPath()),
                                                std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                    kAppLockPolicyLatchPath, [base] { return base; })),
                                                testing::liveRootOptions(service, base, {640, 480}));
  }
  QString keychainPath() const { return directory.filePath(QStringLiteral("keychain.json")); }

  testing::ControlPlaneTestService &service;
  QTemporaryDir directory;
};

// The camera: its root, Camera Mode's capture and motion engine over test patterns, and its alerts.
struct AlertCamera {
  explicit AlertCamera(const AlertInstallation &installation) : services(installation.build()) {}
  ~AlertCamera() { stop(); }

  // This camera joins the Space as the service knows it, and keeps its durable enrollment.
  QString enroll(testing::ControlPlaneTestService &service, const QString &accountId, const QString &spaceId) {
    const CameraDeviceIdentity identity =
        waitForTask(services->records().cameraDeviceIdentityRepository().loadOrCreate());
    const auto [cameraId, deviceKeyId] =
        service.spaces().addCamera(spaceId, accountId, "Porch", identity.publicKeySpki(), identity.fingerprintSha256());
    waitForTask(services->records().cameraEnrollmentVault().save(CameraEnrollment(
        accountId, spaceId, cameraId, 1, deviceKeyId, identity.fingerprintSha256(), QByteArray(32, 'i'))));
    return cameraId;
  }
  // Alerts on, as Camera Mode's switch turns them on (which also runs a first recovery pass).
  void startAlerts() {
    alerts = services->motionAlerts().createCameraMotionAlertController();
    waitForTask(alerts->initialize());
    ASSERT_TRUE(alerts->state().available);
    waitForTask(alerts->setEnabled(true));
  }
  // The moving ball of the test source; sensitive enough that it is motion, one event per 30 s.
  void startMotion() {
    capture = services->cameraMode().createCameraCaptureController();
    waitForTask(capture->start());
    ASSERT_EQ(capture->state().phase, CameraCapturePhase::active)
        << capture->state().errorMessage.value_or(QString()).toStdString();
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
  }
  // Gone as a killed process goes: nothing is closed, so the outbox keeps what it stored.
  void crash() {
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
  void stop() {
    if (!services || services->isDisposed()) return;
    if (engine) waitForTask(engine->dispose());
    engine.reset();
    if (alerts) waitForTask(alerts->close());
    alerts.reset();
    crash();
  }

  std::unique_ptr<QuillfenceServices> services;
  std::unique_ptr<CameraCaptureController> capture;
  std::unique_ptr<MotionDetectionEngine> engine;
  std::unique_ptr<CameraMotionAlertController> alerts;
  int events = 0;
  std::string engineError;
};

// The viewer: the application over its root, in the viewer's shell.
struct AlertViewer {
  AlertViewer(const AlertInstallation &installation, std::shared_ptr<testing::FakeLocalAuthentication::Shared> shared)
      : app(installation.build(), options(shared)) {
    app.start();
    app.window()->resize(1100, 800);
    app.show();
  }
  ~AlertViewer() { waitForTask(app.dispose()); }

  static QuillfenceApp::Options options(std::shared_ptr<testing::FakeLocalAuthentication::Shared> shared) {
    QuillfenceApp::Options options;
    options.authentication = [shared] { return std::make_unique<testing::FakeLocalAuthentication>(shared); };
    options.sessionLifecycle = [] {
      return std::make_unique<SessionLifecycleMonitor>(QDBusConnection(QStringLiteral("quillfence-no-logind")));
    };
    options.watchConnectivity = false;
    return options;
  }
  template <typename T>
  T *findAs(const QString &key) const {
    return app.window()->findChild<T *>(key);
  }
  void enterViewer() {
    ASSERT_TRUE(processUntil([&] { return findAs<QAbstractButton>(DeviceRoleScreen::kViewerKey) != nullptr; }));
    findAs<QAbstractButton>(DeviceRoleScreen::kViewerKey)->click();
    QWidget *pairing = nullptr;
    if (processUntil([&] { return (pairing = findAs<QWidget>(QStringLiteral("pair-viewer-screen"))) != nullptr; },
                     3s)) {
      ProtectedNavigator::of(pairing)->popPage(pairing);
    }
    ASSERT_TRUE(processUntil([&] { return app.shell() && app.shell()->controller()->foregroundAlerts(); }));
  }
  ForegroundMotionAlertController &feed() const { return *app.shell()->controller()->foregroundAlerts(); }
  // The Events badge as drawn in the navigation.
  int badge() const {
    int shown = 0;
    for (const NavigationAlertIcon *icon : app.window()->findChildren<NavigationAlertIcon *>()) {
      if (icon->isVisibleTo(app.window())) shown = std::max(shown, icon->unreadCount());
    }
    return shown;
  }
  int alertCards() const {
    int cards = 0;
    while (findAs<QWidget>(QStringLiteral("foreground-space-alert-%1").arg(cards))) ++cards;
    return cards;
  }

  QuillfenceApp app;
};

class QuillfenceAppAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    // The owner's account on the viewer installation, as its account panel would have made it.
    testing::ControlPlaneClientStack owner(std::make_unique<testing::FileBackedKeychain>(viewer_.keychainPath()),
                                           service_.origin(), service_.trustedAuthorities());
    const auto request = waitForTask(owner.ownerRequest("Ada", "Home", "UTC"));
    const AccountEnrollment enrollment = waitForTask(owner.service.bootstrapOwnerOrResume(request));
    waitForTask(owner.service.authenticateEnrollment());
    accountId_ = enrollment.accountId();
    spaceId_ = enrollment.spaceId();
  }
  QString alertPublishPath(const QString &cameraId) const {
    return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/motion-alerts").arg(spaceId_, cameraId);
  }
  std::size_t storedAlerts() { return service_.motionAlerts().alertsOf(spaceId_).size(); }

  testing::ControlPlaneTestService service_;
  AlertInstallation viewer_{service_};
  AlertInstallation camera_{service_};
  std::shared_ptr<testing::FakeLocalAuthentication::Shared> authentication_ =
      std::make_shared<testing::FakeLocalAuthentication::Shared>();
  QString accountId_;
  QString spaceId_;
};

TEST_F(QuillfenceAppAlertsTest, MotionInGeneratedFramesReachesTheViewersEventsAndBadgeOnceAcrossARestart) {
  AlertCamera camera(camera_);
  camera.enroll(service_, accountId_, spaceId_);
  ASSERT_NO_FATAL_FAILURE(camera.startAlerts());
  {
    AlertViewer viewer(viewer_, authentication_);
    ASSERT_NO_FATAL_FAILURE(viewer.enterViewer());
    ASSERT_TRUE(processUntil([&] { return viewer.feed().state().phase == ForegroundMotionAlertPhase::ready; }, 20s))
        << viewer.feed().state().toString();
    EXPECT_EQ(viewer.badge(), 0);

    ASSERT_NO_FATAL_FAILURE(camera.startMotion());
    ASSERT_TRUE(processUntil([&] { return camera.alerts->state().publishedCount == 1; }, 60s))
        << camera.events << " events, engine " << camera.engineError << ", alerts "
        << camera.alerts->state().errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(camera.events, 1);  // the 30 s cool-down holds the next one back
    EXPECT_EQ(storedAlerts(), 1u);

    // The shell polls on its own while in front: the badge counts the new alert, Events lists it.
    ASSERT_TRUE(processUntil([&] { return viewer.badge() == 1; }, 20s)) << viewer.feed().state().toString();
    EXPECT_EQ(viewer.alertCards(), 1);
    EXPECT_TRUE(testing::visibleTexts(viewer.app.window()).contains(QStringLiteral("Motion detected")) ||
                viewer.findAs<QWidget>(QStringLiteral("foreground-space-alert-0")) != nullptr);
    // Opening Events marks it seen.
    viewer.app.shell()->controller()->selectDestination(kShellEventsIndex);
    ASSERT_TRUE(processUntil([&] { return viewer.badge() == 0 && viewer.feed().state().unreadCount == 0; }, 20s));
    EXPECT_EQ(viewer.feed().state().alerts.size(), 1u);
  }
  camera.stop();

  // After a restart the viewer still shows the one alert, already seen.
  AlertViewer restarted(viewer_, authentication_);
  ASSERT_NO_FATAL_FAILURE(restarted.enterViewer());
  ASSERT_TRUE(processUntil([&] { return restarted.feed().state().alerts.size() == 1; }, 20s))
      << restarted.feed().state().toString();
  EXPECT_EQ(restarted.feed().state().unreadCount, 0);
  EXPECT_EQ(restarted.badge(), 0);
  EXPECT_EQ(storedAlerts(), 1u);
}

TEST_F(QuillfenceAppAlertsTest, AnAlertStoredBeforeACrashIsPublishedOnceAfterTheRestart) {
  QString cameraId;
  {
    AlertCamera camera(camera_);
    cameraId = camera.enroll(service_, accountId_, spaceId_);
    ASSERT_NO_FATAL_FAILURE(camera.startAlerts());
    // The service is unreachable for this alert's attempt and its one retry: it stays in the outbox.
    service_.injectFault(alertPublishPath(cameraId),
                         testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
    service_.injectFault(alertPublishPath(cameraId),
                         testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
    ASSERT_NO_FATAL_FAILURE(camera.startMotion());
    ASSERT_TRUE(processUntil([&] { return camera.alerts->state().failedCount == 1; }, 60s))
        << camera.alerts->state().publishedCount;
    EXPECT_EQ(camera.alerts->state().errorMessage, QString::fromLatin1(kCameraMotionAlertSendFailedMessage));
    EXPECT_EQ(storedAlerts(), 0u);
    camera.crash();
  }
  // Restarted, the camera's alerts deliver what the outbox kept, under the same attempt.
  AlertCamera restarted(camera_);
  ASSERT_NO_FATAL_FAILURE(restarted.startAlerts());
  ASSERT_TRUE(processUntil([&] { return storedAlerts() == 1u; }, 20s));
  processUntil([] { return false; }, 1s);
  EXPECT_EQ(storedAlerts(), 1u);

  AlertViewer viewer(viewer_, authentication_);
  ASSERT_NO_FATAL_FAILURE(viewer.enterViewer());
  ASSERT_TRUE(processUntil([&] { return viewer.badge() == 1; }, 20s)) << viewer.feed().state().toString();
  EXPECT_EQ(viewer.feed().state().alerts.size(), 1u);
}

}  // namespace
}  // namespace qf
