// Probe operations of household sharing: the invitation transfer code, and the main road of sharing
// (invite, preview and accept, list members, live priority, removal) through the household sharing
// service of one installation against a control plane.
#include "core/json_fields.h"
#include "core/async/wait_for_task.h"
#include "network/household/account_invitation_transfer_payload.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "probe/control_plane_probe_support.h"
#include "probe/probe_registry.h"
#include "security/account/account_space_selection.h"

#include <QDateTime>

#include <functional>
#include <memory>

namespace qf::probe {
namespace {

QString sharingProbeText(const Json &request, const char *key) { return requireQString(request, key); }

// Starts from an array so that an empty permission set is written as [] and not as null. The words
// follow the set's own iteration order.
Json sharingPermissionsJson(const ControlPlaneCameraPermissions &permissions) {
  Json list = Json::array();
  for (const auto permission : permissions) list.push_back(wireWord(permission).toStdString());
  return list;
}

// The household service of the installation in `stateFile`.
Json withHousehold(
    const Json &request,
    const std::function<Json(ControlPlaneHouseholdSharingService &, testing::ControlPlaneClientStack &)> &operation) {
  // Each call builds a new stack, vaults and service, so operations share state only through what
  // the stack's store keeps. The service is declared last and so destroyed first, while the vaults
  // and the stack its client factory refers to still exist.
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    InviteCreationAttemptVault invites(stack->store);
    AccountSpaceSelectionVault selections(stack->store);
    ControlPlaneHouseholdSharingService household(stack->enrollments, stack->sessions, stack->service, invites,
                                                  selections, [&stack] { return stack->makeClient(); });
    // The operation must wait for its tasks before it returns and must answer with plain values,
    // because everything it was given is destroyed right after this line.
    return operation(household, *stack);
  });
}

// Reads the cameras to invite for, in request order. An empty camera list or an empty permission
// list is well formed here and is passed on; only a wrong shape is a bad request.
std::vector<InviteCreationCameraScope> probeCameraScope(const Json &request) {
  const auto found = request.find("cameras");
  if (found == request.end() || !found->is_array()) throw ProbeBadRequest();
  std::vector<InviteCreationCameraScope> cameras;
  for (const Json &camera : *found) {
    const auto permissions = camera.find("permissions");
    // The object test comes first, so the iterator is not looked at for an entry that is not an
    // object.
    if (!camera.is_object() || permissions == camera.end() || !permissions->is_array()) throw ProbeBadRequest();
    std::vector<ControlPlaneCameraPermission> list;
    for (const Json &name : *permissions) {
      if (!name.is_string()) throw ProbeBadRequest();
      list.push_back(cameraPermissionFromWire(requireValue<QString>(name, ProbeBadRequest())));
    }
    cameras.emplace_back(sharingProbeText(camera, "cameraId"), list);
  }
  return cameras;
}

// Has no ok field of its own, because it is used in two places: creating an invitation adds ok to
// this object, while resuming one nests the object under "handoff". The expiry is taken from the
// stored attempt, not from the invitation.
Json handoffJson(const HouseholdInvitationTransferHandoff &handoff) {
  return Json{{"inviteId", handoff.invitation().inviteId().toStdString()},
              {"status", wireWord(handoff.invitation().status()).toStdString()},
              {"expiresAt", handoff.attempt().expiresAtEpochMs()},
              {"isRecovery", handoff.isRecovery()},
              {"transferCode", handoff.transferCode().toStdString()}};
}

QF_PROBE_OPERATION("sharing.invitation.decode", [](const Json &request) -> Json {
  const QString text = sharingProbeText(request, "text");
  // Decodes the code without a control plane, so its failures are answered here with their own
  // code.
  try {
    const auto payload = AccountInvitationTransferPayload::decode(text);
    // The expiry is answered as text here, whereas the control-plane operations below answer it as
    // a number of epoch milliseconds.
    return Json{{"ok", true},
                {"version", AccountInvitationTransferPayload::kVersion},
                {"spaceId", payload.spaceId().toStdString()},
                {"inviteSecret", inviteSecretText(payload.inviteSecret())},
                {"expiresAt", invitationExpiryText(payload.expiresAtEpochMs()).toStdString()}};
  } catch (const AccountInvitationTransferException &error) {
    return Json{{"ok", false}, {"code", error.code()}};
  }
});

