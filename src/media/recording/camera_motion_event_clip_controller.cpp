/*
 * Drives a motion clip recorder from the enabled switch, the camera's activity and committed
 * motion events. Transitions that change which recorder may be used take a new generation number,
 * and prepareRecorder(), triggerRecorder() and completeCameraReactivation() compare theirs after
 * waiting, so that an outdated step gives way to the newer one. A recorder comes from the factory,
 * is triggered with an event's time, and answers later through handleSaved() or handleFailure().
 * pendingOccurrence_ links these steps: it holds the time of the event whose clip is still
 * expected, until a matching clip is saved or the event is reported as failed.
 */
#include "media/recording/camera_motion_event_clip_controller.h"

#include "media/recording/motion_event_clip_recorder.h"

#include <algorithm>
#include <exception>

namespace qf {
namespace {

const char *const kEventClipsPrepareFailed = "Motion event recording could not be prepared.";
const char *const kResumeFailed = "Motion event recording could not be resumed safely.";
const char *const kRecorderStopped = "The motion event recorder stopped. Retry event clips before another recording.";
const char *const kClipStartFailed = "The motion event clip could not be started.";

// Availability is settled once, by whether a factory was given; later transitions copy the flag
// and do not change it.
CameraMotionEventClipState initialEventClipState(bool available) {
  CameraMotionEventClipState state;
  state.available = available;
  state.phase = available ? CameraMotionEventClipPhase::disabled : CameraMotionEventClipPhase::unavailable;
  return state;
}

// setEnabled() is not a coroutine itself, so it needs a finished task to return when there is
// nothing to do.
QCoro::Task<> eventClipStepDone() { co_return; }

}  // namespace

// The base class is initialised before the members, so the factory is tested here while it still
// holds its target and is only then moved into factory_.
CameraMotionEventClipController::CameraMotionEventClipController(CommittedClipCallback committedClip,
                                                                 MotionEventClipRecorderFactory factory,
                                                                 QObject *parent)
    : CameraFeatureController(parent, initialEventClipState(static_cast<bool>(factory))),
      factory_(std::move(factory)),
      committedClip_(std::move(committedClip)) {}

CameraMotionEventClipController::~CameraMotionEventClipController() = default;

// Ignored once closed, so that a callback dropped by closeFeature() is not replaced by a new one.
void CameraMotionEventClipController::setCommittedClipCallback(CommittedClipCallback callback) {
  if (!isClosed()) committedClip_ = std::move(callback);
}

void CameraMotionEventClipController::setClipFailedCallback(ClipFailedCallback callback) {
  if (!isClosed()) clipFailed_ = std::move(callback);
}

// Works on a copy, so nothing is visible until the caller passes the result to setState(). The
// error message is cleared by default; a caller that enters the error phase sets its own message
// afterwards.
CameraMotionEventClipState CameraMotionEventClipController::withPhase(Phase phase, bool clearError) const {
  CameraMotionEventClipState next = state();
  next.phase = phase;
  if (clearError) next.errorMessage.reset();
  return next;
}

// Checks the strongest obstacle first. With event clips available and enabled but the camera off,
// the first two tests pass and the result is waitingForCamera.
CameraMotionEventClipPhase CameraMotionEventClipController::idlePhase() const {
  if (!state().available) return Phase::unavailable;
  if (!state().enabled) return Phase::disabled;
  if (!state().cameraActive) return Phase::waitingForCamera;
  return Phase::ready;
}

// Takes the operation by value, so the coroutine keeps its own copy even if the member it came
// from is reset during the wait.
QCoro::Task<> CameraMotionEventClipController::awaitOperation(SharedOperation<> operation) {
  try {
    auto result = operation.result();
    co_await std::move(result);
  } catch (...) {
    // Failures of tracked work are the controller's to show in its state.
  }
}

// ---------------------------------------------------------------------------------------------
// Recorders

void CameraMotionEventClipController::notifyClipFailed(std::optional<QDateTime> occurrence) {
  if (!occurrence || !clipFailed_) return;
  try {
    clipFailed_(*occurrence);
  } catch (...) {
    // A listener never breaks the controller.
  }
}

// Clears the member before the caller reports the time, so a listener that calls back into the
// controller does not find the same event still pending.
std::optional<QDateTime> CameraMotionEventClipController::takePendingOccurrence() {
  std::optional<QDateTime> taken = pendingOccurrence_;
  pendingOccurrence_.reset();
  return taken;
}

void CameraMotionEventClipController::retireRecorder(const RecorderRef &recorder) {
  // A recorder that has already been replaced is ignored, so a late report about it cannot take
  // away its successor.
  if (!recorder || recorder != current_) return;
  current_.reset();
  // A new generation makes a preparation or trigger that is still waiting see itself as outdated.
  nextGeneration();
  track([this, recorder]() { return queueRecorderCleanup(recorder); });
}

// Closes one recorder on the serial queue. It leaves owned_ only after close() has succeeded; if
// close() throws, the erase is skipped and closeRetiredRecorders() tries that recorder again
// later.
QCoro::Task<> CameraMotionEventClipController::queueRecorderCleanup(RecorderRef recorder) {
  if (std::find(owned_.begin(), owned_.end(), recorder) == owned_.end()) owned_.push_back(recorder);
  const std::weak_ptr<const bool> alive = this->alive();
  auto closing = cleanupQueue_.run([this, recorder, alive]() -> QCoro::Task<> {
    // The inner coroutine gets its values as parameters because those are copied into its frame,
    // whereas captures live in the lambda object, which may be gone when the coroutine resumes.
    return [](CameraMotionEventClipController *self, RecorderRef r, std::weak_ptr<const bool> a) -> QCoro::Task<> {
      auto close = r->close();
      co_await std::move(close);
      // The controller may have been destroyed while the recorder was closing, so self must not be
      // touched before this check.
      if (a.expired()) co_return;
      self->owned_.erase(std::remove(self->owned_.begin(), self->owned_.end(), r), self->owned_.end());
    }(this, recorder, alive);
  });
  co_await std::move(closing);
}

// Tries every retired recorder even if one fails, then rethrows the first error. With three
// retired recorders of which the second fails, the first and third leave owned_, the second stays
// for another attempt, and the caller sees the failure.
QCoro::Task<> CameraMotionEventClipController::closeRetiredRecorders() {
  const std::weak_ptr<const bool> alive = this->alive();
  std::exception_ptr first;
  // Iterates over a copy, because owned_ is changed inside the loop and by other work during the
  // waits.
  const std::vector<RecorderRef> owned = owned_;
  for (const RecorderRef &recorder : owned) {
    if (recorder == current_) continue;
    try {
      auto closing = recorder->close();
      co_await std::move(closing);
      if (alive.expired()) co_return;
      owned_.erase(std::remove(owned_.begin(), owned_.end(), recorder), owned_.end());
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// Obtains a recorder for the given generation and makes it current. The conditions are checked
// before the factory call and again after it, since the switch, the camera or the generation can
// change during either wait.
QCoro::Task<> CameraMotionEventClipController::prepareRecorder(qint64 generation) {
  if (!factory_) co_return;
  const std::weak_ptr<const bool> alive = this->alive();
  bool failed = false;
  try {
    // Older recorders must be closed first. If one cannot be closed, the exception skips the
    // factory call and leads to the error phase below.
    auto closing = cleanupQueue_.run([this]() { return closeRetiredRecorders(); });
    co_await std::move(closing);
    if (alive.expired()) co_return;
    if (!isCurrent(generation) || !state().enabled || !state().cameraActive) co_return;
    // Reports that arrive before the factory has returned belong to no recorder yet.
    auto slot = std::make_shared<std::weak_ptr<MotionEventClipRecorder>>();
    // The handlers exist before the recorder does, so they find it through the shared slot. The
    // slot is weak, so a recorder that stores these handlers does not keep itself alive. The
    // captures are used before any suspension, which keeps them valid.
    auto onSaved = [this, slot, alive](MediaLibraryItem item) -> QCoro::Task<> {
      if (!alive.expired()) {
        if (auto recorder = slot->lock()) handleSaved(recorder, item);
      }
      co_return;
    };
    auto onFailure = [this, slot, alive](MotionEventClipException failure) -> QCoro::Task<> {
      if (!alive.expired()) {
        if (auto recorder = slot->lock()) handleFailure(recorder, failure);
      }
      co_return;
    };
    auto making = factory_(onSaved, onFailure);
    RecorderRef recorder = co_await std::move(making);
    if (alive.expired() || !recorder) co_return;
    *slot = recorder;
    // Recorded as owned before the next check, so the recorder is tracked for closing whether or
    // not it becomes current.
    owned_.push_back(recorder);
    if (isCurrent(generation) && state().enabled && state().cameraActive) {
      current_ = recorder;
      setState(withPhase(Phase::ready));
      co_return;
    }
    // The situation changed while the factory was working, so the new recorder is closed without
    // ever becoming current.
    auto cleaning = queueRecorderCleanup(recorder);
    co_await std::move(cleaning);
    co_return;
  } catch (...) {
    failed = true;
  }
  // A failure of an outdated preparation is not shown, because the phase now belongs to a newer
  // transition.
  if (failed && !alive.expired() && isCurrent(generation) && state().enabled && state().cameraActive) {
    CameraMotionEventClipState next = withPhase(Phase::error);
    next.errorMessage = QString::fromUtf8(kEventClipsPrepareFailed);
    setState(next);
  }
}

// ---------------------------------------------------------------------------------------------
// Public transitions

QCoro::Task<> CameraMotionEventClipController::setEnabled(bool enabled) {
  if (isClosed() || !state().available) return eventClipStepDone();
  // Switching on again what is on retries it after a failure.
  if (enabled == state().enabled) return enabled ? retry() : eventClipStepDone();
  return changeEnabled(enabled);
}

// The new generation comes first, so a preparation already running cannot install its recorder
// after this change. Switching on without an active camera only records the wish;
// setCameraActive(true) then prepares the recorder.
QCoro::Task<> CameraMotionEventClipController::changeEnabled(bool enabled) {
  const qint64 generation = nextGeneration();
  std::optional<SharedOperation<>> work;
  if (enabled) {
    CameraMotionEventClipState next = withPhase(state().cameraActive ? Phase::preparing : Phase::waitingForCamera);
    next.enabled = true;
    setState(next);
    if (state().cameraActive) work = track([this, generation]() { return prepareRecorder(generation); });
  } else {
    // The dropped recorder's later reports are ignored because it is no longer current, so the
    // waiting event must get its outcome now.
    notifyClipFailed(takePendingOccurrence());
    RecorderRef dropped = std::move(current_);
    current_.reset();
    CameraMotionEventClipState next = withPhase(Phase::disabled);
    next.enabled = false;
    setState(next);
    if (dropped) work = track([this, dropped]() { return queueRecorderCleanup(dropped); });
  }
  if (work) {
    auto waiting = awaitOperation(*work);
    co_await std::move(waiting);
  }
}

// Acts only in the error phase; a call in any other phase changes nothing.
QCoro::Task<> CameraMotionEventClipController::retry() {
  if (isClosed() || !state().available || !state().enabled || !state().cameraActive || state().phase != Phase::error)
    co_return;
  const qint64 generation = nextGeneration();
  notifyClipFailed(takePendingOccurrence());
  // A recorder can still be current here, because the unavailable and failed trigger results show
  // an error without retiring it. It is dropped so that preparation starts with a new one.
  if (RecorderRef dropped = std::move(current_)) {
    current_.reset();
    track([this, dropped]() { return queueRecorderCleanup(dropped); });
  }
  setState(withPhase(Phase::preparing));
  auto preparing = track([this, generation]() { return prepareRecorder(generation); });
  auto waiting = awaitOperation(preparing);
  co_await std::move(waiting);
}

// Turning the camera off cancels the running clip but keeps the recorder, so that a quick return
// can use it again. Turning it on reuses that recorder, prepares a new one, or first waits for a
// cancellation still in progress.
QCoro::Task<> CameraMotionEventClipController::setCameraActive(bool active) {
  if (isClosed()) co_return;
  // A repeated call starts no second operation; it waits for the one already running. For an
  // active camera that is the reactivation if there is one, otherwise the deactivation.
  if (active == state().cameraActive) {
    std::optional<SharedOperation<>> running = active && reactivation_ ? reactivation_ : deactivation_;
    if (running) {
      auto waiting = awaitOperation(*running);
      co_await std::move(waiting);
    }
    co_return;
  }
  // While a deactivation is running this decision is left to completeCameraReactivation(), since
  // the recorder's condition is only known once the cancellation has settled.
  if (active && !deactivation_ && current_ && !current_->canAcceptTriggers()) {
    RecorderRef dropped = std::move(current_);
    current_.reset();
    track([this, dropped]() { return queueRecorderCleanup(dropped); });
  }
  const qint64 generation = nextGeneration();
  CameraMotionEventClipState next = state();
  next.cameraActive = active;
  next.errorMessage.reset();
  if (!state().available) {
    next.phase = Phase::unavailable;
  } else if (!state().enabled) {
    next.phase = Phase::disabled;
  } else if (active) {
    // If the camera returns while cancelActive() is still running, the phase is preparing even
    // though a recorder exists. With no cancellation running and a recorder at hand, it is ready
    // at once.
    next.phase = deactivation_ || !current_ ? Phase::preparing : Phase::ready;
  } else {
    next.phase = Phase::waitingForCamera;
  }
  setState(next);

  std::optional<SharedOperation<>> work;
  if (active && deactivation_) {
    const SharedOperation<> deactivation = *deactivation_;
    auto reactivation =
        track([this, generation, deactivation]() { return completeCameraReactivation(generation, deactivation); });
    reactivation_ = reactivation;
    // Clears the member only if it still holds this operation, as a later reactivation may have
    // taken its place.
    reactivation.settledFuture().then(this, [this, reactivation]() {
      if (reactivation_ && reactivation_->sameAs(reactivation)) reactivation_.reset();
    });
    work = reactivation;
  } else if (active) {
    if (state().enabled && !current_ && state().available) {
      work = track([this, generation]() { return prepareRecorder(generation); });
    }
  } else {
    // Reported before the cancellation starts, since the clip this event was waiting for is about
    // to be cancelled.
    notifyClipFailed(takePendingOccurrence());
    if (RecorderRef recorder = current_) {
      // Kept as an operation of its own so that a returning camera can wait for it, and tracked as
      // well so that closing waits for it too.
      SharedOperation<> deactivation = SharedOperation<>::start([recorder]() { return recorder->cancelActive(); });
      track([deactivation]() { return deactivation.result(); });
      deactivation_ = deactivation;
      deactivation.settledFuture().then(this, [this, deactivation]() {
        if (deactivation_ && deactivation_->sameAs(deactivation)) deactivation_.reset();
      });
      work = deactivation;
    }
  }
  if (work) {
    auto waiting = awaitOperation(*work);
    co_await std::move(waiting);
  }
}

// Finishes switching the camera on after the cancellation has settled. A failed cancellation ends
// in the error phase; a recorder that still accepts triggers is reused; otherwise it is closed and
// a new one is prepared under the same generation.
QCoro::Task<> CameraMotionEventClipController::completeCameraReactivation(qint64 generation,
                                                                          SharedOperation<> deactivation) {
  const std::weak_ptr<const bool> alive = this->alive();
  bool failed = false;
  try {
    auto waiting = deactivation.result();
    co_await std::move(waiting);
  } catch (...) {
    failed = true;
  }
  if (alive.expired() || !isCurrent(generation) || !state().cameraActive) co_return;
  if (failed) {
    retireRecorder(current_);
    CameraMotionEventClipState next = withPhase(Phase::error);
    next.errorMessage = QString::fromUtf8(kResumeFailed);
    setState(next);
    co_return;
  }
  if (!state().enabled) {
    setState(withPhase(Phase::disabled));
    co_return;
  }
  if (current_ && current_->canAcceptTriggers()) {
    setState(withPhase(Phase::ready));
    co_return;
  }
  if (RecorderRef dropped = std::move(current_)) {
    current_.reset();
    auto cleaning = queueRecorderCleanup(dropped);
    co_await std::move(cleaning);
    // Closing took time, so the conditions are checked again before a new recorder is requested.
    if (alive.expired() || !isCurrent(generation) || !state().cameraActive || !state().enabled) co_return;
  }
  auto preparing = prepareRecorder(generation);
  co_await std::move(preparing);
}

// An event equal to the pending one is a repeat and gets no second outcome. An event that arrives
// when no recorder can take it is reported as failed at once.
QCoro::Task<> CameraMotionEventClipController::handleCommittedMotionEvent(MotionDetectionEvent event) {
  const QDateTime occurrence = event.occurredAt().toUTC();
  if (pendingOccurrence_ && *pendingOccurrence_ == occurrence) co_return;
  if (!isClosed() && state().available && state().enabled && state().cameraActive &&
      (state().phase == Phase::ready || state().phase == Phase::recording) && current_) {
    // While the first trigger is starting a clip the phase is preparing, so a different event
    // arriving then fails the phase test above. During a running clip the phase stays recording,
    // and the recorder decides.
    setState(withPhase(current_->hasActiveClip() ? Phase::recording : Phase::preparing));
    RecorderRef recorder = current_;
    const qint64 generation = this->generation();
    auto triggering =
        track([this, recorder, occurrence, generation]() { return triggerRecorder(recorder, occurrence, generation); });
    auto waiting = awaitOperation(triggering);
    co_await std::move(waiting);
    co_return;
  }
  notifyClipFailed(occurrence);
}

// Sends one event to the recorder and turns its answer into a phase and an outcome. Only a trigger
// that finds no pending event claims pendingOccurrence_ before the wait.
QCoro::Task<> CameraMotionEventClipController::triggerRecorder(RecorderRef recorder, QDateTime occurrence,
                                                               qint64 generation) {
  const std::weak_ptr<const bool> alive = this->alive();
  bool first = false;
  if (!pendingOccurrence_) {
    pendingOccurrence_ = occurrence;
    first = true;
  }
  // A first trigger reports only if its time is still pending, because switching off, retrying or
  // a recorder failure may have reported it already. A later trigger did not claim that slot, so
  // it reports directly and leaves the earlier event waiting.
  auto failTrigger = [this, first, occurrence]() {
    if (first) {
      if (pendingOccurrence_ && *pendingOccurrence_ == occurrence) {
        pendingOccurrence_.reset();
        notifyClipFailed(occurrence);
      }
    } else {
      notifyClipFailed(occurrence);
    }
  };
  std::optional<MotionEventClipTriggerResult> result;
  try {
    auto triggering = recorder->trigger(occurrence);
    result = co_await std::move(triggering);
  } catch (...) {
    result.reset();
  }
  if (alive.expired()) co_return;
  const bool current = isCurrent(generation) && recorder == current_;
  if (!result) {
    failTrigger();
    if (current) {
      retireRecorder(recorder);
      CameraMotionEventClipState next = withPhase(Phase::error);
      next.errorMessage = QString::fromUtf8(kClipStartFailed);
      setState(next);
    }
    co_return;
  }
  // The recorder or the generation changed during the wait, so even a started result is treated as
  // a failure and the phase is left to the newer transition.
  if (!current) {
    failTrigger();
    co_return;
  }
  const Phase running = recorder->hasActiveClip() ? Phase::recording : Phase::ready;
  switch (*result) {
    case MotionEventClipTriggerResult::started:
      // Stays pending until handleSaved() sees a clip with this capture time or another path
      // reports the failure.
      pendingOccurrence_ = occurrence;
      setState(withPhase(running));
      break;
    // Another clip is running, so this event gets none of its own and the phase follows that clip.
    case MotionEventClipTriggerResult::busy:
      failTrigger();
      setState(withPhase(running));
      break;
    case MotionEventClipTriggerResult::cancelled:
      failTrigger();
      setState(withPhase(idlePhase()));
      break;
    case MotionEventClipTriggerResult::disposed: {
      failTrigger();
      retireRecorder(recorder);
      CameraMotionEventClipState next = withPhase(Phase::error);
      next.errorMessage = QString::fromUtf8(kRecorderStopped);
      setState(next);
      break;
    }
    case MotionEventClipTriggerResult::unavailable:
    case MotionEventClipTriggerResult::failed:
      failTrigger();
      // An error that is already shown keeps its own message.
      if (state().phase != Phase::error) {
        CameraMotionEventClipState next = withPhase(Phase::error);
        next.errorMessage = QString::fromUtf8(kClipStartFailed);
        setState(next);
      }
      break;
  }
}

QCoro::Task<> CameraMotionEventClipController::noteActivity() {
  if (isClosed() || !state().available || !state().enabled || !state().cameraActive ||
      state().phase != Phase::recording || !current_ || !current_->hasActiveClip()) {
    co_return;
  }
  RecorderRef recorder = current_;
  auto noting = track([recorder]() { return recorder->noteActivity(); });
  auto waiting = awaitOperation(noting);
  co_await std::move(waiting);
}

// Counts a saved motion clip of the current recorder. If the camera has just gone off, the count
// still rises, for example from 2 to 3, but the phase stays as it is and the callback is not
// called.
void CameraMotionEventClipController::handleSaved(const RecorderRef &recorder, const MediaLibraryItem &item) {
  if (isClosed() || recorder != current_ || item.kind() != MediaLibraryKind::clip ||
      item.trigger() != MediaLibraryTrigger::motion) {
    return;
  }
  const bool active = state().enabled && state().cameraActive;
  CameraMotionEventClipState next = state();
  if (active) {
    // Matched by time, so saving the clip of an event at 10:00:05 does not settle a pending event
    // at 10:00:20.
    if (pendingOccurrence_ && *pendingOccurrence_ == item.capturedAtUtc()) pendingOccurrence_.reset();
    next.phase = recorder->hasActiveClip() ? Phase::recording : Phase::ready;
    next.errorMessage.reset();
  }
  next.committedClipCount += 1;
  setState(next);
  if (active && committedClip_) {
    try {
      committedClip_(item);
    } catch (...) {
      // A listener never breaks the controller.
    }
  }
}

void CameraMotionEventClipController::handleFailure(const RecorderRef &recorder,
                                                    const MotionEventClipException &failure) {
  if (isClosed() || recorder != current_ || !state().enabled) return;
  // The waiting event is reported first, then the recorder is retired, and only then does the
  // error become visible in the state.
  notifyClipFailed(takePendingOccurrence());
  retireRecorder(recorder);
  CameraMotionEventClipState next = withPhase(Phase::error);
  next.errorMessage = failure.message();
  setState(next);
}

// ---------------------------------------------------------------------------------------------
// Close

QCoro::Task<> CameraMotionEventClipController::closeFeature() {
  // Must come before the callbacks are dropped, or the waiting event would end without an outcome.
  notifyClipFailed(takePendingOccurrence());
  committedClip_ = nullptr;
  clipFailed_ = nullptr;
  if (current_) {
    // closeRetiredRecorders() skips the current recorder, so it has to be in owned_ and no longer
    // current to be closed.
    if (std::find(owned_.begin(), owned_.end(), current_) == owned_.end()) owned_.push_back(current_);
    current_.reset();
  }
  const std::weak_ptr<const bool> alive = this->alive();
  std::exception_ptr first;
  try {
    auto closing = cleanupQueue_.run([this]() { return closeRetiredRecorders(); });
    co_await std::move(closing);
  } catch (...) {
    first = std::current_exception();
  }
  if (alive.expired()) co_return;
  // Tracked work may still receive a recorder from the factory, so the retired ones are closed
  // once before this wait and once after it. The first error is kept and thrown at the end, so
  // that it does not cut these steps short.
  auto settling = settleTracked();
  co_await std::move(settling);
  if (alive.expired()) co_return;
  try {
    auto closing = cleanupQueue_.run([this]() { return closeRetiredRecorders(); });
    co_await std::move(closing);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace qf
