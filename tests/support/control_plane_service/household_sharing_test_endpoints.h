#pragma once
// The local service's household sharing: the owner's view of a Space's members and invitations,
// invitations created under their invite secret (the same secret and request replays the created
// invitation; the same secret with another request is "idempotency_conflict"), revoked, previewed
// and accepted from the secret (an account accepting again gets the same acceptance, marked
// replayed, for as long as the membership it made stands: a revoked member's is "conflict"), member revocation
// ("conflict" for a stale revision) and per-camera live priority and playback policy ("stale_grant_revision") with
// optimistic revisions. A revocation or grant change asked again after it was made (its answer lost) answers as it
// did, for as long as nothing changed the membership or grant since; a household admitted again continues the
// revisions of its revoked membership and grants, so that no change meant for those applies to the new ones. Refusals
// use the server's known codes ("invitation_not_found", "grant_not_found", "conflict", "invalid_request"). Only the
// Space's owner reads or changes its sharing; every body has exactly its keys and canonical values. An accepted member
// becomes a viewer of the Space and sees only its granted cameras. Test fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"
#include "control_plane_service/space_camera_test_endpoints.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

namespace qf::testing {

class ControlPlaneTestService;

class HouseholdSharingTestEndpoints : public ServiceEndpointGroup {
 public:
  static constexpr const char *kInvitationsPrefix = "/v1/control-plane/invitations";

  // Registers the group under the invitation prefix and as the Space group's sharing route.
  static HouseholdSharingTestEndpoints &addTo(ControlPlaneTestService &service, SpaceCameraTestEndpoints &spaces);

  HouseholdSharingTestEndpoints(ControlPlaneTestService &service, SpaceCameraTestEndpoints &spaces);

  ServiceResponse handle(const ServiceRequest &request) override;

  // Invitations, members with their camera grants and display names, as the service keeps them across
  // restarts, and back.
  const char *stateSection() const override { return "sharing"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // The account's memberships with their grants, the memberships of its home Space, the invitations it
  // made, of its Space or that it accepted, and its display name go.
  void eraseAccount(const ServiceErasedAccount &account) override;

  // Test controls and inspection.
  void setDisplayName(const QString &accountId, const QString &name) { displayNames_[accountId] = name; }
  // Makes the account a viewer of the Space with one camera shared (live view, playback not allowed), as
  // an accepted invitation would.
  void shareCamera(const QString &spaceId, const QString &accountId, const QString &cameraId);
  int invitationCount() const { return static_cast<int>(invitations_.size()); }
  // "pending", "accepted", "revoked", "expired", or empty for an unknown invitation.
  QString invitationStatus(const QString &inviteId) const;
  // How many create requests were answered from a stored invitation.
  int replayedCreations() const { return replayedCreations_; }

 private:
  struct Grant {
    QString grantId;
    QString status = QStringLiteral("active");
    qint64 revision = 1;
    QString livePriority = QStringLiteral("standard");
    bool playbackAllowed = false;
    qint64 mediaAuthorityRevision = 1;
    Json permissions;
    // When the member held the grant: epoch milliseconds where each span starts and ends, in turn; an odd
    // count leaves the last span running (the grant is held now).
    std::vector<qint64> heldSpansMs;
    // The owner's last change of the grant, while it is the grant's last: {"endpoint", "request" (its
    // body as written), "answer"}. The same change asked again answers as it did.
    std::optional<Json> lastChange;
    bool operator==(const Grant &) const = default;
  };
  struct Member {
    QString status = QStringLiteral("active");
    qint64 revision = 1;
    qint64 createdAtMs = 0;
    std::optional<qint64> revokedAtMs;
    std::vector<QString> cameraOrder;
    std::map<QString, Grant> grants;
    bool operator==(const Member &) const = default;
  };
  struct Invitation {
    QString spaceId;
    QString inviterAccountId;
    QString secret;
    std::string requestText;
    qint64 createdAtMs = 0;
    qint64 expiresAtMs = 0;
    QString status = QStringLiteral("pending");
    std::optional<qint64> consumedAtMs;
    std::optional<QString> consumedBy;
    std::optional<qint64> revokedAtMs;
    Json cameras;  // [{"cameraId", "permissions"}]
    bool operator==(const Invitation &) const = default;
  };

  ServiceResponse handleSpace(const ServiceRequest &request, const SpaceCameraTestEndpoints::AccountPrincipal &owner,
                              const QStringList &parts);
  ServiceResponse snapshot(const QString &spaceId);
  ServiceResponse createInvitation(const SpaceCameraTestEndpoints::AccountPrincipal &owner, const QString &spaceId,
                                   const Json &body);
  ServiceResponse revokeInvitation(const QString &spaceId, const QString &inviteId, const Json &body);
  ServiceResponse preview(const SpaceCameraTestEndpoints::AccountPrincipal &principal, const Json &body);
  ServiceResponse accept(const SpaceCameraTestEndpoints::AccountPrincipal &principal, const Json &body);
  // Whether the membership an accepted invitation made (or widened) for `accountId` still stands, with
  // a grant of every camera it names: only then does its acceptance replay.
  bool acceptanceStands(const QString &spaceId, const QString &accountId, const Invitation &invitation) const;
  ServiceResponse revokeMember(const QString &spaceId, const QString &accountId, const Json &body);
  void endGrantsOf(const QString &spaceId, const QString &cameraId);
  ServiceResponse updateGrant(const QString &spaceId, const QString &accountId, const QString &cameraId,
                              const QString &what, const Json &body);

  Invitation *invitationForSecret(const Json &body, const QString &spaceId);
  void refreshExpiry(Invitation &invitation) const;
  Json invitationJson(const QString &inviteId, const Invitation &invitation, bool withNames, bool withSpace) const;
  QString displayNameOf(const QString &accountId) const;
  std::optional<SpaceCameraTestEndpoints::AccountPrincipal> principalOf(const ServiceRequest &request) const;

  ControlPlaneTestService &service_;
  SpaceCameraTestEndpoints &spaces_;
  std::map<QString, Invitation> invitations_;
  // (Space, account) -> member.
  std::map<std::pair<QString, QString>, Member> members_;
  std::map<QString, QString> displayNames_;
  int replayedCreations_ = 0;
  // Every member state() writes out.
  auto records() { return std::tie(invitations_, members_, displayNames_, replayedCreations_); }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
