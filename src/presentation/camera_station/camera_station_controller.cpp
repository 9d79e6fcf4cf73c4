// The station's composition: every controller is made once here, in a fixed order, and the
// listeners that keep detection work in step with capture are wired before the first transition.
#include "presentation/camera_station/camera_station_controller.h"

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
#include "media/wake/camera_display_wake_lock.h"
#include "presentation/camera_station/camera_station_ports.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include <QGuiApplication>
#include <QPointer>

#include <stdexcept>

namespace qf {

namespace {

QCoro::Task<> stationStepDone() { co_return; }

QCoro::Task<> awaitQuietly(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Whoever needed this outcome has its own report; the station only waits for the end.
  }
}

// Runs a step to its end without a waiter; its failure is of no use to anyone.
void startDetached(QCoro::Task<> task) {
  SharedOperation<>::start([&task]() { return awaitQuietly(std::move(task)); });
}

QCoro::Task<ContinuousRecordingBinding> loadBindingOnce(SharedOperation<ContinuousRecordingBinding> load) {
  auto waiting = load.result();
  ContinuousRecordingBinding binding = co_await std::move(waiting);
  co_return binding;
}

QCoro::Task<ScopedMediaRetentionResult> preflightOverBinding(QCoro::Task<ContinuousRecordingBinding> loading,
                                                             std::int64_t maximumSegments,
                                                             std::int64_t maximumTotalBytes,
                                                             std::int64_t prospectiveStoredBytes) {
  ContinuousRecordingBinding binding = co_await std::move(loading);
  auto running = binding.preflight(maximumSegments, maximumTotalBytes, prospectiveStoredBytes);
  ScopedMediaRetentionResult result = co_await std::move(running);
  co_return result;
}

QCoro::Task<ScopedMediaRetentionResult> enforceOverBinding(QCoro::Task<ContinuousRecordingBinding> loading,
                                                           MediaLibraryItem newest, std::int64_t maximumSegments,
                                                           std::int64_t maximumTotalBytes) {
  ContinuousRecordingBinding binding = co_await std::move(loading);
  auto running = binding.enforce(std::move(newest), maximumSegments, maximumTotalBytes);
  ScopedMediaRetentionResult result = co_await std::move(running);
  co_return result;
}

QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> segmentRecorderOverBinding(
    QCoro::Task<ContinuousRecordingBinding> loading, std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
    std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
    std::function<QCoro::Task<>()> onFinalizedBeforeCommit) {
  ContinuousRecordingBinding binding = co_await std::move(loading);
  auto running =
      binding.createSegmentRecorder(std::move(onSaved), std::move(onFailure), std::move(onFinalizedBeforeCommit));
  std::shared_ptr<MotionEventClipRecorder> recorder = co_await std::move(running);
  co_return recorder;
}

QCoro::Task<ContinuousRecordingBinding> stationClosedBinding() {
  throw std::logic_error("The camera station is closed.");
  co_return ContinuousRecordingBinding{};
}

}  // namespace

