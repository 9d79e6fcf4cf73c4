// A Space camera left alone, as the running application serves it: this installation enrolled as a
// camera of the owner's Space waits for Space viewers in Camera Mode, and a member household invited
// to it watches through its own composition root. The control plane gone from the network for a
// while stops nothing: once it answers, the camera serves the member's next view by itself, with one
// claim for it. Its person closes the privacy shutter: the member's view says the camera is paused;
// the shutter opened again, the camera waits for viewers by itself and the view comes back. The owner's
// Watch card, while its viewer cannot reach the server, says that instead of blaming the camera. On
// the offscreen platform over the local service, with the camera's claim timers a tenth as long.
#include "account_app_rig.h"
#include "owner_space_camera.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_durable_viewer.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "presentation/live_view/durable_live_view_screen.h"
#include "presentation/watch/watch_camera_cards.h"
#include "security/identity/camera_device_identity_repository.h"
#include "media/capture/camera_capture_controller.h"
#include "media/station/durable_camera_live_runtime.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_screen.h"
#include "presentation/live_view/durable_live_view_presentation.h"
#include "security/camera/camera_enrollment.h"

#include <QDateTime>
#include <QTest>
#include <QTimer>

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::awaitStep;
using testing::createSpace;
using testing::openMembers;
using testing::RunningApp;
using Phase = DurableViewerSessionPhase;

// One-shot timers a tenth as long as asked, counted as they fire.
class QuickDurableTimer final : public DurableCameraLiveTimer {
 public:
  QuickDurableTimer(std::chrono::milliseconds duration, std::function<void()> callback, std::shared_ptr<int> fired) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [callback = std::move(callback), fired] {
      ++*fired;
      callback();
    });
    timer_.start(duration / 10);
  }
  void cancel() override { timer_.stop(); }

 private:
  QTimer timer_;
};

// Gives the installation's durable camera the quick timers; the count of those that fired.
std::shared_ptr<int> quickDurableTimers(AccountInstallation &installation) {
  auto fired = std::make_shared<int>(0);
  installation.durableCameraTimers = [fired](
                                         std::chrono::milliseconds duration,
                                         std::function<void()> callback) -> std::unique_ptr<DurableCameraLiveTimer> {
    return std::make_unique<QuickDurableTimer>(duration, std::move(callback), fired);
  };
  return fired;
}

TEST(QuillfenceAppSpaceCameraTest, ACameraLeftAloneServesThroughAnOutageAndAPrivacyPause) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation cameraInstallation(service);
  AccountInstallation memberInstallation(service);
  // Camera Mode asks its test camera for the size a camera of this kind gives.
  cameraInstallation.cameraSize = {640, 480};
  const std::shared_ptr<int> fired = quickDurableTimers(cameraInstallation);
  RunningApp camera(cameraInstallation);
  camera.enterViewer();
  createSpace(camera);
  std::optional<CameraEnrollment> enrollment;
  ASSERT_NO_FATAL_FAILURE(testing::enrollThisInstallation(camera, enrollment));
  const QString cameraId = enrollment->cameraId();
  openMembers(camera);
  const QString code = testing::inviteToCamera(camera, cameraId, true);
  ASSERT_FALSE(code.isEmpty());
  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::joinWithCode(member, code));

  // Camera Mode, and the control plane gone before its person asks it to wait.
  CameraStationScreen *station = testing::openCameraMode(camera);
  ASSERT_NE(station, nullptr) << testing::visibleTexts(camera.app.window()).join(" | ").toStdString();
  service.setUnreachable(true);
  camera.click(QStringLiteral("wait-for-space-viewers"));
  const QString unreachable = QStringLiteral("The control-plane service could not be reached.");
  const auto status = [&] {
    auto *label = camera.findAs<QLabel>(QStringLiteral("durable-camera-live-status"));
    return label ? label->text() : QString();
  };
  const QString waiting =
      QStringLiteral("Waiting for authorized Space viewers \u00b7 checking about every 25 seconds.");
  ASSERT_TRUE(awaitStep([&] { return status() == waiting && camera.shows(unreachable); }))
      << testing::visibleTexts(camera.app.window()).join(" | ").toStdString();
  // Several checks go unanswered; nothing asks its person to act.
  const int before = *fired;
  ASSERT_TRUE(awaitStep([&] { return *fired >= before + 6; }));
  DurableCameraLiveRuntime *runtime = station->controller()->durableLive();
  ASSERT_NE(runtime, nullptr);
  // Between two checks, or in one (whose request goes unanswered as well).
  const DurableCameraLivePhase phase = runtime->state().phase;
  EXPECT_TRUE(phase == DurableCameraLivePhase::waitingForViewer || phase == DurableCameraLivePhase::claiming)
      << runtime->state().printed();
  EXPECT_EQ(runtime->state().message, unreachable);
  EXPECT_FALSE(runtime->state().recoveryRetained);
  EXPECT_EQ(camera.find(QStringLiteral("retry-durable-camera-live")), nullptr);
  EXPECT_EQ(camera.find(QStringLiteral("abandon-durable-camera-recovery")), nullptr);

  // The server answers again: the camera's next checks go through and its readiness is fresh.
  service.setUnreachable(false);
  ASSERT_TRUE(awaitStep([&] {
    return !camera.shows(unreachable) && runtime->state().presencePhase == DurableCameraPresencePhase::ready;
  })) << runtime->state().printed();

  // The member opens the camera, as its Watch page does; the camera serves it by itself.
  DurableViewerSessionSettings settings;
  settings.spaceId = enrollment->spaceId();
  settings.cameraId = cameraId;
  std::unique_ptr<DurableViewerSessionController> view =
      createDurableViewerSessionController(*member.app.services(), settings);
  auto starting = view->start();
  ASSERT_TRUE(awaitStep([&] { return view->state().phase == Phase::live; })) << view->state().printed();
  ASSERT_TRUE(awaitStep([&] { return runtime->state().connectedViewerCount == 1; })) << runtime->state().printed();
  EXPECT_EQ(service.spaces().liveSessionCount(cameraId, QStringLiteral("claimed")), 1)
      << "one claim for the one view, none beside it";
  EXPECT_FALSE(runtime->state().recoveryRetained);

  // Its person closes the privacy shutter: the member's view says the camera is paused.
  camera.click(QStringLiteral("privacy-shutter"));
  ASSERT_TRUE(awaitStep([&] {
    return view->state().failureReason == DurableViewerSessionFailureReason::cameraPausedForPrivacy;
  })) << view->state().printed();
  EXPECT_EQ(durableAuthorizationPresentation(view->state(), true).title, QStringLiteral("Camera paused for privacy"));

  // Opened again, the camera waits for viewers by itself, and the view comes back.
  ASSERT_TRUE(awaitStep([&] {
    auto *shutter = camera.findAs<QAbstractButton>(QStringLiteral("privacy-shutter"));
    return shutter && shutter->isEnabled() && shutter->text() == QStringLiteral("Resume camera");
  }));
  camera.click(QStringLiteral("privacy-shutter"));
  ASSERT_TRUE(awaitStep([&] { return view->state().phase == Phase::live; })) << view->state().printed();
  EXPECT_GE(view->state().reconnectAttempt, 1);
  EXPECT_EQ(view->state().failureReason, std::nullopt);
  ASSERT_TRUE(awaitStep([&] { return runtime->state().connectedViewerCount == 1; })) << runtime->state().printed();
  EXPECT_EQ(camera.find(QStringLiteral("wait-for-space-viewers")), nullptr) << "nobody had to ask it to wait again";

  waitForTask(view->cancelOrEnd());
  waitForTask(std::move(starting));
  view->dispose();
}

