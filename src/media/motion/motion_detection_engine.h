#pragma once
// Watches the local camera for motion during one continuous run of capture: one frame per second
// (counted from the end of the previous sample), decoded on the analyser's worker thread and
// compared zone by zone with the frame before it. Consecutive hits outside the cooldown raise an
// event inside the schedule and the session budget; trouble is reported through onError (a kind
// once until a sample succeeds), recovery through the healthy callback. It never fails towards its
// owner while sampling. Failed samples back off 2, 4, ... 512 s, then 900 s. UI thread; start and
// dispose are serialised; dispose() is awaited before destruction.
#include "core/monotonic_clock.h"
#include "domain/motion/motion_detection_config.h"
#include "domain/motion/motion_detection_event.h"
#include "domain/motion/motion_detection_failure.h"
#include "media/motion_analysis/motion_encoded_frame_source.h"

#include <QDateTime>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace qf {

class MotionTimerHandle {
 public:
  virtual ~MotionTimerHandle() = default;
  virtual void cancel() = 0;
};

using MotionTimerFactory =
    std::function<std::unique_ptr<MotionTimerHandle>(std::chrono::milliseconds delay, std::function<void()> fire)>;

struct MotionDetectionEngineOptions {
  // Time for schedules and event times; the system clock when empty.
  std::function<QDateTime()> wallClock;
  // Time base of the cooldown; a stopwatch started with the engine when empty.
  std::function<Micros()> monotonicNow;
  // The sample timer; a one-shot QTimer when empty.
  MotionTimerFactory createTimer;
  // Each above 0 and at most one minute.
  std::chrono::milliseconds captureTimeout{10'000};
  std::chrono::milliseconds sampleDrainTimeout{15'000};
};

namespace motion_engine_detail {
struct MotionEngineState;
}

class MotionDetectionEngine {
 public:
  // Commits one event (saves its evidence, then tells the owner); awaited; a failure is a failed commit.
  using OnEvent = std::function<QCoro::Task<>(MotionDetectionEvent)>;
  // Confirmed motion at a UTC time; started without waiting, its failure ignored.
  using OnActivity = std::function<QCoro::Task<>(QDateTime)>;
  using OnError = std::function<void(const MotionDetectionException &)>;

  // Throws MotionArgumentError for a time-out out of range.
  MotionDetectionEngine(MotionDetectionConfig config, std::unique_ptr<MotionEncodedFrameSource> source, OnEvent onEvent,
                        OnActivity onActivity, OnError onError, MotionDetectionEngineOptions options = {});
  ~MotionDetectionEngine();
  MotionDetectionEngine(const MotionDetectionEngine &) = delete;
  MotionDetectionEngine &operator=(const MotionDetectionEngine &) = delete;

  // After dispose: MotionDetectionException(disposed). A start while running changes nothing; a
  // start after a pause begins a fresh run with a fresh budget.
  QCoro::Task<> start();
  // The first call begins it; later calls await the same operation. Waits at most
  // sampleDrainTimeout for a sample in flight, then closes the source and disposes the analyser.
  QCoro::Task<> dispose();
  void setHealthyCallback(std::function<void()> onHealthy);

  const MotionDetectionConfig &config() const;

 private:
  std::shared_ptr<motion_engine_detail::MotionEngineState> state_;
};

}  // namespace qf
