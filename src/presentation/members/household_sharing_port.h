#pragma once
// What the Members destination asks of the household sharing service: the owner's sharing list, the
// invitation created or resumed under its durable attempt and the confirmation that its code was
// handed over, the unreadable attempt cleared, revocations and a member's live priority per camera;
// on any account the preview of a received code and its acceptance. QuillfenceHouseholdSharingPort
// forwards each call to the composition root's service; a pasted code is decoded before any request
// (a malformed one fails there). Calls may fail with the service's exceptions. UI thread only; the
// service outlives the port.
#include "network/household/account_invitation_transfer_payload.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "network/household/control_plane_sharing_models.h"
#include "network/household/invite_creation_attempt.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace qf {

class HouseholdSharingPort {
 public:
  virtual ~HouseholdSharingPort() = default;

  virtual QCoro::Task<ControlPlaneSharingSnapshot> loadSharing(QString spaceId) = 0;
  virtual QCoro::Task<HouseholdInvitationTransferHandoff> createInvitationOrResume(
      std::vector<InviteCreationCameraScope> cameras, QDateTime expiresAt, QString spaceId) = 0;
  virtual QCoro::Task<std::optional<HouseholdInvitationTransferHandoff>> resumePendingInvitation() = 0;
  virtual QCoro::Task<> confirmInvitationTransferStored(HouseholdInvitationTransferHandoff handoff) = 0;
  virtual QCoro::Task<> discardPendingInvitationRecovery() = 0;
  virtual QCoro::Task<std::shared_ptr<HouseholdInvitationReviewHandoff>> previewTransferCode(QString code) = 0;
  virtual QCoro::Task<HouseholdInvitationAcceptanceOutcome> acceptReviewedInvitation(
      std::shared_ptr<HouseholdInvitationReviewHandoff> handoff) = 0;
  virtual QCoro::Task<> revokeInvitation(QString inviteId, QString spaceId) = 0;
  virtual QCoro::Task<> revokeMember(QString accountId, qint64 expectedMembershipRevision, QString spaceId) = 0;
  virtual QCoro::Task<> updateMemberCameraLivePriority(QString accountId, QString cameraId,
                                                       qint64 expectedGrantRevision, LiveViewerPriority priority,
                                                       QString spaceId) = 0;
};

class QuillfenceHouseholdSharingPort : public HouseholdSharingPort {
 public:
  explicit QuillfenceHouseholdSharingPort(ControlPlaneHouseholdSharingService &service) : service_(service) {}

  QCoro::Task<ControlPlaneSharingSnapshot> loadSharing(QString spaceId) override;
  QCoro::Task<HouseholdInvitationTransferHandoff> createInvitationOrResume(
      std::vector<InviteCreationCameraScope> cameras, QDateTime expiresAt, QString spaceId) override;
  QCoro::Task<std::optional<HouseholdInvitationTransferHandoff>> resumePendingInvitation() override;
  QCoro::Task<> confirmInvitationTransferStored(HouseholdInvitationTransferHandoff handoff) override;
  QCoro::Task<> discardPendingInvitationRecovery() override;
  QCoro::Task<std::shared_ptr<HouseholdInvitationReviewHandoff>> previewTransferCode(QString code) override;
  QCoro::Task<HouseholdInvitationAcceptanceOutcome> acceptReviewedInvitation(
      std::shared_ptr<HouseholdInvitationReviewHandoff> handoff) override;
  QCoro::Task<> revokeInvitation(QString inviteId, QString spaceId) override;
  QCoro::Task<> revokeMember(QString accountId, qint64 expectedMembershipRevision, QString spaceId) override;
  QCoro::Task<> updateMemberCameraLivePriority(QString accountId, QString cameraId, qint64 expectedGrantRevision,
                                               LiveViewerPriority priority, QString spaceId) override;

 private:
  ControlPlaneHouseholdSharingService &service_;
};

}  // namespace qf
