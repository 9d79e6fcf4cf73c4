#pragma once
// The page of the shell's Members destination: who shares the current Space. The owner invites
// household viewers (camera-scoped, with a one-time code shown as a QR code and as text), confirms the
// code was saved, revokes invitations and members and sets each member's future live priority per
// camera; every account pastes a code from another household, reviews it and accepts it. The page
// renders the household sharing controller's state, rebuilding on every change, and calls its
// starters; it keeps no state of its own but the invitation code it copied: that copy is removed from
// the clipboard once the code is confirmed saved or leaves the page, and when the page is hidden or
// goes, unless the clipboard holds other text by then. For the owner, with a future playback policy
// controller, the page also shows the future encrypted playback card for the Space on view; that card
// stays across the page's renders while its Space is unchanged. UI thread only; the household
// controller outlives the page; the policy controller is the shell's and may go first.
#include "presentation/members/household_sharing_controller.h"
#include "presentation/pairing/pair_device_steps.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QTimer;
class QScrollArea;
class QVBoxLayout;

namespace qf {

class MembersScrollPlace;
class RedrawAfterPress;

class CameraPlaybackPolicyController;
class CameraPlaybackPolicySection;

class MembersScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCopiedNoticeMs = 4000;
  // While the owner's page shows an invitation that is still pending, it asks for the sharing again
  // this often, so that an acceptance on the other device appears without a click.
  static constexpr std::chrono::milliseconds kPendingInvitationPoll{15000};

  explicit MembersScreen(HouseholdSharingController *controller,
                         CameraPlaybackPolicyController *playbackPolicy = nullptr, QWidget *parent = nullptr);
  ~MembersScreen() override;

  // The clock the expiry labels read; the system's UTC clock unless a test sets one.
  void setClock(std::function<QDateTime()> clock);
  // The QR scanner the join dialog offers; without one it offers pasting and typing only.
  void setScanQrCode(PairingQrScanLauncher scanQrCode) { scanQrCode_ = std::move(scanQrCode); }
  // The pending-invitation poll's interval; kPendingInvitationPoll unless a test sets another.
  void setPendingInvitationPoll(std::chrono::milliseconds interval);
  bool pendingInvitationPollRunning() const;

 protected:
  void hideEvent(QHideEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  void render();
  void addRealContent(const AccountSpaceView &view, const HouseholdSharingState &state);
  QWidget *heading(const AccountSpaceView &view, const HouseholdSharingState &state);
  QWidget *notice(const QString &key, const QString &message, bool error, QWidget *action);
  QWidget *membersList(const HouseholdSharingState &state);
  QWidget *memberCard(const ControlPlaneSharingMember &member, const HouseholdSharingState &state);
  QWidget *grantRow(const ControlPlaneSharingMember &member, const ControlPlaneSharingCameraGrant &grant, bool busy);
  QWidget *invitationList(const HouseholdSharingState &state);
  QWidget *invitationCard(const ControlPlaneSharingInvitation &invitation, bool busy);
  QWidget *reviewCard(const ControlPlaneInvitationPreview &review, bool busy);
  QWidget *transferCard(const HouseholdInvitationTransferView &transfer, bool busy);
  QString expiryLabel(qint64 epochMs) const;
  // The notices of the state: at the top of the page, or, for a live priority change, under the grant
  // row whose chooser asked for it (`answer` is then that row with them).
  void addNotices(const HouseholdSharingState &state, QVBoxLayout *into);
  bool answersPriorityOf(const ControlPlaneSharingMember &member, const ControlPlaneSharingCameraGrant &grant) const;
  bool priorityAnswerShown(const HouseholdSharingState &state) const;

  void openInviteDialog();
  void openJoinDialog();
  void confirmInvitationRevocation(const QString &inviteId);
  void confirmMemberRevocation(const ControlPlaneSharingMember &member);
  void confirmMemberCameraPriority(const ControlPlaneSharingMember &member, const ControlPlaneSharingCameraGrant &grant,
                                   LiveViewerPriority priority);
  // Runs the poll exactly while the page is shown to the owner with a pending invitation.
  void syncPendingInvitationPoll();
  // The future playback card follows changes of the Space's members (an acceptance, a revocation), and
  // of a grant's revision the member list holds at a later one (a priority change moved it on).
  void followMembership(const HouseholdSharingState &state);
  // The member list follows a grant's revision the future playback card holds at a later one (a
  // playback change moved it on), so that the next priority change names the revision the server holds.
  void followPlaybackPolicy();
  void copyCode(const QString &code);
  // Removes the code this page copied from the clipboard unless the clipboard holds other text.
  void clearCopiedCode();

  QPointer<HouseholdSharingController> controller_;
  QPointer<CameraPlaybackPolicyController> playbackPolicy_;
  QPointer<CameraPlaybackPolicySection> playbackPolicySection_;
  std::function<QDateTime()> clock_;
  PairingQrScanLauncher scanQrCode_;
  QScrollArea *scroll_ = nullptr;
  MembersScrollPlace *scrollPlace_ = nullptr;
  RedrawAfterPress *redrawAfterPress_ = nullptr;
  QVBoxLayout *column_ = nullptr;
  QLabel *copiedNotice_ = nullptr;
  std::optional<QString> copiedCode_;
  QTimer *pendingInvitationPoll_ = nullptr;
  std::optional<QString> membership_;
  // The grant whose live priority the owner last changed from its chooser: what that change answers is
  // said under its row, where the change was asked for, until another operation runs.
  struct AnsweredGrant {
    QString accountId;
    QString cameraId;
  };
  std::optional<AnsweredGrant> answering_;
};

}  // namespace qf
