// A motion clip a Space camera shares, as the owner meets it in the running application: the camera
// seals and uploads it through its production cloud port, and the owner's Events page lists it and
// plays it through the secure playback screen, on the offscreen platform over the local service.
#include "account_app_rig.h"

#include "app/services/quillfence_services_records.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/shell/adaptive_shell.h"
#include "security/account/account_enrollment.h"
#include "support/cloud_uploading_camera.h"
#include "support/recorded_test_clip.h"

#include <QLabel>

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::createSpace;
using testing::processUntil;
using testing::RunningApp;

TEST(QuillfenceAppSharedClipTest, TheOwnerPlaysAClipItsSpaceCameraSharedThroughTheEventsPage) {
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
  // The owner's device can be sealed for as soon as its Space exists, before Events is ever opened.
  ASSERT_TRUE(processUntil([&] { return service.eventMedia().registeredMediaKeyCount(enrollment->accountId()) == 1; }));

  QTemporaryDir cameraRoot;
  ASSERT_TRUE(cameraRoot.isValid());
  testing::CloudUploadingCamera camera(cameraRoot.path());
  camera.enroll(service, enrollment->spaceId(), enrollment->accountId(), QStringLiteral("Garden"));
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(service.nowEpochMs() - 1'000, Qt::UTC);
  ASSERT_EQ(camera.shareClip(recorded, at), EncryptedMotionClipCloudUploadOutcome::stored);

  owner.click(QStringLiteral("sidebar-destination-events"));
  owner.click(QStringLiteral("refresh-remote-encrypted-event-media"));
  owner.click(QStringLiteral("open-remote-encrypted-clip-0"));
  QAbstractButton *toggle = nullptr;
  QLabel *message = nullptr;
  ASSERT_TRUE(processUntil([&] {
    toggle = owner.findAs<QAbstractButton>(QStringLiteral("toggle-remote-encrypted-playback"));
    message = owner.findAs<QLabel>(QStringLiteral("remote-encrypted-playback-message"));
    return (toggle && toggle->isVisible()) || (message && message->isVisible());
  }));
  ASSERT_FALSE(message && message->isVisible()) << message->text().toStdString();
  toggle->click();
  EXPECT_TRUE(processUntil([&] { return toggle->text() == QStringLiteral("Pause"); }));
}

}  // namespace
}  // namespace qf
