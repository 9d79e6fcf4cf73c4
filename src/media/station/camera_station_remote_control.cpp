/*
 * Answers viewers' requests to change the camera and carries out the lens changes that the
 * station's own controls share. A request passes the consent test and is dispatched by its variant
 * type; torch and lens requests then run a capture change, after which consent is tested again and
 * the change undone if it has ended. Remote and local lens changes meet in changeCameraSafely,
 * which stops detection and rolling history before it touches the camera. The consent flag is the
 * shared state: it decides which commands are offered and whether a running request may still
 * report success.
 */
#include "media/station/camera_station_remote_control.h"

#include "media/capture/camera_capture_controller.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

namespace qf {

namespace {

// Detection and recording steps around a lens change: the change goes ahead whatever they report,
// and their own controllers show their failures.
QCoro::Task<> awaitControlStepQuietly(QCoro::Task<> step) {
  try {
    co_await std::move(step);
  } catch (...) {
  }
}

// Turns a throwing capture change into false, so callers have one failure path and still reach
// their rollback and reactivation steps.
QCoro::Task<bool> captureChangeApplied(QCoro::Task<bool> change) {
  try {
    const bool applied = co_await std::move(change);
    co_return applied;
  } catch (...) {
    co_return false;
  }
}

// Wraps a ready status in a task, so a function that is not itself a coroutine can return
// immediate answers and running work alike.
QCoro::Task<RemoteCameraControlStatus> answerRemoteControl(RemoteCameraControlStatus status) { co_return status; }

QCoro::Task<std::set<RemoteCameraControlCommand>> offerRemoteControls(std::set<RemoteCameraControlCommand> commands) {
  co_return commands;
}

}  // namespace

CameraStationRemoteControl::CameraStationRemoteControl(std::shared_ptr<CameraStationControlPorts> ports,
                                                       CameraCaptureController *capture,
                                                       CameraStationControlTransport *transport, QObject *parent)
    : QObject(parent), ports_(std::move(ports)), capture_(capture), transport_(transport) {
  // Tests the member, because the parameter has already been moved from. A null capture is
  // accepted and simply counts as inactive.
  if (!ports_) throw std::invalid_argument("camera station control ports are required");
  if (!transport_) throw std::invalid_argument("a remote control transport is required");
}

CameraStationRemoteControl::~CameraStationRemoteControl() = default;

bool CameraStationRemoteControl::captureActive() const {
  return capture_ && capture_->state().phase == CameraCapturePhase::active;
}

// Joins the station-wide consent with the state of the requesting session: withdrawing consent
// refuses every session, while an ended session is refused even if consent stays on. A context
// without an isSessionActive callback is refused too.
bool CameraStationRemoteControl::allowedFor(const RemoteCameraControlConsentContext &context) const {
  return !ports_->stationDisposed() && !context.sessionEnded.isSettled() && allowed_ && context.isSessionActive &&
         context.isSessionActive() && captureActive();
}

bool CameraStationRemoteControl::remoteLensSwitchPreservesLocalEvidence() const {
  return !ports_->localEvidenceEnabled();
}

void CameraStationRemoteControl::setRemoteCameraControlsAllowed(bool allowed) {
  if (ports_->stationDisposed() || allowed == allowed_) return;
  // Consent can only be given while a connected viewer may use it.
  if (allowed && !transport_->remoteControlTransportAvailable()) return;
  // Set before both notifications, so whatever reads availableCommands() in response sees the new
  // value.
  allowed_ = allowed;
  emit changed();
  transport_->refreshRemoteControlAvailability();
}

void CameraStationRemoteControl::handleTransportChanged() {
  if (allowed_ && !transport_->remoteControlTransportAvailable()) {
    // The setter emits changed() itself and refreshes the offer, so emitting here as well would
    // notify twice.
    setRemoteCameraControlsAllowed(false);
  } else {
    emit changed();
  }
}

std::set<RemoteCameraControlCommand> CameraStationRemoteControl::availableCommands() const {
  std::set<RemoteCameraControlCommand> commands;
  if (ports_->stationDisposed() || !allowed_ || !captureActive()) return commands;
  const CameraCaptureState &state = capture_->state();
  // These are the conditions handleLensSwitch tests again, so a viewer is not offered a switch
  // that would be turned down at once.
  if (state.supportsCameraSwitch && !state.cameraSwitchReacquiresStream && remoteLensSwitchPreservesLocalEvidence()) {
    commands.insert(RemoteCameraControlCommand::switchLens);
  }
  if (state.supportsTorch) commands.insert(RemoteCameraControlCommand::setTorch);
  // Needs no capture capability. With consent given and an active camera that has neither torch
  // nor lens switch, the set holds just this command; without consent it is empty.
  commands.insert(RemoteCameraControlCommand::setVideoQuality);
  return commands;
}

QCoro::Task<std::set<RemoteCameraControlCommand>> CameraStationRemoteControl::availableRemoteCameraControls() {
  return offerRemoteControls(availableCommands());
}

RemoteCameraControlHandler CameraStationRemoteControl::handler() {
  // The returned function may outlive this object, so it holds a guarded pointer and answers
  // rejected once the object is gone.
  QPointer<CameraStationRemoteControl> self(this);
  return [self](RemoteCameraControlRequest request, RemoteCameraControlConsentContext context) {
    if (!self) return answerRemoteControl(RemoteCameraControlStatus::rejected);
    return self->handleRemoteCameraControl(std::move(request), std::move(context));
  };
}

RemoteCameraControlAvailabilityProvider CameraStationRemoteControl::availabilityProvider() {
  QPointer<CameraStationRemoteControl> self(this);
  // The commands are worked out at each call, not when the provider is made, so the answer follows
  // consent and capture state.
  return [self]() {
    return offerRemoteControls(self ? self->availableCommands() : std::set<RemoteCameraControlCommand>{});
  };
}

QCoro::Task<RemoteCameraControlStatus> CameraStationRemoteControl::handleRemoteCameraControl(
    RemoteCameraControlRequest request, RemoteCameraControlConsentContext context) {
  // The consent test comes first, whatever the command.
  if (!allowedFor(context)) return answerRemoteControl(RemoteCameraControlStatus::rejected);
  if (std::holds_alternative<SetRemoteCameraVideoQualityRequest>(request)) {
    // The live peer applies the profile itself; the station only grants it.
    return answerRemoteControl(RemoteCameraControlStatus::applied);
  }
  if (std::holds_alternative<SetRemoteCameraSensorZoomRequest>(request)) {
    return answerRemoteControl(RemoteCameraControlStatus::unsupported);
  }
  if (const auto *torch = std::get_if<SetRemoteCameraTorchRequest>(&request)) {
    return handleTorch(torch->enabled, std::move(context));
  }
  // Whatever alternative is left is taken as a lens switch, so a new request type needs its own
  // branch above this line.
  return handleLensSwitch(std::move(context));
}

QCoro::Task<RemoteCameraControlStatus> CameraStationRemoteControl::handleTorch(
    bool enabled, RemoteCameraControlConsentContext context) {
  if (!capture_ || !capture_->state().supportsTorch) co_return RemoteCameraControlStatus::unsupported;
  if (!allowedFor(context)) co_return RemoteCameraControlStatus::rejected;
  QPointer<CameraStationRemoteControl> self(this);
  QPointer<CameraCaptureController> capture = capture_;
  // Read before the change, since afterwards the capture state no longer tells what to go back to.
  const bool previous = capture->state().torchEnabled;
  auto setting = captureChangeApplied(capture->setTorchEnabled(enabled));
  const bool applied = co_await std::move(setting);
  if (!self) co_return RemoteCameraControlStatus::rejected;
  // A failure is reported as failed just while consent holds; once it has ended the viewer hears
  // rejected, whatever the torch did.
  if (!applied) co_return allowedFor(context) ? RemoteCameraControlStatus::failed : RemoteCameraControlStatus::rejected;
  if (allowedFor(context)) co_return RemoteCameraControlStatus::applied;
  // Consent ended while the torch changed: put it back.
  if (captureActive() && capture_->state().supportsTorch) {
    // Example: the torch is off, a viewer turns it on and the session ends during the wait.
    // previous is false, so the torch is turned off again and the answer is rejected, whether or
    // not this step succeeds.
    auto restoring = captureChangeApplied(capture_->setTorchEnabled(previous));
    co_await std::move(restoring);
  }
  co_return RemoteCameraControlStatus::rejected;
}

QCoro::Task<RemoteCameraControlStatus> CameraStationRemoteControl::handleLensSwitch(
    RemoteCameraControlConsentContext context) {
  if (!capture_) co_return RemoteCameraControlStatus::rejected;
  const CameraCaptureState &state = capture_->state();
  if (!state.supportsCameraSwitch || state.cameraSwitchReacquiresStream) {
    co_return RemoteCameraControlStatus::unsupported;
  }
  // Rolling history, motion and clips follow the lens in use; a viewer may not take them away.
  if (!remoteLensSwitchPreservesLocalEvidence()) co_return RemoteCameraControlStatus::rejected;
  QPointer<CameraStationRemoteControl> self(this);
  // Copied now, because after the switch the capture state describes the lens then in use.
  const std::optional<QString> remembered = state.selectedCameraDeviceId;
  // Run by changeCameraSafely once detection has stopped. It tests local evidence again as well as
  // consent, since the user may have enabled either history or motion detection during that wait.
  auto stillAllowed = [self, context]() {
    return self && self->allowedFor(context) && self->remoteLensSwitchPreservesLocalEvidence();
  };
  auto switching = switchCameraSafely(true, stillAllowed);
  const bool switched = co_await std::move(switching);
  if (!self) co_return RemoteCameraControlStatus::rejected;
  if (!switched) {
    co_return allowedFor(context) ? RemoteCameraControlStatus::failed : RemoteCameraControlStatus::rejected;
  }
  if (allowedFor(context)) co_return RemoteCameraControlStatus::applied;
  // Consent ended during the switch: go back to the lens the station had.
  if (captureActive() && capture_->state().supportsCameraSwitch) {
    // Selecting by id returns to the exact lens; a second switch is the fallback when no id was
    // known or selection is unsupported. Both pass false, so a failed return shows no message on
    // the station.
    if (remembered && capture_->state().supportsCameraSelection) {
      auto selecting = selectCameraSafely(*remembered, false);
      co_await std::move(selecting);
    } else {
      auto switchingBack = switchCameraSafely(false);
      co_await std::move(switchingBack);
    }
  }
  co_return RemoteCameraControlStatus::rejected;
}

QCoro::Task<> CameraStationRemoteControl::reactivateDetectionIfDesired() {
  // The wish is read after the lens change, so a detection setting altered meanwhile is honoured,
  // and a capture that has stopped gets no detection.
  if (!captureActive() || !ports_->detectionDesired()) co_return;
  auto activating = awaitControlStepQuietly(ports_->activateDetectionWork());
  co_await std::move(activating);
}

QCoro::Task<bool> CameraStationRemoteControl::selectCameraSafely(QString deviceId, bool reportFailure) {
  if (!captureActive()) co_return false;
  const CameraCaptureState &state = capture_->state();
  if (!state.supportsCameraSelection) co_return false;
  const bool listed = std::any_of(state.cameraDevices.begin(), state.cameraDevices.end(),
                                  [&deviceId](const CameraInputDevice &device) { return device.deviceId == deviceId; });
  // An unknown id is refused before detection or recording is touched. The lens already in use
  // counts as success, also without stopping anything.
  if (!listed) co_return false;
  if (state.selectedCameraDeviceId == deviceId) co_return true;
  auto changing =
      changeCameraSafely([deviceId](CameraCaptureController &capture) { return capture.selectCameraDevice(deviceId); },
                         {}, station_text::kCameraSelectionFailed, reportFailure);
  co_return co_await std::move(changing);
}

QCoro::Task<bool> CameraStationRemoteControl::switchCameraSafely(bool reportFailure,
                                                                 std::function<bool()> stillAllowed) {
  if (!captureActive() || !capture_->state().supportsCameraSwitch) co_return false;
  auto changing = changeCameraSafely([](CameraCaptureController &capture) { return capture.switchCamera(); },
                                     std::move(stillAllowed), station_text::kLensSwitchFailed, reportFailure);
  co_return co_await std::move(changing);
}

QCoro::Task<bool> CameraStationRemoteControl::changeCameraSafely(
    std::function<QCoro::Task<bool>(CameraCaptureController &)> change, std::function<bool()> stillAllowed,
    QString failureText, bool reportFailure) {
  QPointer<CameraStationRemoteControl> self(this);
  // Sharing ownership here keeps the ports alive across the awaits even if this object is
  // destroyed; the capture is not owned, so it is tested again before use.
  std::shared_ptr<CameraStationControlPorts> ports = ports_;
  QPointer<CameraCaptureController> capture = capture_;
  ports->cancelMotionSettingsEditing();
  auto deactivating = awaitControlStepQuietly(ports->deactivateDetectionWork());
  co_await std::move(deactivating);
  if (!self) co_return false;
  // Asked before rolling history is turned off, so a refusal costs no more than a detection
  // restart, which must happen here because the normal one below is skipped. An empty callback
  // means no test.
  if (stillAllowed && !stillAllowed()) {
    auto reactivating = reactivateDetectionIfDesired();
    co_await std::move(reactivating);
    co_return false;
  }
  // Unlike detection, rolling history is not turned back on below, even when the change fails.
  auto disabling = awaitControlStepQuietly(ports->disableContinuousRecording());
  co_await std::move(disabling);
  if (!capture) co_return false;
  auto changing = captureChangeApplied(change(*capture));
  const bool changed = co_await std::move(changing);
  // The camera change is already over, so a destroyed object skips the follow-up steps but still
  // reports the result.
  if (!self) co_return changed;
  auto reactivating = reactivateDetectionIfDesired();
  co_await std::move(reactivating);
  if (!self) co_return changed;
  // Another lens may support other commands, torch for example, so the offer is refreshed after
  // the change.
  transport_->refreshRemoteControlAvailability();
  if (!changed && reportFailure) ports->showCameraControlFailure(failureText);
  co_return changed;
}

}  // namespace qf
