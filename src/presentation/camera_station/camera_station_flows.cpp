// The station's longer flows: the recording mode chain (event clips and rolling history take turns
// on the one native recorder), background mode, pairing a viewer and enrolling in a Space.
#include "presentation/camera_station/camera_station_flows.h"

#include "media/capture/camera_capture_controller.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/station/camera_station_intents.h"
#include "media/station/camera_station_publisher.h"
#include "media/wake/camera_background_service.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_parts.h"

namespace qf {

namespace {

// An already finished task, for the plain functions and lambdas below that must return a task even
// when they decide to do nothing.
QCoro::Task<> stationFlowDone() { co_return; }

// Takes the task by value, so this coroutine's frame owns it until it finishes. Every exception
// ends here, which makes the result fit for callers that have nobody to report to.
QCoro::Task<> awaitFlowQuietly(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Reported by the controller's own state.
  }
}

// The lambda only borrows the parameter, so it must be called before this function returns. It
// moves the task into the frame of awaitFlowQuietly, which keeps it from then on.
void startFlowDetached(QCoro::Task<> task) {
  SharedOperation<>::start([&task]() { return awaitFlowQuietly(std::move(task)); });
}

// The capture source rolling history was consented for: lens, device and stream.
struct CaptureSource {
  // All three fields take part in the defaulted comparison, so a replaced stream counts as a
  // different source even when the device and the lens stay the same.
  std::optional<QString> deviceId;
  bool front = false;
  MediaStreamPtr stream;
  bool operator==(const CaptureSource &) const = default;
};

CaptureSource captureSourceOf(const CameraCaptureController &capture) {
  return CaptureSource{capture.state().selectedCameraDeviceId, capture.state().isFrontCamera, capture.localStream()};
}

}  // namespace

// Availability starts as checking only when the enrollment can be both read and created. Otherwise
// it keeps its initial value and begin() does nothing.
CameraStationFlows::CameraStationFlows(CameraStationController *station) : QObject(station), station_(station) {
  const CameraStationServices &services = station_->parts().services;
  if (services.hasCameraEnrollment && services.enrollInSpace) {
    enrollmentAvailability_ = CameraEnrollmentAvailability::checking;
  }
}

// Coroutines copy alive_ before their first await and test the copy after each one that is
// followed by member access. The copy shares this flag, so they learn of the destruction without
// touching the destroyed object.
CameraStationFlows::~CameraStationFlows() { *alive_ = false; }

void CameraStationFlows::begin() {
  if (enrollmentAvailability_ != CameraEnrollmentAvailability::checking) return;
  auto refreshing = refreshEnrollmentAvailability();
  // The boolean answer is not needed here: the read stores its result in enrollmentAvailability_
  // and notifies the station itself.
  SharedOperation<bool>::start([&refreshing]() { return std::move(refreshing); });
}

bool CameraStationFlows::canPairViewer() const { return static_cast<bool>(station_->parts().services.pairViewer); }

bool CameraStationFlows::backgroundModeEnabled() const { return station_->parts().machine->backgroundModePreferred(); }

// ---------------------------------------------------------------------------------------------
// The recording mode chain

void CameraStationFlows::setRecordingModeChangeInProgress(bool inProgress) {
  // An unchanged value returns early, so listeners are notified only on a real transition.
  if (recordingModeChangeInProgress_ == inProgress) return;
  recordingModeChangeInProgress_ = inProgress;
  station_->notifyChanged();
}

// Runs one queued step with the progress flag raised. It works from a QPointer instead of this,
// because the flows object may be gone by the time the step gets its turn or finishes. A step
// whose station was disposed while it waited ends without running.
QCoro::Task<> CameraStationFlows::runRecordingModeStep(QPointer<CameraStationFlows> self,
                                                       std::function<QCoro::Task<>()> step) {
  if (!self || self->station_->isDisposed()) co_return;
  self->setRecordingModeChangeInProgress(true);
  std::exception_ptr failure;
  try {
    // step stays in this frame until the await ends, so whatever its closure holds outlives the
    // task it returned.
    auto running = step();
    co_await std::move(running);
  } catch (...) {
    // The failure is held back so that the flag is lowered on both paths, then rethrown for the
    // caller that queued the step.
    failure = std::current_exception();
  }
  if (self) self->setRecordingModeChangeInProgress(false);
  if (failure) std::rethrow_exception(failure);
}

