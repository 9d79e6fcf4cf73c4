#pragma once
// The one service through which the account, Space and members screens manage the household: the
// Spaces this device's account may open and which one is selected here, the cameras of a Space, and
// the sharing of the owner's home Space: members and invitations, creating an invitation under its
// durable attempt (a repeated or resumed request sends the same secret) and handing its transfer code
// over, revoking invitations and members, a member's live priority per camera, and on the invited
// device the preview and acceptance of a code. Only the owner of the home Space changes its sharing
// ("owner_home_space_required"). The enrollment, session, attempt and selection come from their
// vaults; each server call uses a client of its own that is closed after it; a request refused with
// 401 is repeated once after a fresh authentication. In memory it keeps only the last transfer
// handoff it produced. UI thread only; the vaults and the account service outlive it.
#include "network/controlplane/control_plane_api_client.h"
#include "network/household/account_invitation_transfer_payload.h"
#include "network/household/control_plane_sharing_models.h"
#include "network/household/invite_creation_attempt.h"
#include "network/spaces/authorized_camera_snapshot.h"
#include "security/account/account_trust_errors.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class AccountEnrollmentVault;
class AccountSessionVault;
class AccountSpaceSelectionVault;
class ControlPlaneAccountService;

class ControlPlaneHouseholdSharingException : public AccountTrustCodeException {
 public:
  explicit ControlPlaneHouseholdSharingException(std::string code)
      : AccountTrustCodeException("ControlPlaneHouseholdSharingException", std::move(code)) {}
};

class HouseholdSpaceDirectory {
 public:
  // Both ids are checked ("invalid_space_id"); the list must be non-empty, hold unique ids and contain
  // both Spaces ("invalid_space_directory").
  HouseholdSpaceDirectory(QString homeSpaceId, QString selectedSpaceId, std::vector<ControlPlaneAccessibleSpace> spaces,
                          bool didFallBackFromUnavailableSelection = false);
  const QString &homeSpaceId() const { return homeSpaceId_; }
  const QString &selectedSpaceId() const { return selectedSpaceId_; }
  const std::vector<ControlPlaneAccessibleSpace> &spaces() const { return spaces_; }
  bool didFallBackFromUnavailableSelection() const { return didFallBack_; }
  const ControlPlaneAccessibleSpace &selectedSpace() const;

 private:
  QString homeSpaceId_;
  QString selectedSpaceId_;
  std::vector<ControlPlaneAccessibleSpace> spaces_;
  bool didFallBack_;
};

// A created invitation and the code that hands it over; `isRecovery` when it comes from an attempt
// stored before the operation began or is shown again by resumePendingInvitation.
class HouseholdInvitationTransferHandoff {
 public:
  HouseholdInvitationTransferHandoff(ControlPlaneCreatedInvitation invitation,
                                     AccountInvitationTransferPayload transferPayload, InviteCreationAttempt attempt,
                                     bool isRecovery)
      : invitation_(std::move(invitation)),
        transferPayload_(std::move(transferPayload)),
        attempt_(std::move(attempt)),
        isRecovery_(isRecovery) {}
  const ControlPlaneCreatedInvitation &invitation() const { return invitation_; }
  const AccountInvitationTransferPayload &transferPayload() const { return transferPayload_; }
  const InviteCreationAttempt &attempt() const { return attempt_; }
  bool isRecovery() const { return isRecovery_; }
  QString transferCode() const { return transferPayload_.encoded(); }
  std::string printed() const;

 private:
  ControlPlaneCreatedInvitation invitation_;
  AccountInvitationTransferPayload transferPayload_;
  InviteCreationAttempt attempt_;
  bool isRecovery_;
};

