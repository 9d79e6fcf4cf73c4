#pragma once
// Camera Mode as the composition root builds it over its media runtime and records: the capture
// controller over the root's engine, motion and sound detection whose evidence is saved in the media
// library before the caller hears of it, motion event clips, and the rolling-history binding. Motion and
// sound events are saved under this device's Space camera id once it is enrolled, else under the
// installation id; rolling history always under the installation id. Each factory needs an active
// capture with a local stream (QuillfenceServicesStateError with its fixed text otherwise) and fails
// with the disposed text once the root is disposed. The alert, clip sharing and background service
// factories are absent: those features are not built on this installation. UI thread only.
#include "app/services/quillfence_services_lifetime.h"
#include "domain/media/media_library_item.h"
#include "domain/media/motion_event_clip.h"
#include "media/motion/motion_detection_engine.h"
#include "media/sound/sound_detection_engine.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace qf {

class CameraCaptureController;
class LocalMediaLibraryDetectionEventStore;
class MotionEventClipRecorder;
class QuillfenceContinuousLoopRecordingBinding;
class QuillfenceMediaRuntime;
class QuillfenceSecurityRecords;

class QuillfenceCameraModeServices {
 public:
  QuillfenceCameraModeServices(QuillfenceSecurityRecords &records, QuillfenceMediaRuntime &media,
                               std::shared_ptr<const QuillfenceServicesLifetime> lifetime);

  // True; the clip recorders' 5 s native stop bound is checked against what the recorder accepts.
  bool supportsMotionEventClips() const;
  // A new capture controller over the root's engine, one per Camera Mode visit.
  std::unique_ptr<CameraCaptureController> createCameraCaptureController() const;
  // The engine's onEvent saves the evidence frame in the library first; a failed save reaches the
  // engine and skips `onEvent`.
  QCoro::Task<std::unique_ptr<MotionDetectionEngine>> createMotionDetectionEngine(
      CameraCaptureController &capture, MotionDetectionConfig config, MotionDetectionEngine::OnActivity onActivity,
      MotionDetectionEngine::OnError onError, MotionDetectionEngine::OnEvent onEvent);
  // Synchronous, as the sound controller makes its engines: SoundDetectionStateError for a capture
  // without its one microphone and camera track; the library is found while the engine starts and
  // each event is saved there before `onEvent`.
  std::unique_ptr<SoundDetectionEngine> createSoundDetectionEngine(CameraCaptureController &capture,
                                                                   SoundDetectionConfig config,
                                                                   SoundDetectionEngine::ErrorCallback onError,
                                                                   SoundDetectionEngine::EventCallback onEvent);
  // A 10 s motion clip recorder registered with the producer registry (after the account-deletion
  // quiesce it is closed at once and MediaProducerAdmissionClosedError is thrown).
  QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> createMotionEventClipRecorder(
      CameraCaptureController &capture, std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
      std::function<QCoro::Task<>(MediaLibraryItem)> onSaved);
  QCoro::Task<std::shared_ptr<QuillfenceContinuousLoopRecordingBinding>> createContinuousLoopRecordingBinding(
      CameraCaptureController &capture);

 private:
  QCoro::Task<QString> detectionCameraId();
  QCoro::Task<std::shared_ptr<LocalMediaLibraryDetectionEventStore>> detectionEventStore(MediaLibraryTrigger trigger);

  QuillfenceSecurityRecords &records_;
  QuillfenceMediaRuntime &media_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
};

}  // namespace qf
