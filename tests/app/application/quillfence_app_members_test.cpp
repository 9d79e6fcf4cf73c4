// The owner's Members page over the local service, driven as a person drives it: a member's live
// priority and its future encrypted playback of a Space camera ride on one grant revision, and each
// change is taken on its first press right after the other, also when the member list was read while
// the other changed; a priority change whose answer was lost says it could not be confirmed, and the
// same press again is taken; a member list that cannot be read then is not asked for again and again.
#include "account_app_rig.h"
#include "owner_space_camera.h"

#include "presentation/members/members_screen.h"

#include <QComboBox>
#include <QLabel>

#include <algorithm>

namespace qf {
namespace {

using testing::AccountInstallation;
using testing::accountIdOf;
using testing::awaitStep;
using testing::RunningApp;

TEST(QuillfenceAppMembersTest, APriorityAndAPlaybackChangeEachTakeTheFirstPressAfterTheOther) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  AccountInstallation ownerInstallation(service);
  AccountInstallation memberInstallation(service);
  RunningApp owner(ownerInstallation);
  owner.enterViewer();
  testing::createSpace(owner);
  testing::OwnerSpaceCamera garden;
  ASSERT_NO_FATAL_FAILURE(garden.enroll(owner, service, QStringLiteral("Garden"), false));
  const QString spaceId = garden.enrollment()->spaceId();
  const QString cameraId = garden.camera().cameraId;
  testing::openMembers(owner);
  const QString code = testing::inviteToCamera(owner, cameraId);
  ASSERT_FALSE(code.isEmpty());
  RunningApp member(memberInstallation);
  ASSERT_TRUE(testing::joinWithCode(member, code));
  const QString memberId = accountIdOf(member);
  owner.click(QStringLiteral("refresh-household-sharing"));

  const QString chooserKey = QStringLiteral("member-camera-priority-") + memberId + QStringLiteral("-") + cameraId;
  const QString priorityPath = QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/live-priority")
                                   .arg(spaceId, memberId, cameraId);
  const QString policyPath = QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/playback-policy")
                                 .arg(spaceId, memberId, cameraId);
  const QString sharingPath = QStringLiteral("/v1/control-plane/spaces/%1/sharing").arg(spaceId);
  const QString unconfirmed = QStringLiteral("Live-view priority could not be confirmed. Refresh before retrying.");
  const auto grant = [&] { return service.spaces().cameraGrantOf(spaceId, memberId, cameraId); };
  // The member card's chooser, once the page takes a choice again, showing `priority`.
  const auto shows = [&](LiveViewerPriority priority) {
    auto *chooser = owner.findAs<QComboBox>(chooserKey);
    return chooser && chooser->isEnabled() && chooser->currentIndex() == static_cast<int>(priority);
  };
  // Chooses `priority` on the member's card and confirms it.
  const auto choose = [&](LiveViewerPriority priority) {
    QComboBox *chooser = nullptr;
    ASSERT_TRUE(awaitStep([&] { return (chooser = owner.findAs<QComboBox>(chooserKey)) && chooser->isEnabled(); }));
    chooser->setCurrentIndex(static_cast<int>(priority));
    emit chooser->activated(static_cast<int>(priority));
    owner.confirm(QStringLiteral("confirm-member-camera-priority-dialog"),
                  QStringLiteral("confirm-member-camera-priority"));
  };

  // The owner sets the member's priority, then allows its future playback: one press.
  ASSERT_NO_FATAL_FAILURE(choose(LiveViewerPriority::background));
  ASSERT_TRUE(awaitStep([&] { return shows(LiveViewerPriority::background); }));
  EXPECT_EQ(grant().livePriority, QStringLiteral("background"));
  owner.click(QStringLiteral("playback-policy-0"));
  owner.confirm(QStringLiteral("confirm-camera-playback-policy-dialog"),
                QStringLiteral("confirm-camera-playback-policy"));
  QLabel *message = nullptr;
  ASSERT_TRUE(awaitStep([&] {
    message = owner.findAs<QLabel>(QStringLiteral("camera-playback-policy-message"));
    return message && message->isVisible() && !message->text().startsWith(QStringLiteral("The update may"));
  }));
  EXPECT_EQ(message->text().toStdString(),
            "Playback is enabled. Future shares may include this recipient; older assets are accessible only when they "
            "already contain this device envelope.");
  EXPECT_TRUE(grant().playbackAllowed);
  EXPECT_EQ(service.requestCount(policyPath), 1);

