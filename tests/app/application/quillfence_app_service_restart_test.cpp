// The morning after: an owner, a Space camera and a member household use the running applications over
// the local service, which then stops and starts again over the same state folder, as `scripts/run
// --local` does when the last instance closes. Before the stop the owner revokes the member, and a
// new installation redeems the owner's Recovery Kit through its screens. Every record the service
// acknowledged comes back: the member's grant stays revoked and the Members page lists it as revoked,
// the Recovery Kit reads Configured in the generation the redemption put in place, the redeemed kit is
// refused on yet another installation, and Events lists the shared clip and plays it. Every section the
// service keeps reads back exactly as it was written, and a group that adds a section changes the set
// this test expects, so it fails until its records are shown to come back (device transfers, deletion
// receipts and push registrations come back in their own features' tests). A live view both sides left
// before the stop holds no viewer slot after it. On the offscreen platform over the local service.
#include "account_app_rig.h"
#include "owner_space_camera.h"

#include "control_plane_service/restartable_control_plane_service.h"

#include "app/services/quillfence_services_records.h"
#include "media/capture/camera_capture_controller.h"
#include "media/station/durable_camera_live_runtime.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_screen.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/members/members_screen.h"
#include "security/account/account_enrollment.h"
#include "support/cloud_uploading_camera.h"
#include "support/recorded_test_clip.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <chrono>
#include <optional>
#include <set>

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::accountIdOf;
using testing::awaitStep;
using testing::ControlPlaneTestService;
using testing::createSpace;
using testing::openMembers;
using testing::playNewestClip;
using testing::RunningApp;

// What the Recovery Kit's status pill says ("Not configured", "Configured"), or empty while none shows.
QString recoveryStatus(RunningApp &running) {
  QWidget *pill = running.find(QStringLiteral("account-recovery-live-status"));
  return pill && pill->isVisible() ? pill->accessibleName() : QString();
}

// The owner's Recovery Kit, opened from the account panel; what its status pill says once it has checked.
QString openRecoveryKit(RunningApp &running) {
  if (running.openPanel() == nullptr) return QString();
  running.click(QStringLiteral("open-connected-account-recovery"));
  awaitStep([&] {
    const QString status = recoveryStatus(running);
    return status == QStringLiteral("Configured") || status == QStringLiteral("Not configured");
  });
  return recoveryStatus(running);
}

// What the Recovery Kit screen says of a kit it did not take.
const QString kKitRefused = QStringLiteral("That Recovery Kit was not accepted. Check the code and try again.");

// A new installation redeems `kit` through the Recovery Kit screen its account panel opens; true once
// it holds the account and confirmed the replacement kit saved, false when the screen refuses the kit.
bool redeemThroughScreens(RunningApp &running, const QString &kit) {
  running.enterViewer();
  if (running.openPanel() == nullptr) return false;
  running.click(QStringLiteral("open-disconnected-account-recovery"));
  QLineEdit *field = nullptr;
  if (!awaitStep([&] {
        return (field = running.findAs<QLineEdit>(QStringLiteral("account-recovery-kit-field"))) && field->isVisible();
      })) {
    return false;
  }
  field->setText(kit);
  running.findAs<QCheckBox>(QStringLiteral("account-recovery-acknowledgement"))->setChecked(true);
  running.click(QStringLiteral("account-recovery-redeem"));
  awaitStep([&] { return running.find(QStringLiteral("account-recovery-saved")) || running.shows(kKitRefused); });
  auto *saved = running.findAs<QCheckBox>(QStringLiteral("account-recovery-saved"));
  if (saved == nullptr) return false;
  saved->setChecked(true);
  running.click(QStringLiteral("account-recovery-finish"));
  return awaitStep([&] { return running.find(QStringLiteral("account-recovery-saved")) == nullptr; });
}

void closeDialogs(RunningApp &running) {
  for (QDialog *dialog : running.app.window()->findChildren<QDialog *>()) {
    if (dialog->isVisible()) dialog->reject();
  }
}

// Every section the service keeps. A group added with a section of its own changes this set and fails
// the test, so whoever adds it also sees its records through a restart.
const std::set<QString> kKeptSections{
    QStringLiteral("accounts"), QStringLiteral("pairs"),         QStringLiteral("spaces"),
    QStringLiteral("media"),    QStringLiteral("motion-alerts"), QStringLiteral("sharing"),
    QStringLiteral("recovery"), QStringLiteral("motion-push"),   QStringLiteral("transfers"),
    QStringLiteral("deletion"),
};