QF_PROBE_OPERATION("controlplane.createInvitation", [](const Json &request) -> Json {
  const QString spaceId = sharingProbeText(request, "spaceId");
  // The request gives epoch milliseconds, read as UTC: 1000 means one second after midnight on 1
  // January 1970. Like the space id, it is checked before any stack is built.
  const QDateTime expiresAt = QDateTime::fromMSecsSinceEpoch(requireInteger(request, "expiresAt"), Qt::UTC);
  return withHousehold(request, [&](auto &household, auto &) {
    // The camera scope is parsed here, inside the wrapper, so a malformed scope is found only
    // after the stack exists but still before the service is called.
    const auto handoff = waitForTask(household.createInvitationOrResume(probeCameraScope(request), expiresAt, spaceId));
    Json answer = handoffJson(handoff);
    answer["ok"] = true;
    return answer;
  });
});

QF_PROBE_OPERATION("controlplane.resumePendingInvitation", [](const Json &request) -> Json {
  return withHousehold(request, [](auto &household, auto &) {
    const auto handoff = waitForTask(household.resumePendingInvitation());
    // With nothing pending the field is still present, as null. The explicit Json(nullptr) gives
    // both branches of the choice the same type.
    return Json{{"ok", true}, {"handoff", handoff ? handoffJson(*handoff) : Json(nullptr)}};
  });
});

QF_PROBE_OPERATION("controlplane.confirmInvitationTransferStored", [](const Json &request) -> Json {
  const QString transferCode = sharingProbeText(request, "transferCode");
  return withHousehold(request, [&](auto &household, auto &) {
    // Confirming needs the handoff object, which a request cannot carry, so the pending one is
    // fetched again. The caller's code is then compared with it, so that the confirmation cannot
    // fall on an invitation other than the one whose code was stored.
    const auto handoff = waitForTask(household.resumePendingInvitation());
    if (!handoff || handoff->transferCode() != transferCode) {
      // Thrown inside the wrapper, so a missing handoff and a different code take the same error
      // path as the service's own failures.
      throw ControlPlaneHouseholdSharingException("invitation_handoff_mismatch");
    }
    waitForTask(household.confirmInvitationTransferStored(*handoff));
    return Json{{"ok", true}};
  });
});

QF_PROBE_OPERATION("controlplane.previewInvitation", [](const Json &request) -> Json {
  const QString transferCode = sharingProbeText(request, "transferCode");
  return withHousehold(request, [&](auto &household, auto &) {
    // The code is decoded before the service is called, so a malformed one never leads to a
    // preview.
    const auto review =
        waitForTask(household.previewInvitation(AccountInvitationTransferPayload::decode(transferCode)));
    // A reference into the review, which must therefore stay alive until the answer has been
    // built.
    const auto &preview = review->preview();
    Json cameras = Json::array();
    for (const auto &camera : preview.cameras()) {
      // These are the cameras and permissions on offer, with the same permission words that
      // createInvitation accepts in its request.
      cameras.push_back(Json{{"cameraId", camera.cameraId().toStdString()},
                             {"name", camera.name().toStdString()},
                             {"permissions", sharingPermissionsJson(camera.permissions())}});
    }
    return Json{{"ok", true},
                {"inviteId", preview.inviteId().toStdString()},
                {"spaceId", preview.spaceId().toStdString()},
                {"spaceName", preview.spaceName().toStdString()},
                {"inviterDisplayName", preview.inviterDisplayName().toStdString()},
                {"status", wireWord(preview.status()).toStdString()},
                {"expiresAt", preview.expiresAtEpochMs()},
                {"cameras", cameras}};
  });
});

QF_PROBE_OPERATION("controlplane.acceptInvitation", [](const Json &request) -> Json {
  const QString transferCode = sharingProbeText(request, "transferCode");
  return withHousehold(request, [&](auto &household, auto &) {
    // Acceptance takes a review object, and one from an earlier previewInvitation request is gone
    // with its service. The invitation is therefore previewed again here, and a caller needs only
    // the transfer code, not a preview request first.
    const auto review =
        waitForTask(household.previewInvitation(AccountInvitationTransferPayload::decode(transferCode)));
    const auto outcome = waitForTask(household.acceptReviewedInvitation(review));
    // Storing the space selection is reported apart from the acceptance: ok with
    // spaceSelectionStored false means that the acceptance returned normally but the selection was
    // not stored.
    return Json{{"ok", true},
                {"spaceId", review->preview().spaceId().toStdString()},
                {"spaceSelectionStored", outcome.spaceSelectionStored}};
  });
});

