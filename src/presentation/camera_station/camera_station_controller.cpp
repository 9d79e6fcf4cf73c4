// The station itself: its parts made in a fixed order, the listeners that keep detection work in step
// with capture wired before the first transition, what the screen reads, and the awaited close.
#include "presentation/camera_station/camera_station_controller.h"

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
#include "media/station/durable_camera_live_runtime.h"
#include "media/wake/camera_background_service.h"
#include "presentation/camera_station/camera_station_flows.h"
#include "presentation/camera_station/camera_station_parts.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include <QGuiApplication>

namespace qf {

namespace {

// The station's background steps and close() end here without throwing, so a failed step looks
// finished to whoever waits.
QCoro::Task<> awaitQuietly(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Whoever needed this outcome has its own report; the station only waits for the end.
  }
}

// Runs a step to its end without a waiter; its failure is of no use to anyone.
void startDetached(QCoro::Task<> task) {
  // The task is a local captured by reference, so the lambda has to run before this function
  // returns; from there the wrapper coroutine owns the task.
  SharedOperation<>::start([&task]() { return awaitQuietly(std::move(task)); });
}

// Visible needs both a resumed application and permission to show content. A service set without
// the permission callback counts as permitted, so only the application state decides then.
bool stationVisible(const CameraStationServices &services) {
  const bool contentAllowed = !services.contentAccessAllowed || services.contentAccessAllowed();
  return cameraStationResumed(QGuiApplication::applicationState()) && contentAllowed;
}

}  // namespace

CameraStationController::CameraStationController(CameraStationServices services,
                                                 std::optional<PairCredential> pairedCredential, QObject *parent)
    : QObject(parent) {
  // Worked out before the services are moved into the parts; after the move this would read a
  // moved-from object.
  const bool visible = stationVisible(services);
  parts_ = std::make_unique<camera_station_detail::StationParts>(this, std::move(services), visible);
  flows_ = new CameraStationFlows(this);
  // Connected before the flows and the machine begin, so the first state change they cause already
  // reaches the handlers.
  wireListeners();
  pairedCredential_ = std::move(pairedCredential);
  flows_->begin();
  // None of these starts is waited for, so loading may finish before or after capture becomes
  // active; initializeMotionSettings checks for the second case itself.
  startDetached(initializeMotionSettings());
  // Whether this camera may send alerts: an active durable enrollment.
  if (parts_->motionAlerts) startDetached(parts_->motionAlerts->initialize());
  // Whether this camera can seal clips for its Space: an enrollment and a registered recipient.
  if (parts_->clipSharing) startDetached(parts_->clipSharing->initialize());
  // Begun last, when the parts, the listeners and the paired credential are in place.
  startDetached(parts_->machine->begin());
}

// Coroutines still waiting hold their own copy of this flag and read false when they resume, so
// they leave before touching the destroyed station.
CameraStationController::~CameraStationController() { *alive_ = false; }

void CameraStationController::setDialogs(Dialogs dialogs) { dialogs_ = std::move(dialogs); }

// Parts that are handed out by reference are dereferenced without a check. Those that may be
// absent in some setups, such as alerts, clip sharing, the publisher and the durable runtime, are
// handed out as pointers, and callers must test them for null.
CameraCaptureController &CameraStationController::capture() const { return *parts_->capture; }
CameraMotionDetectionController &CameraStationController::motion() const { return *parts_->motion; }
CameraSoundDetectionController &CameraStationController::sound() const { return *parts_->sound; }
CameraMotionSettingsController &CameraStationController::motionSettings() const { return *parts_->motionSettings; }
CameraMotionEventClipController &CameraStationController::motionClips() const { return *parts_->motionClips; }
CameraContinuousRecordingController &CameraStationController::continuousRecording() const {
  return *parts_->continuousRecording;
}
AndroidCameraBackgroundServiceController &CameraStationController::backgroundService() const {
  return *parts_->background;
}
CameraMotionAlertController *CameraStationController::motionAlerts() const { return parts_->motionAlerts.get(); }
CameraEncryptedMotionClipShareController *CameraStationController::clipSharing() const {
  return parts_->clipSharing.get();
}
CameraStationIntentMachine &CameraStationController::intents() const { return *parts_->machine; }
CameraStationPublisher *CameraStationController::publisher() const { return parts_->publisher; }
DurableCameraLiveRuntime *CameraStationController::durableLive() const { return parts_->durableLive.get(); }

