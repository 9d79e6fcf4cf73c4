// The account Space controller's camera operations: this installation as a camera, revocation of
// another camera, the saved camera-removal recovery and the repairs of unreadable protected records.
#include "core/safe_display_text.h"
#include "network/durable_camera/local_camera_decommission_service.h"
#include "presentation/account_space/account_space_controller.h"

namespace qf {
namespace {

// One limit for camera names and the key label alike; validateCameraText passes it as both numeric
// arguments of isSafeDisplayText.
constexpr int kMaxCameraTextBytes = 128;

// An already finished task for requests that a guard turns away. The public camera methods are
// plain functions that return a task, not coroutines, so their guards, snapshots and argument
// checks run during the call itself, and the caller can await the result whether or not work was
// started.
QCoro::Task<> noCameraWork() { co_return; }

QString text(const char *utf8) { return QString::fromUtf8(utf8); }

const char *const kEnrollFailed =
    "Camera enrollment could not be confirmed. Refresh before retrying; any exact secure recovery was preserved when "
    "available.";
const char *const kEnrolled = "Camera enrollment confirmed. This installation now appears in Authorized cameras.";
// Shown as the success message while kEnrolledRefreshWarning goes out as the warning of the same
// state, because the enrollment itself succeeded and only the list is behind.
const char *const kEnrolledRefreshPending = "Camera enrollment was confirmed.";
const char *const kEnrolledRefreshWarning =
    "This installation is enrolled, but Authorized cameras could not be refreshed. Refresh again to reconcile the "
    "server snapshot.";
const char *const kDecommissionIncomplete =
    "This installation camera removal is not complete. Retry uses the exact saved stage and never guesses which local "
    "key to delete.";
// Chosen by isUnwrittenConfirmation ahead of the other removal messages, since in this case the
// saved recovery cannot tell that the server already confirmed.
const char *const kDecommissionUnwritten =
    "Server revocation succeeded, but its exact local recovery stage could not be saved. Keep this installation "
    "online and retry; the camera may already be revoked.";
const char *const kDecommissionCleanupPending =
    "Server revocation is confirmed, but exact local camera cleanup is not complete. Retry remains available.";
const char *const kRevocationUnconfirmed =
    "Camera revocation was not confirmed. Retry is available below when its exact secure recovery was preserved.";
// This text and kRevokedHiddenWarning are the two outcomes of confirmedRefreshPendingState, picked
// by whether the removed camera was this installation.
const char *const kRemovedHiddenWarning =
    "This installation camera was removed, but Authorized cameras could not be refreshed. Its old card is hidden "
    "locally; refresh again to reconcile the server snapshot.";
const char *const kRevokedHiddenWarning =
    "Camera revocation is confirmed, but Authorized cameras could not be refreshed. The revoked camera is hidden "
    "locally; refresh again to reconcile the server snapshot.";
const char *const kConflictRetryFailed =
    "Two saved camera removals still require ordered repair. Retry processes the local installation attempt first "
    "and preserves the remote attempt.";
const char *const kConfirmedCleanupRetryFailed =
    "Server revocation remains confirmed, but exact local camera cleanup is not complete. Retry remains available.";
const char *const kRevocationRetryFailed =
    "The saved camera revocation is still unconfirmed. Its exact recovery remains available.";
const char *const kAbandonDecommissionFailed =
    "The unconfirmed camera removal could not be cancelled. Its exact recovery remains available.";
const char *const kAbandonRevocationFailed =
    "The saved camera revocation could not be cancelled. Its exact recovery remains available.";
const char *const kRevocationAbandoned =
    "The saved camera revocation was cancelled and Authorized cameras were refreshed. Revoke the camera again if it "
    "is still listed.";
const char *const kCloudKeyResetFailed =
    "The unreadable cloud-media key record could not be erased. It was not replaced automatically.";
const char *const kJournalRepairFailed =
    "The unreadable camera-removal recovery data could not be erased. No valid camera authority was changed.";

// Throws straight out of the calling method, before any request is built, so an invalid text never
// reaches the runner or the error phase. The name given ends up in the AccountSpaceArgumentError.
void validateCameraText(const QString &value, const char *name) {
  if (!isSafeDisplayText(value, kMaxCameraTextBytes, kMaxCameraTextBytes)) {
    throw AccountSpaceArgumentError(name, "is invalid");
  }
}

// Picks the text from what is saved, most specific case first. The conflict test must come before
// the others: with two saved removals and the local one confirmed, the answer is the conflict
// text, not the cleanup text. No recovery at all gives the general revocation text.
// retryCameraRevocation uses it twice, with the recovery known at the start and with the one
// reloaded after a failure.
QString retryFailureMessage(const std::optional<AccountCameraRevocationRecovery> &recovery) {
  if (recovery && recovery->hasConflict()) return text(kConflictRetryFailed);
  if (recovery && recovery->isThisInstallation() && recovery->serverConfirmed()) {
    return text(kConfirmedCleanupRetryFailed);
  }
  return text(kRevocationRetryFailed);
}

// An exception_ptr can only be inspected by rethrowing it, so the type and code are tested in the
// handlers here. The pointer must not be null, as rethrow_exception requires. Any other exception,
// or the same type with another code, counts as false and does not escape.
bool isUnwrittenConfirmation(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneLocalCameraDecommissionServiceException &error) {
    return error.code() == "local_camera_decommission_confirmation_unwritten";
  } catch (...) {
    return false;
  }
}

// Exactly one camera of the view with the camera's id, and it has the same revision, name and
// installation flag.
bool uniquelyListed(const AccountSpaceView &view, const AccountSpaceCameraView &camera) {
  // The loop does not stop at the first match, because a repeated id must be noticed. With two
  // listed cameras of the same id, matches ends at 2 and the answer is false even if both are
  // equal to the given one; with none it stays 0 and is false too.
  int matches = 0;
  bool same = false;
  for (const AccountSpaceCameraView &listed : view.cameras()) {
    if (listed.id != camera.id) continue;
    ++matches;
    // Overwritten at each match, which is harmless because the result counts only when there was
    // exactly one.
    same = listed.revision == camera.revision && listed.name == camera.name &&
           listed.isThisInstallation == camera.isThisInstallation;
  }
  return matches == 1 && same;
}

}  // namespace