CameraStationController::CameraStationController(CameraStationServices services,
                                                 std::optional<PairCredential> pairedCredential, QObject *parent)
    : QObject(parent), services_(std::move(services)) {
  if (!services_.createCaptureController || !services_.createSoundDetectionEngine ||
      !services_.createMotionDetectionEngine || !services_.loadMotionDetectionPreferencesStore) {
    throw std::invalid_argument("camera station services: capture, sound, motion and preferences are required");
  }
  const bool resumed = cameraStationResumed(QGuiApplication::applicationState());

  capture_ = services_.createCaptureController();
  if (!capture_) throw std::invalid_argument("camera station services: no capture controller");
  if (services_.hasCameraEnrollment && services_.enrollInSpace) {
    enrollmentAvailability_ = CameraEnrollmentAvailability::checking;
  }

  sound_ = std::make_unique<CameraSoundDetectionController>(
      [this](SoundDetectionConfig config, SoundDetectionEngine::EventCallback onEvent,
             SoundDetectionEngine::ErrorCallback onError) -> std::shared_ptr<SoundDetectionEngine> {
        return services_.createSoundDetectionEngine(*capture_, std::move(config), std::move(onEvent),
                                                    std::move(onError));
      },
      [self = QPointer<CameraStationController>(this)](std::exception_ptr) {
        if (self) self->handleSoundTeardownFailure();
      });

  motionSettings_ = std::make_unique<CameraMotionSettingsController>(
      [this]() { return services_.loadMotionDetectionPreferencesStore(); });

  // Encrypted clip sharing joins with its own controller; until then a committed clip stays local.
  MotionEventClipRecorderFactory clipRecorders;
  if (services_.createMotionEventClipRecorder) {
    clipRecorders = [this](std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                           std::function<QCoro::Task<>(MotionEventClipException)> onFailure) {
      return services_.createMotionEventClipRecorder(*capture_, std::move(onSaved), std::move(onFailure));
    };
  }
  motionClips_ = std::make_unique<CameraMotionEventClipController>([](MediaLibraryItem) {}, std::move(clipRecorders));

  ContinuousRecordingBinding binding;
  if (services_.createContinuousRecordingBinding) {
    QPointer<CameraStationController> self(this);
    auto load = [self]() { return self ? self->continuousBinding() : stationClosedBinding(); };
    binding.preflight = [load](std::int64_t segments, std::int64_t bytes, std::int64_t prospective) {
      return preflightOverBinding(load(), segments, bytes, prospective);
    };
    binding.enforce = [load](MediaLibraryItem newest, std::int64_t segments, std::int64_t bytes) {
      return enforceOverBinding(load(), std::move(newest), segments, bytes);
    };
    binding.createSegmentRecorder = [load](std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                                           std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
                                           std::function<QCoro::Task<>()> onFinalized) {
      return segmentRecorderOverBinding(load(), std::move(onSaved), std::move(onFailure), std::move(onFinalized));
    };
  }
  continuousRecording_ =
      std::make_unique<CameraContinuousRecordingController>(std::move(binding), kSegmentMediaLimitBytes);

  motion_ = std::make_unique<CameraMotionDetectionController>(
      [this](MotionDetectionConfig config, MotionDetectionEngine::OnEvent onEvent,
             MotionDetectionEngine::OnActivity onActivity, MotionDetectionEngine::OnError onError) {
        return services_.createMotionDetectionEngine(*capture_, std::move(config), std::move(onEvent),
                                                     std::move(onActivity), std::move(onError));
      },
      [self = QPointer<CameraStationController>(this)](MotionDetectionEvent event) {
        if (self && !self->isDisposed()) self->detection_->handleCommittedMotionEvent(event);
        return stationStepDone();
      },
      [self = QPointer<CameraStationController>(this)](QDateTime) {
        return self && !self->isDisposed() ? self->detection_->handleConfirmedMotionActivity() : stationStepDone();
      });

  background_ = services_.createBackgroundServiceController
                    ? services_.createBackgroundServiceController()
                    : std::make_unique<AndroidCameraBackgroundServiceController>();
  if (services_.createDisplayWakeLock) {
    wakeLock_ = services_.createDisplayWakeLock();
  } else {
    wakeLock_ = std::make_shared<PlatformCameraDisplayWakeLock>();
  }
  wakeRequests_ = new CameraStationWakeRequests(wakeLock_, this);
  detection_ =
      new CameraStationDetectionWork(std::make_shared<camera_station_detail::StationDetectionPorts>(this), this);
  if (services_.createPublisherPeer) {
    CameraStationLivePeerFactory peers = [this](const PairCredential &credential,
                                                LiveLocalMediaStreamProvider localMediaStreamProvider,
                                                RemoteCameraControlHandler remoteCameraControlHandler,
                                                RemoteCameraControlAvailabilityProvider availabilityProvider) {
      LivePeerControllerOptions options;
      options.localMediaStreamProvider = std::move(localMediaStreamProvider);
      options.remoteCameraControlHandler = std::move(remoteCameraControlHandler);
      options.remoteCameraControlAvailabilityProvider = std::move(availabilityProvider);
      return services_.createPublisherPeer(credential, std::move(options));
    };
    publisher_ = new CameraStationPublisher(
        std::move(peers), std::make_shared<camera_station_detail::StationControlPorts>(this), capture_.get(), this);
  }
  const bool contentAllowed = !services_.contentAccessAllowed || services_.contentAccessAllowed();
  machine_ = new CameraStationIntentMachine(std::make_shared<camera_station_detail::StationPorts>(this),
                                            resumed && contentAllowed, this);

  wireListeners();
  pairedCredential_ = std::move(pairedCredential);

  if (enrollmentAvailability_ == CameraEnrollmentAvailability::checking) {
    auto refreshing = refreshEnrollmentAvailability();
    SharedOperation<bool>::start([&refreshing]() { return std::move(refreshing); });
  }
  startDetached(initializeMotionSettings());
  startDetached(machine_->begin());
}

