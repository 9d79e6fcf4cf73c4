// The account panel's work with the shell's callbacks: the trusted transfer and Recovery Kit entries,
// the pending remote enrollment, the trusted devices and the permanent account deletion.
#include "presentation/account_panel/account_panel_controller.h"

#include <QPointer>

namespace qf {
namespace {

template <typename Start>
void startPanelFlow(Start start) {
  SharedOperation<>::start(std::move(start));
}

}  // namespace

void AccountPanelController::beginRemoteCameraEnrollment() {
  // The callback is plain and is not awaited, so this controller does not hear how the enrollment
  // ends. recheckPendingRemoteEnrollment() is the way to read the pending state again.
  if (disposed_ || account_.state().isBusy() || !actions_.beginRemoteCameraEnrollment) return;
  actions_.beginRemoteCameraEnrollment();
}

void AccountPanelController::beginTrustedTransferDestination() {
  // Refused while an activated transfer is being finished, so that a new destination transfer does
  // not start in the middle of it.
  if (disposed_ || account_.state().isBusy() || state_.finishingTrustedTransfer ||
      !actions_.beginTrustedAccountTransferDestination) {
    return;
  }
  actions_.beginTrustedAccountTransferDestination();
}

void AccountPanelController::beginTrustedTransferSource() {
  // Any revocation under way blocks this, whichever device it concerns, so a transfer does not
  // start while the set of trusted devices is changing.
  if (disposed_ || account_.state().isBusy() || !state_.revokingDeviceKeyIds.isEmpty() ||
      !actions_.beginTrustedAccountTransferSource) {
    return;
  }
  actions_.beginTrustedAccountTransferSource();
}

void AccountPanelController::openAccountRecovery(AccountRecoveryEntryPoint entryPoint) {
  if (disposed_ || account_.state().isBusy() || !actions_.openAccountRecovery) return;
  actions_.openAccountRecovery(entryPoint);
}

// --- An activated transfer finished without its source ---

void AccountPanelController::finishActivatedTrustedTransfer() {
  if (disposed_ || modal_.isHeld() || state_.finishingTrustedTransfer || !dialogs_.finishActivatedTransfer ||
      !actions_.finishActivatedDestinationWithoutSource) {
    return;
  }
  QPointer<AccountPanelController> self(this);
  startPanelFlow([self] { return self->runFinishActivatedTrustedTransfer(); });
}

QCoro::Task<> AccountPanelController::runFinishActivatedTrustedTransfer() {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.finishActivatedTransfer();
  if (!self || disposed_) co_return;
  modal.reset();
  if (!confirmed) co_return;
  // Nothing is awaited between freeing the dialog slot and raising this flag. The flag takes over
  // from the slot as the guard against a second start.
  AccountPanelState finishing = state_;
  finishing.finishingTrustedTransfer = true;
  setState(std::move(finishing));
  bool finished = false;
  try {
    co_await actions_.finishActivatedDestinationWithoutSource();
    // Reached only if the callback did not throw, so every kind of failure leaves this false.
    finished = true;
  } catch (...) {
  }
  if (!self || disposed_) co_return;
  // Copied anew after the wait. Putting the earlier copy back would undo whatever a load published
  // in the meantime.
  AccountPanelState done = state_;
  done.finishingTrustedTransfer = false;
  setState(std::move(done));
  if (finished) {
    // The saved recovery state is read again only after success. A failure leaves the state as it
    // was, so the user can try once more.
    loadTransferRecovery();
    emit noticeRequested(QStringLiteral("Activated transfer recovery was verified and finished locally."), kNoticeMs);
  } else {
    emit noticeRequested(QStringLiteral("Activated transfer recovery could not be verified. Nothing was removed."),
                         kNoticeMs);
  }
}

// --- The pending remote camera enrollment ---

void AccountPanelController::recheckPendingRemoteEnrollment() {
  // Pressing this again while a check is running is harmless: the newer request number makes the
  // older answer void.
  if (disposed_ || account_.state().isBusy()) return;
  loadPendingEnrollment();
}

void AccountPanelController::abandonPendingRemoteEnrollment() {
  if (disposed_ || modal_.isHeld() || state_.abandoningPendingEnrollment || account_.state().isBusy() ||
      !dialogs_.abandonPendingRemoteEnrollment || !actions_.abandonRemoteCameraEnrollmentRecovery) {
    return;
  }
  QPointer<AccountPanelController> self(this);
  startPanelFlow([self] { return self->runAbandonPendingRemoteEnrollment(); });
}

QCoro::Task<> AccountPanelController::runAbandonPendingRemoteEnrollment() {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.abandonPendingRemoteEnrollment();
  if (!self || disposed_) co_return;
  modal.reset();
  if (!confirmed) co_return;
  AccountPanelState abandoning = state_;
  // Stays raised through the server call, the reload and the account refresh, and comes down only
  // at the very end.
  abandoning.abandoningPendingEnrollment = true;
  setState(std::move(abandoning));
  std::optional<QString> notice;
  try {
    // The answer tells two good outcomes apart: true means that an authorization was revoked,
    // false that none was left. A throw skips the reload below, so the state keeps its last known
    // pending value.
    const bool revoked = co_await actions_.abandonRemoteCameraEnrollmentRecovery();
    if (!self || disposed_) co_return;
    // Needed after both answers, since either one means that the pending value in the state may be
    // out of date.
    loadPendingEnrollment();
    if (revoked) {
      // Awaited so that the notice comes after the account has been read again. Without a
      // revocation there is no change to fetch.
      co_await account_.refresh();
      if (!self || disposed_) co_return;
    }
    notice = revoked
                 ? QStringLiteral("The abandoned camera authorization was revoked and its secure retry was cleared.")
                 : QStringLiteral("No pending remote camera enrollment remained.");
  } catch (...) {
  }
  if (!self || disposed_) co_return;
  emit noticeRequested(
      notice.value_or(QStringLiteral("The pending enrollment was preserved because server revocation could not be "
                                     "confirmed.")),
      kNoticeMs);
  // Listeners to the notice can run inside the emit and may close the panel or destroy it, so both
  // tests are made again before state_ is read.
  if (!self || disposed_) co_return;
  AccountPanelState done = state_;
  done.abandoningPendingEnrollment = false;
  setState(std::move(done));
}

// --- Trusted devices ---

void AccountPanelController::refreshTrustedDevices() {
  if (disposed_ || account_.state().isBusy() || !state_.revokingDeviceKeyIds.isEmpty()) return;
  AccountPanelState next = state_;
  // The message belongs to an earlier revocation and would be misleading beside a new list.
  // runRevokeTrustedDevice() calls loadInventory() directly for the opposite reason: its message
  // has to stay.
  next.devicesMessage.reset();
  next.devicesMessageIsError = false;
  setState(std::move(next));
  loadInventory();
}

void AccountPanelController::revokeTrustedDevice(const ControlPlaneAccountDeviceRecord &record) {
  // The guard is per device key and not for the whole section. Once the first dialog is answered,
  // a second device can be revoked while the first request is still running.
  if (disposed_ || modal_.isHeld() || !record.canRevoke() ||
      state_.revokingDeviceKeyIds.contains(record.deviceKeyId()) || account_.state().isBusy() ||
      !dialogs_.revokeTrustedDevice || !actions_.revokeTrustedDevice) {
    return;
  }
  QPointer<AccountPanelController> self(this);
  startPanelFlow([self, record] { return self->runRevokeTrustedDevice(record); });
}

QCoro::Task<> AccountPanelController::runRevokeTrustedDevice(ControlPlaneAccountDeviceRecord record) {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.revokeTrustedDevice(record.label());
  if (!self || disposed_) co_return;
  modal.reset();
  if (!confirmed || state_.revokingDeviceKeyIds.contains(record.deviceKeyId())) co_return;
  AccountPanelState revoking = state_;
  // Marks just this key. With A under way and B confirmed, the set holds A and B, and each run
  // later removes its own.
  revoking.revokingDeviceKeyIds.insert(record.deviceKeyId());
  revoking.devicesMessage.reset();
  revoking.devicesMessageIsError = false;
  setState(std::move(revoking));
  bool revoked = false;
  try {
    co_await actions_.revokeTrustedDevice(record.deviceKeyId());
    revoked = true;
  } catch (...) {
  }
  if (!self || disposed_) co_return;
  // A fresh copy matters most here. If B was added while A was waiting, restoring the copy made
  // for A would lose B's mark and allow a second request for B.
  AccountPanelState done = state_;
  done.revokingDeviceKeyIds.remove(record.deviceKeyId());
  done.devicesMessageIsError = !revoked;
  // A throw does not prove that the device is still trusted, so the failure text speaks only of a
  // missing confirmation.
  done.devicesMessage = revoked ? record.label() + QStringLiteral(" was revoked.")
                                : QStringLiteral(
                                      "Revocation could not be confirmed. The list was refreshed; check the "
                                      "device status before retrying.");
  setState(std::move(done));
  // Loaded after failure as well as success, because after a failure the list is how the user
  // finds out what really happened. The load leaves devicesMessage alone, so the text above stays
  // visible.
  loadInventory();
}

// --- Permanent account deletion ---

void AccountPanelController::deleteAccount() {
  if (disposed_ || modal_.isHeld() || state_.deletingAccount || account_.state().isBusy() ||
      !dialogs_.permanentAccountDeletion || !actions_.deleteAccountPermanently) {
    return;
  }
  QPointer<AccountPanelController> self(this);
  startPanelFlow([self] { return self->runDeleteAccount(); });
}

QCoro::Task<> AccountPanelController::runDeleteAccount() {
  QPointer<AccountPanelController> self(this);
  // Held until the answer is in, and freed on every path: a dialog that fails to open frees it too.
  std::optional<ModalSlot::Hold> modal = modal_.take();
  if (!modal) co_return;
  const bool confirmed = co_await dialogs_.permanentAccountDeletion();
  if (!self || disposed_) co_return;
  modal.reset();
  // The account may have changed during the dialog, but only a refusal or a deletion already under
  // way stops the run here.
  if (!confirmed || state_.deletingAccount) co_return;
  AccountPanelState deleting = state_;
  deleting.deletingAccount = true;
  deleting.deletionMessage.reset();
  setState(std::move(deleting));
  // Empty means success. Every catch below fills it, and both the message and the closing of the
  // panel depend on it.
  std::optional<QString> failure;
  try {
    // The exception type decides what the user may be told. The two named types promise that no
    // request is in force, so their texts can say that nothing was sent. Any other failure can
    // come after the request has left, and its text must not claim that the account is still
    // active.
    co_await actions_.deleteAccountPermanently();
  } catch (const AccountDeletionNotRequestedException &) {
    failure =
        QStringLiteral("No account deletion request was sent. Complete the fresh system confirmation to try again.");
  } catch (const AccountDeletionNotDispatchedException &) {
    failure = QStringLiteral(
        "No account deletion request was sent. Your account remains active; restore connectivity or private storage "
        "access before trying again.");
  } catch (...) {
    failure = QStringLiteral(
        "Account deletion is still pending or its local cleanup needs attention. Quillfence keeps the request for safe "
        "retry and does not assume the account is active.");
  }
  if (!self || disposed_) co_return;
  AccountPanelState done = state_;
  done.deletingAccount = false;
  // Assigned on success too, where it clears the field.
  done.deletionMessage = failure;
  setState(std::move(done));
  // Closing comes after the final state is published, so listeners see the deletion flag down
  // first. After a failure the panel stays open to show the message.
  if (!failure) emit closeRequested();
}

}  // namespace qf
