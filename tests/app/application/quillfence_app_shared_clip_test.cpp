// A motion clip a Space camera shares, as its household meets it in the running application: the
// owner invites a member household through the Members pages and allows it future encrypted
// playback; the camera seals and uploads a clip through its production cloud port; the owner's and
// the member's Events pages list it and play it through the secure playback screen. On the offscreen
// platform over the local service.
#include "account_app_rig.h"

#include "app/services/quillfence_services_records.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/members/members_screen.h"
#include "security/account/account_enrollment.h"
#include "support/cloud_uploading_camera.h"
#include "support/recorded_test_clip.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>

#include <chrono>

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::accountIdOf;
using testing::awaitStep;
using testing::createSpace;
using testing::openMembers;
using testing::playNewestClip;
using testing::RunningApp;

TEST(QuillfenceAppSharedClipTest, TheOwnerAndAMemberHouseholdPlayAClipTheSpaceCameraShared) {
  const QByteArray recorded = testing::recordedClip(1500);
  ASSERT_FALSE(recorded.isEmpty());
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation memberInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  const auto enrollment = waitForTask(owner.app.services()->records().accountEnrollmentVault().load());
  ASSERT_TRUE(enrollment.has_value());
  QTemporaryDir cameraRoot;
  ASSERT_TRUE(cameraRoot.isValid());
  testing::CloudUploadingCamera camera(cameraRoot.path());
  camera.enroll(service, enrollment->spaceId(), enrollment->accountId(), QStringLiteral("Garden"));

  // The owner's account panel shows the camera once refreshed.
  ASSERT_NE(owner.openPanel(), nullptr);
  owner.click(QStringLiteral("refresh-account-space"));
  ASSERT_TRUE(awaitStep([&] { return owner.app.shell()->controller()->services().account->cameras().size() == 1; }));

  // The owner invites a member household to the camera; the member accepts and views the Space.
  openMembers(owner);
  ASSERT_TRUE(awaitStep([&] { return owner.shows("No household viewers have accepted access yet."); }));
  const QString code = testing::inviteToCamera(owner, camera.cameraId);
  ASSERT_FALSE(code.isEmpty());
  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::joinWithCode(member, code));

  // The owner allows the member future encrypted playback of the camera.
  owner.click(QStringLiteral("refresh-household-sharing"));
  owner.click(QStringLiteral("playback-policy-0"));
  owner.confirm(QStringLiteral("confirm-camera-playback-policy-dialog"),
                QStringLiteral("confirm-camera-playback-policy"));
  const QString memberId = accountIdOf(member);
  ASSERT_TRUE(awaitStep([&] {
    const auto grant = service.spaces().cameraGrantOf(enrollment->spaceId(), memberId, camera.cameraId);
    return grant.granted && grant.playbackAllowed;
  }));

  // Both devices can be sealed for before the motion happens; the camera shares one clip.
  ASSERT_TRUE(awaitStep([&] {
    return service.eventMedia().registeredMediaKeyCount(enrollment->accountId()) == 1 &&
           service.eventMedia().registeredMediaKeyCount(memberId) == 1;
  }));
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(service.nowEpochMs() - 1'000, Qt::UTC);
  ASSERT_EQ(camera.shareClip(recorded, at), EncryptedMotionClipCloudUploadOutcome::stored);

  EXPECT_EQ(playNewestClip(owner), std::nullopt);
  EXPECT_EQ(playNewestClip(member), std::nullopt);
}

// The owner's Events page read a camera's alert before its clip was sealed: once the clip is shared,
// the same alert card says its encrypted clip is available, instead of keeping "Metadata only" beside
// the clip listed below it, and the alert is still listed once.
TEST(QuillfenceAppSharedClipTest, AnAlertReadBeforeItsClipArrivedShowsTheClipOnceItIsShared) {
  const QByteArray recorded = testing::recordedClip(1500);
  ASSERT_FALSE(recorded.isEmpty());
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  const auto enrollment = waitForTask(owner.app.services()->records().accountEnrollmentVault().load());
  ASSERT_TRUE(enrollment.has_value());
  QTemporaryDir cameraRoot;
  ASSERT_TRUE(cameraRoot.isValid());
  testing::CloudUploadingCamera camera(cameraRoot.path());
  camera.enroll(service, enrollment->spaceId(), enrollment->accountId(), QStringLiteral("Garden"));
  ASSERT_NE(owner.openPanel(), nullptr);
  owner.click(QStringLiteral("refresh-account-space"));
  ASSERT_TRUE(awaitStep([&] { return owner.app.shell()->controller()->services().account->cameras().size() == 1; }));
  ASSERT_TRUE(awaitStep([&] { return service.eventMedia().registeredMediaKeyCount(enrollment->accountId()) == 1; }));
  for (QDialog *dialog : owner.app.window()->findChildren<QDialog *>()) {
    if (dialog->isVisible()) dialog->accept();
  }
  owner.click(QStringLiteral("sidebar-destination-events"));
  ForegroundMotionAlertController *feed = owner.app.shell()->controller()->foregroundAlerts();
  ASSERT_NE(feed, nullptr);
  const auto cardSays = [&](const QString &ending) {
    return awaitStep([&] {
      // Cards of an earlier build go first: they are hidden at once, deleted on a later turn.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QWidget *card = owner.find(QStringLiteral("foreground-space-alert-0"));
      return card && card->accessibleName().endsWith(ending) &&
             owner.find(QStringLiteral("foreground-space-alert-1")) == nullptr;
    });
  };

  const auto binding = camera.publishAlert(QDateTime::fromMSecsSinceEpoch(service.nowEpochMs() - 1'000, Qt::UTC));
  waitForTask(feed->pollNow());
  ASSERT_TRUE(cardSays(QStringLiteral("Metadata only. No remote media or playback.")));

  ASSERT_EQ(camera.uploadClip(binding, recorded), EncryptedMotionClipCloudUploadOutcome::stored);
  waitForTask(feed->pollNow());
  EXPECT_TRUE(cardSays(QStringLiteral("Encrypted clip available. Playback requires current authorization.")))
      << owner.find(QStringLiteral("foreground-space-alert-0"))->accessibleName().toStdString();
  ASSERT_EQ(feed->state().alerts.size(), 1U);
  // The clip listed below is that alert's.
  RemoteEncryptedEventMediaController *clips = owner.app.shell()->controller()->remoteEncryptedMedia();
  ASSERT_NE(clips, nullptr);
  waitForTask(clips->refresh());
  ASSERT_EQ(clips->state().clips.size(), 1U);
  EXPECT_EQ(clips->state().clips.front()->alertId(), feed->state().alerts.front().alertId());
}

}  // namespace
}  // namespace qf
