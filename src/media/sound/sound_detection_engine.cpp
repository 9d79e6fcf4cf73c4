/*
 * Turns a stream of microphone level samples into single camera frames handed to the owner's event
 * callback. A start opens a level session and wires its signals to handleSample and sourceFailure;
 * a loud enough sample launches commitSoundEvent, which captures, checks and stores one frame.
 * Work resuming after a co_await carries the generation it began under and gives up once isCurrent
 * rejects it. Start and dispose steps queue on lifecycle_, while failures and used-up budgets stop
 * the run at once and close the session in the background, so listening again takes another
 * start().
 */
#include "media/sound/sound_detection_engine.h"

#include <QDateTime>
#include <QPointer>

namespace qf {

namespace {

constexpr qint64 kSampleIntervalUs = 100000;
// Counted from the triggering sample on the monotonic capture clock, in microseconds; twice this
// value re-arms the detector even without quiet.
constexpr qint64 kRearmCooldownUs = 30000000;

const char *const kRepeatedFailureMessage =
    "Sound snapshots paused after repeated local save failures. Retry to continue.";
const char *const kBudgetMessage = "This session reached its private sound-snapshot safety limit. Retry to continue.";

// Rethrows to recover the type: a SoundDetectionException keeps its own code and message, anything
// else becomes the fallback. The pointer must not be null, since rethrowing a null exception_ptr
// is undefined.
SoundDetectionException soundFailureFrom(const std::exception_ptr &failure, SoundDetectionFailure fallback,
                                         const char *fallbackMessage) {
  try {
    std::rethrow_exception(failure);
  } catch (const SoundDetectionException &error) {
    return error;
  } catch (...) {
    return SoundDetectionException(fallback, fallbackMessage);
  }
}

// The operation is taken by value so the coroutine frame holds its own handle while suspended.
QCoro::Task<> ignoringFailureOf(SharedOperation<> operation) {
  try {
    auto settled = operation.result();
    co_await std::move(settled);
  } catch (...) {
    // Only the order matters here.
  }
}

// Gives queued lambdas a task to return when their QPointer finds the engine already destroyed.
QCoro::Task<> completedSoundStep() { co_return; }

}  // namespace

namespace {

// The raster is used just to prove that a frame decodes and to learn its format, so a longest side
// of 16 is enough.
MotionDetectionConfig soundEvidenceValidationConfig() {
  MotionDetectionParameters parameters;
  parameters.analysisLongestSide = 16;
  return MotionDetectionConfig(parameters);
}

}  // namespace

// The sources arrive as unique_ptr but are kept as shared_ptr, so a suspended coroutine can hold
// its own copy and outlive the engine.
SoundDetectionEngine::SoundDetectionEngine(std::unique_ptr<SoundLevelSource> levels,
                                           std::unique_ptr<MotionEncodedFrameSource> frames,
                                           SoundDetectionConfig config, EventCallback onEvent, ErrorCallback onError,
                                           Seams seams)
    : levels_(std::move(levels)),
      frames_(std::move(frames)),
      evidenceValidationConfig_(soundEvidenceValidationConfig()),
      config_(config),
      onEvent_(std::move(onEvent)),
      onError_(std::move(onError)),
      seams_(std::move(seams)) {
  if (!seams_.wallClockEpochMs) seams_.wallClockEpochMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  watchdog_.setSingleShot(true);
  connect(&watchdog_, &QTimer::timeout, this, [this] {
    // One timer serves successive runs, so the run it was armed for is read from
    // watchdogGeneration_ and cleared first; a firing left over from an earlier run then fails
    // isCurrent.
    const qint64 generation = watchdogGeneration_;
    watchdogGeneration_ = -1;
    if (!isCurrent(generation)) return;
    sourceFailure(generation, SoundDetectionException(SoundDetectionFailure::monitorUnavailable,
                                                      "The active microphone stopped providing sound levels."));
  });
}

// Covers an owner that never called dispose(). A destructor cannot await, so the release is only
// started here, and steps that resume later check their QPointer before touching members.
SoundDetectionEngine::~SoundDetectionEngine() {
  if (!disposeOperation_) {
    auto disposing = dispose();
    SharedOperation<>::start([&disposing]() { return std::move(disposing); });
  }
}

// Also zeroes the budget and failure counters, so each run starts with a full budget.
// commitInFlight_ is left alone on purpose of order: a commit from the previous run still holds
// back new triggers until it settles.
void SoundDetectionEngine::resetDetection() {
  lastSequence_ = -1;
  nextAcceptedCaptureUs_.reset();
  triggerCaptureUs_.reset();
  loudCount_ = 0;
  quietCount_ = 0;
  armed_ = true;
  eventsCommitted_ = 0;
  evidenceBytesCommitted_ = 0;
  consecutiveEventFailures_ = 0;
}

// Raising the generation makes outstanding samples, commits and watchdog firings stale. session_
// is not touched, so callers must follow up with detachSession, and they clear startRequested_
// themselves.
void SoundDetectionEngine::invalidateRunning() {
  running_ = false;
  ++generation_;
  watchdog_.stop();
  watchdogGeneration_ = -1;
  resetDetection();
}

void SoundDetectionEngine::report(const SoundDetectionException &failure) {
  if (!onError_) return;
  try {
    onError_(failure);
  } catch (...) {
    // The owner's own failures are not the engine's to handle.
  }
}

QCoro::Task<> SoundDetectionEngine::start() {
  if (disposed_) throw SoundDetectionException(SoundDetectionFailure::disposed, "Sound detection has been disposed.");
  // Set before queueing, so a dispose() made while this step waits can withdraw the request and
  // runStart then does nothing.
  startRequested_ = true;
  QPointer<SoundDetectionEngine> self(this);
  auto queued = lifecycle_.run([self]() { return self ? self->runStart() : completedSoundStep(); });
  co_await std::move(queued);
}

QCoro::Task<> SoundDetectionEngine::runStart() {
  // A start on an engine that is already running completes without opening a second session.
  if (disposed_ || !startRequested_ || running_) co_return;
  QPointer<SoundDetectionEngine> self(this);
  auto levels = levels_;
  const qint64 generation = ++generation_;
  // From here on only close failures of this run or later ones are remembered for dispose(); a
  // late failure from an older session no longer counts.
  closeFailuresFrom_ = generation;
  closeFailure_ = nullptr;
  // Must be set before the open is awaited, because isCurrent is what later tells whether a
  // dispose overtook it.
  running_ = true;
  resetDetection();
  std::shared_ptr<SoundLevelSession> session;
  std::exception_ptr failure;
  try {
    auto opening = levels->open(SoundDetectionConfig::kSampleInterval);
    std::unique_ptr<SoundLevelSession> opened = co_await std::move(opening);
    session = std::move(opened);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure && isCurrent(generation)) {
    session_ = session;
    sessionGeneration_ = generation;
    SoundLevelSession *raw = session.get();
    connect(raw, &SoundLevelSession::sample, this,
            [this, generation](const SoundLevelSample &sample) { handleSample(generation, sample); });
    connect(raw, &SoundLevelSession::sampleFailed, this,
            [this, generation](const SoundDetectionException &error) { sourceFailure(generation, error); });
    connect(raw, &SoundLevelSession::ended, this, [this, generation]() {
      sourceFailure(generation, SoundDetectionException(SoundDetectionFailure::monitorUnavailable,
                                                        "The active microphone stopped providing sound levels."));
    });
    // Armed as soon as the session opens, so a session that never delivers a single sample also
    // times out.
    scheduleWatchdog(generation);
    co_return;
  }
  if (!failure) {
    // Overtaken while opening: the session is released at once.
    auto closing = closeSession(session, generation);
    try {
      co_await std::move(closing);
    } catch (...) {
      // Remembered by closeSession when it matters.
    }
    co_return;
  }
  if (session) {
    auto closing = closeSession(session, generation);
    try {
      co_await std::move(closing);
    } catch (...) {
      // Ignored: the open failure is the one reported.
    }
    if (!self) co_return;
  }
  // An open failure that was overtaken by disposal is dropped: start() then completes without an
  // error and nothing is reported.
  if (!isCurrent(generation)) co_return;
  running_ = false;
  ++generation_;
  const SoundDetectionException reported = soundFailureFrom(failure, SoundDetectionFailure::monitorUnavailable,
                                                            "On-device sound levels became unavailable.");
  // An open that could not confirm the microphone release is kept as a close failure too, so a
  // following dispose() fails with it as well.
  if (reported.failure() == SoundDetectionFailure::nativeReleaseUnconfirmed && !closeFailure_) {
    closeFailure_ = std::make_exception_ptr(reported);
  }
  report(reported);
  throw reported;
}

void SoundDetectionEngine::scheduleWatchdog(qint64 generation) {
  watchdogGeneration_ = generation;
  watchdog_.start(seams_.watchdogTimeout);
}

void SoundDetectionEngine::handleSample(qint64 generation, const SoundLevelSample &sample) {
  if (!isCurrent(generation)) return;
  if (sample.sequence <= lastSequence_) return;
  // Thins the stream to one sample per 100 ms of capture time: after accepting 1000000, a sample
  // at 1050000 is dropped and one at 1100000 passes.
  if (nextAcceptedCaptureUs_ && sample.capturedAtMonotonicUs < *nextAcceptedCaptureUs_) return;
  lastSequence_ = sample.sequence;
  nextAcceptedCaptureUs_ = sample.capturedAtMonotonicUs + kSampleIntervalUs;
  // Dropped samples do not feed the watchdog, so a session that keeps repeating one sequence
  // number still times out.
  scheduleWatchdog(generation);

  if (!armed_) {
    if (sample.normalizedRms <= config_.normalizedReleaseThreshold) {
      ++quietCount_;
    } else {
      // One sample above the release threshold restarts the quiet run, so the quiet samples must
      // be consecutive.
      quietCount_ = 0;
    }
    const qint64 elapsed = sample.capturedAtMonotonicUs - triggerCaptureUs_.value_or(sample.capturedAtMonotonicUs);
    // With a trigger at 5 s, the detector re-arms from 35 s on once the quiet run is long enough,
    // and at 65 s however loud it still is. A negative elapsed time never re-arms.
    if (elapsed >= 0 && ((quietCount_ >= SoundDetectionConfig::kReleaseSampleCount && elapsed >= kRearmCooldownUs) ||
                         elapsed >= 2 * kRearmCooldownUs)) {
      armed_ = true;
      quietCount_ = 0;
    }
  }
  // Loud samples are not counted while a commit is still unsettled. The sample that re-arms the
  // detector falls through and may itself count as loud.
  if (!armed_ || (commitInFlight_ && !commitInFlight_->isSettled())) return;
  // A single peak over its threshold fills the count at once, whereas the RMS level needs an
  // unbroken run of loud samples.
  if (sample.normalizedPeak >= config_.normalizedPeakThreshold) {
    loudCount_ = SoundDetectionConfig::kTriggerSampleCount;
  } else if (sample.normalizedRms >= config_.normalizedThreshold) {
    ++loudCount_;
  } else {
    loudCount_ = 0;
    return;
  }
  if (loudCount_ < SoundDetectionConfig::kTriggerSampleCount) return;
  loudCount_ = 0;
  quietCount_ = 0;
  // Disarmed before the commit is launched: a QCoro task begins running when called, so a commit
  // that ends without suspending may already have reset these fields.
  armed_ = false;
  triggerCaptureUs_ = sample.capturedAtMonotonicUs;
  const qint64 occurredAt = seams_.wallClockEpochMs();
  QPointer<SoundDetectionEngine> self(this);
  commitInFlight_ = SharedOperation<>::start([self, generation, occurredAt]() {
    return self ? self->commitSoundEvent(generation, occurredAt) : completedSoundStep();
  });
}

// Captures, validates and stores one frame, checking after each await that the engine exists and
// the run is still current. A stale commit leaves without counting or reporting.
QCoro::Task<> SoundDetectionEngine::commitSoundEvent(qint64 generation, qint64 occurredAtEpochMs) {
  QPointer<SoundDetectionEngine> self(this);
  auto frames = frames_;
  auto analyzer = analyzer_;
  const MotionDetectionConfig validation = evidenceValidationConfig_;
  std::exception_ptr failure;
  try {
    auto capturing = frames->captureEncodedFrame(SoundDetectionConfig::kMaximumEvidenceFrameBytes);
    QByteArray frame = co_await std::move(capturing);
    if (!self || !isCurrent(generation)) co_return;
    // The frame must decode within the evidence limits; the tiny raster itself is not kept.
    auto analyzing = analyzer->analyze(frame, validation);
    const MotionLuminanceFrame analyzed = co_await std::move(analyzing);
    if (!self || !isCurrent(generation)) co_return;
    const MotionEncodedImageFormat format = analyzed.format();
    // Checked before storing, so the byte budget is not exceeded. With a limit of 1000 and 900
    // used, a 150-byte frame pauses the run unsaved, while a 100-byte frame is stored and the
    // check after it pauses the run.
    if (eventsCommitted_ >= config_.maximumEventsPerSession ||
        config_.maximumEvidenceBytesPerSession - evidenceBytesCommitted_ < frame.size()) {
      pauseForSessionBudget(generation);
      co_return;
    }
    SoundDetectionEvent event = SoundDetectionEvent::create(occurredAtEpochMs, format, frame);
    auto storing = onEvent_(std::move(event));
    co_await std::move(storing);
    if (!self || !isCurrent(generation)) co_return;
    // Counted only once the owner's store has completed, so a failed save uses no budget but
    // lengthens the failure streak.
    consecutiveEventFailures_ = 0;
    ++eventsCommitted_;
    evidenceBytesCommitted_ += frame.size();
    if (eventsCommitted_ >= config_.maximumEventsPerSession ||
        evidenceBytesCommitted_ >= config_.maximumEvidenceBytesPerSession) {
      pauseForSessionBudget(generation);
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !isCurrent(generation)) co_return;
  ++consecutiveEventFailures_;
  // Below the limit the run continues and the owner is just told; the next attempt still waits for
  // the usual re-arm.
  if (consecutiveEventFailures_ < SoundDetectionConfig::kMaximumConsecutiveEventFailures) {
    report(soundFailureFrom(failure, SoundDetectionFailure::frameCaptureFailed,
                            "A sound event was detected, but its camera snapshot could not be saved."));
    co_return;
  }
  startRequested_ = false;
  invalidateRunning();
  report(SoundDetectionException(SoundDetectionFailure::repeatedEventFailure, kRepeatedFailureMessage));
  detachSession();
}

void SoundDetectionEngine::pauseForSessionBudget(qint64 generation) {
  if (!isCurrent(generation)) return;
  startRequested_ = false;
  invalidateRunning();
  report(SoundDetectionException(SoundDetectionFailure::sessionBudgetReached, kBudgetMessage));
  detachSession();
}

// The first failure wins: it ends the generation, so a sampleFailed followed by ended is reported
// once. The run is invalidated before the report, so the owner's callback already sees isRunning()
// as false.
void SoundDetectionEngine::sourceFailure(qint64 generation, const SoundDetectionException &failure) {
  if (!isCurrent(generation)) return;
  startRequested_ = false;
  invalidateRunning();
  report(failure);
  detachSession();
}

// Takes session_ out, so a repeated call gets the close already in flight, or a settled operation
// when there is nothing to close.
SharedOperation<> SoundDetectionEngine::detachSession() {
  std::shared_ptr<SoundLevelSession> session = std::move(session_);
  session_.reset();
  if (!session) {
    if (detachInFlight_) return *detachInFlight_;
    SharedOperation<> done;
    done.succeed();
    return done;
  }
  disconnect(session.get(), nullptr, this, nullptr);
  // generation_ may already have been raised by invalidateRunning, so the number stored when the
  // session opened is used.
  const qint64 generation = sessionGeneration_;
  std::optional<SharedOperation<>> previous = detachInFlight_;
  QPointer<SoundDetectionEngine> self(this);
  auto run = [](QPointer<SoundDetectionEngine> engine, std::optional<SharedOperation<>> before,
                std::shared_ptr<SoundLevelSession> closing, qint64 closingGeneration) -> QCoro::Task<> {
    // Closes run one after another, and a failed earlier close must not keep this session from
    // being closed.
    if (before) {
      auto waited = ignoringFailureOf(*before);
      co_await std::move(waited);
    }
    if (!engine) {
      auto closed = closing->close();
      co_await std::move(closed);
      co_return;
    }
    auto closed = engine->closeSession(closing, closingGeneration);
    co_await std::move(closed);
  };
  SharedOperation<> detach;
  detachInFlight_ = detach;
  detach.run([run, self, previous, session, generation]() { return run(self, previous, session, generation); },
             [self, detach](bool) {
               // Clears the slot only if it still holds this detach; a later one may have replaced
               // it and must stay visible to runDispose.
               if (self && self->detachInFlight_ && self->detachInFlight_->sameAs(detach))
                 self->detachInFlight_.reset();
             });
  return detach;
}

QCoro::Task<> SoundDetectionEngine::closeSession(std::shared_ptr<SoundLevelSession> session, qint64 generation) {
  QPointer<SoundDetectionEngine> self(this);
  std::exception_ptr failure;
  try {
    auto closing = session->close();
    co_await std::move(closing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Keeps the first relevant failure for dispose(). Example: the first run is generation 1, its
  // stop raises it to 2, and the next start uses 3, so a late close failure from generation 1 is
  // not kept.
  if (self && generation >= closeFailuresFrom_ && !closeFailure_) closeFailure_ = failure;
  std::rethrow_exception(failure);
}

// Not a coroutine itself: the flags change during the call, so a start still waiting in the queue
// is already cancelled when this returns.
QCoro::Task<> SoundDetectionEngine::dispose() {
  if (!disposeOperation_) {
    disposed_ = true;
    startRequested_ = false;
    invalidateRunning();
    QPointer<SoundDetectionEngine> self(this);
    auto queued = lifecycle_.run([self]() { return self ? self->runDispose() : completedSoundStep(); });
    disposeOperation_ = SharedOperation<>::start([&queued]() { return std::move(queued); });
  }
  return disposeOperation_->result();
}

QCoro::Task<> SoundDetectionEngine::runDispose() {
  QPointer<SoundDetectionEngine> self(this);
  auto frames = frames_;
  auto analyzer = analyzer_;
  // The failure can be ignored here because closeSession has stored it in closeFailure_, which is
  // rethrown at the end.
  auto detaching = ignoringFailureOf(detachSession());
  co_await std::move(detaching);
  if (!self) co_return;
  // A commit in progress uses the frame source and the analyzer, so it must settle before either
  // is released.
  if (commitInFlight_) {
    auto committing = ignoringFailureOf(*commitInFlight_);
    co_await std::move(committing);
    if (!self) co_return;
  }
  resetDetection();
  std::exception_ptr framesFailure;
  try {
    auto closing = frames->close();
    co_await std::move(closing);
  } catch (...) {
    framesFailure = std::current_exception();
  }
  // The analyzer is released even if closing the frame source failed; errors are held back until
  // both have been tried.
  std::exception_ptr analyzerFailure;
  try {
    auto disposing = analyzer->dispose();
    co_await std::move(disposing);
  } catch (...) {
    analyzerFailure = std::current_exception();
  }
  if (!self) co_return;
  // When several releases fail, the session's failure is thrown ahead of the frame source's, and
  // that ahead of the analyzer's.
  if (std::exception_ptr sessionFailure = std::exchange(closeFailure_, nullptr)) std::rethrow_exception(sessionFailure);
  if (framesFailure) std::rethrow_exception(framesFailure);
  if (analyzerFailure) std::rethrow_exception(analyzerFailure);
}

}  // namespace qf
