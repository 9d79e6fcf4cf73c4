/*
 * Turns the screen's requests into shared operations on the controller. The plain steps check role
 * and phase, then go through one helper that swallows failures. The stop and removal requests run
 * as static coroutines that hold a guarded pointer, so after a wait they look again whether this
 * object is still there. All paths out meet in the two finish methods, which share one flag.
 */
#include "presentation/trusted_transfer/trusted_transfer_screen_actions.h"

namespace qf {
namespace {

using TransferPhase = TrustedAccountDeviceTransferPhase;

// An already succeeded operation, so a press that does not apply looks to the caller like one that
// has run.
SharedOperation<> settledTransferStep() {
  SharedOperation<> done;
  done.succeed();
  return done;
}

// The controller reports a failure through its own state: the step's end needs nothing more.
QCoro::Task<> quietly(QCoro::Task<> step) {
  // The await has to sit inside the try: a coroutine's exception surfaces where its task is
  // awaited, not where the task is made.
  try {
    co_await std::move(step);
  } catch (...) {
  }
}

}  // namespace

TrustedTransferScreenActions::TrustedTransferScreenActions(TrustedAccountDeviceTransferController *controller,
                                                           std::function<void()> onCompleted,
                                                           std::function<void()> onCancelled, QObject *parent)
    : QObject(parent),
      controller_(controller),
      onCompleted_(std::move(onCompleted)),
      onCancelled_(std::move(onCancelled)) {}

// Takes a pointer to the controller's method, so the four plain steps share one null check and one
// way of handling failure.
SharedOperation<> TrustedTransferScreenActions::forward(
    QCoro::Task<> (TrustedAccountDeviceTransferController::*operation)()) {
  if (!controller_) return settledTransferStep();
  TrustedAccountDeviceTransferController *controller = controller_;
  return SharedOperation<>::start([controller, operation] { return quietly((controller->*operation)()); });
}

SharedOperation<> TrustedTransferScreenActions::start() {
  return forward(&TrustedAccountDeviceTransferController::start);
}

SharedOperation<> TrustedTransferScreenActions::approve() {
  // The viewer role is the signed-in source here and the camera role the new destination, so each
  // side can run its own step and not the other's.
  if (!controller_ || controller_->state().role != PairingRole::viewer ||
      controller_->state().phase != TransferPhase::awaitingSourceApproval) {
    return settledTransferStep();
  }
  return forward(&TrustedAccountDeviceTransferController::approve);
}

SharedOperation<> TrustedTransferScreenActions::accept() {
  if (!controller_ || controller_->state().role != PairingRole::camera ||
      controller_->state().phase != TransferPhase::awaitingDestinationAcceptance) {
    return settledTransferStep();
  }
  return forward(&TrustedAccountDeviceTransferController::accept);
}

SharedOperation<> TrustedTransferScreenActions::restart() {
  if (!controller_) return settledTransferStep();
  const TrustedAccountDeviceTransferState &state = controller_->state();
  // The phase alone is not enough: the recovery state must also say that a restart is available.
  if (state.role != PairingRole::camera || state.phase != TransferPhase::awaitingDestinationRestart ||
      state.destinationRecovery != AccountDeviceTransferDestinationRecoveryState::restartAvailable) {
    return settledTransferStep();
  }
  return forward(&TrustedAccountDeviceTransferController::restart);
}

void TrustedTransferScreenActions::finish() {
  // Leaving before the flag is set keeps a call made too early from using up the one ending.
  if (finished_ || !controller_ || controller_->state().phase != TransferPhase::complete) return;
  finished_ = true;
  if (onCompleted_) onCompleted_();
}

void TrustedTransferScreenActions::finishCancelled() {
  if (finished_) return;
  finished_ = true;
  if (onCancelled_) onCancelled_();
}

SharedOperation<> TrustedTransferScreenActions::requestCancel(Ask confirmStop) {
  // A joining press gets the open operation back, and its own question is dropped unasked.
  if (stopping_) return *stopping_;
  QPointer<TrustedTransferScreenActions> self(this);
  SharedOperation<> stop;
  // Stored before the run begins, so a request made from inside the run already finds it.
  stopping_ = stop;
  stop.run([self, confirmStop = std::move(confirmStop)] { return runCancel(self, confirmStop); },
           [self, stop](bool) {
             if (self && self->stopping_ && self->stopping_->sameAs(stop)) self->stopping_.reset();
           });
  return stop;
}

// Parameters are taken by value because a coroutine keeps them in its frame; references could
// dangle across the awaits.
QCoro::Task<> TrustedTransferScreenActions::runCancel(QPointer<TrustedTransferScreenActions> self, Ask confirmStop) {
  if (!self || !self->controller_) co_return;
  const TransferPhase phase = self->controller_->state().phase;
  if (phase == TransferPhase::complete) {
    self->finish();
    co_return;
  }
  if (isTerminalTransferPhase(phase)) {
    self->finishCancelled();
    co_return;
  }
  if (!self->controller_->state().canCancel() || !confirmStop) co_return;
  bool confirmed = false;
  // A question that throws counts as a no, since confirmed stays false.
  try {
    confirmed = co_await confirmStop();
  } catch (...) {
  }
  // Stopping may no longer be allowed (activation began while the question was open).
  if (!confirmed || !self || !self->controller_ || !self->controller_->state().canCancel()) co_return;
  co_await quietly(self->controller_->cancel());
  // A failed stop still closes the screen.
  if (self) self->finishCancelled();
}

SharedOperation<> TrustedTransferScreenActions::requestDiscardUnreadable(Ask confirmDiscard) {
  // This slot is separate from the one for stopping, so the two requests do not join each other.
  if (discarding_) return *discarding_;
  QPointer<TrustedTransferScreenActions> self(this);
  SharedOperation<> discard;
  discarding_ = discard;
  discard.run([self, confirmDiscard = std::move(confirmDiscard)] { return runDiscard(self, confirmDiscard); },
              [self, discard](bool) {
                if (self && self->discarding_ && self->discarding_->sameAs(discard)) self->discarding_.reset();
              });
  return discard;
}

QCoro::Task<> TrustedTransferScreenActions::runDiscard(QPointer<TrustedTransferScreenActions> self,
                                                       Ask confirmDiscard) {
  if (!self || !self->controller_ || !self->controller_->state().canDiscardUnreadableSourceAttempt() ||
      !confirmDiscard) {
    co_return;
  }
  bool confirmed = false;
  try {
    confirmed = co_await confirmDiscard();
  } catch (...) {
  }
  if (!confirmed || !self || !self->controller_ || !self->controller_->state().canDiscardUnreadableSourceAttempt()) {
    co_return;
  }
  // The outcome matters here, so the failure is caught in place and not through quietly, which
  // would hide it.
  bool removed = false;
  try {
    co_await self->controller_->discardUnreadableSourceAttempt();
    removed = true;
  } catch (...) {
  }
  // A failed removal leaves the screen open on whatever the controller now says.
  if (removed && self) self->finishCancelled();
}

}  // namespace qf