TEST(QuillfenceAppServiceRestartTest, TheHouseholdFindsEveryRecordAfterTheServiceStartsAgain) {
  const QByteArray recorded = testing::recordedClip(1500);
  ASSERT_FALSE(recorded.isEmpty());
  QTemporaryDir stateRoot;
  ASSERT_TRUE(stateRoot.isValid());
  const QString folder = stateRoot.filePath(QStringLiteral("state"));
  // The installations keep a reference to the service; a restart builds the new one in the same place.
  testing::RestartableControlPlaneService restartable(folder);
  ControlPlaneTestService &service = restartable.service();
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation memberInstallation(service);
  AccountInstallation rescuerInstallation(service);
  QString spaceId;
  QString cameraId;
  QString memberId;
  QString ownerId;
  QString kit;
  std::map<QString, QByteArray> kept;
  {
    RunningApp owner(ownerInstallation);
    owner.enterViewer();
    createSpace(owner);
    testing::OwnerSpaceCamera garden;
    ASSERT_NO_FATAL_FAILURE(garden.enroll(owner, service, QStringLiteral("Garden"), false));
    const auto &enrollment = garden.enrollment();
    testing::CloudUploadingCamera &camera = garden.camera();
    spaceId = enrollment->spaceId();
    ownerId = enrollment->accountId();
    cameraId = camera.cameraId;

    // The owner sets up the Recovery Kit.
    ASSERT_EQ(openRecoveryKit(owner), QStringLiteral("Not configured"));
    owner.click(QStringLiteral("account-recovery-configure"));
    ASSERT_TRUE(awaitStep([&] { return owner.find(QStringLiteral("account-recovery-saved")) != nullptr; }));
    kit = owner.findAs<QLabel>(QStringLiteral("account-recovery-kit-text"))->text();
    owner.findAs<QCheckBox>(QStringLiteral("account-recovery-saved"))->setChecked(true);
    owner.click(QStringLiteral("account-recovery-finish"));
    ASSERT_TRUE(awaitStep([&] { return recoveryStatus(owner) == QStringLiteral("Configured"); }))
        << testing::visibleTexts(owner.app.window()).join(" | ").toStdString();

    // The owner invites a member household to the camera; the member accepts.
    openMembers(owner);
    const QString code = testing::inviteToCamera(owner, cameraId);
    ASSERT_FALSE(code.isEmpty());
    {
      RunningApp member(memberInstallation);
      ASSERT_TRUE(testing::joinWithCode(member, code));
      memberId = accountIdOf(member);
    }

    // The owner allows the member future playback; the camera shares a clip with its motion alert.
    owner.click(QStringLiteral("refresh-household-sharing"));
    owner.click(QStringLiteral("playback-policy-0"));
    owner.confirm(QStringLiteral("confirm-camera-playback-policy-dialog"),
                  QStringLiteral("confirm-camera-playback-policy"));
    ASSERT_TRUE(awaitStep([&] {
      const auto grant = service.spaces().cameraGrantOf(spaceId, memberId, cameraId);
      return grant.granted && grant.playbackAllowed;
    }));
    ASSERT_TRUE(awaitStep([&] { return service.eventMedia().registeredMediaKeyCount(enrollment->accountId()) == 1; }));
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(service.nowEpochMs() - 1'000, Qt::UTC);
    ASSERT_EQ(camera.shareClip(recorded, at), EncryptedMotionClipCloudUploadOutcome::stored);
    closeDialogs(owner);
    EXPECT_EQ(playNewestClip(owner), std::nullopt);

    // The owner revokes the member.
    openMembers(owner);
    owner.click(QStringLiteral("refresh-household-sharing"));
    const QString revokeKey = QStringLiteral("revoke-member-") + memberId;
    ASSERT_TRUE(awaitStep([&] { return owner.find(revokeKey) != nullptr; }))
        << testing::visibleTexts(owner.app.window()).join(" | ").toStdString();
    owner.click(revokeKey);
    owner.confirm(QStringLiteral("confirm-revoke-household-member-dialog"),
                  QStringLiteral("confirm-revoke-household-member"));
    ASSERT_TRUE(awaitStep([&] { return !service.spaces().cameraGrantOf(spaceId, memberId, cameraId).granted; }));
  }
  // A new installation redeems the owner's kit: it joins the account and the kit's next generation
  // replaces the redeemed one.
  {
    RunningApp rescuer(rescuerInstallation);
    ASSERT_TRUE(redeemThroughScreens(rescuer, kit))
        << testing::visibleTexts(rescuer.app.window()).join(" | ").toStdString();
    EXPECT_EQ(accountIdOf(rescuer), ownerId);
  }
  ASSERT_EQ(service.accountRecovery().kitGeneration(ownerId), 2);
  kept = service.keptState();

  // The service starts again over the same folder and port.
  ASSERT_TRUE(restartable.restart());
  std::set<QString> sections;
  for (const auto &[name, bytes] : service.keptState()) {
    sections.insert(name);
    EXPECT_EQ(bytes, kept[name]) << name.toStdString() << " did not read back as it was written";
  }
  EXPECT_EQ(sections, kKeptSections) << "a section the service keeps has no record in this walk, or one is gone";

  // The grant stays revoked: the member holds no camera and the Members page shows it revoked.
  EXPECT_FALSE(service.spaces().cameraGrantOf(spaceId, memberId, cameraId).granted);
  EXPECT_FALSE(service.spaces().memberRole(spaceId, memberId).has_value());
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  openMembers(owner);
  owner.click(QStringLiteral("refresh-household-sharing"));
  EXPECT_TRUE(awaitStep([&] { return owner.shows(QStringLiteral("Viewer · Revoked")); }))
      << testing::visibleTexts(owner.app.window()).join(" | ").toStdString();
  EXPECT_EQ(owner.find(QStringLiteral("revoke-member-") + memberId), nullptr);
  closeDialogs(owner);

  // The Recovery Kit reads Configured in the generation the redemption put in place, and the kit it
  // redeemed is refused on another new installation.
  EXPECT_EQ(openRecoveryKit(owner), QStringLiteral("Configured"));
  EXPECT_TRUE(owner.shows(QStringLiteral("Generation 2")));
  closeDialogs(owner);
  EXPECT_EQ(playNewestClip(owner), std::nullopt);
  AccountInstallation latecomerInstallation(service);
  RunningApp latecomer(latecomerInstallation);
  EXPECT_FALSE(redeemThroughScreens(latecomer, kit));
  EXPECT_TRUE(latecomer.shows(kKitRefused)) << testing::visibleTexts(latecomer.app.window()).join(" | ").toStdString();
  EXPECT_EQ(service.accountDevices(ownerId).size(), 2u);
}

// Camera Mode of this installation, waiting for Space viewers once its capture runs; its live runtime,
// or none when a step never came.
DurableCameraLiveRuntime *waitForSpaceViewers(RunningApp &camera) {
  CameraStationScreen *station = testing::openCameraMode(camera);
  if (!station) return nullptr;
  if (camera.find(QStringLiteral("wait-for-space-viewers"))) camera.click(QStringLiteral("wait-for-space-viewers"));
  DurableCameraLiveRuntime *runtime = station->controller()->durableLive();
  if (!runtime || !awaitStep([&] { return runtime->state().presencePhase == DurableCameraPresencePhase::ready; })) {
    return nullptr;
  }
  return runtime;
}

// A member watches the owner's camera live, and both applications go away at once, as when they are
// killed: no request of theirs reaches the service any more, and its relay ends the session both sides
// left. The service stops and starts again over its folder; the camera waits for viewers again, and the
// member's card of it, read afresh, says every viewer slot is free: nobody is watching, and no view the
// relay ended comes back from the records to hold a slot.
TEST(QuillfenceAppServiceRestartTest, AViewBothSidesLeftHoldsNoViewerSlotOnceTheServiceStartsAgain) {
  QTemporaryDir stateRoot;
  ASSERT_TRUE(stateRoot.isValid());
  testing::RestartableControlPlaneService restartable(stateRoot.filePath(QStringLiteral("state")));
  ControlPlaneTestService &service = restartable.service();
  ASSERT_TRUE(service.listen());
  AccountInstallation cameraInstallation(service);
  AccountInstallation memberInstallation(service);
  cameraInstallation.cameraSize = {640, 480};
  QString cameraId;
  {
    RunningApp camera(cameraInstallation);
    camera.enterViewer();
    createSpace(camera);
    std::optional<CameraEnrollment> enrollment;
    ASSERT_NO_FATAL_FAILURE(testing::enrollThisInstallation(camera, enrollment));
    cameraId = enrollment->cameraId();
    openMembers(camera);
    const QString code = testing::inviteToCamera(camera, cameraId);
    ASSERT_FALSE(code.isEmpty());
    RunningApp member(memberInstallation);
    ASSERT_TRUE(testing::joinWithCode(member, code));
    DurableCameraLiveRuntime *runtime = waitForSpaceViewers(camera);
    ASSERT_NE(runtime, nullptr);
    // The member opens the camera from its Watch page.
    member.app.shell()->controller()->selectDestination(0, true, true);
    waitForTask(member.app.shell()->controller()->refreshAccountSnapshot());
    member.app.shell()->controller()->openAuthorizedCamera(cameraId);
    ASSERT_TRUE(awaitStep([&] { return runtime->state().connectedViewerCount == 1; })) << runtime->state().printed();
    ASSERT_EQ(service.spaces().liveSessionCount(cameraId, QStringLiteral("claimed")), 1);
    service.setUnreachable(true);
  }
  ASSERT_EQ(service.spaces().liveSessionCount(cameraId, QStringLiteral("claimed")), 0);
  ASSERT_TRUE(restartable.restart());

  RunningApp camera(cameraInstallation);
  camera.enterViewer();
  ASSERT_NE(waitForSpaceViewers(camera), nullptr);
  RunningApp member(memberInstallation);
  member.enterViewer();
  const QString key = QStringLiteral("authorized-space-camera-") + cameraId;
  const auto cardTexts = [&] {
    QWidget *card = member.find(key);
    return card ? testing::visibleTexts(card) : QStringList();
  };
  waitForTask(member.app.shell()->controller()->refreshAccountSnapshot());
  ASSERT_TRUE(awaitStep([&] { return cardTexts().contains(QStringLiteral("Ready for viewers")); }))
      << cardTexts().join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(cardTexts().contains(QStringLiteral("4 of 4 viewer slots available")))
      << cardTexts().join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(service.spaces().liveSessionCount(cameraId, QStringLiteral("claimed")), 0);
}

}  // namespace
}  // namespace qf
