#pragma once
// Watches the relative loudness of Camera Mode's microphone and, when a sound crosses the
// configured levels, saves one still frame of the camera as private evidence (no audio is ever
// recorded). Start and dispose run one at a time; every exit from running raises the generation,
// so late samples, watchdog firings and commits of an old session change nothing. Budgets per
// session bound what one session can save. UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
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

// One encoded still frame of the camera for evidence, at most maximumBytes long.
class SoundEvidenceFrameSource {
 public:
  virtual ~SoundEvidenceFrameSource() = default;
  virtual QCoro::Task<QByteArray> captureEncodedFrame(qint64 maximumBytes) = 0;
  virtual QCoro::Task<> close() = 0;
};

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

  SoundDetectionEngine(std::unique_ptr<SoundLevelSource> levels, std::unique_ptr<SoundEvidenceFrameSource> frames,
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
  std::shared_ptr<SoundEvidenceFrameSource> frames_;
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