void CameraStationController::syncDurableEligibility() {
  // Once closing has begun, the runtime is being ended and its eligibility is no longer updated.
  if (!parts_->durableLive || closing_) return;
  // All three must hold: the station is in use, capture is really active, and the person still
  // wants to publish. Capture that is running but no longer meant to be published is not eligible.
  const bool eligible = !isDisposed() && parts_->capture->state().phase == CameraCapturePhase::active &&
                        parts_->machine->desiredPublisherActive();
  // Space viewers hear a privacy pause as a pause, as a paired viewer does.
  const bool privacy = parts_->machine->desiredIntent() == CameraStationDesiredIntent::privacyPaused;
  // The reason goes along in every case. For example, under a privacy pause the runtime gets false
  // with the privacy text, and after a plain stop it gets false with the inactive text.
  parts_->durableLive->setCameraModeEligible(
      eligible,
      privacy ? station_reason::kPrivacyShutterClosed : QString::fromLatin1(durable_camera_text::kCameraModeInactive));
}

void CameraStationController::startDurableWaiting() {
  if (parts_->durableLive && !isDisposed()) startDetached(parts_->durableLive->startWaiting());
}

void CameraStationController::stopDurableWaiting() {
  if (parts_->durableLive && !isDisposed()) parts_->durableLive->stopWaiting();
}

void CameraStationController::retryDurableLive() {
  if (parts_->durableLive && !isDisposed()) startDetached(parts_->durableLive->retry());
}

void CameraStationController::abandonDurableRecovery() {
  // Nothing is asked unless there is a retained recovery to give up.
  if (parts_->durableLive && !isDisposed() && parts_->durableLive->state().recoveryRetained) {
    startDetached(confirmAbandonDurableRecovery());
  }
}

QCoro::Task<> CameraStationController::confirmAbandonDurableRecovery() {
  auto alive = alive_;
  // Remembers which runtime the question was about; the guarded pointer becomes null if that
  // runtime is destroyed while the dialog is open.
  QPointer<DurableCameraLiveRuntime> runtime(parts_->durableLive.get());
  // Without a dialog this goes straight on, unlike the clip sharing questions, which do nothing
  // when they cannot ask.
  if (dialogs_.abandonDurableRecovery) {
    auto asking = confirmInDialog(dialogs_.abandonDurableRecovery());
    const bool confirmed = co_await std::move(asking);
    if (!*alive || !confirmed) co_return;
  }
  // The answer applies only to the runtime it was asked about, so a different one in its place is
  // left alone.
  if (isDisposed() || !runtime || runtime != parts_->durableLive.get()) co_return;
  const DurableCameraLiveState &state = runtime->state();
  // The recovery may have been resolved while the dialog was open. It must still be retained and
  // still be waiting for a decision before it is abandoned.
  if (!state.recoveryRetained || state.phase != DurableCameraLivePhase::recoveryRequired) co_return;
  auto abandoning = runtime->abandonRecovery();
  co_await std::move(abandoning);
}