CameraStationController::~CameraStationController() { *alive_ = false; }

void CameraStationController::setDialogs(RollingWindowDialog rollingWindow, CameraNameDialog cameraName) {
  rollingWindowDialog_ = std::move(rollingWindow);
  cameraNameDialog_ = std::move(cameraName);
}

void CameraStationController::wireListeners() {
  lifecycleConnection_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                 &CameraStationController::handleApplicationState);
  connect(capture_.get(), &CameraCaptureController::stateChanged, this, [this] {
    handleCaptureChanged();
    notifyChanged();
  });
  connect(motion_.get(), &CameraMotionDetectionController::stateChanged, this, &CameraStationController::notifyChanged);
  connect(sound_.get(), &CameraSoundDetectionController::stateChanged, this, &CameraStationController::notifyChanged);
  connect(motionSettings_.get(), &CameraMotionSettingsController::stateChanged, this, [this] {
    handleMotionSettingsChanged();
    notifyChanged();
  });
  connect(motionClips_.get(), &CameraMotionEventClipController::stateChanged, this,
          &CameraStationController::notifyChanged);
  connect(continuousRecording_.get(), &CameraContinuousRecordingController::stateChanged, this,
          &CameraStationController::notifyChanged);
  connect(background_.get(), &AndroidCameraBackgroundServiceController::stateChanged, this,
          &CameraStationController::notifyChanged);
  connect(wakeRequests_, &CameraStationWakeRequests::warningChanged, this, &CameraStationController::notifyChanged);
  if (publisher_) {
    connect(publisher_, &CameraStationPublisher::changed, this, &CameraStationController::notifyChanged);
  }
}

void CameraStationController::notifyChanged() {
  if (!listenersDetached_) emit changed();
}

bool CameraStationController::isDisposed() const { return machine_ == nullptr || machine_->isDisposed(); }

bool CameraStationController::backgroundModeEnabled() const { return machine_->backgroundModePreferred(); }

bool CameraStationController::displayWakeLockActive() const {
  return wakeRequests_->isRequested() && !wakeRequests_->warning();
}

std::optional<LivePeerState> CameraStationController::publisherState() const {
  if (!publisher_ || !publisher_->publisher()) return std::nullopt;
  return publisher_->publisher()->state();
}

bool CameraStationController::publisherRetryOffered() const { return publisher_ && publisher_->canRetryPublisher(); }

bool CameraStationController::publisherRetryInProgress() const {
  return publisher_ && publisher_->publisherRetryInProgress();
}

bool CameraStationController::remoteCameraControlsAllowed() const {
  return publisher_ && publisher_->remoteControl().remoteCameraControlsAllowed();
}

bool CameraStationController::displayWakeLockWarning() const { return wakeRequests_->warning(); }

