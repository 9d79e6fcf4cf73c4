// The station's longer flows: the recording mode chain (event clips and rolling history take turns
// on the one native recorder), background mode, pairing a viewer and enrolling in a Space.
#include "presentation/camera_station/camera_station_controller.h"

#include "media/capture/camera_capture_controller.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/station/camera_station_intents.h"
#include "media/station/camera_station_publisher.h"
#include "media/wake/camera_background_service.h"

namespace qf {

namespace {

QCoro::Task<> stationFlowDone() { co_return; }

QCoro::Task<> awaitFlowIgnoringFailure(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // The publisher reports its own failure in its state.
  }
}

void startFlowDetached(QCoro::Task<> task) {
  SharedOperation<>::start([&task]() { return awaitFlowIgnoringFailure(std::move(task)); });
}

QCoro::Task<> awaitFlowQuietly(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Reported by the controller's own state.
  }
}

// The capture source rolling history was consented for: lens, device and stream.
struct CaptureSource {
  std::optional<QString> deviceId;
  bool front = false;
  MediaStreamPtr stream;
  bool operator==(const CaptureSource &) const = default;
};

CaptureSource captureSourceOf(const CameraCaptureController &capture) {
  return CaptureSource{capture.state().selectedCameraDeviceId, capture.state().isFrontCamera, capture.localStream()};
}

}  // namespace

void CameraStationController::setRecordingModeChangeInProgress(bool inProgress) {
  if (recordingModeChangeInProgress_ == inProgress) return;
  recordingModeChangeInProgress_ = inProgress;
  notifyChanged();
}

