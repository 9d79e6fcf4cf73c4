/*
 * Plays the server side of household sharing for tests: the owner of a Space invites accounts to
 * some of its cameras, an account accepts with the invite secret, and the owner later revokes or
 * adjusts what was given. Requests enter through handle, which checks the token and then goes to
 * the owner's actions through handleSpace, or to preview and accept. Accepting turns an invitation
 * into a member record holding one grant per camera, which the camera endpoints read through the
 * lookup set in addTo. Expiry is applied when an invitation is looked at, not by a timer. Revision
 * numbers catch requests built on outdated data, and state and restoreState carry the records
 * through JSON.
 */
#include "control_plane_service/household_sharing_test_endpoints.h"
#include "core/json_fields.h"

#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/service_state_store.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace qf::testing {
namespace {

// Seven days in milliseconds (7 * 24 * 3,600,000). The limit itself is allowed: an expiry exactly
// this far ahead passes, one millisecond more is refused.
constexpr qint64 kSharingMaxLifetimeMs = 604'800'000;
// An exclusive bound: sharingRevisionField accepts at most 2147483646, so the revision that
// follows an accepted one still fits in a signed 32-bit number.
constexpr qint64 kSharingMaxRevision = 2147483647;

ServiceResponse sharingRefusal(int status, const char *code, const char *message) {
  return serviceError(status, code, message);
}

ServiceResponse badSharingRequest() { return sharingRefusal(400, "invalid_request", "Unexpected request shape."); }

// Makes the ids of both invitations and grants from 16 fresh random bytes. No lookup for a clash
// is made, as the chance of one among 128-bit values is negligible.
QString sharingServiceId() { return canonicalBase64Url(secureRandomBytes(16)); }

// Turns the validator's exception into a yes or no, so that callers can answer 400 themselves.
// Other kinds of exception still pass through.
bool isSharingIdentifier(const QString &text) {
  try {
    validateControlPlaneIdentifier(text, "invalid_identifier");
    return true;
  } catch (const ControlPlaneProtocolException &) {
    return false;
  }
}

// A secret must decode to exactly 32 bytes. The decoded bytes are dropped here, because
// invitations are stored and compared by the secret's text.
bool isSharingSecret(const QString &text) {
  try {
    decodeCanonicalBase64Url(text, "invalid_invite_secret", 32);
    return true;
  } catch (const ControlPlaneProtocolException &) {
    return false;
  }
}

// A permission list exactly as the client writes it: known words in canonical order, holding live_view.
bool isCanonicalPermissionList(const Json &value) {
  // The emptiness test has to stand before value[0], which may not be read on an empty array.
  // Demanding live_view in first place also means that no list can grant talk or camera_control
  // alone.
  if (!value.is_array() || value.empty() || value.size() > 3 || value[0] != "live_view") return false;
  const std::vector<std::string> order{"live_view", "talk", "camera_control"};
  std::size_t next = 0;
  // The cursor next moves forward and does not go back, so one pass refuses unknown, repeated and
  // misordered words. With live_view, camera_control it goes from 0 to 1, skips talk to reach 2
  // and ends at 3, which passes. With live_view, camera_control, talk it already stands at 3 when
  // talk comes, finds nothing and fails. A repeated live_view fails in the same way.
  for (const Json &entry : value) {
    if (!entry.is_string()) return false;
    while (next < order.size() && order[next] != entry.get<std::string>()) ++next;
    if (next == order.size()) return false;
    ++next;
  }
  return true;
}

// Gives nothing both for a field that exactField cannot read and for one outside 1 to 2147483646,
// so callers answer the two alike. The upper bound keeps the later sums of expected revision plus
// one in range.
std::optional<qint64> sharingRevisionField(const Json &body, const char *key) {
  const auto value = exactField<qint64>(body, key);
  if (!value || *value < 1 || *value >= kSharingMaxRevision) return std::nullopt;
  return value;
}

}  // namespace

// Registers the group with the service and ties it to the camera endpoints: they get it as their
// sharing route, ask it for grants and tell it when a camera is revoked. The callbacks hold a
// plain reference to the group, so it must live for as long as they can be called.
HouseholdSharingTestEndpoints &HouseholdSharingTestEndpoints::addTo(ControlPlaneTestService &service,
                                                                    SpaceCameraTestEndpoints &spaces) {
  auto &group = service.addEndpointGroup(QString::fromLatin1(kInvitationsPrefix),
                                         std::make_unique<HouseholdSharingTestEndpoints>(service, spaces));
  spaces.setSharingRoute(&group);
  spaces.setGrantLookup([&group](const QString &spaceId, const QString &accountId, const QString &cameraId) {
    // This default answer goes back unchanged when there is no member or grant, or when either is
    // not active; granted is set to true further down, past those checks.
    SpaceCameraTestEndpoints::MemberCameraGrant answer;
    const auto member = group.members_.find({spaceId, accountId});
    if (member == group.members_.end()) return answer;
    const auto grant = member->second.grants.find(cameraId);
    // Both statuses count: an active member may hold a grant that ended with its camera. The
    // comparison with end() must stay ahead of the reads through the grant iterator.
    if (member->second.status != QLatin1String("active") || grant == member->second.grants.end() ||
        grant->second.status != QLatin1String("active")) {
      return answer;
    }
    answer.granted = true;
    answer.permissions = grant->second.permissions;
    answer.playbackAllowed = grant->second.playbackAllowed;
    answer.livePriority = grant->second.livePriority;
    const std::vector<qint64> &spans = grant->second.heldSpansMs;
    // The spans are stored flat, as start, end, start, end, and are paired up here. An odd count
    // means that the last span still runs, and it gets the largest qint64 as its end. So 100, 200,
    // 300 becomes the pairs (100, 200) and (300, max).
    for (std::size_t i = 0; i < spans.size(); i += 2) {
      answer.heldSpansMs.emplace_back(spans[i],
                                      i + 1 < spans.size() ? spans[i + 1] : std::numeric_limits<qint64>::max());
    }
    return answer;
  });
  spaces.setCameraRevokedHook(
      [&group](const QString &spaceId, const QString &cameraId) { group.endGrantsOf(spaceId, cameraId); });
  return group;
}

