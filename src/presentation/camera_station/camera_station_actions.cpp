// What the station does when the user acts: each action starts its work and returns; the work
// re-checks that the station is still open after every wait (through the shared alive flag, since the
// station may be gone by then) and turns a failure into its fixed transient message.
#include "presentation/camera_station/camera_station_controller.h"

#include "media/capture/camera_capture_controller.h"
#include "media/motion/camera_motion_detection_controller.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/sound/camera_sound_detection_controller.h"
#include "media/station/camera_station_detection.h"
#include "media/station/camera_station_intents.h"
#include "media/station/camera_station_publisher.h"
#include "media/wake/camera_background_service.h"
#include "presentation/camera_station/camera_station_flows.h"
#include "presentation/camera_station/camera_station_parts.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include <QPointer>

#include <algorithm>

namespace qf {

namespace {

// Takes the task by value, so the coroutine frame owns it until it ends. Success and failure look
// the same to the caller, which is why the steps below read the capture state again instead of
// trusting that the call worked.
QCoro::Task<> awaitIgnoringFailure(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // The controller reports its own failure in its state.
  }
}

// Starts an action's work; it runs to its end without the screen, which follows the state.
void startAction(QCoro::Task<> task) {
  // The lambda borrows the local task by reference, so it has to be run before this function
  // returns; the move then places the task in the wrapper coroutine's own frame.
  SharedOperation<>::start([&task]() { return awaitIgnoringFailure(std::move(task)); });
}

// Drops the answer so that a yes-or-no task fits the void overload of startAction. An exception
// still passes through here and is swallowed one level further out.
QCoro::Task<> ignoringAnswer(QCoro::Task<bool> task) { co_await std::move(task); }

void startAction(QCoro::Task<bool> task) { startAction(ignoringAnswer(std::move(task))); }

// Folds a refusal and an exception into the same false, so callers have a single failure path to
// handle.
QCoro::Task<bool> answeredTrue(QCoro::Task<bool> task) {
  try {
    const bool answer = co_await std::move(task);
    co_return answer;
  } catch (...) {
    co_return false;
  }
}

// An already finished task, for a caller that must return something awaitable when there is no
// work to do.
QCoro::Task<> stationActionDone() { co_return; }

// A pause without a recorded reason does not count. With a reason, whichever it is, togglePrivacy
// passes false to the machine; in every other state, live capture included, it passes true.
bool capturePausedForPrivacyOrLifecycle(const CameraCaptureState &state) {
  return state.phase == CameraCapturePhase::paused && state.pauseReason.has_value();
}

}  // namespace

void CameraStationController::togglePrivacy() {
  if (isDisposed()) return;
  startAction(parts_->machine->togglePrivacy(!capturePausedForPrivacyOrLifecycle(parts_->capture->state())));
}

void CameraStationController::retryCamera() {
  if (!isDisposed()) startAction(parts_->machine->retryCamera());
}

// Does nothing when capture is no longer active or detection is no longer wanted, so callers can
// run it after any change without checking first. An activation failure is swallowed. No member is
// read after the wait, so the caller makes its own alive check once this returns.
QCoro::Task<> CameraStationController::reactivateDetectionIfDesired() {
  if (isDisposed() || parts_->capture->state().phase != CameraCapturePhase::active ||
      !parts_->machine->desiredDetectionActive()) {
    co_return;
  }
  auto activating = awaitIgnoringFailure(parts_->detection->activate());
  co_await std::move(activating);
}

