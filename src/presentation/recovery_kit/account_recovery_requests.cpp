// The owner's kit requests: the confirmations a configure or a rotation needs before it runs.
#include "presentation/recovery_kit/account_recovery_controller.h"

#include <QPointer>

namespace qf {

// The stored work holds a QPointer instead of this, so it can find out that the controller has
// gone. The empty second Ask is never called, as rotation is false.
SharedOperation<> AccountRecoveryController::requestConfigure(Ask confirmSensitiveAction) {
  QPointer<AccountRecoveryController> self(this);
  return SharedOperation<>::start(
      [self, confirm = std::move(confirmSensitiveAction)] { return runRequest(self, false, {}, confirm); });
}

SharedOperation<> AccountRecoveryController::requestRotation(Ask confirmRotation, Ask confirmSensitiveAction) {
  QPointer<AccountRecoveryController> self(this);
  return SharedOperation<>::start(
      [self, rotation = std::move(confirmRotation), confirm = std::move(confirmSensitiveAction)] {
        return runRequest(self, true, rotation, confirm);
      });
}

// Takes its arguments by value, so they live in the coroutine's own frame across each wait.
QCoro::Task<> AccountRecoveryController::runRequest(QPointer<AccountRecoveryController> self, bool rotation,
                                                    Ask confirmRotation, Ask confirmSensitiveAction) {
  if (!self || self->disposed_ || self->requesting_ || self->running_ || !confirmSensitiveAction) co_return;
  // Set before the first wait, so a second request made while a question is open returns at the
  // check above.
  self->requesting_ = true;
  bool confirmed = false;
  try {
    // Rotation invalidates the current kit at once: only an explicit yes goes on.
    confirmed = !rotation || (confirmRotation && co_await confirmRotation());
    // The controller may have been destroyed or disposed while the user was answering, so it is
    // checked again after each wait.
    if (confirmed && self && !self->disposed_) {
      confirmed = co_await confirmSensitiveAction();
      if (!confirmed && self && !self->disposed_) {
        emit self->noticeRequested(
            QStringLiteral("A fresh trusted-device confirmation is required before changing the Recovery Kit."), 4000);
      }
    }
  } catch (...) {
    // A question that fails with an exception counts as a no.
    confirmed = false;
  }
  if (!self || self->disposed_) co_return;
  // Released before the operation starts; from here on requesting_ no longer blocks a new request.
  self->requesting_ = false;
  if (!confirmed) co_return;
  const SharedOperation<> operation = rotation ? self->rotate() : self->configure();
  co_await operation.result();
}

}  // namespace qf
