// A full house on one Space camera through the real stack against the local service: the camera takes
// the four viewers its live runtime serves; the live priority the owner sets for a member on Members is
// the ceiling of that member's card and of its live sessions; a full camera offers a replacement only to
// a viewer who outranks a running view, replaces the lowest after confirmation, and otherwise is busy.
#include "household_sharing_fixture.h"

#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/household/control_plane_sharing_endpoints.h"
#include "core/secure_random_bytes.h"
#include "security/identity/camera_device_identity.h"

#include <algorithm>

namespace qf {
namespace {

using testing::controlPlaneOutcome;
using testing::HouseholdInstallation;

class HouseholdLivePriorityTest : public testing::HouseholdSharingFixture {
 protected:
  void SetUp() override {
    HouseholdSharingFixture::SetUp();
    neighbour_ = std::make_unique<HouseholdInstallation>(dir_.filePath("neighbour.json"), server_);
    neighbourEnrollment_ = neighbour_->bootstrap(QStringLiteral("Bo"));
    QByteArray scalar(32, 'd');
    scalar[0] = 0x19;
    camera_.emplace(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
    const auto session = waitForTask(owner_->stack.service.authenticateEnrollment());
    const auto request = ControlPlaneCameraEnrollmentRequest::fromIdentity(*camera_, QStringLiteral("Door"))
                             .withIdempotencyKey(canonicalBase64Url(QByteArray(32, 'd')));
    door_.emplace(waitForTask(qf::enrollCamera(*owner_->stack.makeClient(), session.accessToken(), request, home_)));
    reportReady();
  }

  void reportReady() {
    auto client = owner_->stack.makeClient();
    const CameraChallengeScope scope{ownerEnrollment_->accountId(),
                                     home_,
                                     door_->cameraId(),
                                     door_->revision(),
                                     door_->deviceKeyId(),
                                     QString::fromLatin1(kCameraPresenceAction)};
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*client, scope));
    const auto token =
        waitForTask(redeemCameraPresenceAuthenticationChallenge(*client, challenge.createProof(*camera_)));
    waitForTask(publishCameraPresence(*owner_->stack.makeClient(), home_, door_->cameraId(), door_->revision(),
                                      token.cameraPresenceToken(), ControlPlaneCameraPresenceStatus::ready,
                                      std::nullopt));
  }

  // The household joins the Space with live view of the door camera, as its Members page accepts.
  void join(HouseholdInstallation &household) {
    const std::vector<InviteCreationCameraScope> scope{
        InviteCreationCameraScope(door_->cameraId(), {ControlPlaneCameraPermission::liveView})};
    const auto handoff = waitForTask(owner_->service.createInvitationOrResume(scope, inDays(3), home_));
    waitForTask(owner_->service.confirmInvitationTransferStored(handoff));
    const auto review = waitForTask(
        household.service.previewInvitation(AccountInvitationTransferPayload::decode(handoff.transferCode())));
    waitForTask(household.service.acceptReviewedInvitation(review));
  }

  // What the household's Watch card of the door camera reads.
  ControlPlaneAuthorizedCamera card(HouseholdInstallation &household, ControlPlaneMembershipRole role) {
    const auto snapshot = waitForTask(household.service.authorizedCameraSnapshot(home_, role));
    const auto *camera = snapshot.findCamera(door_->cameraId());
    if (camera == nullptr) throw std::logic_error("the door camera is not listed");
    return *camera;
  }

  QCoro::Task<ControlPlaneViewerLiveSessionCredential> open(HouseholdInstallation &household, bool preempt = false) {
    const auto session = co_await household.stack.service.authenticateEnrollment();
    // A focused view from Watch asks for primary; the server caps it at the member's ceiling.
    const ViewerLiveSessionRequest request{home_,
                                           door_->cameraId(),
                                           canonicalBase64Url(secureRandomBytes(32)),
                                           LiveViewerPriority::primary,
                                           ViewerLiveSessionMode::focused,
                                           preempt};
    co_return co_await createViewerLiveSession(*household.stack.makeClient(), session, request);
  }