void CameraStationController::wireListeners() {
  // This connection is kept in a member so that it can be cut on its own, apart from the others.
  lifecycleConnection_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                 &CameraStationController::handleApplicationState);
  // Detection work is put in step before the screen is told, so listeners to changed() read the
  // state after the station has reacted. The station is the connection's context, so Qt drops the
  // connection when the station is destroyed.
  connect(parts_->capture.get(), &CameraCaptureController::stateChanged, this, [this] {
    handleCaptureChanged();
    notifyChanged();
  });
  connect(parts_->motionSettings.get(), &CameraMotionSettingsController::stateChanged, this, [this] {
    handleMotionSettingsChanged();
    notifyChanged();
  });
  // These four share the lifecycle base class and its signal, and none needs a reaction beyond
  // drawing the screen again.
  for (CameraFeatureLifecycle *feature : std::initializer_list<CameraFeatureLifecycle *>{
           parts_->motion.get(), parts_->sound.get(), parts_->motionClips.get(), parts_->continuousRecording.get()}) {
    connect(feature, &CameraFeatureLifecycle::stateChanged, this, &CameraStationController::notifyChanged);
  }
  connect(parts_->background.get(), &AndroidCameraBackgroundServiceController::stateChanged, this,
          &CameraStationController::notifyChanged);
  connect(parts_->wakeRequests, &CameraStationWakeRequests::warningChanged, this,
          &CameraStationController::notifyChanged);
  if (parts_->motionAlerts) {
    connect(parts_->motionAlerts.get(), &CameraMotionAlertController::stateChanged, this,
            &CameraStationController::notifyChanged);
  }
  if (parts_->clipSharing) {
    connect(parts_->clipSharing.get(), &CameraEncryptedMotionClipShareController::stateChanged, this,
            &CameraStationController::notifyChanged);
  }
  if (parts_->publisher) {
    // The link check comes first because it records the publisher's failure, which later
    // notifications are compared with.
    connect(parts_->publisher, &CameraStationPublisher::changed, this, [this] {
      checkPairedLinkAfterFailure();
      notifyChanged();
    });
  }
  if (parts_->durableLive) {
    connect(parts_->durableLive.get(), &DurableCameraLiveRuntime::stateChanged, this,
            &CameraStationController::notifyChanged);
  }
  if (parts_->talk)
    connect(parts_->talk, &ReceivedTalkIndicator::changed, this, &CameraStationController::notifyChanged);
}

// Viewer eligibility and the watched peers are kept up to date even after the listeners are
// detached; only clip eligibility and the signal to the screen stop then. Clip eligibility is set
// before the signal, so the screen reads the new value.
void CameraStationController::notifyChanged() {
  syncDurableEligibility();
  watchReceivedTalk();
  if (listenersDetached_) return;
  refreshClipSharingEligibility();
  emit changed();
}

void CameraStationController::checkPairedLinkAfterFailure() {
  const std::optional<LivePeerState> state = publisherState();
  const bool failed = state && state->phase == LivePeerPhase::error;
  // Only the step into failure counts. For example, two notifications in a row with the error
  // phase start one check, while error, recovery and error again start two.
  const bool failedNow = failed && !publisherFailed_;
  publisherFailed_ = failed;
  // Once the link is known to have ended, or without a credential or a service to ask, a failure
  // starts no check.
  if (!failedNow || pairedLinkEnded_ || !pairedCredential_ || !parts_->services.pairedLinkEnded || isDisposed()) return;
  // Raising the generation makes the answer of any check still running out of date.
  startDetached(checkPairedLink(*pairedCredential_, ++linkCheckGeneration_));
}

QCoro::Task<> CameraStationController::checkPairedLink(PairCredential credential, quint64 generation) {
  QPointer<CameraStationController> self(this);
  // Read before the credential is moved into the service call, because it is needed again after
  // the wait.
  const QString pairId = credential.pairId();
  // Stays false when the check throws, so an unreachable service never marks the link as ended.
  bool ended = false;
  try {
    auto checking = parts_->services.pairedLinkEnded(std::move(credential));
    ended = co_await std::move(checking);
  } catch (...) {
    // Unreachable or unclear: the link may still be good.
  }
  // An answer is dropped when the station has gone, the link is good, or a newer check has started
  // since.
  if (!self || isDisposed() || !ended || generation != linkCheckGeneration_) co_return;
  // The credential may have been replaced or removed during the wait; an answer about another pair
  // says nothing about this one.
  if (!pairedCredential_ || pairedCredential_->pairId() != pairId) co_return;
  pairedLinkEnded_ = true;
  notifyChanged();
}

void CameraStationController::refreshClipSharingEligibility() {
  if (!parts_->clipSharing || parts_->clipSharing->isClosed() || isDisposed()) return;
  // Active here means more than a running camera: motion detection must be on and the station
  // visible too. Sending the application to the background is enough to make this false.
  const bool cameraActive = parts_->capture->state().phase == CameraCapturePhase::active &&
                            parts_->motion->state().enabled && stationVisible(parts_->services);
  // A station without alerts counts as having them off.
  const bool alertsOn = parts_->motionAlerts && parts_->motionAlerts->state().enabled;
  parts_->clipSharing->setEligibility(cameraActive, alertsOn, parts_->motionClips->state().enabled);
}