// Builds the state for a removal the server confirmed when the new camera list could not be
// fetched. It works from the view held when the request was made and takes the removed camera out
// of it, so the stale card cannot be acted on again. It reads state_, so callers must first check
// that the controller still exists after their await.
AccountSpaceState AccountSpaceController::confirmedRefreshPendingState(
    const AccountCameraRevocationConfirmedRefreshPendingException &pending,
    const std::optional<AccountSpaceView> &view) const {
  AccountSpaceState next;
  next.view = withoutConfirmedRevokedCamera(view, pending);
  // Without a starting view there is nothing to show as ready, so the phase falls back to
  // disconnected; the warning is set in both cases.
  next.phase = next.view ? AccountSpacePhase::ready : AccountSpacePhase::disconnected;
  next.warningMessage = text(pending.wasThisInstallation() ? kRemovedHiddenWarning : kRevokedHiddenWarning);
  next.hasProtectedEnrollment = true;
  next.protectedStorageRepair = state_.protectedStorageRepair;
  return next;
}

// --- The saved camera-removal recovery ---

QCoro::Task<> AccountSpaceController::retryCameraRevocation() {
  if (disposed_ || !state_.cameraRevocationRecovery) return noCameraWork();
  // Copied because the request may wait in the queue and state_ can be replaced before or while it
  // runs. The key, the first error message and the check of a pending exception must all describe
  // the same saved removal.
  const AccountCameraRevocationRecovery recovery = *state_.cameraRevocationRecovery;
  RunOptions options;
  options.refreshCameraRevocationRecoveryOnError = true;
  // Judges the recovery as reloaded after the failure, not the one captured above: a retry may get
  // the server's confirmation and then fail in local cleanup, which calls for a different text.
  options.recoveryAwareErrorMessage = [](const std::optional<AccountCameraRevocationRecovery> &reloaded,
                                         std::exception_ptr) { return retryFailureMessage(reloaded); };
  // Everything that tells one saved removal from another goes into the key, so only an identical
  // retry is merged. A flag that is not set still fills its place in the list, which keeps the
  // positions fixed. A confirmed local removal at revision 3 has "local" third, "3" fourth and
  // "confirmed" fifth; before confirmation the fifth entry differs, so it counts as a different
  // request.
  const QStringList arguments{recovery.cameraId(),
                              recovery.hasConflict() ? QStringLiteral("conflict") : QString(),
                              recovery.isThisInstallation() ? QStringLiteral("local") : QString(),
                              QString::number(recovery.expectedCameraRevision()),
                              recovery.serverConfirmed() ? QStringLiteral("confirmed") : QString(),
                              recovery.spaceId()};
  const std::optional<AccountSpaceView> startingView = state_.view;
  return run(RunRequest{retryFailureMessage(recovery),
                        [this, recovery, startingView] { return retryCameraRevocationBody(recovery, startingView); },
                        RequestKey{QStringLiteral("retryCameraRevocation"), arguments},
                        AccountSpacePhase::retryingCameraRevocation, options});
}

