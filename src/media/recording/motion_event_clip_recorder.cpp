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
  Micros now() const override { return Micros(timer_.nsecsElapsed() / 1000); }

 private:
  QElapsedTimer timer_;
};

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
    ownClock_ = std::make_unique<RecorderStopwatch>();
    seams_.clock = ownClock_.get();
  }
  if (!seams_.createTimer) seams_.createTimer = platformMotionEventClipTimerFactory();
}

MotionEventClipRecorder::~MotionEventClipRecorder() = default;

bool MotionEventClipRecorder::hasPendingOperation() const {
  if (operationReservations_ > 0 || !lateCleanups_.empty()) return true;
  return std::any_of(custodies_.begin(), custodies_.end(), [](const auto &custody) { return custody->cleanupOwed; });
}

// ---------------------------------------------------------------------------------------------
// Queue, clock and stream

template <typename Operation>
auto MotionEventClipRecorder::runReserved(Operation operation) -> decltype(operation()) {
  // The reservation is taken before the queue is entered and given back however the work ends.
  ++operationReservations_;
  auto self = shared_from_this();
  struct Release {
    std::shared_ptr<MotionEventClipRecorder> recorder;
    ~Release() { recorder->operationReservations_ = std::max(0, recorder->operationReservations_ - 1); }
  } release{self};
  auto queued = queue_.run(std::move(operation));
  co_return co_await std::move(queued);
}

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
    return callbacks_.readCurrentStream ? callbacks_.readCurrentStream() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