// Not a coroutine itself: the pointer is taken and the step queued during the call. The lambda is
// mutable because it moves the step out, so it can serve for one run only.
QCoro::Task<> CameraStationFlows::queueRecordingModeChange(std::function<QCoro::Task<>()> step) {
  QPointer<CameraStationFlows> self(this);
  // The queue keeps each step's failure for its own caller; later steps run regardless.
  return recordingModeChanges_.run(
      [self, step = std::move(step)]() mutable { return runRecordingModeStep(self, std::move(step)); });
}

// Does not enter the queue itself, so setMotionClipsEnabled can await it from inside a queued
// step. setContinuousRecordingEnabled calls it directly.
QCoro::Task<> CameraStationFlows::disableContinuousRecording() {
  auto alive = alive_;
  auto disabling = station_->parts().continuousRecording->setEnabled(false);
  // The state is read again after the await: if rolling history still reports enabled, its binding
  // stays in use and must not be forgotten.
  co_await std::move(disabling);
  // The binding belongs to one rolling-history run; a new run loads it again.
  if (*alive && !station_->parts().continuousRecording->state().enabled) station_->parts().forgetContinuousBinding();
}

// Turning clips on first switches rolling history off, within the same queued step, so no other
// mode change can come between the two. Turning clips off leaves rolling history alone.
void CameraStationFlows::setMotionClipsEnabled(bool enabled) {
  QPointer<CameraStationFlows> self(this);
  startFlowDetached(queueRecordingModeChange([self, enabled]() -> QCoro::Task<> {
    if (!self) return stationFlowDone();
    // The captures are passed as arguments to a lambda without captures. Coroutine parameters are
    // copied into the frame, whereas captures would live in the closure and could be gone after a
    // suspension.
    return [](QPointer<CameraStationFlows> flows, bool on) -> QCoro::Task<> {
      if (on) {
        // The native recorder cannot run both.
        auto disabling = flows->disableContinuousRecording();
        co_await std::move(disabling);
      }
      // The station may have been disposed or destroyed while rolling history was stopping, so
      // both are checked before it is used again.
      if (!flows || flows->station_->isDisposed()) co_return;
      auto changing = flows->station_->parts().motionClips->setEnabled(on);
      co_await std::move(changing);
    }(self, enabled);
  }));
}

// The conditions are tested inside the step, when its turn comes, not when the retry is requested.
// An earlier queued step may have enabled rolling history by then, and retrying clips would make
// both modes claim the recorder.
void CameraStationFlows::retryMotionClips() {
  QPointer<CameraStationFlows> self(this);
  startFlowDetached(queueRecordingModeChange([self]() -> QCoro::Task<> {
    if (!self) return stationFlowDone();
    const camera_station_detail::StationParts &parts = self->station_->parts();
    if (self->station_->isDisposed() || !parts.machine->desiredDetectionActive() ||
        parts.capture->state().phase != CameraCapturePhase::active || parts.continuousRecording->state().enabled) {
      return stationFlowDone();
    }
    return parts.motionClips->retry();
  }));
}

// The mirror of retryMotionClips: here enabled motion clips are what makes the retry do nothing.
void CameraStationFlows::retryContinuousRecording() {
  QPointer<CameraStationFlows> self(this);
  startFlowDetached(queueRecordingModeChange([self]() -> QCoro::Task<> {
    if (!self) return stationFlowDone();
    const camera_station_detail::StationParts &parts = self->station_->parts();
    if (self->station_->isDisposed() || !parts.machine->desiredDetectionActive() ||
        parts.capture->state().phase != CameraCapturePhase::active || parts.motionClips->state().enabled) {
      return stationFlowDone();
    }
    return parts.continuousRecording->retry();
  }));
}

// Only enabling asks the user for a window; disabling starts at once.
void CameraStationFlows::setContinuousRecordingEnabled(bool enabled) {
  if (station_->isDisposed()) return;
  startFlowDetached(enabled ? enableContinuousRecording() : disableContinuousRecording());
}