// A revoked camera takes every member's grant of it along: the grant is reported revoked from then on
// (a new revision, its held span closed), so no row shows access to a camera that is gone.
void HouseholdSharingTestEndpoints::endGrantsOf(const QString &spaceId, const QString &cameraId) {
  // The time is read once, so all the spans closed by one camera's revocation end at the same
  // instant. The members themselves stay active and keep their revision; just their grants of this
  // camera change.
  const qint64 now = service_.nowEpochMs();
  for (auto &[key, member] : members_) {
    const auto grant = member.grants.find(cameraId);
    if (key.first != spaceId || grant == member.grants.end() || grant->second.status != QLatin1String("active")) {
      continue;
    }
    grant->second.status = QStringLiteral("revoked");
    ++grant->second.revision;
    // An odd count marks a running span, which this entry closes. Adding a time to an even list
    // would open a new span instead.
    if (grant->second.heldSpansMs.size() % 2 == 1) grant->second.heldSpansMs.push_back(now);
  }
}

HouseholdSharingTestEndpoints::HouseholdSharingTestEndpoints(ControlPlaneTestService &service,
                                                             SpaceCameraTestEndpoints &spaces)
    : service_(service), spaces_(spaces) {}

// Gives a camera straight to an account, with no invitation, for tests that need a member ready
// made. Call it once per camera and account: the id is added to cameraOrder without a look for an
// earlier entry, and the snapshot lists a camera as often as it stands there.
void HouseholdSharingTestEndpoints::shareCamera(const QString &spaceId, const QString &accountId,
                                                const QString &cameraId) {
  Member &member = members_[{spaceId, accountId}];
  member.createdAtMs = service_.nowEpochMs();
  member.cameraOrder.push_back(cameraId);
  // The values follow the order of Grant's fields. The first 1 is the grant's revision and the
  // second its mediaAuthorityRevision, two separate counters. The single time at the end starts a
  // held span that is still running.
  member.grants[cameraId] =
      Grant{sharingServiceId(),         QStringLiteral("active"), 1, QStringLiteral("standard"), false, 1,
            Json::array({"live_view"}), {member.createdAtMs}};
  // The role is kept apart from members_. Without this call memberRole would not find the account
  // in the Space, although its grants exist here.
  spaces_.addMember(spaceId, accountId, QStringLiteral("viewer"));
}

// Works on a copy because the method is const: an invitation past its time is reported as expired
// while the stored one stays pending until a request looks at it. An unknown id gives an empty
// string.
QString HouseholdSharingTestEndpoints::invitationStatus(const QString &inviteId) const {
  const auto found = invitations_.find(inviteId);
  if (found == invitations_.end()) return {};
  Invitation copy = found->second;
  refreshExpiry(copy);
  return copy.status;
}

// A missing token and an unknown one both give nothing, so handle answers 401 to either without
// telling them apart.
std::optional<SpaceCameraTestEndpoints::AccountPrincipal> HouseholdSharingTestEndpoints::principalOf(
    const ServiceRequest &request) const {
  if (!request.bearer) return std::nullopt;
  const auto principal = service_.principalOfToken(*request.bearer);
  if (!principal) return std::nullopt;
  return SpaceCameraTestEndpoints::AccountPrincipal{principal->first, principal->second};
}

QString HouseholdSharingTestEndpoints::displayNameOf(const QString &accountId) const {
  const auto found = displayNames_.find(accountId);
  return found == displayNames_.end() ? QStringLiteral("Household member") : found->second;
}

// Moves a pending invitation to expired once its time has come; accepted and revoked ones keep
// their status. The instant of expiry already counts as expired: with expiresAtMs 5000, a request
// at 4999 finds it pending and one at 5000 does not. Call it before reading or deciding on a
// status, since nothing else moves an invitation to expired.
void HouseholdSharingTestEndpoints::refreshExpiry(Invitation &invitation) const {
  if (invitation.status == QLatin1String("pending") && service_.nowEpochMs() >= invitation.expiresAtMs) {
    invitation.status = QStringLiteral("expired");
  }
}

// The token is checked before the path, so an unknown endpoint asked for without a valid token
// gives 401 and not 404. The path of a Space's sharing list splits into v1, control-plane, spaces,
// the id and sharing; mid(3) then hands on the id and sharing, so handleSpace finds the Space id
// at index 0.
ServiceResponse HouseholdSharingTestEndpoints::handle(const ServiceRequest &request) {
  const auto principal = principalOf(request);
  if (!principal) return sharingRefusal(401, "invalid_credential", "The access token is unknown or expired.");
  const QStringList parts = request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // "/v1/control-plane/spaces/<id>/..." or "/v1/control-plane/invitations/<action>".
  if (parts.size() >= 4 && parts[2] == QLatin1String("spaces")) return handleSpace(request, *principal, parts.mid(3));
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  if (parts.size() == 4 && parts[3] == QLatin1String("preview")) return preview(*principal, body);
  if (parts.size() == 4 && parts[3] == QLatin1String("accept")) return accept(*principal, body);
  return sharingRefusal(404, "invalid_request", "Unknown endpoint.");
}

