/*
 * Draws the household sharing page from the sharing controller's current state and rebuilds its
 * column whenever that state changes. User actions go back to the controller, the revocations and
 * priority changes among them through a confirmation dialog first, and the result comes back as a
 * new state that draws the page again. Between redraws the page keeps little of its own: the
 * copied code, the grant whose priority answer is awaited, the last membership seen and the
 * playback card. It also keeps the member list and the playback card on the same grant revisions,
 * and polls while a pending invitation is on view.
 */
#include "presentation/members/members_screen.h"

#include "core/async/shared_operation.h"
#include "presentation/common/break_anywhere_label.h"
#include "presentation/common/breakpoint_row.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/live_region.h"
#include "presentation/common/redraw_after_press.h"
#include "presentation/common/section_heading.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/wrap_row_layout.h"
#include "presentation/members/camera_playback_policy_controller.h"
#include "presentation/members/camera_playback_policy_section.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/members/members_labels.h"
#include "presentation/members/members_scroll_place.h"
#include "presentation/pairing/qr_code_view.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>

namespace qf {
namespace {

using namespace theme_colors;

constexpr int kTransferCardWidth = 640;
// The page's margins, and its side margins on a page as narrow as a compact window.
constexpr int kPageMargin = 24;
constexpr int kCompactPageMargin = 16;
constexpr int kCompactPageWidth = 600;
// A grant's line and its priority chooser share a row from this width and below this text scale.
constexpr int kGrantRowWidth = 520;
constexpr double kGrantRowTextScale = 1.29;

// Stacks the children without outer margins. A null child is skipped, so a caller can pass an
// optional part directly. The layout takes the children over, and the returned widget has no
// parent until the caller places it in a layout of its own.
QWidget *column(std::initializer_list<QWidget *> children, int spacing = 8) {
  auto *widget = new QWidget;
  auto *layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget *child : children) {
    if (child) layout->addWidget(child);
  }
  return widget;
}

// The cast is unchecked: pass only widgets whose layout is a QVBoxLayout, as those made by
// column() are.
QVBoxLayout *columnLayoutOf(QWidget *widget) { return static_cast<QVBoxLayout *>(widget->layout()); }

// The key becomes the object name by which the card is found. A tint is laid on at alpha 38 of
// 255, about 15 %, so that the text on it stays readable; without a tint the surface keeps its own
// colour.
SurfaceCard *card(const QString &key, QWidget *content, std::optional<QColor> tint = std::nullopt) {
  auto *surface = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  surface->setObjectName(key);
  if (tint) {
    QColor fill = *tint;
    fill.setAlpha(38);
    surface->setColor(fill);
  }
  return surface;
}

QLabel *muted(const QString &text) { return plainTextLabel(text, QuillfenceTextStyle::bodyMedium); }
QLabel *body(const QString &text) { return plainTextLabel(text, QuillfenceTextStyle::bodyLarge); }
QLabel *title(const QString &text) { return plainTextLabel(text, QuillfenceTextStyle::titleMedium); }

// The enabled state is fixed when the button is made. Nothing here updates it later: a change of
// the busy state reaches the buttons because render() builds new ones.
QPushButton *button(const QString &key, const QString &text, ButtonKind kind, bool enabled,
                    std::optional<IconName> icon = std::nullopt) {
  QPushButton *action = themedButton(text, kind, icon);
  action->setObjectName(key);
  action->setEnabled(enabled);
  return action;
}

// For a camera named Porch with live view and talk this gives "• Porch: Live view · Talk".
QString cameraLine(const QString &name, const ControlPlaneCameraPermissions &permissions) {
  return QStringLiteral("• ") + name + QStringLiteral(": ") + membersPermissionLabel(permissions);
}

// The transfer card's QR code beside the manual code when the card is 640 wide, above it below that.
// The card's own width decides, not this row's, which is narrower by the card's insets.
class TransferRow : public QWidget {
 public:
  // Starts stacked; the first resize picks the direction for the real width. The QR code has
  // stretch 0 and keeps its fixed size, while the manual code takes the room that is left.
  TransferRow(QWidget *qr, QWidget *manual) {
    setObjectName(QStringLiteral("household-invitation-transfer-row"));
    layout_ = new QBoxLayout(QBoxLayout::TopToBottom, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(16);
    layout_->addWidget(qr, 0, Qt::AlignLeft | Qt::AlignTop);
    layout_->addWidget(manual, 1);
  }

 protected:
  // Looks upwards for the nearest SurfaceCard, because the row may sit in nested widgets inside
  // it; without such an ancestor the row's own width counts. With the insets of 20 a side that
  // card() sets, a row about 600 wide already belongs to a 640 card and so puts the two side by
  // side.
  void resizeEvent(QResizeEvent *event) override {
    QWidget::resizeEvent(event);
    const QWidget *card = this;
    for (QWidget *ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
      if (qobject_cast<SurfaceCard *>(ancestor)) {
        card = ancestor;
        break;
      }
    }
    const auto direction = card->width() >= kTransferCardWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (layout_->direction() != direction) layout_->setDirection(direction);
  }

 private:
  QBoxLayout *layout_;
};

}  // namespace

// Builds the fixed frame once: the scroll area with the column that render() refills, the copied
// notice below it and the poll timer. Both controllers may be null; without a sharing controller
// the page shows its empty state. The clock can be replaced through setClock().
MembersScreen::MembersScreen(HouseholdSharingController *controller, CameraPlaybackPolicyController *playbackPolicy,
                             QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      playbackPolicy_(playbackPolicy),
      clock_([] { return QDateTime::currentDateTimeUtc(); }) {
  setObjectName(QStringLiteral("members-screen"));
  // When render() finds a press in progress it gives up, and this helper calls it again after the
  // press. The redraw then uses the state of that later moment, so nothing has to be stored for
  // it.
  redrawAfterPress_ = new RedrawAfterPress(this, [this] { render(); });
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  copiedNotice_ = body(QStringLiteral("Invitation code copied. It has not been sent automatically."));
  copiedNotice_->setObjectName(QStringLiteral("household-invitation-copied"));
  // Centred as text across the page's width, so that it wraps within the page and keeps the height its
  // lines need; a wrapping label aligned in its row would get one line's height at a narrower width.
  copiedNotice_->setAlignment(Qt::AlignHCenter);
  // The notice lies outside the scroll area and outside column_, so it stays in sight at any
  // scroll position and a redraw does not remove it. copyCode() shows it.
  copiedNotice_->hide();
  auto *content = new QWidget;
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(20);
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // From the top, as every page reads: a short page (a member's, a Space without cameras) keeps no band
  // of empty room above its heading.
  QWidget *centred = centeredColumn(content, 1120, QMargins(24, 24, 24, 24), Qt::AlignTop);
  centred->setAutoFillBackground(false);
  scroll_->setWidget(centred);
  scroll_->viewport()->setAutoFillBackground(false);
  scrollPlace_ = new MembersScrollPlace(scroll_, content);
  outer->addWidget(scroll_, 1);
  outer->addWidget(copiedNotice_);
  pendingInvitationPoll_ = new QTimer(this);
  pendingInvitationPoll_->setInterval(kPendingInvitationPoll);
  // A tick that falls into a running operation, or comes while there is no view, is dropped and
  // not queued; the timer repeats, so the next tick tries again.
  connect(pendingInvitationPoll_, &QTimer::timeout, this, [this] {
    if (controller_ && controller_->view() && !controller_->state().isBusy()) controller_->requestRefresh();
  });
  if (controller_) connect(controller_, &HouseholdSharingController::stateChanged, this, &MembersScreen::render);
  if (playbackPolicy_) {
    connect(playbackPolicy_, &CameraPlaybackPolicyController::stateChanged, this, &MembersScreen::followPlaybackPolicy);
  }
  // Fills the page at once, since stateChanged reports only later changes.
  render();
}

// A page destroyed without having been hidden first must still take its code off the clipboard.
MembersScreen::~MembersScreen() { clearCopiedCode(); }

// Draws again because the expiry texts on the page were worked out with the previous clock.
void MembersScreen::setClock(std::function<QDateTime()> clock) {
  clock_ = std::move(clock);
  render();
}

void MembersScreen::hideEvent(QHideEvent *event) {
  // Leaving the page ends the handover; a minimised window does not.
  if (!event->spontaneous()) clearCopiedCode();
  QWidget::hideEvent(event);
  // Runs after the base call. Qt still counts a widget in a minimised window as visible, so the
  // poll goes on there and stops only when the page itself is hidden.
  syncPendingInvitationPoll();
}

void MembersScreen::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  syncPendingInvitationPoll();
}

void MembersScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // A compact window keeps more of its width for the cards: narrower page margins at the sides.
  if (QLayout *page = scroll_->widget()->layout()) {
    // A page 599 wide gets 16 at the sides, one 600 wide gets 24. The 24 equals the margin given
    // to centeredColumn in the constructor, so a wide page does not shift at its first resize.
    const int side = event->size().width() < kCompactPageWidth ? kCompactPageMargin : kPageMargin;
    page->setContentsMargins(side, kPageMargin, side, kPageMargin);
  }
}

