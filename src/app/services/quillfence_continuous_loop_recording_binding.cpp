// Camera Mode clip recorders over the media context, and the rolling-history binding.
#include "app/services/quillfence_continuous_loop_recording_binding.h"

#include "app/services/quillfence_services_lifetime.h"
#include "domain/media/media_library_exception.h"
#include "media/capture/camera_capture_controller.h"
#include "media/recording/media_producer_registry.h"
#include "media/recording/motion_event_clip_recorder.h"
#include "media/recording/webrtc_motion_event_clip_native_adapter.h"
#include "storage/capture/local_media_library_motion_clip_store.h"
#include "storage/library/local_media_library.h"

namespace qf {

namespace camera_mode_detail {

namespace {

// The recorder keeps raw pointers to its adapter and store: they live as long as its callbacks,
// which are the recorder's first member and so destroyed last.
struct ClipRecorderParts {
  // The stop timeout given to the adapter is the constant that createSegmentRecorder() validates
  // before it asks for a recorder.
  ClipRecorderParts(WebRTC &webrtc, LocalMediaLibrary *library, MediaLibraryFileSystem *fileSystem, QString cameraId,
                    MediaLibraryTrigger trigger)
      : adapter(webrtc, kNativeStopTimeout), store(library, fileSystem, std::move(cameraId), trigger) {}
  WebRtcMotionEventClipNativeAdapter adapter;
  LocalMediaLibraryMotionClipStore store;
};

// Takes the guarded pointer by value, so a controller that is already gone means nothing to stop.
// A failed stop is swallowed and the recorder's callback still completes normally.
QCoro::Task<> stopCaptureIgnoringOutcome(QPointer<CameraCaptureController> capture) {
  if (!capture) co_return;
  try {
    co_await capture->stop();
  } catch (...) {
  }
}

}  // namespace

// A null controller, a phase other than active, or an active phase that has no stream yet all
// count as not ready.
bool captureReady(const CameraCaptureController *capture) {
  return capture != nullptr && capture->state().phase == CameraCapturePhase::active && capture->localStream();
}

// Wires a recorder to the capture controller, the library store and the producer registry.
// `webrtc` and `registry` are dereferenced unchecked and must not be null; a null `capture` is
// allowed and reads as no current stream.
std::shared_ptr<MotionEventClipRecorder> makeRegisteredClipRecorder(ClipRecorderRequest request) {
  auto parts = std::make_shared<ClipRecorderParts>(*request.webrtc, request.library, request.fileSystem,
                                                   request.cameraId, request.trigger);
  // The recorder can outlive the controller, so the callbacks hold a guarded pointer that turns
  // null when the controller is destroyed.
  const QPointer<CameraCaptureController> capture = request.capture;
  MotionEventClipRecorder::Callbacks callbacks;
  // `parts` is captured though the body does not use it: this capture is what keeps the adapter
  // and store alive. Without it both would be freed when this function returns, and the recorder
  // would hold dangling pointers.
  callbacks.readCurrentStream = [capture, parts]() -> MediaStreamPtr {
    if (!capture || capture->state().phase != CameraCapturePhase::active) return nullptr;
    return capture->localStream();
  };
  // Being active is not enough: after a restart with a new stream, the stream a recorder began
  // with no longer matches and counts as outdated.
  callbacks.isCurrentStream = [capture](const MediaStreamPtr &stream) {
    return stream && capture && capture->state().phase == CameraCapturePhase::active &&
           capture->localStream() == stream;
  };
  callbacks.onFailure = std::move(request.onFailure);
  callbacks.onSaved = std::move(request.onSaved);
  // The recorder's answer to a native start that did not come to rest is to stop the whole camera
  // capture, not just the clip.
  callbacks.onUnquiescedNativeStart = [capture] { return stopCaptureIgnoringOutcome(capture); };
  callbacks.onFinalizedBeforeCommit = std::move(request.onFinalizedBeforeCommit);
  auto recorder = std::make_shared<MotionEventClipRecorder>(std::move(callbacks), &parts->adapter, &parts->store,
                                                            request.recordingDuration);
  // The close function holds the recorder strongly, so it stays alive for as long as the registry
  // keeps that function, even if the caller drops its own pointer.
  request.registry->registerProducer([recorder] { return recorder->close(); }, recorder->closedCompletion());
  return recorder;
}

}  // namespace camera_mode_detail

QuillfenceContinuousLoopRecordingBinding::QuillfenceContinuousLoopRecordingBinding(Parts parts)
    : parts_(std::move(parts)) {}

QString QuillfenceContinuousLoopRecordingBinding::toString() const {
  return QStringLiteral("QuillfenceContinuousLoopRecordingBinding(fields: [REDACTED])");
}

// Runs before a segment is recorded: removes orphaned files first, then asks the library to make
// room under this camera's limits for the bytes the new segment is expected to need.
QCoro::Task<ScopedMediaRetentionResult> QuillfenceContinuousLoopRecordingBinding::preflight(
    std::int64_t maximumSegments, std::int64_t maximumTotalBytes, std::int64_t prospectiveStoredBytes) {
  parts_.requireLive();
  const std::int64_t purged = co_await parts_.library->purgeOwnedOrphans();
  // The purge is a suspension point at which the services may be shut down, so liveness is checked
  // again before the library is used further.
  parts_.requireLive();
  if (purged > 0) {
    // Files just disappeared under the library: nothing is recorded after this preflight, and the
    // next one prepares capacity normally.
    ScopedMediaRetentionResult result;
    // Example: with three orphans purged the result reports 3 residual files, limits not satisfied
    // and no further commit allowed, and the capacity step below is skipped. With none purged that
    // step decides.
    result.deletion.residualAssetFiles = purged;
    result.limitsSatisfied = false;
    result.canCommitAnotherItem = false;
    co_return result;
  }
  co_return co_await parts_.library->prepareScopedRetentionCapacity(parts_.cameraId, maximumSegments, maximumTotalBytes,
                                                                    prospectiveStoredBytes);
}

// Applies the limits after a segment was saved; the newest item's id goes along to the library.
QCoro::Task<ScopedMediaRetentionResult> QuillfenceContinuousLoopRecordingBinding::enforce(
    std::int64_t maximumSegments, std::int64_t maximumTotalBytes, MediaLibraryItem newestItem) {
  parts_.requireLive();
  // Retention here covers only this camera's continuous clips. An item of another kind, trigger or
  // camera is refused before the library is asked to enforce anything.
  if (newestItem.kind() != MediaLibraryKind::clip || newestItem.trigger() != MediaLibraryTrigger::continuous ||
      newestItem.cameraId() != parts_.cameraId) {
    throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
  }
  co_return co_await parts_.library->enforceScopedRetention(parts_.cameraId, maximumSegments, maximumTotalBytes,
                                                            newestItem.id());
}

// Builds the recorder for one rolling-history segment. Refusals are thrown inside the coroutine,
// so the caller meets them when awaiting the task.
QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> QuillfenceContinuousLoopRecordingBinding::createSegmentRecorder(
    std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
    std::function<QCoro::Task<>()> onFinalizedBeforeCommit, std::function<QCoro::Task<>(MediaLibraryItem)> onSaved) {
  // One check is enough: the body has no co_await, so it does not suspend between here and the
  // registration of the recorder.
  parts_.requireLive();
  validateMotionEventClipStopTimeout(camera_mode_detail::kNativeStopTimeout);
  // Only the state at creation is tested here. The recorder's stream callbacks repeat the test
  // later, since capture can stop in between.
  if (!camera_mode_detail::captureReady(parts_.capture.data())) {
    throw QuillfenceServicesStateError(services_messages::kRollingHistoryRequiresSupportedStream);
  }
  camera_mode_detail::ClipRecorderRequest request;
  request.capture = parts_.capture;
  request.webrtc = parts_.webrtc;
  request.library = parts_.library;
  request.fileSystem = parts_.fileSystem;
  request.registry = parts_.registry;
  request.cameraId = parts_.cameraId;
  // enforce() accepts only clips with this trigger, so a different value here would make it refuse
  // the saved segments.
  request.trigger = MediaLibraryTrigger::continuous;
  request.recordingDuration = kSegmentDuration;
  request.onFailure = std::move(onFailure);
  request.onFinalizedBeforeCommit = std::move(onFinalizedBeforeCommit);
  request.onSaved = std::move(onSaved);
  co_return camera_mode_detail::makeRegisteredClipRecorder(std::move(request));
}

// Adapts the binding's methods to a set of plain functions. The argument orders differ on the two
// sides, so each wrapper reorders them by hand.
ContinuousRecordingBinding continuousRecordingBindingOf(
    std::shared_ptr<QuillfenceContinuousLoopRecordingBinding> binding) {
  using Binding = std::shared_ptr<QuillfenceContinuousLoopRecordingBinding>;
  // Each operation holds the binding until it ends, whoever drops the functions meanwhile.
  ContinuousRecordingBinding operations;
  operations.preflight = [binding](std::int64_t maximumSegments, std::int64_t maximumTotalBytes,
                                   std::int64_t prospectiveStoredBytes) {
    // The inner lambda captures nothing and takes the binding as a parameter, because a coroutine
    // frame copies parameters but not a lambda's captures. A capturing coroutine lambda would read
    // freed memory once its closure was destroyed.
    return [](Binding held, std::int64_t segments, std::int64_t bytes,
              std::int64_t prospective) -> QCoro::Task<ScopedMediaRetentionResult> {
      co_return co_await held->preflight(segments, bytes, prospective);
    }(binding, maximumSegments, maximumTotalBytes, prospectiveStoredBytes);
  };
  operations.createSegmentRecorder = [binding](std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                                               std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
                                               std::function<QCoro::Task<>()> onFinalizedBeforeCommit) {
    return [](Binding held, std::function<QCoro::Task<>(MediaLibraryItem)> saved,
              std::function<QCoro::Task<>(MotionEventClipException)> failed,
              std::function<QCoro::Task<>()> finalized) -> QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> {
      // The functions arrive as saved, failed, finalized and are passed on as failed, finalized,
      // saved.
      co_return co_await held->createSegmentRecorder(std::move(failed), std::move(finalized), std::move(saved));
    }(binding, std::move(onSaved), std::move(onFailure), std::move(onFinalizedBeforeCommit));
  };
  operations.enforce = [binding](MediaLibraryItem newestItem, std::int64_t maximumSegments,
                                 std::int64_t maximumTotalBytes) {
    return [](Binding held, MediaLibraryItem item, std::int64_t segments,
              std::int64_t bytes) -> QCoro::Task<ScopedMediaRetentionResult> {
      // The item comes first outside and last inside. Segments and bytes have the same type, so
      // swapping them would compile and exchange the two limits.
      co_return co_await held->enforce(segments, bytes, std::move(item));
    }(binding, std::move(newestItem), maximumSegments, maximumTotalBytes);
  };
  return operations;
}

}  // namespace qf
