#pragma once
// Rolling history of Camera Mode bound to the composition root: the capture controller, the media
// context's library, this installation's id as the camera id of every segment, the root's disposal
// check and its producer registration. Every operation first fails with "Quillfence services are
// disposed." once the root is disposed. Made by the root's Camera Mode module
// (createContinuousLoopRecordingBinding); the root must outlive it. Also the clip recorders that every
// Camera Mode recording is made with. UI thread only.
#include "domain/media/media_library_item.h"
#include "domain/media/motion_event_clip.h"
#include "media/recording/camera_continuous_recording_controller.h"
#include "storage/library/media_retention_selection.h"

#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qf {

class CameraCaptureController;
class LocalMediaLibrary;
class MediaLibraryFileSystem;
class MotionEventClipRecorder;
class QuillfenceMediaProducerRegistry;
class WebRTC;

namespace camera_mode_detail {

// The native stop bound of every Camera Mode clip recorder.
inline constexpr std::chrono::seconds kNativeStopTimeout{5};

// What a clip recorder of Camera Mode is made over.
struct ClipRecorderRequest {
  QPointer<CameraCaptureController> capture;
  WebRTC *webrtc = nullptr;
  LocalMediaLibrary *library = nullptr;
  MediaLibraryFileSystem *fileSystem = nullptr;
  QuillfenceMediaProducerRegistry *registry = nullptr;
  QString cameraId;
  MediaLibraryTrigger trigger = MediaLibraryTrigger::motion;
  std::chrono::seconds recordingDuration{10};
  std::function<QCoro::Task<>(MotionEventClipException)> onFailure;
  std::function<QCoro::Task<>()> onFinalizedBeforeCommit;
  std::function<QCoro::Task<>(MediaLibraryItem)> onSaved;
};

// A recorder over the capture's local stream and a clip store of the request's camera and trigger,
// registered with the producer registry. A closed registry closes it and throws
// MediaProducerAdmissionClosedError.
std::shared_ptr<MotionEventClipRecorder> makeRegisteredClipRecorder(ClipRecorderRequest request);

// Capture readiness: active, with a local stream.
bool captureReady(const CameraCaptureController *capture);

}  // namespace camera_mode_detail

class QuillfenceContinuousLoopRecordingBinding {
 public:
  static constexpr std::chrono::seconds kSegmentDuration{30};

  struct Parts {
    QPointer<CameraCaptureController> capture;
    WebRTC *webrtc = nullptr;
    LocalMediaLibrary *library = nullptr;
    MediaLibraryFileSystem *fileSystem = nullptr;
    QuillfenceMediaProducerRegistry *registry = nullptr;
    QString cameraId;
    // Throws the root's disposed error once it is disposed.
    std::function<void()> requireLive;
  };

  explicit QuillfenceContinuousLoopRecordingBinding(Parts parts);

  // Lets the library purge its owned orphan files first; when any were removed, answers that nothing
  // may be recorded after this preflight. Otherwise the library's capacity preparation for this camera.
  QCoro::Task<ScopedMediaRetentionResult> preflight(std::int64_t maximumSegments, std::int64_t maximumTotalBytes,
                                                    std::int64_t prospectiveStoredBytes);
  // Trims this camera's rolling history around its newest segment; any other item is
  // MediaLibraryException(invalidInput) and deletes nothing.
  QCoro::Task<ScopedMediaRetentionResult> enforce(std::int64_t maximumSegments, std::int64_t maximumTotalBytes,
                                                  MediaLibraryItem newestItem);
  // A registered recorder of one 30-second segment with trigger `continuous`.
  QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> createSegmentRecorder(
      std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
      std::function<QCoro::Task<>()> onFinalizedBeforeCommit, std::function<QCoro::Task<>(MediaLibraryItem)> onSaved);

  const QString &cameraId() const { return parts_.cameraId; }
  // "QuillfenceContinuousLoopRecordingBinding(fields: [REDACTED])".
  QString toString() const;

 private:
  Parts parts_;
};

// The binding's three operations as the rolling-history controller takes them; each keeps the binding alive.
ContinuousRecordingBinding continuousRecordingBindingOf(
    std::shared_ptr<QuillfenceContinuousLoopRecordingBinding> binding);

}  // namespace qf
