// The household sharing controller on the real port and service against the local service: the owner
// invites, a second installation previews and accepts the code and sees only the shared camera, the
// owner changes the member's live priority (a stale revision refused) and revokes the member; a code
// not yet confirmed is restored after a restart, one accepted or revoked never is; refused input and stale
// results change nothing.
#include "members_rig.h"

namespace qf {
namespace {

using Phase = HouseholdSharingPhase;

class HouseholdSharingControllerTest : public testing::MembersFixture {};

TEST_F(HouseholdSharingControllerTest, OwnerInvitesSecondInstallationAcceptsAndOwnerManagesTheMember) {
  EXPECT_EQ(ownerSharing_->state().phase, Phase::ready);
  ASSERT_TRUE(ownerSharing_->state().sharing);
  EXPECT_TRUE(ownerSharing_->state().sharing->members().empty());

  waitForTask(ownerSharing_->createInvitation(porchScope(), inDays(1)));
  const HouseholdSharingState created = ownerSharing_->state();
  EXPECT_EQ(created.phase, Phase::awaitingTransferConfirmation);
  EXPECT_EQ(created.successMessage,
            QStringLiteral("Invitation created. Share the code privately, then confirm you saved it."));
  ASSERT_TRUE(created.transfer);
  EXPECT_FALSE(created.transfer->isRecovery);
  ASSERT_EQ(created.sharing->invitations().size(), 1u);
  const QString code = created.transfer->transferCode();
  EXPECT_EQ(created.printed().find(code.toStdString()), std::string::npos);
  EXPECT_EQ(created.transfer->printed().find(code.toStdString()), std::string::npos);

  waitForTask(memberSharing_->previewTransferCode(code));
  ASSERT_EQ(memberSharing_->state().phase, Phase::reviewingInvitation);
  const ControlPlaneInvitationPreview review = *memberSharing_->state().review;
  EXPECT_EQ(review.inviterDisplayName(), QStringLiteral("Ada"));
  ASSERT_EQ(review.cameras().size(), 1u);
  EXPECT_EQ(review.cameras()[0].name(), QStringLiteral("Porch"));

  waitForTask(memberSharing_->acceptReviewedInvitation());
  EXPECT_EQ(memberSharing_->state().phase, Phase::ready);
  EXPECT_EQ(memberSharing_->state().successMessage,
            QStringLiteral("Shared Space access accepted. Opening the authorized cameras now."));
  EXPECT_FALSE(memberSharing_->state().review);
  EXPECT_EQ(membershipRefreshes_, 1);
  reconfigureMember();
  EXPECT_EQ(memberSharing_->state().membershipRole, QStringLiteral("viewer"));
  EXPECT_EQ(memberSharing_->state().spaceId, home_);
  ASSERT_EQ(memberSharing_->view()->cameras().size(), 1u);
  EXPECT_EQ(memberSharing_->view()->cameras()[0].id, porch_);
  EXPECT_FALSE(memberSharing_->state().sharing);

  waitForTask(ownerSharing_->confirmTransferStored());
  EXPECT_EQ(ownerSharing_->state().phase, Phase::ready);
  EXPECT_FALSE(ownerSharing_->state().transfer);
  waitForTask(ownerSharing_->refresh());
  ASSERT_EQ(ownerSharing_->state().sharing->members().size(), 1u);
  const ControlPlaneSharingMember member = ownerSharing_->state().sharing->members()[0];
  EXPECT_EQ(member.displayName(), QStringLiteral("Grace"));
  const ControlPlaneSharingCameraGrant grant = member.cameras().at(0);

  waitForTask(ownerSharing_->updateMemberCameraLivePriority(member.accountId(), porch_, grant.grantRevision(),
                                                            LiveViewerPriority::primary));
  EXPECT_EQ(ownerSharing_->state().successMessage,
            QStringLiteral("The member’s future live-view priority was updated."));
  EXPECT_EQ(ownerSharing_->state().sharing->members()[0].cameras()[0].livePriority(), LiveViewerPriority::primary);
  // The revision the owner saw before is stale now.
  waitForTask(ownerSharing_->updateMemberCameraLivePriority(member.accountId(), porch_, grant.grantRevision(),
                                                            LiveViewerPriority::background));
  EXPECT_EQ(ownerSharing_->state().phase, Phase::error);
  EXPECT_EQ(ownerSharing_->state().errorMessage,
            QStringLiteral("Live-view priority could not be confirmed. Refresh before retrying."));
  EXPECT_EQ(ownerSharing_->state().sharing->members()[0].cameras()[0].livePriority(), LiveViewerPriority::primary);

  waitForTask(ownerSharing_->revokeMember(member.accountId(), member.membershipRevision()));
  EXPECT_EQ(ownerSharing_->state().phase, Phase::ready);
  EXPECT_EQ(ownerSharing_->state().successMessage,
            QStringLiteral("Member access was revoked for this Space. Their other Spaces remain signed in."));
  EXPECT_FALSE(ownerSharing_->state().errorMessage);
  EXPECT_EQ(ownerSharing_->state().sharing->members()[0].status(), ControlPlaneSharingRecordStatus::revoked);
  EXPECT_EQ(membershipRefreshes_, 2);
}

TEST_F(HouseholdSharingControllerTest, UnconfirmedCodeIsRestoredAfterRestartAndPendingInvitationRevoked) {
  waitForTask(ownerSharing_->createInvitation(yardScope(), inDays(7)));
  const QString code = ownerSharing_->state().transfer->transferCode();
  const QString inviteId = ownerSharing_->state().transfer->invitation.inviteId();
  ownerSharing_->dispose();
  restartOwner();
  ownerSharing_ = makeController(*owner_);
  reconfigureOwner();
  const HouseholdSharingState restored = ownerSharing_->state();
  EXPECT_EQ(restored.phase, Phase::awaitingTransferConfirmation);
  ASSERT_TRUE(restored.transfer);
  EXPECT_TRUE(restored.transfer->isRecovery);
  EXPECT_EQ(restored.transfer->transferCode(), code);
  EXPECT_EQ(restored.successMessage, QStringLiteral("The exact pending invitation code was restored."));

  waitForTask(ownerSharing_->revokeInvitation(inviteId));
  EXPECT_EQ(ownerSharing_->state().successMessage, QStringLiteral("The pending invitation was revoked."));
  EXPECT_FALSE(ownerSharing_->state().transfer);
  EXPECT_EQ(ownerSharing_->state().sharing->invitations()[0].status(), ControlPlaneInvitationStatus::revoked);
  // The revoked code no longer previews.
  waitForTask(memberSharing_->previewTransferCode(code));
  EXPECT_EQ(memberSharing_->state().errorMessage,
            QStringLiteral("This invitation code is invalid, expired, revoked, or unavailable."));
}

// A code the household accepted, or the owner revoked, stays gone however often the owner's page is
// refreshed or restarted, even when the owner never confirmed saving it; a new invitation can follow.
TEST_F(HouseholdSharingControllerTest, ASettledCodeIsNeverRestoredByALaterLoad) {
  const auto noCodeAfterLoads = [this](const char *step) {
    for (int load = 0; load < 2; ++load) {
      waitForTask(ownerSharing_->refresh());
      EXPECT_EQ(ownerSharing_->state().phase, Phase::ready) << step;
      EXPECT_FALSE(ownerSharing_->state().transfer) << step;
      EXPECT_FALSE(ownerSharing_->state().successMessage) << step;
    }
    ownerSharing_->dispose();
    restartOwner();
    ownerSharing_ = makeController(*owner_);
    reconfigureOwner();
    EXPECT_EQ(ownerSharing_->state().phase, Phase::ready) << step;
    EXPECT_FALSE(ownerSharing_->state().transfer) << step;
  };

  waitForTask(ownerSharing_->createInvitation(porchScope(), inDays(1)));
  waitForTask(memberSharing_->previewTransferCode(ownerSharing_->state().transfer->transferCode()));
  waitForTask(memberSharing_->acceptReviewedInvitation());
  ASSERT_EQ(memberSharing_->state().phase, Phase::ready);
  noCodeAfterLoads("accepted");
  ASSERT_EQ(ownerSharing_->state().sharing->invitations().size(), 1u);
  EXPECT_EQ(ownerSharing_->state().sharing->invitations()[0].status(), ControlPlaneInvitationStatus::accepted);

  waitForTask(ownerSharing_->createInvitation(yardScope(), inDays(2)));
  ASSERT_EQ(ownerSharing_->state().phase, Phase::awaitingTransferConfirmation);
  EXPECT_FALSE(ownerSharing_->state().transfer->isRecovery);
  waitForTask(ownerSharing_->revokeInvitation(ownerSharing_->state().transfer->invitation.inviteId()));
  ASSERT_EQ(ownerSharing_->state().successMessage, QStringLiteral("The pending invitation was revoked."));
  noCodeAfterLoads("revoked");
}

TEST_F(HouseholdSharingControllerTest, RefusedInputAndStaleResultsChangeNothingOnTheServer) {
  const auto requestsBefore = server_.requests().size();
  // No cameras, or a camera outside the Space: refused before any request.
  waitForTask(ownerSharing_->createInvitation({}, inDays(1)));
  EXPECT_EQ(ownerSharing_->state().errorMessage,
            QStringLiteral("The selected cameras are no longer authorized in this Space. Review the current camera "
                           "list and try again."));
  const QString foreignCamera = QString(21, QLatin1Char('Z')) + QLatin1Char('A');
  waitForTask(ownerSharing_->createInvitation(
      {InviteCreationCameraScope(foreignCamera, {ControlPlaneCameraPermission::liveView})}, inDays(1)));
  EXPECT_EQ(ownerSharing_->state().phase, Phase::error);
  // An empty code is ignored; a malformed one fails before any request.
  waitForTask(memberSharing_->previewTransferCode(QString()));
  EXPECT_EQ(memberSharing_->state().phase, Phase::ready);
  waitForTask(memberSharing_->previewTransferCode(QStringLiteral("   ")));
  EXPECT_EQ(memberSharing_->state().phase, Phase::error);
  EXPECT_FALSE(memberSharing_->state().review);
  EXPECT_EQ(server_.requests().size(), requestsBefore);

  // The same scope again changes nothing; a member-only operation of a non-owner is ignored.
  int changes = 0;
  QObject::connect(ownerSharing_.get(), &HouseholdSharingController::stateChanged, [&changes] { ++changes; });
  waitForTask(ownerSharing_->configure(*ownerSharing_->view()));
  EXPECT_EQ(changes, 0);
  waitForTask(memberSharing_->revokeInvitation(QStringLiteral("x")));
  EXPECT_EQ(server_.requests().size(), requestsBefore);

  // A creation queued before a Space change publishes nothing; one in flight at disposal neither.
  auto creating = ownerSharing_->createInvitation(porchScope(), inDays(1));
  waitForTask(ownerSharing_->configure(std::nullopt));
  waitForTask(std::move(creating));
  EXPECT_EQ(ownerSharing_->state().phase, Phase::idle);
  reconfigureOwner();
  // The service holds the creation's answer, so the request is still in flight when the owner leaves.
  server_.injectFault(QStringLiteral("/v1/control-plane/spaces/") + home_ + QStringLiteral("/invitations"),
                      testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::holdAnswer));
  auto inFlight = ownerSharing_->createInvitation(porchScope(), inDays(2));
  ASSERT_TRUE(testing::processUntil([&] { return server_.heldAnswerCount() == 1; }));
  EXPECT_EQ(ownerSharing_->state().phase, Phase::creatingInvitation);
  const int before = changes;
  ownerSharing_->dispose();
  server_.releaseHeldAnswers();
  waitForTask(std::move(inFlight));
  EXPECT_EQ(changes, before);
  ownerSharing_->dispose();
}

}  // namespace
}  // namespace qf