ServiceResponse HouseholdSharingTestEndpoints::handleSpace(const ServiceRequest &request,
                                                           const SpaceCameraTestEndpoints::AccountPrincipal &owner,
                                                           const QStringList &parts) {
  const QString spaceId = parts[0];
  // This is the one role check for all the owner's actions; the methods called below do not repeat
  // it. It comes before the routing, so a viewer, a stranger and someone naming an unknown Space
  // get the same 403 whatever the rest of the path says.
  const auto role = spaces_.memberRole(spaceId, owner.accountId);
  if (!role || *role != QLatin1String("owner")) {
    return sharingRefusal(403, "access_denied", "Only the owner manages sharing.");
  }
  // The list is read with GET and has no body, so it must be handled before refuseUnlessJsonPost,
  // which the other actions have to pass.
  if (parts.size() == 2 && parts[1] == QLatin1String("sharing")) {
    if (request.method != "GET") return sharingRefusal(404, "invalid_request", "Unknown endpoint.");
    return snapshot(spaceId);
  }
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  if (parts.size() == 2 && parts[1] == QLatin1String("invitations")) return createInvitation(owner, spaceId, body);
  if (parts.size() == 4 && parts[1] == QLatin1String("invitations") && parts[3] == QLatin1String("revoke")) {
    return revokeInvitation(spaceId, parts[2], body);
  }
  if (parts.size() == 4 && parts[1] == QLatin1String("members") && parts[3] == QLatin1String("revoke")) {
    return revokeMember(spaceId, parts[2], body);
  }
  // Counted from the Space id, parts holds the account at 2, the camera at 4 and the kind of
  // change at 5. Both kinds share one method, which tells them apart by that last word.
  if (parts.size() == 6 && parts[1] == QLatin1String("members") && parts[3] == QLatin1String("cameras") &&
      (parts[5] == QLatin1String("live-priority") || parts[5] == QLatin1String("playback-policy"))) {
    return updateGrant(spaceId, parts[2], parts[4], parts[5], body);
  }
  return sharingRefusal(404, "invalid_request", "Unknown endpoint.");
}

// Builds the one form of an invitation that the answers share. The owner's list and the preview
// ask for camera names, and the answers to create and revoke ask for the Space id instead. The
// secret is left out of all of them. The status is written as stored, so refresh the expiry first.
Json HouseholdSharingTestEndpoints::invitationJson(const QString &inviteId, const Invitation &invitation,
                                                   bool withNames, bool withSpace) const {
  Json cameras = Json::array();
  const auto named = spaces_.spaceCameras(invitation.spaceId);
  for (const Json &camera : invitation.cameras) {
    Json entry = Json::object();
    entry["cameraId"] = camera["cameraId"];
    if (withNames) {
      // The name is looked up at the time of the answer, not kept in the invitation, so a renamed
      // camera shows its present name. This general one stands in when the Space no longer lists
      // the camera.
      QString name = QStringLiteral("Camera");
      for (const auto &[id, cameraName] : named) {
        if (id.toStdString() == camera["cameraId"].get<std::string>()) name = cameraName;
      }
      entry["name"] = name.toStdString();
    }
    entry["permissions"] = camera["permissions"];
    cameras.push_back(std::move(entry));
  }
  Json json = Json::object();
  json["inviteId"] = inviteId.toStdString();
  if (withSpace) json["spaceId"] = invitation.spaceId.toStdString();
  json["role"] = "viewer";
  json["status"] = invitation.status.toStdString();
  json["createdAtEpochMs"] = invitation.createdAtMs;
  json["expiresAtEpochMs"] = invitation.expiresAtMs;
  json["cameras"] = std::move(cameras);
  // consumedBy is read here on the strength of consumedAtMs alone, so the two must be set
  // together, as accept does.
  if (invitation.consumedAtMs) {
    json["consumedAtEpochMs"] = *invitation.consumedAtMs;
    json["consumedByAccountId"] = invitation.consumedBy->toStdString();
  }
  if (invitation.revokedAtMs) json["revokedAtEpochMs"] = *invitation.revokedAtMs;
  return json;
}

// Lists what the owner sees, revoked members and grants included, each with its status. It cannot
// be const, because the expiry of the invitations it passes is stored on the way.
ServiceResponse HouseholdSharingTestEndpoints::snapshot(const QString &spaceId) {
  const auto named = spaces_.spaceCameras(spaceId);
  const auto nameOf = [&named](const QString &cameraId) {
    for (const auto &[id, name] : named) {
      if (id == cameraId) return name;
    }
    return QStringLiteral("Camera");
  };
  Json members = Json::array();
  for (const auto &[key, member] : members_) {
    if (key.first != spaceId) continue;
    Json cameras = Json::array();
    // cameraOrder gives the cameras in the order they were granted, where the map would give them
    // sorted by id. Each id in it needs an entry in grants, or at() throws; accept, shareCamera
    // and restoreState keep to this.
    for (const QString &cameraId : member.cameraOrder) {
      const Grant &grant = member.grants.at(cameraId);
      cameras.push_back(Json{{"cameraId", cameraId.toStdString()},
                             {"name", nameOf(cameraId).toStdString()},
                             {"grantId", grant.grantId.toStdString()},
                             {"status", grant.status.toStdString()},
                             {"grantRevision", grant.revision},
                             {"permissions", grant.permissions},
                             {"livePriority", grant.livePriority.toStdString()},
                             {"playbackAllowed", grant.playbackAllowed}});
    }
    Json entry{{"accountId", key.second.toStdString()},
               {"displayName", displayNameOf(key.second).toStdString()},
               {"role", "viewer"},
               {"status", member.status.toStdString()},
               {"membershipRevision", member.revision},
               {"registeredRecipientCount", service_.eventMedia().registeredMediaKeyCount(key.second)},
               {"recipientKeyReady", service_.eventMedia().registeredMediaKeyCount(key.second) > 0},
               {"createdAtEpochMs", member.createdAtMs},
               {"cameras", std::move(cameras)}};
    if (member.revokedAtMs) entry["revokedAtEpochMs"] = *member.revokedAtMs;
    members.push_back(std::move(entry));
  }
  Json invitations = Json::array();
  for (auto &[inviteId, invitation] : invitations_) {
    if (invitation.spaceId != spaceId) continue;
    refreshExpiry(invitation);
    invitations.push_back(invitationJson(inviteId, invitation, true, false));
  }
  return ServiceResponse{
      200, Json{{"spaceId", spaceId.toStdString()}, {"members", members}, {"invitations", invitations}}, {}};
}

