/*
 * Builds the capture, detection and recording objects of a camera session from the shared media
 * runtime and the security records. The asynchronous factories check the capture before they
 * suspend, hold it in a QPointer, await the media context and a camera id, then check the lifetime
 * again before they assemble anything. Sound detection differs: it returns its engine at once and
 * leaves the store lookup running behind it.
 */
#include "app/services/quillfence_services_camera.h"

#include "app/services/quillfence_continuous_loop_recording_binding.h"
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "media/capture/camera_capture_controller.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/motion/webrtc_motion_frame_source.h"
#include "media/recording/motion_event_clip_recorder.h"
#include "media/sound/sound_detection_factory.h"
#include "security/camera/camera_enrollment.h"
#include "security/local/installation_identity_repository.h"
#include "storage/capture/local_media_library_detection_stores.h"

namespace qf {

namespace {

using EventStoreRef = std::shared_ptr<LocalMediaLibraryDetectionEventStore>;

// The factories that use this call it before their first suspension, so an unready capture is
// refused before a media context or store is asked for.
void requireCaptureReady(const CameraCaptureController &capture, const char *refusal) {
  if (!camera_mode_detail::captureReady(&capture)) throw QuillfenceServicesStateError(refusal);
}

// The parameters are taken by value because the coroutine frame must own them across the awaits.
// The save reads the event before it is moved to the handler; swapping the two would save a
// moved-from event. An empty handler is allowed, and the event is then just saved.
QCoro::Task<> saveMotionThenForward(EventStoreRef store, MotionDetectionEngine::OnEvent onEvent,
                                    MotionDetectionEvent event) {
  // A failed save reaches the engine, and the caller never hears of the event.
  co_await store->save(DetectionEvidenceEvent::of(event));
  if (onEvent) co_await onEvent(std::move(event));
}

QCoro::Task<> saveSoundThenForward(SharedOperation<EventStoreRef> store, SoundDetectionEngine::EventCallback onEvent,
                                   SoundDetectionEvent event) {
  // Events that arrive before the lookup is done wait here, and later ones get the store already
  // found, so one lookup serves the whole engine.
  const EventStoreRef resolved = co_await store.result();
  // The sound event carries milliseconds since the epoch, where 1500 means 1970-01-01 00:00:01.500
  // UTC. Naming Qt::UTC keeps the stored time from taking the device's own zone.
  co_await resolved->save(DetectionEvidenceEvent{QDateTime::fromMSecsSinceEpoch(event.occurredAtEpochMs, Qt::UTC),
                                                 event.evidenceFormat, event.evidence});
  if (onEvent) co_await onEvent(std::move(event));
}

}  // namespace

QuillfenceCameraModeServices::QuillfenceCameraModeServices(QuillfenceSecurityRecords &records,
                                                           QuillfenceMediaRuntime &media,
                                                           std::shared_ptr<const QuillfenceServicesLifetime> lifetime)
    : records_(records), media_(media), lifetime_(std::move(lifetime)) {}

// The check can report a bad bound only by throwing, as its result is not used, so a caller gets
// true or an exception and never false.
bool QuillfenceCameraModeServices::supportsMotionEventClips() const {
  // The clip recorders' native stop bound must be one the recorder accepts.
  validateMotionEventClipStopTimeout(camera_mode_detail::kNativeStopTimeout);
  return true;
}

std::unique_ptr<CameraCaptureController> QuillfenceCameraModeServices::createCameraCaptureController() const {
  lifetime_->requireLive();
  return ::qf::createCameraCaptureController(media_.webRtc());
}

// The identity repository is reached only without an enrollment, so an enrolled camera does not
// cause an installation identity to be created here.
QCoro::Task<QString> QuillfenceCameraModeServices::detectionCameraId() {
  // The coroutine holds its own reference to the lifetime, so the check after the await does not
  // read a member of this object, which may have been destroyed in the meantime.
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
  std::optional<CameraEnrollment> enrollment = co_await records_.cameraEnrollmentVault().load();
  lifetime->requireLive();
  if (enrollment) co_return enrollment->cameraId();
  co_return (co_await records_.installationIdentityRepository().loadOrCreate()).deviceId();
}

QCoro::Task<std::shared_ptr<LocalMediaLibraryDetectionEventStore>> QuillfenceCameraModeServices::detectionEventStore(
    MediaLibraryTrigger trigger) {
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
  detail::QuillfenceMediaContext *context = co_await media_.obtainMediaContext();
  const QString cameraId = co_await detectionCameraId();
  lifetime->requireLive();
  // The media context goes on owning the library and the store gets a borrowed pointer, so the
  // context has to outlive an engine that holds this store.
  co_return std::make_shared<LocalMediaLibraryDetectionEventStore>(cameraId, context->library.get(), trigger);
}

QCoro::Task<std::unique_ptr<MotionDetectionEngine>> QuillfenceCameraModeServices::createMotionDetectionEngine(
    CameraCaptureController &capture, MotionDetectionConfig config, MotionDetectionEngine::OnActivity onActivity,
    MotionDetectionEngine::OnError onError, MotionDetectionEngine::OnEvent onEvent) {
  requireCaptureReady(capture, services_messages::kMotionRequiresStream);
  // The caller may destroy the controller while the store is being found; the QPointer then reads
  // null where a plain reference would dangle.
  const QPointer<CameraCaptureController> guarded = &capture;
  const EventStoreRef store = co_await detectionEventStore(MediaLibraryTrigger::motion);
  lifetime_->requireLive();
  auto source = std::make_unique<WebRtcMotionFrameSource>(guarded.data(), &media_.frameCaptureCoordinator());
  co_return std::make_unique<MotionDetectionEngine>(
      std::move(config), std::move(source),
      [store, onEvent = std::move(onEvent)](MotionDetectionEvent event) {
        // The handler is copied for each call, not moved, because the engine can report many
        // events through this one lambda.
        return saveMotionThenForward(store, onEvent, std::move(event));
      },
      std::move(onActivity), std::move(onError));
}

std::unique_ptr<SoundDetectionEngine> QuillfenceCameraModeServices::createSoundDetectionEngine(
    CameraCaptureController &capture, SoundDetectionConfig config, SoundDetectionEngine::ErrorCallback onError,
    SoundDetectionEngine::EventCallback onEvent) {
  // The sound controller makes its engine synchronously, so the event store is found while the
  // engine starts and awaited by the first event.
  SharedOperation<EventStoreRef> store;
  // The callback takes its copy of store before run is called below, so it relies on copies
  // sharing one operation. Creating the engine first also means that a capture refused with an
  // error starts no library lookup.
  std::unique_ptr<SoundDetectionEngine> engine = ::qf::createSoundDetectionEngine(
      capture, media_.webRtc(), media_.frameCaptureCoordinator(), config,
      [store, onEvent = std::move(onEvent)](SoundDetectionEvent event) {
        return saveSoundThenForward(store, onEvent, std::move(event));
      },
      std::move(onError));
  // A throw here destroys the new engine through its unique_ptr and leaves the lookup unstarted.
  lifetime_->requireLive();
  store.run([this] { return detectionEventStore(MediaLibraryTrigger::sound); });
  return engine;
}

QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> QuillfenceCameraModeServices::createMotionEventClipRecorder(
    CameraCaptureController &capture, std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
    std::function<QCoro::Task<>(MediaLibraryItem)> onSaved) {
  validateMotionEventClipStopTimeout(camera_mode_detail::kNativeStopTimeout);
  requireCaptureReady(capture, services_messages::kEventClipsRequireStream);
  const QPointer<CameraCaptureController> guarded = &capture;
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
  detail::QuillfenceMediaContext *context = co_await media_.obtainMediaContext();
  const QString cameraId = co_await detectionCameraId();
  lifetime->requireLive();
  camera_mode_detail::ClipRecorderRequest request;
  request.capture = guarded;
  request.webrtc = &media_.webRtc();
  request.library = context->library.get();
  request.fileSystem = context->fileSystem.get();
  request.registry = &media_.mediaProducerRegistry();
  request.cameraId = cameraId;
  request.trigger = MediaLibraryTrigger::motion;
  // duration_cast drops fractions of a second: 10 s stays 10, but a default of 10.5 s would be cut
  // to 10.
  request.recordingDuration =
      std::chrono::duration_cast<std::chrono::seconds>(MotionEventClipRecorder::kDefaultRecordingDuration);
  request.onFailure = std::move(onFailure);
  request.onSaved = std::move(onSaved);
  co_return camera_mode_detail::makeRegisteredClipRecorder(std::move(request));
}

QCoro::Task<std::shared_ptr<QuillfenceContinuousLoopRecordingBinding>>
QuillfenceCameraModeServices::createContinuousLoopRecordingBinding(CameraCaptureController &capture) {
  requireCaptureReady(capture, services_messages::kRollingHistoryRequiresStream);
  validateMotionEventClipStopTimeout(camera_mode_detail::kNativeStopTimeout);
  const QPointer<CameraCaptureController> guarded = &capture;
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
  detail::QuillfenceMediaContext *context = co_await media_.obtainMediaContext();
  // Rolling history always belongs to this installation, enrolled in a Space or not.
  const InstallationIdentity installation = co_await records_.installationIdentityRepository().loadOrCreate();
  lifetime->requireLive();
  QuillfenceContinuousLoopRecordingBinding::Parts parts;
  parts.capture = guarded;
  parts.webrtc = &media_.webRtc();
  parts.library = context->library.get();
  parts.fileSystem = context->fileSystem.get();
  parts.registry = &media_.mediaProducerRegistry();
  parts.cameraId = installation.deviceId();
  // Capturing the shared pointer and not this lets the binding repeat the check for as long as it
  // lives, even after this services object has gone.
  parts.requireLive = [lifetime] { lifetime->requireLive(); };
  co_return std::make_shared<QuillfenceContinuousLoopRecordingBinding>(std::move(parts));
}

}  // namespace qf