bool MotionEventClipRecorder::isCurrent(const MediaStreamPtr &stream) {
  try {
    return stream && callbacks_.isCurrentStream && callbacks_.isCurrentStream(stream);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Trigger and start

QCoro::Task<MotionEventClipTriggerResult> MotionEventClipRecorder::trigger(QDateTime triggerTimeUtc) {
  if (closed_) co_return Result::disposed;
  if (active_ || hasPendingOperation()) co_return Result::busy;
  auto self = shared_from_this();
  if (!triggerTimeUtc.isValid() || triggerTimeUtc.timeSpec() != Qt::UTC) {
    auto reporting =
        report(motionClipRecorderFailure(Failure::invalidTrigger, "A motion clip requires a valid UTC trigger time."));
    co_await std::move(reporting);
    co_return Result::failed;
  }
  const qint64 generation = ++generation_;
  auto operation = [self, generation, triggerTimeUtc]() { return self->startForTrigger(generation, triggerTimeUtc); };
  auto starting = runReserved(std::move(operation));
  co_return co_await std::move(starting);
}

QCoro::Task<MotionEventClipTriggerResult> MotionEventClipRecorder::startForTrigger(qint64 g, QDateTime triggerTimeUtc) {
  auto self = shared_from_this();
  const auto timing = seams_.timing;
  MotionEventClipReservationRef reservation;
  HandleRef handle;
  bool leftToLateCleanup = false;
  std::exception_ptr failure;
  std::optional<Result> ended;  // a result reached before the failure path
  try {
    const MediaStreamPtr stream = readStream();
    if (!stream)
      throw motionClipRecorderFailure(Failure::sourceUnavailable,
                                      "Motion event recording requires an active local camera.");

    auto reserving = SharedOperation<MotionEventClipReservationRef>::start(
        [store = store_, triggerTimeUtc]() { return store->reserve(triggerTimeUtc); });
    auto reserveWait = settledWithin(reserving, timing.startTimeout);
    if (co_await std::move(reserveWait)) {
      trackLateCleanup(lateReservationCleanup(self, reserving));
      throw motionClipRecorderFailure(Failure::storageUnavailable,
                                      "The private recording destination was not reserved in time.");
    }
    auto reserved = reserving.result();
    reservation = co_await std::move(reserved);
    const std::shared_ptr<Custody> custody = custodyFor(reservation);

    if (closed_ || generation_ != g) {
      ended = closed_ ? Result::disposed : Result::cancelled;
    } else {
      if (!isCurrent(stream)) {
        throw motionClipRecorderFailure(Failure::sourceChanged,
                                        "The local camera changed before event recording started.");
      }
      custody->inFlight = true;
      auto verifying = SharedOperation<>::start(
          [store = store_, reservation]() { return store->verifyRecordingDestination(reservation); });
      auto verifyWait = settledWithin(verifying, timing.startTimeout);
      if (co_await std::move(verifyWait)) {
        trackLateCleanup(lateVerificationCleanup(self, verifying, reservation));
        leftToLateCleanup = true;
        throw motionClipRecorderFailure(Failure::recorderStartFailed, "The motion event clip could not be started.");
      }
      custody->inFlight = false;
      auto verified = verifying.result();
      co_await std::move(verified);
    }
    if (!ended && closed_) ended = Result::disposed;
    if (!ended && (generation_ != g || !isCurrent(stream))) ended = closed_ ? Result::disposed : Result::cancelled;

    if (!ended) {
      MotionEventClipStartAttempt attempt = adapter_->beginStart(stream, reservation->recordingPath());
      handle = attempt.handle;
      custody->handle = handle;
      custody->inFlight = true;
      if (closed_ || generation_ != g) requestPendingNativeStops();
      auto startWait = settledWithin(attempt.started, timing.startTimeout);
      if (co_await std::move(startWait)) {
        trackLateCleanup(lateStartCleanup(self, attempt.started, handle, reservation));
        leftToLateCleanup = true;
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
        if (e.handle()) {
          handle = e.handle();
          custody->handle = handle;
        }
        custody->inFlight = false;
        throw;
      } catch (...) {
        custody->inFlight = false;
        throw;
      }
      custody->inFlight = false;

      if (closed_ || generation_ != g) {
        ended = closed_ ? Result::disposed : Result::cancelled;
      } else if (!isCurrent(stream)) {
        throw motionClipRecorderFailure(Failure::sourceChanged,
                                        "The local camera changed while event recording was starting.");
      } else {
        const std::optional<Micros> start = monotonicNow();
        if (!start)
          throw motionClipRecorderFailure(Failure::recorderStopFailed,
                                          "The motion event recorder could not schedule finalization.");
        auto clip = std::make_shared<ActiveClip>();
        clip->generation = g;
        clip->reservation = reservation;
        clip->handle = handle;
        clip->stream = stream;
        clip->start = *start;
        clip->hardCap = *start + kHardCap;
        clip->end = *start + recordingDuration_;
        active_ = clip;
        try {
          replaceFinishTimer(clip, clip->end);
        } catch (...) {
          throw motionClipRecorderFailure(Failure::recorderStopFailed,
                                          "The motion event recorder could not schedule finalization.");
        }
        co_return Result::started;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (ended) {
    // Overtaken by cancelActive or close: end what exists, report nothing.
    if (handle) {
      auto stopping = safeStop(handle);
      co_await std::move(stopping);
    }
    if (reservation) {
      auto discarding = safeDiscard(reservation);
      co_await std::move(discarding);
    }
    co_return *ended;
  }
  if (active_ && active_->handle == handle) {
    active_.reset();
    cancelFinishTimer();
  }
  if (handle) {
    auto stopping = safeStop(handle);
    co_await std::move(stopping);
  }
  if (reservation && !leftToLateCleanup) {
    auto discarding = safeDiscard(reservation);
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
  if (target == clip->hardCap) fireTime = std::max(clip->hardCap - Micros(kHardCapLead), *now);
  const Micros delay = std::max(fireTime - *now, Micros::zero());
  const qint64 timerGeneration = timerGeneration_ + 1;
  std::weak_ptr<MotionEventClipRecorder> weak = weak_from_this();
  auto timer = seams_.createTimer(delay, [weak, clip, timerGeneration, fireTime, target]() {
    if (auto self = weak.lock()) self->onTimerFired(clip, timerGeneration, fireTime, target);
  });
  timerGeneration_ = timerGeneration;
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
  if (closed_ || active_ != clip || clip->generation != generation_ || timerGeneration_ != timerGeneration) return;
  const std::optional<Micros> now = monotonicNow();
  if (!now) {
    queueTimerFailure(clip);
    return;
  }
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
  auto self = shared_from_this();
  SharedOperation<>::start([self, clip]() {
    auto operation = [self, clip]() { return self->finishClip(clip); };
    return self->runReserved(std::move(operation));
  });
}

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
    if (active_->end >= candidate) co_return;
    replaceFinishTimer(active_, candidate);
  } catch (...) {
    // Activity only ever extends a clip; a failure leaves the planned end as it was.
  }
}

// ---------------------------------------------------------------------------------------------
// Finishing

void MotionEventClipRecorder::clearActive(const ClipRef &clip) {
  if (active_ == clip) active_.reset();
}

QCoro::Task<> MotionEventClipRecorder::endWithoutCommit(ClipRef clip, std::optional<MotionEventClipException> failure) {
  auto self = shared_from_this();
  if (active_ != clip && failure) co_return;  // a timer failure for a clip already gone
  clearActive(clip);
  if (failure && clip->handle) {
    auto stopping = safeStop(clip->handle);
    co_await std::move(stopping);
  }
  auto discarding = safeDiscard(clip->reservation);
  co_await std::move(discarding);
  if (failure) {
    auto reporting = report(*failure);
    co_await std::move(reporting);
  }
}

QCoro::Task<> MotionEventClipRecorder::finishClip(ClipRef clip) {
  auto self = shared_from_this();
  if (active_ != clip) co_return;
  std::exception_ptr stopFailure;
  try {
    auto stopping = stopWithTimeout(clip->handle);
    co_await std::move(stopping);
  } catch (...) {
    stopFailure = std::current_exception();
  }
  if (stopFailure) {
    clearActive(clip);
    failClosed();
    auto discarding = safeDiscard(clip->reservation);
    co_await std::move(discarding);
    auto reporting = report(stopFailure, Failure::recorderStopFailed, "The motion event clip could not be finalized.");
    co_await std::move(reporting);
    co_return;
  }
  const std::optional<Micros> now = monotonicNow();
  std::optional<MotionEventClipException> problem;
  bool silent = false;
  Micros duration{0};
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
      handedOff = false;
    }
    if (!handedOff) {
      problem = motionClipRecorderFailure(Failure::recorderStartFailed,
                                          "The finalized recording handoff could not continue safely.");
    }
  }
  if (!silent && !problem &&
      (closed_ || clip->generation != generation_ || !isCurrent(clip->stream) || active_ != clip)) {
    silent = true;
  }
  if (silent || problem) {
    clearActive(clip);
    auto discarding = safeDiscard(clip->reservation);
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
    auto discarding = safeDiscard(clip->reservation);
    co_await std::move(discarding);
    auto reporting = report(commitFailure, Failure::storageUnavailable,
                            "The completed motion event clip save could not be confirmed. Check Events before another "
                            "attempt.");
    co_await std::move(reporting);
    co_return;
  }
  forgetCustody(clip->reservation);
  clearActive(clip);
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
  if (closed_) {
    auto closing = close();
    co_await std::move(closing);
    co_return;
  }
  auto self = shared_from_this();
  ++generation_;
  cancelFinishTimer();
  requestPendingNativeStops();
  auto operation = [self]() { return self->cleanupOwnedClips(); };
  auto cleaning = runReserved(std::move(operation));
  co_await std::move(cleaning);
}

QCoro::Task<> MotionEventClipRecorder::settle() {
  auto self = shared_from_this();
  auto tail = queue_.run([]() -> QCoro::Task<> { co_return; });
  co_await std::move(tail);
  auto settling = settleLateCleanups();
  co_await std::move(settling);
  requireCleanupSettled();
}

QCoro::Task<> MotionEventClipRecorder::close() {
  if (!closing_) {
    const qint64 attempt = ++closeAttempt_;
    closed_ = true;
    ++generation_;
    cancelFinishTimer();
    requestPendingNativeStops();
    auto self = shared_from_this();
    closing_ = SharedOperation<>::start([self, attempt]() { return self->runClose(attempt); });
  }
  const SharedOperation<> closing = *closing_;
  auto result = closing.result();
  co_await std::move(result);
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
    closedSignal_.succeed();
    co_return;
  }
  if (closeAttempt_ == closeAttempt) closing_.reset();
  std::rethrow_exception(failure);
}

}  // namespace qf