// Retries the saved removal through the port and turns the outcome into a state: the refreshed
// view, or the starting view without the camera if only the refresh failed. Both parameters are
// taken by value so that they live in the coroutine frame across the awaits.
QCoro::Task<AccountSpaceState> AccountSpaceController::retryCameraRevocationBody(
    AccountCameraRevocationRecovery recovery, std::optional<AccountSpaceView> startingView) {
  // The controller can be destroyed while a port call is awaited. After each await, self must be
  // tested before any member is used again.
  QPointer<AccountSpaceController> self(this);
  std::optional<AccountSpaceView> view;
  std::optional<AccountCameraRevocationConfirmedRefreshPendingException> pending;
  try {
    view = co_await port_.retryCameraRevocation();
  } catch (const AccountCameraRevocationConfirmedRefreshPendingException &error) {
    // A pending exception is accepted only for the very removal being retried: same kind, camera,
    // revision and Space. Any other is rethrown and handled as a failure, so that no card is
    // hidden on the strength of a confirmation for a different camera.
    if (error.wasThisInstallation() != recovery.isThisInstallation() ||
        !error.matches(recovery.cameraId(), recovery.expectedCameraRevision(), recovery.spaceId())) {
      throw;
    }
    pending = error;
  }
  // The empty state only ends the coroutine; with the controller gone there is nothing left to
  // update.
  if (!self) co_return AccountSpaceState{};
  if (pending) co_return confirmedRefreshPendingState(*pending, startingView);
  // Only a conflict means two saved removals, so only then can one remain after a success.
  // Otherwise remaining stays empty, and the new state thereby drops the recovery that was just
  // resolved.
  std::optional<AccountCameraRevocationRecovery> remaining;
  if (recovery.hasConflict()) remaining = co_await loadRecoveryOrPreserve();
  if (!self) co_return AccountSpaceState{};
  QString success;
  if (recovery.hasConflict()) {
    // In a conflict one retry may settle just the first removal. If the reload still finds one,
    // the text asks the user to go on with it, and the same recovery is placed in the state so
    // that the next retry can run.
    success = remaining ? QStringLiteral(
                              "The first saved camera removal was resolved. Continue with the remaining "
                              "exact recovery.")
                        : QStringLiteral(
                              "Both saved camera removals were resolved and Authorized cameras were "
                              "refreshed.");
  } else if (recovery.isThisInstallation()) {
    success = QStringLiteral("This installation camera was removed and Authorized cameras were refreshed.");
  } else {
    success = QStringLiteral("The saved camera revocation was confirmed and Authorized cameras were refreshed.");
  }
  AccountSpaceState next;
  // The last use of the controller in this body. What follows touches only local values, so self
  // needs no further test.
  next.protectedStorageRepair = co_await loadRepairOrPreserve();
  next.phase = AccountSpacePhase::ready;
  next.view = std::move(view);
  next.successMessage = success;
  next.hasProtectedEnrollment = true;
  next.cameraRevocationRecovery = std::move(remaining);
  co_return next;
}

