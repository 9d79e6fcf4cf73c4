// The Space camera's live view: leaving it, with the questions about a saved recovery, and the
// application's lifecycle, which ends or suspends the session while the view is hidden.
#include "presentation/live_view/durable_live_view_screen.h"

#include "presentation/common/dialog_step.h"
#include "presentation/parts/question_dialog.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <QCoroTask>

namespace qf {

namespace {

using P = DurableViewerSessionPhase;

constexpr char kAbandonFailed[] = "Saved recovery could not be removed.";

// Phases in which leaveAfterLifecycleEnd pops without waiting for the lifecycle operation, and in
// which finishLifecycleExitIfSettled may cut a running wait short. A phase added here shortens the
// wait in both places.
bool isSettled(P phase) { return phase == P::cancelled || phase == P::recoveryAbandoned || phase == P::failed; }

}  // namespace

// Offers three ways out, each tied to a DurableRecoveryLeaveChoice value passed as an int.
// chooseRecoveryExit casts the dialog's choice property back to the same enum, so the buttons and
// that cast have to stay in step.
QDialog *DurableLiveViewScreen::recoveryExitDialog(QWidget *parent) {
  QDialog *dialog = questionDialog(
      parent, QStringLiteral("durable-live-leave-recovery-dialog"), QStringLiteral("Saved recovery still needs review"),
      QStringLiteral("Keeping the exact retry key is safest and the Glimboard recovery card remains available even if "
                     "the camera is not ready. Abandoning removes only the local key; it does not confirm server "
                     "revocation, so any old authorization must expire."));
  QPushButton *stay = questionButton(dialog, QStringLiteral("Stay and review"),
                                     QStringLiteral("durable-live-stay-with-recovery"), ButtonKind::text);
  QPushButton *keep = questionButton(dialog, QStringLiteral("Leave and keep"),
                                     QStringLiteral("durable-live-leave-and-keep-recovery"), ButtonKind::text);
  QPushButton *abandon = questionButton(dialog, QStringLiteral("Abandon and leave"),
                                        QStringLiteral("durable-live-abandon-and-leave"), ButtonKind::filled);
  // The irreversible choice is never what Enter does: keeping the retry key is the safe default.
  keep->setDefault(true);
  addQuestionButtons(dialog, {stay, keep, abandon});
  acceptQuestionWith(dialog, stay, static_cast<int>(DurableRecoveryLeaveChoice::stay));
  acceptQuestionWith(dialog, keep, static_cast<int>(DurableRecoveryLeaveChoice::keep));
  acceptQuestionWith(dialog, abandon, static_cast<int>(DurableRecoveryLeaveChoice::abandon));
  // In a QDialog an auto-default button takes over Enter while it has the focus. Focusing keep
  // therefore matters as well as making it the default: opening with the focus on abandon could
  // make Enter remove the key.
  keep->setFocus();
  return dialog;
}

// A yes or no question, so plain accept and reject are enough for confirmInDialog's bool. Escape
// also rejects a QDialog, which makes dismissing it the same result as keeping the recovery.
QDialog *DurableLiveViewScreen::abandonRecoveryDialog(QWidget *parent) {
  QDialog *dialog = questionDialog(
      parent, QStringLiteral("durable-live-abandon-recovery-dialog"), QStringLiteral("Abandon saved recovery?"),
      QStringLiteral("This removes only the saved local retry key. It does not confirm that the server revoked the old "
                     "live session; that authorization must expire. Quillfence will not reuse it."));
  QPushButton *keep = questionButton(dialog, QStringLiteral("Keep recovery"),
                                     QStringLiteral("durable-live-keep-recovery"), ButtonKind::text);
  QPushButton *abandon = questionButton(dialog, QStringLiteral("Abandon recovery"),
                                        QStringLiteral("durable-live-confirm-abandon-recovery"), ButtonKind::filled);
  keep->setDefault(true);
  addQuestionButtons(dialog, {keep, abandon});
  QObject::connect(keep, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(abandon, &QPushButton::clicked, dialog, &QDialog::accept);
  return dialog;
}

// --- Leaving ---

void DurableLiveViewScreen::popAfterClose() {
  // While picture-in-picture owns the video the route is not popped here: the wish to leave is
  // kept in routeExitPending_ and the quarantine is started instead.
  if (disposed_) return;
  if (pictureInPictureOwnsVideo()) {
    routeExitPending_ = true;
    beginPictureInPictureQuarantine();
    return;
  }
  performPop();
}

void DurableLiveViewScreen::performPop() {
  // popScheduled_ lets several requests within one turn of the event loop end in a single
  // popRequested.
  if (disposed_ || popScheduled_) return;
  popScheduled_ = true;
  if (!mayPop_) {
    mayPop_ = true;
    render();
  }
  // After the next turn, so that the rebuild that allows the pop comes first.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the check, so a later request can schedule again. disposed_ is tested a
    // second time because the screen may have been disposed between scheduling and this turn.
    popScheduled_ = false;
    if (!disposed_ && mayPop_) emit popRequested();
  });
}