// A missing machine counts as disposed, so callers can ask this while the parts are not complete.
bool CameraStationController::isDisposed() const { return !parts_->machine || parts_->machine->isDisposed(); }

bool CameraStationController::displayWakeLockActive() const {
  // A request that carries a warning is not reported as an active wake lock.
  return parts_->wakeRequests->isRequested() && !parts_->wakeRequests->warning();
}

bool CameraStationController::displayWakeLockWarning() const { return parts_->wakeRequests->warning(); }

std::optional<LivePeerState> CameraStationController::publisherState() const {
  // The publisher part can exist without a live peer; both cases give no state, which is different
  // from a peer in the error phase.
  if (!parts_->publisher || !parts_->publisher->publisher()) return std::nullopt;
  return parts_->publisher->publisher()->state();
}

bool CameraStationController::publisherRetryOffered() const {
  return parts_->publisher && parts_->publisher->canRetryPublisher();
}

bool CameraStationController::publisherRetryInProgress() const {
  return parts_->publisher && parts_->publisher->publisherRetryInProgress();
}

bool CameraStationController::remoteCameraControlsAllowed() const {
  return parts_->publisher && parts_->publisher->remoteControl().remoteCameraControlsAllowed();
}

// Support depends only on there being a publisher; whether control is allowed at the moment is a
// separate setting.
bool CameraStationController::remoteCameraControlSupported() const { return parts_->publisher != nullptr; }

bool CameraStationController::viewerTalking() const { return parts_->talk && parts_->talk->viewerHeard(); }

void CameraStationController::watchReceivedTalk() {
  if (!parts_->talk || isDisposed()) return;
  // The list is built anew at each call and handed over whole, so peers that have gone simply no
  // longer appear in it.
  std::vector<LivePeerController *> peers;
  if (parts_->publisher && parts_->publisher->publisher()) peers.push_back(parts_->publisher->publisher());
  if (parts_->durableLive) {
    // This method runs at every notification, so the unique connection keeps one link per peer; a
    // plain one would add another each time and call this method many times for one change.
    for (LivePeerController *peer : parts_->durableLive->activeControllers()) {
      peers.push_back(peer);
      // The runtime does not speak for every change of its peers; audio arriving is one it keeps.
      connect(peer, &LivePeerController::stateChanged, this, &CameraStationController::watchReceivedTalk,
              Qt::UniqueConnection);
    }
  }
  parts_->talk->watch(peers);
}

void CameraStationController::handleApplicationState(Qt::ApplicationState state) {
  if (isDisposed()) return;
  // The machine hears of each state change, while alert recovery below reacts only to a return.
  parts_->machine->handleApplicationState(state);
  // Alerts stored while the application was away are delivered again as soon as it is back.
  const bool resumed = cameraStationResumed(state);
  // Compared with the previous value, so recovery runs once per return. Going from inactive to
  // active starts it; a second active report does not.
  if (parts_->motionAlerts && resumed && !resumed_) parts_->motionAlerts->retryRecovery();
  resumed_ = resumed;
}

MotionDetectionLens CameraStationController::activeMotionLens() const {
  return parts_->capture->state().isFrontCamera ? MotionDetectionLens::user : MotionDetectionLens::environment;
}

// Empty until preferences have been confirmed. Callers take that as a reason to keep motion
// detection off for the lens.
std::optional<MotionDetectionProfile> CameraStationController::confirmedProfileFor(MotionDetectionLens lens) const {
  const auto &preferences = parts_->motionSettings->state().confirmedPreferences;
  if (!preferences) return std::nullopt;
  return preferences->profileFor(lens);
}

