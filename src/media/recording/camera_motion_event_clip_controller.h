#pragma once
// Turns committed motion events into short clips while Camera Mode is on screen: owns at most one
// current motion clip recorder, triggers it for each committed event, forwards continued motion
// so the running clip is extended, and reports every event's outcome: a committed clip to the
// committed-clip callback, an event that gets no clip of its own to the clip-failed callback.
// Retired recorders are closed one at a time on the cleanup queue, and a new recorder is never
// made while an older one is still open. Observable: one immutable state, stateChanged() after
// every change, nothing after close. UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "domain/media/media_library_item.h"
#include "domain/media/motion_event_clip.h"
#include "domain/motion/motion_detection_event.h"
#include "media/feature/camera_feature_controller.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class MotionEventClipRecorder;

enum class CameraMotionEventClipPhase { unavailable, disabled, waitingForCamera, preparing, ready, recording, error };

struct CameraMotionEventClipState {
  bool available = false;
  bool enabled = false;
  bool cameraActive = false;
  CameraMotionEventClipPhase phase = CameraMotionEventClipPhase::unavailable;
  int committedClipCount = 0;
  std::optional<QString> errorMessage;

  bool operator==(const CameraMotionEventClipState &) const = default;
};

// Makes a recorder bound to the given handlers; fails when capture is not active.
using MotionEventClipRecorderFactory = std::function<QCoro::Task<std::shared_ptr<MotionEventClipRecorder>>(
    std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
    std::function<QCoro::Task<>(MotionEventClipException)> onFailure)>;

class CameraMotionEventClipController : public CameraFeatureController<CameraMotionEventClipState> {
  Q_OBJECT

 public:
  using CommittedClipCallback = std::function<void(MediaLibraryItem)>;
  using ClipFailedCallback = std::function<void(QDateTime occurredAtUtc)>;

  // Without a factory, event clips are unavailable for good.
  CameraMotionEventClipController(CommittedClipCallback committedClip, MotionEventClipRecorderFactory factory,
                                  QObject *parent = nullptr);
  ~CameraMotionEventClipController() override;

  void setCommittedClipCallback(CommittedClipCallback callback);
  void setClipFailedCallback(ClipFailedCallback callback);

  QCoro::Task<> setEnabled(bool enabled);
  QCoro::Task<> setCameraActive(bool active);
  // The caller does not wait for it.
  QCoro::Task<> handleCommittedMotionEvent(MotionDetectionEvent event);
  QCoro::Task<> noteActivity();
  QCoro::Task<> retry();

 private:
  using RecorderRef = std::shared_ptr<MotionEventClipRecorder>;
  using Phase = CameraMotionEventClipPhase;

  // Closing fails when a retired recorder could not close; close() may then be called again.
  QCoro::Task<> closeFeature() override;
  QCoro::Task<> changeEnabled(bool enabled);
  CameraMotionEventClipState withPhase(Phase phase, bool clearError = true) const;
  Phase idlePhase() const;
  QCoro::Task<> awaitOperation(SharedOperation<> operation);

  void notifyClipFailed(std::optional<QDateTime> occurrence);
  std::optional<QDateTime> takePendingOccurrence();
  void retireRecorder(const RecorderRef &recorder);
  QCoro::Task<> queueRecorderCleanup(RecorderRef recorder);
  QCoro::Task<> closeRetiredRecorders();
  QCoro::Task<> prepareRecorder(qint64 generation);
  QCoro::Task<> completeCameraReactivation(qint64 generation, SharedOperation<> deactivation);
  QCoro::Task<> triggerRecorder(RecorderRef recorder, QDateTime occurrence, qint64 generation);
  void handleSaved(const RecorderRef &recorder, const MediaLibraryItem &item);
  void handleFailure(const RecorderRef &recorder, const MotionEventClipException &failure);

  MotionEventClipRecorderFactory factory_;
  CommittedClipCallback committedClip_;
  ClipFailedCallback clipFailed_;
  RecorderRef current_;
  std::vector<RecorderRef> owned_;
  SerialOperationQueue cleanupQueue_;
  std::optional<QDateTime> pendingOccurrence_;
  std::optional<SharedOperation<>> deactivation_;
  std::optional<SharedOperation<>> reactivation_;
};

}  // namespace qf