QCoro::Task<> AccountSpaceController::abandonUnconfirmedLocalCameraDecommission() {
  const std::optional<AccountCameraRevocationRecovery> &recovery = state_.cameraRevocationRecovery;
  // Cancelling is offered only while the server has not confirmed. Once it has, the saved stage is
  // needed to finish the local cleanup, and retryCameraRevocation is the way on. A conflict is
  // also left to the retry, which handles the local removal first.
  if (disposed_ || !recovery || !recovery->isThisInstallation() || recovery->hasConflict() ||
      recovery->serverConfirmed()) {
    return noCameraWork();
  }
  return abandonSavedRemoval(
      *recovery, QStringLiteral("abandonUnconfirmedLocalCameraDecommission"), text(kAbandonDecommissionFailed),
      QStringLiteral("The unconfirmed camera removal was cancelled. No server or local camera authority was changed."),
      [this] { return port_.abandonUnconfirmedLocalCameraDecommission(); });
}

QCoro::Task<> AccountSpaceController::abandonUnconfirmedCameraRevocation() {
  // Only a saved revocation of another camera: this installation's own removal has its own cancel, and
  // with both saved the local one is repaired first.
  const std::optional<AccountCameraRevocationRecovery> &recovery = state_.cameraRevocationRecovery;
  if (disposed_ || !recovery || recovery->isThisInstallation() || recovery->hasConflict()) return noCameraWork();
  return abandonSavedRemoval(*recovery, QStringLiteral("abandonUnconfirmedCameraRevocation"),
                             text(kAbandonRevocationFailed), text(kRevocationAbandoned),
                             [this] { return port_.abandonUnconfirmedCameraRevocation(); });
}

QCoro::Task<> AccountSpaceController::abandonSavedRemoval(const AccountCameraRevocationRecovery &recovery,
                                                          QString action, QString errorMessage, QString successMessage,
                                                          std::function<QCoro::Task<AccountSpaceView>()> abandon) {
  // The recovery parameter refers into state_, which the runner replaces. It is therefore read
  // only here, while the request key is built before run() is called, and is not captured by the
  // body.
  RunOptions options;
  options.refreshCameraRevocationRecoveryOnError = true;
  return run(RunRequest{
      std::move(errorMessage),
      [this, successMessage, abandon]() -> QCoro::Task<AccountSpaceState> {
        // This lambda is a coroutine, and its captures live in the function object, not in the
        // coroutine frame. The request that holds the body must stay alive until the returned task
        // has finished, or this, abandon and successMessage would dangle after the first await.
        // The same holds for the other coroutine lambdas passed to run().
        QPointer<AccountSpaceController> self(this);
        AccountSpaceView view = co_await abandon();
        if (!self) co_return AccountSpaceState{};
        // Started from an empty state rather than a copy of state_, so the cancelled recovery and
        // older messages disappear without being reset one by one.
        AccountSpaceState next;
        next.protectedStorageRepair = co_await loadRepairOrPreserve();
        next.phase = AccountSpacePhase::ready;
        next.view = std::move(view);
        next.successMessage = successMessage;
        next.hasProtectedEnrollment = true;
        co_return next;
      },
      RequestKey{std::move(action),
                 {recovery.cameraId(), QString::number(recovery.expectedCameraRevision()), recovery.spaceId()}},
      AccountSpacePhase::retryingCameraRevocation, options});
}