// A lens or device change: motion settings editing, detection and rolling history stop first, and
// detection comes back afterwards whether the change worked or not.
QCoro::Task<bool> CameraStationController::changeLens(std::function<QCoro::Task<bool>()> change, QString failureText) {
  // This copy lives in the coroutine frame and stays readable after the station is destroyed.
  // Members such as parts_ and flows_ may only be used after a wait once it has been checked.
  auto alive = alive_;
  parts_->motionSettings->cancelEditing();
  auto deactivating = awaitIgnoringFailure(parts_->detection->deactivate());
  co_await std::move(deactivating);
  if (!*alive) co_return false;
  auto disabling = awaitIgnoringFailure(flows_->disableContinuousRecording());
  co_await std::move(disabling);
  if (!*alive) co_return false;
  // The change arrives as a function, not as a task, because a QCoro task starts running as soon
  // as it is created. Calling it here keeps the camera untouched until detection and rolling
  // history have ended.
  auto changing = answeredTrue(change());
  const bool changed = co_await std::move(changing);
  if (!*alive) co_return false;
  auto reactivating = reactivateDetectionIfDesired();
  co_await std::move(reactivating);
  if (!*alive) co_return false;
  // Told last, once detection is back. An empty text keeps a failed change silent, and the caller
  // still gets false.
  if (!changed && !failureText.isEmpty()) emit transientMessage(failureText);
  co_return changed;
}

void CameraStationController::switchCamera() {
  // With a publisher, its remote control owns lens changes (it refreshes what viewers are offered).
  if (parts_->publisher) {
    startAction(parts_->publisher->remoteControl().switchCameraSafely(true));
    return;
  }
  const CameraCaptureState &state = parts_->capture->state();
  if (isDisposed() || state.phase != CameraCapturePhase::active || !state.supportsCameraSwitch) return;
  // The raw pointer is used only inside the change function, which changeLens calls right after an
  // alive check.
  CameraCaptureController *capture = parts_->capture.get();
  startAction(changeLens([capture] { return capture->switchCamera(); },
                         QStringLiteral("The camera lens could not be switched.")));
}

void CameraStationController::selectCamera(QString deviceId) {
  if (parts_->publisher) {
    startAction(parts_->publisher->remoteControl().selectCameraSafely(std::move(deviceId), true));
    return;
  }
  const CameraCaptureState &state = parts_->capture->state();
  if (isDisposed() || state.phase != CameraCapturePhase::active || !state.supportsCameraSelection) return;
  // The id has to be in the current device list. One that is missing, or is already selected, ends
  // here, so detection and rolling history are not stopped for nothing.
  const bool listed = std::any_of(state.cameraDevices.begin(), state.cameraDevices.end(),
                                  [&](const CameraInputDevice &device) { return device.deviceId == deviceId; });
  if (!listed || state.selectedCameraDeviceId == deviceId) return;
  CameraCaptureController *capture = parts_->capture.get();
  // The id is captured by copy because the work goes on after this call, and its parameter, are
  // gone.
  startAction(changeLens([capture, deviceId] { return capture->selectCameraDevice(deviceId); },
                         QStringLiteral("The selected camera could not be opened.")));
}

void CameraStationController::toggleTorch() {
  if (isDisposed()) return;
  // The lambda captures nothing on purpose: a coroutine lambda's captures die with the temporary
  // lambda object, while its parameters are copied into the coroutine frame. The guarded pointer
  // does the job of the alive flag here. The torch request itself starts while the arguments are
  // evaluated, asking for the opposite of the current setting.
  startAction([](QPointer<CameraStationController> station, QCoro::Task<bool> changing) -> QCoro::Task<> {
    auto answering = answeredTrue(std::move(changing));
    const bool changed = co_await std::move(answering);
    if (station && !changed) emit station->transientMessage(QStringLiteral("The camera light could not be changed."));
  }(this, parts_->capture->setTorchEnabled(!parts_->capture->state().torchEnabled)));
}

void CameraStationController::toggleMicrophone() {
  if (!isDisposed()) startAction(toggleMicrophoneWork());
}

// Asks the persistent notification for microphone access (or takes it back); a refusal stops Camera
// Mode for `reasonOnFailure` when one is given. False when refused.
QCoro::Task<bool> CameraStationController::updateBackgroundMicrophone(bool enabled,
                                                                      std::optional<QString> reasonOnFailure) {
  auto alive = alive_;
  auto updating = answeredTrue(parts_->background->updateMicrophoneEnabled(enabled));
  const bool updated = co_await std::move(updating);
  // Only a living station with a refusal and a given reason goes on to stop Camera Mode. For
  // example, a refused grant with no reason returns false and leaves the camera running, while a
  // refused revocation with a reason stops it.
  if (!*alive || updated || !reasonOnFailure) co_return updated;
  auto stopping = awaitIgnoringFailure(parts_->machine->stopCameraMode(*reasonOnFailure));
  co_await std::move(stopping);
  co_return false;
}

