#pragma once
// Readers of the household sharing answers of the control plane: exact key sets ("unexpected_response_shape"),
// every field of exactly its JSON type and within its byte limit ("invalid_<key>"), then the record's
// own rules, then the checks that bind the answer to what was asked. The first failure wins; nothing
// is repaired or ignored. All failures are ControlPlaneProtocolException. Pure functions; any thread.
#include "core/strict_json.h"
#include "network/household/control_plane_sharing_models.h"

#include <QString>

#include <vector>

namespace qf {

// The snapshot of `spaceId` ("space_scope_mismatch" for another Space).
ControlPlaneSharingSnapshot parseSharingSnapshot(const Json &response, const QString &spaceId);
// A created or revoked invitation, unbound.
ControlPlaneCreatedInvitation parseCreatedInvitation(const Json &response);
ControlPlaneInvitationPreview parseInvitationPreview(const Json &response);
ControlPlaneInvitationAcceptance parseInvitationAcceptance(const Json &response);
// The new membership revision: same Space and account, status "revoked", expected + 1
// ("membership_revocation_scope_mismatch").
qint64 parseMemberRevocation(const Json &response, const QString &spaceId, const QString &accountId,
                             qint64 expectedMembershipRevision);
ControlPlaneLivePriorityUpdate parseLivePriorityUpdate(const Json &response);

// The binding checks of the endpoints.
// Same Space, the expiry to the millisecond and the same cameras with the same permission sets in
// any order ("invitation_scope_mismatch").
void requireCreatedInvitationMatches(const ControlPlaneCreatedInvitation &created, const QString &spaceId,
                                     qint64 expiresAtEpochMs,
                                     const std::vector<ControlPlaneInvitationCameraGrantInput> &requested);
// Same Space and invite id, status revoked ("invitation_scope_mismatch").
void requireRevokedInvitationMatches(const ControlPlaneCreatedInvitation &revoked, const QString &spaceId,
                                     const QString &inviteId);
// Same Space, status pending or accepted ("invitation_scope_mismatch").
void requirePreviewMatches(const ControlPlaneInvitationPreview &preview, const QString &spaceId);
// Same Space and the session's account ("invitation_acceptance_scope_mismatch").
void requireAcceptanceMatches(const ControlPlaneInvitationAcceptance &acceptance, const QString &spaceId,
                              const QString &accountId);
// Same Space, account and camera, expected + 1, the requested priority ("live_priority_update_scope_mismatch").
void requireLivePriorityUpdateMatches(const ControlPlaneLivePriorityUpdate &update, const QString &spaceId,
                                      const QString &accountId, const QString &cameraId, qint64 expectedGrantRevision,
                                      LiveViewerPriority livePriority);

}  // namespace qf