// --- This installation as a camera ---

QCoro::Task<> AccountSpaceController::enrollThisInstallationAsCamera(QString cameraName) {
  const std::optional<AccountSpaceView> startingView = state_.view;
  // An unreadable local record blocks enrollment because it is then unknown whether this
  // installation already is a camera.
  if (!isConfigured() || !startingView || !startingView->isOwner() || !startingView->localCameraRecordReadable()) {
    return noCameraWork();
  }
  const QString keyLabel = QString::fromLatin1(kCameraKeyLabel);
  // Comes after the guard, so an invalid name is reported only when enrollment would otherwise go
  // ahead; without an owner's view the call completes quietly.
  validateCameraText(cameraName, "camera name");
  validateCameraText(keyLabel, "camera key label");
  return run(RunRequest{text(kEnrollFailed),
                        [this, keyLabel, cameraName, startingView]() -> QCoro::Task<AccountSpaceState> {
                          QPointer<AccountSpaceController> self(this);
                          std::optional<AccountSpaceView> view;
                          // Carries the outcome out of the handler, because C++ does not allow
                          // co_await inside a catch block and the pending case still has to await
                          // readyWith.
                          bool refreshPending = false;
                          try {
                            view = co_await port_.enrollThisInstallationAsCamera(keyLabel, cameraName);
                          } catch (const AccountCameraEnrollmentConfirmedRefreshPendingException &) {
                            refreshPending = true;
                          }
                          if (!self) co_return AccountSpaceState{};
                          // The view is set whenever refreshPending is false, since the port call
                          // then returned normally; any other exception has already left the body.
                          if (!refreshPending) co_return co_await readyWith(std::move(*view), text(kEnrolled), true);
                          // Confirmed, but the camera list is stale: the form goes away, the card comes with the next
                          // refresh.
                          AccountSpaceViewFields fields = startingView->fields();
                          // Set by hand on a copy of the starting fields, because the confirmed
                          // enrollment is not yet in any view from the server. The guard at the
                          // top of this method then still sees the old camera list but a changed
                          // installation flag.
                          fields.thisInstallationCamera = true;
                          fields.localCameraRecordReadable = true;
                          // Collected from the starting view so that its warnings are not lost
                          // when the refresh warning is added. An earlier warning "A" followed by
                          // the refresh warning "B" is shown as "A B"; with no earlier one, "B"
                          // stands alone.
                          QStringList warnings;
                          const std::optional<QString> earlier = accountSpaceViewWarning(*startingView);
                          if (earlier && !earlier->isEmpty()) warnings.append(*earlier);
                          warnings.append(text(kEnrolledRefreshWarning));
                          AccountSpaceState next = co_await readyWith(AccountSpaceView(std::move(fields)),
                                                                      text(kEnrolledRefreshPending), true);
                          // Must follow readyWith, since it replaces the warning in the state that
                          // call returned.
                          next.warningMessage = warnings.join(QLatin1Char(' '));
                          co_return next;
                        },
                        RequestKey{QStringLiteral("enrollCamera"), {keyLabel, cameraName}},
                        AccountSpacePhase::enrollingCamera,
                        {}});
}

