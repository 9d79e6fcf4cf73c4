// A member household watching a Space camera it was invited to, as the running application opens the
// view: the owner invites it through the Members pages to live view and talk, the member accepts, and
// the member's live session made by its own composition root is authorised to talk, and to nothing the
// grant does not give; and a Standard member replaces a Background member's view of a full camera only
// once it confirms. On the offscreen platform over the local service.
#include "account_app_rig.h"
#include "owner_space_camera.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_durable_viewer.h"
#include "security/account/account_enrollment.h"
#include "support/cloud_uploading_camera.h"

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::accountIdOf;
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
  testing::OwnerSpaceCamera porch;
  ASSERT_NO_FATAL_FAILURE(porch.enroll(owner, service, QStringLiteral("Porch"), true));
  const auto &enrollment = porch.enrollment();
  testing::CloudUploadingCamera &camera = porch.camera();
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

// The owner sets one member to Background on Members; with the camera full (the owner's view and the
// Background member's), the other member, Standard, opening the camera as Watch does is asked to
// confirm, and once it does it is granted Standard in the place of the Background view, which the server
// ends. Nobody is replaced without that confirmation.
TEST(QuillfenceAppMemberLiveTest, AStandardMemberReplacesABackgroundMembersViewOnlyOnceItConfirms) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation backgroundInstallation(service);
  AccountInstallation standardInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  testing::OwnerSpaceCamera porch;
  ASSERT_NO_FATAL_FAILURE(porch.enroll(owner, service, QStringLiteral("Porch"), true));
  const QString spaceId = porch.enrollment()->spaceId();
  testing::CloudUploadingCamera &camera = porch.camera();

  RunningApp background(backgroundInstallation);
  RunningApp standard(standardInstallation);
  for (RunningApp *member : {&background, &standard}) {
    openMembers(owner);
    const QString code = testing::inviteToCamera(owner, camera.cameraId);
    ASSERT_FALSE(code.isEmpty());
    ASSERT_TRUE(testing::joinWithCode(*member, code));
  }
  // The owner's choice on Members: the first member's future views run at Background.
  auto &sharing = owner.app.services()->accounts().controlPlaneHouseholdSharingService();
  const auto members = waitForTask(sharing.loadSharing(spaceId));
  const QString backgroundId = accountIdOf(background);
  const auto member = std::find_if(members.members().begin(), members.members().end(),
                                   [&](const auto &each) { return each.accountId() == backgroundId; });
  ASSERT_NE(member, members.members().end());
  const auto grant = std::find_if(member->cameras().begin(), member->cameras().end(),
                                  [&](const auto &each) { return each.cameraId() == camera.cameraId; });
  ASSERT_NE(grant, member->cameras().end());
  waitForTask(sharing.updateMemberCameraLivePriority(backgroundId, camera.cameraId, grant->grantRevision(),
                                                     LiveViewerPriority::background, spaceId));

  // Views as Watch opens them (primary asked, the server caps a member at its ceiling); the camera never
  // claims them, so each stays waiting once granted. The camera serves two here: the owner's view and the
  // Background member's fill it.
  service.spaces().setViewerCapacity(camera.cameraId, 2);
  std::vector<std::unique_ptr<DurableViewerSessionController>> views;
  std::vector<QCoro::Task<>> starts;
  const auto open = [&](RunningApp &running, bool consent) -> DurableViewerSessionController & {
    DurableViewerSessionSettings settings;
    settings.spaceId = spaceId;
    settings.cameraId = camera.cameraId;
    settings.allowPriorityPreemption = consent;
    views.push_back(createDurableViewerSessionController(*running.app.services(), settings));
    starts.push_back(views.back()->start());
    DurableViewerSessionController &view = *views.back();
    awaitStep([&] {
      return view.state().phase == DurableViewerSessionPhase::waitingForCamera ||
             view.state().phase == DurableViewerSessionPhase::failed;
    });
    return view;
  };
  const DurableViewerSessionController &owners = open(owner, false);
  EXPECT_EQ(owners.state().phase, DurableViewerSessionPhase::waitingForCamera) << owners.state().printed();
  const DurableViewerSessionController &lowest = open(background, false);
  EXPECT_EQ(lowest.state().phase, DurableViewerSessionPhase::waitingForCamera) << lowest.state().printed();
  EXPECT_EQ(lowest.state().effectivePriority, LiveViewerPriority::background);
  EXPECT_EQ(service.spaces().liveSessionCount(camera.cameraId, QStringLiteral("pending")), 2);

  const DurableViewerSessionController &unconfirmed = open(standard, false);
  EXPECT_EQ(unconfirmed.state().phase, DurableViewerSessionPhase::failed);
  EXPECT_EQ(unconfirmed.state().failureReason, DurableViewerSessionFailureReason::preemptionConfirmationRequired);
  EXPECT_EQ(service.spaces().liveSessionCount(camera.cameraId, QStringLiteral("revoked")), 0);

  const DurableViewerSessionController &confirmed = open(standard, true);
  EXPECT_EQ(confirmed.state().phase, DurableViewerSessionPhase::waitingForCamera) << confirmed.state().printed();
  EXPECT_TRUE(confirmed.state().replacedLowerPriorityViewer);
  EXPECT_EQ(confirmed.state().effectivePriority, LiveViewerPriority::standard);
  EXPECT_EQ(service.spaces().liveSessionCount(camera.cameraId, QStringLiteral("revoked")), 1);
  EXPECT_EQ(service.spaces().liveSessionCount(camera.cameraId, QStringLiteral("pending")), 2);

  for (auto &view : views) waitForTask(view->cancelOrEnd());
  for (auto &start : starts) waitForTask(std::move(start));
  for (auto &view : views) view->dispose();
}

