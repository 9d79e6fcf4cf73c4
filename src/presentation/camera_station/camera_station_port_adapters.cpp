// The station's intent machine and detection work over the real controllers: each port call is one
// controller call. The ports watch the station through a QPointer, so a call that arrives after the
// station is gone changes nothing.
#include "presentation/camera_station/camera_station_port_adapters.h"

#include "media/capture/camera_capture_controller.h"
#include "media/motion/camera_motion_detection_controller.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/sound/camera_sound_detection_controller.h"
#include "media/station/camera_station_detection.h"
#include "media/station/camera_station_intents.h"
#include "media/station/camera_station_publisher.h"
#include "media/station/camera_station_wake_requests.h"
#include "media/wake/camera_background_service.h"
#include "presentation/camera_station/camera_station_flows.h"
#include "presentation/camera_station/camera_station_parts.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

namespace qf::camera_station_detail {

namespace {

// An already finished task, returned when the station or the needed part is absent, so that a
// sequence awaiting the port goes on instead of failing.
QCoro::Task<> stationPortDone() { co_return; }

// Drops only the result. An exception from the task still reaches whoever awaits the port.
QCoro::Task<> ignoreBool(QCoro::Task<bool> task) { co_await std::move(task); }

}  // namespace

StationPorts::StationPorts(CameraStationController *station) : station_(station) {}

// A station that is gone reads as stopped, so callers see no camera at work.
CameraCapturePhase StationPorts::capturePhase() const {
  return station_ ? station_->parts_->capture->state().phase : CameraCapturePhase::stopped;
}

// The capture ports hand back the controller's own task, so the caller waits for the real end of
// the operation and receives its failure.
QCoro::Task<> StationPorts::startCapture() { return station_ ? station_->parts_->capture->start() : stationPortDone(); }
QCoro::Task<> StationPorts::retryCapture() { return station_ ? station_->parts_->capture->retry() : stationPortDone(); }
QCoro::Task<> StationPorts::stopCapture() { return station_ ? station_->parts_->capture->stop() : stationPortDone(); }

QCoro::Task<> StationPorts::pauseCaptureForLifecycle() {
  return station_ ? station_->parts_->capture->pauseForLifecycle() : stationPortDone();
}

QCoro::Task<> StationPorts::resumeCaptureAfterLifecycle() {
  return station_ ? station_->parts_->capture->resumeAfterLifecycle() : stationPortDone();
}

QCoro::Task<> StationPorts::setCapturePrivacyPaused(bool paused) {
  return station_ ? station_->parts_->capture->setPrivacyPaused(paused) : stationPortDone();
}

QCoro::Task<> StationPorts::activateDetectionWork() {
  return station_ ? station_->parts_->detection->activate() : stationPortDone();
}

QCoro::Task<> StationPorts::deactivateDetectionWork() {
  return station_ ? station_->parts_->detection->deactivate() : stationPortDone();
}

// Goes through the request object, not to the wake lock itself, which wakeRequests was built over.
void StationPorts::requestDisplayWakeLock(bool wanted) {
  if (station_) station_->parts_->wakeRequests->request(wanted);
}

void StationPorts::cancelMotionSettingsEditing() {
  if (station_) station_->parts_->motionSettings->cancelEditing();
}

// The two missing cases differ: with no station access is denied, but with no contentAccessAllowed
// service it is granted. When the service is set, its answer decides.
bool StationPorts::contentAccessAllowed() const {
  return station_ &&
         (!station_->parts_->services.contentAccessAllowed || station_->parts_->services.contentAccessAllowed());
}

// Without a publisher (no live peer factory) this station serves no viewer, so the intents never ask
// to start one.
bool StationPorts::hasPairedCredential() const {
  // startPublisher() dereferences both the publisher and the credential on the strength of this
  // test, so keep all three conditions.
  return station_ && station_->parts_->publisher && station_->pairedCredential_.has_value();
}

QCoro::Task<> StationPorts::startPublisher() {
  if (!hasPairedCredential()) return stationPortDone();
  return station_->parts_->publisher->startPublisher(*station_->pairedCredential_);
}

// Asks only for a publisher, not for a credential, so one that is running can still be stopped
// after the credential has been cleared.
QCoro::Task<> StationPorts::stopPublisher(QString reason) {
  return station_ && station_->parts_->publisher ? station_->parts_->publisher->stopPublisher(std::move(reason))
                                                 : stationPortDone();
}

void StationPorts::invalidatePublisherOperations() {
  if (station_ && station_->parts_->publisher) station_->parts_->publisher->invalidateOperations();
}

void StationPorts::releaseCurrentPublisher(QString reason) {
  if (station_ && station_->parts_->publisher) station_->parts_->publisher->releaseCurrentPublisher(reason, false);
}

void StationPorts::setRemoteCameraControlsAllowed(bool allowed) {
  if (station_ && station_->parts_->publisher)
    station_->parts_->publisher->remoteControl().setRemoteCameraControlsAllowed(allowed);
}

// The station is read only before the await, so it may go away while the release is pending. With
// no durable runtime there is nothing to wait for and the task ends at once.
QCoro::Task<> StationPorts::pendingDurablePeerRelease() {
  if (!station_ || !station_->parts_->durableLive) co_return;
  auto releasing = station_->parts_->durableLive->pendingPeerRelease();
  co_await std::move(releasing);
}

// Only the running phase counts; any other phase, and a missing station, give false.
bool StationPorts::backgroundServiceRunning() const {
  return station_ && station_->parts_->background->state().phase == AndroidCameraBackgroundServicePhase::running;
}

QCoro::Task<> StationPorts::refreshBackgroundStatus() {
  return station_ ? ignoreBool(station_->parts_->background->refreshStatus()) : stationPortDone();
}

// A false result from stop() is dropped, so a caller that has to know whether the service still
// runs asks backgroundServiceRunning().
QCoro::Task<> StationPorts::stopBackgroundService() {
  return station_ ? ignoreBool(station_->parts_->background->stop()) : stationPortDone();
}

// The new value is not used; the station only announces that something changed.
void StationPorts::backgroundPreferenceChanged(bool) {
  if (station_) station_->notifyChanged();
}

// Removes this one connection by its handle. A repeated call finds it already disconnected and
// does nothing.
void StationPorts::unregisterLifecycleObserver() {
  if (station_) QObject::disconnect(station_->lifecycleConnection_);
}

// Cuts the signal connections from the controllers to the station. Callbacks handed over at
// construction are not signals and stay in place, which is why those test isDisposed() themselves.
void StationPorts::detachControllerListeners() {
  // Needed for more than the member access: QObject::disconnect() takes a null receiver as a
  // wildcard, which would cut the controllers' connections to every other object too.
  if (!station_) return;
  station_->listenersDetached_ = true;
  for (QObject *source : std::initializer_list<QObject *>{
           station_->parts_->capture.get(), station_->parts_->motion.get(), station_->parts_->sound.get(),
           station_->parts_->motionSettings.get(), station_->parts_->motionClips.get(),
           station_->parts_->continuousRecording.get(), station_->parts_->background.get(),
           station_->parts_->motionAlerts.get(), station_->parts_->clipSharing.get()}) {
    // The alert and clip-sharing controllers are optional, so the list can hold null. The null
    // signal and slot match all connections from this source to the station; other receivers keep
    // theirs.
    if (source) QObject::disconnect(source, nullptr, station_, nullptr);
  }
}

// Calls every close() before any is awaited, so the closes can overlap and a slow one does not
// hold back the start of the next. The caller has to await the whole vector, which holds five
// tasks, or up to seven with alerts and clip sharing, and is empty when the station is gone.
std::vector<QCoro::Task<>> StationPorts::closeDetectionControllers() {
  std::vector<QCoro::Task<>> closes;
  if (!station_) return closes;
  closes.push_back(station_->parts_->motion->close());
  closes.push_back(station_->parts_->sound->close());
  closes.push_back(station_->parts_->motionSettings->close());
  closes.push_back(station_->parts_->motionClips->close());
  closes.push_back(station_->parts_->continuousRecording->close());
  // Unsent alerts are dropped from the outbox when Camera Mode ends.
  if (station_->parts_->motionAlerts) closes.push_back(station_->parts_->motionAlerts->close());
  // Events not yet bound to a published alert are abandoned; the rest stay with the journal.
  if (station_->parts_->clipSharing) closes.push_back(station_->parts_->clipSharing->close());
  return closes;
}

// The immediate counterpart to closeDetectionControllers(), with nothing to await. It covers the
// five controllers every station has; capture and the background service have their own ports, so
// the caller sets the order between them.
void StationPorts::disposeDetectionControllers() {
  if (!station_) return;
  station_->parts_->motion->dispose();
  station_->parts_->sound->dispose();
  station_->parts_->motionSettings->dispose();
  station_->parts_->motionClips->dispose();
  station_->parts_->continuousRecording->dispose();
}

QCoro::Task<> StationPorts::closeBackgroundService() {
  return station_ ? station_->parts_->background->close() : stationPortDone();
}

void StationPorts::disposeCapture() {
  if (station_) station_->parts_->capture->dispose();
}

void StationPorts::disposeBackgroundService() {
  if (station_) station_->parts_->background->dispose();
}

StationDetectionPorts::StationDetectionPorts(CameraStationController *station) : station_(station) {}

// A destroyed station counts as disposed, so work that resumes late needs only this one question.
bool StationDetectionPorts::stationDisposed() const { return !station_ || station_->isDisposed(); }

// The detection work is created before the intent machine, so machine can still be null here;
// detection then counts as not wanted.
bool StationDetectionPorts::detectionDesired() const {
  return station_ && station_->parts_->machine && station_->parts_->machine->desiredDetectionActive();
}

CameraCapturePhase StationDetectionPorts::capturePhase() const {
  return station_ ? station_->parts_->capture->state().phase : CameraCapturePhase::stopped;
}

// Without a station the microphone reads as off.
bool StationDetectionPorts::captureMicrophoneEnabled() const {
  return station_ && station_->parts_->capture->state().microphoneEnabled;
}

bool StationDetectionPorts::captureUsesFrontCamera() const {
  return station_ && station_->parts_->capture->state().isFrontCamera;
}

void StationDetectionPorts::selectMotionLens(MotionDetectionLens lens) {
  if (station_) station_->parts_->motionSettings->selectLens(lens);
}

// With no station there is no confirmed profile; otherwise the station's own lookup decides for
// this lens.
std::optional<MotionDetectionProfile> StationDetectionPorts::confirmedProfile(MotionDetectionLens lens) const {
  if (!station_) return std::nullopt;
  return station_->confirmedProfileFor(lens);
}

// This and the following ports return each controller's task separately, so the detection work can
// choose which one to wait for before it starts another.
QCoro::Task<> StationDetectionPorts::setRollingHistoryCameraActive(bool active) {
  return station_ ? station_->parts_->continuousRecording->setCameraActive(active) : stationPortDone();
}

// Sound is told of camera and microphone separately, while the other detection controllers take
// the camera state alone.
QCoro::Task<> StationDetectionPorts::setSoundMediaActive(bool cameraActive, bool microphoneActive) {
  return station_ ? station_->parts_->sound->setMediaActive(cameraActive, microphoneActive) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::setEventClipsCameraActive(bool active) {
  return station_ ? station_->parts_->motionClips->setCameraActive(active) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::setMotionCameraActive(bool active) {
  return station_ ? station_->parts_->motion->setCameraActive(active) : stationPortDone();
}

QCoro::Task<> StationDetectionPorts::applyMotionConfig(MotionDetectionConfig config) {
  return station_ ? station_->parts_->motion->applyConfirmedConfig(std::move(config)) : stationPortDone();
}

// A committed event (once per instant, while detection is wanted) first gets its encrypted clip
// binding (waited for at most 500 ms), then goes to the foreground Space alerts, bound by the digest of
// its event key when sharing prepared one, and to the event clips.
QCoro::Task<> StationDetectionPorts::handleClipMotionEvent(MotionDetectionEvent event) {
  if (!station_) co_return;
  // Copied into the coroutine frame because the ports object may be gone after an await. From here
  // on the code uses only locals, not station_.
  QPointer<CameraStationController> station = station_;
  std::optional<EncryptedMotionClipEventBinding> binding;
  if (station->parts_->clipSharing) {
    try {
      auto preparing = station->parts_->clipSharing->prepareMotionEventWithDeadline(event.occurredAt());
      // The await sits inside the try, so a failure while preparing leaves binding empty and the
      // event goes on without it.
      binding = co_await std::move(preparing);
    } catch (...) {
      // The alert and the local clip go on unbound.
    }
    // Needed only on this path: without clip sharing nothing has suspended since the first check.
    // It runs after a failed preparation too, and an event whose station was disposed meanwhile is
    // dropped.
    if (!station || station->isDisposed()) co_return;
  }
  if (station->parts_->motionAlerts) {
    std::optional<CameraMotionAlertBinding> alertBinding;
    // This digest is what the alert callbacks later look up in clip sharing to find the event
    // again. Without a binding the alert is still sent on, but with no clip tied to it.
    if (binding) alertBinding = CameraMotionAlertBinding{binding->eventKeyDigestSha256()};
    // Comes before the clip call because that one moves the event away.
    station->parts_->motionAlerts->handleCommittedMotionEvent(event, alertBinding);
  }
  // The returned task ends only when the clip controller has dealt with the event; the alert call
  // above is not awaited.
  auto clipping = station->parts_->motionClips->handleCommittedMotionEvent(std::move(event));
  co_await std::move(clipping);
}

QCoro::Task<> StationDetectionPorts::noteClipActivity() {
  return station_ ? station_->parts_->motionClips->noteActivity() : stationPortDone();
}

StationControlPorts::StationControlPorts(CameraStationController *station) : station_(station) {}

bool StationControlPorts::stationDisposed() const { return !station_ || station_->isDisposed(); }

// Answers what the intent machine wants, not whether a publisher is running. The publisher is
// created before the machine, so a null machine counts as not wanted.
bool StationControlPorts::publisherDesired() const {
  return station_ && station_->parts_->machine && station_->parts_->machine->desiredPublisherActive();
}

bool StationControlPorts::detectionDesired() const {
  return station_ && station_->parts_->machine && station_->parts_->machine->desiredDetectionActive();
}

void StationControlPorts::cancelMotionSettingsEditing() {
  if (station_) station_->parts_->motionSettings->cancelEditing();
}

// Drives the same detection object as the intent machine's port, so both act on one state.
QCoro::Task<> StationControlPorts::activateDetectionWork() {
  return station_ ? station_->parts_->detection->activate() : stationPortDone();
}

QCoro::Task<> StationControlPorts::deactivateDetectionWork() {
  return station_ ? station_->parts_->detection->deactivate() : stationPortDone();
}

// Goes through the flows and not straight to the recording controller, because the flow also
// forgets the run's binding; the next run then loads a new one.
QCoro::Task<> StationControlPorts::disableContinuousRecording() {
  return station_ ? station_->flows_->disableContinuousRecording() : stationPortDone();
}

// One enabled source is enough: with motion and event clips off but rolling history on, the answer
// is true. Sound detection is not counted.
bool StationControlPorts::localEvidenceEnabled() const {
  return station_ && (station_->parts_->continuousRecording->state().enabled ||
                      station_->parts_->motion->state().enabled || station_->parts_->motionClips->state().enabled);
}

// Uses the station's transient messages, where the longer flows report their failures as well.
void StationControlPorts::showCameraControlFailure(const QString &text) {
  if (station_) emit station_->transientMessage(text);
}

}  // namespace qf::camera_station_detail
