// The enrollment controller's intents: the steps a screen asks for without waiting, kept by the
// controller until they end, so that the screen only renders state and forwards what the user did.
#include "pairing/enrollment/remote_camera_enrollment_controller_state.h"

#include <QPointer>

#include <algorithm>

namespace qf {
namespace {

using Controller = RemoteCameraEnrollmentController;
using Phase = RemoteCameraEnrollmentPhase;

// Each intent is a coroutine over its own parameters: nothing it uses lives in a lambda's captures.
QCoro::Task<> withoutFailure(QCoro::Task<> running) {
  try {
    co_await std::move(running);
  } catch (...) {
  }
}

QCoro::Task<> startOrFail(QCoro::Task<> starting, EnrollmentImpl impl) {
  try {
    co_await std::move(starting);
  } catch (...) {
    // Without this the page would wait on an exchange that never opened.
    failEnrollmentOpening(impl);
  }
}

QCoro::Task<> cancelThenReport(QCoro::Task<> cancelling, QPointer<Controller> self, EnrollmentImpl impl) {
  co_await std::move(cancelling);
  if (self && !impl->disposed) emit self->cancelledByUser();
}

void markAbandoning(Controller::Impl &impl, bool abandoning) {
  RemoteCameraEnrollmentState next = impl.state;
  next.abandoning = abandoning;
  setEnrollmentState(impl, std::move(next));
}

QCoro::Task<> abandonAfterConfirmation(std::function<QCoro::Task<bool>()> confirm, QPointer<Controller> self,
                                       EnrollmentImpl impl) {
  bool confirmed = false;
  try {
    auto asking = confirm();
    confirmed = co_await std::move(asking);
  } catch (...) {
  }
  impl->confirmingAbandon = false;
  if (!confirmed || !self || impl->disposed || impl->state.phase != Phase::error) co_return;
  markAbandoning(*impl, true);
  bool gone = false;
  try {
    auto abandoning = self->abandonPendingOwnerRecovery();
    gone = co_await std::move(abandoning);
  } catch (...) {
  }
  markAbandoning(*impl, false);
  if (gone && self && !impl->disposed) emit self->pendingCameraAbandoned();
}

}  // namespace

void trackEnrollmentIntent(const EnrollmentImpl &impl, QCoro::Task<> running) {
  std::erase_if(impl->intents, [](const SharedOperation<> &intent) { return intent.isSettled(); });
  impl->intents.push_back(SharedOperation<>::start([&running] { return withoutFailure(std::move(running)); }));
}

QCoro::Task<> settleEnrollmentIntents(EnrollmentImpl impl) {
  // An intent may start another while this waits: wait until none is left running.
  while (true) {
    const auto running = std::find_if(impl->intents.begin(), impl->intents.end(),
                                      [](const SharedOperation<> &intent) { return !intent.isSettled(); });
    if (running == impl->intents.end()) break;
    const SharedOperation<> intent = *running;
    auto waiting = intent.result();
    co_await std::move(waiting);
  }
  impl->intents.clear();
}

void RemoteCameraEnrollmentController::runStart() {
  if (impl_->started || impl_->disposed) return;
  trackEnrollmentIntent(impl_, startOrFail(start(), impl_));
}

void RemoteCameraEnrollmentController::runApprove() { trackEnrollmentIntent(impl_, approve()); }

void RemoteCameraEnrollmentController::runAccept() { trackEnrollmentIntent(impl_, accept()); }

void RemoteCameraEnrollmentController::runCancel() {
  if (!impl_->state.canCancel() || impl_->disposed) return;
  trackEnrollmentIntent(impl_, cancelThenReport(cancel(), QPointer<Controller>(this), impl_));
}

void RemoteCameraEnrollmentController::runAbandonPendingOwnerRecovery(std::function<QCoro::Task<bool>()> confirm) {
  const RemoteCameraEnrollmentState &current = impl_->state;
  if (impl_->disposed || impl_->confirmingAbandon || current.abandoning || current.role != PairingRole::viewer ||
      current.phase != Phase::error) {
    return;
  }
  impl_->confirmingAbandon = true;
  trackEnrollmentIntent(impl_, abandonAfterConfirmation(std::move(confirm), QPointer<Controller>(this), impl_));
}

}  // namespace qf