// The order keeps the notification's access at least as wide as the microphone's use: when turning
// on, access is granted before the microphone opens; when turning off, it is taken back after the
// microphone has closed. Detection and rolling history are down around the change.
QCoro::Task<> CameraStationController::toggleMicrophoneWork() {
  auto alive = alive_;
  const CameraCaptureState &before = parts_->capture->state();
  if (before.phase != CameraCapturePhase::active || !before.supportsMicrophoneToggle) co_return;
  // Decided once, before the first wait, so a state change during the waits cannot flip what the
  // person asked for.
  const bool wanted = !before.microphoneEnabled;

  auto deactivating = awaitIgnoringFailure(parts_->detection->deactivate());
  co_await std::move(deactivating);
  // Capture may have paused or stopped while detection was shutting down. Then there is no
  // microphone to change, and nothing to reactivate either.
  if (!*alive || parts_->capture->state().phase != CameraCapturePhase::active) co_return;
  // A source change ends rolling history.
  auto disabling = awaitIgnoringFailure(flows_->disableContinuousRecording());
  co_await std::move(disabling);
  if (!*alive) co_return;

  // Reads the phase at each call, so the check after the change sees the service as it is then,
  // not as it was before the waits.
  const auto serviceRunning = [this] {
    return parts_->background->state().phase == AndroidCameraBackgroundServicePhase::running;
  };
  // True when the grant is needed; a refused grant leaves the method below, so past that block it
  // also means the grant was given and may have to be rolled back.
  const bool serviceGranted = wanted && serviceRunning();
  if (serviceGranted) {
    auto granting = updateBackgroundMicrophone(true, std::nullopt);
    const bool granted = co_await std::move(granting);
    if (!*alive) co_return;
    if (!granted) {
      // The microphone has not been touched at this point, so restoring detection is enough to
      // return to the earlier state.
      auto reactivating = reactivateDetectionIfDesired();
      co_await std::move(reactivating);
      if (*alive) {
        emit transientMessage(
            QStringLiteral("The persistent Camera Mode notification could not add microphone access."));
      }
      co_return;
    }
  }

  // A failure is swallowed because the outcome is read from the capture state just below.
  auto changing = awaitIgnoringFailure(parts_->capture->setMicrophoneEnabled(wanted));
  co_await std::move(changing);
  if (!*alive) co_return;

  const CameraCaptureState &after = parts_->capture->state();
  // The setting must match and capture must still be active; a microphone flag left over from a
  // camera that has meanwhile paused does not count as a change.
  const bool changed = after.phase == CameraCapturePhase::active && after.microphoneEnabled == wanted;
  // Four outcomes: turned on, keep the grant; turning on failed after a grant, roll it back;
  // turned off with the service running, revoke; turning off failed, leave access alone because
  // the microphone may still be on.
  if ((changed && !wanted && serviceRunning()) || (!changed && serviceGranted)) {
    // The notification follows the microphone: access revoked, or the grant rolled back.
    auto revoking = updateBackgroundMicrophone(false, changed ? station_reason::kBackgroundMicrophoneUpdateFailed
                                                              : station_reason::kBackgroundMicrophoneRollbackFailed);
    const bool revoked = co_await std::move(revoking);
    // Both reasons passed above are set, so a refused revocation has already stopped Camera Mode
    // and detection must not be started again.
    if (!*alive || !revoked) co_return;
  }
  // Reached whether the change worked or not, since detection was stopped for it in both cases.
  auto reactivating = reactivateDetectionIfDesired();
  co_await std::move(reactivating);
  if (*alive && !changed) emit transientMessage(QStringLiteral("The microphone could not be changed."));
}

// Changes only what the screen shows; neither capture nor detection is asked to do anything.
void CameraStationController::togglePreview() {
  previewVisible_ = !previewVisible_;
  notifyChanged();
}

void CameraStationController::setMotionEnabled(bool enabled) {
  if (!isDisposed()) startAction(setMotionEnabledWork(enabled));
}