QCoro::Task<> AccountSpaceController::decommissionThisInstallationCamera(AccountSpaceCameraView camera) {
  const std::optional<AccountSpaceView> startingView = state_.view;
  // The camera comes from the caller and may be older than the current view. Requiring a unique,
  // equal entry means a changed revision or name stops the request here, before the port is asked
  // to remove anything.
  if (disposed_ || !startingView || !startingView->isOwner() || !camera.isThisInstallation ||
      !uniquelyListed(*startingView, camera)) {
    return noCameraWork();
  }
  RunOptions options;
  options.refreshCameraRevocationRecoveryOnError = true;
  options.recoveryAwareErrorMessage = [](const std::optional<AccountCameraRevocationRecovery> &recovery,
                                         std::exception_ptr failure) -> std::optional<QString> {
    // Tested before the recovery, because the failure says the confirmation could not be saved and
    // a reloaded recovery would wrongly look unconfirmed. Next comes a recovery saved as
    // confirmed, where only cleanup is left; everything else, including no recovery, is reported
    // as incomplete.
    if (isUnwrittenConfirmation(failure)) return text(kDecommissionUnwritten);
    if (recovery && recovery->isThisInstallation() && recovery->serverConfirmed()) {
      return text(kDecommissionCleanupPending);
    }
    return text(kDecommissionIncomplete);
  };
  // Taken once from the starting view, so that the port call, the check of a pending exception and
  // the request key name the same Space even if the state changes while the request waits.
  const QString spaceId = startingView->spaceId();
  return run(RunRequest{
      text(kDecommissionIncomplete),
      [this, camera, spaceId, startingView]() -> QCoro::Task<AccountSpaceState> {
        QPointer<AccountSpaceController> self(this);
        std::optional<AccountSpaceView> view;
        std::optional<AccountCameraRevocationConfirmedRefreshPendingException> pending;
        try {
          view = co_await port_.decommissionThisInstallationCamera(camera.id, camera.name, camera.revision, spaceId);
        } catch (const AccountCameraRevocationConfirmedRefreshPendingException &error) {
          // Here the confirmation must be for this installation as well as for the same camera,
          // revision and Space; a mismatch goes on as a failure.
          if (!error.wasThisInstallation() || !error.matches(camera.id, camera.revision, spaceId)) throw;
          pending = error;
        }
        if (!self) co_return AccountSpaceState{};
        if (pending) co_return confirmedRefreshPendingState(*pending, startingView);
        AccountSpaceState next;
        next.protectedStorageRepair = co_await loadRepairOrPreserve();
        next.phase = AccountSpacePhase::ready;
        next.view = std::move(view);
        next.successMessage = camera.name + QStringLiteral(
                                                " was removed from this installation. Its server authority ended; the "
                                                "local camera enrollment and key were cleared, and no saved connection "
                                                "bearer remains.");
        next.hasProtectedEnrollment = true;
        co_return next;
      },
      RequestKey{QStringLiteral("decommissionLocalCamera"), {camera.id, QString::number(camera.revision), spaceId}},
      AccountSpacePhase::decommissioningCamera, options});
}

// --- Other cameras ---

QCoro::Task<> AccountSpaceController::revokeRemoteCamera(AccountSpaceCameraView camera) {
  const std::optional<AccountSpaceView> startingView = state_.view;
  // Revoking another camera also needs a readable local record: without it this installation's own
  // camera cannot be told from the others, and isThisInstallation being false would prove nothing.
  if (disposed_ || !startingView || !startingView->isOwner() || !startingView->localCameraRecordReadable() ||
      camera.isThisInstallation || !uniquelyListed(*startingView, camera)) {
    return noCameraWork();
  }
  RunOptions options;
  options.refreshCameraRevocationRecoveryOnError = true;
  const QString spaceId = startingView->spaceId();
  return run(RunRequest{
      text(kRevocationUnconfirmed),
      [this, camera, spaceId, startingView]() -> QCoro::Task<AccountSpaceState> {
        QPointer<AccountSpaceController> self(this);
        std::optional<AccountSpaceView> view;
        std::optional<AccountCameraRevocationConfirmedRefreshPendingException> pending;
        try {
          view = co_await port_.revokeRemoteCamera(camera.id, camera.name, camera.revision, spaceId);
        } catch (const AccountCameraRevocationConfirmedRefreshPendingException &error) {
          // The mirror of the test in decommissionThisInstallationCamera: a confirmation about
          // this installation's own camera cannot settle the revocation of another one.
          if (error.wasThisInstallation() || !error.matches(camera.id, camera.revision, spaceId)) throw;
          pending = error;
        }
        if (!self) co_return AccountSpaceState{};
        if (pending) co_return confirmedRefreshPendingState(*pending, startingView);
        // The recovery field is left empty, so a finished revocation offers no retry or cancel.
        AccountSpaceState next;
        next.protectedStorageRepair = co_await loadRepairOrPreserve();
        next.phase = AccountSpacePhase::ready;
        next.view = std::move(view);
        next.successMessage =
            camera.name + QStringLiteral(" was revoked. Its server camera authority and active access were ended.");
        next.hasProtectedEnrollment = true;
        co_return next;
      },
      RequestKey{QStringLiteral("revokeRemoteCamera"), {camera.id, QString::number(camera.revision), spaceId}},
      AccountSpacePhase::revokingCamera, options});
}

