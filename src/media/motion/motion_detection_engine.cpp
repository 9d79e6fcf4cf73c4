/*
 * Samples encoded frames on a timer, compares each with the one before and turns enough
 * consecutive hits into a committed event. A one-shot timer starts runScheduledSample, which
 * awaits the sample, handles success or failure and arms the next timer, so the sampling loop does
 * not overlap itself. The state is shared with the running coroutines, and they test the
 * generation after waiting; stopping therefore means raising the generation, and late results are
 * dropped. Start and dispose steps run through one serial queue, but their flags are set at the
 * call. An engine that paused itself needs a new start().
 */
#include "media/motion/motion_detection_engine.h"

#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "media/motion/motion_zone_scoring.h"
#include "media/motion_analysis/motion_frame_analyzer.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace qf {
namespace motion_engine_detail {

// Keeps the failure counter bounded; the delay itself stops growing long before this count.
constexpr int kMaximumCountedFailures = 30;
constexpr auto kLongestBackoff = std::chrono::seconds(900);

struct MotionEngineState {
  MotionDetectionConfig config;
  std::unique_ptr<MotionEncodedFrameSource> source;
  MotionDetectionEngine::OnEvent onEvent;
  MotionDetectionEngine::OnActivity onActivity;
  MotionDetectionEngine::OnError onError;
  MotionDetectionEngineOptions options;
  MotionFrameAnalyzer analyzer;
  int sampleThreshold = 0;

  // started is the wish recorded by start(), running is set by the queued start step. A pause
  // clears both, so sampling does not resume by itself.
  bool started = false;
  bool running = false;
  bool disposed = false;
  // Raised at each start and each stop. A coroutine remembers the value it began with and is stale
  // once the two differ.
  quint64 generation = 0;
  std::unique_ptr<MotionTimerHandle> timer;
  std::optional<SharedOperation<>> inFlight;
  std::optional<MotionLuminanceFrame> baseline;
  std::optional<MotionZoneRaster> raster;
  int consecutiveHits = 0;
  // Counted apart from consecutiveHits, because hits during the cooldown lead to an activity
  // notice but not to an event.
  int cooldownHits = 0;
  int consecutiveFailures = 0;
  std::optional<MotionDetectionFailure> lastReportedFailure;
  int sessionEvents = 0;
  std::int64_t sessionEvidenceBytes = 0;
  int consecutiveCommitFailures = 0;
  // Monotonic time of the last committed event. Empty until the first commit, so the first event
  // of a run is not held back by a cooldown.
  std::optional<Micros> lastEventAt;
  bool unmeasurableZoneReported = false;
  SerialOperationQueue lifecycle;
  std::optional<SharedOperation<>> disposeOperation;
  std::function<void()> onHealthy;

  bool isCurrent(quint64 g) const { return !disposed && running && started && g == generation; }
};

using State = std::shared_ptr<MotionEngineState>;

namespace {

class PlatformMotionTimer final : public MotionTimerHandle {
 public:
  PlatformMotionTimer(std::chrono::milliseconds delay, std::function<void()> fire) : timer_(new QTimer()) {
    timer_->setSingleShot(true);
    // The timer is its own context object, so the connection ends with it. The callback must not
    // rely on this handle, which may be gone before the callback returns.
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fire));
    timer_->start(delay);
  }
  // The handle may be dropped from inside the timer's own callback: the timer goes later.
  ~PlatformMotionTimer() override {
    timer_->stop();
    timer_->deleteLater();
  }
  void cancel() override { timer_->stop(); }

 private:
  QTimer *timer_;
};

// Without a baseline the next frame is only stored, not scored. This keeps frames from both sides
// of a gap from being compared and hits from before it from being counted.
void clearComparisonBaseline(MotionEngineState &s) {
  s.baseline.reset();
  s.raster.reset();
  s.consecutiveHits = 0;
  s.cooldownHits = 0;
}

// Used by the start step, so a new run begins with an unused budget and no cooldown. The budget
// across several engines is therefore not kept here.
void resetComparisonState(MotionEngineState &s) {
  clearComparisonBaseline(s);
  s.consecutiveFailures = 0;
  s.sessionEvents = 0;
  s.sessionEvidenceBytes = 0;
  s.consecutiveCommitFailures = 0;
  s.lastReportedFailure.reset();
  s.lastEventAt.reset();
  s.unmeasurableZoneReported = false;
}