// Returns true only once the pop is already allowed. Otherwise the gesture is held back and
// close() starts the orderly exit, which pops later by itself.
bool DurableLiveViewScreen::handleBackGesture() {
  if (mayPop_) return true;
  // With focus mode open over a live session, a back gesture must not end the session, so close()
  // is not called.
  if (focusModeOpen_ && session_ && session_->state().phase == P::live) return false;
  close();
  return false;
}

void DurableLiveViewScreen::close() {
  // busy_ stays set from here until the pop on the successful path, so a second request during the
  // asynchronous end does nothing.
  if (busy_ || !session_ || disposed_) return;
  // Asked before ending and again afterwards: a recovery may already be waiting for a decision, or
  // ending the session may itself leave one behind.
  if (session_->canAbandonFailedRecovery()) {
    chooseRecoveryExit();
    return;
  }
  busy_ = true;
  render();
  QCoro::connect(session_->cancelOrEnd(), this, [this] {
    if (!session_ || disposed_) return;
    if (session_->canAbandonFailedRecovery()) {
      // Released before the question is shown, so that choosing to stay returns to a usable
      // screen.
      busy_ = false;
      render();
      chooseRecoveryExit();
      return;
    }
    popAfterClose();
  });
}

void DurableLiveViewScreen::chooseRecoveryExit() {
  QDialog *dialog = recoveryExitDialog(this);
  DialogQuestion<DurableRecoveryLeaveChoice> question;
  question.dialog = dialog;
  question.answer = [dialog]() -> std::optional<DurableRecoveryLeaveChoice> {
    const QVariant choice = dialog->property("choice");
    // A dialog closed without one of its buttons has no valid choice. The empty answer becomes
    // stay below, so dismissing the question neither leaves nor removes anything.
    if (!choice.isValid()) return std::nullopt;
    return static_cast<DurableRecoveryLeaveChoice>(choice.toInt());
  };
  QCoro::connect(askInDialog(std::move(question)), this, [this](std::optional<DurableRecoveryLeaveChoice> choice) {
    const DurableRecoveryLeaveChoice chosen = choice.value_or(DurableRecoveryLeaveChoice::stay);
    if (chosen == DurableRecoveryLeaveChoice::stay || disposed_) return;
    // Set only after the user has chosen to go. The keep path leaves it set through the pop, while
    // abandonAndReport clears it if the removal fails.
    busy_ = true;
    render();
    if (chosen == DurableRecoveryLeaveChoice::keep) {
      popAfterClose();
      return;
    }
    abandonAndReport(true);
  });
}

// Shared by leaving, which passes true, and by the confirmation in place, which passes false.
// Success with true pops the route. Every other outcome on an undisposed screen releases busy_ and
// redraws, and a failed removal also shows a message, so the user can try again.
void DurableLiveViewScreen::abandonAndReport(bool popOnSuccess) {
  if (!session_) return;
  QCoro::connect(session_->abandonFailedRecovery(), this, [this, popOnSuccess](bool removed) {
    if (disposed_) return;
    if (removed && popOnSuccess) {
      popAfterClose();
      return;
    }
    busy_ = false;
    render();
    if (!removed) showTransient(QString::fromLatin1(kAbandonFailed));
  });
}