QCoro::Task<> CameraStationController::setMotionEnabledWork(bool enabled) {
  if (enabled) {
    // Motion cannot be switched on until the current lens has a confirmed profile. The switch then
    // stays as it was, without a message.
    if (!confirmedProfileFor(activeMotionLens())) co_return;
    auto enabling = awaitIgnoringFailure(parts_->motion->setEnabled(true));
    co_await std::move(enabling);
    co_return;
  }
  // Everything that depends on motion events goes off with it.
  auto motionOff = awaitIgnoringFailure(parts_->motion->setEnabled(false));
  // Both tasks are created before either is awaited, so clips begin to go off without waiting for
  // motion to finish.
  auto clipsOff = awaitIgnoringFailure(parts_->motionClips->setEnabled(false));
  co_await std::move(motionOff);
  co_await std::move(clipsOff);
  // Alerts go last, and only when this station has them and they are on.
  if (parts_ && parts_->motionAlerts && parts_->motionAlerts->state().enabled) {
    auto alertsOff = awaitIgnoringFailure(parts_->motionAlerts->setEnabled(false));
    co_await std::move(alertsOff);
  }
}

void CameraStationController::setMotionAlertsEnabled(bool enabled) {
  if (!isDisposed() && parts_->motionAlerts) startAction(parts_->motionAlerts->setEnabled(enabled));
}

// Switching off takes effect without a question; switching on goes through the dialog first.
void CameraStationController::setClipSharingEnabled(bool enabled) {
  if (isDisposed() || !parts_->clipSharing) return;
  if (!enabled) {
    startAction(parts_->clipSharing->setEnabled(false));
    return;
  }
  startAction(confirmAndShareClips());
}

QCoro::Task<> CameraStationController::confirmAndShareClips() {
  auto alive = alive_;
  // With no dialog to ask in, sharing stays off: it is never enabled without an answer.
  if (!dialogs_.shareClips) co_return;
  auto asking = confirmInDialog(dialogs_.shareClips());
  const bool confirmed = co_await std::move(asking);
  if (!*alive || isDisposed() || !parts_->clipSharing) co_return;
  // The switch moved when it was pressed; a declined question changes no state that would draw it again,
  // so the screen is drawn again to show sharing off. (What made sharing unavailable while the dialog was
  // open, below, drew the screen when it changed.)
  if (!confirmed) {
    notifyChanged();
    co_return;
  }
  // What may have changed while the dialog was open decides.
  refreshClipSharingEligibility();
  // The eligibility was set again just above from capture, motion, alerts and clips, so this
  // judges the present situation and not the one in which the question was asked.
  if (!parts_->clipSharing->state().canEnable()) co_return;
  // Not wrapped here: a failure travels up to startAction, which swallows it.
  auto enabling = parts_->clipSharing->setEnabled(true);
  co_await std::move(enabling);
}

// Runs the same initialization that the constructor starts, so a retry needs no path of its own.
void CameraStationController::retryClipSharing() {
  if (!isDisposed() && parts_->clipSharing) startAction(parts_->clipSharing->initialize());
}

void CameraStationController::recoverConfirmedClipUploads() {
  if (!isDisposed() && parts_->clipSharing) startAction(parts_->clipSharing->recoverConfirmedPendingUploads());
}

void CameraStationController::repairClipSharingJournal() {
  if (!isDisposed() && parts_->clipSharing) startAction(confirmAndRepairClipSharingJournal());
}

// As with sharing, a missing dialog or a declined answer changes nothing. The station and its
// sharing part are checked again afterwards, because either may have been closed while the
// question was open.
QCoro::Task<> CameraStationController::confirmAndRepairClipSharingJournal() {
  auto alive = alive_;
  if (!dialogs_.repairUploadJournal) co_return;
  auto asking = confirmInDialog(dialogs_.repairUploadJournal());
  const bool confirmed = co_await std::move(asking);
  if (!*alive || !confirmed || isDisposed() || !parts_->clipSharing) co_return;
  auto repairing = parts_->clipSharing->repairUploadJournal();
  co_await std::move(repairing);
}

void CameraStationController::retryMotionAlerts() {
  if (!isDisposed() && parts_->motionAlerts) startAction(parts_->motionAlerts->initialize());
}

