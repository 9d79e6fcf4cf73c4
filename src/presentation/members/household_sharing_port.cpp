/*
 * Passes each Members request on to the household sharing service and awaits it there, so a result
 * or an exception reaches the awaiting caller unchanged. Arguments arrive by value and are moved
 * on, because a coroutine may resume after the caller's own variables are gone. Nothing is cached,
 * retried or put in order here: the caller has to keep its operations apart.
 */
#include "presentation/members/household_sharing_port.h"

namespace qf {

QCoro::Task<ControlPlaneSharingSnapshot> QuillfenceHouseholdSharingPort::loadSharing(QString spaceId) {
  co_return co_await service_.loadSharing(std::move(spaceId));
}

QCoro::Task<HouseholdInvitationTransferHandoff> QuillfenceHouseholdSharingPort::createInvitationOrResume(
    std::vector<InviteCreationCameraScope> cameras, QDateTime expiresAt, QString spaceId) {
  co_return co_await service_.createInvitationOrResume(std::move(cameras), std::move(expiresAt), std::move(spaceId));
}

QCoro::Task<std::optional<HouseholdInvitationTransferHandoff>>
QuillfenceHouseholdSharingPort::resumePendingInvitation() {
  co_return co_await service_.resumePendingInvitation();
}

QCoro::Task<> QuillfenceHouseholdSharingPort::confirmInvitationTransferStored(
    HouseholdInvitationTransferHandoff handoff) {
  co_await service_.confirmInvitationTransferStored(std::move(handoff));
}

QCoro::Task<> QuillfenceHouseholdSharingPort::discardPendingInvitationRecovery() {
  co_await service_.discardPendingInvitationRecovery();
}

QCoro::Task<std::shared_ptr<HouseholdInvitationReviewHandoff>> QuillfenceHouseholdSharingPort::previewTransferCode(
    QString code) {
  // Decoding runs inside the coroutine, so the exception for a malformed code is kept in the task
  // and surfaces at the caller's co_await, in the same place as a failure of the service.
  AccountInvitationTransferPayload payload = AccountInvitationTransferPayload::decode(code);
  co_return co_await service_.previewInvitation(std::move(payload));
}

QCoro::Task<HouseholdInvitationAcceptanceOutcome> QuillfenceHouseholdSharingPort::acceptReviewedInvitation(
    std::shared_ptr<HouseholdInvitationReviewHandoff> handoff) {
  co_return co_await service_.acceptReviewedInvitation(std::move(handoff));
}

QCoro::Task<> QuillfenceHouseholdSharingPort::revokeInvitation(QString inviteId, QString spaceId) {
  co_await service_.revokeInvitation(std::move(inviteId), std::move(spaceId));
}

QCoro::Task<> QuillfenceHouseholdSharingPort::revokeMember(QString accountId, qint64 expectedMembershipRevision,
                                                           QString spaceId) {
  // The expected revision goes through as given. This layer neither looks it up nor refreshes it,
  // so the caller must pass the one from the sharing list it acted on.
  co_await service_.revokeMember(std::move(accountId), expectedMembershipRevision, std::move(spaceId));
}

QCoro::Task<> QuillfenceHouseholdSharingPort::updateMemberCameraLivePriority(QString accountId, QString cameraId,
                                                                             qint64 expectedGrantRevision,
                                                                             LiveViewerPriority priority,
                                                                             QString spaceId) {
  co_await service_.updateMemberCameraLivePriority(std::move(accountId), std::move(cameraId), expectedGrantRevision,
                                                   priority, std::move(spaceId));
}

}  // namespace qf