void CameraStationController::handleApplicationState(Qt::ApplicationState state) {
  if (!isDisposed()) machine_->handleApplicationState(state);
}

MotionDetectionLens CameraStationController::activeMotionLens() const {
  return capture_->state().isFrontCamera ? MotionDetectionLens::user : MotionDetectionLens::environment;
}

std::optional<MotionDetectionProfile> CameraStationController::confirmedProfileFor(MotionDetectionLens lens) const {
  const auto &preferences = motionSettings_->state().confirmedPreferences;
  if (!preferences) return std::nullopt;
  return preferences->profileFor(lens);
}

void CameraStationController::handleCaptureChanged() {
  if (isDisposed()) return;
  const CameraCaptureState &capture = capture_->state();
  const bool anyCameraActive = sound_->state().cameraActive || motion_->state().cameraActive ||
                               motionClips_->state().cameraActive || continuousRecording_->state().cameraActive;
  if (capture.phase != CameraCapturePhase::active && anyCameraActive) {
    startDetached(detection_->deactivate());
    return;
  }
  // The microphone is released as soon as capture drops it.
  if (!capture.audioActive() && sound_->state().microphoneActive) {
    startDetached(sound_->setMediaActive(sound_->state().cameraActive, false));
  }
}

void CameraStationController::handleMotionSettingsChanged() {
  if (isDisposed() || confirmedProfileFor(activeMotionLens())) return;
  // A reset, a failure or another lens: the old profile must not keep running.
  detection_->forgetAppliedProfile();
  if (motion_->state().cameraActive || motionClips_->state().cameraActive) {
    startDetached(motion_->setCameraActive(false));
    startDetached(motionClips_->setCameraActive(false));
  }
}

void CameraStationController::handleSoundTeardownFailure() {
  if (isDisposed() || machine_->isStopRequested()) return;
  emit transientMessage(QStringLiteral("Camera Mode stopped because microphone release could not be confirmed."));
  startDetached(machine_->stopCameraMode(station_reason::kSoundReleaseUnconfirmed));
}

QCoro::Task<> CameraStationController::initializeMotionSettings() {
  auto alive = alive_;
  auto loading = motionSettings_->ensureLoaded();
  co_await std::move(loading);
  if (!*alive || isDisposed()) co_return;
  if (capture_->state().phase == CameraCapturePhase::active && machine_->desiredDetectionActive()) {
    auto activating = detection_->activate();
    co_await std::move(activating);
  }
}

QCoro::Task<ContinuousRecordingBinding> CameraStationController::continuousBinding() {
  if (!continuousBindingLoad_) {
    const qint64 loadId = ++continuousBindingLoadId_;
    QPointer<CameraStationController> self(this);
    auto load = SharedOperation<ContinuousRecordingBinding>::start(
        [this]() { return services_.createContinuousRecordingBinding(*capture_); },
        [self, loadId](bool failed) {
          // A failed load is forgotten so that a later use tries again.
          if (failed && self && self->continuousBindingLoadId_ == loadId) self->continuousBindingLoad_.reset();
        });
    if (!load.isSettled() || load.succeeded()) continuousBindingLoad_ = load;
    return loadBindingOnce(load);
  }
  return loadBindingOnce(*continuousBindingLoad_);
}

QCoro::Task<> CameraStationController::close() {
  if (!closing_) {
    closing_ = SharedOperation<>::start([this]() { return runClose(); });
  }
  return awaitQuietly(closing_->result());
}

QCoro::Task<> CameraStationController::runClose() {
  auto disposing = machine_->dispose();
  co_await std::move(disposing);
  // The release of the display wake lock runs before the station goes.
  auto draining = wakeRequests_->drain();
  co_await std::move(draining);
  wakeRequests_->dispose();
  // Released live peers finish their hang-up before the station (and the root behind it) goes.
  if (publisher_) {
    auto peersClosed = publisher_->releasedPeersClosed();
    co_await std::move(peersClosed);
  }
}

}  // namespace qf