// --- Repairs of unreadable records ---

QCoro::Task<> AccountSpaceController::discardCorruptCloudMediaIdentity() {
  // Runs only when the state reports this record as unreadable, so a readable key record is not
  // offered for erasure from here.
  if (disposed_ || !state_.protectedStorageRepair || !state_.protectedStorageRepair->cloudMediaIdentity ||
      !state_.view || !state_.view->isOwner()) {
    return noCameraWork();
  }
  return run(RunRequest{
      text(kCloudKeyResetFailed),
      [this]() -> QCoro::Task<AccountSpaceState> {
        QPointer<AccountSpaceController> self(this);
        co_await port_.discardCorruptCloudMediaIdentity();
        if (!self) co_return AccountSpaceState{};
        // Copied from state_, unlike in the removals, because the port call returns no view: the
        // current view and any saved camera removal have to be kept. The copy also brings along
        // the phase and error it finds, which is why both are set again below.
        AccountSpaceState next = state_;
        // Read again after the erase, since the copied value still names the record just erased
        // and would keep the repair on offer.
        next.protectedStorageRepair = co_await loadRepairOrPreserve();
        next.phase = AccountSpacePhase::ready;
        next.errorMessage.reset();
        next.successMessage = QStringLiteral(
            "The unreadable cloud-media key record was erased. A new key can now be created for future encrypted "
            "event media.");
        co_return next;
      },
      RequestKey{QStringLiteral("discardCorruptCloudMediaIdentity"), {}},
      AccountSpacePhase::repairingProtectedStorage,
      {}});
}

QCoro::Task<> AccountSpaceController::discardCorruptCameraRevocationJournals() {
  if (disposed_ || !state_.protectedStorageRepair || !state_.protectedStorageRepair->cameraRevocationJournal() ||
      !state_.view || !state_.view->isOwner()) {
    return noCameraWork();
  }
  return run(RunRequest{
      text(kJournalRepairFailed),
      [this]() -> QCoro::Task<AccountSpaceState> {
        QPointer<AccountSpaceController> self(this);
        co_await port_.discardCorruptCameraRevocationJournals();
        if (!self) co_return AccountSpaceState{};
        AccountSpaceState next = state_;
        // Erasing the unreadable data leaves valid saved removals in place, so the recovery is
        // loaded afresh to show what can still be retried or cancelled.
        next.cameraRevocationRecovery = co_await loadRecoveryOrPreserve();
        // Needed between the two loads, because the second is again a call on the controller.
        // After that one only next is used.
        if (!self) co_return AccountSpaceState{};
        next.protectedStorageRepair = co_await loadRepairOrPreserve();
        next.phase = AccountSpacePhase::ready;
        next.errorMessage.reset();
        next.successMessage = QStringLiteral(
            "Unreadable camera-removal recovery data was erased. Valid saved removals and camera authority were not "
            "changed.");
        co_return next;
      },
      RequestKey{QStringLiteral("discardCorruptCameraRevocationJournals"), {}},
      AccountSpacePhase::repairingProtectedStorage,
      {}});
}

}  // namespace qf