ServiceResponse HouseholdSharingTestEndpoints::createInvitation(const SpaceCameraTestEndpoints::AccountPrincipal &owner,
                                                                const QString &spaceId, const Json &body) {
  // Must come first: the cameras member is read from a const object just below, which is valid
  // only when the key is there.
  if (!hasExactKeys(body, {"inviteSecret", "expiresAtEpochMs", "cameras"})) return badSharingRequest();
  const auto secret = exactField<QString>(body, "inviteSecret");
  const auto expiresAt = exactField<qint64>(body, "expiresAtEpochMs");
  const Json &cameras = body["cameras"];
  if (!secret || !isSharingSecret(*secret) || !expiresAt || !cameras.is_array() || cameras.empty() ||
      cameras.size() > 16) {
    return badSharingRequest();
  }
  // The secret names the invitation: a lost answer is asked for again with the same request.
  const std::string requestText = writeCanonicalJson(body);
  // The search runs over all Spaces, so one secret stands for a single invitation in the whole
  // service. The same secret with another expiry, camera list or Space is a conflict, not a second
  // invitation.
  for (auto &[inviteId, invitation] : invitations_) {
    if (invitation.secret != *secret) continue;
    if (invitation.requestText != requestText || invitation.spaceId != spaceId) {
      return sharingRefusal(409, "idempotency_conflict", "The invite secret was used for another request.");
    }
    // The repeat is answered before the expiry window is checked, so a retry that arrives after
    // the expiry still gets its 201. The answer shows the invitation as it is now, which may
    // already be accepted or expired. The counter tells how often this happened.
    ++replayedCreations_;
    refreshExpiry(invitation);
    return ServiceResponse{201, invitationJson(inviteId, invitation, false, true), {}};
  }
  const qint64 now = service_.nowEpochMs();
  // The first test ensures that the difference in the second is positive. Comparing the difference
  // with the limit also avoids adding the limit to a value sent by the client.
  if (*expiresAt <= now || *expiresAt - now > kSharingMaxLifetimeMs) {
    return sharingRefusal(400, "invalid_request", "The expiry is outside the allowed window.");
  }
  const auto available = spaces_.spaceCameras(spaceId);
  std::set<std::string> seen;
  // All cameras are checked before anything is stored, so a fault in the last one leaves no
  // half-made invitation. The set refuses a camera named twice: insert reports false for the
  // second one, which gives 400.
  for (const Json &camera : cameras) {
    if (!hasExactKeys(camera, {"cameraId", "permissions"})) return badSharingRequest();
    const auto cameraId = exactField<QString>(camera, "cameraId");
    if (!cameraId || !isSharingIdentifier(*cameraId) || !isCanonicalPermissionList(camera["permissions"]) ||
        !seen.insert(cameraId->toStdString()).second) {
      return badSharingRequest();
    }
    bool inSpace = false;
    for (const auto &[id, name] : available) inSpace = inSpace || id == *cameraId;
    if (!inSpace) return sharingRefusal(400, "invalid_request", "The camera is not in this Space.");
  }
  Invitation invitation;
  invitation.spaceId = spaceId;
  invitation.inviterAccountId = owner.accountId;
  invitation.secret = *secret;
  invitation.requestText = requestText;
  invitation.createdAtMs = now;
  invitation.expiresAtMs = *expiresAt;
  invitation.cameras = cameras;
  const QString inviteId = sharingServiceId();
  // The local invitation has been moved from by now, so the answer is built from the stored one,
  // which emplace hands back.
  const auto &stored = invitations_.emplace(inviteId, std::move(invitation)).first->second;
  return ServiceResponse{201, invitationJson(inviteId, stored, false, true), {}};
}

ServiceResponse HouseholdSharingTestEndpoints::revokeInvitation(const QString &spaceId, const QString &inviteId,
                                                                const Json &body) {
  if (body != Json::object()) return badSharingRequest();
  const auto found = invitations_.find(inviteId);
  // An invitation of another Space gets the same 404 as one that does not exist, so an owner
  // learns nothing about other Spaces' invitations.
  if (found == invitations_.end() || found->second.spaceId != spaceId) {
    return sharingRefusal(404, "invitation_not_found", "No such invitation.");
  }
  Invitation &invitation = found->second;
  // Needed before the status is tested: without it an invitation past its time would still count
  // as pending and be revoked instead of refused with 409. Revoking one that is already revoked
  // gives 200 again with its first revocation time.
  refreshExpiry(invitation);
  if (invitation.status == QLatin1String("pending")) {
    invitation.status = QStringLiteral("revoked");
    invitation.revokedAtMs = service_.nowEpochMs();
  } else if (invitation.status != QLatin1String("revoked")) {
    return sharingRefusal(409, "conflict", "The invitation is no longer pending.");
  }
  return ServiceResponse{200, invitationJson(inviteId, invitation, false, true), {}};
}

// Finds an invitation by secret and Space together; the right secret with the wrong Space gives
// null, as does a body without a readable secret. The pointer leads into the map, so changes made
// through it are stored, and it holds only until that entry is erased.
HouseholdSharingTestEndpoints::Invitation *HouseholdSharingTestEndpoints::invitationForSecret(const Json &body,
                                                                                              const QString &spaceId) {
  const auto secret = exactField<QString>(body, "inviteSecret");
  for (auto &[inviteId, invitation] : invitations_) {
    if (secret && invitation.secret == *secret && invitation.spaceId == spaceId) return &invitation;
  }
  return nullptr;
}