void DurableLiveViewScreen::confirmAbandonRecovery() {
  // The question is asked only while there is a failed recovery to abandon and nothing else is
  // running. The session may be gone by the time of the answer; abandonAndReport checks for that
  // itself.
  if (busy_ || !session_ || !session_->canAbandonFailedRecovery()) return;
  QCoro::connect(confirmInDialog(abandonRecoveryDialog(this)), this, [this](bool confirmed) {
    if (confirmed && !disposed_) abandonAndReport(false);
  });
}

// --- The application lifecycle ---

void DurableLiveViewScreen::applyLifecycleState(Qt::ApplicationState state) {
  // Recorded before the early return, so the latest state is known even when there is no session
  // to act on.
  lifecycleState_ = state;
  if (!session_ || disposed_) return;
  const P phase = session_->state().phase;
  if (hiddenIn(state)) {
    // Hiding a live view ends it: reconnecting is suspended first, then cancelOrEnd runs as a
    // shared operation that the return to the foreground can wait for. mustExit_ makes that return
    // leave the screen instead of resuming.
    if (phase == P::live) {
      lifecycleSuspended_ = true;
      mustExit_ = true;
      QCoro::connect(session_->suspendReconnectForLifecycle(), this, [] {});
      // Several hidden states can arrive in a row; this guard keeps the second from starting
      // another end.
      if (!lifecycleEnd_) {
        QPointer<DurableViewerSessionController> session = session_;
        lifecycleEnd_ = SharedOperation<>::start([session]() -> QCoro::Task<> { return session->cancelOrEnd(); });
      }
    } else if (phase == P::requestingAuthorization || phase == P::waitingForCamera || phase == P::reconnecting ||
               phase == P::offline) {
      // No live stream exists yet, or it was lost, so suspending the reconnect is itself the
      // operation to wait for. The screen still has to be left on return.
      lifecycleSuspended_ = true;
      mustExit_ = true;
      if (!lifecycleEnd_) {
        QPointer<DurableViewerSessionController> session = session_;
        lifecycleEnd_ =
            SharedOperation<>::start([session]() -> QCoro::Task<> { return session->suspendReconnectForLifecycle(); });
      }
    } else if (!lifecycleSuspended_) {
      // In the remaining phases the session is only paused. mustExit_ is not touched, so returning
      // resumes and starts the session again, unless an earlier hide already demanded an exit.
      lifecycleSuspended_ = true;
      QCoro::connect(session_->suspendReconnectForLifecycle(), this, [] {});
    }
    return;
  }
  // A visible state with no suspension before it, such as a repeated activation, must not start
  // the session again.
  if (!lifecycleSuspended_) return;
  lifecycleSuspended_ = false;
  if (mustExit_) {
    leaveAfterLifecycleEnd();
    return;
  }
  session_->resumeReconnectAfterLifecycle();
  QCoro::connect(session_->start(), this, [] {});
}

void DurableLiveViewScreen::leaveAfterLifecycleEnd() {
  // The exit happens once; exitStarted_ is not reset here, so later returns to the foreground
  // cannot add a second wait or pop.
  if (exitStarted_) return;
  exitStarted_ = true;
  if (!lifecycleEnd_ || isSettled(session_->state().phase)) {
    popAfterClose();
    return;
  }
  // Whichever comes first: the end completes or the session settles.
  exitWaiting_ = true;
  QCoro::connect(lifecycleEnd_->result(), this, [this] {
    if (exitWaiting_) finishLifecycleExit();
  });
}

void DurableLiveViewScreen::finishLifecycleExit() {
  // Cleared before popping, so whichever of the two signals comes second finds no wait left and
  // does nothing.
  exitWaiting_ = false;
  popAfterClose();
}

void DurableLiveViewScreen::finishLifecycleExitIfSettled() {
  if (exitWaiting_ && session_ && isSettled(session_->state().phase)) finishLifecycleExit();
}

}  // namespace qf
