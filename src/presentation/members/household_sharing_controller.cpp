/*
 * Drives household sharing for one account view: loads the sharing list, creates and hands over
 * invitations, previews and accepts codes, and changes members, publishing each outcome as a
 * single state. A request captures the current generation and Space, waits its turn in the queue,
 * checks that both still hold, calls the port, checks again and publishes. The generation, the
 * view and the two handoffs are the shared state behind those checks. configure must supply a view
 * first; until then nothing is sent to the port.
 */
#include "presentation/members/household_sharing_controller.h"

#include <QCoroCore>

#include <algorithm>
#include <exception>

namespace qf {
namespace {

const QString kLoadFailed =
    QStringLiteral("Household sharing could not be loaded. Your account and camera access were preserved.");
const QString kDamagedAttempt = QStringLiteral(
    "The member list loaded, but a damaged pending invitation could not be restored. Clear only that unreadable "
    "invitation to continue sharing.");
const QString kResumeFailed =
    QStringLiteral("The member list loaded, but the pending invitation code could not be restored. Refresh to retry.");
const QString kRestored = QStringLiteral("The exact pending invitation code was restored.");
const QString kCamerasNotAuthorized = QStringLiteral(
    "The selected cameras are no longer authorized in this Space. Review the current camera list and try again.");
const QString kAlreadySettled = QStringLiteral(
    "This invitation is already settled, so its local draft was cleared. Refresh the invitation list before creating "
    "another.");
const QString kCreateFailed =
    QStringLiteral("The invitation could not be confirmed. Its secure retry record was preserved.");
const QString kCreatedListFailed =
    QStringLiteral("The invitation was created, but the sharing list could not be refreshed.");
const QString kCreated = QStringLiteral("Invitation created. Share the code privately, then confirm you saved it.");
const QString kConfirmed =
    QStringLiteral("The transfer code was confirmed saved. It remains revocable until accepted or expired.");
const QString kConfirmFailed =
    QStringLiteral("The secure retry record could not be cleared. The exact code remains recoverable.");
const QString kPreviewFailed = QStringLiteral("This invitation code is invalid, expired, revoked, or unavailable.");
const QString kAcceptFailed =
    QStringLiteral("Invitation acceptance could not be confirmed. Review the invitation again before retrying.");
const QString kAcceptedSwitched = QStringLiteral("Shared Space access accepted. Opening the authorized cameras now.");
const QString kAcceptedNotSwitched = QStringLiteral(
    "Shared Space access was accepted, but this device could not switch Spaces. Use the Space chooser to retry.");
const QString kAcceptedNotRefreshed =
    QStringLiteral("Shared Space access was accepted, but this device could not refresh all account views.");
const QString kDiscardFailed = QStringLiteral(
    "The unreadable pending invitation could not be cleared. Existing members and camera access were preserved.");
const QString kDiscarded =
    QStringLiteral("The unreadable pending invitation was cleared. Existing members and camera access were unchanged.");

// Messages for one kind of owner change. The last two fields are read when the account views could
// not be refreshed, which ownerChangeQueued attempts for a member revocation alone, so the other
// rows leave them empty.
struct OwnerChangeTexts {
  QString success;
  QString failure;
  QString listFailed;
  QString listAndViewsFailed;
  QString viewsFailed;
};

// The argument is a plain index into the table, without a range check: 0 is an invitation
// revocation, 1 a member revocation, 2 a priority change. The rows must stay in the numeric order
// of OwnerChange, or a change would report another one's result.
const OwnerChangeTexts &textsFor(int change) {
  static const OwnerChangeTexts kTexts[] = {
      {QStringLiteral("The pending invitation was revoked."),
       QStringLiteral("Invitation revocation could not be confirmed. The list was preserved for refresh."),
       QStringLiteral("The invitation was revoked, but the sharing list could not be refreshed. Refresh before making "
                      "another sharing change."),
       {},
       {}},
      {QStringLiteral("Member access was revoked for this Space. Their other Spaces remain signed in."),
       QStringLiteral("Member revocation could not be confirmed. Refresh before retrying a changed membership."),
       QStringLiteral("Member access was revoked, but the member list could not be refreshed. Refresh before making "
                      "another membership change."),
       QStringLiteral("Member access was revoked, but the member list and other account views could not be refreshed. "
                      "Refresh before making another membership change."),
       QStringLiteral("Member access was revoked, but this device could not refresh all account views.")},
      {QStringLiteral("The member’s future live-view priority was updated."),
       QStringLiteral("Live-view priority could not be confirmed. Refresh before retrying."),
       QStringLiteral("Live-view priority was updated, but the member list could not be refreshed. Refresh before "
                      "making another priority change."),
       {},
       {}},
  };
  return kTexts[change];
}

// Copies out what the state shows. The handoff itself stays with the controller, because the port
// wants that object back when the transfer is confirmed. Null gives an empty view.
std::optional<HouseholdInvitationTransferView> transferViewOf(const HouseholdInvitationTransferHandoff *handoff) {
  if (!handoff) return std::nullopt;
  return HouseholdInvitationTransferView{handoff->invitation(), handoff->transferPayload(), handoff->isRecovery()};
}

// Whether `sharing` lists the invitation as no longer pending: accepted, revoked or expired.
bool settledIn(const ControlPlaneSharingSnapshot &sharing, const QString &inviteId) {
  // An invitation missing from the list gives false, so its code is still offered. It takes a
  // matching entry with a status other than pending to count as settled.
  return std::any_of(sharing.invitations().begin(), sharing.invitations().end(),
                     [&inviteId](const ControlPlaneSharingInvitation &invitation) {
                       return invitation.inviteId() == inviteId &&
                              invitation.status() != ControlPlaneInvitationStatus::pending;
                     });
}

// Tells a set value from a missing one without putting the value itself into printed text.
std::string redacted(const std::optional<QString> &value) { return value ? "[REDACTED]" : "none"; }

std::string textOrNone(const std::optional<QString> &value) { return value ? value->toStdString() : "none"; }

}  // namespace

std::string printedPhase(HouseholdSharingPhase phase) {
  // Indexed by the numeric phase, so the names must stand in the order of the enum: value 2 prints
  // "HouseholdSharingPhase.ready". A phase added to the enum needs its name at the same position
  // here.
  static const char *const kNames[] = {"idle",
                                       "loading",
                                       "ready",
                                       "creatingInvitation",
                                       "awaitingTransferConfirmation",
                                       "confirmingTransfer",
                                       "previewingInvitation",
                                       "reviewingInvitation",
                                       "acceptingInvitation",
                                       "revoking",
                                       "updatingPriority",
                                       "error"};
  return std::string("HouseholdSharingPhase.") + kNames[static_cast<int>(phase)];
}

std::string HouseholdInvitationTransferView::printed() const {
  // The transfer code is a fixed placeholder even though the payload holds the real one, so
  // printing a view does not disclose it.
  return "HouseholdInvitationTransferView(invitation: " + invitation.printed() +
         ", expiresAt: " + invitationExpiryText(payload.expiresAtEpochMs()).toStdString() +
         ", isRecovery: " + (isRecovery ? "true" : "false") + ", transferCode: [REDACTED])";
}

bool HouseholdSharingState::isBusy() const {
  // Lists the phases in which an operation is under way. Waiting for the user to confirm a
  // transfer or to review an invitation is not busy, and neither is error; otherwise confirm,
  // accept and cancel would refuse to run exactly when they are needed.
  switch (phase) {
    case HouseholdSharingPhase::loading:
    case HouseholdSharingPhase::creatingInvitation:
    case HouseholdSharingPhase::confirmingTransfer:
    case HouseholdSharingPhase::previewingInvitation:
    case HouseholdSharingPhase::acceptingInvitation:
    case HouseholdSharingPhase::revoking:
    case HouseholdSharingPhase::updatingPriority: return true;
    default: return false;
  }
}

std::string HouseholdSharingState::printed() const {
  // Both counts are 0 while no list is loaded, so a printed 0 does not distinguish an empty list
  // from a missing one.
  const std::size_t members = sharing ? sharing->members().size() : 0;
  const std::size_t invitations = sharing ? sharing->invitations().size() : 0;
  // The two messages are printed in full because this controller fills them from the fixed texts
  // above. Putting port or user data into a message would carry it into this output.
  return "HouseholdSharingState(phase: " + printedPhase(phase) + ", spaceId: " + redacted(spaceId) +
         ", membershipRole: " + textOrNone(membershipRole) + ", memberCount: " + std::to_string(members) +
         ", invitationCount: " + std::to_string(invitations) + ", transfer: " + (transfer ? "[REDACTED]" : "none") +
         ", review: " + (review ? "[REDACTED]" : "none") + ", errorMessage: " + textOrNone(errorMessage) +
         ", successMessage: " + textOrNone(successMessage) + ")";
}

// Decides whether configure may keep the present state. A changed membership revision or camera
// set counts as a new scope; a change limited to a camera's other details does not.
bool sameHouseholdViewScope(const std::optional<AccountSpaceView> &a, const std::optional<AccountSpaceView> &b) {
  // Two missing views are the same scope; one missing and one present are not.
  if (!a || !b) return !a && !b;
  if (a->accountId() != b->accountId() || a->deviceKeyId() != b->deviceKeyId() || a->spaceId() != b->spaceId() ||
      a->membershipRole() != b->membershipRole() || a->membershipRevision() != b->membershipRevision()) {
    return false;
  }
  // Compares ids by position and length, so cameras a, b against b, a differ, as do a, b against
  // a.
  return std::equal(a->cameras().begin(), a->cameras().end(), b->cameras().begin(), b->cameras().end(),
                    [](const AccountSpaceCameraView &x, const AccountSpaceCameraView &y) { return x.id == y.id; });
}

HouseholdSharingController::HouseholdSharingController(std::shared_ptr<HouseholdSharingPort> port,
                                                       MembershipChanged onMembershipChanged, QObject *parent)
    : QObject(parent),
      port_(std::move(port)),
      onMembershipChanged_(std::move(onMembershipChanged)),
      chain_(std::make_unique<SerialOperationQueue>()) {}

HouseholdSharingController::~HouseholdSharingController() { dispose(); }

// The single place where state_ is replaced and listeners are told. The signal goes out after the
// assignment, so a slot reads the new state; after disposal both are skipped.
void HouseholdSharingController::publish(HouseholdSharingState state) {
  if (disposed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// Starts from the current state, keeping the list, transfer, review and success message, and drops
// the old error. Callers that begin a new action clear the success message themselves.
HouseholdSharingState HouseholdSharingController::next(HouseholdSharingPhase phase) const {
  HouseholdSharingState state = state_;
  state.phase = phase;
  if (!state.spaceId && view_) state.spaceId = view_->spaceId();
  if (!state.membershipRole && view_) state.membershipRole = view_->membershipRole();
  state.errorMessage.reset();
  return state;
}

// Starts from an empty state carrying just the Space and role of the view. Whatever should
// survive, such as the sharing list, has to be put back by the caller.
HouseholdSharingState HouseholdSharingController::fresh(HouseholdSharingPhase phase) const {
  HouseholdSharingState state;
  state.phase = phase;
  if (view_) {
    state.spaceId = view_->spaceId();
    state.membershipRole = view_->membershipRole();
  }
  return state;
}

// Builds on next, so the list and any open transfer stay visible beside the error. The review
// stays too unless clearReview is set, which lets a failed acceptance be tried again.
void HouseholdSharingController::setFixedError(const QString &message, bool clearReview) {
  HouseholdSharingState state = next(HouseholdSharingPhase::error);
  state.errorMessage = message;
  state.successMessage.reset();
  if (clearReview) state.review.reset();
  publish(std::move(state));
}

// True while the captured generation is still the newest and the view still shows the captured
// Space. Without a Space id that second test is skipped; with one, a missing view fails it.
bool HouseholdSharingController::isCurrent(int generation, const std::optional<QString> &spaceId) const {
  if (disposed_ || generation != generation_) return false;
  if (spaceId && (!view_ || view_->spaceId() != *spaceId)) return false;
  return true;
}

bool HouseholdSharingController::isOwnerView() const { return view_ && view_->isOwner(); }

// Queued operations hold a bare `this`, so the controller is checked here before the operation is
// invoked. The function is taken by value to keep its captures in this coroutine's frame until the
// operation ends.
QCoro::Task<> HouseholdSharingController::runIfAlive(QPointer<HouseholdSharingController> self,
                                                     std::function<QCoro::Task<>()> operation) {
  if (!self || self->disposed_) co_return;
  co_await operation();
}

// Runs one operation through the shared queue and returns when it has ended. Exceptions stop here,
// so callers learn about failure from the published state, not from the awaited task.
QCoro::Task<> HouseholdSharingController::serialize(std::function<QCoro::Task<>()> operation) {
  if (disposed_) co_return;
  QPointer<HouseholdSharingController> self(this);
  // The guarded pointer is captured instead of `this`, because the controller may be gone by the
  // time the queue reaches this entry.
  auto queued = chain_->run([self, operation = std::move(operation)] { return runIfAlive(self, operation); });
  try {
    co_await std::move(queued);
  } catch (...) {
  }
}

// Starts a task for callers that cannot await. done runs whenever the task finishes, including
// after an early return, a failure or a superseded request, so it signals the end and not success.
// It is skipped if the controller has been destroyed by then.
void HouseholdSharingController::detach(QCoro::Task<> task, Done done) {
  QCoro::connect(std::move(task), this, [done = std::move(done)] {
    if (done) done();
  });
}

QCoro::Task<> HouseholdSharingController::configure(std::optional<AccountSpaceView> view) {
  if (disposed_) co_return;
  // Has to be computed before the next line overwrites the old view.
  const bool sameScope = sameHouseholdViewScope(view_, view);
  view_ = std::move(view);
  // The new view object is kept, but an unchanged scope neither reloads nor disturbs an open
  // transfer or review. The idle test lets the very first call through when both views are empty.
  if (sameScope && state_.phase != HouseholdSharingPhase::idle) co_return;
  // Retires queued and running operations of the old scope before its handoffs are dropped, so a
  // late answer cannot put them back.
  ++generation_;
  transferHandoff_.reset();
  reviewHandoff_.reset();
  if (!view_) {
    publish(HouseholdSharingState{});
    co_return;
  }
  if (!view_->isOwner()) {
    // Someone who is not the owner has no list to load, but ready still lets them preview and
    // accept a code.
    publish(fresh(HouseholdSharingPhase::ready));
    co_return;
  }
  // Published before queueing, so the previous Space's data disappears at once even if another
  // operation still occupies the queue.
  publish(fresh(HouseholdSharingPhase::loading));
  co_await loadOwner(true);
}

// Reloads in place: an open review and the list on screen survive, unlike the reset done by
// configure.
QCoro::Task<> HouseholdSharingController::refresh() {
  if (disposed_ || !isOwnerView()) co_return;
  co_await loadOwner(false);
}

QCoro::Task<> HouseholdSharingController::loadOwner(bool reset) {
  // Raised at request time, not when the load's turn comes. With generation 4, two quick refreshes
  // get 5 and 6; queued work holding 4 or 5 is dropped at its first check, and the load holding 6
  // runs.
  const int generation = ++generation_;
  std::optional<ControlPlaneInvitationPreview> keptReview;
  // Read now because the state may change before the queued load starts. The matching handoff is
  // left untouched, so the review can still be accepted after the refresh.
  if (!reset) keptReview = state_.review;
  const QString spaceId = view_->spaceId();
  co_await serialize([this, generation, spaceId, reset, keptReview] {
    return loadOwnerQueued(generation, spaceId, reset, keptReview);
  });
}

// Loads the list, then tries to resume a pending invitation. Failure of the first ends the load
// with an error; failure of the second still gives a usable list with a message beside it.
QCoro::Task<> HouseholdSharingController::loadOwnerQueued(int generation, QString spaceId, bool reset,
                                                          std::optional<ControlPlaneInvitationPreview> keptReview) {
  if (!isCurrent(generation, spaceId)) co_return;
  // A refresh keeps the old list visible while loading; a reset starts empty.
  HouseholdSharingState loading = reset ? fresh(HouseholdSharingPhase::loading) : state_;
  loading.phase = HouseholdSharingPhase::loading;
  loading.review = keptReview;
  // Withdrawn until this load has looked at the stored attempt again.
  loading.canDiscardPendingInvitationRecovery = false;
  publish(std::move(loading));

  // The controller can be destroyed during any await below. The guarded pointer reveals that, and
  // the local shared pointer keeps the port alive until its call returns.
  QPointer<HouseholdSharingController> self(this);
  std::shared_ptr<HouseholdSharingPort> port = port_;
  std::optional<ControlPlaneSharingSnapshot> sharing;
  try {
    sharing = co_await port->loadSharing(spaceId);
  } catch (...) {
  }
  // self has to be tested first, since isCurrent reads members. The same order is needed after the
  // other awaits on the port.
  if (!self || !isCurrent(generation, spaceId)) co_return;
  if (!sharing) {
    setFixedError(kLoadFailed);
    co_return;
  }
  std::optional<HouseholdInvitationTransferHandoff> handoff;
  std::optional<QString> error;
  bool canDiscard = false;
  try {
    handoff = co_await port->resumePendingInvitation();
  } catch (const InviteCreationAttemptException &failure) {
    // This one code offers discarding the stored attempt. Other failures may pass, so they merely
    // suggest a refresh and leave the record alone.
    canDiscard = failure.code() == "invalid_stored_invite_attempt";
    error = canDiscard ? kDamagedAttempt : kResumeFailed;
  } catch (...) {
    error = kResumeFailed;
  }
  // The generation is enough here: configure replaces the view without raising it only when the
  // Space is unchanged.
  if (!self || disposed_ || generation_ != generation) co_return;
  if (handoff && settledIn(*sharing, handoff->invitation().inviteId())) {
    // The list just read shows that code accepted, revoked or expired: it is never shown again, and its
    // retry record is retired as a confirmed handover would retire it (a failure leaves it to the next
    // load, which finds it settled again).
    try {
      co_await port->confirmInvitationTransferStored(*handoff);
    } catch (...) {
    }
    if (!self || disposed_ || generation_ != generation) co_return;
    handoff.reset();
  }
  // Each load makes a new object, and confirmQueued compares pointers, so a confirmation requested
  // for an earlier handoff will not match this one.
  transferHandoff_ = handoff ? std::make_shared<const HouseholdInvitationTransferHandoff>(*handoff) : nullptr;
  HouseholdSharingPhase phase = HouseholdSharingPhase::ready;
  // An unconfirmed transfer outranks a kept review. The review is still stored in the state below,
  // but the phase asks for the transfer first.
  if (handoff) {
    phase = HouseholdSharingPhase::awaitingTransferConfirmation;
  } else if (keptReview) {
    phase = HouseholdSharingPhase::reviewingInvitation;
  }
  HouseholdSharingState state = fresh(phase);
  state.spaceId = spaceId;
  state.sharing = std::move(sharing);
  state.transfer = transferViewOf(transferHandoff_.get());
  state.review = keptReview;
  // May be set while the phase is ready: the list loaded and just the pending invitation failed.
  state.errorMessage = error;
  if (handoff) state.successMessage = kRestored;
  state.canDiscardPendingInvitationRecovery = canDiscard;
  publish(std::move(state));
}

// The generation is captured before queueing, so an invitation asked for in one scope is dropped
// if the view changes scope or a refresh is requested before its turn.
QCoro::Task<> HouseholdSharingController::createInvitation(std::vector<InviteCreationCameraScope> scopes,
                                                           QDateTime expiresAt) {
  const int generation = generation_;
  co_await serialize([this, generation, scopes = std::move(scopes), expiresAt]() mutable {
    return createQueued(generation, std::move(scopes), expiresAt);
  });
}

QCoro::Task<> HouseholdSharingController::createQueued(int generation, std::vector<InviteCreationCameraScope> scopes,
                                                       QDateTime expiresAt) {
  // No Space id was captured with the request, so only the generation is compared; the id is then
  // read from the view that passed the check.
  if (!view_ || !view_->isOwner() || !isCurrent(generation, std::nullopt)) co_return;
  const QString spaceId = view_->spaceId();
  // Checked against the view held now, at the operation's turn. One unknown camera rejects the
  // whole request, and so does an empty selection, which all_of alone would accept.
  const bool authorized =
      !scopes.empty() && std::all_of(scopes.begin(), scopes.end(), [this](const InviteCreationCameraScope &scope) {
        return view_->camera(scope.cameraId()) != nullptr;
      });
  if (!authorized) {
    setFixedError(kCamerasNotAuthorized);
    co_return;
  }
  HouseholdSharingState creating = next(HouseholdSharingPhase::creatingInvitation);
  creating.successMessage.reset();
  publish(std::move(creating));

  QPointer<HouseholdSharingController> self(this);
  std::shared_ptr<HouseholdSharingPort> port = port_;
  std::optional<HouseholdInvitationTransferHandoff> handoff;
  // The default covers any failure whose outcome is unknown. One refusal code replaces it, because
  // the invitation is then known to be settled and retrying it makes no sense.
  QString failure = kCreateFailed;
  try {
    handoff = co_await port->createInvitationOrResume(std::move(scopes), expiresAt, spaceId);
  } catch (const ControlPlaneHouseholdSharingException &refused) {
    if (refused.code() == "invitation_not_pending") failure = kAlreadySettled;
  } catch (...) {
  }
  if (!self || !isCurrent(generation, spaceId)) co_return;
  if (!handoff) {
    setFixedError(failure);
    co_return;
  }
  // The invitation exists by now, so a failed reload must not turn the result into a failure; it
  // becomes a message beside the code.
  std::optional<ControlPlaneSharingSnapshot> sharing;
  try {
    sharing = co_await port->loadSharing(spaceId);
  } catch (...) {
  }
  if (!self || !isCurrent(generation, spaceId)) co_return;
  // Stored after the second check, so an operation superseded during the reload leaves the handoff
  // alone. A newer owner load asks the port for the pending invitation itself.
  transferHandoff_ = std::make_shared<const HouseholdInvitationTransferHandoff>(std::move(*handoff));
  HouseholdSharingState state = fresh(HouseholdSharingPhase::awaitingTransferConfirmation);
  const bool reloaded = sharing.has_value();
  // fresh has dropped the list, so the previous one is put back when the reload failed. It may
  // lack the new invitation, which is what the error message tells the user.
  state.sharing = reloaded ? std::move(sharing) : state_.sharing;
  state.transfer = transferViewOf(transferHandoff_.get());
  if (!reloaded) state.errorMessage = kCreatedListFailed;
  state.successMessage = transferHandoff_->isRecovery() ? kRestored : kCreated;
  publish(std::move(state));
}

// Remembers which handoff the user confirmed. A call while busy, or without an open transfer, does
// nothing.
QCoro::Task<> HouseholdSharingController::confirmTransferStored() {
  if (disposed_ || !transferHandoff_ || state_.isBusy() || !view_) co_return;
  const int generation = generation_;
  const QString spaceId = view_->spaceId();
  Transfer handoff = transferHandoff_;
  co_await serialize([this, generation, spaceId, handoff] { return confirmQueued(generation, spaceId, handoff); });
}

QCoro::Task<> HouseholdSharingController::confirmQueued(int generation, QString spaceId, Transfer handoff) {
  // Drops a repeated confirmation: if two were queued for one handoff and the first succeeded,
  // transferHandoff_ is now null and differs from the captured pointer. After a failed first
  // attempt the pointers still match and the second one retries.
  if (!isCurrent(generation, spaceId) || transferHandoff_ != handoff) co_return;
  HouseholdSharingState confirming = next(HouseholdSharingPhase::confirmingTransfer);
  confirming.successMessage.reset();
  publish(std::move(confirming));
  QPointer<HouseholdSharingController> self(this);
  std::shared_ptr<HouseholdSharingPort> port = port_;
  bool confirmed = false;
  try {
    co_await port->confirmInvitationTransferStored(*handoff);
    confirmed = true;
  } catch (...) {
  }
  if (!self || !isCurrent(generation, spaceId) || transferHandoff_ != handoff) co_return;
  if (!confirmed) {
    // The handoff and its view are kept, and error is not a busy phase, so the same code can be
    // confirmed again.
    setFixedError(kConfirmFailed);
    co_return;
  }
  transferHandoff_.reset();
  HouseholdSharingState state = next(HouseholdSharingPhase::ready);
  state.transfer.reset();
  state.successMessage = kConfirmed;
  publish(std::move(state));
}

// Open to members as well as owners, but a view is required. An empty code returns without
// touching the state, so a message already shown remains.
QCoro::Task<> HouseholdSharingController::previewTransferCode(QString code) {
  if (disposed_ || !view_ || code.isEmpty()) co_return;
  const int generation = generation_;
  const std::optional<QString> spaceId = view_->spaceId();
  co_await serialize([this, generation, spaceId, code] { return previewQueued(generation, spaceId, code); });
}

QCoro::Task<> HouseholdSharingController::previewQueued(int generation, std::optional<QString> spaceId, QString code) {
  if (!isCurrent(generation, spaceId)) co_return;
  // Removed before the new code is checked; otherwise a failed preview would leave the earlier
  // invitation open to acceptance.
  reviewHandoff_.reset();
  HouseholdSharingState previewing = next(HouseholdSharingPhase::previewingInvitation);
  previewing.review.reset();
  previewing.successMessage.reset();
  publish(std::move(previewing));
  QPointer<HouseholdSharingController> self(this);
  std::shared_ptr<HouseholdSharingPort> port = port_;
  Review review;
  try {
    review = co_await port->previewTransferCode(std::move(code));
  } catch (...) {
  }
  if (!self || !isCurrent(generation, spaceId)) co_return;
  // An exception and a null result from the port end the same way.
  if (!review) {
    setFixedError(kPreviewFailed, true);
    co_return;
  }
  // Kept beside the state, which receives just the preview: acceptance passes this very object
  // back to the port.
  reviewHandoff_ = review;
  HouseholdSharingState state = next(HouseholdSharingPhase::reviewingInvitation);
  state.review = review->preview();
  publish(std::move(state));
}

// Purely local: no port call and no queue. It is refused while busy so that it cannot pull the
// handoff away from a running acceptance.
void HouseholdSharingController::cancelInvitationReview() {
  if (disposed_ || state_.isBusy()) return;
  reviewHandoff_.reset();
  HouseholdSharingState state = next(HouseholdSharingPhase::ready);
  state.review.reset();
  publish(std::move(state));
}

QCoro::Task<> HouseholdSharingController::acceptReviewedInvitation() {
  if (disposed_ || !reviewHandoff_ || state_.isBusy()) co_return;
  const int generation = generation_;
  // Stays empty without a view, in which case isCurrent compares the generation alone.
  std::optional<QString> spaceId;
  if (view_) spaceId = view_->spaceId();
  Review handoff = reviewHandoff_;
  co_await serialize([this, generation, spaceId, handoff] { return acceptQueued(generation, spaceId, handoff); });
}

QCoro::Task<> HouseholdSharingController::acceptQueued(int generation, std::optional<QString> spaceId, Review handoff) {
  // The pointer comparison ensures that what is accepted is the invitation the user reviewed, not
  // one previewed while this request waited.
  if (!isCurrent(generation, spaceId) || reviewHandoff_ != handoff) co_return;
  HouseholdSharingState accepting = next(HouseholdSharingPhase::acceptingInvitation);
  accepting.successMessage.reset();
  publish(std::move(accepting));
  QPointer<HouseholdSharingController> self(this);
  std::shared_ptr<HouseholdSharingPort> port = port_;
  std::optional<HouseholdInvitationAcceptanceOutcome> outcome;
  try {
    outcome = co_await port->acceptReviewedInvitation(handoff);
  } catch (...) {
  }
  if (!self || !isCurrent(generation, spaceId) || reviewHandoff_ != handoff) co_return;
  if (!outcome) {
    // The review and its handoff stay in place, so the invitation can be looked at again and
    // retried.
    setFixedError(kAcceptFailed);
    co_return;
  }
  reviewHandoff_.reset();
  const QString success = outcome->spaceSelectionStored ? kAcceptedSwitched : kAcceptedNotSwitched;
  HouseholdSharingState accepted = next(HouseholdSharingPhase::ready);
  accepted.review.reset();
  accepted.successMessage = success;
  // Published before the callback, because refreshing the account may bring a new view and a new
  // generation. The remaining steps would then be dropped, and the success message with them.
  publish(std::move(accepted));
  bool refreshed = false;
  // Without a callback refreshed stays false, and the result is reported as accepted but not
  // refreshed, just as when the callback throws.
  if (onMembershipChanged_) {
    try {
      co_await onMembershipChanged_();
      refreshed = true;
    } catch (...) {
    }
  }
  // After a successful refresh the state published above stands. Otherwise the acceptance is still
  // a success, so the phase is ready and both messages are shown.
  if (refreshed || !self || !isCurrent(generation, spaceId)) co_return;
  HouseholdSharingState state = next(HouseholdSharingPhase::ready);
  state.errorMessage = kAcceptedNotRefreshed;
  state.successMessage = success;
  publish(std::move(state));
}

// Allowed just after a load has marked the stored attempt as unreadable, so a merely unreachable
// record cannot be thrown away through here.
QCoro::Task<> HouseholdSharingController::discardPendingInvitationRecovery() {
  if (disposed_ || !isOwnerView() || !state_.canDiscardPendingInvitationRecovery || state_.isBusy()) co_return;
  const int generation = generation_;
  const QString spaceId = view_->spaceId();
  co_await serialize([this, generation, spaceId] { return discardQueued(generation, spaceId); });
}

QCoro::Task<> HouseholdSharingController::discardQueued(int generation, QString spaceId) {
  if (!isCurrent(generation, spaceId)) co_return;
  HouseholdSharingState loading = next(HouseholdSharingPhase::loading);
  loading.canDiscardPendingInvitationRecovery = false;
  publish(std::move(loading));
  QPointer<HouseholdSharingController> self(this);
  std::shared_ptr<HouseholdSharingPort> port = port_;
  bool discarded = false;
  try {
    co_await port->discardPendingInvitationRecovery();
    discarded = true;
  } catch (...) {
  }
  if (!self || !isCurrent(generation, spaceId)) co_return;
  // Built on the loading state, so the member list stays on screen whether or not the discard
  // worked.
  HouseholdSharingState state = next(HouseholdSharingPhase::ready);
  if (discarded) {
    state.successMessage = kDiscarded;
  } else {
    state.errorMessage = kDiscardFailed;
    state.successMessage.reset();
  }
  // On failure the offer returns and the user can try again; on success there is nothing left to
  // discard.
  state.canDiscardPendingInvitationRecovery = !discarded;
  publish(std::move(state));
}

// The three owner changes share ownerChangeQueued and differ in the port call they hand over. That
// call captures its arguments by value, as it runs later, when the queue reaches it.
QCoro::Task<> HouseholdSharingController::revokeInvitation(QString inviteId) {
  if (disposed_ || !isOwnerView()) co_return;
  const int generation = generation_;
  const QString spaceId = view_->spaceId();
  co_await serialize([this, generation, spaceId, inviteId] {
    return ownerChangeQueued(generation, spaceId, OwnerChange::revokeInvitation,
                             [inviteId](HouseholdSharingPort &port, QString space) {
                               return port.revokeInvitation(inviteId, std::move(space));
                             });
  });
}

// The revision the caller saw goes to the port unchanged; it is not compared with the loaded list
// here.
QCoro::Task<> HouseholdSharingController::revokeMember(QString accountId, qint64 expectedMembershipRevision) {
  if (disposed_ || !isOwnerView()) co_return;
  const int generation = generation_;
  const QString spaceId = view_->spaceId();
  co_await serialize([this, generation, spaceId, accountId, expectedMembershipRevision] {
    return ownerChangeQueued(generation, spaceId, OwnerChange::revokeMember,
                             [accountId, expectedMembershipRevision](HouseholdSharingPort &port, QString space) {
                               return port.revokeMember(accountId, expectedMembershipRevision, std::move(space));
                             });
  });
}

// Addresses a single camera grant of a single member, so the revision passed along is the grant's,
// not the membership's.
QCoro::Task<> HouseholdSharingController::updateMemberCameraLivePriority(QString accountId, QString cameraId,
                                                                         qint64 expectedGrantRevision,
                                                                         LiveViewerPriority priority) {
  if (disposed_ || !isOwnerView()) co_return;
  const int generation = generation_;
  const QString spaceId = view_->spaceId();
  co_await serialize([this, generation, spaceId, accountId, cameraId, expectedGrantRevision, priority] {
    return ownerChangeQueued(
        generation, spaceId, OwnerChange::priority,
        [accountId, cameraId, expectedGrantRevision, priority](HouseholdSharingPort &port, QString space) {
          return port.updateMemberCameraLivePriority(accountId, cameraId, expectedGrantRevision, priority,
                                                     std::move(space));
        });
  });
}

// Turns a failed load into an empty result. Members are not touched after the await, so the
// controller may be destroyed while the load runs; the caller checks for that.
QCoro::Task<std::optional<ControlPlaneSharingSnapshot>> HouseholdSharingController::reloadSharing(QString spaceId) {
  std::shared_ptr<HouseholdSharingPort> port = port_;
  try {
    co_return co_await port->loadSharing(std::move(spaceId));
  } catch (...) {
  }
  co_return std::nullopt;
}

// Makes the change, refreshes the account views if a member was revoked, then reloads the list.
// Once the port call has succeeded, later failures add a message but do not take the success back.
QCoro::Task<> HouseholdSharingController::ownerChangeQueued(
    int generation, QString spaceId, OwnerChange change,
    std::function<QCoro::Task<>(HouseholdSharingPort &, QString spaceId)> call) {
  if (!isCurrent(generation, spaceId)) co_return;
  const OwnerChangeTexts &texts = textsFor(static_cast<int>(change));
  HouseholdSharingState busy =
      next(change == OwnerChange::priority ? HouseholdSharingPhase::updatingPriority : HouseholdSharingPhase::revoking);
  busy.successMessage.reset();
  publish(std::move(busy));
  QPointer<HouseholdSharingController> self(this);
  std::shared_ptr<HouseholdSharingPort> port = port_;
  bool changed = false;
  try {
    co_await call(*port, spaceId);
    changed = true;
  } catch (...) {
  }
  if (!self || !isCurrent(generation, spaceId)) co_return;
  if (!changed) {
    setFixedError(texts.failure);
    co_return;
  }
  // Starts true so that changes without a view refresh never select the two messages that are
  // empty for them.
  bool viewsRefreshed = true;
  if (change == OwnerChange::revokeMember) {
    // A missing callback counts as a failed refresh, the same as one that throws.
    viewsRefreshed = false;
    if (onMembershipChanged_) {
      try {
        co_await onMembershipChanged_();
        viewsRefreshed = true;
      } catch (...) {
      }
    }
    // The callback may have brought a new view. Its own load then takes over, and this operation
    // must not publish the old Space's list.
    if (!self || !isCurrent(generation, spaceId)) co_return;
  }
  std::optional<ControlPlaneSharingSnapshot> sharing = co_await reloadSharing(spaceId);
  if (!self || !isCurrent(generation, spaceId)) co_return;
  HouseholdSharingState state = fresh(HouseholdSharingPhase::ready);
  // A failed reload leaves the list empty instead of restoring the old one, which would still show
  // the revoked entry or the former priority.
  state.sharing = sharing;
  state.successMessage = texts.success;
  if (!sharing) {
    // Example for a revoked member: callback throws and list loads gives viewsFailed; callback
    // throws and list fails gives listAndViewsFailed; callback works and list fails gives
    // listFailed. The success text is present in each case.
    state.errorMessage = viewsRefreshed ? texts.listFailed : texts.listAndViewsFailed;
  } else if (!viewsRefreshed) {
    state.errorMessage = texts.viewsFailed;
  }
  publish(std::move(state));
}

// Final and repeatable; the destructor calls it too. Port calls already running are not cancelled,
// but the raised generation and the flag make them end without publishing. The last state stays
// readable, and no signal is sent.
void HouseholdSharingController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  transferHandoff_.reset();
  reviewHandoff_.reset();
}

QCoro::Task<> HouseholdSharingController::settled() {
  // The queue outlives the controller's turn here: its state is shared with the queued operations.
  co_await chain_->drainUntilIdle();
}

// The request methods are the entry points for code that cannot await, such as widgets. Results
// arrive through stateChanged; where a Done is accepted, it reports just that the operation has
// ended.
void HouseholdSharingController::requestConfigure(std::optional<AccountSpaceView> view) {
  detach(configure(std::move(view)), {});
}
void HouseholdSharingController::requestRefresh() { detach(refresh(), {}); }
void HouseholdSharingController::requestCreateInvitation(std::vector<InviteCreationCameraScope> scopes,
                                                         QDateTime expiresAt, Done done) {
  detach(createInvitation(std::move(scopes), std::move(expiresAt)), std::move(done));
}
void HouseholdSharingController::requestConfirmTransferStored() { detach(confirmTransferStored(), {}); }
void HouseholdSharingController::requestPreviewTransferCode(QString code, Done done) {
  detach(previewTransferCode(std::move(code)), std::move(done));
}
void HouseholdSharingController::requestAcceptReviewedInvitation() { detach(acceptReviewedInvitation(), {}); }
void HouseholdSharingController::requestDiscardPendingInvitationRecovery() {
  detach(discardPendingInvitationRecovery(), {});
}
void HouseholdSharingController::requestRevokeInvitation(QString inviteId, Done done) {
  detach(revokeInvitation(std::move(inviteId)), std::move(done));
}
void HouseholdSharingController::requestRevokeMember(QString accountId, qint64 expectedMembershipRevision, Done done) {
  detach(revokeMember(std::move(accountId), expectedMembershipRevision), std::move(done));
}
void HouseholdSharingController::requestUpdateMemberCameraLivePriority(QString accountId, QString cameraId,
                                                                       qint64 expectedGrantRevision,
                                                                       LiveViewerPriority priority, Done done) {
  detach(updateMemberCameraLivePriority(std::move(accountId), std::move(cameraId), expectedGrantRevision, priority),
         std::move(done));
}

}  // namespace qf
