#pragma once
// Watches the relative loudness of Camera Mode's microphone and, when a sound crosses the
// configured levels, saves one still frame of the camera as private evidence (no audio is ever
// recorded). Start and dispose run one at a time; every exit from running raises the generation,
// so late samples, watchdog firings and commits of an old session change nothing. Budgets per
// session bound what one session can save. UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "domain/motion/motion_detection_config.h"
#include "media/motion_analysis/motion_encoded_frame_source.h"
#include "media/motion_analysis/motion_frame_analyzer.h"
#include "media/sound/sound_detection_types.h"
#include "media/sound/sound_level_source.h"

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

struct SoundDetectionEngineSeams {
  std::function<qint64()> wallClockEpochMs;  // default: the system clock
  std::chrono::milliseconds watchdogTimeout{5000};
};

class SoundDetectionEngine : public QObject {
  Q_OBJECT

 public:
  using EventCallback = std::function<QCoro::Task<>(SoundDetectionEvent event)>;
  using ErrorCallback = std::function<void(const SoundDetectionException &failure)>;

  using Seams = SoundDetectionEngineSeams;

  // Evidence frames come from the motion frame source (through the frame capture coordinator) and
  // are checked by the engine's own frame analyzer at a tiny analysis size.
  SoundDetectionEngine(std::unique_ptr<SoundLevelSource> levels, std::unique_ptr<MotionEncodedFrameSource> frames,
                       SoundDetectionConfig config, EventCallback onEvent, ErrorCallback onError,
                       Seams seams = Seams{});
  ~SoundDetectionEngine() override;

  const SoundDetectionConfig &config() const { return config_; }
  bool isRunning() const { return running_; }

  // Completes when a level session is open; fails (and reports to onError) when it cannot open.
  QCoro::Task<> start();
  // Completes when everything is released, or fails with the first release failure (an
  // unconfirmed microphone monitor release first). Every call shares one operation.
  QCoro::Task<> dispose();

 private:
  bool isCurrent(qint64 generation) const {
    return !disposed_ && startRequested_ && running_ && generation_ == generation;
  }
  void resetDetection();
  void invalidateRunning();
  QCoro::Task<> runStart();
  QCoro::Task<> runDispose();
  void handleSample(qint64 generation, const SoundLevelSample &sample);
  void sourceFailure(qint64 generation, const SoundDetectionException &failure);
  QCoro::Task<> commitSoundEvent(qint64 generation, qint64 occurredAtEpochMs);
  void pauseForSessionBudget(qint64 generation);
  void scheduleWatchdog(qint64 generation);
  void report(const SoundDetectionException &failure);
  SharedOperation<> detachSession();
  QCoro::Task<> closeSession(std::shared_ptr<SoundLevelSession> session, qint64 generation);

  std::shared_ptr<SoundLevelSource> levels_;
  std::shared_ptr<MotionEncodedFrameSource> frames_;
  std::shared_ptr<MotionFrameAnalyzer> analyzer_ = std::make_shared<MotionFrameAnalyzer>();
  MotionDetectionConfig evidenceValidationConfig_;
  SoundDetectionConfig config_;
  EventCallback onEvent_;
  ErrorCallback onError_;
  Seams seams_;

  SerialOperationQueue lifecycle_;
  std::optional<SharedOperation<>> disposeOperation_;
  bool disposed_ = false;
  bool startRequested_ = false;
  bool running_ = false;
  qint64 generation_ = 0;

  std::shared_ptr<SoundLevelSession> session_;
  qint64 sessionGeneration_ = 0;
  std::optional<SharedOperation<>> detachInFlight_;
  std::exception_ptr closeFailure_;
  qint64 closeFailuresFrom_ = 0;

  qint64 lastSequence_ = -1;
  std::optional<qint64> nextAcceptedCaptureUs_;
  std::optional<qint64> triggerCaptureUs_;
  int loudCount_ = 0;
  int quietCount_ = 0;
  bool armed_ = true;
  std::optional<SharedOperation<>> commitInFlight_;

  int eventsCommitted_ = 0;
  qint64 evidenceBytesCommitted_ = 0;
  int consecutiveEventFailures_ = 0;

  QTimer watchdog_;
  qint64 watchdogGeneration_ = -1;
};

}  // namespace qf
