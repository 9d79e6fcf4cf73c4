/*
 * Enforces the rules of household sharing records at construction, so a record that breaks one is
 * never handed to a caller. Constructors move their arguments into members, then run shared
 * helpers over those members; the first broken rule throws ControlPlaneProtocolException with its
 * code, so the order of checks decides which code is seen. Rules that need just the record live
 * here, while comparison with a request is left to the endpoint checks. Enum values are converted
 * to and from wire words, and the printed forms of records replace identifiers and names with
 * fixed text.
 */
#include "network/household/control_plane_sharing_models.h"

#include "core/epoch_milliseconds.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <set>

namespace qf {

namespace sharing_rules {

void identifier(const QString &text, const std::string &code) { validateControlPlaneIdentifier(text, code); }

void displayText(const QString &text, const std::string &code) { detail::validateText(text, code); }

// Checks the range of one instant. The order between two instants is up to the callers.
void time(qint64 epochMs, const std::string &code) {
  if (!isRepresentableEpochMs(epochMs)) throw ControlPlaneProtocolException(code);
}

void revision(qint64 value, const std::string &code) { detail::validateRevision(value, code); }

void permissions(const ControlPlaneCameraPermissions &permissions) { validateCameraPermissions(permissions); }

// A set drops repeats, so a smaller size reveals a duplicate: {a, b, a} leaves 2 of 3 and throws.
// An empty list passes. The comparison is exact, so ids that differ in letter case count as
// different.
void unique(const std::vector<QString> &ids, const std::string &code) {
  const std::set<QString> distinct(ids.begin(), ids.end());
  if (distinct.size() != ids.size()) throw ControlPlaneProtocolException(code);
}

}  // namespace sharing_rules

namespace {

// Returns the exception instead of throwing it, so `throw` stays visible at the call site and the
// compiler knows that the path ends there.
ControlPlaneProtocolException sharingFailure(const char *code) { return ControlPlaneProtocolException(code); }

// Invitation records admit the viewer role alone. Members follow a looser rule that excludes just
// the owner.
void requireViewerRole(ControlPlaneMembershipRole role) {
  if (role != ControlPlaneMembershipRole::viewer) throw sharingFailure("invalid_invitation_role");
}

// Measures the lifetime from creation, not from the current time, so an invitation that has
// already run out can still be read. Equal times fail, and a span of exactly
// kMaxInvitationLifetimeMs passes.
void validateInvitationWindow(qint64 createdAtMs, qint64 expiresAtMs) {
  if (expiresAtMs <= createdAtMs || expiresAtMs - createdAtMs > kMaxInvitationLifetimeMs) {
    throw sharingFailure("invalid_invitation_expiry");
  }
}

// Ties the optional times to the status. Pending and expired carry neither a consumption nor a
// revocation, accepted carries the consumption alone, and revoked carries the revocation alone. No
// clock is read, so the status is not compared with the expiry.
void validateInvitationLifecycle(const ControlPlaneInvitationLifecycle &lifecycle) {
  // The time and the account of a consumption come as a pair. This must run first, because the
  // block below dereferences the account after testing just the time.
  if (lifecycle.consumedAtEpochMs.has_value() != lifecycle.consumedByAccountId.has_value()) {
    throw sharingFailure("invalid_invitation_consumption_state");
  }
  if (lifecycle.consumedAtEpochMs) {
    sharing_rules::time(*lifecycle.consumedAtEpochMs, "invalid_invitation_consumed_at");
    sharing_rules::identifier(*lifecycle.consumedByAccountId, "invalid_consumed_by_account_id");
  }
  if (lifecycle.revokedAtEpochMs) sharing_rules::time(*lifecycle.revokedAtEpochMs, "invalid_invitation_revoked_at");
  const bool accepted = lifecycle.status == ControlPlaneInvitationStatus::accepted;
  const bool revoked = lifecycle.status == ControlPlaneInvitationStatus::revoked;
  // Each comparison works in both directions. Accepted without a consumption gives true != false
  // and throws; expired with one gives false != true and throws as well. An accepted invitation
  // with a revocation time fails on the second half.
  if (accepted != lifecycle.consumedAtEpochMs.has_value() || revoked != lifecycle.revokedAtEpochMs.has_value()) {
    throw sharingFailure("invalid_invitation_lifecycle_state");
  }
}

// Both instants are range-checked before the window check subtracts them, which keeps the
// difference from overflowing.
void validateInvitationTimes(const ControlPlaneInvitationLifecycle &lifecycle) {
  sharing_rules::time(lifecycle.createdAtEpochMs, "invalid_invitation_created_at");
  sharing_rules::time(lifecycle.expiresAtEpochMs, "invalid_invitation_expiry");
  validateInvitationWindow(lifecycle.createdAtEpochMs, lifecycle.expiresAtEpochMs);
}

// Works for any camera type with a cameraId(), which lets previews, grant inputs and accepted
// grants share one rule. An empty list is refused here, whereas a member may have no cameras.
template <typename Camera>
void validateInvitationCameraScope(const std::vector<Camera> &cameras) {
  if (cameras.empty() || cameras.size() > static_cast<std::size_t>(kMaxInvitationCameras)) {
    throw sharingFailure("invalid_invitation_cameras");
  }
  std::vector<QString> ids;
  for (const auto &camera : cameras) ids.push_back(camera.cameraId());
  sharing_rules::unique(ids, "duplicate_camera");
}

// The one table behind the wire word, the parser and the printed form, so changing a word here
// changes all three.
const char *statusName(ControlPlaneInvitationStatus value) {
  switch (value) {
    case ControlPlaneInvitationStatus::pending: return "pending";
    case ControlPlaneInvitationStatus::accepted: return "accepted";
    case ControlPlaneInvitationStatus::revoked: return "revoked";
    case ControlPlaneInvitationStatus::expired: return "expired";
  }
  // Reached just for a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new status is not handled.
  return "pending";
}

}  // namespace

QString wireWord(ControlPlaneInvitationStatus value) { return QString::fromLatin1(statusName(value)); }

// Everything but active becomes "revoked", so a third status would need its own branch here and in
// sharingRecordStatusFromWire.
QString wireWord(ControlPlaneSharingRecordStatus value) {
  return value == ControlPlaneSharingRecordStatus::active ? QStringLiteral("active") : QStringLiteral("revoked");
}

// Compares the text with the word of each listed status, so reading and writing cannot drift
// apart. The match is exact: "Pending" throws. A new status must be added to this list too, or its
// word could be written but not read back.
ControlPlaneInvitationStatus invitationStatusFromWire(const QString &text) {
  for (const auto value : {ControlPlaneInvitationStatus::pending, ControlPlaneInvitationStatus::accepted,
                           ControlPlaneInvitationStatus::revoked, ControlPlaneInvitationStatus::expired}) {
    if (text == QLatin1String(statusName(value))) return value;
  }
  throw sharingFailure("invalid_invitation_status");
}

// An unknown or empty word throws instead of falling back to a status, unlike the two-way choice
// in wireWord.
ControlPlaneSharingRecordStatus sharingRecordStatusFromWire(const QString &text) {
  if (text == QLatin1String("active")) return ControlPlaneSharingRecordStatus::active;
  if (text == QLatin1String("revoked")) return ControlPlaneSharingRecordStatus::revoked;
  throw sharingFailure("invalid_record_status");
}

std::string printed(ControlPlaneInvitationStatus value) {
  return std::string("ControlPlaneInvitationStatus.") + statusName(value);
}

std::string printed(ControlPlaneSharingRecordStatus value) {
  return "ControlPlaneSharingRecordStatus." + wireWord(value).toStdString();
}

// Gives the enumerator name with its type, while printedPermissionList uses the wire words.
std::string printed(ControlPlaneCameraPermission value) {
  switch (value) {
    case ControlPlaneCameraPermission::liveView: return "ControlPlaneCameraPermission.liveView";
    case ControlPlaneCameraPermission::talk: return "ControlPlaneCameraPermission.talk";
    case ControlPlaneCameraPermission::cameraControl: return "ControlPlaneCameraPermission.cameraControl";
  }
  return "ControlPlaneCameraPermission.liveView";
}

std::string printedPermissionList(const ControlPlaneCameraPermissions &permissions) {
  std::string out = "[";
  for (const auto permission : permissions) {
    // The opening bracket makes the size 1, so the separator starts with the second entry. An
    // empty set prints as "[]".
    if (out.size() > 1) out += ", ";
    out += wireWord(permission).toStdString();
  }
  return out + "]";
}

// The checks read the members because the parameters have already been moved from. Status,
// priority and the playback flag are stored without a check, and a revoked grant has to meet the
// same rules as an active one.
ControlPlaneSharingCameraGrant::ControlPlaneSharingCameraGrant(QString cameraId, QString name, QString grantId,
                                                               ControlPlaneSharingRecordStatus status,
                                                               qint64 grantRevision, LiveViewerPriority livePriority,
                                                               bool playbackAllowed,
                                                               ControlPlaneCameraPermissions permissions)
    : cameraId_(std::move(cameraId)),
      name_(std::move(name)),
      grantId_(std::move(grantId)),
      status_(status),
      grantRevision_(grantRevision),
      livePriority_(livePriority),
      playbackAllowed_(playbackAllowed),
      permissions_(std::move(permissions)) {
  sharing_rules::identifier(cameraId_, "invalid_camera_id");
  sharing_rules::displayText(name_, "invalid_camera_name");
  sharing_rules::identifier(grantId_, "invalid_grant_id");
  sharing_rules::revision(grantRevision_, "invalid_grant_revision");
  sharing_rules::permissions(permissions_);
}

ControlPlaneSharingMember::ControlPlaneSharingMember(ControlPlaneSharingMemberFields fields) : f_(std::move(fields)) {
  sharing_rules::identifier(f_.accountId, "invalid_account_id");
  sharing_rules::displayText(f_.displayName, "invalid_display_name");
  // Refuses the owner alone; other roles pass, in contrast to the viewer rule for invitations.
  if (f_.role == ControlPlaneMembershipRole::owner) throw sharingFailure("invalid_sharing_member_role");
  sharing_rules::revision(f_.membershipRevision, "invalid_membership_revision");
  // The flag has to agree with the count: 0 recipients marked ready fails, and so do 2 recipients
  // marked not ready.
  if (f_.registeredRecipientCount < 0 || f_.registeredRecipientCount > kMaxRegisteredRecipients ||
      f_.recipientKeyReady != (f_.registeredRecipientCount > 0)) {
    throw sharingFailure("invalid_recipient_key_readiness");
  }
  sharing_rules::time(f_.createdAtEpochMs, "invalid_membership_created_at");
  if (f_.revokedAtEpochMs) {
    sharing_rules::time(*f_.revokedAtEpochMs, "invalid_membership_revoked_at");
    // A revocation in the same millisecond as the creation is accepted. An earlier one gets the
    // same code as a time out of range.
    if (*f_.revokedAtEpochMs < f_.createdAtEpochMs) throw sharingFailure("invalid_membership_revoked_at");
  }
  if (f_.cameras.size() > static_cast<std::size_t>(kMaxMemberCameras)) throw sharingFailure("too_many_member_cameras");
  std::vector<QString> ids;
  for (const auto &camera : f_.cameras) ids.push_back(camera.cameraId());
  sharing_rules::unique(ids, "duplicate_camera");
  // Equality is the failing case. Active with a revocation time gives true == true and throws;
  // revoked without one gives false == false and throws. This leaves active without a time and
  // revoked with one.
  if ((f_.status == ControlPlaneSharingRecordStatus::active) == f_.revokedAtEpochMs.has_value()) {
    throw sharingFailure("invalid_membership_revocation_state");
  }
}

ControlPlaneInvitationCameraPreview::ControlPlaneInvitationCameraPreview(QString cameraId, QString name,
                                                                         ControlPlaneCameraPermissions permissions)
    : cameraId_(std::move(cameraId)), name_(std::move(name)), permissions_(std::move(permissions)) {
  sharing_rules::identifier(cameraId_, "invalid_camera_id");
  sharing_rules::displayText(name_, "invalid_camera_name");
  sharing_rules::permissions(permissions_);
}

// Permissions are printed because they identify nobody. A field added to the record should be
// redacted here if it names a camera or a person.
std::string ControlPlaneInvitationCameraPreview::printed() const {
  return "ControlPlaneInvitationCameraPreview(cameraId: [REDACTED], name: [REDACTED], permissions: " +
         printedPermissionList(permissions_) + ")";
}

// Serves in both directions: as a camera in a creation request and as a camera in the created
// invitation read back. Checking here covers both.
ControlPlaneInvitationCameraGrantInput::ControlPlaneInvitationCameraGrantInput(
    QString cameraId, ControlPlaneCameraPermissions permissions)
    : cameraId_(std::move(cameraId)), permissions_(std::move(permissions)) {
  sharing_rules::identifier(cameraId_, "invalid_camera_id");
  sharing_rules::permissions(permissions_);
}

Json ControlPlaneInvitationCameraGrantInput::toJson() const {
  Json json = Json::object();
  json["cameraId"] = cameraId_.toStdString();
  json["permissions"] = permissionsToWire(permissions_);
  return json;
}

std::string ControlPlaneInvitationCameraGrantInput::printed() const {
  return "ControlPlaneInvitationCameraGrantInput(cameraId: [REDACTED], permissions: " +
         printedPermissionList(permissions_) + ")";
}

// The lifecycle is checked before the cameras. ControlPlaneCreatedInvitation does it the other way
// round, so an invitation with both faults reports a different code in each record.
ControlPlaneSharingInvitation::ControlPlaneSharingInvitation(QString inviteId, ControlPlaneMembershipRole role,
                                                             ControlPlaneInvitationLifecycle lifecycle,
                                                             std::vector<ControlPlaneInvitationCameraPreview> cameras)
    : inviteId_(std::move(inviteId)), role_(role), lifecycle_(std::move(lifecycle)), cameras_(std::move(cameras)) {
  sharing_rules::identifier(inviteId_, "invalid_invite_id");
  requireViewerRole(role_);
  validateInvitationTimes(lifecycle_);
  validateInvitationLifecycle(lifecycle_);
  validateInvitationCameraScope(cameras_);
}

ControlPlaneSharingSnapshot::ControlPlaneSharingSnapshot(QString spaceId,
                                                         std::vector<ControlPlaneSharingMember> members,
                                                         std::vector<ControlPlaneSharingInvitation> invitations)
    : spaceId_(std::move(spaceId)), members_(std::move(members)), invitations_(std::move(invitations)) {
  sharing_rules::identifier(spaceId_, "invalid_space_id");
  // The sizes are checked before the id lists are built, which bounds the copying. Both lists may
  // be empty.
  if (members_.size() > static_cast<std::size_t>(kMaxSharingMembers) ||
      invitations_.size() > static_cast<std::size_t>(kMaxSharingInvitations)) {
    throw sharingFailure("sharing_snapshot_too_large");
  }
  std::vector<QString> accounts;
  for (const auto &member : members_) accounts.push_back(member.accountId());
  // Uniqueness holds within a list: one account cannot appear as two members, and one invite id
  // cannot appear twice below.
  sharing_rules::unique(accounts, "duplicate_sharing_member");
  std::vector<QString> invites;
  for (const auto &invitation : invitations_) invites.push_back(invitation.inviteId());
  sharing_rules::unique(invites, "duplicate_invitation");
}

// Holds the Space and cameras without names, where an invitation in a snapshot has camera names
// and no Space of its own. The revoke request reads its answer into this type too, so all statuses
// must be acceptable here.
ControlPlaneCreatedInvitation::ControlPlaneCreatedInvitation(
    QString inviteId, QString spaceId, ControlPlaneMembershipRole role, ControlPlaneInvitationLifecycle lifecycle,
    std::vector<ControlPlaneInvitationCameraGrantInput> cameras)
    : inviteId_(std::move(inviteId)),
      spaceId_(std::move(spaceId)),
      role_(role),
      lifecycle_(std::move(lifecycle)),
      cameras_(std::move(cameras)) {
  sharing_rules::identifier(inviteId_, "invalid_invite_id");
  sharing_rules::identifier(spaceId_, "invalid_space_id");
  requireViewerRole(role_);
  validateInvitationTimes(lifecycle_);
  validateInvitationCameraScope(cameras_);
  validateInvitationLifecycle(lifecycle_);
}

std::string ControlPlaneCreatedInvitation::printed() const {
  // The qf:: qualifier is required. Inside a member function a plain printed() finds the member,
  // which hides the free overloads for roles and statuses.
  return "ControlPlaneCreatedInvitation(inviteId: [REDACTED], spaceId: [REDACTED], role: " + qf::printed(role_) +
         ", status: " + qf::printed(lifecycle_.status) + ", cameraCount: " + std::to_string(cameras_.size()) +
         ", secret: [REDACTED])";
}

// There is no creation time to measure from, so the expiry is checked for range alone, not for
// lifetime. The status is stored as given; the endpoint decides which statuses it accepts.
ControlPlaneInvitationPreview::ControlPlaneInvitationPreview(ControlPlaneInvitationPreviewFields fields)
    : f_(std::move(fields)) {
  sharing_rules::identifier(f_.inviteId, "invalid_invite_id");
  sharing_rules::identifier(f_.spaceId, "invalid_space_id");
  sharing_rules::displayText(f_.spaceName, "invalid_space_name");
  sharing_rules::displayText(f_.inviterDisplayName, "invalid_inviter_display_name");
  requireViewerRole(f_.role);
  sharing_rules::time(f_.expiresAtEpochMs, "invalid_invitation_expiry");
  validateInvitationCameraScope(f_.cameras);
}

// The redacted parts are fixed text and not derived from the fields, so even their lengths are not
// revealed.
std::string ControlPlaneInvitationPreview::printed() const {
  return "ControlPlaneInvitationPreview(inviteId: [REDACTED], spaceId: [REDACTED], spaceName: [REDACTED], "
         "inviterDisplayName: [REDACTED], role: " +
         qf::printed(f_.role) + ", status: " + qf::printed(f_.status) +
         ", cameraCount: " + std::to_string(f_.cameras.size()) + ", secret: [REDACTED])";
}

// Checks the grant by itself. Repeated cameras are caught by the acceptance that holds it.
ControlPlaneAcceptedCameraGrant::ControlPlaneAcceptedCameraGrant(QString cameraId, QString grantId,
                                                                 qint64 grantRevision,
                                                                 ControlPlaneCameraPermissions permissions)
    : cameraId_(std::move(cameraId)),
      grantId_(std::move(grantId)),
      grantRevision_(grantRevision),
      permissions_(std::move(permissions)) {
  sharing_rules::identifier(cameraId_, "invalid_camera_id");
  sharing_rules::identifier(grantId_, "invalid_grant_id");
  sharing_rules::revision(grantRevision_, "invalid_grant_revision");
  sharing_rules::permissions(permissions_);
}

// An acceptance has to name at least one camera and no camera twice. The account is checked for
// form here; whether it is the session's account is decided by requireAcceptanceMatches.
ControlPlaneInvitationAcceptance::ControlPlaneInvitationAcceptance(QString inviteId, QString spaceId, QString accountId,
                                                                   ControlPlaneMembershipRole role,
                                                                   qint64 membershipRevision,
                                                                   std::vector<ControlPlaneAcceptedCameraGrant> cameras)
    : inviteId_(std::move(inviteId)),
      spaceId_(std::move(spaceId)),
      accountId_(std::move(accountId)),
      role_(role),
      membershipRevision_(membershipRevision),
      cameras_(std::move(cameras)) {
  sharing_rules::identifier(inviteId_, "invalid_invite_id");
  sharing_rules::identifier(spaceId_, "invalid_space_id");
  sharing_rules::identifier(accountId_, "invalid_account_id");
  requireViewerRole(role_);
  sharing_rules::revision(membershipRevision_, "invalid_membership_revision");
  validateInvitationCameraScope(cameras_);
}

// Each field is checked on its own. That the revision is one above the expected one and the
// priority is the requested one can be judged just by requireLivePriorityUpdateMatches, which
// knows the request.
ControlPlaneLivePriorityUpdate::ControlPlaneLivePriorityUpdate(QString spaceId, QString accountId, QString cameraId,
                                                               QString grantId, qint64 grantRevision,
                                                               LiveViewerPriority livePriority)
    : spaceId_(std::move(spaceId)),
      accountId_(std::move(accountId)),
      cameraId_(std::move(cameraId)),
      grantId_(std::move(grantId)),
      grantRevision_(grantRevision),
      livePriority_(livePriority) {
  sharing_rules::identifier(spaceId_, "invalid_space_id");
  sharing_rules::identifier(accountId_, "invalid_account_id");
  sharing_rules::identifier(cameraId_, "invalid_camera_id");
  sharing_rules::identifier(grantId_, "invalid_grant_id");
  sharing_rules::revision(grantRevision_, "invalid_grant_revision");
}

}  // namespace qf
