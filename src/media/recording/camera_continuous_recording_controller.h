#pragma once
// Rolling history: while Camera Mode is open and the user has it on, two segment recorders take
// turns recording video-only segments of up to 30 s back to back (one records while the other's
// finished segment is encrypted and committed), and the oldest rolling segments of this camera
// are removed so that the chosen window's segment count and byte ceiling hold. Every failure ends
// the run in `error` with a fixed message; a segment already finished still drains and counts.
// Observable: one immutable state, stateChanged() after every change. UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "domain/media/media_library_item.h"
#include "domain/media/motion_event_clip.h"
#include "media/feature/camera_feature_controller.h"
#include "storage/library/media_retention_selection.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class MotionEventClipRecorder;

enum class CameraContinuousRecordingWindow { fifteenMinutes, thirtyMinutes, sixtyMinutes };

int continuousRecordingWindowMinutes(CameraContinuousRecordingWindow window);
std::int64_t continuousRecordingWindowMaximumSegments(CameraContinuousRecordingWindow window);
std::int64_t continuousRecordingWindowMaximumTotalBytes(CameraContinuousRecordingWindow window);
// "15-minute capacity" and so on: approximate footage, not a wall-clock window.
QString continuousRecordingWindowLabel(CameraContinuousRecordingWindow window);

enum class CameraContinuousRecordingPhase { unavailable, disabled, waitingForCamera, preparing, recording, error };

struct CameraContinuousRecordingState {
  bool available = false;
  bool enabled = false;
  bool cameraActive = false;
  CameraContinuousRecordingPhase phase = CameraContinuousRecordingPhase::unavailable;
  CameraContinuousRecordingWindow window = CameraContinuousRecordingWindow::fifteenMinutes;
  int committedSegmentCount = 0;
  int deletedSegmentCount = 0;
  std::optional<QString> errorMessage;

  bool operator==(const CameraContinuousRecordingState &) const = default;
};

struct ContinuousRecordingBinding {
  // Purges orphaned library files, then makes room in this camera's rolling history.
  std::function<QCoro::Task<ScopedMediaRetentionResult>(std::int64_t maximumSegments, std::int64_t maximumTotalBytes,
                                                        std::int64_t prospectiveStoredBytes)>
      preflight;
  // A recorder of 30-second continuous segments bound to the given handlers.
  std::function<QCoro::Task<std::shared_ptr<MotionEventClipRecorder>>(
      std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
      std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
      std::function<QCoro::Task<>()> onFinalizedBeforeCommit)>
      createSegmentRecorder;
  std::function<QCoro::Task<ScopedMediaRetentionResult>(MediaLibraryItem newestItem, std::int64_t maximumSegments,
                                                        std::int64_t maximumTotalBytes)>
      enforce;
};

class CameraContinuousRecordingController : public CameraFeatureController<CameraContinuousRecordingState> {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kTriggerTimeout{30};
  static constexpr std::chrono::seconds kDrainTimeout{10};
  using UtcClock = std::function<QDateTime()>;

  // Available only when the binding has all three operations. The maximum plaintext size of one
  // segment gives the prospective stored size the pre-start retention makes room for.
  CameraContinuousRecordingController(ContinuousRecordingBinding binding, std::int64_t maximumSegmentPlaintextBytes,
                                      UtcClock clock = {}, QObject *parent = nullptr);
  ~CameraContinuousRecordingController() override;

  std::int64_t prospectiveStoredBytes() const { return prospectiveStoredBytes_; }

  // Only while open and disabled, and only for another window; clears an error.
  bool setWindow(CameraContinuousRecordingWindow window);
  QCoro::Task<> setEnabled(bool enabled);
  QCoro::Task<> setCameraActive(bool active);
  QCoro::Task<> retry();

 private:
  using RecorderRef = std::shared_ptr<MotionEventClipRecorder>;
  using Phase = CameraContinuousRecordingPhase;

  QCoro::Task<> closeFeature() override;
  QCoro::Task<> changeEnabled(bool enabled);
  CameraContinuousRecordingState withPhase(Phase phase) const;
  bool runReady(qint64 generation) const;
  bool inSet(const RecorderRef &recorder) const;
  void failSession(const char *message, RecorderRef preserve = nullptr);
  SharedOperation<> cutOffRecorders(bool waitForAll, RecorderRef preserve = nullptr);
  QCoro::Task<> waitForRetention();
  QCoro::Task<> queueTransition(std::function<QCoro::Task<>()> work);

  QCoro::Task<bool> startRecorder(RecorderRef recorder, qint64 generation);
  QCoro::Task<> prepareAndStart(qint64 generation);
  QCoro::Task<RecorderRef> makeRecorder(qint64 generation);
  QCoro::Task<> handleFinalized(std::weak_ptr<MotionEventClipRecorder> reporting, qint64 generation);
  void handleSaved(const RecorderRef &recorder, qint64 generation, const MediaLibraryItem &item);
  void handleFailure(const RecorderRef &recorder, qint64 generation, const MotionEventClipException &failure);
  QCoro::Task<> enforceRetention(MediaLibraryItem item, qint64 generation, CameraContinuousRecordingWindow window);

  ContinuousRecordingBinding binding_;
  std::int64_t prospectiveStoredBytes_ = 0;
  UtcClock clock_;
  std::vector<RecorderRef> recorders_;
  RecorderRef active_;
  RecorderRef next_;
  SerialOperationQueue transitions_;
  SerialOperationQueue retention_;
  std::optional<SharedOperation<>> retentionInFlight_;
};

}  // namespace qf
