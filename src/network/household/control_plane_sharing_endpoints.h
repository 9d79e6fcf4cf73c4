#pragma once
// The seven household sharing requests of the control plane over one ControlPlaneApiClient: read a
// Space's members and invitations, create and revoke an invitation, preview and accept one from its
// secret, revoke a member and set a member's live priority on one camera. Each checks the session
// and its own arguments before sending anything (ControlPlaneProtocolException), sends one request
// with the session's bearer token, and reads and binds the answer (control_plane_sharing_answers.h).
// Status and transport failures are ControlPlaneApiException. UI thread; the client outlives the call.
#include "core/secret_bytes.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/household/control_plane_sharing_models.h"
#include "security/account/account_session.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <vector>

namespace qf {

QCoro::Task<ControlPlaneSharingSnapshot> sharingSnapshot(ControlPlaneApiClient &client, AccountSession session,
                                                         QString spaceId);
// The expiry must be UTC, after `now` and at most 7 days after it ("invalid_invitation_expiry");
// the created invitation is returned whatever its status.
QCoro::Task<ControlPlaneCreatedInvitation> createInvitation(ControlPlaneApiClient &client, AccountSession session,
                                                            std::vector<ControlPlaneInvitationCameraGrantInput> cameras,
                                                            QDateTime expiresAt, SecretBytes inviteSecret,
                                                            QString spaceId, QDateTime now);
QCoro::Task<ControlPlaneCreatedInvitation> revokeInvitation(ControlPlaneApiClient &client, AccountSession session,
                                                            QString inviteId, QString spaceId);
QCoro::Task<ControlPlaneInvitationPreview> previewInvitation(ControlPlaneApiClient &client, AccountSession session,
                                                             SecretBytes inviteSecret, QString spaceId);
QCoro::Task<ControlPlaneInvitationAcceptance> acceptInvitation(ControlPlaneApiClient &client, AccountSession session,
                                                               SecretBytes inviteSecret, QString spaceId);
// The new membership revision. The expected revision is 1 to 2,147,483,646 ("invalid_membership_revision").
QCoro::Task<qint64> revokeSharingMember(ControlPlaneApiClient &client, QString accountId, AccountSession session,
                                        qint64 expectedMembershipRevision, QString spaceId);
// The expected revision is 1 to 2,147,483,646 ("invalid_grant_revision").
QCoro::Task<ControlPlaneLivePriorityUpdate> updateMemberCameraLivePriority(
    ControlPlaneApiClient &client, QString accountId, AccountSession session, QString cameraId,
    qint64 expectedGrantRevision, LiveViewerPriority livePriority, QString spaceId);

}  // namespace qf