  // Then the priority once more: one press too, once the member list has read the grant again (the
  // card's change itself reads nothing more).
  const auto &requests = service.requests();
  std::size_t change = requests.size();
  while (change > 0 && requests[change - 1].path != policyPath) --change;
  ASSERT_TRUE(awaitStep([&] {
    return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(change), requests.end(),
                       [&](const auto &request) { return request.path == sharingPath; });
  }));
  ASSERT_NO_FATAL_FAILURE(choose(LiveViewerPriority::primary));
  ASSERT_TRUE(awaitStep([&] { return shows(LiveViewerPriority::primary); }));
  EXPECT_EQ(grant().livePriority, QStringLiteral("primary"));
  EXPECT_FALSE(owner.shows(unconfirmed));
  EXPECT_EQ(service.requestCount(priorityPath), 2);

  // A change the service made but whose answer was lost: the page cannot say it was made; the same
  // press again is taken, and the future playback card stays as it was.
  service.injectFault(priorityPath, testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropAfterCommit));
  ASSERT_NO_FATAL_FAILURE(choose(LiveViewerPriority::standard));
  ASSERT_TRUE(awaitStep([&] { return owner.shows(unconfirmed); }));
  EXPECT_EQ(grant().livePriority, QStringLiteral("standard"));
  ASSERT_NO_FATAL_FAILURE(choose(LiveViewerPriority::standard));
  // The chooser may say Standard already, from the list read after the lost answer: the press's own
  // answer is what is waited for.
  ASSERT_TRUE(
      awaitStep([&] { return owner.shows(QStringLiteral("The member’s future live-view priority was updated.")); }));
  EXPECT_TRUE(shows(LiveViewerPriority::standard));
  EXPECT_FALSE(owner.shows(unconfirmed));
  EXPECT_TRUE(grant().playbackAllowed);

  // The member list, read while the card stops future playback, comes with the revision before the
  // change: the page reads it again, and the next priority change is taken on its first press too.
  // Once the card has read the priority change's revision.
  ASSERT_TRUE(awaitStep([&] {
    auto *row = owner.findAs<QWidget>(QStringLiteral("playback-policy-0"));
    return row && row->isEnabled();
  }));
  service.injectFault(sharingPath, testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::holdAnswer));
  owner.click(QStringLiteral("refresh-household-sharing"));
  ASSERT_TRUE(awaitStep([&] { return service.heldAnswerCount() == 1; }));
  owner.click(QStringLiteral("playback-policy-0"));
  owner.confirm(QStringLiteral("confirm-camera-playback-policy-dialog"),
                QStringLiteral("confirm-camera-playback-policy"));
  ASSERT_TRUE(awaitStep([&] {
    message = owner.findAs<QLabel>(QStringLiteral("camera-playback-policy-message"));
    return message && message->text().startsWith(QStringLiteral("New grants are disabled"));
  }));
  EXPECT_FALSE(grant().playbackAllowed);
  const int listReads = service.requestCount(sharingPath);
  service.releaseHeldAnswers();
  ASSERT_TRUE(awaitStep([&] { return service.requestCount(sharingPath) > listReads; }));
  ASSERT_NO_FATAL_FAILURE(choose(LiveViewerPriority::background));
  ASSERT_TRUE(awaitStep([&] { return shows(LiveViewerPriority::background); }));
  EXPECT_EQ(grant().livePriority, QStringLiteral("background"));
  EXPECT_FALSE(owner.shows(unconfirmed));

  // The member list cannot be read once the card has allowed future playback again: the page asks for
  // it once, and then leaves it to the person instead of asking again at once, over and over.
  ASSERT_TRUE(awaitStep([&] {
    auto *row = owner.findAs<QWidget>(QStringLiteral("playback-policy-0"));
    return row && row->isEnabled();
  }));
  for (int i = 0; i < 40; ++i) {
    service.injectFault(sharingPath,
                        testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
  }
  const int readsBefore = service.requestCount(sharingPath);
  owner.click(QStringLiteral("playback-policy-0"));
  owner.confirm(QStringLiteral("confirm-camera-playback-policy-dialog"),
                QStringLiteral("confirm-camera-playback-policy"));
  ASSERT_TRUE(awaitStep([&] {
    message = owner.findAs<QLabel>(QStringLiteral("camera-playback-policy-message"));
    return message && message->text().startsWith(QStringLiteral("Playback is enabled"));
  }));
  EXPECT_TRUE(grant().playbackAllowed);
  ASSERT_TRUE(awaitStep([&] { return service.requestCount(sharingPath) > readsBefore; }));
  testing::processUntil([] { return false; }, std::chrono::seconds(3));
  // A few reads (the card's own steps, the shell's refreshes), not one after each failure.
  EXPECT_LE(service.requestCount(sharingPath) - readsBefore, 8);
}

}  // namespace
}  // namespace qf
