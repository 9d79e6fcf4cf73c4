// A motion clip a Space camera shares, as its household meets it in the running application: the
// owner invites a member household through the Members pages and allows it future encrypted
// playback; the camera seals and uploads a clip through its production cloud port; the owner's and
// the member's Events pages list it and play it through the secure playback screen. On the offscreen
// platform over the local service.
#include "account_app_rig.h"
#include "owner_space_camera.h"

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
  // The owner's account panel shows the camera once refreshed.
  testing::OwnerSpaceCamera garden;
  ASSERT_NO_FATAL_FAILURE(garden.enroll(owner, service, QStringLiteral("Garden"), false));
  const auto &enrollment = garden.enrollment();
  testing::CloudUploadingCamera &camera = garden.camera();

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

// A member household whose future playback of the camera is off is offered no clip it cannot open:
// its alert cards say metadata only and its clip list stays empty, while the owner's list the clip.
// Once the owner allows playback, the next clip is listed to the member and its card says a clip is
// available; the earlier one, sealed without the member, stays metadata only.
TEST(QuillfenceAppSharedClipTest, AMemberWithoutPlaybackIsOfferedOnlyTheClipsItCanOpen) {
  const QByteArray recorded = testing::recordedClip(1500);
  ASSERT_FALSE(recorded.isEmpty());
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation memberInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  testing::OwnerSpaceCamera garden;
  ASSERT_NO_FATAL_FAILURE(garden.enroll(owner, service, QStringLiteral("Garden"), false));
  const auto &enrollment = garden.enrollment();
  testing::CloudUploadingCamera &camera = garden.camera();
  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::shareCameraWith(owner, member, camera.cameraId));
  const QString memberId = accountIdOf(member);
  ASSERT_TRUE(awaitStep([&] {
    return service.eventMedia().registeredMediaKeyCount(enrollment->accountId()) == 1 &&
           service.eventMedia().registeredMediaKeyCount(memberId) == 1;
  }));

  const QString metadataOnly = QStringLiteral("Metadata only. No remote media or playback.");
  const QString clipAvailable = QStringLiteral("Encrypted clip available. Playback requires current authorization.");
  // The alert cards of a running application, newest first, as each ends: clip or metadata only.
  const auto cardEndings = [&](RunningApp &running) {
    ForegroundMotionAlertController *feed = running.app.shell()->controller()->foregroundAlerts();
    waitForTask(feed->pollNow());
    QStringList endings;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int index = 0; index < static_cast<int>(feed->state().alerts.size()); ++index) {
      QWidget *card = running.find(QStringLiteral("foreground-space-alert-%1").arg(index));
      const QString name = card ? card->accessibleName() : QString();
      endings << (name.endsWith(clipAvailable)  ? QStringLiteral("clip")
                  : name.endsWith(metadataOnly) ? QStringLiteral("metadata")
                                                : QStringLiteral("?"));
    }
    return endings;
  };
  const auto listedClips = [](RunningApp &running) {
    RemoteEncryptedEventMediaController *clips = running.app.shell()->controller()->remoteEncryptedMedia();
    waitForTask(clips->refresh());
    return static_cast<int>(clips->state().clips.size());
  };
  owner.click(QStringLiteral("sidebar-destination-events"));
  member.click(QStringLiteral("sidebar-destination-events"));

  ASSERT_EQ(camera.shareClip(recorded, QDateTime::fromMSecsSinceEpoch(service.nowEpochMs() - 2'000, Qt::UTC)),
            EncryptedMotionClipCloudUploadOutcome::stored);
  EXPECT_EQ(listedClips(owner), 1);
  EXPECT_TRUE(awaitStep([&] { return cardEndings(owner) == QStringList{QStringLiteral("clip")}; }));
  EXPECT_EQ(listedClips(member), 0);
  EXPECT_TRUE(awaitStep([&] { return cardEndings(member) == QStringList{QStringLiteral("metadata")}; }));
  EXPECT_TRUE(member.shows("No currently authorized encrypted motion clips are available."));

  // The owner allows the member future playback; the next clip is sealed for it too.
  openMembers(owner);
  owner.click(QStringLiteral("refresh-household-sharing"));
  owner.click(QStringLiteral("playback-policy-0"));
  owner.confirm(QStringLiteral("confirm-camera-playback-policy-dialog"),
                QStringLiteral("confirm-camera-playback-policy"));
  ASSERT_TRUE(awaitStep([&] {
    return service.spaces().cameraGrantOf(enrollment->spaceId(), memberId, camera.cameraId).playbackAllowed;
  }));
  ASSERT_EQ(camera.shareClip(recorded, QDateTime::fromMSecsSinceEpoch(service.nowEpochMs() - 1'000, Qt::UTC)),
            EncryptedMotionClipCloudUploadOutcome::stored);
  EXPECT_EQ(listedClips(member), 1);
  EXPECT_TRUE(awaitStep([&] {
    return cardEndings(member) == QStringList({QStringLiteral("clip"), QStringLiteral("metadata")});
  }));
  EXPECT_EQ(playNewestClip(member), std::nullopt);
}

// The owner's Events page as a household fills it: 32 alerts of the Space camera read before any clip
// was sealed, three of them then followed by their clips. Once those are shared, each of the three
// cards says its encrypted clip is available instead of keeping "Metadata only" beside the clips listed
// below it, every other card still says metadata only, each alert is listed once, and the clips listed
// are exactly those three alerts'.
TEST(QuillfenceAppSharedClipTest, AlertsReadBeforeTheirClipsArrivedShowTheClipsOnceShared) {
  const QByteArray recorded = testing::recordedClip(1500);
  ASSERT_FALSE(recorded.isEmpty());
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  testing::OwnerSpaceCamera garden;
  ASSERT_NO_FATAL_FAILURE(garden.enroll(owner, service, QStringLiteral("Garden"), false));
  const auto &enrollment = garden.enrollment();
  testing::CloudUploadingCamera &camera = garden.camera();
  ASSERT_TRUE(awaitStep([&] { return service.eventMedia().registeredMediaKeyCount(enrollment->accountId()) == 1; }));
  for (QDialog *dialog : owner.app.window()->findChildren<QDialog *>()) {
    if (dialog->isVisible()) dialog->accept();
  }
  owner.click(QStringLiteral("sidebar-destination-events"));
  ForegroundMotionAlertController *feed = owner.app.shell()->controller()->foregroundAlerts();
  ASSERT_NE(feed, nullptr);
  constexpr int kAlerts = 32;
  const QString metadataOnly = QStringLiteral("Metadata only. No remote media or playback.");
  const QString clipAvailable = QStringLiteral("Encrypted clip available. Playback requires current authorization.");
  // Each card as drawn, in list order, against what it should say of its alert.
  const auto cardsSay = [&](const QSet<QString> &withClips) {
    return awaitStep([&] {
      // Cards of an earlier build go first: they are hidden at once, deleted on a later turn.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      const auto &alerts = feed->state().alerts;
      if (static_cast<int>(alerts.size()) != kAlerts ||
          owner.find(QStringLiteral("foreground-space-alert-%1").arg(kAlerts)) != nullptr) {
        return false;
      }
      for (int index = 0; index < kAlerts; ++index) {
        QWidget *card = owner.find(QStringLiteral("foreground-space-alert-%1").arg(index));
        const bool clip = withClips.contains(alerts[static_cast<size_t>(index)].alertId());
        if (!card || !card->accessibleName().endsWith(clip ? clipAvailable : metadataOnly)) return false;
      }
      return true;
    });
  };

  // Motion every five seconds over the last three minutes; the 6th, 18th and 31st events record clips.
  const qint64 start = service.nowEpochMs() - 180'000;
  std::vector<testing::CloudUploadingCamera::PublishedAlert> followed;
  for (int event = 0; event < kAlerts; ++event) {
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(start + event * 5'000, Qt::UTC);
    if (event == 5 || event == 17 || event == 30) {
      followed.push_back(camera.publishAlert(at));
    } else {
      ASSERT_FALSE(camera.publishMetadataAlert(at).isEmpty());
    }
  }
  waitForTask(feed->pollNow());
  ASSERT_TRUE(cardsSay({}));

  QSet<QString> withClips;
  for (const auto &alert : followed) {
    ASSERT_EQ(camera.uploadClip(alert.binding, recorded), EncryptedMotionClipCloudUploadOutcome::stored);
    withClips.insert(alert.alertId);
  }
  waitForTask(feed->pollNow());
  EXPECT_TRUE(cardsSay(withClips));
  // The clips listed below are those alerts'.
  RemoteEncryptedEventMediaController *clips = owner.app.shell()->controller()->remoteEncryptedMedia();
  ASSERT_NE(clips, nullptr);
  waitForTask(clips->refresh());
  QSet<QString> listed;
  for (const auto &clip : clips->state().clips) listed.insert(clip->alertId());
  EXPECT_EQ(listed, withClips);
}

}  // namespace
}  // namespace qf