// The timer handle has to be dropped as well as cancelled, because scheduleNextSample does nothing
// while one is present.
void invalidateRunningGeneration(MotionEngineState &s) {
  s.running = false;
  ++s.generation;
  if (s.timer) s.timer->cancel();
  s.timer.reset();
  clearComparisonBaseline(s);
}

void reportMotionError(MotionEngineState &s, const MotionDetectionException &error) {
  try {
    if (s.onError) s.onError(error);
  } catch (...) {
    // The owner's callback cannot stop sampling.
  }
}

// The engine is stopped before the owner is told, so a callback that looks at it or restarts it
// meets a consistent state. The generation test makes a second pause of the same run do nothing.
void pauseMotionEngine(MotionEngineState &s, quint64 g, MotionDetectionFailure failure, const char *message) {
  if (!s.isCurrent(g)) return;
  s.started = false;
  invalidateRunningGeneration(s);
  reportMotionError(s, motionFailure(failure, message));
}

void notifyMotionActivity(MotionEngineState &s, quint64 g, const QDateTime &at) {
  if (!s.isCurrent(g) || !s.onActivity) return;
  const QDateTime utc = QDateTime::fromMSecsSinceEpoch(at.toMSecsSinceEpoch(), Qt::UTC);
  // The detached call gets its own copy of the callback and so does not depend on the engine state
  // staying alive.
  auto activity = s.onActivity;
  // Runs on its own; its failure ends in the detached operation and is ignored.
  (void)SharedOperation<>::start([activity, utc] { return activity(utc); });
}

QDateTime motionWallNow(MotionEngineState &s) {
  return s.options.wallClock ? s.options.wallClock() : QDateTime::currentDateTime();
}

// Doubles with each failure: 1 gives 2 s, 3 give 8 s, 9 give 512 s. Ten would give 1024 s and are
// cut to 900 s; the exponent stops at 10, so the shift cannot overflow.
std::chrono::milliseconds scheduledSampleDelay(int failures) {
  if (failures == 0) return MotionDetectionConfig::kSampleInterval;
  const auto backoff = std::chrono::seconds(std::int64_t(1) << std::min(failures, 10));
  return std::min<std::chrono::milliseconds>(backoff, kLongestBackoff);
}

// Waits for the capture up to the timeout. A timeout becomes a capture failure, while an error of
// the source itself is rethrown by result(); both count as a failed sample.
QCoro::Task<QByteArray> captureMotionFrame(State s) {
  auto *source = s->source.get();
  auto capture = SharedOperation<QByteArray>::start(
      [source] { return source->captureEncodedFrame(MotionDetectionConfig::kMaximumEncodedFrameBytes); });
  auto waiting = settledWithin(capture, s->options.captureTimeout);
  if (co_await std::move(waiting)) {
    throw motionFailure(MotionDetectionFailure::captureFailed, motion_messages::kCaptureTimedOut);
  }
  auto result = capture.result();
  QByteArray frame = co_await std::move(result);
  co_return frame;
}

