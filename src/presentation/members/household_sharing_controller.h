#pragma once
// The observable object behind the Members destination: household sharing of the one Space the shell
// shows. The owner creates camera-scoped viewer invitations and hands their one-time code over,
// revokes invitations and members and sets a member's future live priority per camera; any account
// previews a code from another household and accepts it. Every server call goes through the port; the
// operations run one at a time on a private serial chain, a generation counter (advanced by a scope
// change, a refresh, an owner load and dispose) and the recorded Space decide whether a result may
// still change the state, and no operation fails to its caller: failures become fixed messages.
// One immutable state, replaced whole; stateChanged() after each replacement and none after
// dispose(). UI thread only; the port is shared with the operations still in flight.
#include "core/serial_operation_queue.h"
#include "presentation/account_space/account_space_views.h"
#include "presentation/members/household_sharing_port.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf {

enum class HouseholdSharingPhase {
  idle,
  loading,
  ready,
  creatingInvitation,
  awaitingTransferConfirmation,
  confirmingTransfer,
  previewingInvitation,
  reviewingInvitation,
  acceptingInvitation,
  revoking,
  updatingPriority,
  error,
};

// "HouseholdSharingPhase.<name>".
std::string printedPhase(HouseholdSharingPhase phase);

// The invitation code on screen. The code is kept as the payload's secret bytes and encoded only when
// the transfer card shows it; the printed form never holds it.
struct HouseholdInvitationTransferView {
  ControlPlaneCreatedInvitation invitation;
  AccountInvitationTransferPayload payload;
  bool isRecovery = false;

  QString transferCode() const { return payload.encoded(); }
  QDateTime expiresAt() const { return payload.expiresAt(); }
  std::string printed() const;
};

struct HouseholdSharingState {
  HouseholdSharingPhase phase = HouseholdSharingPhase::idle;
  std::optional<QString> spaceId;
  std::optional<QString> membershipRole;
  std::optional<ControlPlaneSharingSnapshot> sharing;
  std::optional<HouseholdInvitationTransferView> transfer;
  std::optional<ControlPlaneInvitationPreview> review;
  std::optional<QString> errorMessage;
  std::optional<QString> successMessage;
  bool canDiscardPendingInvitationRecovery = false;

  bool isBusy() const;
  bool isOwner() const { return membershipRole == QStringLiteral("owner"); }
  std::string printed() const;
};

class HouseholdSharingController : public QObject {
  Q_OBJECT

 public:
  // Refreshes the account Space view after this device's membership changed; may be absent.
  using MembershipChanged = std::function<QCoro::Task<>()>;

  HouseholdSharingController(std::shared_ptr<HouseholdSharingPort> port, MembershipChanged onMembershipChanged = {},
                             QObject *parent = nullptr);
  ~HouseholdSharingController() override;

  const HouseholdSharingState &state() const { return state_; }
  const std::optional<AccountSpaceView> &view() const { return view_; }

  QCoro::Task<> configure(std::optional<AccountSpaceView> view);
  QCoro::Task<> refresh();
  QCoro::Task<> createInvitation(std::vector<InviteCreationCameraScope> scopes, QDateTime expiresAt);
  QCoro::Task<> confirmTransferStored();
  QCoro::Task<> previewTransferCode(QString code);
  void cancelInvitationReview();
  QCoro::Task<> acceptReviewedInvitation();
  QCoro::Task<> discardPendingInvitationRecovery();
  QCoro::Task<> revokeInvitation(QString inviteId);
  QCoro::Task<> revokeMember(QString accountId, qint64 expectedMembershipRevision);
  QCoro::Task<> updateMemberCameraLivePriority(QString accountId, QString cameraId, qint64 expectedGrantRevision,
                                               LiveViewerPriority priority);
  void dispose();
  bool isDisposed() const { return disposed_; }
  // Completes once no queued operation is left (a port call in flight included).
  QCoro::Task<> settled();

  // Starters for screens, which start no work of their own; `done` runs when the operation ended and
  // the controller still exists.
  using Done = std::function<void()>;
  void requestConfigure(std::optional<AccountSpaceView> view);
  void requestRefresh();
  void requestCreateInvitation(std::vector<InviteCreationCameraScope> scopes, QDateTime expiresAt, Done done = {});
  void requestConfirmTransferStored();
  void requestPreviewTransferCode(QString code, Done done = {});
  void requestAcceptReviewedInvitation();
  void requestDiscardPendingInvitationRecovery();
  void requestRevokeInvitation(QString inviteId, Done done = {});
  void requestRevokeMember(QString accountId, qint64 expectedMembershipRevision, Done done = {});
  void requestUpdateMemberCameraLivePriority(QString accountId, QString cameraId, qint64 expectedGrantRevision,
                                             LiveViewerPriority priority, Done done = {});

 signals:
  void stateChanged();

 private:
  using Transfer = std::shared_ptr<const HouseholdInvitationTransferHandoff>;
  using Review = std::shared_ptr<HouseholdInvitationReviewHandoff>;
  enum class OwnerChange { revokeInvitation, revokeMember, priority };

  void publish(HouseholdSharingState state);
  // The current state in `phase` with the error cleared; Space and role from the view when missing.
  HouseholdSharingState next(HouseholdSharingPhase phase) const;
  // Only the Space and role of the view, in `phase`.
  HouseholdSharingState fresh(HouseholdSharingPhase phase) const;
  void setFixedError(const QString &message, bool clearReview = false);
  bool isCurrent(int generation, const std::optional<QString> &spaceId) const;
  bool isOwnerView() const;
  QCoro::Task<> serialize(std::function<QCoro::Task<>()> operation);
  static QCoro::Task<> runIfAlive(QPointer<HouseholdSharingController> self, std::function<QCoro::Task<>()> operation);
  void detach(QCoro::Task<> task, Done done);

  QCoro::Task<> loadOwner(bool reset);
  QCoro::Task<> loadOwnerQueued(int generation, QString spaceId, bool reset,
                                std::optional<ControlPlaneInvitationPreview> keptReview);
  QCoro::Task<> createQueued(int generation, std::vector<InviteCreationCameraScope> scopes, QDateTime expiresAt);
  QCoro::Task<> confirmQueued(int generation, QString spaceId, Transfer handoff);
  QCoro::Task<> previewQueued(int generation, std::optional<QString> spaceId, QString code);
  QCoro::Task<> acceptQueued(int generation, std::optional<QString> spaceId, Review handoff);
  QCoro::Task<> discardQueued(int generation, QString spaceId);
  QCoro::Task<> ownerChangeQueued(int generation, QString spaceId, OwnerChange change,
                                  std::function<QCoro::Task<>(HouseholdSharingPort &, QString spaceId)> call);
  // The reload after a revocation or a priority change; none when it failed.
  QCoro::Task<std::optional<ControlPlaneSharingSnapshot>> reloadSharing(QString spaceId);

  std::shared_ptr<HouseholdSharingPort> port_;
  MembershipChanged onMembershipChanged_;
  HouseholdSharingState state_;
  std::optional<AccountSpaceView> view_;
  Transfer transferHandoff_;
  Review reviewHandoff_;
  std::unique_ptr<SerialOperationQueue> chain_;
  int generation_ = 0;
  bool disposed_ = false;
};

// Two views have the same scope when both are absent or agree on the account, device key, Space,
// role, membership revision and camera ids in order.
bool sameHouseholdViewScope(const std::optional<AccountSpaceView> &a, const std::optional<AccountSpaceView> &b);

}  // namespace qf
