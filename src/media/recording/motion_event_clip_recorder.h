#pragma once
// Records one bounded MP4 clip per trigger from the camera's active local video track into a
// reservation of the media library, then hands the finished file to the store to validate,
// encrypt and commit. Custody first: every native start and stop and every store step is bounded
// in time, work that outlives its bound is tracked and cleaned up when it ends, a reservation is
// never discarded while a native writer may still write to it, and a step whose outcome cannot be
// confirmed closes the recorder for good (fail closed). Failures reach onFailure, never the
// caller of trigger. UI thread only; its work runs one step at a time on its own serial queue.
// Made with std::make_shared: running steps keep the recorder alive until they end.
#include "core/async/shared_operation.h"
#include "core/monotonic_clock.h"
#include "core/serial_operation_queue.h"
#include "domain/media/motion_event_clip.h"
#include "media/recording/motion_event_clip_custody.h"
#include "media/recording/motion_event_clip_native.h"

#include <QDateTime>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

// The bounds of waits on native and stored resources; tests shorten them.
struct MotionEventClipRecorderTiming {
  std::chrono::milliseconds startTimeout{8000};
  std::chrono::milliseconds stopTimeout{6000};
  std::chrono::milliseconds settleTimeout{8000};
};

struct MotionEventClipRecorderCallbacks {
  // The capture controller's active local stream, or none when capture is not active.
  std::function<MediaStreamPtr()> readCurrentStream;
  // Whether this stream is still the active local stream.
  std::function<bool(const MediaStreamPtr &)> isCurrentStream;
  std::function<QCoro::Task<>(MotionEventClipException)> onFailure;
  std::function<QCoro::Task<>(MediaLibraryItem)> onSaved;
  // A native start that never answered: the owner stops the camera capture.
  std::function<QCoro::Task<>()> onUnquiescedNativeStart;
  // Rolling history starts its next segment here, before this one is committed.
  std::function<QCoro::Task<>()> onFinalizedBeforeCommit;
};

struct MotionEventClipRecorderSeams {
  const MonotonicClock *clock = nullptr;    // default: a stopwatch started with the recorder
  MotionEventClipTimerFactory createTimer;  // default: one-shot Qt timers
  MotionEventClipRecorderTiming timing;
};

class MotionEventClipRecorder : public std::enable_shared_from_this<MotionEventClipRecorder> {
 public:
  static constexpr std::chrono::seconds kDefaultRecordingDuration{10};
  static constexpr std::chrono::seconds kMinimumRecordingDuration{1};
  static constexpr std::chrono::seconds kHardCap{30};
  static constexpr std::chrono::seconds kActivityExtension{10};
  static constexpr std::chrono::milliseconds kHardCapLead{500};
  static constexpr std::chrono::seconds kFinishGrace{2};

  using Timing = MotionEventClipRecorderTiming;
  using Callbacks = MotionEventClipRecorderCallbacks;
  using Seams = MotionEventClipRecorderSeams;

  // std::invalid_argument "recordingDuration: must be between 1 second and 30 seconds". The
  // adapter and store must outlive the recorder's close.
  MotionEventClipRecorder(Callbacks callbacks, MotionEventClipOwnedStartAdapter *adapter, MotionEventClipStore *store,
                          std::chrono::microseconds recordingDuration = kDefaultRecordingDuration,
                          Seams seams = Seams());
  ~MotionEventClipRecorder();
  MotionEventClipRecorder(const MotionEventClipRecorder &) = delete;
  MotionEventClipRecorder &operator=(const MotionEventClipRecorder &) = delete;

  // Never fails: busy or disposed at once without queuing anything; failures go to onFailure.
  QCoro::Task<MotionEventClipTriggerResult> trigger(QDateTime triggerTimeUtc);
  // Moves the running clip's end to now + 10 s, never past its start + 30 s. Never fails.
  QCoro::Task<> noteActivity();
  // Abandons the active or starting clip and cleans up; the recorder stays open. On a closed
  // recorder it is close(). cleanupRequired when cleanup is still owed.
  QCoro::Task<> cancelActive();
  // Waits for queued work and late starts; cleanupRequired when cleanup is still owed.
  QCoro::Task<> settle();
  // Once; concurrent calls share one close; a failed close may be called again.
  QCoro::Task<> close();

  bool canAcceptTriggers() const { return !closed_; }
  bool hasActiveClip() const { return active_ != nullptr; }
  bool hasPendingOperation() const;
  // Completes once close() has finished successfully.
  SharedOperation<> closedCompletion() const { return closedSignal_; }

 private:
  struct ActiveClip;
  struct StartProgress;
  struct Link;
  using HandleRef = std::shared_ptr<MotionEventClipRecordingHandle>;
  using ClipRef = std::shared_ptr<ActiveClip>;
  using StartRef = std::shared_ptr<StartProgress>;

  // Queue and clock.
  template <typename Operation>
  auto runReserved(Operation operation) -> decltype(operation());
  std::optional<Micros> monotonicNow();
  MediaStreamPtr readStream();
  bool isCurrent(const MediaStreamPtr &stream);

  // Starting: the destination, the native start, the active clip, and an abandoned start.
  QCoro::Task<MotionEventClipTriggerResult> startForTrigger(qint64 generation, QDateTime triggerTimeUtc);
  bool overtaken(qint64 generation) const { return closed_ || generation_ != generation; }
  MotionEventClipTriggerResult overtakenResult() const;
  QCoro::Task<> prepareDestination(StartRef start, QDateTime triggerTimeUtc);
  QCoro::Task<> startNative(StartRef start);
  void activate(const StartProgress &start);
  QCoro::Task<MotionEventClipTriggerResult> abandonStart(StartRef start, std::exception_ptr failure);

  // The finish timer and finishing.
  void replaceFinishTimer(const ClipRef &clip, Micros requestedEnd);
  void onTimerFired(const ClipRef &clip, qint64 timerGeneration, Micros fireTime, Micros target);
  void queueTimerFailure(const ClipRef &clip);
  void cancelFinishTimer();
  QCoro::Task<> finishClip(ClipRef clip);
  QCoro::Task<> endWithoutCommit(ClipRef clip, std::optional<MotionEventClipException> report);
  void clearActive(const ClipRef &clip);

  // Failing, reporting, cleanup of owned clips and closing.
  void failClosed();
  QCoro::Task<> report(std::exception_ptr failure, MotionEventClipFailure fallback, const char *message);
  QCoro::Task<> report(MotionEventClipException failure);
  QCoro::Task<> cleanupOwnedClips();
  QCoro::Task<> runClose(qint64 closeAttempt);

  Callbacks callbacks_;
  MotionEventClipOwnedStartAdapter *adapter_;
  MotionEventClipStore *store_;
  std::chrono::microseconds recordingDuration_;
  Seams seams_;
  std::unique_ptr<MonotonicClock> ownClock_;

  SerialOperationQueue queue_;
  // Lets the custody reach this recorder while it lives.
  std::shared_ptr<Link> link_;
  std::shared_ptr<MotionEventClipCustody> custody_;
  SharedOperation<> closedSignal_;
  ClipRef active_;
  std::unique_ptr<MotionEventClipTimerHandle> finishTimer_;
  qint64 timerGeneration_ = 0;
  std::optional<SharedOperation<>> closing_;
  qint64 closeAttempt_ = 0;
  qint64 generation_ = 0;
  int operationReservations_ = 0;
  bool closed_ = false;
  Micros lastReading_{0};
};

}  // namespace qf