void CameraStationController::handleCaptureChanged() {
  // Comes before the disposed check, so a disposed station is still reported as not eligible to
  // Space viewers.
  syncDurableEligibility();
  if (isDisposed()) return;
  const CameraCaptureState &capture = parts_->capture->state();
  const auto &sound = parts_->sound->state();
  // One part still marked active is enough to need a shutdown. Once all four are off, further
  // capture changes start no new deactivation.
  const bool anyCameraActive = sound.cameraActive || parts_->motion->state().cameraActive ||
                               parts_->motionClips->state().cameraActive ||
                               parts_->continuousRecording->state().cameraActive;
  if (capture.phase != CameraCapturePhase::active && anyCameraActive) {
    startDetached(parts_->detection->deactivate());
    return;
  }
  // The microphone is released as soon as capture drops it.
  if (!capture.audioActive() && sound.microphoneActive) {
    // Only the microphone flag is lowered. With sound holding both camera and microphone, the call
    // passes true and false, so its camera side goes on.
    startDetached(parts_->sound->setMediaActive(sound.cameraActive, false));
  }
}

void CameraStationController::handleMotionSettingsChanged() {
  // While the current lens has a confirmed profile there is nothing to withdraw, so ordinary edits
  // in the settings do not interrupt detection.
  if (isDisposed() || confirmedProfileFor(activeMotionLens())) return;
  // A reset, a failure or another lens: the old profile must not keep running.
  parts_->detection->forgetAppliedProfile();
  // Motion and its clips are the parts stopped here; sound detection and continuous recording are
  // left as they are.
  if (parts_->motion->state().cameraActive || parts_->motionClips->state().cameraActive) {
    startDetached(parts_->motion->setCameraActive(false));
    startDetached(parts_->motionClips->setCameraActive(false));
  }
}

void CameraStationController::handleSoundTeardownFailure() {
  // A stop already under way covers this failure, so it gets neither a second message nor a second
  // stop.
  if (isDisposed() || parts_->machine->isStopRequested()) return;
  emit transientMessage(QStringLiteral("Camera Mode stopped because microphone release could not be confirmed."));
  startDetached(parts_->machine->stopCameraMode(station_reason::kSoundReleaseUnconfirmed));
}

QCoro::Task<> CameraStationController::initializeMotionSettings() {
  auto alive = alive_;
  // If loading fails, the exception ends this coroutine here and the detached start swallows it,
  // so detection is not activated from this path.
  auto loading = parts_->motionSettings->ensureLoaded();
  co_await std::move(loading);
  if (!*alive || isDisposed()) co_return;
  // Covers capture having become active while the settings were still loading. If it is not active
  // yet, this path leaves detection alone.
  if (parts_->capture->state().phase == CameraCapturePhase::active && parts_->machine->desiredDetectionActive()) {
    auto activating = parts_->detection->activate();
    co_await std::move(activating);
  }
}

// The first call starts the close and later calls join it, so the shutdown runs once however often
// it is asked for. Every caller gets a task of its own that ends with the shared one and does not
// throw.
QCoro::Task<> CameraStationController::close() {
  if (!closing_) {
    closing_ = SharedOperation<>::start([this]() { return runClose(); });
  }
  return awaitQuietly(closing_->result());
}

// Steps run strictly one after another. The parts are read after each wait without an alive check,
// so the owner has to keep the station until the task from close() has ended.
QCoro::Task<> CameraStationController::runClose() {
  // Space viewers are ended (and the camera's presence withdrawn) before capture goes.
  if (parts_->durableLive) {
    auto closingLive = parts_->durableLive->close();
    co_await std::move(closingLive);
  }
  // Comes after the viewers have been ended, and before the talk indicator and the wake requests
  // are closed.
  auto disposing = parts_->machine->dispose();
  co_await std::move(disposing);
  if (parts_->talk) {
    auto stopping = parts_->talk->close();
    co_await std::move(stopping);
  }
  // The release of the display wake lock runs before the station goes.
  auto draining = parts_->wakeRequests->drain();
  // Waited for before the requests are disposed, so a release still in progress can finish.
  co_await std::move(draining);
  parts_->wakeRequests->dispose();
  // Released live peers finish their hang-up before the station (and the root behind it) goes.
  if (parts_->publisher) {
    auto peersClosed = parts_->publisher->releasedPeersClosed();
    co_await std::move(peersClosed);
  }
}

}  // namespace qf