// Shows an invitation to the holder of its secret and does not use it up. No role is needed, and
// an expired, revoked or accepted invitation is still shown, with its status, so that the client
// can say why it cannot be joined.
ServiceResponse HouseholdSharingTestEndpoints::preview(const SpaceCameraTestEndpoints::AccountPrincipal &,
                                                       const Json &body) {
  const auto spaceId = exactField<QString>(body, "spaceId");
  const auto secret = exactField<QString>(body, "inviteSecret");
  if (!hasExactKeys(body, {"spaceId", "inviteSecret"}) || !spaceId || !isSharingIdentifier(*spaceId) || !secret ||
      !isSharingSecret(*secret)) {
    return badSharingRequest();
  }
  Invitation *invitation = invitationForSecret(body, *spaceId);
  if (!invitation) return sharingRefusal(404, "invitation_not_found", "No such invitation.");
  refreshExpiry(*invitation);
  QString inviteId;
  // The lookup returns just the value, so the id is found by comparing addresses. This works
  // because the pointer leads to the map's own entry; with a copy it would match nothing.
  for (const auto &[id, stored] : invitations_) {
    if (&stored == invitation) inviteId = id;
  }
  const Json listed = invitationJson(inviteId, *invitation, true, false);
  Json answer = Json::object();
  answer["inviteId"] = inviteId.toStdString();
  answer["space"] = Json{{"id", spaceId->toStdString()}, {"name", spaces_.spaceName(*spaceId).toStdString()}};
  answer["inviter"] = Json{{"displayName", displayNameOf(invitation->inviterAccountId).toStdString()}};
  answer["role"] = "viewer";
  answer["status"] = invitation->status.toStdString();
  answer["expiresAtEpochMs"] = invitation->expiresAtMs;
  answer["cameras"] = listed["cameras"];
  return ServiceResponse{200, std::move(answer), {}};
}

// Tells whether a repeated accept may be answered as a success: the account must still be an
// active member through the same membership and hold an active grant of each invited camera. Say
// invitation A is accepted at 1000, the member is revoked, and invitation B is accepted at 2000.
// The membership then dates from 2000, later than A's 1000, so a repeat of A is refused. Equal
// times pass, since a first accept stamps both with the same value.
bool HouseholdSharingTestEndpoints::acceptanceStands(const QString &spaceId, const QString &accountId,
                                                     const Invitation &invitation) const {
  const auto found = members_.find({spaceId, accountId});
  if (found == members_.end() || found->second.status != QLatin1String("active")) return false;
  // A membership made after the acceptance is another one: the first was revoked in between.
  if (!invitation.consumedAtMs || found->second.createdAtMs > *invitation.consumedAtMs) return false;
  for (const Json &camera : invitation.cameras) {
    const auto grant = found->second.grants.find(QString::fromStdString(camera["cameraId"].get<std::string>()));
    if (grant == found->second.grants.end() || grant->second.status != QLatin1String("active")) return false;
  }
  return true;
}

ServiceResponse HouseholdSharingTestEndpoints::accept(const SpaceCameraTestEndpoints::AccountPrincipal &principal,
                                                      const Json &body) {
  const auto spaceId = exactField<QString>(body, "spaceId");
  const auto secret = exactField<QString>(body, "inviteSecret");
  if (!hasExactKeys(body, {"spaceId", "inviteSecret"}) || !spaceId || !isSharingIdentifier(*spaceId) || !secret ||
      !isSharingSecret(*secret)) {
    return badSharingRequest();
  }
  Invitation *invitation = invitationForSecret(body, *spaceId);
  if (!invitation) return sharingRefusal(404, "invitation_not_found", "No such invitation.");
  refreshExpiry(*invitation);
  QString inviteId;
  for (const auto &[id, stored] : invitations_) {
    if (&stored == invitation) inviteId = id;
  }
  // Only the account that accepted can replay. For anyone else an accepted invitation falls
  // through to the 409 for one that is no longer pending.
  const bool replay = invitation->status == QLatin1String("accepted") && invitation->consumedBy == principal.accountId;
  if (replay && !acceptanceStands(*spaceId, principal.accountId, *invitation)) {
    // The membership this acceptance made was revoked since: its answer is not given again.
    return sharingRefusal(409, "conflict", "The invitation is no longer pending.");
  }
  if (!replay) {
    if (invitation->status == QLatin1String("expired")) {
      return sharingRefusal(409, "conflict", "The invitation has expired.");
    }
    if (invitation->status != QLatin1String("pending")) {
      return sharingRefusal(409, "conflict", "The invitation is no longer pending.");
    }
    // A household that already holds access gains the invitation's cameras; the owner never joins.
    const auto existing = members_.find({*spaceId, principal.accountId});
    // extending means adding cameras to an active membership. A revoked member is not extending,
    // but has no role any more since revokeMember removed it, so the next test lets it in again.
    // The owner has a role without an active record here and is refused.
    const bool extending = existing != members_.end() && existing->second.status == QLatin1String("active");
    if (spaces_.memberRole(*spaceId, principal.accountId) && !extending) {
      return sharingRefusal(409, "conflict", "The account is already a member of this Space.");
    }
    // No refusal follows from here on, so the invitation is used up and the membership changed
    // together. Keep new checks above this point, or a refused request could leave the invitation
    // spent.
    const qint64 now = service_.nowEpochMs();
    invitation->status = QStringLiteral("accepted");
    invitation->consumedAtMs = now;
    invitation->consumedBy = principal.accountId;
    Member fresh;
    fresh.createdAtMs = now;
    // A household admitted again goes on from its revoked membership's revisions.
    if (existing != members_.end() && !extending) fresh.revision = existing->second.revision + 1;
    // A membership made anew is built aside in fresh, because the loop below still reads the
    // grants of the revoked one it will replace. A membership revoked at revision 2 starts again
    // at 3, so a request still naming an earlier revision cannot match the new one.
    Member &member = extending ? existing->second : fresh;
    if (extending) ++member.revision;
    for (const Json &camera : invitation->cameras) {
      const QString cameraId = QString::fromStdString(camera["cameraId"].get<std::string>());
      const auto granted = member.grants.find(cameraId);
      // Three cases: a camera without a grant in this record gets one, a grant with other
      // permissions is changed, and one with the same permissions is left alone, revision
      // included.
      if (granted == member.grants.end()) {
        // A household admitted again keeps when it held the camera before (the time between is not its)
        // and goes on from that grant's revision.
        std::vector<qint64> spans;
        qint64 revision = 1;
        if (existing != members_.end() && existing->second.grants.contains(cameraId)) {
          const Grant &earlier = existing->second.grants.at(cameraId);
          // Suppose the camera was held from 100 to 200 under the old membership and the account
          // is admitted again at 500. The spans become 100, 200, 500: held until 200, not held
          // between, and held again from 500 on. An earlier span still open is first closed at the
          // old membership's revocation, or the gap would count as held.
          spans = earlier.heldSpansMs;
          if (spans.size() % 2 == 1) spans.push_back(existing->second.revokedAtMs.value_or(now));
          revision = earlier.revision + 1;
        }
        spans.push_back(now);
        member.cameraOrder.push_back(cameraId);
        // Even for a camera held before, the grant gets a new id and starts with standard priority
        // and no playback. Just the spans and the revision are carried over, so the owner has to
        // allow playback again.
        member.grants[cameraId] =
            Grant{sharingServiceId(),    QStringLiteral("active"), revision, QStringLiteral("standard"), false, 1,
                  camera["permissions"], std::move(spans)};
      } else if (granted->second.permissions != camera["permissions"]) {
        // The new list replaces the old one, it is not merged: live_view and talk followed by an
        // invitation with live_view alone leaves live_view. The grant's id, priority, playback
        // setting and held spans stay as they are.
        granted->second.permissions = camera["permissions"];
        ++granted->second.revision;
      }
    }
    if (!extending) {
      // Replaces the revoked record as a whole, so cameras held before but not invited this time
      // are gone from it. It has to follow the loop, which reads that old record, and fresh must
      // not be used afterwards.
      members_[{*spaceId, principal.accountId}] = std::move(fresh);
      spaces_.addMember(*spaceId, principal.accountId, QStringLiteral("viewer"));
    }
  }
  // First accepts and replays both end here. The record is looked up afresh because fresh may have
  // been moved away. A replay reports the present revisions and settings, not those of the first
  // answer.
  const Member &member = members_.at({*spaceId, principal.accountId});
  Json cameras = Json::array();
  for (const Json &invited : invitation->cameras) {
    const QString cameraId = QString::fromStdString(invited["cameraId"].get<std::string>());
    const Grant &grant = member.grants.at(cameraId);
    cameras.push_back(Json{{"cameraId", cameraId.toStdString()},
                           {"grantId", grant.grantId.toStdString()},
                           {"grantRevision", grant.revision},
                           {"permissions", grant.permissions},
                           {"livePriority", grant.livePriority.toStdString()},
                           {"playbackAllowed", grant.playbackAllowed}});
  }
  return ServiceResponse{200,
                         Json{{"inviteId", inviteId.toStdString()},
                              {"spaceId", spaceId->toStdString()},
                              {"accountId", principal.accountId.toStdString()},
                              {"role", "viewer"},
                              {"membershipRevision", member.revision},
                              {"replayed", replay},
                              {"cameras", std::move(cameras)}},
                         {}};
}

