/*
 * Turns the server's JSON answers about sharing into typed values and checks that an answer
 * belongs to the request that was made. A parser first demands the exact set of keys, then reads
 * the fields through small shared helpers that carry the error codes, and finally hands them to
 * the model's constructor. Lists are checked for size before their elements are parsed. The
 * functions at the end take the parsed value and compare it with what was asked;
 * parseSharingSnapshot and parseMemberRevocation do that comparison themselves. Failures raised
 * here are ControlPlaneProtocolException with a short code, and no state is kept between calls.
 */
#include "network/household/control_plane_sharing_answers.h"

#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>

namespace qf {
namespace {

// Also the limit passed for role, status and live priority texts, not only for ids, so changing it
// affects those fields too.
constexpr qsizetype kSharingIdBytes = 64;
constexpr qsizetype kSharingNameBytes = 256;

// Returns the exception instead of throwing it, because the field helpers take it as an argument
// and raise it only when their check fails.
ControlPlaneProtocolException sharingAnswerFailure(const char *code) { return ControlPlaneProtocolException(code); }

// Exactly the required keys plus any of the optional ones.
void requireSharingShape(const Json &object, std::initializer_list<std::string_view> required,
                         std::initializer_list<std::string_view> optional = {}) {
  // Since unlisted keys are refused, a field added to an answer on the server breaks parsing until
  // it is named in the matching list here.
  requireKeys(object, required, optional, sharingAnswerFailure("unexpected_response_shape"));
}

// Only reads the text within the size limit; the identifier rules are a separate check, as
// parseSharingSnapshot and parseMemberRevocation show.
QString sharingId(const Json &object, std::string_view key) {
  return requireText(object, key, kSharingIdBytes, invalidWireField);
}

qint64 sharingTime(const Json &object, std::string_view key) {
  // Two checks share one error: the field must be a qint64, and epochMilliseconds must then accept
  // its value. Either failure is reported through invalidWireField for the same key.
  return controlplane::epochMilliseconds(requireField<qint64>(object, key, invalidWireField), invalidWireField(key));
}

// Read only when present; a present null fails like a bad value.
std::optional<qint64> optionalSharingTime(const Json &object, std::string_view key) {
  const auto value = optionalField<qint64>(object, key, invalidWireField);
  if (!value) return std::nullopt;
  return controlplane::epochMilliseconds(*value, invalidWireField(key));
}

ControlPlaneMembershipRole sharingRole(const Json &object) {
  return membershipRoleFromWire(requireText(object, "role", kSharingIdBytes, invalidWireField));
}

ControlPlaneCameraPermissions sharingPermissions(const Json &object) {
  return cameraPermissionsFromWire(requireField<JsonValue>(object, "permissions", invalidWireField));
}

// Both bounds are inclusive, and a missing field, a value that is not an array and a wrong size
// all give the caller's code. With a minimum of 1 an empty camera list is refused, while a minimum
// of 0 lets an empty member list through. The result refers into the given object, so that object
// must stay alive while the list is used.
const Json &sharingList(const Json &object, std::string_view key, std::size_t minimum, std::size_t maximum,
                        const char *code) {
  const Json &list = requireField<JsonArray>(object, key, sharingAnswerFailure(code));
  if (list.size() < minimum || list.size() > maximum) throw sharingAnswerFailure(code);
  return list;
}

const Json &sharingObject(const Json &object, std::string_view key, const char *code) {
  return requireField<JsonObject>(object, key, sharingAnswerFailure(code));
}

// Has an error code of its own instead of the general invalidWireField one, so callers can tell a
// bad consumer id from other bad fields.
std::optional<QString> consumedBy(const Json &object) {
  return optionalNullableText(object, "consumedByAccountId", kSharingIdBytes,
                              sharingAnswerFailure("invalid_consumed_by_account_id"));
}

ControlPlaneSharingCameraGrant parseMemberGrant(const Json &grant) {
  // The type is tested before the keys, so an element that is a number or a string gets the code
  // for a bad grant and not the one for a wrong shape.
  if (!grant.is_object()) throw sharingAnswerFailure("invalid_camera_grant");
  requireSharingShape(grant, {"cameraId", "name", "grantId", "status", "grantRevision", "permissions", "livePriority",
                              "playbackAllowed"});
  // Fields are read into locals one after another because C++ does not fix the order in which
  // constructor arguments are evaluated. This way the first bad field in this order decides the
  // error.
  QString cameraId = sharingId(grant, "cameraId");
  QString name = requireText(grant, "name", kSharingNameBytes, invalidWireField);
  QString grantId = sharingId(grant, "grantId");
  const auto status = sharingRecordStatusFromWire(requireText(grant, "status", kSharingIdBytes, invalidWireField));
  const qint64 revision = requireField<qint64>(grant, "grantRevision", invalidWireField);
  const auto priority =
      liveViewerPriorityFromWire(requireText(grant, "livePriority", kSharingIdBytes, invalidWireField));
  const bool playback = requireField<bool>(grant, "playbackAllowed", invalidWireField);
  auto permissions = sharingPermissions(grant);
  return ControlPlaneSharingCameraGrant(std::move(cameraId), std::move(name), std::move(grantId), status, revision,
                                        priority, playback, std::move(permissions));
}

ControlPlaneSharingMember parseSharingMember(const Json &member) {
  if (!member.is_object()) throw sharingAnswerFailure("invalid_sharing_member");
  requireSharingShape(member,
                      {"accountId", "displayName", "role", "status", "membershipRevision", "registeredRecipientCount",
                       "recipientKeyReady", "createdAtEpochMs", "cameras"},
                      {"revokedAtEpochMs"});
  // Taken before the other fields, so a member with too many cameras is refused before any grant
  // is parsed. An empty list is valid: a member may have no camera.
  const Json &cameras = sharingList(member, "cameras", 0, kMaxMemberCameras, "invalid_member_cameras");
  ControlPlaneSharingMemberFields fields;
  fields.accountId = sharingId(member, "accountId");
  fields.displayName = requireText(member, "displayName", kSharingNameBytes, invalidWireField);
  fields.role = sharingRole(member);
  fields.status = sharingRecordStatusFromWire(requireText(member, "status", kSharingIdBytes, invalidWireField));
  fields.membershipRevision = requireField<qint64>(member, "membershipRevision", invalidWireField);
  fields.registeredRecipientCount = requireField<qint64>(member, "registeredRecipientCount", invalidWireField);
  fields.recipientKeyReady = requireField<bool>(member, "recipientKeyReady", invalidWireField);
  fields.createdAtEpochMs = sharingTime(member, "createdAtEpochMs");
  // Stays empty when the key is absent, which the shape check above permits for this field alone.
  fields.revokedAtEpochMs = optionalSharingTime(member, "revokedAtEpochMs");
  for (const Json &grant : cameras) fields.cameras.push_back(parseMemberGrant(grant));
  return ControlPlaneSharingMember(std::move(fields));
}

// The form of a camera that carries a name, used for listed invitations and for the preview.
// parseCreatedCamera reads the form without one, and because shapes are exact the two cannot stand
// in for each other.
ControlPlaneInvitationCameraPreview parsePreviewCamera(const Json &camera) {
  if (!camera.is_object()) throw sharingAnswerFailure("invalid_invitation_camera");
  requireSharingShape(camera, {"cameraId", "name", "permissions"});
  QString cameraId = sharingId(camera, "cameraId");
  QString name = requireText(camera, "name", kSharingNameBytes, invalidWireField);
  // The permissions may be read inside the argument list because they are the last field left, so
  // no other read competes with them for the first error.
  return ControlPlaneInvitationCameraPreview(std::move(cameraId), std::move(name), sharingPermissions(camera));
}

ControlPlaneInvitationCameraGrantInput parseCreatedCamera(const Json &camera) {
  if (!camera.is_object()) throw sharingAnswerFailure("invalid_invitation_camera");
  requireSharingShape(camera, {"cameraId", "permissions"});
  QString cameraId = sharingId(camera, "cameraId");
  return ControlPlaneInvitationCameraGrantInput(std::move(cameraId), sharingPermissions(camera));
}

// The lifecycle fields an invitation and a created invitation share, read in wire order.
ControlPlaneInvitationLifecycle parseLifecycle(const Json &invitation, std::optional<QString> consumedByAccountId) {
  ControlPlaneInvitationLifecycle lifecycle;
  lifecycle.status = invitationStatusFromWire(requireText(invitation, "status", kSharingIdBytes, invalidWireField));
  lifecycle.createdAtEpochMs = sharingTime(invitation, "createdAtEpochMs");
  lifecycle.expiresAtEpochMs = sharingTime(invitation, "expiresAtEpochMs");
  // The consumed and revoked times are independent optional fields; an absent one becomes nullopt,
  // not zero, so it cannot be mistaken for a time.
  lifecycle.consumedAtEpochMs = optionalSharingTime(invitation, "consumedAtEpochMs");
  lifecycle.consumedByAccountId = std::move(consumedByAccountId);
  lifecycle.revokedAtEpochMs = optionalSharingTime(invitation, "revokedAtEpochMs");
  return lifecycle;
}

ControlPlaneSharingInvitation parseSharingInvitation(const Json &invitation) {
  if (!invitation.is_object()) throw sharingAnswerFailure("invalid_invitation");
  // The three optional keys describe what happened to the invitation later, so an answer without
  // them is complete.
  requireSharingShape(invitation, {"inviteId", "role", "status", "createdAtEpochMs", "expiresAtEpochMs", "cameras"},
                      {"consumedAtEpochMs", "consumedByAccountId", "revokedAtEpochMs"});
  auto consumer = consumedBy(invitation);
  QString inviteId = sharingId(invitation, "inviteId");
  const auto role = sharingRole(invitation);
  auto lifecycle = parseLifecycle(invitation, std::move(consumer));
  // At least one camera is required, unlike in a member's list, so an invitation that grants
  // nothing is refused.
  const Json &list = sharingList(invitation, "cameras", 1, kMaxInvitationCameras, "invalid_invitation_cameras");
  std::vector<ControlPlaneInvitationCameraPreview> cameras;
  for (const Json &camera : list) cameras.push_back(parsePreviewCamera(camera));
  return ControlPlaneSharingInvitation(std::move(inviteId), role, std::move(lifecycle), std::move(cameras));
}

// Differs from parseMemberGrant in having no name and no status, so the two grant shapes need
// separate parsers.
ControlPlaneAcceptedCameraGrant parseAcceptedGrant(const Json &grant) {
  if (!grant.is_object()) throw sharingAnswerFailure("invalid_camera_grant");
  requireSharingShape(grant,
                      {"cameraId", "grantId", "grantRevision", "permissions", "livePriority", "playbackAllowed"});
  QString cameraId = sharingId(grant, "cameraId");
  QString grantId = sharingId(grant, "grantId");
  const qint64 revision = requireField<qint64>(grant, "grantRevision", invalidWireField);
  // Checked for type and value, then not kept: the member's own grants are read from the snapshot.
  liveViewerPriorityFromWire(requireText(grant, "livePriority", kSharingIdBytes, invalidWireField));
  requireField<bool>(grant, "playbackAllowed", invalidWireField);
  return ControlPlaneAcceptedCameraGrant(std::move(cameraId), std::move(grantId), revision, sharingPermissions(grant));
}

}  // namespace

// The Space id is settled before the lists are looked at, so an answer for another Space is
// refused without parsing its members. If s1 was requested and s2 is answered, the code is
// space_scope_mismatch.
ControlPlaneSharingSnapshot parseSharingSnapshot(const Json &response, const QString &spaceId) {
  requireSharingShape(response, {"spaceId", "members", "invitations"});
  QString answeredSpace = sharingId(response, "spaceId");
  sharing_rules::identifier(answeredSpace, "invalid_space_id");
  if (answeredSpace != spaceId) throw sharingAnswerFailure("space_scope_mismatch");
  // Both lists are measured before either is parsed, so too many invitations are noticed before
  // work is spent on the members. The two limits share one code, which therefore does not tell
  // which list was too long.
  const Json &members = sharingList(response, "members", 0, kMaxSharingMembers, "sharing_snapshot_too_large");
  const Json &invitations =
      sharingList(response, "invitations", 0, kMaxSharingInvitations, "sharing_snapshot_too_large");
  std::vector<ControlPlaneSharingMember> parsedMembers;
  for (const Json &member : members) parsedMembers.push_back(parseSharingMember(member));
  std::vector<ControlPlaneSharingInvitation> parsedInvitations;
  for (const Json &invitation : invitations) parsedInvitations.push_back(parseSharingInvitation(invitation));
  return ControlPlaneSharingSnapshot(std::move(answeredSpace), std::move(parsedMembers), std::move(parsedInvitations));
}

// Its result type is also what requireRevokedInvitationMatches takes, so the status is read as
// answered and not assumed to be pending. Whether the invitation fits the request is left to the
// matching functions below.
ControlPlaneCreatedInvitation parseCreatedInvitation(const Json &response) {
  requireSharingShape(response,
                      {"inviteId", "spaceId", "role", "status", "createdAtEpochMs", "expiresAtEpochMs", "cameras"},
                      {"consumedAtEpochMs", "consumedByAccountId", "revokedAtEpochMs"});
  auto consumer = consumedBy(response);
  QString inviteId = sharingId(response, "inviteId");
  QString spaceId = sharingId(response, "spaceId");
  const auto role = sharingRole(response);
  auto lifecycle = parseLifecycle(response, std::move(consumer));
  const Json &list = sharingList(response, "cameras", 1, kMaxInvitationCameras, "invalid_invitation_cameras");
  std::vector<ControlPlaneInvitationCameraGrantInput> cameras;
  for (const Json &camera : list) cameras.push_back(parseCreatedCamera(camera));
  return ControlPlaneCreatedInvitation(std::move(inviteId), std::move(spaceId), role, std::move(lifecycle),
                                       std::move(cameras));
}

ControlPlaneInvitationPreview parseInvitationPreview(const Json &response) {
  requireSharingShape(response, {"inviteId", "space", "inviter", "role", "status", "expiresAtEpochMs", "cameras"});
  // The nested objects get their own shape checks because requireSharingShape looks only at the
  // keys of the object it is given. An extra key inside space or inviter is therefore refused as
  // well.
  const Json &space = sharingObject(response, "space", "invalid_space");
  requireSharingShape(space, {"id", "name"});
  const Json &inviter = sharingObject(response, "inviter", "invalid_inviter");
  requireSharingShape(inviter, {"displayName"});
  ControlPlaneInvitationPreviewFields fields;
  fields.inviteId = sharingId(response, "inviteId");
  fields.spaceId = sharingId(space, "id");
  fields.spaceName = requireText(space, "name", kSharingNameBytes, invalidWireField);
  fields.inviterDisplayName = requireText(inviter, "displayName", kSharingNameBytes, invalidWireField);
  fields.role = sharingRole(response);
  fields.status = invitationStatusFromWire(requireText(response, "status", kSharingIdBytes, invalidWireField));
  // Only the expiry is read here: the preview shape has no creation, consumption or revocation
  // times, and an answer that contains one fails the shape check.
  fields.expiresAtEpochMs = sharingTime(response, "expiresAtEpochMs");
  const Json &list = sharingList(response, "cameras", 1, kMaxInvitationCameras, "invalid_invitation_cameras");
  for (const Json &camera : list) fields.cameras.push_back(parsePreviewCamera(camera));
  return ControlPlaneInvitationPreview(std::move(fields));
}

ControlPlaneInvitationAcceptance parseInvitationAcceptance(const Json &response) {
  requireSharingShape(response,
                      {"inviteId", "spaceId", "accountId", "role", "membershipRevision", "replayed", "cameras"});
  // Checked for its type and then dropped, so the returned value does not tell a repeated
  // acceptance from a first one.
  requireField<bool>(response, "replayed", invalidWireField);
  const Json &list = sharingList(response, "cameras", 1, kMaxInvitationCameras, "invalid_invitation_cameras");
  QString inviteId = sharingId(response, "inviteId");
  QString spaceId = sharingId(response, "spaceId");
  QString accountId = sharingId(response, "accountId");
  const auto role = sharingRole(response);
  const qint64 revision = requireField<qint64>(response, "membershipRevision", invalidWireField);
  std::vector<ControlPlaneAcceptedCameraGrant> cameras;
  for (const Json &grant : list) cameras.push_back(parseAcceptedGrant(grant));
  return ControlPlaneInvitationAcceptance(std::move(inviteId), std::move(spaceId), std::move(accountId), role, revision,
                                          std::move(cameras));
}

// Returns the new membership revision, but only after the answer has been tied to the requested
// Space and account.
qint64 parseMemberRevocation(const Json &response, const QString &spaceId, const QString &accountId,
                             qint64 expectedMembershipRevision) {
  requireSharingShape(response, {"spaceId", "accountId", "status", "membershipRevision"});
  const QString answeredSpace = sharingId(response, "spaceId");
  const QString answeredAccount = sharingId(response, "accountId");
  const QString status = requireText(response, "status", kSharingIdBytes, invalidWireField);
  const qint64 revision = requireField<qint64>(response, "membershipRevision", invalidWireField);
  // The ids and the revision are checked for form before they are compared, so a malformed value
  // gets its own code and not the mismatch code.
  sharing_rules::identifier(answeredSpace, "invalid_space_id");
  sharing_rules::identifier(answeredAccount, "invalid_account_id");
  sharing_rules::revision(revision, "invalid_membership_revision");
  // The revocation must have raised the revision by exactly one: with 4 expected, only 5 passes,
  // while 4 or 6 is a mismatch. The status is compared as text, so any word other than revoked,
  // known or not, also ends as a mismatch and not as an unknown status.
  if (answeredSpace != spaceId || answeredAccount != accountId || status != QLatin1String("revoked") ||
      revision != expectedMembershipRevision + 1) {
    throw sharingAnswerFailure("membership_revocation_scope_mismatch");
  }
  return revision;
}

// Takes no expected values, unlike parseMemberRevocation; the caller has to pass the result to
// requireLivePriorityUpdateMatches to tie it to the request.
ControlPlaneLivePriorityUpdate parseLivePriorityUpdate(const Json &response) {
  requireSharingShape(response, {"spaceId", "accountId", "cameraId", "grantId", "grantRevision", "livePriority"});
  QString spaceId = sharingId(response, "spaceId");
  QString accountId = sharingId(response, "accountId");
  QString cameraId = sharingId(response, "cameraId");
  QString grantId = sharingId(response, "grantId");
  const qint64 revision = requireField<qint64>(response, "grantRevision", invalidWireField);
  const auto priority =
      liveViewerPriorityFromWire(requireText(response, "livePriority", kSharingIdBytes, invalidWireField));
  return ControlPlaneLivePriorityUpdate(std::move(spaceId), std::move(accountId), std::move(cameraId),
                                        std::move(grantId), revision, priority);
}

// Compares Space, expiry, number of cameras and then the permissions per camera, all under one
// code. Camera order does not matter: a request for c1 and c2 answered as c2 and c1 passes if the
// permissions agree, while an answer with c3 fails at the lookup.
void requireCreatedInvitationMatches(const ControlPlaneCreatedInvitation &created, const QString &spaceId,
                                     qint64 expiresAtEpochMs,
                                     const std::vector<ControlPlaneInvitationCameraGrantInput> &requested) {
  const auto mismatch = sharingAnswerFailure("invitation_scope_mismatch");
  // The expiry has to be equal to the millisecond, so the caller must pass the very value it sent.
  if (created.spaceId() != spaceId || created.expiresAtEpochMs() != expiresAtEpochMs) throw mismatch;
  if (created.cameras().size() != requested.size()) throw mismatch;
  // The map holds pointers into the requested vector, which is only borrowed here and stays
  // unchanged while the map exists.
  std::map<QString, const ControlPlaneInvitationCameraGrantInput *> byId;
  for (const auto &camera : requested) byId.emplace(camera.cameraId(), &camera);
  for (const auto &camera : created.cameras()) {
    const auto found = byId.find(camera.cameraId());
    // The missing entry is tested first because the end iterator must not be dereferenced for its
    // permissions.
    if (found == byId.end() || found->second->permissions() != camera.permissions()) throw mismatch;
  }
}

void requireRevokedInvitationMatches(const ControlPlaneCreatedInvitation &revoked, const QString &spaceId,
                                     const QString &inviteId) {
  // The status is part of the match: an answer naming the right invitation but still showing it as
  // pending does not count as a revocation.
  if (revoked.spaceId() != spaceId || revoked.inviteId() != inviteId ||
      revoked.status() != ControlPlaneInvitationStatus::revoked) {
    throw sharingAnswerFailure("invitation_scope_mismatch");
  }
}

void requirePreviewMatches(const ControlPlaneInvitationPreview &preview, const QString &spaceId) {
  // An accepted invitation is answered too: the account that accepted it and never had the answer
  // reviews it again (whose acceptance it is, the household sharing service checks).
  const bool reviewable = preview.status() == ControlPlaneInvitationStatus::pending ||
                          preview.status() == ControlPlaneInvitationStatus::accepted;
  // Revoked or otherwise finished invitations fail with the same code as one from another Space,
  // so the code alone does not say which of the two applied.
  if (preview.spaceId() != spaceId || !reviewable) throw sharingAnswerFailure("invitation_scope_mismatch");
}

void requireAcceptanceMatches(const ControlPlaneInvitationAcceptance &acceptance, const QString &spaceId,
                              const QString &accountId) {
  // The account is compared as well as the Space, so an acceptance recorded for a different
  // account is not taken as this one's.
  if (acceptance.spaceId() != spaceId || acceptance.accountId() != accountId) {
    throw sharingAnswerFailure("invitation_acceptance_scope_mismatch");
  }
}

void requireLivePriorityUpdateMatches(const ControlPlaneLivePriorityUpdate &update, const QString &spaceId,
                                      const QString &accountId, const QString &cameraId, qint64 expectedGrantRevision,
                                      LiveViewerPriority livePriority) {
  // The answer must repeat the target and the requested priority and show the grant one revision
  // further: with 7 expected, only 8 passes. A higher number means the grant was also changed in
  // some other way, so the caller's picture of it is out of date.
  if (update.spaceId() != spaceId || update.accountId() != accountId || update.cameraId() != cameraId ||
      update.grantRevision() != expectedGrantRevision + 1 || update.livePriority() != livePriority) {
    throw sharingAnswerFailure("live_priority_update_scope_mismatch");
  }
}

}  // namespace qf
