// A member's motion alerts through the real stack against the local service: a household sees the
// alerts of a shared camera raised while it held the camera's grant, never those from before it joined
// or from while its access was revoked, also after it is admitted again and when an alert comes again
// with its clip; the owner sees them all.
#include "household_sharing_fixture.h"

#include "network/household/control_plane_sharing_endpoints.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "security/identity/camera_device_identity.h"

#include <QDateTime>

namespace qf {
namespace {

using testing::HouseholdInstallation;

class HouseholdMemberAlertsTest : public testing::HouseholdSharingFixture {
 protected:
  void SetUp() override {
    server_.setNowEpochMs([this] { return QDateTime::currentMSecsSinceEpoch() + shiftMs_; });
    HouseholdSharingFixture::SetUp();
    // The porch camera's key, as the fixture enrolled it.
    QByteArray scalar(32, 'p');
    scalar[0] = 0x17;
    camera_.emplace(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
    ControlPlaneMotionAlertClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
    options.nowEpochMs = [this] { return server_.nowEpochMs(); };
    alerts_ =
        std::make_unique<ControlPlaneMotionAlertClient>(false, server_.baseUri(), server_.origin(), std::move(options));
  }

  // Time moves on by a minute, then the camera delivers an alert that occurred `ageMs` before; returns
  // its id.
  QString raise(qint64 ageMs = 1'000) {
    shiftMs_ += 60'000;
    const auto key = server_.spaces().cameraKey(home_, porch_);
    const auto attempt =
        alerts_->createPublishAttempt(porch_, key->revision, camera_->fingerprintSha256(), key->deviceKeyId,
                                      QDateTime::fromMSecsSinceEpoch(server_.nowEpochMs() - ageMs, Qt::UTC), home_);
    return waitForTask(alerts_->publish(attempt, *camera_)).alertId();
  }

  void memberJoins() {
    shiftMs_ += 60'000;
    const auto handoff = waitForTask(owner_->service.createInvitationOrResume(porchScope(), inDays(3), home_));
    waitForTask(owner_->service.confirmInvitationTransferStored(handoff));
    const auto review = waitForTask(
        member_->service.previewInvitation(AccountInvitationTransferPayload::decode(handoff.transferCode())));
    waitForTask(member_->service.acceptReviewedInvitation(review));
  }

  void memberRevoked() {
    shiftMs_ += 60'000;
    const auto sharing = waitForTask(owner_->service.loadSharing(home_));
    ASSERT_EQ(sharing.members().size(), 1u);
    waitForTask(owner_->service.revokeMember(sharing.members()[0].accountId(),
                                             sharing.members()[0].membershipRevision(), home_));
  }

  // The alerts the household's feed holds after `after` (from the start without one); `next` takes
  // the page's next cursor.
  std::vector<QString> feedOf(HouseholdInstallation &household,
                              std::optional<ControlPlaneMotionAlertCursor> after = std::nullopt,
                              std::optional<ControlPlaneMotionAlertCursor> *next = nullptr) {
    const auto session = waitForTask(household.stack.service.authenticateEnrollment());
    const auto page = waitForTask(alerts_->fetchFeed(session.accessToken(), after, false, 100, home_));
    std::vector<QString> ids;
    for (const auto &alert : page.alerts()) ids.push_back(alert.alertId());
    if (next) *next = page.nextCursor();
    return ids;
  }

  qint64 shiftMs_ = 0;
  std::optional<CameraDeviceIdentity> camera_;
  std::unique_ptr<ControlPlaneMotionAlertClient> alerts_;
};

TEST_F(HouseholdMemberAlertsTest, AMemberSeesOnlyTheAlertsRaisedWhileItHeldTheCamera) {
  const QString beforeJoining = raise();
  memberJoins();
  const QString whileMember = raise();
  EXPECT_EQ(feedOf(*member_), (std::vector<QString>{whileMember}));

  ASSERT_NO_FATAL_FAILURE(memberRevoked());
  const QString whileRevoked = raise();
  memberJoins();
  // An alert of the revoked minutes that the camera could deliver only now is not the member's either.
  const QString deliveredLate = raise(100'000);
  const QString afterReturning = raise();
  std::optional<ControlPlaneMotionAlertCursor> memberRead;
  std::optional<ControlPlaneMotionAlertCursor> ownerRead;
  EXPECT_EQ(feedOf(*member_, std::nullopt, &memberRead), (std::vector<QString>{whileMember, afterReturning}));
  EXPECT_EQ(feedOf(*owner_, std::nullopt, &ownerRead),
            (std::vector<QString>{beforeJoining, whileMember, whileRevoked, deliveredLate, afterReturning}));

  // An alert that gains its clip comes again after the cursors read so far, and still only to those
  // who held the camera when it was raised.
  for (const QString &alertId : {beforeJoining, whileMember, whileRevoked, deliveredLate}) {
    server_.motionAlerts().attachEncryptedMedia(home_, alertId, canonicalBase64Url(secureRandomBytes(16)),
                                                server_.nowEpochMs());
  }
  EXPECT_EQ(feedOf(*member_, memberRead), (std::vector<QString>{whileMember}));
  EXPECT_EQ(feedOf(*owner_, ownerRead),
            (std::vector<QString>{beforeJoining, whileMember, whileRevoked, deliveredLate}));

  // What the service keeps for a restart still tells when the member held the camera.
  server_.sharing().restoreState(server_.sharing().state(), testing::ServiceStateLayout::current);
  server_.motionAlerts().restoreState(server_.motionAlerts().state(), testing::ServiceStateLayout::current);
  EXPECT_EQ(feedOf(*member_), (std::vector<QString>{afterReturning, whileMember}));
  EXPECT_EQ(feedOf(*member_, memberRead), (std::vector<QString>{whileMember}));
}

}  // namespace
}  // namespace qf
