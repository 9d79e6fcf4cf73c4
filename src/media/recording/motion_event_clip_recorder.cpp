/*
 * Records one motion clip at a time: a trigger reserves a destination, starts the native writer
 * and arms a finish timer; when that fires, the writer is stopped and the clip is checked and
 * committed to the store. Starts, finishes and clean-ups enter one queue through runReserved,
 * which also counts them as pending. Cancelling or closing raises generation_ at once, outside the
 * queue, and running steps compare it after their waits to learn that they were overtaken. Stops
 * and discards are left to custody_, which can close the recorder through its hooks.
 */
#include "media/recording/motion_event_clip_recorder.h"

#include "media/recording/motion_event_clip_recorder_records.h"

#include <QElapsedTimer>

#include <algorithm>
#include <stdexcept>

namespace qf {
namespace {

using Failure = MotionEventClipFailure;
using Result = MotionEventClipTriggerResult;
using detail::motionClipRecorderFailure;

// The recorder's own stopwatch when no clock is given.
class RecorderStopwatch final : public MonotonicClock {
 public:
  RecorderStopwatch() { timer_.start(); }
  // Counts from construction in whole microseconds; 1,999 nanoseconds read as 1.
  Micros now() const override { return Micros(timer_.nsecsElapsed() / 1000); }