// What the invited device reviewed; settled once its acceptance was confirmed, and never accepted again.
class HouseholdInvitationReviewHandoff {
 public:
  HouseholdInvitationReviewHandoff(ControlPlaneInvitationPreview preview,
                                   AccountInvitationTransferPayload transferPayload, QString principalAccountId,
                                   QString principalDeviceKeyId)
      : preview_(std::move(preview)),
        transferPayload_(std::move(transferPayload)),
        principalAccountId_(std::move(principalAccountId)),
        principalDeviceKeyId_(std::move(principalDeviceKeyId)) {}
  const ControlPlaneInvitationPreview &preview() const { return preview_; }
  const AccountInvitationTransferPayload &transferPayload() const { return transferPayload_; }
  const QString &principalAccountId() const { return principalAccountId_; }
  const QString &principalDeviceKeyId() const { return principalDeviceKeyId_; }
  bool settled() const { return settled_; }
  void markSettled() { settled_ = true; }
  std::string printed() const;

 private:
  ControlPlaneInvitationPreview preview_;
  AccountInvitationTransferPayload transferPayload_;
  QString principalAccountId_;
  QString principalDeviceKeyId_;
  bool settled_ = false;
};

struct HouseholdInvitationAcceptanceOutcome {
  // False when the acceptance succeeded but the accepted Space could not be stored as selected.
  bool spaceSelectionStored = false;
};

class ControlPlaneHouseholdSharingService {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;
  using Clock = std::function<QDateTime()>;

  ControlPlaneHouseholdSharingService(AccountEnrollmentVault &enrollments, AccountSessionVault &sessions,
                                      ControlPlaneAccountService &accountService, InviteCreationAttemptVault &invites,
                                      AccountSpaceSelectionVault &selections, ClientFactory createClient,
                                      Clock clock = {});

  QCoro::Task<HouseholdSpaceDirectory> loadSpaceDirectory();
  // Stores `spaceId` as this device's Space when the account may open it ("space_not_accessible") and
  // the home Space is listed once with the owner role ("home_space_unavailable").
  QCoro::Task<HouseholdSpaceDirectory> selectSpace(QString spaceId);

  // Sharing of the home Space (owner only).
  QCoro::Task<ControlPlaneSharingSnapshot> loadSharing(QString spaceId);
  QCoro::Task<HouseholdInvitationTransferHandoff> createInvitationOrResume(
      std::vector<InviteCreationCameraScope> cameras, QDateTime expiresAt, QString spaceId);
  // The handoff of a stored attempt, re-sending its create request only when none is held; nothing
  // when no attempt is left (none stored, expired, no longer pending, or refused for good).
  QCoro::Task<std::optional<HouseholdInvitationTransferHandoff>> resumePendingInvitation();
  QCoro::Task<> confirmInvitationTransferStored(HouseholdInvitationTransferHandoff handoff);
  QCoro::Task<> discardPendingInvitationRecovery();
  QCoro::Task<ControlPlaneCreatedInvitation> revokeInvitation(QString inviteId, QString spaceId);
  QCoro::Task<qint64> revokeMember(QString accountId, qint64 expectedMembershipRevision, QString spaceId);
  QCoro::Task<ControlPlaneLivePriorityUpdate> updateMemberCameraLivePriority(QString accountId, QString cameraId,
                                                                             qint64 expectedGrantRevision,
                                                                             LiveViewerPriority livePriority,
                                                                             QString spaceId);

  // The invited side.
  QCoro::Task<std::shared_ptr<HouseholdInvitationReviewHandoff>> previewInvitation(
      AccountInvitationTransferPayload payload);
  QCoro::Task<HouseholdInvitationAcceptanceOutcome> acceptReviewedInvitation(
      std::shared_ptr<HouseholdInvitationReviewHandoff> handoff);
  // The snapshot must be of the requested Space and show the expected role
  // ("space_membership_role_mismatch").
  QCoro::Task<ControlPlaneAuthorizedCameraSnapshot> authorizedCameraSnapshot(QString spaceId,
                                                                             ControlPlaneMembershipRole expectedRole);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