QCoro::Task<> CameraStationController::runRecordingModeStep(QPointer<CameraStationController> self,
                                                            std::function<QCoro::Task<>()> step) {
  if (!self || self->isDisposed()) co_return;
  self->setRecordingModeChangeInProgress(true);
  std::exception_ptr failure;
  try {
    auto running = step();
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->setRecordingModeChangeInProgress(false);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> CameraStationController::queueRecordingModeChange(std::function<QCoro::Task<>()> step) {
  QPointer<CameraStationController> self(this);
  // The queue keeps each step's failure for its own caller; later steps run regardless.
  return recordingModeChanges_.run(
      [self, step = std::move(step)]() mutable { return runRecordingModeStep(self, std::move(step)); });
}

QCoro::Task<> CameraStationController::setMotionClipsEnabled(bool enabled) {
  QPointer<CameraStationController> self(this);
  return awaitFlowQuietly(queueRecordingModeChange([self, enabled]() -> QCoro::Task<> {
    if (!self) return stationFlowDone();
    return [](QPointer<CameraStationController> station, bool on) -> QCoro::Task<> {
      if (on) {
        // The native recorder cannot run both.
        auto disabling = station->disableContinuousRecording();
        co_await std::move(disabling);
      }
      if (!station || station->isDisposed()) co_return;
      auto changing = station->motionClips_->setEnabled(on);
      co_await std::move(changing);
    }(self, enabled);
  }));
}

QCoro::Task<> CameraStationController::retryMotionClips() {
  QPointer<CameraStationController> self(this);
  return awaitFlowQuietly(queueRecordingModeChange([self]() -> QCoro::Task<> {
    if (!self || self->isDisposed() || !self->machine_->desiredDetectionActive() ||
        self->capture_->state().phase != CameraCapturePhase::active || self->continuousRecording_->state().enabled) {
      return stationFlowDone();
    }
    return self->motionClips_->retry();
  }));
}

QCoro::Task<> CameraStationController::retryContinuousRecording() {
  QPointer<CameraStationController> self(this);
  return awaitFlowQuietly(queueRecordingModeChange([self]() -> QCoro::Task<> {
    if (!self || self->isDisposed() || !self->machine_->desiredDetectionActive() ||
        self->capture_->state().phase != CameraCapturePhase::active || self->motionClips_->state().enabled) {
      return stationFlowDone();
    }
    return self->continuousRecording_->retry();
  }));
}

QCoro::Task<> CameraStationController::setContinuousRecordingEnabled(bool enabled) {
  auto alive = alive_;
  if (isDisposed()) co_return;
  if (!enabled) {
    auto disabling = awaitFlowQuietly(disableContinuousRecording());
    co_await std::move(disabling);
    co_return;
  }
  const CameraContinuousRecordingState &recording = continuousRecording_->state();
  if (!recording.available || recording.enabled || capture_->state().phase != CameraCapturePhase::active ||
      recordingModeChangeInProgress_ || !rollingWindowDialog_) {
    co_return;
  }
  const CaptureSource source = captureSourceOf(*capture_);
  setRecordingModeChangeInProgress(true);
  std::optional<CameraContinuousRecordingWindow> window;
  try {
    auto asking = rollingWindowDialog_(recording.window);
    window = co_await std::move(asking);
  } catch (...) {
    window.reset();
  }
  if (!*alive) co_return;
  setRecordingModeChangeInProgress(false);
  if (!window || isDisposed()) co_return;

  QPointer<CameraStationController> self(this);
  const CameraContinuousRecordingWindow chosen = *window;
  auto queued = queueRecordingModeChange([self, source, chosen]() -> QCoro::Task<> {
    return [](QPointer<CameraStationController> station, CaptureSource consented,
              CameraContinuousRecordingWindow window) -> QCoro::Task<> {
      const auto stillSame = [&] {
        return station && !station->isDisposed() && station->capture_->state().phase == CameraCapturePhase::active &&
               captureSourceOf(*station->capture_) == consented;
      };
      // A lens, device or stream replaced meanwhile cancels the enabling silently.
      if (!stillSame() || !station->machine_->desiredDetectionActive()) co_return;
      auto clipsOff = station->motionClips_->setEnabled(false);
      co_await std::move(clipsOff);
      if (!stillSame()) co_return;
      station->continuousRecording_->setWindow(window);
      auto enabling = station->continuousRecording_->setEnabled(true);
      co_await std::move(enabling);
    }(self, source, chosen);
  });
  auto running = awaitFlowQuietly(std::move(queued));
  co_await std::move(running);
}

QCoro::Task<> CameraStationController::setBackgroundModeEnabled(bool enabled) {
  if (isDisposed() || background_->state().phase == AndroidCameraBackgroundServicePhase::unsupported) {
    return stationFlowDone();
  }
  if (backgroundModeOperation_ && !backgroundModeOperation_->isSettled()) {
    return awaitFlowQuietly(backgroundModeOperation_->result());
  }
  QPointer<CameraStationController> self(this);
  auto operation = SharedOperation<>::start([this, enabled]() { return applyBackgroundModeEnabled(enabled); },
                                            [self](bool) {
                                              if (self) self->machine_->setBackgroundModeOperation(std::nullopt);
                                            });
  backgroundModeOperation_ = operation;
  if (!operation.isSettled()) machine_->setBackgroundModeOperation(operation);
  return awaitFlowQuietly(operation.result());
}

QCoro::Task<> CameraStationController::applyBackgroundModeEnabled(bool enabled) {
  auto alive = alive_;
  if (!enabled) {
    machine_->setBackgroundPreference(false);
    auto stopping = background_->stop();
    co_await std::move(stopping);
    co_return;
  }
  const auto allowed = [this] {
    return !isDisposed() && !machine_->isStopRequested() && !machine_->isPrivacyPauseRequested() &&
           capture_->state().phase == CameraCapturePhase::active;
  };
  if (!allowed()) co_return;
  auto starting = background_->start(capture_->state().microphoneEnabled);
  const bool started = co_await std::move(starting);
  if (!*alive) co_return;
  if (allowed()) {
    machine_->setBackgroundPreference(started);
    if (!started) {
      const bool permission =
          background_->state().failureReason.value_or(QString()).contains(QStringLiteral("notification-permission"));
      emit transientMessage(
          permission ? QStringLiteral("Allow Quillfence notifications, then enable background Camera Mode again.")
                     : QStringLiteral("Android could not protect Camera Mode with its persistent notification."));
    }
    co_return;
  }
  // The station changed while the service started: undo it.
  if (started) {
    auto stopping = background_->stop();
    co_await std::move(stopping);
  }
  if (*alive) machine_->setBackgroundPreference(false);
}

QCoro::Task<> CameraStationController::pairViewer() {
  auto alive = alive_;
  if (pairingFlowOpen_ || !services_.pairViewer || isDisposed()) co_return;
  pairingFlowOpen_ = true;
  notifyChanged();
  std::optional<PairCredential> credential;
  try {
    auto pairing = services_.pairViewer();
    credential = co_await std::move(pairing);
  } catch (...) {
    // Errors after the pairing page are not shown; the flag is cleared below.
  }
  if (!*alive) co_return;
  if (credential && credential->role() == PairingRole::camera && credential->purpose() == PairingPurpose::legacyLive) {
    pairedCredential_ = std::move(credential);
    if (publisher_ && capture_->state().phase == CameraCapturePhase::active && machine_->desiredPublisherActive()) {
      startFlowDetached(publisher_->startPublisher(*pairedCredential_));
    }
  }
  pairingFlowOpen_ = false;
  notifyChanged();
}

QCoro::Task<bool> CameraStationController::refreshEnrollmentAvailability() {
  auto alive = alive_;
  if (!services_.hasCameraEnrollment) co_return false;
  bool enrolled = false;
  try {
    auto reading = services_.hasCameraEnrollment();
    enrolled = co_await std::move(reading);
  } catch (...) {
    if (*alive && !isDisposed()) {
      enrollmentAvailability_ = CameraEnrollmentAvailability::unavailable;
      notifyChanged();
    }
    co_return false;
  }
  if (*alive && !isDisposed()) {
    enrollmentAvailability_ =
        enrolled ? CameraEnrollmentAvailability::enrolled : CameraEnrollmentAvailability::available;
    notifyChanged();
  }
  co_return !enrolled;
}

QCoro::Task<> CameraStationController::enrollInSpace() {
  auto alive = alive_;
  if (pairingFlowOpen_ || !services_.enrollInSpace || isDisposed()) co_return;
  auto refreshing = refreshEnrollmentAvailability();
  const bool possible = co_await std::move(refreshing);
  if (!*alive) co_return;
  if (!possible) {
    if (enrollmentAvailability_ == CameraEnrollmentAvailability::enrolled) {
      emit transientMessage(
          QStringLiteral("This camera is already enrolled. Refresh the owner Space instead of enrolling it again."));
    } else {
      emit transientMessage(
          QStringLiteral("The protected camera enrollment could not be read. Enrollment stays "
                         "disabled to prevent a duplicate camera."));
    }
    co_return;
  }
  if (!cameraNameDialog_) co_return;
  auto asking = cameraNameDialog_();
  const std::optional<QString> name = co_await std::move(asking);
  if (!*alive || !name) co_return;

  pairingFlowOpen_ = true;
  notifyChanged();
  bool enrolled = false;
  bool failed = false;
  try {
    auto enrolling = services_.enrollInSpace(*name);
    enrolled = co_await std::move(enrolling);
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) emit transientMessage(QStringLiteral("Protected camera enrollment could not be opened. Try again."));
  if (enrolled) enrollmentAvailability_ = CameraEnrollmentAvailability::enrolled;
  pairingFlowOpen_ = false;
  notifyChanged();
}

}  // namespace qf