// The owner's Watch page with a camera whose ready lease ran out reads what the Parts say of a stale
// camera ("Check camera", and that Camera Mode must wait for Space viewers). The server then goes from
// the network: the card says the server could not be reached (on its badge and its reason line, no
// advice for the camera), and a tap says so within a few seconds. Once the server answers, the card
// reads the camera's own readiness again.
TEST(QuillfenceAppSpaceCameraTest, TheOwnersCardSaysTheServerIsOutOfReachAndATapSaysSo) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  testing::OwnerSpaceCamera porch;
  ASSERT_NO_FATAL_FAILURE(porch.enroll(owner, service, QStringLiteral("Porch"), true));
  const QString cameraId = porch.camera().cameraId;
  for (QDialog *dialog : owner.app.window()->findChildren<QDialog *>()) {
    if (dialog->isVisible()) dialog->accept();
  }
  owner.app.shell()->controller()->selectDestination(0, true, true);

  // Three minutes later at the server: the camera's last ready report has run out.
  service.setNowEpochMs([] { return QDateTime::currentMSecsSinceEpoch() + 3 * 60'000; });
  const QString cardKey = QStringLiteral("authorized-space-camera-") + cameraId;
  const auto card = [&] { return owner.findAs<AuthorizedSpaceCameraCard>(cardKey); };
  const auto reasonLine = [&] {
    auto *line = owner.findAs<QLabel>(QStringLiteral("authorized-space-camera-blocked-") + cameraId);
    return line && line->isVisible() ? line->text() : QString();
  };
  const QString enableWaiting = QStringLiteral("Camera Mode must enable Wait for Space viewers.");
  ASSERT_TRUE(awaitStep([&] {
    return card() && card()->presentation().label == QStringLiteral("Check camera") && reasonLine() == enableWaiting;
  })) << testing::visibleTexts(owner.app.window()).join(" | ").toStdString();

  // The server gone: the Watch page's next background refresh finds it out of reach.
  service.setUnreachable(true);
  const QString outOfReach = QStringLiteral("The control-plane service could not be reached.");
  ASSERT_TRUE(awaitStep([&] {
    return card() && card()->presentation().label == QStringLiteral("Server unreachable") && reasonLine() == outOfReach;
  })) << testing::visibleTexts(owner.app.window()).join(" | ").toStdString();
  EXPECT_FALSE(owner.shows(QStringLiteral("Check camera")));
  EXPECT_FALSE(owner.shows(enableWaiting));
  EXPECT_FALSE(card()->accessibleName().contains(enableWaiting)) << card()->accessibleName().toStdString();
  EXPECT_TRUE(card()->accessibleName().endsWith(QStringLiteral("Open unavailable. ") + outOfReach));
  EXPECT_TRUE(testing::screenshotShowsText(card(), QStringLiteral("Server unreachable")));

  // A tap says it at once.
  QTest::mouseClick(card(), Qt::LeftButton, {}, card()->rect().center());
  const auto snackSays = [&](const QString &text) {
    auto *bar = owner.findAs<QLabel>(QStringLiteral("shell-snack-bar"));
    return bar && bar->isVisible() && bar->text() == text;
  };
  EXPECT_TRUE(testing::processUntil([&] { return snackSays(outOfReach); }, std::chrono::seconds(3)));

  // The server answers again: the camera's own readiness is back on the card.
  service.setUnreachable(false);
  EXPECT_TRUE(awaitStep([&] {
    return card() && card()->presentation().label == QStringLiteral("Check camera") && reasonLine() == enableWaiting;
  })) << testing::visibleTexts(owner.app.window()).join(" | ").toStdString();
}

// The owner removes a camera from its account panel while a member household watches it: the server
// ends the camera's authority, and with it the member's view. The member's live view says its live
// access was revoked, as for an ended grant, not that a protocol check failed, and it says no server
// revocation is left unconfirmed: there is no session of the camera left to revoke.
TEST(QuillfenceAppSpaceCameraTest, ACameraTheOwnerRemovesWhileAMemberWatchesEndsTheMembersAccess) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation cameraInstallation(service);
  AccountInstallation memberInstallation(service);
  cameraInstallation.cameraSize = {640, 480};
  quickDurableTimers(cameraInstallation);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  RunningApp camera(cameraInstallation);
  camera.enterViewer();

  // The camera's own key enrolled by the owner, as the remote enrollment leaves both sides.
  QuillfenceServices &cameraRoot = *camera.app.services();
  const CameraDeviceIdentity key = waitForTask(cameraRoot.records().cameraDeviceIdentityRepository().loadOrCreate());
  ControlPlaneDurableCameraService &durable = owner.app.services()->accounts().controlPlaneDurableCameraService();
  const ControlPlaneRemoteCameraEnrollmentHandoff handoff = waitForTask(
      durable.enrollRemoteCameraOrResume(key.fingerprintSha256(), QStringLiteral("Quillfence remote camera key"),
                                         QStringLiteral("Porch"), key.publicKeySpki()));
  waitForTask(durable.completeRemoteCameraEnrollmentHandoff(handoff));
  waitForTask(cameraRoot.records().cameraEnrollmentVault().save(handoff.enrollment()));
  const QString cameraId = handoff.enrollment().cameraId();

  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::shareCameraWith(owner, member, cameraId));

  // Camera Mode waits for Space viewers.
  CameraStationScreen *station = testing::openCameraMode(camera);
  ASSERT_NE(station, nullptr) << testing::visibleTexts(camera.app.window()).join(" | ").toStdString();
  camera.click(QStringLiteral("wait-for-space-viewers"));

  // The member opens it from its Watch page and watches.
  member.app.shell()->controller()->selectDestination(0, true, true);
  const QString cardKey = QStringLiteral("authorized-space-camera-") + cameraId;
  ASSERT_TRUE(awaitStep([&] {
    auto *card = member.findAs<AuthorizedSpaceCameraCard>(cardKey);
    return card && card->openable();
  })) << testing::visibleTexts(member.app.window()).join(" | ").toStdString();
  member.app.shell()->controller()->openAuthorizedCamera(cameraId);
  ASSERT_TRUE(awaitStep([&] {
    auto *screen = member.app.window()->findChild<DurableLiveViewScreen *>();
    return screen && screen->liveView() != nullptr;
  })) << testing::visibleTexts(member.app.window()).join(" | ").toStdString();

  // The owner removes the camera from its account panel.
  ASSERT_NE(owner.openPanel(), nullptr);
  owner.click(QStringLiteral("refresh-account-space"));
  owner.click(QStringLiteral("revoke-camera-") + cameraId);
  owner.confirm(QStringLiteral("camera-revocation-confirmation"), QStringLiteral("confirm-revoke-camera"));
  ASSERT_TRUE(awaitStep([&] { return service.spaces().isCameraRevoked(cameraId); }));

  const QString revoked = QStringLiteral("Live access was revoked");
  ASSERT_TRUE(awaitStep([&] { return member.shows(revoked); }))
      << testing::visibleTexts(member.app.window()).join(" | ").toStdString();
  EXPECT_TRUE(member.shows(
      QStringLiteral("The current account, device, or camera grant no longer authorizes this live view.")));
  const QStringList shown = testing::visibleTexts(member.app.window());
  for (const QString &text : shown) {
    EXPECT_FALSE(text.contains(QStringLiteral("Live connection was rejected"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("scope or protocol check"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("server revocation could not be confirmed"))) << text.toStdString();
  }
}

}  // namespace
}  // namespace qf