// Works in two stages: first it asks for the window outside the queue, then it queues the actual
// switch. The queued step therefore has to check again that the camera is still the one the user
// was asked about.
QCoro::Task<> CameraStationFlows::enableContinuousRecording() {
  auto alive = alive_;
  const camera_station_detail::StationParts &parts = station_->parts();
  const CameraContinuousRecordingState &recording = parts.continuousRecording->state();
  // Without a dialog there is no way to get the user's choice, so a missing rollingWindow ends the
  // flow just as an inactive capture does.
  if (!recording.available || recording.enabled || parts.capture->state().phase != CameraCapturePhase::active ||
      recordingModeChangeInProgress_ || !station_->dialogs().rollingWindow) {
    co_return;
  }
  // Taken before the dialog opens, because the answer applies to the camera that was live when the
  // question was asked.
  const CaptureSource source = captureSourceOf(*parts.capture);
  // Raised while the dialog is open, so a second enable request stops at the check above instead
  // of opening another dialog. It is lowered after the answer, and the queued step raises it again
  // for its own run.
  setRecordingModeChangeInProgress(true);
  auto asking = askInDialog(station_->dialogs().rollingWindow(recording.window));
  const std::optional<CameraContinuousRecordingWindow> window = co_await std::move(asking);
  if (!*alive) co_return;
  setRecordingModeChangeInProgress(false);
  // An empty window means the dialog gave no answer, for example after "Cancel".
  if (!window || station_->isDisposed()) co_return;

  QPointer<CameraStationFlows> self(this);
  const CameraContinuousRecordingWindow chosen = *window;
  auto queued = queueRecordingModeChange([self, source, chosen]() -> QCoro::Task<> {
    return [](QPointer<CameraStationFlows> flows, CaptureSource consented,
              CameraContinuousRecordingWindow window) -> QCoro::Task<> {
      // Example: the user agreed with the front lens active and then switched to the back one. The
      // front flag no longer matches, so this returns false and rolling history is not enabled.
      const auto stillSame = [&] {
        if (!flows || flows->station_->isDisposed()) return false;
        const CameraCaptureController &capture = *flows->station_->parts().capture;
        return capture.state().phase == CameraCapturePhase::active && captureSourceOf(capture) == consented;
      };
      // A lens, device or stream replaced meanwhile cancels the enabling silently.
      if (!stillSame() || !flows->station_->parts().machine->desiredDetectionActive()) co_return;
      auto clipsOff = flows->station_->parts().motionClips->setEnabled(false);
      co_await std::move(clipsOff);
      // Stopping the clips suspends this step, and the source may be replaced meanwhile, so the
      // first check no longer suffices.
      if (!stillSame()) co_return;
      // Set before enabling, so that the run starts with the window the user chose.
      flows->station_->parts().continuousRecording->setWindow(window);
      auto enabling = flows->station_->parts().continuousRecording->setEnabled(true);
      co_await std::move(enabling);
    }(self, source, chosen);
  });
  auto running = awaitFlowQuietly(std::move(queued));
  co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------
// Background mode

void CameraStationFlows::setBackgroundModeEnabled(bool enabled) { startFlowDetached(backgroundModeChange(enabled)); }

// At most one change runs at a time. A call made while one is unsettled waits for that one and
// starts nothing, whichever value it asked for.
QCoro::Task<> CameraStationFlows::backgroundModeChange(bool enabled) {
  const camera_station_detail::StationParts &parts = station_->parts();
  if (station_->isDisposed() || parts.background->state().phase == AndroidCameraBackgroundServicePhase::unsupported) {
    return stationFlowDone();
  }
  if (backgroundModeOperation_ && !backgroundModeOperation_->isSettled()) {
    return awaitFlowQuietly(backgroundModeOperation_->result());
  }
  QPointer<CameraStationFlows> self(this);
  // The settle callback withdraws the operation from the machine. It goes through a QPointer
  // because the operation may outlast this object.
  auto operation =
      SharedOperation<>::start([this, enabled]() { return applyBackgroundModeEnabled(enabled); },
                               [self](bool) {
                                 if (self) self->station_->parts().machine->setBackgroundModeOperation(std::nullopt);
                               });
  backgroundModeOperation_ = operation;
  // The operation may settle inside start(), with the callback already run. Registering it then
  // would leave a finished operation in the machine with nothing to remove it.
  if (!operation.isSettled()) parts.machine->setBackgroundModeOperation(operation);
  return awaitFlowQuietly(operation.result());
}

// Turning off clears the preference before the service stops. Turning on records it only after the
// service has answered, so the preference follows the real result.
QCoro::Task<> CameraStationFlows::applyBackgroundModeEnabled(bool enabled) {
  auto alive = alive_;
  const camera_station_detail::StationParts &parts = station_->parts();
  if (!enabled) {
    parts.machine->setBackgroundPreference(false);
    auto stopping = parts.background->stop();
    co_await std::move(stopping);
    co_return;
  }
  // Evaluated before and after the service start, since a stop request, a privacy pause or a lost
  // capture can arrive while the start is pending.
  const auto allowed = [this, &parts] {
    return !station_->isDisposed() && !parts.machine->isStopRequested() && !parts.machine->isPrivacyPauseRequested() &&
           parts.capture->state().phase == CameraCapturePhase::active;
  };
  if (!allowed()) co_return;
  auto starting = parts.background->start(parts.capture->state().microphoneEnabled);
  const bool started = co_await std::move(starting);
  if (!*alive) co_return;
  if (allowed()) {
    // A failed start stores false, so the preference never claims a protection that did not come
    // up.
    parts.machine->setBackgroundPreference(started);
    if (!started) {
      // Only the text of the failure reason tells a missing notification permission from other
      // failures. An absent reason gives the general message.
      const bool permission = parts.background->state().failureReason.value_or(QString()).contains(
          QStringLiteral("notification-permission"));
      emit station_->transientMessage(
          permission ? QStringLiteral("Allow Quillfence notifications, then enable background Camera Mode again.")
                     : QStringLiteral("Android could not protect Camera Mode with its persistent notification."));
    }
    co_return;
  }
  // The station changed while the service started: undo it.
  if (started) {
    auto stopping = parts.background->stop();
    co_await std::move(stopping);
  }
  // Reached whether or not the service had started. Example: the user asks to stop during the
  // start; the started service is stopped again and the preference ends as false.
  if (*alive) parts.machine->setBackgroundPreference(false);
}

// ---------------------------------------------------------------------------------------------
// Pairing a viewer and enrolling in a Space

void CameraStationFlows::pairViewer() {
  // pairingFlowOpen_ is shared with enrollInSpace, so an open pairing also blocks a new
  // enrollment, and the other way round.
  if (pairingFlowOpen_ || !canPairViewer() || station_->isDisposed()) return;
  startFlowDetached(pairViewerFlow());
}

QCoro::Task<> CameraStationFlows::pairViewerFlow() {
  auto alive = alive_;
  pairingFlowOpen_ = true;
  station_->notifyChanged();
  std::optional<PairCredential> credential;
  try {
    auto pairing = station_->parts().services.pairViewer();
    credential = co_await std::move(pairing);
  } catch (...) {
    // Errors after the pairing page are not shown; the flag is cleared below.
  }
  if (!*alive) co_return;
  // A credential with another role or purpose is ignored, and the one held before stays in place.
  if (credential && credential->role() == PairingRole::camera && credential->purpose() == PairingPurpose::legacyLive) {
    station_->pairedCredential_ = std::move(credential);
    // A new link: whatever the service said of the old one no longer holds.
    station_->pairedLinkEnded_ = false;
    ++station_->linkCheckGeneration_;
    const camera_station_detail::StationParts &parts = station_->parts();
    if (parts.publisher && parts.capture->state().phase == CameraCapturePhase::active &&
        parts.machine->desiredPublisherActive()) {
      // Detached, so the pairing flow closes without waiting for the publisher. When the capture
      // is inactive or publishing is not wanted, the credential is only stored.
      startFlowDetached(parts.publisher->startPublisher(*station_->pairedCredential_));
    }
  }
  pairingFlowOpen_ = false;
  station_->notifyChanged();
}

// Returns whether enrolling is possible, not whether the camera is enrolled: true only when the
// read succeeded and found no enrollment. A failed read also returns false, and
// enrollmentAvailability_ tells the two cases apart.
QCoro::Task<bool> CameraStationFlows::refreshEnrollmentAvailability() {
  auto alive = alive_;
  const auto &hasEnrollment = station_->parts().services.hasCameraEnrollment;
  if (!hasEnrollment) co_return false;
  bool enrolled = false;
  try {
    auto reading = hasEnrollment();
    enrolled = co_await std::move(reading);
  } catch (...) {
    if (*alive && !station_->isDisposed()) {
      enrollmentAvailability_ = CameraEnrollmentAvailability::unavailable;
      station_->notifyChanged();
    }
    co_return false;
  }
  if (*alive && !station_->isDisposed()) {
    enrollmentAvailability_ =
        enrolled ? CameraEnrollmentAvailability::enrolled : CameraEnrollmentAvailability::available;
    station_->notifyChanged();
  }
  co_return !enrolled;
}

void CameraStationFlows::enrollInSpace() {
  if (pairingFlowOpen_ || !station_->parts().services.enrollInSpace || station_->isDisposed()) return;
  startFlowDetached(enrollInSpaceFlow());
}

// Reads the enrollment afresh before asking for a name, because the stored availability may be out
// of date and a second enrollment would duplicate the camera.
QCoro::Task<> CameraStationFlows::enrollInSpaceFlow() {
  auto alive = alive_;
  auto refreshing = refreshEnrollmentAvailability();
  const bool possible = co_await std::move(refreshing);
  if (!*alive) co_return;
  if (!possible) {
    if (enrollmentAvailability_ == CameraEnrollmentAvailability::enrolled) {
      emit station_->transientMessage(
          QStringLiteral("This camera is already enrolled. Refresh the owner Space instead of enrolling it again."));
    } else {
      emit station_->transientMessage(
          QStringLiteral("The protected camera enrollment could not be read. Enrollment stays "
                         "disabled to prevent a duplicate camera."));
    }
    co_return;
  }
  if (!station_->dialogs().cameraName) co_return;
  auto asking = askInDialog(station_->dialogs().cameraName());
  const std::optional<QString> name = co_await std::move(asking);
  if (!*alive || !name) co_return;

  // From here until the end of the flow, new pairing and enrollment requests are turned away.
  pairingFlowOpen_ = true;
  station_->notifyChanged();
  bool enrolled = false;
  bool failed = false;
  try {
    auto enrolling = station_->parts().services.enrollInSpace(*name);
    enrolled = co_await std::move(enrolling);
  } catch (...) {
    // Only noted here; the message waits until the liveness check below, since emitting it needs
    // the station. An enrollment that returns false without throwing ends with no message.
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) {
    emit station_->transientMessage(QStringLiteral("Protected camera enrollment could not be opened. Try again."));
  }
  if (enrolled) {
    enrollmentAvailability_ = CameraEnrollmentAvailability::enrolled;
    // A newly enrolled camera may send alerts and share clips from now on, and may wait for Space
    // viewers without leaving Camera Mode: each reads its enrollment again.
    station_->retryMotionAlerts();
    station_->retryClipSharing();
    station_->retryDurableLive();
  }
  pairingFlowOpen_ = false;
  station_->notifyChanged();
}

// ---------------------------------------------------------------------------------------------
// A camera whose authority the server ended

bool CameraStationFlows::canClearEndedCameraEnrollment() const {
  return static_cast<bool>(station_->parts().services.clearEndedCameraEnrollment);
}

void CameraStationFlows::clearEndedCameraEnrollment() {
  if (clearEndedFlowOpen_ || !canClearEndedCameraEnrollment() || station_->isDisposed()) return;
  startFlowDetached(clearEndedEnrollmentFlow());
}

// clearEndedFlowOpen_ spans the whole flow including the question, to keep a second one from
// starting. clearingEndedEnrollment_ is raised only once the removal itself begins.
QCoro::Task<> CameraStationFlows::clearEndedEnrollmentFlow() {
  auto alive = alive_;
  clearEndedFlowOpen_ = true;
  // Stays true when no confirmation dialog is supplied, so the removal then goes ahead without a
  // question.
  bool confirmed = true;
  if (station_->dialogs().clearEndedEnrollment) {
    auto asking = confirmInDialog(station_->dialogs().clearEndedEnrollment());
    confirmed = co_await std::move(asking);
    if (!*alive) co_return;
  }
  // Remains empty when the user declines, the station is disposed or the removal throws. An empty
  // value equals neither outcome below, so those cases skip both messages and the retries.
  std::optional<EndedCameraEnrollmentOutcome> outcome;
  if (confirmed && !station_->isDisposed()) {
    clearingEndedEnrollment_ = true;
    station_->notifyChanged();
    try {
      auto clearing = station_->parts().services.clearEndedCameraEnrollment();
      outcome = co_await std::move(clearing);
    } catch (...) {
      if (!*alive) co_return;
      emit station_->transientMessage(
          QStringLiteral("This camera\u2019s Space enrollment could not be removed yet. Try again; nothing is "
                         "deleted before the server confirms that the camera was removed."));
    }
    if (!*alive) co_return;
  }
  // Lowered before the refresh, so the notification the refresh raises already shows the removal
  // as over.
  clearEndedFlowOpen_ = false;
  clearingEndedEnrollment_ = false;
  if (outcome == EndedCameraEnrollmentOutcome::cleared) {
    emit station_->transientMessage(
        QStringLiteral("This camera\u2019s Space enrollment was removed from this device. You can add it to a "
                       "Space again."));
    // Moves the availability on from enrolled, so that enrolling in a Space becomes possible
    // again.
    auto refreshing = refreshEnrollmentAvailability();
    co_await std::move(refreshing);
    if (!*alive) co_return;
  } else if (outcome == EndedCameraEnrollmentOutcome::stillAuthorized) {
    emit station_->transientMessage(
        QStringLiteral("The server still authorizes this camera in its Space, so its enrollment was kept."));
  }
  if (outcome) {
    // Alerts, sharing and Space viewers read the enrollment again: gone, or still served.
    station_->retryMotionAlerts();
    station_->retryClipSharing();
    station_->retryDurableLive();
  }
  station_->notifyChanged();
}

}  // namespace qf