QF_PROBE_OPERATION("controlplane.loadSharing", [](const Json &request) -> Json {
  const QString spaceId = sharingProbeText(request, "spaceId");
  return withHousehold(request, [&](auto &household, auto &) {
    // One snapshot supplies both lists, so members and invitations in an answer belong to the same
    // load.
    const auto snapshot = waitForTask(household.loadSharing(spaceId));
    Json members = Json::array();
    for (const auto &member : snapshot.members()) {
      Json cameras = Json::array();
      for (const auto &grant : member.cameras()) {
        // The grantRevision is the value to give as expectedGrantRevision to
        // controlplane.setMemberLivePriority, whose priority words are the same as livePriority
        // here.
        cameras.push_back(Json{{"cameraId", grant.cameraId().toStdString()},
                               {"name", grant.name().toStdString()},
                               {"grantId", grant.grantId().toStdString()},
                               {"status", wireWord(grant.status()).toStdString()},
                               {"grantRevision", grant.grantRevision()},
                               {"livePriority", wireWord(grant.livePriority()).toStdString()},
                               {"playbackAllowed", grant.playbackAllowed()},
                               {"permissions", sharingPermissionsJson(grant.permissions())}});
      }
      // Likewise, membershipRevision is the value controlplane.revokeMember expects. It belongs to
      // the member as a whole, while each camera grant has a revision of its own.
      members.push_back(Json{{"accountId", member.accountId().toStdString()},
                             {"displayName", member.displayName().toStdString()},
                             {"role", wireWord(member.role()).toStdString()},
                             {"status", wireWord(member.status()).toStdString()},
                             {"membershipRevision", member.membershipRevision()},
                             {"cameras", cameras}});
    }
    Json invitations = Json::array();
    for (const auto &invitation : snapshot.invitations()) {
      // The inviteId is what controlplane.revokeInvitation takes, together with the space id
      // answered below.
      invitations.push_back(Json{{"inviteId", invitation.inviteId().toStdString()},
                                 {"status", wireWord(invitation.status()).toStdString()},
                                 {"expiresAt", invitation.lifecycle().expiresAtEpochMs}});
    }
    return Json{{"ok", true},
                {"spaceId", snapshot.spaceId().toStdString()},
                {"members", members},
                {"invitations", invitations}};
  });
});

QF_PROBE_OPERATION("controlplane.setMemberLivePriority", [](const Json &request) -> Json {
  const QString spaceId = sharingProbeText(request, "spaceId");
  const QString accountId = sharingProbeText(request, "accountId");
  const QString cameraId = sharingProbeText(request, "cameraId");
  const qint64 expected = requireInteger(request, "expectedGrantRevision");
  // Left without a value on purpose: the try either assigns it or throws, so it is set whenever
  // the code below runs.
  LiveViewerPriority priority;
  try {
    // Converted before the wrapper is entered, so an unknown priority word is a bad request from
    // the caller and is not mistaken for a protocol error in a control-plane reply.
    priority = liveViewerPriorityFromWire(sharingProbeText(request, "livePriority"));
  } catch (const ControlPlaneProtocolException &) {
    throw ProbeBadRequest();
  }
  return withHousehold(request, [&](auto &household, auto &) {
    // The account, camera and space ids are all QString, so swapped arguments would still compile;
    // the space id goes last, here and in the two revocations below.
    const auto update =
        waitForTask(household.updateMemberCameraLivePriority(accountId, cameraId, expected, priority, spaceId));
    // The answer comes from the returned update, not from the request, and its grantRevision can
    // serve as the expected one for a following change.
    return Json{{"ok", true},
                {"grantId", update.grantId().toStdString()},
                {"grantRevision", update.grantRevision()},
                {"livePriority", wireWord(update.livePriority()).toStdString()}};
  });
});

QF_PROBE_OPERATION("controlplane.revokeInvitation", [](const Json &request) -> Json {
  const QString spaceId = sharingProbeText(request, "spaceId");
  const QString inviteId = sharingProbeText(request, "inviteId");
  return withHousehold(request, [&](auto &household, auto &) {
    // The invite id comes before the space id. The status answered is the one the service returned
    // after the revocation.
    const auto revoked = waitForTask(household.revokeInvitation(inviteId, spaceId));
    return Json{{"ok", true}, {"status", wireWord(revoked.status()).toStdString()}};
  });
});

QF_PROBE_OPERATION("controlplane.revokeMember", [](const Json &request) -> Json {
  const QString spaceId = sharingProbeText(request, "spaceId");
  const QString accountId = sharingProbeText(request, "accountId");
  const qint64 expected = requireInteger(request, "expectedMembershipRevision");
  return withHousehold(request, [&](auto &household, auto &) {
    // The wait happens while the answer is being built, so if the revocation fails the exception
    // leaves before an ok answer exists. The number answered is the revision the service returned,
    // not the expected one from the request.
    return Json{{"ok", true},
                {"membershipRevision", waitForTask(household.revokeMember(accountId, expected, spaceId))}};
  });
});

}  // namespace
}  // namespace qf::probe