ServiceResponse HouseholdSharingTestEndpoints::revokeMember(const QString &spaceId, const QString &accountId,
                                                            const Json &body) {
  const auto expected = sharingRevisionField(body, "expectedMembershipRevision");
  if (!hasExactKeys(body, {"expectedMembershipRevision"}) || !expected) return badSharingRequest();
  const auto found = members_.find({spaceId, accountId});
  const auto answer = [&](const Member &member) {
    return ServiceResponse{200,
                           Json{{"spaceId", spaceId.toStdString()},
                                {"accountId", accountId.toStdString()},
                                {"status", "revoked"},
                                {"membershipRevision", member.revision}},
                           {}};
  };
  // A revoked membership changes no more: one a revision past the one named was revoked from it, and
  // that revocation asked again answers as it did.
  if (found != members_.end() && found->second.status == QLatin1String("revoked") &&
      found->second.revision == *expected + 1) {
    return answer(found->second);
  }
  if (found == members_.end() || found->second.status != QLatin1String("active")) {
    return sharingRefusal(404, "grant_not_found", "No such member.");
  }
  Member &member = found->second;
  if (member.revision != *expected) return sharingRefusal(409, "conflict", "The membership has changed.");
  // The record is marked and not erased: the snapshot goes on listing it, and a later accept reads
  // its revision and held spans.
  member.status = QStringLiteral("revoked");
  member.revokedAtMs = service_.nowEpochMs();
  ++member.revision;
  for (auto &[cameraId, grant] : member.grants) {
    grant.status = QStringLiteral("revoked");
    ++grant.revision;
    // Grants that had already ended with their camera have an even count and keep their earlier
    // end, although their revision rises with the others.
    if (grant.heldSpansMs.size() % 2 == 1) grant.heldSpansMs.push_back(*member.revokedAtMs);
  }
  // Takes away the role as well. If it stayed, accept would refuse the account as already a member
  // when it is invited again.
  spaces_.removeMember(spaceId, accountId);
  return answer(member);
}