  std::unique_ptr<HouseholdInstallation> neighbour_;
  std::optional<AccountEnrollment> neighbourEnrollment_;
  std::optional<CameraDeviceIdentity> camera_;
  std::optional<ControlPlaneCameraEnrollmentResult> door_;
};

TEST_F(HouseholdLivePriorityTest, TheOwnersPriorityForAMemberDecidesItsViewsAndWhatAFullCameraOffers) {
  using Role = ControlPlaneMembershipRole;
  const auto empty = card(*owner_, Role::owner);
  EXPECT_EQ(empty.viewerCapacity(), 4);
  EXPECT_EQ(empty.availableViewerSlots(), 4);
  EXPECT_EQ(empty.priorityCeiling(), LiveViewerPriority::primary);

  join(*member_);
  join(*neighbour_);
  EXPECT_EQ(card(*member_, Role::viewer).priorityCeiling(), LiveViewerPriority::standard);
  // The owner moves Grace to Background on Members: her card and her next views follow.
  const auto sharing = waitForTask(owner_->service.loadSharing(home_));
  const auto grace = std::find_if(sharing.members().begin(), sharing.members().end(), [&](const auto &member) {
    return member.accountId() == memberEnrollment_->accountId();
  });
  ASSERT_NE(grace, sharing.members().end());
  const auto grant = std::find_if(grace->cameras().begin(), grace->cameras().end(),
                                  [&](const auto &camera) { return camera.cameraId() == door_->cameraId(); });
  ASSERT_NE(grant, grace->cameras().end());
  waitForTask(owner_->service.updateMemberCameraLivePriority(
      grace->accountId(), door_->cameraId(), grant->grantRevision(), LiveViewerPriority::background, home_));
  EXPECT_EQ(card(*member_, Role::viewer).priorityCeiling(), LiveViewerPriority::background);
  EXPECT_EQ(card(*neighbour_, Role::viewer).priorityCeiling(), LiveViewerPriority::standard);

  // Four views fill the camera: three of the owner's and Grace's, which runs at her ceiling.
  for (int i = 0; i < 3; ++i) waitForTask(open(*owner_));
  const auto background = waitForTask(open(*member_));
  EXPECT_EQ(background.mediaPolicy(),
            ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, LiveViewerPriority::background));
  const auto full = card(*owner_, Role::owner);
  EXPECT_EQ(full.activeViewerCount(), 4);
  EXPECT_EQ(full.availableViewerSlots(), 0);
  EXPECT_EQ(full.readiness(), ControlPlaneCameraReadiness::unavailable);

  struct Case {
    const char *who;
    HouseholdInstallation *household;
    Role role;
    bool offered;  // a lower-priority view runs that this viewer may replace
  };
  const Case whileGraceWatches[] = {
      {"the owner", owner_.get(), Role::owner, true},
      {"a standard member", neighbour_.get(), Role::viewer, true},
      {"Grace herself", member_.get(), Role::viewer, false},
  };
  for (const Case &each : whileGraceWatches) {
    SCOPED_TRACE(each.who);
    EXPECT_EQ(card(*each.household, each.role).priorityPreemptionAvailable(), each.offered);
  }
  EXPECT_EQ(controlPlaneOutcome(open(*member_)), "api:camera_busy");

  // A standard member must confirm; confirmed, it takes Grace's place, and her view ends as replaced.
  EXPECT_EQ(controlPlaneOutcome(open(*neighbour_)), "api:priority_preemption_confirmation_required");
  const auto standard = waitForTask(open(*neighbour_, true));
  EXPECT_TRUE(standard.replacedLowerPriorityViewer());
  EXPECT_EQ(standard.mediaPolicy(),
            ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, LiveViewerPriority::standard));
  EXPECT_EQ(server_.spaces().liveSessionEndReason(background.sessionId()), QStringLiteral("priority_preempted"));

  // Now nobody ranks below what a member may take: only the owner still outranks the standard view, and
  // equal priorities are never replaced.
  const Case afterwards[] = {
      {"the owner", owner_.get(), Role::owner, true},
      {"a standard member", neighbour_.get(), Role::viewer, false},
      {"Grace", member_.get(), Role::viewer, false},
  };
  for (const Case &each : afterwards) {
    SCOPED_TRACE(each.who);
    EXPECT_EQ(card(*each.household, each.role).priorityPreemptionAvailable(), each.offered);
  }
  EXPECT_EQ(controlPlaneOutcome(open(*neighbour_, true)), "api:camera_busy");
}

}  // namespace
}  // namespace qf
