/*
 * Runs a camera through a media driver and publishes what happens as a CameraCaptureState. Stop
 * and pause begin the driver's stop at once and queue a transition that publishes the new state
 * after that stop has ended; starts and controls call the driver through steps that check their
 * result. The shared guard is generation_: starts, cut-offs and changes of the stream raise it,
 * and a step whose number is no longer current drops its result. Coroutines can outlive the
 * controller, so they hold the driver by shared pointer and test a QPointer after waiting.
 */
#include "media/capture/camera_capture_controller.h"

#include "media/capture/webrtc_camera_media_driver.h"

#include <algorithm>
#include <exception>

namespace qf {

namespace {

const char *const kControlsNotRestoredMessage =
    "The camera controls could not be restored after changing the microphone.";

// A finished task for calls with nothing to do, so methods that are not coroutines themselves can
// still return something to await.
QCoro::Task<> completedCapture() { co_return; }

// The text is more than display: setFailure also classifies the failure by the words in it. An
// exception outside std::exception gets the fixed text, which classifies as unknown.
QString captureFailureText(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &error) {
    return QString::fromUtf8(error.what());
  } catch (...) {
    return QStringLiteral("Unknown camera failure.");
  }
}

// A driver stop whose failure is of no interest (stale clean-ups, fail-closed).
QCoro::Task<> stopDriverIgnoringFailure(std::shared_ptr<CameraMediaDriver> driver) {
  try {
    auto stopping = driver->stop();
    co_await std::move(stopping);
  } catch (...) {
    // Ignored by contract: the caller already fails or discards.
  }
}

// The driver's advanced controls, or none when it cannot tell: a failed inspection only hides controls.
QCoro::Task<CameraAdvancedControlCapabilities> advancedControlsOrNone(std::shared_ptr<CameraMediaDriver> driver) {
  try {
    auto inspecting = driver->inspectAdvancedControls();
    co_return co_await std::move(inspecting);
  } catch (...) {
  }
  co_return CameraAdvancedControlCapabilities{};
}

// Torch and sensor zoom off, as every state without an active stream shows them.
CameraCaptureState withoutAdvancedControls(CameraCaptureState state) {
  state.supportsTorch = false;
  state.supportsSensorZoom = false;
  state.torchEnabled = false;
  state.sensorZoom = 1.0;
  state.maximumSensorZoom = 1.0;
  return state;
}

// Gives a call without a result a value, so that driverStep can tell success (true) from overtaken
// or failed (nullopt). An exception passes through to driverStep, which then fails closed.
QCoro::Task<bool> completedAsTrue(QCoro::Task<> call) {
  co_await std::move(call);
  co_return true;
}

// Whether the call succeeded; its failure is the answer, not an exception.
QCoro::Task<bool> succeededQuietly(QCoro::Task<> call) {
  try {
    co_await std::move(call);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

QCoro::Task<> awaitIgnoringFailure(SharedOperation<> operation) {
  try {
    auto settled = operation.result();
    co_await std::move(settled);
  } catch (...) {
    // A failed transition never blocks the ones behind it.
  }
}

// The driver parameter lives in the coroutine frame, which keeps the driver alive until the
// operation has settled, with or without an error.
QCoro::Task<> holdDriverUntilSettled(std::shared_ptr<CameraMediaDriver> driver, SharedOperation<> operation) {
  auto settled = awaitIgnoringFailure(operation);
  co_await std::move(settled);
  driver.reset();
}

QCoro::Task<> closeDriverDetached(std::shared_ptr<CameraMediaDriver> driver) {
  try {
    auto closing = driver->close();
    co_await std::move(closing);
  } catch (...) {
    // Nobody awaits a close begun by dispose.
  }
}

}  // namespace

// No failure reads the same as unknown: both leave the switch and get the general text at the end.
QString cameraCaptureFailureText(std::optional<CameraCaptureFailure> failure) {
  switch (failure.value_or(CameraCaptureFailure::unknown)) {
    case CameraCaptureFailure::permissionDenied:
      return QStringLiteral("Camera or microphone permission was denied. Allow both in system settings, then retry.");
    case CameraCaptureFailure::noCamera:
      return QStringLiteral("No available camera was found. Check the connection and close other camera apps.");
    case CameraCaptureFailure::noMicrophone:
      return QStringLiteral("No available microphone was found. Check the input device, then retry.");
    case CameraCaptureFailure::deviceBusy:
      return QStringLiteral("The camera or microphone is being used by another application.");
    case CameraCaptureFailure::unsupported:
      return QStringLiteral("Camera capture is not supported by this platform build yet.");
    case CameraCaptureFailure::unknown: break;
  }
  return QStringLiteral("Camera Mode could not start. Check device permissions and try again.");
}

// Tests run in order and the first match wins, so the order decides mixed texts. "Microphone
// permission denied" is permissionDenied although it names the microphone, and "Microphone not
// found" passes the camera tests ("notfound" has no space) and becomes noMicrophone. The words
// must be lower case, as they are compared with the lowered text.
CameraCaptureFailure classifyCameraCaptureFailure(const QString &text) {
  const QString lower = text.toLower();
  auto has = [&lower](const char *word) { return lower.contains(QLatin1String(word)); };
  if (has("permission") || has("denied") || has("notallowed")) return CameraCaptureFailure::permissionDenied;
  if (has("no camera") || has("video track") || has("notfound")) return CameraCaptureFailure::noCamera;
  if (has("no microphone") || (has("microphone") && has("not"))) return CameraCaptureFailure::noMicrophone;
  if (has("busy") || has("in use")) return CameraCaptureFailure::deviceBusy;
  if (has("unsupported") || has("not implemented") || has("no implementation")) {
    return CameraCaptureFailure::unsupported;
  }
  return CameraCaptureFailure::unknown;
}

// Counts a control operation or cut-off transition for as long as it lives.
struct CameraCaptureController::ControlCount {
  explicit ControlCount(CameraCaptureController *controller) : controller_(controller) {
    ++controller->activeControlOperations_;
  }
  ~ControlCount() {
    // The count may sit in a coroutine frame that outlives the controller; the QPointer is null
    // then and there is nothing left to count down.
    if (controller_) --controller_->activeControlOperations_;
  }
  // A copy would count down a second time for a single count up.
  ControlCount(const ControlCount &) = delete;
  ControlCount &operator=(const ControlCount &) = delete;
  QPointer<CameraCaptureController> controller_;
};

CameraCaptureController::CameraCaptureController(std::unique_ptr<CameraMediaDriver> driver, QObject *parent)
    : QObject(parent), driver_(std::move(driver)) {}

CameraCaptureController::~CameraCaptureController() { dispose(); }

// Null in every phase but active, so a caller gets no stream while the driver is still starting,
// even if it already holds one.
MediaStreamPtr CameraCaptureController::localStream() const {
  if (state_.phase != CameraCapturePhase::active) return nullptr;
  return driver_->localStream();
}

RTCVideoRenderer *CameraCaptureController::previewRenderer() const { return driver_->renderer(); }

// After dispose nothing is stored or emitted, so late coroutines cannot announce a state. The
// state is stored before the signal, so a directly connected slot already reads the new one.
void CameraCaptureController::setState(CameraCaptureState state) {
  if (disposed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// Runs the transition through transitions_ and keeps it as a shared operation, so that the caller
// and later callers of transitionTail can wait for the same run.
QCoro::Task<> CameraCaptureController::queueTransition(Transition transition) {
  if (disposed_) return completedCapture();
  auto queued = transitions_.run(std::move(transition));
  // The lambda holds queued by reference, so it has to run before this function returns.
  auto operation = SharedOperation<>::start([&queued]() { return std::move(queued); });
  transitionTail_ = operation;
  return operation.result();
}

// Waits for the transition queued last at the time of the call. Its failure is swallowed here: the
// caller that queued it receives the error, a repeated pause only learns that it has settled.
QCoro::Task<> CameraCaptureController::transitionTail() const {
  if (!transitionTail_) return completedCapture();
  return awaitIgnoringFailure(*transitionTail_);
}

// Raises the generation first, which outdates all driver steps in flight, then joins a stop that
// is still running or begins one. Callers share the stop but not the number: from generation 4,
// stop() gets 5 and a pause during the same stop gets 6. The transition holding 5 then gives up
// and the one holding 6 publishes, so the latest request decides the state.
CameraCaptureController::Cutoff CameraCaptureController::beginNativeCutoff() {
  const qint64 generation = ++generation_;
  if (nativeCutoff_) return {generation, *nativeCutoff_};
  SharedOperation<> stopping;
  // Stored before the run, because the run may end early and its end callback clears this field;
  // storing it afterwards could leave a finished stop behind for later callers to join.
  nativeCutoff_ = stopping;
  QPointer<CameraCaptureController> self(this);
  auto driver = driver_;
  stopping.run([driver]() { return driver->stop(); },
               [self, stopping](bool) {
                 // Only the operation that is still the current one clears the field; the end of
                 // an older stop must not remove a newer one.
                 if (self && self->nativeCutoff_ && self->nativeCutoff_->sameAs(stopping)) self->nativeCutoff_.reset();
               });
  // The driver must stay alive until its stop ends, whatever happens to this controller.
  SharedOperation<>::start([driver, stopping]() { return holdDriverUntilSettled(driver, stopping); });
  return {generation, stopping};
}

// Does nothing while a pause holds, once a stop was requested, or when capture is active already.
// A call during a running start joins it and leaves the generation alone, since raising it would
// outdate the very start being joined.
QCoro::Task<> CameraCaptureController::start() {
  if (disposed_ || privacyPaused_ || lifecyclePaused_ || stopRequested_ || state_.phase == CameraCapturePhase::active) {
    return completedCapture();
  }
  if (startOperation_) return startOperation_->result();
  const qint64 generation = ++generation_;
  SharedOperation<> operation;
  // Stored before the run for the same reason as the cut-off: the end callback must find it in
  // place to clear it.
  startOperation_ = operation;
  QPointer<CameraCaptureController> self(this);
  operation.run([self, generation]() { return self ? self->startCapture(generation) : completedCapture(); },
                [self, operation](bool) {
                  if (self && self->startOperation_ && self->startOperation_->sameAs(operation)) {
                    self->startOperation_.reset();
                  }
                });
  return operation.result();
}

// Publishes the starting phase with old errors cleared, then asks the driver with the microphone
// and lens choices kept in state_, so choices made while no stream was active take effect here.
QCoro::Task<> CameraCaptureController::startCapture(qint64 generation) {
  auto driver = driver_;
  CameraCaptureState next = withoutAdvancedControls(state_);
  next.phase = CameraCapturePhase::starting;
  next.pauseReason.reset();
  next.failure.reset();
  next.errorMessage.reset();
  next.controlErrorMessage.reset();
  setState(next);

  auto starting = driverStep(generation, driver->start(state_.microphoneEnabled, state_.isFrontCamera));
  const std::optional<CameraMediaDescriptor> descriptor = co_await std::move(starting);
  // Without a descriptor the step has already stopped the driver and, if it failed, published the
  // error. The controller may also be gone, so nothing of it is touched.
  if (descriptor) setState(activeStateFrom(*descriptor));
}

// Waits for a driver call and decides whether its result still counts. A value means the
// controller is alive and the generation current; nullopt means the caller must return without
// touching members. Example: a start runs with generation 3, a pause raises it to 4, and when the
// start delivers its stream the step finds 3 outdated, stops the driver and returns nullopt.
template <typename T>
QCoro::Task<std::optional<T>> CameraCaptureController::driverStep(qint64 generation, QCoro::Task<T> call) {
  QPointer<CameraCaptureController> self(this);
  auto driver = driver_;
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  // Tested before the failure, so the error of an overtaken call cannot replace the state of the
  // newer request. The null test comes first because isCurrentGeneration is a member.
  if (!self || !isCurrentGeneration(generation)) {
    // Overtaken: whatever the call acquired is released.
    auto stopping = stopDriverIgnoringFailure(driver);
    co_await std::move(stopping);
    co_return std::nullopt;
  }
  if (failure) {
    auto failing = failClosed(failure);
    co_await std::move(failing);
    co_return std::nullopt;
  }
  co_return value;
}

// Waits for the shared native stop on behalf of one transition. True lets the transition publish
// its state; false means that a newer request has taken over or the controller is gone, and then a
// failed stop is dropped as well.
QCoro::Task<bool> CameraCaptureController::cutoffStep(Cutoff cutoff) {
  QPointer<CameraCaptureController> self(this);
  std::exception_ptr stopFailure;
  try {
    auto stopping = cutoff.operation.result();
    co_await std::move(stopping);
  } catch (...) {
    stopFailure = std::current_exception();
  }
  if (!self || !isCurrentGeneration(cutoff.generation)) co_return false;
  if (stopFailure) {
    // The tracks may still run: never report them paused or stopped.
    auto failing = failClosed(stopFailure);
    co_await std::move(failing);
    // Thrown on after the error state is published, so whoever awaits the stop or pause also
    // learns that it was not confirmed.
    std::rethrow_exception(stopFailure);
  }
  co_return true;
}

// Builds on state_, so the microphone choice survives, and so does the lens direction when the
// driver does not report one. Torch and zoom begin switched off, and only torch support is taken
// from the descriptor.
CameraCaptureState CameraCaptureController::activeStateFrom(const CameraMediaDescriptor &descriptor) const {
  CameraCaptureState next = withoutAdvancedControls(state_);
  next.phase = CameraCapturePhase::active;
  if (descriptor.isFrontCamera) next.isFrontCamera = *descriptor.isFrontCamera;
  next.hasMultipleCameras = descriptor.hasMultipleCameras;
  next.supportsCameraSwitch = descriptor.supportsCameraSwitch;
  next.supportsMicrophoneToggle = descriptor.supportsMicrophoneToggle;
  next.cameraDevices = descriptor.cameraDevices;
  next.supportsCameraSelection = descriptor.supportsCameraSelection;
  next.cameraSwitchReacquiresStream = descriptor.cameraSwitchReacquiresStream;
  next.supportsTorch = descriptor.supportsTorch;
  next.selectedCameraDeviceId = descriptor.selectedCameraDeviceId;
  next.cameraLabel = descriptor.cameraLabel;
  next.pauseReason.reset();
  next.failure.reset();
  next.errorMessage.reset();
  return next;
}

CameraCaptureState CameraCaptureController::pausedState(CameraPauseReason reason) const {
  CameraCaptureState next = withoutAdvancedControls(state_);
  next.phase = CameraCapturePhase::paused;
  next.pauseReason = reason;
  next.failure.reset();
  next.errorMessage.reset();
  next.controlErrorMessage.reset();
  return next;
}

// Tries to stop the driver before the error is published. A failure of that stop is ignored, so
// the message names the original cause.
QCoro::Task<> CameraCaptureController::failClosed(std::exception_ptr failure) {
  QPointer<CameraCaptureController> self(this);
  auto driver = driver_;
  auto stopping = stopDriverIgnoringFailure(driver);
  co_await std::move(stopping);
  if (!self) co_return;
  setFailure(captureFailureText(failure));
}

void CameraCaptureController::setFailure(const QString &text) {
  CameraCaptureState next = withoutAdvancedControls(state_);
  next.phase = CameraCapturePhase::error;
  next.failure = classifyCameraCaptureFailure(text);
  next.errorMessage = text;
  next.cameraDevices = driver_->cameraDevices();
  next.selectedCameraDeviceId = driver_->selectedCameraDeviceId();
  // A choice needs a known current device and at least two to choose from: two devices with none
  // selected give false.
  next.supportsCameraSelection = next.selectedCameraDeviceId.has_value() && next.cameraDevices.size() >= 2;
  next.pauseReason.reset();
  next.controlErrorMessage.reset();
  setState(std::move(next));
}

// The flag and the native stop take effect during the call itself; only the publishing waits its
// turn in the queue. From here on start() and the controls refuse, even while earlier transitions
// are still pending.
QCoro::Task<> CameraCaptureController::stop() {
  if (disposed_ || state_.phase == CameraCapturePhase::stopped) return completedCapture();
  stopRequested_ = true;
  Cutoff cutoff = beginNativeCutoff();
  QPointer<CameraCaptureController> self(this);
  return queueTransition([self, cutoff]() { return self ? self->stopTransition(cutoff) : completedCapture(); });
}

QCoro::Task<> CameraCaptureController::stopTransition(Cutoff cutoff) {
  if (disposed_) co_return;
  // Controls are refused while the stop is awaited, although the phase may still read active.
  ControlCount counted(this);
  auto stopping = cutoffStep(cutoff);
  if (!co_await std::move(stopping)) co_return;
  CameraCaptureState next = withoutAdvancedControls(state_);
  next.phase = CameraCapturePhase::stopped;
  next.pauseReason.reset();
  next.failure.reset();
  next.errorMessage.reset();
  next.controlErrorMessage.reset();
  setState(std::move(next));
}

QCoro::Task<> CameraCaptureController::retry() {
  if (state_.phase != CameraCapturePhase::error) return completedCapture();
  return start();
}

QCoro::Task<> CameraCaptureController::pauseForLifecycle() {
  if (disposed_) return completedCapture();
  // Already paused for this reason: no second cut-off, the caller just waits for the transition
  // queued last.
  if (lifecyclePaused_) return transitionTail();
  lifecyclePaused_ = true;
  Cutoff cutoff = beginNativeCutoff();
  QPointer<CameraCaptureController> self(this);
  return queueTransition([self, cutoff]() { return self ? self->lifecycleTransition(cutoff) : completedCapture(); });
}

QCoro::Task<> CameraCaptureController::lifecycleTransition(Cutoff cutoff) {
  auto stopping = cutoffStep(cutoff);
  if (!co_await std::move(stopping)) co_return;
  // Privacy wins when both pauses hold. With the shutter closed first and the app paused next, the
  // privacy transition is outdated by the second cut-off, so this one has to publish the privacy
  // reason for it.
  setState(pausedState(privacyPaused_ ? CameraPauseReason::privacy : CameraPauseReason::lifecycle));
}

// Clears the flag at once but queues the restart, so it runs behind a pause that is still being
// carried out.
QCoro::Task<> CameraCaptureController::resumeAfterLifecycle() {
  lifecyclePaused_ = false;
  QPointer<CameraCaptureController> self(this);
  return queueTransition([self]() { return self ? self->resumeTransition() : completedCapture(); });
}

QCoro::Task<> CameraCaptureController::awaitStartInFlight() {
  if (!startOperation_) co_return;
  auto settled = awaitIgnoringFailure(*startOperation_);
  co_await std::move(settled);
}

QCoro::Task<> CameraCaptureController::resumeTransition() {
  QPointer<CameraCaptureController> self(this);
  // A start that the pause has outdated may still be settling. start() would join it instead of
  // beginning a new one, and its result is thrown away, so the camera would stay paused.
  auto waiting = awaitStartInFlight();
  co_await std::move(waiting);
  // Tested again after the wait, as a new pause or a dispose can have come in meanwhile.
  if (!self || disposed_ || privacyPaused_ || lifecyclePaused_) co_return;
  // Only a lifecycle pause is undone here; a camera that is stopped, failed or paused for privacy
  // stays as it is.
  if (state_.phase != CameraCapturePhase::paused || state_.pauseReason != CameraPauseReason::lifecycle) co_return;
  auto starting = start();
  co_await std::move(starting);
}

// Sets the flag before anything is queued, so pending transitions already see the latest wish.
// Closing the shutter cuts the driver off at once; opening it only queues a release, which decides
// in its turn whether to start.
QCoro::Task<> CameraCaptureController::setPrivacyPaused(bool paused) {
  if (disposed_) return completedCapture();
  if (paused && privacyPaused_) return transitionTail();
  privacyPaused_ = paused;
  QPointer<CameraCaptureController> self(this);
  if (paused) {
    Cutoff cutoff = beginNativeCutoff();
    return queueTransition(
        [self, cutoff]() { return self ? self->privacyPauseTransition(cutoff) : completedCapture(); });
  }
  return queueTransition([self]() { return self ? self->privacyReleaseTransition() : completedCapture(); });
}

QCoro::Task<> CameraCaptureController::privacyPauseTransition(Cutoff cutoff) {
  // Happens when the shutter is opened and closed again quickly: the release finds the flag set
  // and leaves the state alone, so the privacy pause is already published.
  if (state_.phase == CameraCapturePhase::paused && state_.pauseReason == CameraPauseReason::privacy) co_return;
  ControlCount counted(this);
  // The engine must confirm the tracks stopped before the privacy shutter claims it.
  auto stopping = cutoffStep(cutoff);
  if (!co_await std::move(stopping)) co_return;
  setState(pausedState(CameraPauseReason::privacy));
}

QCoro::Task<> CameraCaptureController::privacyReleaseTransition() {
  if (privacyPaused_ || disposed_) co_return;
  // The app is still paused, so capture stays off and the reason passes to lifecycle. Without
  // this, resumeTransition, which accepts only that reason, would never restart the camera.
  if (lifecyclePaused_) {
    if (state_.phase == CameraCapturePhase::paused && state_.pauseReason == CameraPauseReason::privacy) {
      CameraCaptureState next = state_;
      next.pauseReason = CameraPauseReason::lifecycle;
      next.failure.reset();
      next.errorMessage.reset();
      setState(std::move(next));
    }
    co_return;
  }
  QPointer<CameraCaptureController> self(this);
  // As on resume, an outdated start has to settle before start() can begin a new one.
  auto waiting = awaitStartInFlight();
  co_await std::move(waiting);
  if (!self || disposed_ || privacyPaused_ || lifecyclePaused_) co_return;
  if (state_.phase != CameraCapturePhase::paused || state_.pauseReason != CameraPauseReason::privacy) co_return;
  auto starting = start();
  co_await std::move(starting);
}

// Admits one control at a time on an active stream. Callers test this before they create their
// ControlCount, as their own count would refuse them.
bool CameraCaptureController::controlsAllowed(bool capability) const {
  return !disposed_ && activeControlOperations_ == 0 && !privacyPaused_ && !lifecyclePaused_ && !stopRequested_ &&
         state_.phase == CameraCapturePhase::active && capability;
}

// Compares the generation without raising it, because the stream stays the same. A failure is
// therefore only a control message and capture goes on, unlike in driverStep, which would stop the
// camera.
QCoro::Task<bool> CameraCaptureController::setTorchEnabled(bool enabled) {
  if (!controlsAllowed(state_.supportsTorch)) co_return false;
  QPointer<CameraCaptureController> self(this);
  auto driver = driver_;
  ControlCount counted(this);
  const qint64 generation = generation_;
  std::exception_ptr failure;
  try {
    auto setting = driver->setTorchEnabled(enabled);
    co_await std::move(setting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !isCurrentGeneration(generation) || state_.phase != CameraCapturePhase::active) co_return false;
  CameraCaptureState next = state_;
  if (failure) {
    next.controlErrorMessage = captureFailureText(failure);
    setState(std::move(next));
    co_return false;
  }
  next.torchEnabled = enabled;
  next.controlErrorMessage.reset();
  setState(std::move(next));
  co_return true;
}

QCoro::Task<bool> CameraCaptureController::selectCameraDevice(QString deviceId) {
  if (!controlsAllowed(state_.supportsCameraSelection)) co_return false;
  const auto &devices = state_.cameraDevices;
  // An id missing from the published list is refused before the driver is asked.
  if (std::none_of(devices.begin(), devices.end(),
                   [&deviceId](const CameraInputDevice &device) { return device.deviceId == deviceId; })) {
    co_return false;
  }
  // The device is in use already: this counts as success and leaves the stream untouched.
  if (state_.selectedCameraDeviceId == deviceId) co_return true;
  auto selecting = selectDevice(deviceId);
  const bool applied = co_await std::move(selecting);
  co_return applied;
}

// Takes a new generation for the change, so that a later stop or pause outdates it. A driver
// failure goes through driverStep and ends in the error phase, not back on the previous camera.
QCoro::Task<bool> CameraCaptureController::selectDevice(QString deviceId) {
  ControlCount counted(this);
  const qint64 generation = ++generation_;
  auto selecting = driverStep(generation, driver_->selectCameraDevice(deviceId));
  const std::optional<CameraMediaDescriptor> descriptor = co_await std::move(selecting);
  if (!descriptor) co_return false;
  setState(activeStateFrom(*descriptor));
  co_return true;
}

// Works in two ways. If devices can be selected and a switch reacquires the stream, it selects the
// next device of the list; otherwise the driver switches by itself and the state is refreshed from
// it.
QCoro::Task<bool> CameraCaptureController::switchCamera() {
  if (!controlsAllowed(state_.supportsCameraSwitch)) co_return false;
  if (state_.supportsCameraSelection && state_.cameraSwitchReacquiresStream) {
    const auto &devices = state_.cameraDevices;
    if (devices.size() < 2 || !state_.selectedCameraDeviceId) co_return false;
    auto found = std::find_if(devices.begin(), devices.end(), [this](const CameraInputDevice &device) {
      return device.deviceId == *state_.selectedCameraDeviceId;
    });
    if (found == devices.end()) co_return false;
    ++found;
    // Wraps round at the end: with A, B and C and C selected, the iterator reaches the end and A
    // is next.
    const QString next = found == devices.end() ? devices.front().deviceId : found->deviceId;
    auto selecting = selectDevice(next);
    const bool applied = co_await std::move(selecting);
    co_return applied;
  }
  auto driver = driver_;
  ControlCount counted(this);
  const qint64 generation = ++generation_;
  auto switching = driverStep(generation, driver->switchCamera());
  const std::optional<bool> front = co_await std::move(switching);
  // Tests whether there is a result, not its value: a present false means that the switch worked
  // and the camera now in use is not a front one.
  if (!front) co_return false;
  // Torch support is asked for again, since it can differ between cameras. A failed inspection
  // arrives as no controls, so nullopt here means that the switch was overtaken.
  auto inspecting = driverStep(generation, advancedControlsOrNone(driver));
  const std::optional<CameraAdvancedControlCapabilities> capabilities = co_await std::move(inspecting);
  if (!capabilities) co_return false;
  CameraCaptureState next = state_;
  next.isFrontCamera = *front;
  next.cameraDevices = driver->cameraDevices();
  next.selectedCameraDeviceId = driver->selectedCameraDeviceId();
  next.supportsCameraSelection = next.selectedCameraDeviceId.has_value() && next.cameraDevices.size() >= 2;
  for (const auto &device : next.cameraDevices) {
    if (next.selectedCameraDeviceId == device.deviceId) next.cameraLabel = device.label;
  }
  next.supportsTorch = capabilities->supportsTorch;
  next.torchEnabled = false;
  next.sensorZoom = 1.0;
  next.maximumSensorZoom = 1.0;
  next.controlErrorMessage.reset();
  setState(std::move(next));
  co_return true;
}

QCoro::Task<> CameraCaptureController::setMicrophoneEnabled(bool enabled) {
  if (disposed_ || activeControlOperations_ > 0 || enabled == state_.microphoneEnabled) co_return;
  // Without an active stream only the choice is stored; startCapture hands it to the driver later.
  if (state_.phase != CameraCapturePhase::active) {
    CameraCaptureState next = state_;
    next.microphoneEnabled = enabled;
    setState(std::move(next));
    co_return;
  }
  if (!controlsAllowed(state_.supportsMicrophoneToggle)) co_return;
  auto changing = runMicrophoneChange(enabled);
  co_await std::move(changing);
}

// Changes the microphone on the running stream and then tries to bring the torch back. A failed
// microphone change stops the camera through driverStep, while a torch that stays off only leaves
// a message.
QCoro::Task<bool> CameraCaptureController::runMicrophoneChange(bool enabled) {
  auto driver = driver_;
  ControlCount counted(this);
  const qint64 generation = ++generation_;
  const bool torchWasOn = state_.torchEnabled;
  const double zoom = state_.sensorZoom;
  auto changing = driverStep(generation, completedAsTrue(driver->setMicrophoneEnabled(enabled)));
  if (!co_await std::move(changing)) co_return false;
  auto inspecting = driverStep(generation, advancedControlsOrNone(driver));
  const std::optional<CameraAdvancedControlCapabilities> capabilities = co_await std::move(inspecting);
  if (!capabilities) co_return false;
  bool torchOn = false;
  // Starts as failed if the torch was on, so a torch that is no longer supported is reported too.
  // Only a successful restore clears it.
  bool restoreFailed = torchWasOn;
  if (torchWasOn && capabilities->supportsTorch) {
    // A torch that does not come back is reported, not failed closed.
    auto restoring = driverStep(generation, succeededQuietly(driver->setTorchEnabled(true)));
    const std::optional<bool> restored = co_await std::move(restoring);
    if (!restored) co_return false;
    torchOn = *restored;
    restoreFailed = !*restored;
  }
  CameraCaptureState next = state_;
  next.microphoneEnabled = enabled;
  next.supportsTorch = capabilities->supportsTorch;
  next.torchEnabled = torchOn;
  next.supportsSensorZoom = false;
  next.sensorZoom = 1.0;
  next.maximumSensorZoom = 1.0;
  // Zoom is reset and not restored, so an earlier zoom of 2.0 brings the message even if the torch
  // came back; at 1.0 with the torch restored there is none.
  if (restoreFailed || zoom > 1.0) {
    next.controlErrorMessage = QString::fromUtf8(kControlsNotRestoredMessage);
  } else {
    next.controlErrorMessage.reset();
  }
  setState(std::move(next));
  co_return true;
}

// Runs once, whether called directly or by the destructor. The flag and the raised generation make
// steps still waiting discard their results, and the close runs detached because a destructor
// cannot await it; the lambda's copy keeps the driver alive for it.
void CameraCaptureController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  auto driver = driver_;
  SharedOperation<>::start([driver]() { return closeDriverDetached(driver); });
}

// No parent is passed, so the returned pointer is the sole owner of the controller.
std::unique_ptr<CameraCaptureController> createCameraCaptureController(WebRTC &webrtc) {
  return std::make_unique<CameraCaptureController>(std::make_unique<WebRtcCameraMediaDriver>(webrtc));
}

}  // namespace qf