ServiceResponse HouseholdSharingTestEndpoints::updateGrant(const QString &spaceId, const QString &accountId,
                                                           const QString &cameraId, const QString &what,
                                                           const Json &body) {
  const bool priority = what == QLatin1String("live-priority");
  const auto expected = sharingRevisionField(body, "expectedGrantRevision");
  const auto level = exactField<QString>(body, "livePriority");
  const auto playback = exactField<bool>(body, "playbackAllowed");
  // Each of the two endpoints takes its own pair of keys, so a body meant for one is refused by
  // the other. The tests on level and playback also ensure that the one read further down holds a
  // value.
  const bool shaped = priority ? hasExactKeys(body, {"expectedGrantRevision", "livePriority"}) && level &&
                                     (*level == QLatin1String("primary") || *level == QLatin1String("standard") ||
                                      *level == QLatin1String("background"))
                               : hasExactKeys(body, {"expectedGrantRevision", "playbackAllowed"}) && playback;
  if (!shaped || !expected) return badSharingRequest();
  const auto member = members_.find({spaceId, accountId});
  if (member == members_.end() || member->second.status != QLatin1String("active")) {
    return sharingRefusal(404, "grant_not_found", "No such member.");
  }
  const auto found = member->second.grants.find(cameraId);
  if (found == member->second.grants.end() || found->second.status != QLatin1String("active")) {
    return sharingRefusal(404, "grant_not_found", "No such camera grant.");
  }
  Grant &grant = found->second;
  const std::string request = writeCanonicalJson(body);
  if (grant.revision != *expected) {
    // The grant's last change asked again, its answer lost on the way: answered as it was.
    const Json &last = grant.lastChange.value_or(Json::object());
    // A retry must match the last change in revision, endpoint and whole request text. If a grant
    // went from 3 to 4, the same request naming 3 gets the stored answer, while one naming 3 with
    // another priority gives 409. After a further change to 5, the old request no longer fits and
    // gives 409 too.
    if (grant.revision == *expected + 1 && last.value("endpoint", "") == what.toStdString() &&
        last.value("request", "") == request) {
      return ServiceResponse{200, last.at("answer"), {}};
    }
    return sharingRefusal(409, "stale_grant_revision", "The grant has changed.");
  }
  // Raised before the answer is built, so that the answer carries the revision the client has to
  // name in its next change.
  ++grant.revision;
  Json answer{{"spaceId", spaceId.toStdString()},
              {"accountId", accountId.toStdString()},
              {"cameraId", cameraId.toStdString()},
              {"grantId", grant.grantId.toStdString()},
              {"grantRevision", grant.revision}};
  if (priority) {
    grant.livePriority = *level;
    answer["livePriority"] = level->toStdString();
  } else {
    grant.playbackAllowed = *playback;
    // Changes of playback count here in addition to the grant's revision, even when the value sent
    // equals the present one. Changes of priority leave this counter alone.
    ++grant.mediaAuthorityRevision;
    answer["mediaAuthorityRevision"] = grant.mediaAuthorityRevision;
    answer["playbackAllowed"] = *playback;
  }
  // Holds a copy of the answer, so it must be stored before the answer is moved into the response.
  // Just the latest change is kept; an older request cannot be replayed.
  grant.lastChange = Json{{"endpoint", what.toStdString()}, {"request", request}, {"answer", answer}};
  return ServiceResponse{200, std::move(answer), {}};
}

// Removes what ties the account to sharing: its memberships in any Space, all members and
// invitations of its home Space, and the invitations elsewhere that it sent or accepted. Pending
// invitations from others stay, as they name no account.
void HouseholdSharingTestEndpoints::eraseAccount(const ServiceErasedAccount &account) {
  std::erase_if(members_, [&](const auto &entry) {
    return entry.first.second == account.accountId || entry.first.first == account.homeSpaceId;
  });
  std::erase_if(invitations_, [&](const auto &entry) {
    const Invitation &invitation = entry.second;
    return invitation.spaceId == account.homeSpaceId || invitation.inviterAccountId == account.accountId ||
           invitation.consumedBy == account.accountId;
  });
  displayNames_.erase(account.accountId);
}

// Invitations keep their request text, so a create repeated after a restart still replays or conflicts.
// Members are keyed by (Space, account) and written as a list of entries carrying both ids.
Json HouseholdSharingTestEndpoints::state() const {
  namespace field = service_state;
  Json invitations = Json::object();
  for (const auto &[inviteId, invitation] : invitations_) {
    Json entry{
        {"spaceId", field::text(invitation.spaceId)}, {"inviterAccountId", field::text(invitation.inviterAccountId)},
        {"secret", field::text(invitation.secret)},   {"requestText", invitation.requestText},
        {"createdAtMs", invitation.createdAtMs},      {"expiresAtMs", invitation.expiresAtMs},
        {"status", field::text(invitation.status)},   {"cameras", invitation.cameras}};
    // Unset optional values are left out instead of written as null, and restoreState takes a
    // missing key to mean unset.
    if (invitation.consumedAtMs) entry["consumedAtMs"] = *invitation.consumedAtMs;
    if (invitation.consumedBy) entry["consumedBy"] = field::text(*invitation.consumedBy);
    if (invitation.revokedAtMs) entry["revokedAtMs"] = *invitation.revokedAtMs;
    invitations[field::text(inviteId)] = std::move(entry);
  }
  Json members = Json::array();
  for (const auto &[key, member] : members_) {
    Json grants = Json::object();
    for (const auto &[cameraId, grant] : member.grants) {
      grants[field::text(cameraId)] = Json{{"grantId", field::text(grant.grantId)},
                                           {"status", field::text(grant.status)},
                                           {"revision", grant.revision},
                                           {"livePriority", field::text(grant.livePriority)},
                                           {"playbackAllowed", grant.playbackAllowed},
                                           {"mediaAuthorityRevision", grant.mediaAuthorityRevision},
                                           {"permissions", grant.permissions},
                                           {"heldSpansMs", grant.heldSpansMs}};
      if (grant.lastChange) grants[field::text(cameraId)]["lastChange"] = *grant.lastChange;
    }
    // The order is written as its own list, because the grants object is keyed by camera id and
    // does not keep the order of granting.
    Json order = Json::array();
    for (const QString &cameraId : member.cameraOrder) order.push_back(field::text(cameraId));
    Json entry{{"spaceId", field::text(key.first)},    {"accountId", field::text(key.second)},
               {"status", field::text(member.status)}, {"revision", member.revision},
               {"createdAtMs", member.createdAtMs},    {"cameraOrder", std::move(order)},
               {"grants", std::move(grants)}};
    if (member.revokedAtMs) entry["revokedAtMs"] = *member.revokedAtMs;
    members.push_back(std::move(entry));
  }
  Json names = Json::object();
  for (const auto &[accountId, name] : displayNames_) names[field::text(accountId)] = field::text(name);
  return Json{{"invitations", std::move(invitations)},
              {"members", std::move(members)},
              {"displayNames", std::move(names)},
              {"replayedCreations", replayedCreations_}};
}

void HouseholdSharingTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  // Everything is read into local maps first and moved into the fields at the very end. An entry
  // that throws on the way therefore leaves the present records untouched.
  std::map<QString, Invitation> invitations;
  std::map<std::pair<QString, QString>, Member> members;
  std::map<QString, QString> displayNames;
  int replayedCreations = 0;
  // This one key answers for all four parts: when it is not kept, the maps stay empty and the
  // counter stays 0, and the present records are replaced by that. When it is, the other three
  // must be there too, or at() throws.
  if (keptKey(state, layout, "invitations")) {
    // The answers read every invited camera's id and permissions.
    const auto readableCamera = [](const Json &camera) {
      return camera.is_object() && camera.contains("cameraId") && camera.at("cameraId").is_string() &&
             camera.contains("permissions");
    };
    for (const auto &[inviteId, entry] : state.at("invitations").items()) {
      Invitation invitation;
      invitation.spaceId = field::readText(entry, "spaceId");
      invitation.inviterAccountId = field::readText(entry, "inviterAccountId");
      invitation.secret = field::readText(entry, "secret");
      invitation.requestText = entry.at("requestText").get<std::string>();
      invitation.createdAtMs = entry.at("createdAtMs").get<qint64>();
      invitation.expiresAtMs = entry.at("expiresAtMs").get<qint64>();
      invitation.status = field::readText(entry, "status");
      if (entry.contains("consumedAtMs")) invitation.consumedAtMs = entry.at("consumedAtMs").get<qint64>();
      if (entry.contains("consumedBy")) invitation.consumedBy = field::readText(entry, "consumedBy");
      if (entry.contains("revokedAtMs")) invitation.revokedAtMs = entry.at("revokedAtMs").get<qint64>();
      invitation.cameras = entry.at("cameras");
      // Checked now because later answers read cameraId and permissions from these entries with no
      // test of their own; a bad entry would otherwise surface in some later request.
      if (!invitation.cameras.is_array() ||
          !std::all_of(invitation.cameras.begin(), invitation.cameras.end(), readableCamera)) {
        throw std::runtime_error("An invitation's cameras cannot be read.");
      }
      invitations[QString::fromStdString(inviteId)] = std::move(invitation);
    }
    for (const Json &entry : state.at("members")) {
      Member member;
      member.status = field::readText(entry, "status");
      member.revision = entry.at("revision").get<qint64>();
      member.createdAtMs = entry.at("createdAtMs").get<qint64>();
      if (entry.contains("revokedAtMs")) member.revokedAtMs = entry.at("revokedAtMs").get<qint64>();
      for (const auto &[cameraId, grant] : entry.at("grants").items()) {
        Grant restored{field::readText(grant, "grantId"),
                       field::readText(grant, "status"),
                       grant.at("revision").get<qint64>(),
                       field::readText(grant, "livePriority"),
                       grant.at("playbackAllowed").get<bool>(),
                       grant.at("mediaAuthorityRevision").get<qint64>(),
                       grant.at("permissions")};
        if (keptKey(grant, layout, "heldSpansMs")) {
          restored.heldSpansMs = grant.at("heldSpansMs").get<std::vector<qint64>>();
          // Each span starts and ends in turn: an active grant's last span runs, a revoked one's has ended.
          const std::size_t ends = restored.heldSpansMs.size() % 2;
          // An active grant with 100, 200, 300 is accepted, as its last span runs; with 100, 200
          // it is refused. For a revoked grant it is the other way round. Equal neighbours pass
          // the sorting test, so a span may start and end in the same millisecond.
          if (restored.heldSpansMs.empty() || (restored.status == QLatin1String("active") && ends != 1) ||
              (restored.status == QLatin1String("revoked") && ends != 0) ||
              !std::is_sorted(restored.heldSpansMs.begin(), restored.heldSpansMs.end())) {
            throw std::runtime_error("A grant's held spans cannot be read.");
          }
        } else {
          // Kept before the spans were: held since the membership began, until it was revoked.
          restored.heldSpansMs.push_back(member.createdAtMs);
          if (member.revokedAtMs) restored.heldSpansMs.push_back(*member.revokedAtMs);
        }
        // Kept only once the grant was changed, and not by earlier services.
        if (grant.contains("lastChange")) {
          const Json &last = grant.at("lastChange");
          // updateGrant sends the stored answer back as it is when a request is repeated, so its
          // shape is checked here, before it can reach a client.
          if (!hasExactKeys(last, {"endpoint", "request", "answer"}) || !last.at("endpoint").is_string() ||
              !last.at("request").is_string() || !last.at("answer").is_object()) {
            throw std::runtime_error("A grant's last change cannot be read.");
          }
          restored.lastChange = last;
        }
        member.grants[QString::fromStdString(cameraId)] = std::move(restored);
      }
      // Has to run after the grants are read, since each id is checked against them.
      for (const Json &cameraId : entry.at("cameraOrder")) {
        const QString id = QString::fromStdString(cameraId.get<std::string>());
        // The snapshot lists the grant of every camera in the order.
        if (!member.grants.contains(id)) throw std::runtime_error("A member's camera has no grant.");
        member.cameraOrder.push_back(id);
      }
      const auto key = std::make_pair(field::readText(entry, "spaceId"), field::readText(entry, "accountId"));
      // The list form allows the same Space and account twice, which the map does not. emplace
      // keeps the first and reports false, and the restore fails instead of silently dropping one.
      if (!members.emplace(key, std::move(member)).second) throw std::runtime_error("A member is listed twice.");
    }
    for (const auto &[accountId, name] : state.at("displayNames").items()) {
      displayNames[QString::fromStdString(accountId)] = QString::fromStdString(name.get<std::string>());
    }
    replayedCreations = state.at("replayedCreations").get<int>();
  }
  invitations_ = std::move(invitations);
  members_ = std::move(members);
  displayNames_ = std::move(displayNames);
  replayedCreations_ = replayedCreations;
}

// These three methods all hand the same records() to committedRecords_, so what is compared, kept
// and put back is one and the same set.
bool HouseholdSharingTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void HouseholdSharingTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void HouseholdSharingTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