void CameraStationController::retryMotion() {
  if (!isDisposed()) startAction(parts_->motion->retry());
}

void CameraStationController::setSoundEnabled(bool enabled) {
  if (!isDisposed()) startAction(parts_->sound->setEnabled(enabled));
}

void CameraStationController::setSoundSensitivity(CameraSoundSensitivity sensitivity) {
  if (!isDisposed()) startAction(parts_->sound->setSensitivity(sensitivity));
}

void CameraStationController::retrySound() {
  if (!isDisposed()) startAction(parts_->sound->retry());
}

QCoro::Task<> CameraStationController::handleConfirmedMotionProfile(MotionDetectionProfile profile) {
  if (isDisposed() || parts_->capture->state().phase != CameraCapturePhase::active) co_return;
  const MotionDetectionLens lens = activeMotionLens();
  // The confirmed profile has to belong to the lens in use and still be the current one. For
  // example, with the front camera active, a profile confirmed for the environment lens is left
  // for the next lens change.
  if (lens != parts_->motionSettings->state().selectedLens || confirmedProfileFor(lens) != profile) co_return;
  // Applied again, even when it equals the one the engine already has.
  parts_->detection->forgetAppliedProfile();
  // Unlike reactivateDetectionIfDesired, this lets a failure through, so whoever awaits the
  // applier learns that the profile did not take effect.
  auto activating = parts_->detection->activate();
  co_await std::move(activating);
}

// The returned function may outlive the station. The guarded pointer turns a late call into a
// finished task that does nothing.
std::function<QCoro::Task<>(MotionDetectionProfile)> CameraStationController::motionProfileApplier() {
  return [station = QPointer<CameraStationController>(this)](MotionDetectionProfile profile) {
    return station ? station->handleConfirmedMotionProfile(std::move(profile)) : stationActionDone();
  };
}

void CameraStationController::setRemoteCameraControlsAllowed(bool allowed) {
  if (parts_->publisher && !isDisposed()) parts_->publisher->remoteControl().setRemoteCameraControlsAllowed(allowed);
}

void CameraStationController::retryPublisher() {
  if (parts_->publisher && !isDisposed()) startAction(parts_->publisher->retryPublisher());
}

// A second press while the dialog is open, or after a confirmed stop, is ignored. Without a stop
// dialog the request does nothing.
void CameraStationController::requestStop() {
  if (stopConfirmed_ || stopDialogOpen_ || !dialogs_.stop) return;
  startAction(confirmAndStop());
}

QCoro::Task<> CameraStationController::confirmAndStop() {
  auto alive = alive_;
  // Set before the dialog is created, so requestStop already turns away a repeated press while the
  // question is open.
  stopDialogOpen_ = true;
  auto asking = confirmInDialog(dialogs_.stop());
  const bool confirmed = co_await std::move(asking);
  if (!*alive) co_return;
  // Cleared for either answer, so a declined stop can be asked for again.
  stopDialogOpen_ = false;
  if (!confirmed) co_return;
  auto stopping = stopAndConfirm();
  co_await std::move(stopping);
  // The page closes only once capture has released; otherwise it stays with the stopped state.
  if (*alive && stopConfirmed_) emit closeRequested();
}

// The stop call's own failure is swallowed; what counts is the phase capture reports afterwards.
// In any phase other than stopped or error, stopConfirmed_ stays false and confirmAndStop does not
// ask for the page to close.
QCoro::Task<> CameraStationController::stopAndConfirm() {
  auto alive = alive_;
  if (isDisposed() || stopConfirmed_) co_return;
  auto stopping = awaitIgnoringFailure(parts_->machine->stopCameraMode(station_reason::kCameraModeStopped));
  co_await std::move(stopping);
  if (!*alive) co_return;
  const CameraCapturePhase phase = parts_->capture->state().phase;
  // The page closes only once the hardware is released (or capture failed closed).
  if (phase == CameraCapturePhase::stopped || phase == CameraCapturePhase::error) {
    // Once set, later calls to this method and to requestStop return at once.
    stopConfirmed_ = true;
    notifyChanged();
  }
}

}  // namespace qf
