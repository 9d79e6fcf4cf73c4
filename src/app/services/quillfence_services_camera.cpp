// Camera Mode factories of the composition root: the capture controller over the root's engine,
// motion and sound detection whose evidence is saved in the media library before the caller hears
// of it, motion event clips, and the rolling-history binding.
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_camera.h"
#include "app/services/quillfence_services_state.h"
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

void requireCaptureReady(const CameraCaptureController &capture, const char *refusal) {
  if (!camera_mode_detail::captureReady(&capture)) throw QuillfenceServicesStateError(refusal);
}

QCoro::Task<> saveMotionThenForward(EventStoreRef store, MotionDetectionEngine::OnEvent onEvent,
                                    MotionDetectionEvent event) {
  // A failed save reaches the engine, and the caller never hears of the event.
  co_await store->save(DetectionEvidenceEvent::of(event));
  if (onEvent) co_await onEvent(std::move(event));
}

QCoro::Task<> saveSoundThenForward(SharedOperation<EventStoreRef> store, SoundDetectionEngine::EventCallback onEvent,
                                   SoundDetectionEvent event) {
  const EventStoreRef resolved = co_await store.result();
  co_await resolved->save(DetectionEvidenceEvent{QDateTime::fromMSecsSinceEpoch(event.occurredAtEpochMs, Qt::UTC),
                                                 event.evidenceFormat, event.evidence});
  if (onEvent) co_await onEvent(std::move(event));
}

}  // namespace

bool QuillfenceServices::supportsMotionEventClips() const {
  // The clip recorders' native stop bound must be one the recorder accepts.
  validateMotionEventClipStopTimeout(camera_mode_detail::kNativeStopTimeout);
  return true;
}

std::unique_ptr<CameraCaptureController> QuillfenceServices::createCameraCaptureController() const {
  requireLive();
  return ::qf::createCameraCaptureController(webRtc());
}

QCoro::Task<QString> QuillfenceServices::detectionCameraId() {
  const std::shared_ptr<State> state = state_;
  std::optional<CameraEnrollment> enrollment = co_await cameraEnrollmentVault_->load();
  if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  if (enrollment) co_return enrollment->cameraId();
  co_return (co_await installationIdentityRepository_->loadOrCreate()).deviceId();
}

QCoro::Task<std::shared_ptr<LocalMediaLibraryDetectionEventStore>> QuillfenceServices::detectionEventStore(
    MediaLibraryTrigger trigger) {
  const std::shared_ptr<State> state = state_;
  detail::QuillfenceMediaContext *context = co_await obtainMediaContext();
  const QString cameraId = co_await detectionCameraId();
  if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  co_return std::make_shared<LocalMediaLibraryDetectionEventStore>(cameraId, context->library.get(), trigger);
}

QCoro::Task<std::unique_ptr<MotionDetectionEngine>> QuillfenceServices::createMotionDetectionEngine(
    CameraCaptureController &capture, MotionDetectionConfig config, MotionDetectionEngine::OnActivity onActivity,
    MotionDetectionEngine::OnError onError, MotionDetectionEngine::OnEvent onEvent) {
  requireCaptureReady(capture, services_messages::kMotionRequiresStream);
  const QPointer<CameraCaptureController> guarded = &capture;
  const EventStoreRef store = co_await detectionEventStore(MediaLibraryTrigger::motion);
  requireLive();
  auto source = std::make_unique<WebRtcMotionFrameSource>(guarded.data(), frameCaptureCoordinator_.get());
  co_return std::make_unique<MotionDetectionEngine>(
      std::move(config), std::move(source),
      [store, onEvent = std::move(onEvent)](MotionDetectionEvent event) {
        return saveMotionThenForward(store, onEvent, std::move(event));
      },
      std::move(onActivity), std::move(onError));
}

std::unique_ptr<SoundDetectionEngine> QuillfenceServices::createSoundDetectionEngine(
    CameraCaptureController &capture, SoundDetectionConfig config, SoundDetectionEngine::ErrorCallback onError,
    SoundDetectionEngine::EventCallback onEvent) {
  // The sound controller makes its engine synchronously, so the event store is found while the
  // engine starts and awaited by the first event.
  SharedOperation<EventStoreRef> store;
  std::unique_ptr<SoundDetectionEngine> engine = ::qf::createSoundDetectionEngine(
      capture, webRtc(), *frameCaptureCoordinator_, config,
      [store, onEvent = std::move(onEvent)](SoundDetectionEvent event) {
        return saveSoundThenForward(store, onEvent, std::move(event));
      },
      std::move(onError));
  requireLive();
  store.run([this] { return detectionEventStore(MediaLibraryTrigger::sound); });
  return engine;
}

QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> QuillfenceServices::createMotionEventClipRecorder(
    CameraCaptureController &capture, std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
    std::function<QCoro::Task<>(MediaLibraryItem)> onSaved) {
  validateMotionEventClipStopTimeout(camera_mode_detail::kNativeStopTimeout);
  requireCaptureReady(capture, services_messages::kEventClipsRequireStream);
  const QPointer<CameraCaptureController> guarded = &capture;
  const std::shared_ptr<State> state = state_;
  detail::QuillfenceMediaContext *context = co_await obtainMediaContext();
  const QString cameraId = co_await detectionCameraId();
  if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  camera_mode_detail::ClipRecorderRequest request;
  request.capture = guarded;
  request.webrtc = &webRtc();
  request.library = context->library.get();
  request.fileSystem = context->fileSystem.get();
  request.registry = mediaProducerRegistry_.get();
  request.cameraId = cameraId;
  request.trigger = MediaLibraryTrigger::motion;
  request.recordingDuration =
      std::chrono::duration_cast<std::chrono::seconds>(MotionEventClipRecorder::kDefaultRecordingDuration);
  request.onFailure = std::move(onFailure);
  request.onSaved = std::move(onSaved);
  co_return camera_mode_detail::makeRegisteredClipRecorder(std::move(request));
}

QCoro::Task<std::shared_ptr<QuillfenceContinuousLoopRecordingBinding>>
QuillfenceServices::createContinuousLoopRecordingBinding(CameraCaptureController &capture) {
  requireCaptureReady(capture, services_messages::kRollingHistoryRequiresStream);
  validateMotionEventClipStopTimeout(camera_mode_detail::kNativeStopTimeout);
  const QPointer<CameraCaptureController> guarded = &capture;
  const std::shared_ptr<State> state = state_;
  detail::QuillfenceMediaContext *context = co_await obtainMediaContext();
  // Rolling history always belongs to this installation, enrolled in a Space or not.
  const InstallationIdentity installation = co_await installationIdentityRepository_->loadOrCreate();
  if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  QuillfenceContinuousLoopRecordingBinding::Parts parts;
  parts.capture = guarded;
  parts.webrtc = &webRtc();
  parts.library = context->library.get();
  parts.fileSystem = context->fileSystem.get();
  parts.registry = mediaProducerRegistry_.get();
  parts.cameraId = installation.deviceId();
  parts.requireLive = [state] {
    if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  };
  co_return std::make_shared<QuillfenceContinuousLoopRecordingBinding>(std::move(parts));
}

}  // namespace qf
