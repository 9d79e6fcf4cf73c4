// A member household watching a Space camera it was invited to, as the running application opens the
// view: the owner invites it through the Members pages to live view and talk, the member accepts, and
// the member's live session made by its own composition root is authorised to talk, and to nothing the
// grant does not give. On the offscreen platform over the local service.
#include "account_app_rig.h"

#include "app/services/quillfence_services_durable_viewer.h"
#include "security/account/account_enrollment.h"
#include "support/cloud_uploading_camera.h"

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::awaitStep;
using testing::createSpace;
using testing::openMembers;
using testing::RunningApp;

TEST(QuillfenceAppMemberLiveTest, AMemberInvitedToTalkIsAuthorisedToTalkAndToNoCameraControl) {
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
  camera.enroll(service, enrollment->spaceId(), enrollment->accountId(), QStringLiteral("Porch"));
  camera.reportReady(service);

  ASSERT_NE(owner.openPanel(), nullptr);
  owner.click(QStringLiteral("refresh-account-space"));
  ASSERT_TRUE(awaitStep([&] { return owner.app.shell()->controller()->services().account->cameras().size() == 1; }));
  openMembers(owner);
  const QString code = testing::inviteToCamera(owner, camera.cameraId, true);
  ASSERT_FALSE(code.isEmpty());
  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::joinWithCode(member, code));

  // The member opens the camera as its Watch page does; the grant reaches the session once the
  // authorisation is resolved (the camera never claims it, so the session stays there).
  DurableViewerSessionSettings settings;
  settings.spaceId = enrollment->spaceId();
  settings.cameraId = camera.cameraId;
  std::unique_ptr<DurableViewerSessionController> session =
      createDurableViewerSessionController(*member.app.services(), settings);
  auto starting = session->start();
  ASSERT_TRUE(awaitStep([&] { return session->state().phase == DurableViewerSessionPhase::waitingForCamera; }))
      << session->state().printed();
  EXPECT_TRUE(session->state().authorizationResolved);
  EXPECT_TRUE(session->state().mayTalk);
  EXPECT_FALSE(session->state().mayControlCamera);
  waitForTask(session->cancelOrEnd());
  waitForTask(std::move(starting));
  session->dispose();
}

}  // namespace
}  // namespace qf