namespace {

// The controller turns its own failures into its state.
QCoro::Task<> refreshPolicies(QPointer<CameraPlaybackPolicyController> policy) {
  // The pointer is a parameter taken by value, so the coroutine holds its own copy. A controller
  // deleted before this point leaves it null and there is nothing to refresh.
  if (policy) co_await policy->refresh();
}

// Whether the member list and the future playback card, each read from the Space's sharing list, hold
// one active grant at different revisions, the list's later (`listLater`) or the card's. A priority
// change and a playback change each move the one grant revision on, which the other's next change
// names.
bool grantRevisionsDiffer(const ControlPlaneSharingSnapshot &sharing, const CameraPlaybackPolicyState &policies,
                          bool listLater) {
  // Until the card's policies are ready there is no revision to compare, and a difference reported
  // now would ask for a refresh while one may be under way.
  if (policies.phase != CameraPlaybackPolicyPhase::ready) return false;
  for (const ControlPlaneSharingMember &member : sharing.members()) {
    if (member.status() != ControlPlaneSharingRecordStatus::active) continue;
    for (const ControlPlaneSharingCameraGrant &grant : member.cameras()) {
      for (const MemberCameraPlaybackPolicy &policy : policies.policies) {
        // A grant is identified by account and camera together: one account can hold several
        // cameras and one camera can be granted to several accounts. A grant missing on either
        // side counts as no difference.
        if (policy.accountId() != member.accountId() || policy.cameraId() != grant.cameraId()) continue;
        const qint64 card = policy.expectedGrantRevision();
        // With revision 7 in the list and 6 in the card the result is true for `listLater` and
        // false without it; the other way round it is reversed. Equal revisions are false in both
        // directions, which is what ends the mutual refreshing once the two agree.
        if (listLater ? grant.grantRevision() > card : card > grant.grantRevision()) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Takes effect on a running timer too: QTimer then starts the new interval from now. Whether the
// timer runs at all is still decided by syncPendingInvitationPoll().
void MembersScreen::setPendingInvitationPoll(std::chrono::milliseconds interval) {
  pendingInvitationPoll_->setInterval(interval);
}

bool MembersScreen::pendingInvitationPollRunning() const { return pendingInvitationPoll_->isActive(); }

// Brings the timer into line with the present state and can be called at any time; render() and
// the show and hide events do so. Polling is for the owner only, as the pending codes are managed
// by the owner, and it ends with the first state in which no invitation is pending.
void MembersScreen::syncPendingInvitationPoll() {
  bool pending = false;
  if (controller_ && controller_->view() && controller_->view()->isOwner() && controller_->state().sharing) {
    for (const auto &invitation : controller_->state().sharing->invitations()) {
      pending = pending || invitation.status() == ControlPlaneInvitationStatus::pending;
    }
  }
  const bool wanted = pending && isVisible();
  // A running timer is left alone. Starting it again would begin its interval anew, and redraws
  // coming faster than the interval would keep it from ever firing.
  if (wanted && !pendingInvitationPoll_->isActive()) pendingInvitationPoll_->start();
  if (!wanted) pendingInvitationPoll_->stop();
}

// Called at the end of each completed render. It decides whether the playback controller has to
// read its policies again, because the membership changed or because the list holds a later grant
// revision. Without a sharing list nothing is compared and the remembered membership stays.
void MembersScreen::followMembership(const HouseholdSharingState &state) {
  if (!state.sharing) return;
  // The membership is kept as one text that starts with the Space, so a switch of Space counts as
  // a change. Space s1 with member a7 holding c1 and c2 gives "s1|a7:N,c1,c2", where N is the
  // number of the member's status. The order of members and cameras counts as well. Revisions and
  // priorities are left out on purpose of the comparison below.
  QString membership = state.sharing->spaceId();
  // Who is a member and of which cameras: a policy change made by the card itself is not asked again.
  for (const ControlPlaneSharingMember &member : state.sharing->members()) {
    membership += QStringLiteral("|%1:%2").arg(member.accountId()).arg(static_cast<int>(member.status()));
    for (const ControlPlaneSharingCameraGrant &grant : member.cameras())
      membership += QLatin1Char(',') + grant.cameraId();
  }
  // The first list seen only sets the value to compare with; it is not a change.
  const bool changed = membership_ && *membership_ != membership;
  membership_ = membership;
  if (!playbackPolicy_ || playbackPolicy_->isDisposed()) return;
  // A list read while the card changed a grant comes with the revision before it: read again, once this
  // render is over. A read that failed is not asked again here: it would be asked again at once, over
  // and over while the server cannot be read.
  if (!state.isBusy() && state.phase != HouseholdSharingPhase::error) {
    QMetaObject::invokeMethod(this, &MembersScreen::followPlaybackPolicy, Qt::QueuedConnection);
  }
  // A priority change leaves the membership text as it was but raises the grant's revision, say to
  // 7 while the card still holds 6. The second test catches that; without it the card's next
  // change would name revision 6.
  if (!changed && !grantRevisionsDiffer(*state.sharing, playbackPolicy_->state(), true)) return;
  // The operation may begin or go on after this page is gone, so it holds a guarded pointer to the
  // controller and nothing of the page.
  QPointer<CameraPlaybackPolicyController> policy = playbackPolicy_;
  (void)SharedOperation<>::start([policy] { return refreshPolicies(policy); });
}

// The opposite direction to followMembership(): when the card holds the later revision, the member
// list is read again. It runs on each state change of the playback controller, and queued from
// followMembership().
void MembersScreen::followPlaybackPolicy() {
  if (!controller_ || !playbackPolicy_ || playbackPolicy_->isDisposed()) return;
  const HouseholdSharingState &state = controller_->state();
  // A busy controller is not asked. The difference is not lost: when the operation ends without an
  // error, the render that follows queues this check again.
  if (!state.sharing || state.isBusy() || !controller_->view()) return;
  if (grantRevisionsDiffer(*state.sharing, playbackPolicy_->state(), false)) controller_->requestRefresh();
}

// The text is fixed when it is drawn. "in 5 min" moves on only with the next render, not by
// itself.
QString MembersScreen::expiryLabel(qint64 epochMs) const {
  return membersExpiryLabel(QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC), clock_());
}

// Empties the column and builds it again from the controller's state. The order matters: the
// scroll place is held before the first widget goes and restored after the last one is in, and the
// steps that may set off new reads come after the column is complete. The early return stands
// before the hold, so hold and restore stay paired.
void MembersScreen::render() {
  // Its refreshes (the pending invitation's poll among them) draw the page anew: a press on one of its
  // buttons ends first.
  if (redrawAfterPress_->defers(scroll_->widget())) return;
  // Another operation's messages are the page's own again.
  if (answering_ && controller_ && controller_->state().isBusy() &&
      controller_->state().phase != HouseholdSharingPhase::updatingPriority) {
    // Updating a priority is excepted because its own messages are the ones to show beside the
    // chooser. Any other running operation ends that link, or its result would appear under a
    // grant it has nothing to do with.
    answering_.reset();
  }
  // The page keeps what the person looks at in place while it is drawn again.
  scrollPlace_->hold();
  // takeAt() hands over the layout item but not its widget, so the two are dealt with separately.
  // The stretch added at the end of the last render is an item without a widget and is only
  // deleted.
  while (QLayoutItem *item = column_->takeAt(0)) {
    QWidget *widget = item->widget();
    if (widget && widget == playbackPolicySection_.data()) {
      // The future playback card keeps its rows and its binding; placed again below when still shown.
      widget->hide();
    } else if (widget) {
      // Out of the tree at once (a lookup by key finds only the new controls); deleted once the
      // signal that led here has returned.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  const std::optional<AccountSpaceView> view = controller_ ? controller_->view() : std::nullopt;
  if (!controller_ || !view) {
    // Reached without a controller as well as with one that has no view, for example when no
    // account is connected.
    column_->addWidget(new SectionHeading(QStringLiteral("Members"),
                                          QStringLiteral("Connect a private account to manage household access.")));
    column_->addWidget(card(QStringLiteral("members-real-empty-state"),
                            body(QStringLiteral("No real account or shared Space is available. Quillfence will not "
                                                "show example people or claim an invitation was sent."))));
  } else {
    addRealContent(*view, controller_->state());
  }
  // An index below 0 means that this render did not place the section: the account is not the
  // owner, the list is loading for the first time, the playback controller is gone or disposed, or
  // there is no view.
  if (playbackPolicySection_ && column_->indexOf(playbackPolicySection_.data()) < 0) {
    // No longer shown: it stops listening and configures the controller anew when it returns.
    delete playbackPolicySection_.data();
  }
  // Takes up the spare height, so that the cards keep their own heights at the top.
  column_->addStretch();
  const HouseholdSharingState *state = controller_ ? &controller_->state() : nullptr;
  // The copy may stay on the clipboard only while the same code is on offer. Once the transfer is
  // gone, for example after it was confirmed as saved, or shows another code, the copy is
  // withdrawn.
  if (copiedCode_ && (!state || !state->transfer || state->transfer->transferCode() != *copiedCode_)) {
    clearCopiedCode();
  }
  // Comes after the rebuild because it can start a refresh of the playback policies.
  if (state) followMembership(*state);
  syncPendingInvitationPoll();
  scrollPlace_->restore();
}

// Places the cards from top to bottom and returns early where the rest does not apply. A member
// who is not the owner gets the heading, the messages, a running review or transfer and one card
// about the own access. The playback card and both lists are for the owner.
void MembersScreen::addRealContent(const AccountSpaceView &view, const HouseholdSharingState &state) {
  const bool busy = state.isBusy();
  const bool owner = view.isOwner();
  column_->addWidget(heading(view, state));
  // The messages appear in one place: here, or beside the priority chooser they answer. Both
  // places ask priorityAnswerShown(), so they cannot both show them.
  if (!priorityAnswerShown(state)) addNotices(state, column_);
  // Not tied to ownership: an owner too can join another Space and then has an invitation to
  // review.
  if (state.review) column_->addWidget(reviewCard(*state.review, busy));
  if (state.transfer) column_->addWidget(transferCard(*state.transfer, busy));
  const int cameras = static_cast<int>(view.cameras().size());
  if (!owner) {
    column_->addWidget(card(QStringLiteral("real-shared-space-membership"),
                            column({title(membersTitleRole(view.membershipRole()) + QStringLiteral(" access")),
                                    muted(QStringLiteral("This account can open ") + membersAuthorizedCameras(cameras) +
                                          QStringLiteral(" in this shared Space. Playback is not part of household "
                                                         "sharing in this build."))})));
    return;
  }
  // Only a load without an earlier list shows the progress card. A refresh keeps the lists already
  // known on the page, so the poll does not make them vanish at each tick.
  if (state.phase == HouseholdSharingPhase::loading && !state.sharing) {
    auto *progress = new ProgressRing(24, 3);
    column_->addWidget(messageCard(QStringLiteral("household-sharing-loading"),
                                   QStringLiteral("Loading protected household access…"), progress));
    return;
  }
  column_->addWidget(card(QStringLiteral("real-space-owner"),
                          column({title(QStringLiteral("You manage this Space")),
                                  muted(QStringLiteral("Owner access covers ") + membersAuthorizedCameras(cameras) +
                                        QStringLiteral(". Invitation codes are not sent automatically; share them "
                                                       "privately."))})));
  if (playbackPolicy_ && !playbackPolicy_->isDisposed()) {
    if (playbackPolicySection_) {
      // The section kept by render() is reused and only told its inputs again, so its rows survive
      // the redraw. A new one is built when none was kept.
      playbackPolicySection_->setInputs(playbackPolicy_, view.spaceId());
    } else {
      playbackPolicySection_ = new CameraPlaybackPolicySection(playbackPolicy_, view.spaceId());
    }
    column_->addWidget(playbackPolicySection_);
    // render() hid the kept section when it emptied the column, and adding it to the layout does
    // not undo an explicit hide.
    playbackPolicySection_->show();
  }
  column_->addWidget(membersList(state));
  column_->addWidget(invitationList(state));
}

// Joining is offered to members and owners alike, inviting and refreshing only to the owner. The
// buttons are disabled while an operation runs.
QWidget *MembersScreen::heading(const AccountSpaceView &view, const HouseholdSharingState &state) {
  const bool busy = state.isBusy();
  const bool owner = view.isOwner();
  const QString subtitle =
      owner ? QStringLiteral("Create camera-scoped household access, review acceptance, and revoke it from ") +
                  view.spaceName() + QStringLiteral(".")
            : QStringLiteral("You have ") + view.membershipRole() + QStringLiteral(" access to ") + view.spaceName() +
                  QStringLiteral(". Only its owner can manage sharing.");
  // The actions wrap onto a second line, packed to the end, where the page is too narrow for all three.
  auto *actions = new QWidget;
  auto *row = new WrapRowLayout(actions, 8, 8, Qt::AlignRight);
  QPushButton *join =
      button(QStringLiteral("join-shared-space"), QStringLiteral("Join Space"), ButtonKind::outlined, !busy);
  connect(join, &QPushButton::clicked, this, &MembersScreen::openJoinDialog);
  row->addWidget(join);
  if (owner) {
    // Also disabled while the Space has no camera, as an invitation grants access to chosen
    // cameras.
    QPushButton *invite = button(QStringLiteral("invite-household-member"), QStringLiteral("Invite"),
                                 ButtonKind::filled, !busy && !view.cameras().empty(), "add"_icon);
    connect(invite, &QPushButton::clicked, this, &MembersScreen::openInviteDialog);
    auto *refresh = new QToolButton;
    refresh->setObjectName(QStringLiteral("refresh-household-sharing"));
    setButtonIcon(refresh, "refresh"_icon, QColor(kStrongText), 24);
    // The button shows only an icon, so the tooltip and the accessible name are what tell its
    // purpose.
    refresh->setToolTip(QStringLiteral("Refresh household sharing"));
    refresh->setAccessibleName(QStringLiteral("Refresh household sharing"));
    refresh->setEnabled(!busy);
    connect(refresh, &QToolButton::clicked, this, [this] {
      if (controller_) controller_->requestRefresh();
    });
    row->addWidget(invite);
    row->addWidget(refresh);
  }
  return new SectionHeading(QStringLiteral("Members"), subtitle, actions);
}

// One tone colours both the icon and the card's tint. The key names the card, and the key with
// "-icon" names the icon. `action` may be null; otherwise it goes below the message and belongs to
// the card.
QWidget *MembersScreen::notice(const QString &key, const QString &message, bool error, QWidget *action) {
  const QColor tone = error ? QColor(kError) : QColor(kAccent);
  auto *content = new QWidget;
  auto *layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  auto *row = new QHBoxLayout;
  auto *icon = new IconView(error ? "error"_icon : "check"_icon, tone, 22);
  icon->setObjectName(key + QStringLiteral("-icon"));
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(body(message), 1);
  layout->addLayout(row);
  if (action) layout->addWidget(action, 0, Qt::AlignLeft);
  SurfaceCard *surface = card(key, content, tone);
  surface->setSemanticLabel(message);
  announceLiveRegion(surface, message);
  return surface;
}

// `into` is the page's column or, for the answer to a priority change, the small column around
// that grant's row. Error and success are tested separately, so a state that carries both shows
// two cards.
void MembersScreen::addNotices(const HouseholdSharingState &state, QVBoxLayout *into) {
  if (state.errorMessage) {
    QPushButton *discard = nullptr;
    // The button exists only inside the error card, so the offer to clear is never seen without
    // the message that explains it.
    if (state.canDiscardPendingInvitationRecovery) {
      discard = button(QStringLiteral("discard-unreadable-invitation"), QStringLiteral("Clear unreadable invitation"),
                       ButtonKind::outlined, !state.isBusy());
      connect(discard, &QPushButton::clicked, this, [this] {
        if (controller_) controller_->requestDiscardPendingInvitationRecovery();
      });
    }
    into->addWidget(notice(QStringLiteral("household-sharing-error"), *state.errorMessage, true, discard));
  }
  if (state.successMessage) {
    into->addWidget(notice(QStringLiteral("household-sharing-success"), *state.successMessage, false, nullptr));
  }
}

// Both identifiers have to match, since several members may hold a grant for the same camera.
bool MembersScreen::answersPriorityOf(const ControlPlaneSharingMember &member,
                                      const ControlPlaneSharingCameraGrant &grant) const {
  return answering_ && answering_->accountId == member.accountId() && answering_->cameraId == grant.cameraId();
}

// True when there is a message, a priority change it belongs to, and a row on the page to show it
// beside. If one is missing, for example because the member has left the list, the message goes to
// the top of the page.
bool MembersScreen::priorityAnswerShown(const HouseholdSharingState &state) const {
  if (!answering_ || !state.sharing || !(state.errorMessage || state.successMessage)) return false;
  for (const ControlPlaneSharingMember &member : state.sharing->members()) {
    for (const ControlPlaneSharingCameraGrant &grant : member.cameras()) {
      // Only active grants get a row in memberCard(). Without the status test a message for a
      // grant revoked meanwhile would be kept from the top of the page and have no row to appear
      // at.
      if (answersPriorityOf(member, grant) && grant.status() == ControlPlaneSharingRecordStatus::active) return true;
    }
  }
  return false;
}

// Tells a list that could not be read from one that is empty: the first says that access is
// unavailable, the second that nobody has accepted yet.
QWidget *MembersScreen::membersList(const HouseholdSharingState &state) {
  QWidget *list = column({plainTextLabel(QStringLiteral("Accepted members"), QuillfenceTextStyle::titleLarge)}, 12);
  if (!state.sharing) {
    columnLayoutOf(list)->addWidget(
        card(QStringLiteral("real-members-unavailable"),
             body(QStringLiteral("Member access is unavailable until sharing refreshes."))));
  } else if (state.sharing->members().empty()) {
    columnLayoutOf(list)->addWidget(card(QStringLiteral("real-members-empty"),
                                         body(QStringLiteral("No household viewers have accepted access yet."))));
  } else {
    for (const ControlPlaneSharingMember &member : state.sharing->members()) {
      columnLayoutOf(list)->addWidget(memberCard(member, state));
    }
  }
  return list;
}

// A member who is no longer active keeps a card, with a muted avatar and without "Revoke".
QWidget *MembersScreen::memberCard(const ControlPlaneSharingMember &member, const HouseholdSharingState &state) {
  const bool busy = state.isBusy();
  const bool active = member.status() == ControlPlaneSharingRecordStatus::active;
  QWidget *content = column({});
  auto *top = new QHBoxLayout;
  auto *avatar = new IconTile(active ? "person"_icon : "crossed-out-person"_icon,
                              active ? QColor(kAccent) : QColor(kMutedText), 40, true);
  avatar->setObjectName(active ? QStringLiteral("member-avatar-active") : QStringLiteral("member-avatar-revoked"));
  top->addWidget(avatar, 0, Qt::AlignTop);
  // The identifier wraps between any two characters: across the card's width under the avatar and
  // "Revoke", a narrow page shows it whole over two lines instead of pushing the button out of its room.
  auto *id = new BreakAnywhereLabel(QStringLiteral("Account ID ") + member.accountId());
  QuillfenceTheme::dark().styleLabel(id, QuillfenceTextStyle::labelSmall);
  id->setStyleSheet(QStringLiteral("color: %1;").arg(QColor(kMutedText).name()));
  top->addWidget(
      column({title(member.displayName()), muted(membersTitleRole(wireWord(member.role())) + QStringLiteral(" · ") +
                                                 membersTitleStatus(wireWord(member.status())))},
             2),
      1);
  if (active) {
    QPushButton *revoke = button(QStringLiteral("revoke-member-") + member.accountId(), QStringLiteral("Revoke"),
                                 ButtonKind::destructiveOutlined, !busy);
    // At its own width: the texts beside it wrap instead.
    revoke->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The member is captured by value: the click comes after this call, when the state passed in
    // may have been replaced.
    connect(revoke, &QPushButton::clicked, this, [this, member] { confirmMemberRevocation(member); });
    top->addWidget(revoke, 0, Qt::AlignTop);
  }
  columnLayoutOf(content)->addLayout(top);
  columnLayoutOf(content)->addWidget(id);
  // Only what the member holds now: a grant the server reports revoked (every grant of a revoked
  // member) is history, and a line for it would read as access that still stands.
  std::vector<const ControlPlaneSharingCameraGrant *> held;
  // The pointers serve this call alone; what a button or chooser needs later is copied into its
  // handler.
  for (const ControlPlaneSharingCameraGrant &grant : member.cameras()) {
    if (grant.status() == ControlPlaneSharingRecordStatus::active) held.push_back(&grant);
  }
  if (held.empty()) {
    columnLayoutOf(content)->addWidget(muted(QStringLiteral("No active camera grants.")));
  } else {
    columnLayoutOf(content)->addWidget(
        muted(QStringLiteral("Live priority applies to future sessions only. A higher tier never replaces an equal "
                             "tier and still requires explicit viewer confirmation at capacity.")));
    for (const ControlPlaneSharingCameraGrant *grant : held) {
      // Locked during an operation, and also for a member who is not active but whose grant is
      // still reported active.
      QWidget *row = grantRow(member, *grant, busy || !active);
      if (answersPriorityOf(member, *grant) && priorityAnswerShown(state)) {
        // The chooser and what its change answers, together, where the change was asked for.
        QWidget *answered = column({row});
        // The handler in confirmMemberCameraPriority() builds the same name to scroll to this
        // widget. Change the two together, or the answer will not be brought into sight.
        answered->setObjectName(QStringLiteral("member-camera-priority-answer-") + member.accountId() +
                                QStringLiteral("-") + grant->cameraId());
        addNotices(state, columnLayoutOf(answered));
        row = answered;
      }
      columnLayoutOf(content)->addWidget(row);
    }
  }
  return card(QStringLiteral("real-member-") + member.accountId(), content);
}

// Draws one grant with its live priority. The chooser never applies a choice itself: it passes the
// choice on for confirmation and goes back to the value the server reported.
QWidget *MembersScreen::grantRow(const ControlPlaneSharingMember &member, const ControlPlaneSharingCameraGrant &grant,
                                 bool locked) {
  auto *chooser = new QComboBox;
  chooser->setObjectName(QStringLiteral("member-camera-priority-") + member.accountId() + QStringLiteral("-") +
                         grant.cameraId());
  chooser->setAccessibleName(QStringLiteral("Future live priority"));
  chooser->setToolTip(QStringLiteral("Future live priority"));
  // The position in this list and the number of the enum value are used as one, both to set the
  // current entry and to read the chosen one. The order here must therefore match the enum's
  // numbering, or the page would show and send the wrong priority.
  for (const LiveViewerPriority priority :
       {LiveViewerPriority::primary, LiveViewerPriority::standard, LiveViewerPriority::background}) {
    chooser->addItem(membersPriorityLabel(priority), static_cast<int>(priority));
  }
  chooser->setCurrentIndex(static_cast<int>(grant.livePriority()));
  chooser->setEnabled(!locked);
  // `activated` fires for a choice by the user and not for setCurrentIndex(), so putting the old
  // value back in the handler does not call it again. The member and the grant are copied because
  // the handler runs later than this call.
  connect(chooser, &QComboBox::activated, this, [this, chooser, member, grant](int index) {
    // The chooser keeps the server's value until the list is reloaded.
    chooser->setCurrentIndex(static_cast<int>(grant.livePriority()));
    const auto chosen = static_cast<LiveViewerPriority>(index);
    // Choosing the present value again opens no dialog and sends nothing.
    if (chosen != grant.livePriority()) confirmMemberCameraPriority(member, grant, chosen);
  });
  // The grant's line beside its chooser on a wide card; on a narrow one the chooser goes below, so that
  // the line keeps the card's width and breaks only where its words run out of room.
  auto *choice = new QWidget;
  // Label and chooser wrap as well, for a card too narrow to hold even these two on one line.
  auto *choiceRow = new WrapRowLayout(choice, 8, 4);
  QLabel *label = plainTextLabel(QStringLiteral("Future live priority"), QuillfenceTextStyle::labelSmall, false);
  choiceRow->addWidget(label);
  choiceRow->addWidget(chooser);
  BreakpointPlacement placement;
  placement.secondInRow = Qt::AlignVCenter | Qt::AlignRight;
  placement.stackSpacing = 6;
  return new BreakpointRow(body(cameraLine(grant.name(), grant.permissions())), choice,
                           {kGrantRowWidth, kGrantRowTextScale}, placement);
}

// Uses the same three cases as membersList(): no list read, an empty list, and one card for each
// invitation.
QWidget *MembersScreen::invitationList(const HouseholdSharingState &state) {
  QWidget *list = column({plainTextLabel(QStringLiteral("Invitations"), QuillfenceTextStyle::titleLarge),
                          muted(QStringLiteral("Codes are one-recipient viewer bearers. Pending codes can be revoked; "
                                               "accepted access is revoked from the member above."))},
                         12);
  if (!state.sharing) {
    columnLayoutOf(list)->addWidget(
        card(QStringLiteral("real-invitations-unavailable"),
             body(QStringLiteral("Invitation history is unavailable until sharing refreshes."))));
  } else if (state.sharing->invitations().empty()) {
    columnLayoutOf(list)->addWidget(card(QStringLiteral("real-invitations-empty"),
                                         body(QStringLiteral("No household invitations have been created."))));
  } else {
    for (const ControlPlaneSharingInvitation &invitation : state.sharing->invitations()) {
      columnLayoutOf(list)->addWidget(invitationCard(invitation, state.isBusy()));
    }
  }
  return list;
}

// Invitations that are not pending stay listed as history with their cameras, under a muted icon
// and without "Revoke".
QWidget *MembersScreen::invitationCard(const ControlPlaneSharingInvitation &invitation, bool busy) {
  const bool pending = invitation.status() == ControlPlaneInvitationStatus::pending;
  QWidget *content = column({});
  auto *top = new QHBoxLayout;
  top->addWidget(new IconView(pending ? "clock"_icon : "opened-mail"_icon,
                              pending ? QColor(kInformation) : QColor(kMutedText), 24),
                 0, Qt::AlignTop);
  top->addWidget(column({title(QStringLiteral("Viewer invitation")),
                         muted(membersTitleStatus(wireWord(invitation.status())) + QStringLiteral(" · ") +
                               expiryLabel(invitation.lifecycle().expiresAtEpochMs))},
                        2),
                 1);
  if (pending) {
    QPushButton *revoke = button(QStringLiteral("revoke-invitation-") + invitation.inviteId(), QStringLiteral("Revoke"),
                                 ButtonKind::destructiveOutlined, !busy);
    revoke->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Only the identifier is copied for the handler, as the revocation needs nothing else of the
    // invitation.
    const QString inviteId = invitation.inviteId();
    connect(revoke, &QPushButton::clicked, this, [this, inviteId] { confirmInvitationRevocation(inviteId); });
    top->addWidget(revoke, 0, Qt::AlignTop);
  }
  columnLayoutOf(content)->addLayout(top);
  // The cameras are named for each status, so that the history still tells what an invitation
  // covered.
  for (const ControlPlaneInvitationCameraPreview &camera : invitation.cameras()) {
    columnLayoutOf(content)->addWidget(body(cameraLine(camera.name(), camera.permissions())));
  }
  return card(QStringLiteral("real-invitation-") + invitation.inviteId(), content);
}

// Shows what a received invitation would grant before it is accepted. The buttons pass no
// identifier: the controller holds the invitation under review, and both actions refer to that
// one. The card goes away when a later state carries no review.
QWidget *MembersScreen::reviewCard(const ControlPlaneInvitationPreview &review, bool busy) {
  QWidget *content =
      column({title(QStringLiteral("Review shared Space access")),
              body(review.inviterDisplayName() + QStringLiteral(" invited you to ") + review.spaceName() +
                   QStringLiteral(" as a Viewer.")),
              muted(QStringLiteral("Expires ") + expiryLabel(review.expiresAtEpochMs()) + QStringLiteral("."))});
  for (const ControlPlaneInvitationCameraPreview &camera : review.cameras()) {
    columnLayoutOf(content)->addWidget(body(cameraLine(camera.name(), camera.permissions())));
  }
  auto *actions = new QHBoxLayout;
  actions->addStretch();
  QPushButton *cancel =
      button(QStringLiteral("cancel-household-invitation-review"), QStringLiteral("Cancel"), ButtonKind::text, !busy);
  QPushButton *accept = button(QStringLiteral("accept-household-invitation"),
                               QStringLiteral("Accept access to this Space"), ButtonKind::filled, !busy);
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->cancelInvitationReview();
  });
  connect(accept, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->requestAcceptReviewedInvitation();
  });
  actions->addWidget(cancel);
  actions->addWidget(accept);
  columnLayoutOf(content)->addLayout(actions);
  return card(QStringLiteral("household-invitation-review"), content, QColor(kInformation));
}

QWidget *MembersScreen::transferCard(const HouseholdInvitationTransferView &transfer, bool busy) {
  const QString code = transfer.transferCode();
  auto *qr = new QrCodeView(code);
  qr->setObjectName(QStringLiteral("household-invitation-qr"));
  qr->setAccessibleName(QStringLiteral("One-time household invitation QR code"));
  qr->setFixedSize(220, 220);
  auto *frame = new QFrame;
  frame->setObjectName(QStringLiteral("household-invitation-qr-frame"));
  // Scanners need a light margin around a QR code, and the page is dark. The selector names the
  // frame, so the white background and the rounding do not pass on to the widgets inside it.
  frame->setStyleSheet(QStringLiteral("#household-invitation-qr-frame { background: white; border-radius: 12px; }"));
  auto *frameLayout = new QVBoxLayout(frame);
  frameLayout->setContentsMargins(12, 12, 12, 12);
  frameLayout->addWidget(qr);
  // The 220 of the QR code plus the margin of 12 on both sides: 220 + 24 = 244. Change the three
  // numbers together.
  frame->setFixedSize(244, 244);

  // One long token: it wraps between any two characters, so that the whole code shows.
  QLabel *manual = new BreakAnywhereLabel(code);
  // The code is shown character by character; with automatic detection a label could take text as
  // markup.
  manual->setTextFormat(Qt::PlainText);
  manual->setObjectName(QStringLiteral("household-invitation-manual-code"));
  QFont mono(QStringLiteral("monospace"));
  // Where no family of that name is installed, the hint makes Qt look for another font of fixed
  // width.
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSize(12);
  manual->setFont(mono);
  manual->setWordWrap(true);
  // Copy and select-all only: the label's own text menu offers nothing else.
  manual->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Its height follows the box's width alone: the least height the label asks for (the code wrapped a few
  // characters a line) would make the box scroll through empty rows below the code.
  QSizePolicy manualPolicy = manual->sizePolicy();
  manualPolicy.setVerticalPolicy(QSizePolicy::Ignored);
  manual->setSizePolicy(manualPolicy);
  auto *manualScroll = new QScrollArea;
  manualScroll->setWidgetResizable(true);
  manualScroll->setFrameShape(QFrame::NoFrame);
  // A code that needs more than 150 scrolls in its own box instead of pushing the buttons below it
  // down the page.
  manualScroll->setMaximumHeight(150);
  manualScroll->setWidget(manual);
  QWidget *manualColumn =
      column({plainTextLabel(QStringLiteral("Manual transfer code"), QuillfenceTextStyle::labelLarge), manualScroll});

  // Enabled even while an operation runs, because copying touches only the clipboard and not the
  // controller.
  QPushButton *copy =
      button(QStringLiteral("copy-household-invitation"), QStringLiteral("Copy code"), ButtonKind::outlined, true);
  connect(copy, &QPushButton::clicked, this, [this, code] { copyCode(code); });
  QPushButton *saved = button(QStringLiteral("confirm-household-invitation-saved"), QStringLiteral("I saved this code"),
                              ButtonKind::filled, !busy);
  // Confirming is left to the controller. When the new state has no transfer, render() drops this
  // card and takes the copied code off the clipboard.
  connect(saved, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->requestConfirmTransferStored();
  });
  auto *actions = new QWidget;
  auto *actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->addWidget(copy);
  actionRow->addStretch();
  actionRow->addWidget(saved);

  QWidget *content = column(
      {title(transfer.isRecovery ? QStringLiteral("Recovered invitation code")
                                 : QStringLiteral("Share this invitation privately")),
       body(QStringLiteral("The code grants only the cameras and permissions reviewed. Quillfence has not sent it. It "
                           "expires ") +
            membersExpiryLabel(transfer.expiresAt(), clock_()) + QStringLiteral(".")),
       new TransferRow(frame, manualColumn), actions},
      12);
  return card(QStringLiteral("household-invitation-transfer"), content, QColor(kAccent));
}

// Remembers the code beside putting it on the clipboard, so that clearCopiedCode() can later tell
// this copy from other text. Without a clipboard nothing is remembered and no notice claims a
// copy.
void MembersScreen::copyCode(const QString &code) {
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  clipboard->setText(code);
  copiedCode_ = code;
  if (!isVisible()) return;
  copiedNotice_->show();
  QPointer<QLabel> shown = copiedNotice_;
  // The label is the timer's context object, so the call is dropped if the label is destroyed
  // before the time is up.
  QTimer::singleShot(kCopiedNoticeMs, copiedNotice_, [shown] {
    if (shown) shown->hide();
  });
}

// Ends the handover of a copied code; called when the page is hidden or destroyed and when the
// code is no longer on offer.
void MembersScreen::clearCopiedCode() {
  // The record is emptied before the clipboard is touched, so a second call, as when a hidden page
  // is destroyed, finds nothing to do.
  const std::optional<QString> copied = std::exchange(copiedCode_, std::nullopt);
  if (!copied) return;
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  // Text the user copied since is theirs: only our exact copy is removed.
  if (clipboard->text() == *copied) clipboard->setText(QString());
}

// The dialog receives its own copy of the view, so the cameras it offers do not change under the
// user when the page refreshes behind it.
void MembersScreen::openInviteDialog() {
  if (!controller_ || !controller_->view()) return;
  auto *dialog = new CreateInvitationDialog(controller_, *controller_->view(), this);
  // Nothing here keeps the pointer: the dialog deletes itself on closing, and as a child it goes
  // with the page at the latest.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  fitDialogToContent(dialog);
  // open() returns at once and blocks only the window. Polls and redraws go on behind the dialog,
  // so a dialog must not rely on widgets of the page's column.
  dialog->open();
}

// Needs a controller but no view, since one can join a Space through an invitation without being
// shown one already.
void MembersScreen::openJoinDialog() {
  if (!controller_) return;
  auto *dialog = new JoinInvitationDialog(controller_, scanQrCode_, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  fitDialogToContent(dialog);
  dialog->open();
}

void MembersScreen::confirmInvitationRevocation(const QString &inviteId) {
  QDialog *dialog =
      membersConfirmation(QStringLiteral("Revoke invitation code?"),
                          QStringLiteral("The pending code will stop working. No accepted member access is changed."),
                          QStringLiteral("Revoke code"), QStringLiteral("confirm-revoke-household-invitation"), this);
  // Only accepting sends the request; cancelling has no handler here and so changes nothing. The
  // identifier is copied because the card that opened the dialog may be redrawn meanwhile.
  connect(dialog, &QDialog::accepted, this, [this, inviteId] {
    if (controller_) controller_->requestRevokeInvitation(inviteId);
  });
  fitDialogToContent(dialog);
  dialog->open();
}

// The text names the account identifier beside the display name, as two members may carry the same
// name.
void MembersScreen::confirmMemberRevocation(const ControlPlaneSharingMember &member) {
  QDialog *dialog = membersConfirmation(
      QStringLiteral("Revoke member access?"),
      member.displayName() + QStringLiteral(" (Account ID ") + member.accountId() +
          QStringLiteral(") will lose this Space’s camera grants and active live sessions. Their account and other "
                         "Spaces remain signed in."),
      QStringLiteral("Revoke access"), QStringLiteral("confirm-revoke-household-member"), this);
  const QString accountId = member.accountId();
  // The revision is taken when the dialog opens, not when it is accepted. The request thus names
  // the membership the user saw, even if a refresh brought a later one while the dialog was open.
  const qint64 revision = member.membershipRevision();
  connect(dialog, &QDialog::accepted, this, [this, accountId, revision] {
    if (controller_) controller_->requestRevokeMember(accountId, revision);
  });
  fitDialogToContent(dialog);
  dialog->open();
}

// The last step of a choice made in grantRow(): asks, sends the change and prepares the page to
// show the answer beside the chooser.
void MembersScreen::confirmMemberCameraPriority(const ControlPlaneSharingMember &member,
                                                const ControlPlaneSharingCameraGrant &grant,
                                                LiveViewerPriority priority) {
  QDialog *dialog = membersConfirmation(
      QStringLiteral("Change future live priority?"),
      member.displayName() + QStringLiteral(" (Account ID ") + member.accountId() + QStringLiteral(") will use ") +
          membersPriorityLabel(priority).toLower() + QStringLiteral(" priority for new ") + grant.name() +
          QStringLiteral(" sessions. Current sessions keep their pinned policy. Higher priority can replace only a "
                         "strictly lower-priority view, and only after explicit confirmation by that viewer."),
      QStringLiteral("Update priority"), QStringLiteral("confirm-member-camera-priority"), this);
  const QString accountId = member.accountId();
  const QString cameraId = grant.cameraId();
  // Taken at opening, as in the member's revocation: the request names the grant revision on which
  // the choice was made.
  const qint64 revision = grant.grantRevision();
  connect(dialog, &QDialog::accepted, this, [this, accountId, cameraId, revision, priority] {
    if (!controller_) return;
    // Set before the request, so that states the controller reports from then on already find the
    // grant their messages belong to. render() keeps it through the updatingPriority phase.
    answering_ = AnsweredGrant{accountId, cameraId};
    // The completion can run after the page is gone, so it checks a guarded pointer instead of
    // using `this`.
    QPointer<MembersScreen> self(this);
    controller_->requestUpdateMemberCameraLivePriority(
        accountId, cameraId, revision, priority, [self, accountId, cameraId] {
          // The answer and the chooser it answers stand in sight, however the list moved meanwhile.
          if (self && self->answering_ && self->answering_->accountId == accountId &&
              self->answering_->cameraId == cameraId) {
            // Done only if this grant is still the one being answered. After a change to another
            // grant or a different operation, scrolling here would take the user away from what
            // they are doing.
            self->scrollPlace_->keepInSight(QStringLiteral("member-camera-priority-answer-") + accountId +
                                            QStringLiteral("-") + cameraId);
          }
        });
  });
  fitDialogToContent(dialog);
  dialog->open();
}

}  // namespace qf