// What the owner changes reaches the member's Watch card within seconds, and the owner's Members page
// keeps its place: the owner, scrolled down to the member's row on a narrow window, sets the member's
// future priority on the camera to Background through the row's chooser; the page is still scrolled
// where it was once the change is confirmed. The member's Watch page, in front, asks for the Space's
// cameras on its own short period (twice within a quarter minute, which the half-minute refresh alone
// never does) and its card reads "Background priority" with no refresh pressed.
TEST(QuillfenceAppMemberLiveTest, TheOwnersPriorityChangeReachesTheMembersCardAndTheOwnerKeepsItsPlace) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation memberInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  createSpace(owner);
  testing::OwnerSpaceCamera porch;
  ASSERT_NO_FATAL_FAILURE(porch.enroll(owner, service, QStringLiteral("Porch"), true));
  const QString cameraId = porch.camera().cameraId;
  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::shareCameraWith(owner, member, cameraId));
  const QString memberId = accountIdOf(member);
  member.app.shell()->controller()->selectDestination(0, true, true);
  const auto cardSays = [&](const QString &priority) {
    QWidget *card = member.find(QStringLiteral("authorized-space-camera-") + cameraId);
    return card && card->isVisible() && card->accessibleName().contains(priority);
  };
  ASSERT_TRUE(awaitStep([&] { return cardSays(QStringLiteral("Standard priority")); }));

  // The owner's page, narrow and scrolled to its end, where the member's row is.
  owner.app.window()->resize(360, 720);
  owner.click(QStringLiteral("refresh-household-sharing"));
  const QString chooserKey = QStringLiteral("member-camera-priority-") + memberId + QStringLiteral("-") + cameraId;
  auto *page = owner.findAs<QWidget>(QStringLiteral("members-screen"));
  ASSERT_NE(page, nullptr);
  QScrollArea *scroll = page->findChild<QScrollArea *>();
  ASSERT_NE(scroll, nullptr);
  // The member's row in view, below the page's first screen.
  const auto inView = [&](QWidget *widget) {
    return widget && widget->isVisible() && !widget->visibleRegion().isEmpty();
  };
  // Scrolled until the row's chooser stands at the top of the view, as far as the page goes; the page is
  // drawn again whenever its sharing list is read, so the chooser is the one shown now.
  QComboBox *chooser = nullptr;
  ASSERT_TRUE(awaitStep([&] {
    chooser = owner.findAs<QComboBox>(chooserKey);
    return chooser && chooser->isVisible() && chooser->isEnabled() &&
           !owner.find(QStringLiteral("household-invitation-transfer")) && scroll->verticalScrollBar()->maximum() > 0 &&
           chooser->mapTo(scroll->widget(), QPoint(0, 0)).y() > 8;
  }));
  // Dragged there, as a person scrolls.
  scroll->verticalScrollBar()->setSliderPosition(chooser->mapTo(scroll->widget(), QPoint(0, 0)).y() - 8);
  ASSERT_GT(scroll->verticalScrollBar()->value(), 0);
  ASSERT_TRUE(inView(chooser));
  chooser->setFocus(Qt::MouseFocusReason);
  chooser->setCurrentIndex(static_cast<int>(LiveViewerPriority::background));
  emit chooser->activated(static_cast<int>(LiveViewerPriority::background));
  owner.confirm(QStringLiteral("confirm-member-camera-priority-dialog"),
                QStringLiteral("confirm-member-camera-priority"));
  // Once the change is confirmed and the list read again, the row is still where the owner looked: in
  // view, the page not back at its top.
  EXPECT_TRUE(awaitStep([&] {
    auto *changed = owner.findAs<QComboBox>(chooserKey);
    return changed && changed->isEnabled() &&
           changed->currentIndex() == static_cast<int>(LiveViewerPriority::background) && inView(changed) &&
           scroll->verticalScrollBar()->value() > 0;
  }));

  // Each view of the Space's cameras the member's application reads is observed anew.
  ShellAccountSnapshot *account = member.app.shell()->controller()->services().account;
  const auto observed = [&] {
    const auto cameras = account->cameras();
    return cameras.empty() ? Micros(0) : cameras.front().readyLeaseObservedAt;
  };
  Micros last = observed();
  int reads = 0;
  EXPECT_TRUE(testing::processUntil(
      [&] {
        if (observed() != last) {
          last = observed();
          ++reads;
        }
        return reads >= 2;
      },
      std::chrono::seconds(15)));
  EXPECT_TRUE(
      testing::processUntil([&] { return cardSays(QStringLiteral("Background priority")); }, std::chrono::seconds(15)));
}

}  // namespace
}  // namespace qf