// Counts, cooldown and budget move only after the owner's callback has succeeded, so a failed
// commit uses up nothing. The size is read first because the event is moved away.
QCoro::Task<> commitMotionEvent(State s, quint64 g, MotionDetectionEvent event, Micros at) {
  const std::int64_t evidenceBytes = event.readOnlyEvidenceFrame().size();
  std::exception_ptr failure;
  try {
    auto committing = s->onEvent(std::move(event));
    co_await std::move(committing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (s->isCurrent(g)) {
      ++s->consecutiveCommitFailures;
      // After this pause the error is still thrown, but runScheduledSample finds its generation
      // stale and drops it. The owner hears of the repeated failure only.
      if (s->consecutiveCommitFailures >= MotionDetectionConfig::kMaximumConsecutiveEventFailures) {
        pauseMotionEngine(*s, g, MotionDetectionFailure::repeatedEventFailure, motion_messages::kRepeatedEventFailure);
      }
    }
    // The owner's callback may throw anything. A motion failure keeps its own kind and message,
    // anything else is turned into a commit failure so that later code handles one type.
    try {
      std::rethrow_exception(failure);
    } catch (const MotionDetectionException &) {
      throw;
    } catch (...) {
      throw motionFailure(MotionDetectionFailure::eventCommitFailed, motion_messages::kEventCommitFailed);
    }
  }
  // The event was committed for a run that has ended, so it must not count against the one that
  // may have followed.
  if (!s->isCurrent(g)) co_return;
  s->consecutiveCommitFailures = 0;
  ++s->sessionEvents;
  s->sessionEvidenceBytes += evidenceBytes;
  s->lastEventAt = at;
  if (s->sessionEvents >= s->config.maximumEventsPerSession() ||
      s->sessionEvidenceBytes >= s->config.maximumEvidenceBytesPerSession()) {
    pauseMotionEngine(*s, g, MotionDetectionFailure::sessionBudgetReached, motion_messages::kSessionBudgetReached);
  }
}

// Runs one capture, analysis and comparison. A normal return counts as a healthy sample even when
// there was no motion or the schedule is inactive; only an exception counts as a failure and
// lengthens the delay.
QCoro::Task<> processMotionSample(State s, quint64 g) {
  if (!s->config.schedule().isActiveAt(motionWallNow(*s))) {
    clearComparisonBaseline(*s);
    co_return;
  }
  auto capturing = captureMotionFrame(s);
  QByteArray encoded = co_await std::move(capturing);
  if (!s->isCurrent(g)) co_return;

  auto analysing = s->analyzer.analyze(encoded, s->config);
  MotionLuminanceFrame frame = co_await std::move(analysing);
  if (!s->isCurrent(g)) co_return;

  const QDateTime sampledAt = motionWallNow(*s);
  // Capture and analysis take time, so the schedule may have ended since the first test. The frame
  // is then discarded unscored.
  if (!s->config.schedule().isActiveAt(sampledAt)) {
    clearComparisonBaseline(*s);
    co_return;
  }
  // The reference is the preceding frame, not a fixed background: each analysed frame replaces it,
  // whether or not it shows motion.
  std::optional<MotionLuminanceFrame> previous = std::move(s->baseline);
  s->baseline = frame;
  // Pixels can be compared only at equal size. The first frame, or one with new dimensions, just
  // sets the baseline and the zone raster that fits it.
  if (!previous || previous->width() != frame.width() || previous->height() != frame.height()) {
    s->consecutiveHits = 0;
    s->cooldownHits = 0;
    s->raster = buildMotionZoneRaster(s->config.zones(), frame.width(), frame.height());
    // A zone too thin for this raster cannot be measured; the others keep detecting, and the
    // owner hears of it once per run.
    if (s->raster->hasUnmeasurableZone() && !s->unmeasurableZoneReported) {
      s->unmeasurableZoneReported = true;
      reportMotionError(*s,
                        motionFailure(MotionDetectionFailure::unmeasurableZone, motion_messages::kUnmeasurableZone));
    }
    co_return;
  }
  if (!s->raster || s->raster->width != frame.width() || s->raster->height != frame.height()) {
    s->raster = buildMotionZoneRaster(s->config.zones(), frame.width(), frame.height());
  }
  const MotionZoneMetricsList metrics = scoreMotionZones(*s->raster, s->config.zones(), previous->readOnlyLuminance(),
                                                         frame.readOnlyLuminance(), s->sampleThreshold);
  // One sample below the threshold ends both series. With three hits required, hit, hit, miss, hit
  // leaves the count at 1.
  if (!motionZonesReachThreshold(metrics, s->config.motionThreshold())) {
    s->consecutiveHits = 0;
    s->cooldownHits = 0;
    co_return;
  }
  const Micros now = s->options.monotonicNow();
  // During the cooldown no event is created, but continuing motion is still announced: with three
  // hits required, at the 3rd, 6th and 9th hit in a row. A negative difference does not count as
  // cooldown, so a clock that went back cannot block events.
  if (s->lastEventAt && now - *s->lastEventAt >= Micros::zero() && now - *s->lastEventAt < s->config.cooldown()) {
    s->consecutiveHits = 0;
    if (++s->cooldownHits >= s->config.consecutiveHits()) {
      s->cooldownHits = 0;
      notifyMotionActivity(*s, g, sampledAt);
    }
    co_return;
  }
  s->cooldownHits = 0;
  // With three hits required the first two end here and the third goes on. The count then returns
  // to zero, so the next event needs a full new series.
  if (++s->consecutiveHits < s->config.consecutiveHits()) co_return;
  const int hits = s->consecutiveHits;
  s->consecutiveHits = 0;
  // Has to come before the budget test: a pause makes the generation stale, and the notice would
  // then be suppressed.
  notifyMotionActivity(*s, g, sampledAt);

  MotionDetectionEvent event(sampledAt, encoded, frame.format(), frame.sourceWidth(), frame.sourceHeight(),
                             frame.width(), frame.height(), hits, measurableMotionZones(metrics));
  // The whole frame must fit. With 1000 bytes allowed and 900 used, a frame of 150 pauses the
  // engine uncommitted; one of exactly 100 is committed and the engine pauses right afterwards.
  if (s->sessionEvents >= s->config.maximumEventsPerSession() ||
      s->config.maximumEvidenceBytesPerSession() - s->sessionEvidenceBytes < encoded.size()) {
    pauseMotionEngine(*s, g, MotionDetectionFailure::sessionBudgetReached, motion_messages::kSessionBudgetReached);
    co_return;
  }
  // The time was taken before the commit, so the cooldown runs from the detection and not from the
  // end of a slow commit.
  auto committing = commitMotionEvent(s, g, std::move(event), now);
  co_await std::move(committing);
}

// At most one sample in flight: a current generation joins it instead of starting a second one.
SharedOperation<> sampleForGeneration(const State &s, quint64 g) {
  if (s->inFlight && s->isCurrent(g)) return *s->inFlight;
  std::weak_ptr<MotionEngineState> weak = s;
  SharedOperation<> sample;
  // Stored before the operation runs, because a sample that finishes at once must find its own
  // slot to clear. The comparison in the callback stops an older sample from clearing the slot of
  // a newer one.
  s->inFlight = sample;
  sample.run([s, g] { return processMotionSample(s, g); },
             [weak, sample](bool) {
               auto state = weak.lock();
               if (state && state->inFlight && state->inFlight->sameAs(sample)) state->inFlight.reset();
             });
  return sample;
}

void scheduleNextSample(const State &s, std::chrono::milliseconds delay, quint64 g);

// Each pass ends by arming the next timer, with a delay that depends on the outcome. If the run
// was stopped meanwhile the result is dropped, failure included, and the loop ends here.
QCoro::Task<> runScheduledSample(State s, quint64 g) {
  std::exception_ptr failure;
  try {
    auto sample = sampleForGeneration(s, g);
    auto result = sample.result();
    co_await std::move(result);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!s->isCurrent(g)) co_return;
  if (!failure) {
    const int previousFailures = s->consecutiveFailures;
    s->consecutiveFailures = 0;
    s->lastReportedFailure.reset();
    // Called only on recovery, that is on the first good sample after one or more failures, not on
    // each good sample.
    if (previousFailures > 0 && s->onHealthy && s->isCurrent(g)) {
      try {
        s->onHealthy();
      } catch (...) {
        // The owner's callback cannot stop sampling.
      }
    }
  } else {
    // The first good frame after a failure starts a new comparison, since the time since the old
    // baseline is no longer one normal interval.
    clearComparisonBaseline(*s);
    std::optional<MotionDetectionException> error;
    try {
      std::rethrow_exception(failure);
    } catch (const MotionDetectionException &e) {
      error.emplace(e);
    } catch (...) {
      error.emplace(motionFailure(MotionDetectionFailure::captureFailed, motion_messages::kSampleFailed));
    }
    s->consecutiveFailures = std::min(s->consecutiveFailures + 1, kMaximumCountedFailures);
    // Reported when the kind of failure changes: three capture failures in a row give one report.
    // A good sample clears the memory, so the same kind is reported again later.
    if (s->lastReportedFailure != error->failure()) {
      s->lastReportedFailure = error->failure();
      reportMotionError(*s, *error);
    }
  }
  // Tested again because the owner's callbacks above may have stopped the engine.
  if (s->isCurrent(g)) scheduleNextSample(s, scheduledSampleDelay(s->consecutiveFailures), g);
}

void scheduleNextSample(const State &s, std::chrono::milliseconds delay, quint64 g) {
  if (!s->isCurrent(g) || s->timer) return;
  // The state owns the timer and the timer owns this callback, so a strong pointer would keep both
  // alive.
  std::weak_ptr<MotionEngineState> weak = s;
  auto fire = [weak, g] {
    State state = weak.lock();
    if (!state) return;
    // Frees the slot before the sample runs; otherwise scheduleNextSample would see a pending
    // timer and the loop would stop after one pass.
    state->timer.reset();
    (void)SharedOperation<>::start([state, g] { return runScheduledSample(state, g); });
  };
  if (s->options.createTimer) {
    s->timer = s->options.createTimer(delay, std::move(fire));
  } else {
    s->timer = std::make_unique<PlatformMotionTimer>(delay, std::move(fire));
  }
}

QCoro::Task<> runMotionStartStep(State s) {
  // Between the call and this step the engine may have been disposed, and a second start() may
  // find it already running. In both cases the step leaves the current run untouched.
  if (s->disposed || !s->started || s->running) co_return;
  s->running = true;
  ++s->generation;
  resetComparisonState(*s);
  scheduleNextSample(s, std::chrono::milliseconds(0), s->generation);
}

// Waits for a sample in flight before closing the source it may still be reading, but no longer
// than the drain timeout. Source and analyzer are both closed even if the first one fails, and the
// first error is the one rethrown.
QCoro::Task<> runMotionDisposeStep(State s) {
  if (s->inFlight) {
    auto drain = settledWithin(*s->inFlight, s->options.sampleDrainTimeout);
    (void)co_await std::move(drain);
  }
  s->inFlight.reset();
  resetComparisonState(*s);
  std::exception_ptr first;
  try {
    auto closing = s->source->close();
    co_await std::move(closing);
  } catch (...) {
    first = std::current_exception();
  }
  try {
    auto disposing = s->analyzer.dispose();
    co_await std::move(disposing);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

// Exactly 60000 ms is accepted; 0 and 60001 are rejected.
void requireMotionTimeout(std::chrono::milliseconds value, const char *name) {
  if (value <= std::chrono::milliseconds::zero() || value > std::chrono::minutes(1)) {
    throw MotionArgumentError(name, "must be greater than zero and at most one minute", std::to_string(value.count()));
  }
}

}  // namespace
}  // namespace motion_engine_detail

using motion_engine_detail::MotionEngineState;

MotionDetectionEngine::MotionDetectionEngine(MotionDetectionConfig config,
                                             std::unique_ptr<MotionEncodedFrameSource> source, OnEvent onEvent,
                                             OnActivity onActivity, OnError onError,
                                             MotionDetectionEngineOptions options) {
  motion_engine_detail::requireMotionTimeout(options.captureTimeout, "captureTimeout");
  motion_engine_detail::requireMotionTimeout(options.sampleDrainTimeout, "sampleDrainTimeout");
  if (!source || !onEvent) throw std::invalid_argument("A motion engine needs a frame source and an event callback.");
  if (!options.monotonicNow) {
    auto stopwatch = std::make_shared<QElapsedTimer>();
    stopwatch->start();
    // Elapsed time since construction in microseconds. Changes to the wall clock do not affect it,
    // so they cannot shorten or stretch a cooldown.
    options.monotonicNow = [stopwatch] { return Micros(stopwatch->nsecsElapsed() / 1000); };
  }
  state_ = std::make_shared<MotionEngineState>();
  state_->config = std::move(config);
  state_->source = std::move(source);
  state_->onEvent = std::move(onEvent);
  state_->onActivity = std::move(onActivity);
  state_->onError = std::move(onError);
  state_->options = std::move(options);
  // Derived once, as the configuration stays fixed for the engine's life.
  state_->sampleThreshold = motionSampleThreshold(state_->config.sensitivity());
}

// Stops sampling but neither waits for a running sample nor calls close() on the source; that
// orderly teardown belongs to dispose().
MotionDetectionEngine::~MotionDetectionEngine() {
  // Late results of a sample still running find a stale generation and change nothing.
  state_->disposed = true;
  state_->started = false;
  motion_engine_detail::invalidateRunningGeneration(*state_);
}

QCoro::Task<> MotionDetectionEngine::start() {
  // The local copy keeps the state alive across the wait even if the engine object is destroyed
  // meanwhile.
  auto state = state_;
  if (state->disposed) throw motionFailure(MotionDetectionFailure::disposed, motion_messages::kEngineDisposed);
  state->started = true;
  auto starting = state->lifecycle.run([state] { return motion_engine_detail::runMotionStartStep(state); });
  co_await std::move(starting);
}

// The first call makes a running sample stale at once and queues the teardown behind a pending
// start step. Later calls await the same operation, so the source is closed once and each caller
// gets the same outcome, an error included.
QCoro::Task<> MotionDetectionEngine::dispose() {
  auto state = state_;
  if (!state->disposeOperation) {
    state->disposed = true;
    state->started = false;
    motion_engine_detail::invalidateRunningGeneration(*state);
    state->disposeOperation = SharedOperation<>::start([state] {
      return state->lifecycle.run([state] { return motion_engine_detail::runMotionDisposeStep(state); });
    });
  }
  auto result = state->disposeOperation->result();
  co_await std::move(result);
}

void MotionDetectionEngine::setHealthyCallback(std::function<void()> onHealthy) {
  if (!state_->disposed) state_->onHealthy = std::move(onHealthy);
}

const MotionDetectionConfig &MotionDetectionEngine::config() const { return state_->config; }

}  // namespace qf
