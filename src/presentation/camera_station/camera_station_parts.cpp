/*
 * Builds the camera station's controllers and wires their callbacks to one another. The
 * constructor checks the required factories, creates capture first because the engine factories
 * receive it by reference, and ends with the intent machine. Callbacks back into the station or
 * into clip sharing hold a QPointer and do nothing once it is null. Rolling history gets a thin
 * binding whose three operations first await continuousBinding(), so the real binding is created
 * on first use and shared until it is forgotten.
 */
#include "presentation/camera_station/camera_station_parts.h"

#include "media/capture/camera_capture_controller.h"
#include "media/motion/camera_motion_detection_controller.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/sound/camera_sound_detection_controller.h"
#include "media/station/camera_station_detection.h"
#include "media/station/camera_station_intents.h"
#include "media/station/camera_station_publisher.h"
#include "media/station/camera_station_wake_requests.h"
#include "media/wake/camera_background_service.h"
#include "media/wake/camera_display_wake_lock.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_port_adapters.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include <stdexcept>

namespace qf::camera_station_detail {
namespace {

// An already finished task, for callbacks that have to return one when there is nothing to wait
// for.
QCoro::Task<> stationPartDone() { co_return; }

// Takes the operation by value, so the coroutine frame keeps its own handle and the wait goes on
// even if forgetContinuousBinding() resets the stored one meanwhile. A failed load is rethrown to
// the awaiting caller.
QCoro::Task<ContinuousRecordingBinding> loadBindingOnce(SharedOperation<ContinuousRecordingBinding> load) {
  auto waiting = load.result();
  ContinuousRecordingBinding binding = co_await std::move(waiting);
  co_return binding;
}

// The loaded binding stays a local of this coroutine, so the callable inside it lives until the
// check it started has finished. If loading fails, the first await rethrows and no check is made.
QCoro::Task<ScopedMediaRetentionResult> preflightOverBinding(QCoro::Task<ContinuousRecordingBinding> loading,
                                                             std::int64_t maximumSegments,
                                                             std::int64_t maximumTotalBytes,
                                                             std::int64_t prospectiveStoredBytes) {
  ContinuousRecordingBinding binding = co_await std::move(loading);
  auto running = binding.preflight(maximumSegments, maximumTotalBytes, prospectiveStoredBytes);
  ScopedMediaRetentionResult result = co_await std::move(running);
  co_return result;
}

// Same pattern as preflightOverBinding(). The newest item waits in the coroutine frame while the
// binding loads and is moved on only afterwards.
QCoro::Task<ScopedMediaRetentionResult> enforceOverBinding(QCoro::Task<ContinuousRecordingBinding> loading,
                                                           MediaLibraryItem newest, std::int64_t maximumSegments,
                                                           std::int64_t maximumTotalBytes) {
  ContinuousRecordingBinding binding = co_await std::move(loading);
  auto running = binding.enforce(std::move(newest), maximumSegments, maximumTotalBytes);
  ScopedMediaRetentionResult result = co_await std::move(running);
  co_return result;
}

// The three callbacks wait in the coroutine frame until the binding is there, then move into the
// recorder's factory. A failed load destroys them uncalled.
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

// The co_return is never reached, but it makes this function a coroutine: the exception is stored
// in the task and surfaces at co_await, like a failed load, instead of being thrown at the caller
// of load().
QCoro::Task<ContinuousRecordingBinding> stationClosedBinding() {
  throw std::logic_error("The camera station is closed.");
  co_return ContinuousRecordingBinding{};
}

// Every rolling-history operation loads the run's binding first (once per run).
ContinuousRecordingBinding bindingOverStation(QPointer<CameraStationController> station) {
  // Evaluated anew for each operation, not once here: the station may be gone by then, and after
  // forgetContinuousBinding() the next operation has to start a new load.
  auto load = [station]() { return station ? station->parts().continuousBinding() : stationClosedBinding(); };
  ContinuousRecordingBinding binding;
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
  return binding;
}

// Adapts the four-argument factory the publisher calls to the service factory, which takes the
// credential and one options object. Options not set here keep their defaults.
CameraStationLivePeerFactory publisherPeers(CameraStationServices::PublisherPeerFactory create) {
  return [create](const PairCredential &credential, LiveLocalMediaStreamProvider localMediaStreamProvider,
                  RemoteCameraControlHandler remoteCameraControlHandler,
                  RemoteCameraControlAvailabilityProvider availabilityProvider) {
    LivePeerControllerOptions options;
    options.localMediaStreamProvider = std::move(localMediaStreamProvider);
    options.remoteCameraControlHandler = std::move(remoteCameraControlHandler);
    options.remoteCameraControlAvailabilityProvider = std::move(availabilityProvider);
    return create(credential, std::move(options));
  };
}

}  // namespace

// The order of the steps carries dependencies: recorders need clip sharing, the alert join needs
// both of its ends, and the durable runtime takes its control callbacks from the publisher. Keep
// them when adding a part.
StationParts::StationParts(CameraStationController *station, CameraStationServices stationServices, bool visible)
    : services(std::move(stationServices)) {
  // Checked before anything is created, so a missing factory throws while no controller exists
  // yet.
  if (!services.createCaptureController || !services.createSoundDetectionEngine ||
      !services.createMotionDetectionEngine || !services.loadMotionDetectionPreferencesStore) {
    throw std::invalid_argument("camera station services: capture, sound, motion and preferences are required");
  }
  capture = services.createCaptureController();
  // A factory can be set and still return null; the code below dereferences capture without asking
  // again.
  if (!capture) throw std::invalid_argument("camera station services: no capture controller");
  const QPointer<CameraStationController> self(station);

  // The lambda holds capture as a raw pointer. Members are destroyed in reverse order of
  // declaration, and capture is declared before sound, so it outlives the controller that uses it.
  sound = std::make_unique<CameraSoundDetectionController>(
      [create = services.createSoundDetectionEngine, capture = capture.get()](
          SoundDetectionConfig config, SoundDetectionEngine::EventCallback onEvent,
          SoundDetectionEngine::ErrorCallback onError) -> std::shared_ptr<SoundDetectionEngine> {
        return create(*capture, std::move(config), std::move(onEvent), std::move(onError));
      },
      [self](std::exception_ptr) {
        if (self) self->handleSoundTeardownFailure();
      });
  motionSettings = std::make_unique<CameraMotionSettingsController>(services.loadMotionDetectionPreferencesStore);
  // Has to come before makeRecorders(), which copies this pointer into the clip callbacks. Made
  // later, those callbacks would hold null and no clip would ever reach sharing.
  if (services.createEncryptedMotionClipShareController) {
    clipSharing = services.createEncryptedMotionClipShareController();
  }
  makeRecorders(self);
  makeMotion(self);
  if (services.createMotionAlertController) motionAlerts = services.createMotionAlertController();
  if (motionAlerts && clipSharing) joinClipSharingToAlerts();

  background = services.createBackgroundServiceController
                   ? services.createBackgroundServiceController()
                   : std::make_unique<AndroidCameraBackgroundServiceController>();
  if (services.createDisplayWakeLock) {
    wakeLock = services.createDisplayWakeLock();
  } else {
    wakeLock = std::make_shared<PlatformCameraDisplayWakeLock>();
  }
  wakeRequests = new CameraStationWakeRequests(wakeLock, station);
  detection = new CameraStationDetectionWork(std::make_shared<StationDetectionPorts>(station), station);
  // Without a peer factory the publisher stays null, and the ports then report no paired
  // credential.
  if (services.createPublisherPeer) {
    publisher = new CameraStationPublisher(publisherPeers(services.createPublisherPeer),
                                           std::make_shared<StationControlPorts>(station), capture.get(), station);
  }
  if (services.createDurableLiveRuntime) {
    QPointer<CameraCaptureController> watched(capture.get());
    LiveLocalMediaStreamProvider stream = [watched]() -> QCoro::Task<MediaStreamPtr> {
      // The inner lambda gets the pointer as a parameter, not as a capture: parameters are copied
      // into the coroutine frame, while captures live in the lambda object, which may be gone
      // before the task ends.
      return [](QPointer<CameraCaptureController> capture) -> QCoro::Task<MediaStreamPtr> {
        // Any phase but active yields a null stream, so a viewer is not given the stream of a
        // paused or stopped camera.
        if (!capture || capture->state().phase != CameraCapturePhase::active) co_return MediaStreamPtr{};
        MediaStreamPtr local = capture->localStream();
        co_return local;
      }(watched);
    };
    // Both stay empty when there is no publisher, because remote control belongs to it.
    RemoteCameraControlAvailabilityProvider availability;
    RemoteCameraControlHandler handler;
    if (publisher) {
      availability = publisher->remoteControl().availabilityProvider();
      handler = publisher->remoteControl().handler();
    }
    durableLive = services.createDurableLiveRuntime(std::move(stream), std::move(availability), std::move(handler));
    // Consent to remote control reaches Space viewers too, and their coming and going reaches it.
    if (publisher) publisher->attachDurableLiveRuntime(durableLive.get());
  }
  if (services.monitorReceivedAudio) talk = new ReceivedTalkIndicator(services.monitorReceivedAudio, nullptr, station);
  machine = new CameraStationIntentMachine(std::make_shared<StationPorts>(station), visible, station);
}

StationParts::~StationParts() { *alive_ = false; }

// Alert results come back with a digest, which bindingForDigest() turns into the clip binding that
// sharing works with. A digest that sharing does not know is ignored.
void StationParts::joinClipSharingToAlerts() {
  // The alert side knows an event's clip only by its event-key digest.
  const QPointer<CameraEncryptedMotionClipShareController> sharing = clipSharing.get();
  motionAlerts->setEncryptedClipSharingCallbacks(
      [sharing](const CameraMotionAlertBinding &binding) {
        if (!sharing) return;
        if (const auto bound = sharing->bindingForDigest(binding.eventKeyDigestSha256)) {
          sharing->handleAlertFailed(*bound);
        }
      },
      [sharing](const CameraMotionAlertBinding &binding, const ControlPlaneMotionAlertPublication &publication) {
        if (!sharing) return;
        const auto bound = sharing->bindingForDigest(binding.eventKeyDigestSha256);
        if (!bound) return;
        // Covers building the publication as well as handing it over. Only std::invalid_argument
        // is absorbed; other exceptions pass on to the alert controller.
        try {
          sharing->handleAlertPublished(
              *bound,
              EncryptedMotionClipAlertPublication(publication.alertId(), publication.spaceId(), publication.cameraId(),
                                                  publication.cameraRevision(), publication.occurredAtUtc()));
        } catch (const std::invalid_argument &) {
          // A publication that cannot be bound leaves the event to its deadline.
        }
      });
}

// Reads clipSharing, which may be null, so it runs after that is settled. Without a recorder
// service the clip controller receives an empty factory.
void StationParts::makeRecorders(QPointer<CameraStationController> station) {
  MotionEventClipRecorderFactory clipRecorders;
  if (services.createMotionEventClipRecorder) {
    clipRecorders = [create = services.createMotionEventClipRecorder, capture = capture.get()](
                        std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                        std::function<QCoro::Task<>(MotionEventClipException)> onFailure) {
      return create(*capture, std::move(onSaved), std::move(onFailure));
    };
  }
  // A committed clip (or the lack of one) is reported to encrypted clip sharing, which pairs it with
  // the event's alert; the clip itself always stays in the local library.
  const QPointer<CameraEncryptedMotionClipShareController> sharing = clipSharing.get();
  motionClips = std::make_unique<CameraMotionEventClipController>(
      [sharing](MediaLibraryItem item) {
        if (sharing) sharing->handleCommittedLocalClip(item);
      },
      std::move(clipRecorders));
  // A failed clip has no library item, so the event's time is what identifies it to sharing.
  motionClips->setClipFailedCallback([sharing](QDateTime occurredAtUtc) {
    if (sharing) sharing->handleLocalClipFailed(occurredAtUtc);
  });
  // Nothing is loaded here: the wrapper loads on its first operation. Without the service the
  // controller gets a binding with no operations set. The segment limit is 134,217,728 bytes,
  // which is 128 × 1024 × 1024, or 128 MiB.
  continuousRecording = std::make_unique<CameraContinuousRecordingController>(
      services.createContinuousRecordingBinding ? bindingOverStation(station) : ContinuousRecordingBinding{},
      kSegmentMediaLimitBytes);
}

void StationParts::makeMotion(QPointer<CameraStationController> station) {
  motion = std::make_unique<CameraMotionDetectionController>(
      [create = services.createMotionDetectionEngine, capture = capture.get()](
          MotionDetectionConfig config, MotionDetectionEngine::OnEvent onEvent,
          MotionDetectionEngine::OnActivity onActivity, MotionDetectionEngine::OnError onError) {
        return create(*capture, std::move(config), std::move(onEvent), std::move(onActivity), std::move(onError));
      },
      [station](MotionDetectionEvent event) {
        // A disposed station can still exist, so the null test alone is not enough. The task
        // returned below is already finished, so the motion controller does not wait for the
        // event's handling; for confirmed activity it receives the handler's own task.
        if (station && !station->isDisposed()) station->parts().detection->handleCommittedMotionEvent(event);
        return stationPartDone();
      },
      [station](QDateTime) {
        return station && !station->isDisposed() ? station->parts().detection->handleConfirmedMotionActivity()
                                                 : stationPartDone();
      });
}

// Callers share one load: if preflight and enforce come while it is pending or after it succeeded,
// the service is asked once. Each caller still gets a task of its own.
QCoro::Task<ContinuousRecordingBinding> StationParts::continuousBinding() {
  if (!continuousBindingLoad) {
    // Tells loads apart. If load 1 is forgotten, load 2 starts and load 1 then fails, the callback
    // compares 2 with 1 and leaves the newer load in place.
    const qint64 loadId = ++continuousBindingLoadId;
    // alive_ is the last member and so is destroyed first. The callback tests it before it reads
    // any member through this, so a load that ends late does not touch destroyed parts.
    const std::weak_ptr<bool> alive = alive_;
    auto load = SharedOperation<ContinuousRecordingBinding>::start(
        [this]() { return services.createContinuousRecordingBinding(*capture); },
        [this, alive, loadId](bool failed) {
          // A failed load is forgotten so that a later use tries again.
          if (failed && !alive.expired() && continuousBindingLoadId == loadId) continuousBindingLoad.reset();
        });
    // A load can fail before start() returns. Its callback has then already run and found nothing
    // to reset, so storing it now would keep the failure for every later use. Pending and
    // succeeded loads are stored.
    if (!load.isSettled() || load.succeeded()) continuousBindingLoad = load;
    // Waits on the local handle, since continuousBindingLoad is empty after an immediate failure.
    // The caller still receives that failure.
    return loadBindingOnce(load);
  }
  return loadBindingOnce(*continuousBindingLoad);
}

}  // namespace qf::camera_station_detail
