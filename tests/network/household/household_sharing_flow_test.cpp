// Household sharing through the real stack against the local service: an owner invites, the invited
// person previews and accepts from the transfer code and sees only the shared cameras, the owner
// changes the member's live priority and playback right and removes the member; a lost create answer
// is asked for again with the same secret, the attempt is retired only once the invitation is no
// longer pending or refused for good; an acceptance whose answer was lost finishes when the person
// enters the code again, while anyone else, or the same person whose acceptance no longer stands,
// finds the accepted code refused; answers that do not match what was asked are refused.
#include "household_sharing_fixture.h"

#include "network/household/control_plane_sharing_endpoints.h"
#include "support/test_helpers.h"

#include <algorithm>

namespace qf {
namespace {

using testing::ControlPlaneFault;
using testing::controlPlaneOutcome;

class HouseholdSharingFlowTest : public testing::HouseholdSharingFixture {};

TEST_F(HouseholdSharingFlowTest, OwnerInvitesMemberAcceptsAndOwnerManagesTheMember) {
  auto handoff = waitForTask(owner_->service.createInvitationOrResume(porchScope(), inDays(3), home_));
  EXPECT_FALSE(handoff.isRecovery());
  EXPECT_EQ(handoff.invitation().status(), ControlPlaneInvitationStatus::pending);
  EXPECT_EQ(handoff.printed().find(inviteSecretText(handoff.attempt().inviteSecret())), std::string::npos);
  // Shown again on the members screen without a request.
  const int creates = static_cast<int>(createBodies().size());
  const auto shownAgain = waitForTask(owner_->service.resumePendingInvitation());
  ASSERT_TRUE(shownAgain);
  EXPECT_TRUE(shownAgain->isRecovery());
  EXPECT_EQ(shownAgain->transferCode(), handoff.transferCode());
  EXPECT_EQ(static_cast<int>(createBodies().size()), creates);

  // The invited device reads the code the owner shows.
  const auto payload = AccountInvitationTransferPayload::decode(handoff.transferCode());
  const auto review = waitForTask(member_->service.previewInvitation(payload));
  EXPECT_EQ(review->preview().inviterDisplayName(), QStringLiteral("Ada"));
  ASSERT_EQ(review->preview().cameras().size(), 1u);
  EXPECT_EQ(review->preview().cameras()[0].name(), QStringLiteral("Porch"));
  const auto outcome = waitForTask(member_->service.acceptReviewedInvitation(review));
  EXPECT_TRUE(outcome.spaceSelectionStored);
  EXPECT_TRUE(review->settled());
  EXPECT_EQ(controlPlaneOutcome(member_->service.acceptReviewedInvitation(review)), "record:invitation_review_settled");

  // The member sees the shared Space, selected, with only the shared camera and its permissions.
  const auto directory = waitForTask(member_->service.loadSpaceDirectory());
  EXPECT_EQ(directory.selectedSpaceId(), home_);
  EXPECT_EQ(directory.selectedSpace().role(), ControlPlaneMembershipRole::viewer);
  const auto cameras =
      waitForTask(member_->service.authorizedCameraSnapshot(home_, ControlPlaneMembershipRole::viewer));
  ASSERT_EQ(cameras.cameras().size(), 1u);
  EXPECT_EQ(cameras.cameras()[0].id(), porch_);
  EXPECT_EQ(cameras.cameras()[0].permissions(), (ControlPlaneCameraPermissions{ControlPlaneCameraPermission::liveView,
                                                                               ControlPlaneCameraPermission::talk}));

  // The owner confirms the code was handed over; the attempt is gone and cannot be confirmed twice.
  waitForTask(owner_->service.confirmInvitationTransferStored(handoff));
  EXPECT_FALSE(waitForTask(owner_->invites.load()));
  EXPECT_EQ(controlPlaneOutcome(owner_->service.confirmInvitationTransferStored(handoff)),
            "record:invitation_handoff_mismatch");

  auto sharing = waitForTask(owner_->service.loadSharing(home_));
  ASSERT_EQ(sharing.members().size(), 1u);
  const ControlPlaneSharingMember member = sharing.members()[0];
  EXPECT_EQ(member.accountId(), memberEnrollment_->accountId());
  EXPECT_EQ(member.displayName(), QStringLiteral("Grace"));
  EXPECT_EQ(sharing.invitations().at(0).status(), ControlPlaneInvitationStatus::accepted);
  const ControlPlaneSharingCameraGrant grant = member.cameras().at(0);
  EXPECT_EQ(grant.livePriority(), LiveViewerPriority::standard);

  // Live priority: optimistic on the revision the owner saw.
  const auto update = waitForTask(owner_->service.updateMemberCameraLivePriority(
      member.accountId(), porch_, grant.grantRevision(), LiveViewerPriority::primary, home_));
  EXPECT_EQ(update.grantRevision(), grant.grantRevision() + 1);
  EXPECT_EQ(controlPlaneOutcome(owner_->service.updateMemberCameraLivePriority(
                member.accountId(), porch_, grant.grantRevision(), LiveViewerPriority::background, home_)),
            "api:stale_grant_revision");
  sharing = waitForTask(owner_->service.loadSharing(home_));
  EXPECT_EQ(sharing.members()[0].cameras()[0].livePriority(), LiveViewerPriority::primary);

  // Playback policy rides on the same grant revision: the snapshot shows the member's new right.
  const auto session = waitForTask(owner_->stack.service.authenticateEnrollment());
  const QString policyPath = QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/playback-policy")
                                 .arg(home_, member.accountId(), porch_);
  const Json policy = waitForTask(owner_->stack.makeClient()->requestJson(
      200, "POST", policyPath, session.accessToken(),
      Json{{"expectedGrantRevision", update.grantRevision()}, {"playbackAllowed", true}}));
  EXPECT_EQ(policy["grantRevision"], update.grantRevision() + 1);
  EXPECT_EQ(policy["playbackAllowed"], true);
  sharing = waitForTask(owner_->service.loadSharing(home_));
  EXPECT_TRUE(sharing.members()[0].cameras()[0].playbackAllowed());
  EXPECT_EQ(sharing.members()[0].cameras()[0].grantRevision(), update.grantRevision() + 1);

  // Only the owner of the home Space changes its sharing; the member's own home is not this Space.
  EXPECT_EQ(controlPlaneOutcome(member_->service.loadSharing(home_)), "record:owner_home_space_required");
  EXPECT_EQ(controlPlaneOutcome(member_->service.revokeMember(member.accountId(), 1, home_)),
            "record:owner_home_space_required");

  // Removal ends the member's access.
  const qint64 revision = sharing.members()[0].membershipRevision();
  EXPECT_EQ(waitForTask(owner_->service.revokeMember(member.accountId(), revision, home_)), revision + 1);
  EXPECT_EQ(waitForTask(member_->service.loadSpaceDirectory()).spaces().size(), 1u);
  EXPECT_EQ(controlPlaneOutcome(member_->service.authorizedCameraSnapshot(home_, ControlPlaneMembershipRole::viewer)),
            "api:access_denied");
}

// A household that already accepted one invitation accepts a second one for another camera and
// keeps the first; the owner still cannot join its own Space.
TEST_F(HouseholdSharingFlowTest, ASecondInvitationAddsItsCameraToTheHousehold) {
  const auto accept = [&](const std::vector<InviteCreationCameraScope> &scope) {
    const auto handoff = waitForTask(owner_->service.createInvitationOrResume(scope, inDays(3), home_));
    const auto payload = AccountInvitationTransferPayload::decode(handoff.transferCode());
    waitForTask(owner_->service.confirmInvitationTransferStored(handoff));
    const auto review = waitForTask(member_->service.previewInvitation(payload));
    return waitForTask(member_->service.acceptReviewedInvitation(review));
  };
  EXPECT_TRUE(accept(porchScope()).spaceSelectionStored);
  const std::vector<InviteCreationCameraScope> yard{
      InviteCreationCameraScope(yard_, {ControlPlaneCameraPermission::liveView})};
  EXPECT_TRUE(accept(yard).spaceSelectionStored);

  const auto cameras =
      waitForTask(member_->service.authorizedCameraSnapshot(home_, ControlPlaneMembershipRole::viewer));
  std::vector<QString> ids;
  for (const auto &camera : cameras.cameras()) ids.push_back(camera.id());
  std::sort(ids.begin(), ids.end());
  std::vector<QString> expected{porch_, yard_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  const auto sharing = waitForTask(owner_->service.loadSharing(home_));
  ASSERT_EQ(sharing.members().size(), 1u);
  EXPECT_EQ(sharing.members()[0].cameras().size(), 2u);
}

TEST_F(HouseholdSharingFlowTest, LostCreateAnswerIsAskedForAgainWithTheSameSecret) {
  const QDateTime expiry = inDays(2);
  server_.injectFault(invitationsPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_NE(controlPlaneOutcome(owner_->service.createInvitationOrResume(porchScope(), expiry, home_)), "ok");
  ASSERT_TRUE(waitForTask(owner_->invites.load()));
  EXPECT_EQ(server_.sharing().invitationCount(), 1);

  // A new process shows the code of the same invitation.
  restartOwner();
  EXPECT_EQ(controlPlaneOutcome(owner_->service.createInvitationOrResume(porchScope(), expiry.addSecs(60), home_)),
            "record:invite_request_mismatch");
  const auto resumed = waitForTask(owner_->service.resumePendingInvitation());
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->isRecovery());
  EXPECT_EQ(server_.sharing().invitationCount(), 1);
  EXPECT_EQ(server_.sharing().replayedCreations(), 1);
  const auto bodies = createBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0]["inviteSecret"].get<std::string>(), inviteSecretText(resumed->attempt().inviteSecret()));