 private:
  QElapsedTimer timer_;
};

// Gives the report hook something to await once the recorder is gone.
QCoro::Task<> noRecorderReport() { co_return; }

}  // namespace

MotionEventClipRecorder::MotionEventClipRecorder(Callbacks callbacks, MotionEventClipOwnedStartAdapter *adapter,
                                                 MotionEventClipStore *store,
                                                 std::chrono::microseconds recordingDuration, Seams seams)
    : callbacks_(std::move(callbacks)),
      adapter_(adapter),
      store_(store),
      recordingDuration_(recordingDuration),
      seams_(std::move(seams)) {
  if (recordingDuration_ < kMinimumRecordingDuration || recordingDuration_ > kHardCap) {
    throw std::invalid_argument("recordingDuration: must be between 1 second and 30 seconds");
  }
  if (adapter_ == nullptr || store_ == nullptr) throw std::invalid_argument("adapter and store are required");
  validateMotionEventClipStopTimeout(seams_.timing.stopTimeout);
  if (seams_.clock == nullptr) {
    // seams_.clock is a plain pointer, so ownClock_ has to hold the stopwatch for as long as the
    // recorder reads it.
    ownClock_ = std::make_unique<RecorderStopwatch>();
    seams_.clock = ownClock_.get();
  }
  if (!seams_.createTimer) seams_.createTimer = platformMotionEventClipTimerFactory();
  // The hooks hold this link and not the recorder: a strong reference inside custody_, which the
  // recorder owns, would be a cycle, and custody steps may outlive the recorder. The destructor
  // clears the pointer, after which both hooks do nothing.
  link_ = std::make_shared<Link>();
  link_->recorder = this;
  MotionEventClipCustody::Hooks hooks;
  hooks.failClosed = [link = link_] {
    if (link->recorder) link->recorder->failClosed();
  };
  hooks.report = [link = link_](std::exception_ptr failure, MotionEventClipFailure fallback, const char *message) {
    return link->recorder ? link->recorder->report(std::move(failure), fallback, message) : noRecorderReport();
  };
  custody_ = std::make_shared<MotionEventClipCustody>(
      store_, MotionEventClipCustody::Bounds{seams_.timing.stopTimeout, seams_.timing.settleTimeout}, std::move(hooks));
}

MotionEventClipRecorder::~MotionEventClipRecorder() { link_->recorder = nullptr; }

bool MotionEventClipRecorder::hasPendingOperation() const {
  // Queued work counts as well as running work, because runReserved adds to the count before it
  // enters the queue. Trigger answers busy for as long as this is true.
  return operationReservations_ > 0 || custody_->cleanupPending();
}

// ---------------------------------------------------------------------------------------------
// Queue, clock and stream

template <typename Operation>
auto MotionEventClipRecorder::runReserved(Operation operation) -> decltype(operation()) {
  // The reservation is taken before the queue is entered and given back however the work ends.
  ++operationReservations_;
  // Held by this coroutine and by Release, so the recorder and its count outlive the queued work
  // whether that returns or throws.
  auto self = shared_from_this();
  struct Release {
    std::shared_ptr<MotionEventClipRecorder> recorder;
    ~Release() { recorder->operationReservations_ = std::max(0, recorder->operationReservations_ - 1); }
  } release{self};
  auto queued = queue_.run(std::move(operation));
  co_return co_await std::move(queued);
}

// Time never runs backwards for the clip arithmetic: a reading below zero or behind the last
// accepted one is replaced by that one, so 4,900,000 after 5,000,000 gives 5,000,000 again. Only a
// clock that throws gives no value.
std::optional<Micros> MotionEventClipRecorder::monotonicNow() {
  Micros reading;
  try {
    reading = seams_.clock->now();
  } catch (...) {
    return std::nullopt;
  }
  if (reading < Micros::zero() || reading < lastReading_) return lastReading_;
  lastReading_ = reading;
  return reading;
}

MediaStreamPtr MotionEventClipRecorder::readStream() {
  try {
    // A missing callback and a throwing one both read as no stream, which startForTrigger turns
    // into sourceUnavailable.
    return callbacks_.readCurrentStream ? callbacks_.readCurrentStream() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

bool MotionEventClipRecorder::isCurrent(const MediaStreamPtr &stream) {
  try {
    // Anything short of a clear yes counts as a changed camera: a null stream, a missing callback
    // or a throw all give false.
    return stream && callbacks_.isCurrentStream && callbacks_.isCurrentStream(stream);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Trigger and start

QCoro::Task<MotionEventClipTriggerResult> MotionEventClipRecorder::trigger(QDateTime triggerTimeUtc) {
  if (closed_) co_return Result::disposed;
  // A second trigger is refused, not queued. For a valid time there is no wait between this check
  // and the count taken in runReserved, so two triggers on the one thread cannot both pass;
  // active_ is set before that count is given back.
  if (active_ || hasPendingOperation()) co_return Result::busy;
  auto self = shared_from_this();
  // A time at or before the epoch comes from a clock that was never set: it names no moment seen.
  if (!triggerTimeUtc.isValid() || triggerTimeUtc.timeSpec() != Qt::UTC || triggerTimeUtc.toMSecsSinceEpoch() <= 0) {
    auto reporting =
        report(motionClipRecorderFailure(Failure::invalidTrigger, "A motion clip requires a valid UTC trigger time."));
    co_await std::move(reporting);
    co_return Result::failed;
  }
  // Taken before the queue is entered, so a cancel or close while this start waits its turn
  // already leaves the number behind.
  const qint64 generation = ++generation_;
  auto operation = [self, generation, triggerTimeUtc]() { return self->startForTrigger(generation, triggerTimeUtc); };
  auto starting = runReserved(std::move(operation));
  co_return co_await std::move(starting);
}

QCoro::Task<MotionEventClipTriggerResult> MotionEventClipRecorder::startForTrigger(qint64 g, QDateTime triggerTimeUtc) {
  auto self = shared_from_this();
  // Progress lives in a shared object and is not returned by the steps, so what a step had made
  // before it threw is still there for abandonStart to clean up.
  auto start = std::make_shared<StartProgress>();
  start->generation = g;
  std::exception_ptr failure;
  try {
    start->stream = readStream();
    if (!start->stream) {
      throw motionClipRecorderFailure(Failure::sourceUnavailable,
                                      "Motion event recording requires an active local camera.");
    }
    auto preparing = prepareDestination(start, triggerTimeUtc);
    co_await std::move(preparing);
    if (!start->ended) {
      auto starting = startNative(start);
      co_await std::move(starting);
    }
    if (!start->ended) {
      activate(*start);
      co_return Result::started;
    }
  } catch (...) {
    // Kept for after the handler, because a coroutine cannot await inside a catch block.
    failure = std::current_exception();
  }
  auto abandoning = abandonStart(start, failure);
  co_return co_await std::move(abandoning);
}

MotionEventClipTriggerResult MotionEventClipRecorder::overtakenResult() const {
  // A cancel leaves the recorder open, a close does not; closed_ alone tells the two apart.
  return closed_ ? Result::disposed : Result::cancelled;
}

// Reserves and verifies the destination, each within the start bound; a wait that outlives it leaves
// its late result to the custody.
QCoro::Task<> MotionEventClipRecorder::prepareDestination(StartRef start, QDateTime triggerTimeUtc) {
  auto self = shared_from_this();
  const auto bound = seams_.timing.startTimeout;
  auto reserving = SharedOperation<MotionEventClipReservationRef>::start(
      [store = store_, triggerTimeUtc]() { return store->reserve(triggerTimeUtc); });
  auto reserveWait = settledWithin(reserving, bound);
  // True means the bound ran out first. start->reservation is still empty then, so abandonStart
  // has nothing to discard and only reports; the late cleanup takes the reservation if it still
  // arrives.
  if (co_await std::move(reserveWait)) {
    custody_->cleanUpLateReservation(self, reserving);
    throw motionClipRecorderFailure(Failure::storageUnavailable,
                                    "The private recording destination was not reserved in time.");
  }
  auto reserved = reserving.result();
  start->reservation = co_await std::move(reserved);
  // Recorded as soon as the reservation exists and before any further wait, so that custody_ knows
  // what it has to clean up.
  start->custody = custody_->recordFor(start->reservation);
  if (overtaken(start->generation)) {
    start->ended = overtakenResult();
    co_return;
  }
  if (!isCurrent(start->stream)) {
    throw motionClipRecorderFailure(Failure::sourceChanged, "The local camera changed before event recording started.");
  }
  start->custody->inFlight = true;
  auto verifying = SharedOperation<>::start(
      [store = store_, reservation = start->reservation]() { return store->verifyRecordingDestination(reservation); });
  auto verifyWait = settledWithin(verifying, bound);
  if (co_await std::move(verifyWait)) {
    custody_->cleanUpLateVerification(self, verifying, start->reservation);
    // Verification may still be using the reservation, so abandonStart must not discard it;
    // inFlight stays set here for the same reason.
    start->leftToLateCleanup = true;
    throw motionClipRecorderFailure(Failure::recorderStartFailed, "The motion event clip could not be started.");
  }
  // Cleared before the result is awaited, so a verification that failed within its bound does not
  // leave the reservation marked as in use when abandonStart discards it.
  start->custody->inFlight = false;
  auto verified = verifying.result();
  co_await std::move(verified);
  // A camera that changed during verification ends the start quietly too, as cancelled while the
  // recorder is open; before verification the same change throws sourceChanged and is reported.
  if (overtaken(start->generation) || !isCurrent(start->stream)) start->ended = overtakenResult();
}

// Begins the native recording within the start bound. A start that never answers closes the recorder
// and asks the owner to stop the camera: the native writer cannot be trusted to be quiet.
QCoro::Task<> MotionEventClipRecorder::startNative(StartRef start) {
  auto self = shared_from_this();
  const std::shared_ptr<MotionEventClipCustody::Record> custody = start->custody;
  // When this throws at once there is no handle and inFlight is clear, so abandonStart only
  // discards and reports.
  MotionEventClipStartAttempt attempt = adapter_->beginStart(start->stream, start->reservation->recordingPath());
  start->handle = attempt.handle;
  // The record needs the handle before the wait below, since a cancel during that wait stops the
  // native start through it.
  custody->handle = start->handle;
  custody->inFlight = true;
  // A cancel made from within beginStart found no handle on this record, so its stop request
  // missed this attempt and is made again here.
  if (overtaken(start->generation)) custody_->requestPendingNativeStops();
  auto startWait = settledWithin(attempt.started, seams_.timing.startTimeout);
  if (co_await std::move(startWait)) {
    custody_->cleanUpLateStart(self, attempt.started, start->handle, start->reservation);
    // abandonStart still stops the handle, but the discard waits for the late cleanup, because the
    // start could yet write into the file.
    start->leftToLateCleanup = true;
    // Closed before the wait for the camera, so no trigger can begin another recording meanwhile.
    failClosed();
    try {
      if (callbacks_.onUnquiescedNativeStart) {
        auto quiescing = callbacks_.onUnquiescedNativeStart();
        co_await std::move(quiescing);
      }
    } catch (...) {
      // Stopping the camera is the owner's best effort; the recorder is closed either way.
    }
    throw motionClipRecorderFailure(Failure::recorderStartFailed, "The native recorder did not start in time.");
  }
  try {
    auto started = attempt.started.result();
    co_await std::move(started);
  } catch (const MotionEventClipStartCleanupException &e) {
    // A failed start can bring its own handle for the clean-up. The start and the record are
    // switched together, so that abandonStart and custody_ stop the same one; without it the first
    // handle stays in use.
    if (e.handle()) {
      start->handle = e.handle();
      custody->handle = start->handle;
    }
    custody->inFlight = false;
    throw;
  } catch (...) {
    custody->inFlight = false;
    throw;
  }
  custody->inFlight = false;
  // Being overtaken is tested first because it ends quietly, while a changed camera alone is
  // reported as a failure.
  if (overtaken(start->generation)) {
    start->ended = overtakenResult();
  } else if (!isCurrent(start->stream)) {
    throw motionClipRecorderFailure(Failure::sourceChanged,
                                    "The local camera changed while event recording was starting.");
  }
}

void MotionEventClipRecorder::activate(const StartProgress &start) {
  const std::optional<Micros> now = monotonicNow();
  if (!now) {
    throw motionClipRecorderFailure(Failure::recorderStopFailed,
                                    "The motion event recorder could not schedule finalization.");
  }
  // Times count from here, after the native start was confirmed. With a duration of 10 seconds and
  // a cap of 30, a clip activated at 100 s ends at 110 s and activity can move that to 130 s at
  // most.
  auto clip = std::make_shared<ActiveClip>();
  clip->generation = start.generation;
  clip->reservation = start.reservation;
  clip->handle = start.handle;
  clip->stream = start.stream;
  clip->start = *now;
  clip->hardCap = *now + kHardCap;
  clip->end = *now + recordingDuration_;
  // Set before the timer is armed. If arming fails, the throw leads to abandonStart, which finds
  // the clip by its handle and clears it.
  active_ = clip;
  try {
    replaceFinishTimer(clip, clip->end);
  } catch (...) {
    throw motionClipRecorderFailure(Failure::recorderStopFailed,
                                    "The motion event recorder could not schedule finalization.");
  }
}

// Ends what a start made. Overtaken by cancelActive or close: nothing is reported; failed: the
// failure is, after the clean-up.
QCoro::Task<MotionEventClipTriggerResult> MotionEventClipRecorder::abandonStart(StartRef start,
                                                                                std::exception_ptr failure) {
  auto self = shared_from_this();
  if (!failure && start->ended) {
    // Stop comes before discard: while a native writer can still write, safeDiscard would only
    // leave the discard owed.
    if (start->handle) {
      auto stopping = custody_->safeStop(start->handle);
      co_await std::move(stopping);
    }
    if (start->reservation) {
      auto discarding = custody_->safeDiscard(start->reservation);
      co_await std::move(discarding);
    }
    co_return *start->ended;
  }
  // True when activate threw after it had made this clip active; without the reset, later triggers
  // would be told busy.
  if (active_ && active_->handle == start->handle) {
    active_.reset();
    cancelFinishTimer();
  }
  if (start->handle) {
    auto stopping = custody_->safeStop(start->handle);
    co_await std::move(stopping);
  }
  if (start->reservation && !start->leftToLateCleanup) {
    auto discarding = custody_->safeDiscard(start->reservation);
    co_await std::move(discarding);
  }
  auto reporting = report(failure, Failure::recorderStartFailed, "The motion event clip could not be started.");
  co_await std::move(reporting);
  co_return Result::failed;
}

// ---------------------------------------------------------------------------------------------
// Finish timer and activity

void MotionEventClipRecorder::replaceFinishTimer(const ClipRef &clip, Micros requestedEnd) {
  const std::optional<Micros> now = monotonicNow();
  if (!now) throw std::runtime_error("clock");
  const Micros target = std::min(requestedEnd, clip->hardCap);
  Micros fireTime = target;
  // An end at the cap is aimed a little early, to leave time for the stop, but never before now.
  // Were the lead 0.2 s and the cap at 130 s, the timer would fire at 129.8 s, or at once when it
  // is already 129.9 s; clip->end still becomes 130 s.
  if (target == clip->hardCap) fireTime = std::max(clip->hardCap - Micros(kHardCapLead), *now);
  const Micros delay = std::max(fireTime - *now, Micros::zero());
  // Stored only after createTimer has returned. If that throws, the old timer, its number and
  // clip->end all stand, which noteActivity relies on when it swallows the failure.
  const qint64 timerGeneration = timerGeneration_ + 1;
  // The recorder owns the timer, so a strong reference in its callback would keep both alive.
  std::weak_ptr<MotionEventClipRecorder> weak = weak_from_this();
  auto timer = seams_.createTimer(delay, [weak, clip, timerGeneration, fireTime, target]() {
    if (auto self = weak.lock()) self->onTimerFired(clip, timerGeneration, fireTime, target);
  });
  timerGeneration_ = timerGeneration;
  // The new timer is in place before the old one is cancelled. Should the old one still fire or
  // its cancel throw, its number no longer matches and onTimerFired ignores it.
  std::unique_ptr<MotionEventClipTimerHandle> old = std::move(finishTimer_);
  finishTimer_ = std::move(timer);
  if (old) {
    try {
      old->cancel();
    } catch (...) {
    }
  }
  clip->end = target;
}

void MotionEventClipRecorder::onTimerFired(const ClipRef &clip, qint64 timerGeneration, Micros fireTime,
                                           Micros target) {
  // Drops a call from a timer that was replaced or cancelled, or whose clip has ended or been
  // overtaken.
  if (closed_ || active_ != clip || clip->generation != generation_ || timerGeneration_ != timerGeneration) return;
  const std::optional<Micros> now = monotonicNow();
  if (!now) {
    queueTimerFailure(clip);
    return;
  }
  // With no timer held, noteActivity returns at once, so a clip on its way to being finished is no
  // longer extended.
  finishTimer_.reset();
  ++timerGeneration_;
  if (*now < fireTime) {
    // Fired early: aim again at the same end.
    try {
      replaceFinishTimer(clip, target);
    } catch (...) {
      queueTimerFailure(clip);
    }
    return;
  }
  // Nobody awaits this operation: the captured self keeps the recorder alive until it ends, and
  // finishClip hands failures to onFailure.
  auto self = shared_from_this();
  SharedOperation<>::start([self, clip]() {
    auto operation = [self, clip]() { return self->finishClip(clip); };
    return self->runReserved(std::move(operation));
  });
}

// Gives up a clip whose end can no longer be timed: it is stopped, discarded and reported, not
// committed. Dropping the timer first keeps a second call from queueing a finish for it.
void MotionEventClipRecorder::queueTimerFailure(const ClipRef &clip) {
  if (closed_ || active_ != clip) return;
  finishTimer_.reset();
  ++timerGeneration_;
  auto self = shared_from_this();
  SharedOperation<>::start([self, clip]() {
    auto operation = [self, clip]() -> QCoro::Task<> {
      return self->endWithoutCommit(
          clip, motionClipRecorderFailure(Failure::recorderStopFailed,
                                          "The motion event recorder could not schedule finalization."));
    };
    return self->runReserved(std::move(operation));
  });
}

void MotionEventClipRecorder::cancelFinishTimer() {
  std::unique_ptr<MotionEventClipTimerHandle> old = std::move(finishTimer_);
  // Raised even when no timer is held, so a call already on its way from an earlier one fails the
  // check in onTimerFired.
  ++timerGeneration_;
  if (old) {
    try {
      old->cancel();
    } catch (...) {
    }
  }
}

QCoro::Task<> MotionEventClipRecorder::noteActivity() {
  try {
    if (closed_ || !active_ || !finishTimer_ || active_->generation != generation_) co_return;
    const std::optional<Micros> now = monotonicNow();
    if (!now || *now >= active_->hardCap) co_return;
    const Micros candidate = std::min(*now + Micros(kActivityExtension), active_->hardCap);
    // The end only moves later. Were the extension 10 seconds and the end at 110 s, activity at 98
    // s would give 108 s and change nothing, while activity at 105 s would move the end to 115 s.
    if (active_->end >= candidate) co_return;
    replaceFinishTimer(active_, candidate);
  } catch (...) {
    // Activity only ever extends a clip; a failure leaves the planned end as it was.
  }
}

// ---------------------------------------------------------------------------------------------
// Finishing

void MotionEventClipRecorder::clearActive(const ClipRef &clip) {
  // The comparison keeps a clip that is over from clearing one it does not own.
  if (active_ == clip) active_.reset();
}

QCoro::Task<> MotionEventClipRecorder::endWithoutCommit(ClipRef clip, std::optional<MotionEventClipException> failure) {
  auto self = shared_from_this();
  if (active_ != clip && failure) co_return;  // a timer failure for a clip already gone
  clearActive(clip);
  // Without a failure the writer is not stopped here; only the discard follows.
  if (failure && clip->handle) {
    auto stopping = custody_->safeStop(clip->handle);
    co_await std::move(stopping);
  }
  auto discarding = custody_->safeDiscard(clip->reservation);
  co_await std::move(discarding);
  if (failure) {
    auto reporting = report(*failure);
    co_await std::move(reporting);
  }
}

QCoro::Task<> MotionEventClipRecorder::finishClip(ClipRef clip) {
  auto self = shared_from_this();
  // A cancel or close that went through the queue first has already taken this clip over in
  // cleanupOwnedClips.
  if (active_ != clip) co_return;
  std::exception_ptr stopFailure;
  try {
    // active_ stays set throughout the stop and the checks after it. stopWithTimeout throws where
    // safeStop would itself close the recorder and report, so both are done by hand below.
    auto stopping = custody_->stopWithTimeout(clip->handle);
    co_await std::move(stopping);
  } catch (...) {
    stopFailure = std::current_exception();
  }
  if (stopFailure) {
    clearActive(clip);
    // An unconfirmed stop means the writer may still be running, so the recorder closes before the
    // discard is tried.
    failClosed();
    auto discarding = custody_->safeDiscard(clip->reservation);
    co_await std::move(discarding);
    auto reporting = report(stopFailure, Failure::recorderStopFailed, "The motion event clip could not be finalized.");
    co_await std::move(reporting);
    co_return;
  }
  const std::optional<Micros> now = monotonicNow();
  std::optional<MotionEventClipException> problem;
  bool silent = false;
  Micros duration{0};
  // Being overtaken comes first, as it must end without a report. Were the grace 2 seconds, a clip
  // started at 100 s with its cap at 130 s would pass when its stop is confirmed at 131 s, with
  // its duration cut to 30 seconds, and be refused at 133 s.
  if (closed_ || clip->generation != generation_) {
    silent = true;
  } else if (!now || *now > clip->hardCap + Micros(kFinishGrace)) {
    problem = motionClipRecorderFailure(Failure::invalidMedia,
                                        "The motion event clip exceeded its maximum recording window.");
  } else if (!isCurrent(clip->stream)) {
    problem = motionClipRecorderFailure(Failure::sourceChanged,
                                        "The local camera changed before the event clip was committed.");
  } else {
    duration = std::min(clip->hardCap, *now) - clip->start;
    // A clock that stood still, or was held at its last reading by monotonicNow, gives zero here,
    // and such a clip is not saved.
    if (duration <= Micros::zero()) {
      problem = motionClipRecorderFailure(Failure::invalidMedia, "The motion event clip had no measurable duration.");
    }
  }
  if (!silent && !problem && callbacks_.onFinalizedBeforeCommit) {
    bool handedOff = true;
    try {
      auto handoff = callbacks_.onFinalizedBeforeCommit();
      co_await std::move(handoff);
    } catch (...) {
      // A handoff that throws blocks the commit; the clip is discarded and the failure reported.
      handedOff = false;
    }
    if (!handedOff) {
      problem = motionClipRecorderFailure(Failure::recorderStartFailed,
                                          "The finalized recording handoff could not continue safely.");
    }
  }
  // The handoff may have waited for long, so what was checked before it is checked again right
  // before the commit. A change found here, even of the camera, discards the clip without a
  // report.
  if (!silent && !problem &&
      (closed_ || clip->generation != generation_ || !isCurrent(clip->stream) || active_ != clip)) {
    silent = true;
  }
  if (silent || problem) {
    clearActive(clip);
    auto discarding = custody_->safeDiscard(clip->reservation);
    co_await std::move(discarding);
    if (problem) {
      auto reporting = report(*problem);
      co_await std::move(reporting);
    }
    co_return;
  }

  std::optional<MediaLibraryItem> item;
  std::exception_ptr commitFailure;
  try {
    auto committing = store_->commit(duration, clip->reservation);
    item = co_await std::move(committing);
  } catch (...) {
    commitFailure = std::current_exception();
  }
  if (commitFailure) {
    clearActive(clip);
    auto discarding = custody_->safeDiscard(clip->reservation);
    co_await std::move(discarding);
    auto reporting = report(commitFailure, Failure::storageUnavailable,
                            "The completed motion event clip save could not be confirmed. Check Events before another "
                            "attempt.");
    co_await std::move(reporting);
    co_return;
  }
  // While the record stands, a later cleanupAll would discard the clip that was just saved.
  custody_->forget(clip->reservation);
  clearActive(clip);
  // A cancel during the commit does not undo it: the clip stays saved and only the news is
  // withheld.
  if (!closed_ && clip->generation == generation_ && callbacks_.onSaved) {
    try {
      auto saving = callbacks_.onSaved(*item);
      co_await std::move(saving);
    } catch (...) {
      // The clip is committed; what the owner does with the news cannot change that.
    }
  }
}

QCoro::Task<> MotionEventClipRecorder::cancelActive() {
  // On a closed recorder this joins the close under way or starts one, so clean-up still owed
  // after failClosed gets its turn.
  if (closed_) {
    auto closing = close();
    co_await std::move(closing);
    co_return;
  }
  auto self = shared_from_this();
  ++generation_;
  cancelFinishTimer();
  // Asked for outside the queue: a start in flight holds its place there, and the clean-up queued
  // below would otherwise wait for that start to end by itself.
  custody_->requestPendingNativeStops();
  auto operation = [self]() { return self->cleanupOwnedClips(); };
  auto cleaning = runReserved(std::move(operation));
  co_await std::move(cleaning);
}

QCoro::Task<> MotionEventClipRecorder::settle() {
  auto self = shared_from_this();
  // Does nothing itself; awaiting its turn lets the work queued earlier finish. That comes first
  // because a start can hand over new late cleanups until it ends.
  auto tail = queue_.run([]() -> QCoro::Task<> { co_return; });
  co_await std::move(tail);
  auto settling = custody_->settleLateCleanups();
  co_await std::move(settling);
  custody_->requireCleanupSettled();
}

QCoro::Task<> MotionEventClipRecorder::close() {
  // Callers that arrive during a close share its attempt and its outcome.
  if (!closing_) {
    const qint64 attempt = ++closeAttempt_;
    closed_ = true;
    ++generation_;
    cancelFinishTimer();
    custody_->requestPendingNativeStops();
    auto self = shared_from_this();
    closing_ = SharedOperation<>::start([self, attempt]() { return self->runClose(attempt); });
  }
  // A copy, because runClose resets closing_ on failure while callers are still waiting on the
  // operation.
  const SharedOperation<> closing = *closing_;
  auto result = closing.result();
  co_await std::move(result);
}

void MotionEventClipRecorder::failClosed() {
  // Only refuses new work and overtakes what runs. It starts no clean-up and leaves closing_
  // empty, so a later close still does its full work.
  if (closed_) return;
  closed_ = true;
  ++generation_;
  cancelFinishTimer();
}

QCoro::Task<> MotionEventClipRecorder::report(std::exception_ptr failure, MotionEventClipFailure fallback,
                                              const char *message) {
  std::optional<MotionEventClipException> mapped;
  try {
    // Rethrowing is how the type is told apart: a MotionEventClipException keeps its own failure
    // and message, and everything else is replaced by the fallback.
    std::rethrow_exception(failure);
  } catch (const MotionEventClipException &e) {
    mapped = e;
  } catch (...) {
    mapped = motionClipRecorderFailure(fallback, message);
  }
  auto reporting = report(*mapped);
  co_await std::move(reporting);
}

QCoro::Task<> MotionEventClipRecorder::report(MotionEventClipException failure) {
  // With no handler set the failure is dropped.
  if (!callbacks_.onFailure) co_return;
  try {
    auto reporting = callbacks_.onFailure(std::move(failure));
    co_await std::move(reporting);
  } catch (...) {
    // The owner's handler cannot change what already happened.
  }
}

QCoro::Task<> MotionEventClipRecorder::cleanupOwnedClips() {
  auto self = shared_from_this();
  // Dropped before the clean-up, so a finish queued behind this one returns at its first check.
  active_.reset();
  auto cleaning = custody_->cleanupAll();
  co_await std::move(cleaning);
}

QCoro::Task<> MotionEventClipRecorder::runClose(qint64 closeAttempt) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    auto operation = [self]() { return self->cleanupOwnedClips(); };
    auto cleaning = runReserved(std::move(operation));
    co_await std::move(cleaning);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // Signalled only once the clean-up has succeeded; a failed attempt leaves it untouched.
    closedSignal_.succeed();
    co_return;
  }
  // Forgets the failed attempt so that a later close can try the clean-up again; the number keeps
  // it from dropping a newer attempt. The rethrow passes the failure to those waiting on this one.
  if (closeAttempt_ == closeAttempt) closing_.reset();
  std::rethrow_exception(failure);
}

}  // namespace qf
