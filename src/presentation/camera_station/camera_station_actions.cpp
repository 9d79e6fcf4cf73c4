// What the station does when the user acts: each action re-checks that the station is still open
// after every wait (through the shared alive flag, since the station may be gone by then) and turns
// a failure into its fixed transient message.
#include "presentation/camera_station/camera_station_controller.h"

#include "media/capture/camera_capture_controller.h"
#include "media/motion/camera_motion_detection_controller.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/sound/camera_sound_detection_controller.h"
#include "media/station/camera_station_detection.h"
#include "media/station/camera_station_intents.h"
#include "media/station/camera_station_publisher.h"
#include "media/wake/camera_background_service.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

namespace qf {

namespace {

QCoro::Task<> stationActionDone() { co_return; }

QCoro::Task<> awaitIgnoringFailure(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // The controller reports its own failure in its state.
  }
}

QCoro::Task<bool> succeeded(QCoro::Task<> task) {
  try {
    co_await std::move(task);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<bool> answeredTrue(QCoro::Task<bool> task) {
  try {
    const bool answer = co_await std::move(task);
    co_return answer;
  } catch (...) {
    co_return false;
  }
}

bool capturePausedForPrivacyOrLifecycle(const CameraCaptureState &state) {
  return state.phase == CameraCapturePhase::paused && state.pauseReason.has_value();
}

}  // namespace

QCoro::Task<> CameraStationController::togglePrivacy() {
  if (isDisposed()) return stationActionDone();
  return awaitIgnoringFailure(machine_->togglePrivacy(!capturePausedForPrivacyOrLifecycle(capture_->state())));
}

QCoro::Task<> CameraStationController::retryCamera() {
  if (isDisposed()) return stationActionDone();
  return awaitIgnoringFailure(machine_->retryCamera());
}

QCoro::Task<> CameraStationController::reactivateDetectionIfDesired() {
  if (isDisposed() || capture_->state().phase != CameraCapturePhase::active || !machine_->desiredDetectionActive()) {
    co_return;
  }
  auto activating = awaitIgnoringFailure(detection_->activate());
  co_await std::move(activating);
}

QCoro::Task<> CameraStationController::disableContinuousRecording() {
  auto alive = alive_;
  auto disabling = continuousRecording_->setEnabled(false);
  co_await std::move(disabling);
  // The binding belongs to one rolling-history run; a new run loads it again.
  if (*alive && !continuousRecording_->state().enabled) continuousBindingLoad_.reset();
}

QCoro::Task<bool> CameraStationController::switchCameraSafely(bool reportFailure) {
  auto alive = alive_;
  const CameraCaptureState &state = capture_->state();
  if (isDisposed() || state.phase != CameraCapturePhase::active || !state.supportsCameraSwitch) co_return false;
  motionSettings_->cancelEditing();
  auto deactivating = awaitIgnoringFailure(detection_->deactivate());
  co_await std::move(deactivating);
  if (!*alive) co_return false;
  auto disabling = awaitIgnoringFailure(disableContinuousRecording());
  co_await std::move(disabling);
  if (!*alive) co_return false;
  auto switching = answeredTrue(capture_->switchCamera());
  const bool switched = co_await std::move(switching);
  if (!*alive) co_return false;
  auto reactivating = reactivateDetectionIfDesired();
  co_await std::move(reactivating);
  if (!*alive) co_return false;
  if (!switched && reportFailure) emit transientMessage(QStringLiteral("The camera lens could not be switched."));
  co_return switched;
}

QCoro::Task<bool> CameraStationController::selectCameraSafely(QString deviceId, bool reportFailure) {
  auto alive = alive_;
  const CameraCaptureState &state = capture_->state();
  if (isDisposed() || state.phase != CameraCapturePhase::active || !state.supportsCameraSelection) co_return false;
  const bool listed = std::any_of(state.cameraDevices.begin(), state.cameraDevices.end(),
                                  [&](const CameraInputDevice &device) { return device.deviceId == deviceId; });
  if (!listed) co_return false;
  if (state.selectedCameraDeviceId == deviceId) co_return true;
  motionSettings_->cancelEditing();
  auto deactivating = awaitIgnoringFailure(detection_->deactivate());
  co_await std::move(deactivating);
  if (!*alive) co_return false;
  auto disabling = awaitIgnoringFailure(disableContinuousRecording());
  co_await std::move(disabling);
  if (!*alive) co_return false;
  auto selecting = answeredTrue(capture_->selectCameraDevice(deviceId));
  const bool selected = co_await std::move(selecting);
  if (!*alive) co_return false;
  auto reactivating = reactivateDetectionIfDesired();
  co_await std::move(reactivating);
  if (!*alive) co_return false;
  if (!selected && reportFailure) emit transientMessage(QStringLiteral("The selected camera could not be opened."));
  co_return selected;
}

QCoro::Task<> CameraStationController::switchCamera() {
  // With a publisher, its remote control owns lens changes (it refreshes what viewers are offered).
  auto switching = publisher_ ? publisher_->remoteControl().switchCameraSafely(true) : switchCameraSafely(true);
  co_await std::move(switching);
}

QCoro::Task<> CameraStationController::selectCamera(QString deviceId) {
  auto selecting = publisher_ ? publisher_->remoteControl().selectCameraSafely(std::move(deviceId), true)
                              : selectCameraSafely(std::move(deviceId), true);
  co_await std::move(selecting);
}

QCoro::Task<> CameraStationController::toggleTorch() {
  auto alive = alive_;
  if (isDisposed()) co_return;
  auto changing = answeredTrue(capture_->setTorchEnabled(!capture_->state().torchEnabled));
  const bool changed = co_await std::move(changing);
  if (*alive && !changed) emit transientMessage(QStringLiteral("The camera light could not be changed."));
}

QCoro::Task<> CameraStationController::toggleMicrophone() {
  auto alive = alive_;
  if (isDisposed()) co_return;
  const CameraCaptureState &before = capture_->state();
  if (before.phase != CameraCapturePhase::active || !before.supportsMicrophoneToggle) co_return;
  const bool wanted = !before.microphoneEnabled;

  auto deactivating = awaitIgnoringFailure(detection_->deactivate());
  co_await std::move(deactivating);
  if (!*alive || capture_->state().phase != CameraCapturePhase::active) co_return;
  // A source change ends rolling history.
  auto disabling = awaitIgnoringFailure(disableContinuousRecording());
  co_await std::move(disabling);
  if (!*alive) co_return;

  const auto serviceRunning = [this] {
    return background_->state().phase == AndroidCameraBackgroundServicePhase::running;
  };
  bool serviceGranted = false;
  if (wanted && serviceRunning()) {
    auto granting = answeredTrue(background_->updateMicrophoneEnabled(true));
    const bool granted = co_await std::move(granting);
    if (!*alive) co_return;
    if (!granted) {
      auto reactivating = reactivateDetectionIfDesired();
      co_await std::move(reactivating);
      if (*alive) {
        emit transientMessage(
            QStringLiteral("The persistent Camera Mode notification could not add microphone access."));
      }
      co_return;
    }
    serviceGranted = true;
  }

  auto changing = succeeded(capture_->setMicrophoneEnabled(wanted));
  co_await std::move(changing);
  if (!*alive) co_return;

  const CameraCaptureState &after = capture_->state();
  if (after.phase == CameraCapturePhase::active && after.microphoneEnabled == wanted) {
    if (!wanted && serviceRunning()) {
      auto revoking = answeredTrue(background_->updateMicrophoneEnabled(false));
      const bool revoked = co_await std::move(revoking);
      if (!*alive) co_return;
      if (!revoked) {
        auto stopping =
            awaitIgnoringFailure(machine_->stopCameraMode(station_reason::kBackgroundMicrophoneUpdateFailed));
        co_await std::move(stopping);
        co_return;
      }
    }
    auto reactivating = reactivateDetectionIfDesired();
    co_await std::move(reactivating);
    co_return;
  }
  if (serviceGranted) {
    auto rollingBack = answeredTrue(background_->updateMicrophoneEnabled(false));
    const bool rolledBack = co_await std::move(rollingBack);
    if (!*alive) co_return;
    if (!rolledBack) {
      auto stopping =
          awaitIgnoringFailure(machine_->stopCameraMode(station_reason::kBackgroundMicrophoneRollbackFailed));
      co_await std::move(stopping);
      co_return;
    }
  }
  auto reactivating = reactivateDetectionIfDesired();
  co_await std::move(reactivating);
  if (*alive) emit transientMessage(QStringLiteral("The microphone could not be changed."));
}

void CameraStationController::togglePreview() {
  previewVisible_ = !previewVisible_;
  notifyChanged();
}

QCoro::Task<> CameraStationController::setMotionEnabled(bool enabled) {
  if (isDisposed()) co_return;
  if (enabled) {
    if (!confirmedProfileFor(activeMotionLens())) co_return;
    auto enabling = awaitIgnoringFailure(motion_->setEnabled(true));
    co_await std::move(enabling);
    co_return;
  }
  // Everything that depends on motion events goes off with it.
  auto motionOff = awaitIgnoringFailure(motion_->setEnabled(false));
  auto clipsOff = awaitIgnoringFailure(motionClips_->setEnabled(false));
  co_await std::move(motionOff);
  co_await std::move(clipsOff);
}

QCoro::Task<> CameraStationController::retryMotion() {
  if (isDisposed()) return stationActionDone();
  return awaitIgnoringFailure(motion_->retry());
}

QCoro::Task<> CameraStationController::setSoundEnabled(bool enabled) {
  if (isDisposed()) return stationActionDone();
  return awaitIgnoringFailure(sound_->setEnabled(enabled));
}

QCoro::Task<> CameraStationController::setSoundSensitivity(CameraSoundSensitivity sensitivity) {
  if (isDisposed()) return stationActionDone();
  return awaitIgnoringFailure(sound_->setSensitivity(sensitivity));
}

QCoro::Task<> CameraStationController::retrySound() {
  if (isDisposed()) return stationActionDone();
  return awaitIgnoringFailure(sound_->retry());
}

QCoro::Task<> CameraStationController::handleConfirmedMotionProfile(MotionDetectionProfile profile) {
  if (isDisposed() || capture_->state().phase != CameraCapturePhase::active) co_return;
  const MotionDetectionLens lens = activeMotionLens();
  if (lens != motionSettings_->state().selectedLens || confirmedProfileFor(lens) != profile) co_return;
  // Applied again, even when it equals the one the engine already has.
  detection_->forgetAppliedProfile();
  auto activating = detection_->activate();
  co_await std::move(activating);
}

void CameraStationController::setRemoteCameraControlsAllowed(bool allowed) {
  if (publisher_ && !isDisposed()) publisher_->remoteControl().setRemoteCameraControlsAllowed(allowed);
}

QCoro::Task<> CameraStationController::retryPublisher() {
  if (!publisher_ || isDisposed()) return stationActionDone();
  return awaitIgnoringFailure(publisher_->retryPublisher());
}

QCoro::Task<> CameraStationController::stopAndConfirm() {
  auto alive = alive_;
  if (isDisposed() || stopConfirmed_) co_return;
  auto stopping = awaitIgnoringFailure(machine_->stopCameraMode(station_reason::kCameraModeStopped));
  co_await std::move(stopping);
  if (!*alive) co_return;
  const CameraCapturePhase phase = capture_->state().phase;
  // The page closes only once the hardware is released (or capture failed closed).
  if (phase == CameraCapturePhase::stopped || phase == CameraCapturePhase::error) {
    stopConfirmed_ = true;
    notifyChanged();
  }
}

}  // namespace qf
