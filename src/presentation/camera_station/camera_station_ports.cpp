// The station's intent machine and detection work over the real controllers: each port call is one
// controller call. The ports watch the station through a QPointer, so a call that arrives after the
// station is gone changes nothing.
#include "presentation/camera_station/camera_station_ports.h"

#include "media/capture/camera_capture_controller.h"
#include "media/motion/camera_motion_detection_controller.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/sound/camera_sound_detection_controller.h"
#include "media/station/camera_station_detection.h"
#include "media/station/camera_station_intents.h"
#include "media/station/camera_station_publisher.h"
#include "media/station/camera_station_wake_requests.h"
#include "media/wake/camera_background_service.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

namespace qf::camera_station_detail {

namespace {

// An already finished task for the branch where there is nothing to call. Both arms of the
// conditionals below need the type QCoro::Task<>, and a caller can co_await the result without
// asking whether the station was still there.
QCoro::Task<> stationPortDone() { co_return; }

// Turns a Task<bool> into the Task<> that the port interface asks for; the bool is dropped, so the
// port's caller never sees it. The task is taken by value because the parameter then lives in this
// coroutine's frame until the await is over, whereas a reference to the caller's temporary would
// dangle after a suspension.
QCoro::Task<> ignoreBool(QCoro::Task<bool> task) { co_await std::move(task); }

}  // namespace

StationPorts::StationPorts(CameraStationController *station) : station_(station) {}

// With the station gone the phase reads as stopped, so a late caller is not told of a running
// camera.
CameraCapturePhase StationPorts::capturePhase() const {
  return station_ ? station_->capture_->state().phase : CameraCapturePhase::stopped;
}

QCoro::Task<> StationPorts::startCapture() { return station_ ? station_->capture_->start() : stationPortDone(); }
QCoro::Task<> StationPorts::retryCapture() { return station_ ? station_->capture_->retry() : stationPortDone(); }
QCoro::Task<> StationPorts::stopCapture() { return station_ ? station_->capture_->stop() : stationPortDone(); }

QCoro::Task<> StationPorts::pauseCaptureForLifecycle() {
  return station_ ? station_->capture_->pauseForLifecycle() : stationPortDone();
}

QCoro::Task<> StationPorts::resumeCaptureAfterLifecycle() {
  return station_ ? station_->capture_->resumeAfterLifecycle() : stationPortDone();
}

QCoro::Task<> StationPorts::setCapturePrivacyPaused(bool paused) {
  return station_ ? station_->capture_->setPrivacyPaused(paused) : stationPortDone();
}

QCoro::Task<> StationPorts::activateDetectionWork() {
  return station_ ? station_->detection_->activate() : stationPortDone();
}

QCoro::Task<> StationPorts::deactivateDetectionWork() {
  return station_ ? station_->detection_->deactivate() : stationPortDone();
}

void StationPorts::requestDisplayWakeLock(bool wanted) {
  if (station_) station_->wakeRequests_->request(wanted);
}

void StationPorts::cancelMotionSettingsEditing() {
  if (station_) station_->motionSettings_->cancelEditing();
}

bool StationPorts::contentAccessAllowed() const {
  // A missing station denies access, while a station whose services set no callback grants it. The
  // callback is optional, so it is tested before it is called.
  return station_ && (!station_->services_.contentAccessAllowed || station_->services_.contentAccessAllowed());
}

// Without a publisher (no live peer factory) this station serves no viewer, so the intents never ask
// to start one.
bool StationPorts::hasPairedCredential() const {
  return station_ && station_->publisher_ && station_->pairedCredential_.has_value();
}

QCoro::Task<> StationPorts::startPublisher() {
  // This check covers all that the next line relies on: station alive, publisher present,
  // credential set. Without it that line could dereference a null pointer or an empty optional.
  if (!hasPairedCredential()) return stationPortDone();
  return station_->publisher_->startPublisher(*station_->pairedCredential_);
}

QCoro::Task<> StationPorts::stopPublisher(QString reason) {
  // && binds tighter than ?:, so both the station and its publisher must exist for the first arm.
  // The reason is moved from only in that arm.
  return station_ && station_->publisher_ ? station_->publisher_->stopPublisher(std::move(reason)) : stationPortDone();
}

void StationPorts::invalidatePublisherOperations() {
  if (station_ && station_->publisher_) station_->publisher_->invalidateOperations();
}

void StationPorts::releaseCurrentPublisher(QString reason) {
  if (station_ && station_->publisher_) station_->publisher_->releaseCurrentPublisher(reason, false);
}

void StationPorts::setRemoteCameraControlsAllowed(bool allowed) {
  if (station_ && station_->publisher_) station_->publisher_->remoteControl().setRemoteCameraControlsAllowed(allowed);
}

bool StationPorts::backgroundServiceRunning() const {
  // True in the running phase alone; whatever other phase the service is in counts as not running.
  return station_ && station_->background_->state().phase == AndroidCameraBackgroundServicePhase::running;
}

QCoro::Task<> StationPorts::refreshBackgroundStatus() {
  return station_ ? ignoreBool(station_->background_->refreshStatus()) : stationPortDone();
}

QCoro::Task<> StationPorts::stopBackgroundService() {
  return station_ ? ignoreBool(station_->background_->stop()) : stationPortDone();
}

// The new preference is not passed on. The port only has the station notify, so it must already be
// stored wherever it is read from.
void StationPorts::backgroundPreferenceChanged(bool) {
  if (station_) station_->notifyChanged();
}

void StationPorts::unregisterLifecycleObserver() {
  // Disconnecting by the stored handle removes that one connection and leaves others alone. A
  // second call finds it already cut and changes nothing.
  if (station_) QObject::disconnect(station_->lifecycleConnection_);
}

void StationPorts::detachControllerListeners() {
  if (!station_) return;
  // Raised before the first disconnect; nothing in this method lowers it or connects the listeners
  // again.
  station_->listenersDetached_ = true;
  // The element type is spelled out because the pointers are of different classes, and a loop over
  // a bare braced list could not deduce one type from them.
  for (QObject *source : std::initializer_list<QObject *>{
           station_->capture_.get(), station_->motion_.get(), station_->sound_.get(), station_->motionSettings_.get(),
           station_->motionClips_.get(), station_->continuousRecording_.get(), station_->background_.get()}) {
    // A null signal and a null slot are wildcards: this cuts each connection from the source to
    // the station, including lambdas that use the station as their context. Connections to other
    // receivers stay.
    QObject::disconnect(source, nullptr, station_, nullptr);
  }
}

// Calls close() on all five controllers before returning, so that the caller can await the closes
// together instead of one after another. With the station gone the vector is empty and a loop over
// it simply ends. The background service is not in the list; it has closeBackgroundService().
std::vector<QCoro::Task<>> StationPorts::closeDetectionControllers() {
  std::vector<QCoro::Task<>> closes;
  if (!station_) return closes;
  closes.push_back(station_->motion_->close());
  closes.push_back(station_->sound_->close());
  closes.push_back(station_->motionSettings_->close());
  closes.push_back(station_->motionClips_->close());
  closes.push_back(station_->continuousRecording_->close());
  return closes;
}

// The same five controllers in the same order as closeDetectionControllers(), so a controller
// added to one list belongs in the other too. This call is synchronous and waits for no close
// still in progress; awaiting those tasks first is up to the caller.
void StationPorts::disposeDetectionControllers() {
  if (!station_) return;
  station_->motion_->dispose();
  station_->sound_->dispose();
  station_->motionSettings_->dispose();
  station_->motionClips_->dispose();
  station_->continuousRecording_->dispose();
}

QCoro::Task<> StationPorts::closeBackgroundService() {
  return station_ ? station_->background_->close() : stationPortDone();
}

void StationPorts::disposeCapture() {
  if (station_) station_->capture_->dispose();
}

void StationPorts::disposeBackgroundService() {
  if (station_) station_->background_->dispose();
}

StationDetectionPorts::StationDetectionPorts(CameraStationController *station) : station_(station) {}

// True in two cases: the station object is destroyed, or it still exists but has been disposed.
// The null test comes first because isDisposed() can only be asked of a live object.
bool StationDetectionPorts::stationDisposed() const { return !station_ || station_->isDisposed(); }

bool StationDetectionPorts::detectionDesired() const {
  // machine_ has its own null check, so a question asked while the station holds no intent machine
  // gets false instead of a crash.
  return station_ && station_->machine_ && station_->machine_->desiredDetectionActive();
}

CameraCapturePhase StationDetectionPorts::capturePhase() const {
  return station_ ? station_->capture_->state().phase : CameraCapturePhase::stopped;
}

bool StationDetectionPorts::captureMicrophoneEnabled() const {
  return station_ && station_->capture_->state().microphoneEnabled;
}

bool StationDetectionPorts::captureUsesFrontCamera() const {
  return station_ && station_->capture_->state().isFrontCamera;
}

void StationDetectionPorts::selectMotionLens(MotionDetectionLens lens) {
  if (station_) station_->motionSettings_->selectLens(lens);
}

std::optional<MotionDetectionProfile> StationDetectionPorts::confirmedProfile(MotionDetectionLens lens) const {
  if (!station_) return std::nullopt;
  return station_->confirmedProfileFor(lens);
}

QCoro::Task<> StationDetectionPorts::setRollingHistoryCameraActive(bool active) {
  return station_ ? station_->continuousRecording_->setCameraActive(active) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::setSoundMediaActive(bool cameraActive, bool microphoneActive) {
  // Camera and microphone travel in one call, so the sound controller gets them as a pair and
  // there is no moment between two calls when only one is up to date.
  return station_ ? station_->sound_->setMediaActive(cameraActive, microphoneActive) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::setEventClipsCameraActive(bool active) {
  return station_ ? station_->motionClips_->setCameraActive(active) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::setMotionCameraActive(bool active) {
  return station_ ? station_->motion_->setCameraActive(active) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::applyMotionConfig(MotionDetectionConfig config) {
  return station_ ? station_->motion_->applyConfirmedConfig(std::move(config)) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::handleClipMotionEvent(MotionDetectionEvent event) {
  return station_ ? station_->motionClips_->handleCommittedMotionEvent(std::move(event)) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::noteClipActivity() {
  return station_ ? station_->motionClips_->noteActivity() : stationPortDone();
}

StationControlPorts::StationControlPorts(CameraStationController *station) : station_(station) {}

bool StationControlPorts::stationDisposed() const { return !station_ || station_->isDisposed(); }

bool StationControlPorts::publisherDesired() const {
  return station_ && station_->machine_ && station_->machine_->desiredPublisherActive();
}

bool StationControlPorts::detectionDesired() const {
  return station_ && station_->machine_ && station_->machine_->desiredDetectionActive();
}

void StationControlPorts::cancelMotionSettingsEditing() {
  if (station_) station_->motionSettings_->cancelEditing();
}

QCoro::Task<> StationControlPorts::activateDetectionWork() {
  return station_ ? station_->detection_->activate() : stationPortDone();
}

QCoro::Task<> StationControlPorts::deactivateDetectionWork() {
  return station_ ? station_->detection_->deactivate() : stationPortDone();
}

QCoro::Task<> StationControlPorts::disableContinuousRecording() {
  // Goes to the station's own method, not straight to continuousRecording_ as
  // setRollingHistoryCameraActive() does.
  return station_ ? station_->disableContinuousRecording() : stationPortDone();
}

bool StationControlPorts::localEvidenceEnabled() const {
  // One enabled feature of the three is enough: recording off, motion on and clips off gives true.
  // Sound detection is not consulted, so with sound alone enabled the answer is false.
  return station_ && (station_->continuousRecording_->state().enabled || station_->motion_->state().enabled ||
                      station_->motionClips_->state().enabled);
}

void StationControlPorts::showCameraControlFailure(const QString &text) {
  // Emits the station's signal from outside its class, which Qt permits because signals are
  // public. CameraStationScreen is connected to it and shows the text as its brief overlay
  // message.
  if (station_) emit station_->transientMessage(text);
}

}  // namespace qf::camera_station_detail