  // The same intent through create is the same attempt too, now titled as recovered.
  const auto again = waitForTask(owner_->service.createInvitationOrResume(porchScope(), expiry, home_));
  EXPECT_TRUE(again.isRecovery());
  EXPECT_EQ(again.invitation().inviteId(), resumed->invitation().inviteId());
  EXPECT_EQ(again.transferCode(), resumed->transferCode());

  // Once the member accepted, a resume after a restart finds it no longer pending and retires the attempt.
  const auto review =
      waitForTask(member_->service.previewInvitation(AccountInvitationTransferPayload::decode(again.transferCode())));
  waitForTask(member_->service.acceptReviewedInvitation(review));
  restartOwner();
  EXPECT_FALSE(waitForTask(owner_->service.resumePendingInvitation()));
  EXPECT_FALSE(waitForTask(owner_->invites.load()));
}

// An accepted code is reviewed again only by the account whose acceptance it is, while that
// acceptance stands: the person whose acceptance answer was lost joins by entering it again; another
// account, in the Space or not, and the same person once revoked or holding the Space again through a
// later invitation, are refused at the review. One household, the rows in turn.
TEST_F(HouseholdSharingFlowTest, AnAcceptedCodeIsReviewedAgainOnlyByTheAccountWhoseAcceptanceStands) {
  // The service's clock moves on at every reading, so that a membership made later is later; it holds
  // its last reading itself, as the service may read it after the test body has returned.
  server_.setNowEpochMs(
      [lastMs = qint64{0}]() mutable { return lastMs = std::max(QDateTime::currentMSecsSinceEpoch(), lastMs + 1); });
  const auto invite = [&](const std::vector<InviteCreationCameraScope> &scope) {
    const auto handoff = waitForTask(owner_->service.createInvitationOrResume(scope, inDays(1), home_));
    waitForTask(owner_->service.confirmInvitationTransferStored(handoff));
    return AccountInvitationTransferPayload::decode(handoff.transferCode());
  };
  const auto join = [](testing::HouseholdInstallation &who, const AccountInvitationTransferPayload &code) {
    return controlPlaneOutcome(who.service.acceptReviewedInvitation(waitForTask(who.service.previewInvitation(code))));
  };
  const auto membershipOf = [&](const QString &accountId) {
    // Its revision, and how many memberships the Space has.
    const auto sharing = waitForTask(owner_->service.loadSharing(home_));
    for (const auto &member : sharing.members()) {
      if (member.accountId() == accountId) return std::make_pair(member.membershipRevision(), sharing.members().size());
    }
    ADD_FAILURE() << "no membership";
    return std::make_pair(qint64{0}, sharing.members().size());
  };
  const QString grace = memberEnrollment_->accountId();
  const auto payload = invite(porchScope());
  // The service commits the acceptance and its answer never arrives, as a kill right after the commit
  // leaves it.
  server_.injectFault(QStringLiteral("/v1/control-plane/invitations/accept"),
                      ControlPlaneFault::of(ControlPlaneFault::Kind::holdAnswer));
  auto accepting = member_->service.acceptReviewedInvitation(waitForTask(member_->service.previewInvitation(payload)));
  ASSERT_TRUE(testing::processUntil([&] { return server_.heldAnswerCount() == 1; }));
  server_.dropHeldAnswers();
  EXPECT_NE(controlPlaneOutcome(std::move(accepting)), "ok");
  ASSERT_TRUE(server_.spaces().memberRole(home_, grace).has_value());
  testing::HouseholdInstallation other(dir_.filePath("other.json"), server_);
  const QString hopper = other.bootstrap(QStringLiteral("Hopper")).accountId();
  server_.sharing().setDisplayName(hopper, QStringLiteral("Hopper"));

  const struct {
    const char *reviewer;
    std::function<void()> before;
    std::function<testing::HouseholdInstallation &()> device;
    bool joins;
  } rows[] = {
      {"the person whose acceptance answer was lost, on a device started anew", [&] { restartMember(); },
       [&]() -> testing::HouseholdInstallation & { return *member_; }, true},
      {"another account, with no place in the Space", [] {},
       [&]() -> testing::HouseholdInstallation & { return other; }, false},
      {"another account, a member of the Space through an invitation of its own",
       [&] {
         ASSERT_EQ(join(other, invite({InviteCreationCameraScope(yard_, {ControlPlaneCameraPermission::liveView})})),
                   "ok");
       },
       [&]() -> testing::HouseholdInstallation & { return other; }, false},
      {"the person once revoked",
       [&] { waitForTask(owner_->service.revokeMember(grace, membershipOf(grace).first, home_)); },
       [&]() -> testing::HouseholdInstallation & { return *member_; }, false},
      {"the person holding the Space again through a later invitation",
       [&] { ASSERT_EQ(join(*member_, invite(porchScope())), "ok"); },
       [&]() -> testing::HouseholdInstallation & { return *member_; }, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.reviewer);
    row.before();
    testing::HouseholdInstallation &device = row.device();
    if (!row.joins) {
      // Refused as any settled code is, before anything is accepted.
      EXPECT_EQ(controlPlaneOutcome(device.service.previewInvitation(payload)), "protocol:invitation_scope_mismatch");
      continue;
    }
    // The review shows the invitation as accepted, and accepting it again takes the server's kept
    // acceptance: the device stores the Space.
    const auto again = waitForTask(device.service.previewInvitation(payload));
    EXPECT_EQ(again->preview().status(), ControlPlaneInvitationStatus::accepted);
    const auto outcome = waitForTask(device.service.acceptReviewedInvitation(again));
    EXPECT_TRUE(outcome.spaceSelectionStored);
    EXPECT_EQ(waitForTask(device.selections.load())->selectedSpaceId(), home_);
    EXPECT_EQ(waitForTask(device.service.loadSpaceDirectory()).selectedSpaceId(), home_);
    // One membership, the one the first acceptance made.
    EXPECT_EQ(membershipOf(grace), std::make_pair(qint64{1}, std::size_t{1}));
  }
}

TEST_F(HouseholdSharingFlowTest, ResumeKeepsTheAttemptForRetryableFailuresAndRetiresItForPermanentOnes) {
  waitForTask(owner_->service.createInvitationOrResume(porchScope(), inDays(1), home_));
  restartOwner();
  server_.injectFault(invitationsPath(),
                      ControlPlaneFault::replacing(503, R"({"error":{"code":"service_unavailable","message":"x"}})"));
  EXPECT_EQ(controlPlaneOutcome(owner_->service.resumePendingInvitation()), "api:service_unavailable");
  EXPECT_TRUE(waitForTask(owner_->invites.load()));
  server_.injectFault(invitationsPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_NE(controlPlaneOutcome(owner_->service.resumePendingInvitation()), "ok");
  EXPECT_TRUE(waitForTask(owner_->invites.load()));
  server_.injectFault(invitationsPath(),
                      ControlPlaneFault::replacing(403, R"({"error":{"code":"access_denied","message":"x"}})"));
  EXPECT_FALSE(waitForTask(owner_->service.resumePendingInvitation()));
  EXPECT_FALSE(waitForTask(owner_->invites.load()));
}

TEST_F(HouseholdSharingFlowTest, AnAnswerThatIsNotAboutTheRequestIsRefused) {
  // A create answer granting less than asked: refused, the attempt kept for a later try.
  const QDateTime expiry = inDays(1);
  server_.injectFault(invitationsPath(), ControlPlaneFault::mutating([](Json &answer) {
                        answer["cameras"][0]["permissions"] = Json::array({"live_view"});
                      }));
  EXPECT_EQ(controlPlaneOutcome(owner_->service.createInvitationOrResume(porchScope(), expiry, home_)),
            "protocol:invitation_scope_mismatch");
  ASSERT_TRUE(waitForTask(owner_->invites.load()));
  const auto handoff = waitForTask(owner_->service.createInvitationOrResume(porchScope(), expiry, home_));
  EXPECT_TRUE(handoff.isRecovery());
  EXPECT_EQ(server_.sharing().invitationCount(), 1);

  server_.injectFault(sharingPath(), ControlPlaneFault::mutating([](Json &answer) {
                        answer["spaceId"] = canonicalBase64Url(QByteArray(16, 'x')).toStdString();
                      }));
  EXPECT_EQ(controlPlaneOutcome(owner_->service.loadSharing(home_)), "protocol:space_scope_mismatch");

  const QString preview = QStringLiteral("/v1/control-plane/invitations/preview");
  const QString accept = QStringLiteral("/v1/control-plane/invitations/accept");
  const auto payload = AccountInvitationTransferPayload::decode(handoff.transferCode());
  server_.injectFault(preview, ControlPlaneFault::mutating([](Json &answer) {
                        answer["expiresAtEpochMs"] = answer["expiresAtEpochMs"].get<qint64>() + 1;
                      }));
  EXPECT_EQ(controlPlaneOutcome(member_->service.previewInvitation(payload)), "protocol:invitation_expiry_mismatch");
  const auto review = waitForTask(member_->service.previewInvitation(payload));
  server_.injectFault(accept, ControlPlaneFault::mutating([](Json &answer) {
                        answer["accountId"] = canonicalBase64Url(QByteArray(16, 'o')).toStdString();
                      }));
  EXPECT_EQ(controlPlaneOutcome(member_->service.acceptReviewedInvitation(review)),
            "protocol:invitation_acceptance_scope_mismatch");
  EXPECT_FALSE(review->settled());
  server_.injectFault(accept, ControlPlaneFault::mutating([](Json &answer) { answer["extra"] = true; }));
  EXPECT_EQ(controlPlaneOutcome(member_->service.acceptReviewedInvitation(review)),
            "protocol:unexpected_response_shape");
  // The server kept the acceptance; asking again replays it.
  EXPECT_EQ(controlPlaneOutcome(member_->service.acceptReviewedInvitation(review)), "ok");

  const auto grant = waitForTask(owner_->service.loadSharing(home_)).members().at(0).cameras().at(0);
  const QString priorityPath = QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/live-priority")
                                   .arg(home_, memberEnrollment_->accountId(), porch_);
  server_.injectFault(priorityPath,
                      ControlPlaneFault::mutating([](Json &answer) { answer["livePriority"] = "standard"; }));
  EXPECT_EQ(controlPlaneOutcome(owner_->service.updateMemberCameraLivePriority(
                memberEnrollment_->accountId(), porch_, grant.grantRevision(), LiveViewerPriority::background, home_)),
            "protocol:live_priority_update_scope_mismatch");
}

TEST_F(HouseholdSharingFlowTest, ArgumentsAndOwnershipAreCheckedBeforeAnyRequest) {
  const auto requestsBefore = server_.requests().size();
  const QDateTime now = QDateTime::currentDateTimeUtc();
  EXPECT_EQ(controlPlaneOutcome(owner_->service.createInvitationOrResume(porchScope(), now.addDays(8), home_)),
            "record:invalid_invitation_expiry");
  EXPECT_EQ(
      controlPlaneOutcome(owner_->service.createInvitationOrResume(porchScope(), now.addDays(1).toLocalTime(), home_)),
      "record:invalid_invitation_expiry");
  EXPECT_EQ(controlPlaneOutcome(owner_->service.createInvitationOrResume(porchScope(), now.addSecs(-1), home_)),
            "record:invalid_invitation_expiry");
  EXPECT_EQ(controlPlaneOutcome(owner_->service.loadSharing(QStringLiteral("home"))), "protocol:invalid_space_id");
  EXPECT_EQ(server_.requests().size(), requestsBefore);
  EXPECT_EQ(controlPlaneOutcome(owner_->service.loadSharing(memberEnrollment_->spaceId())),
            "record:owner_home_space_required");
  EXPECT_EQ(controlPlaneOutcome(owner_->service.updateMemberCameraLivePriority(
                memberEnrollment_->accountId(), porch_, 1, LiveViewerPriority::primary, memberEnrollment_->spaceId())),
            "record:owner_home_space_required");
  EXPECT_EQ(server_.requestCount(sharingPath()), 0);
  EXPECT_FALSE(waitForTask(owner_->invites.load()));

  // A week ahead exactly is allowed.
  EXPECT_EQ(controlPlaneOutcome(owner_->service.createInvitationOrResume(porchScope(), inDays(7), home_)), "ok");
  // Selecting a Space the account cannot open.
  EXPECT_EQ(controlPlaneOutcome(owner_->service.selectSpace(memberEnrollment_->spaceId())),
            "record:space_not_accessible");
  EXPECT_EQ(waitForTask(owner_->service.selectSpace(home_)).selectedSpaceId(), home_);
}

TEST_F(HouseholdSharingFlowTest, DamagedAttemptIsReportedUntilDiscardedAndHomeMustBeOwned) {
  const QString key = QString::fromLatin1(InviteCreationAttemptRecord::kStorageKey);
  waitForTask(owner_->stack.store.write(key, SecretBytes{'{', '}'}));
  EXPECT_EQ(controlPlaneOutcome(owner_->service.resumePendingInvitation()), "record:invalid_stored_invite_attempt");
  EXPECT_EQ(controlPlaneOutcome(owner_->service.createInvitationOrResume(porchScope(), inDays(1), home_)),
            "record:invalid_stored_invite_attempt");
  waitForTask(owner_->service.discardPendingInvitationRecovery());
  EXPECT_FALSE(waitForTask(owner_->service.resumePendingInvitation()));

  // The owner's own readable attempt is not discarded.
  waitForTask(owner_->service.createInvitationOrResume(porchScope(), inDays(1), home_));
  EXPECT_EQ(controlPlaneOutcome(owner_->service.discardPendingInvitationRecovery()),
            "record:invite_attempt_discard_not_allowed");
  EXPECT_TRUE(waitForTask(owner_->invites.load()));

  // A home Space listed with another role than owner is not a home this device may select from.
  server_.spaces().addMember(home_, ownerEnrollment_->accountId(), QStringLiteral("admin"));
  EXPECT_EQ(controlPlaneOutcome(owner_->service.selectSpace(home_)), "record:home_space_unavailable");
}

}  // namespace
}  // namespace qf
