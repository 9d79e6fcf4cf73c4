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

}  // namespace

CameraMotionEventClipController::CameraMotionEventClipController(CommittedClipCallback committedClip,
                                                                 MotionEventClipRecorderFactory factory,
                                                                 QObject *parent)
    : QObject(parent), factory_(std::move(factory)), committedClip_(std::move(committedClip)) {
  state_.available = static_cast<bool>(factory_);
  state_.phase = state_.available ? Phase::disabled : Phase::unavailable;
}

CameraMotionEventClipController::~CameraMotionEventClipController() { *alive_ = false; }

void CameraMotionEventClipController::setCommittedClipCallback(CommittedClipCallback callback) {
  if (!closed_) committedClip_ = std::move(callback);
}

void CameraMotionEventClipController::setClipFailedCallback(ClipFailedCallback callback) {
  if (!closed_) clipFailed_ = std::move(callback);
}

void CameraMotionEventClipController::setState(CameraMotionEventClipState next) {
  if (closed_ || next == state_) return;
  state_ = std::move(next);
  emit stateChanged();
}

CameraMotionEventClipState CameraMotionEventClipController::withPhase(Phase phase, bool clearError) const {
  CameraMotionEventClipState next = state_;
  next.phase = phase;
  if (clearError) next.errorMessage.reset();
  return next;
}

CameraMotionEventClipPhase CameraMotionEventClipController::idlePhase() const {
  if (!state_.available) return Phase::unavailable;
  if (!state_.enabled) return Phase::disabled;
  if (!state_.cameraActive) return Phase::waitingForCamera;
  return Phase::ready;
}

SharedOperation<> CameraMotionEventClipController::track(std::function<QCoro::Task<>()> work) {
  SharedOperation<> operation;
  tracked_.push_back(operation);
  std::weak_ptr<bool> alive = alive_;
  operation.run([work = std::move(work)]() -> QCoro::Task<> { return work(); },
                [this, alive, operation](bool) {
                  if (alive.expired() || !*alive.lock()) return;
                  tracked_.erase(
                      std::remove_if(tracked_.begin(), tracked_.end(),
                                     [&operation](const SharedOperation<> &o) { return o.sameAs(operation); }),
                      tracked_.end());
                });
  return operation;
}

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

std::optional<QDateTime> CameraMotionEventClipController::takePendingOccurrence() {
  std::optional<QDateTime> taken = pendingOccurrence_;
  pendingOccurrence_.reset();
  return taken;
}

void CameraMotionEventClipController::retireRecorder(const RecorderRef &recorder) {
  if (!recorder || recorder != current_) return;
  current_.reset();
  ++generation_;
  track([this, recorder]() { return queueRecorderCleanup(recorder); });
}

QCoro::Task<> CameraMotionEventClipController::queueRecorderCleanup(RecorderRef recorder) {
  if (std::find(owned_.begin(), owned_.end(), recorder) == owned_.end()) owned_.push_back(recorder);
  std::weak_ptr<bool> alive = alive_;
  auto closing = cleanupQueue_.run([this, recorder, alive]() -> QCoro::Task<> {
    return [](CameraMotionEventClipController *self, RecorderRef r, std::weak_ptr<bool> a) -> QCoro::Task<> {
      auto close = r->close();
      co_await std::move(close);
      if (a.expired()) co_return;
      self->owned_.erase(std::remove(self->owned_.begin(), self->owned_.end(), r), self->owned_.end());
    }(this, recorder, alive);
  });
  co_await std::move(closing);
}

QCoro::Task<> CameraMotionEventClipController::closeRetiredRecorders() {
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr first;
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

QCoro::Task<> CameraMotionEventClipController::prepareRecorder(qint64 generation) {
  if (!factory_) co_return;
  std::weak_ptr<bool> alive = alive_;
  bool failed = false;
  try {
    auto closing = cleanupQueue_.run([this]() { return closeRetiredRecorders(); });
    co_await std::move(closing);
    if (alive.expired()) co_return;
    if (closed_ || generation != generation_ || !state_.enabled || !state_.cameraActive) co_return;
    // Reports that arrive before the factory has returned belong to no recorder yet.
    auto slot = std::make_shared<std::weak_ptr<MotionEventClipRecorder>>();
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
    owned_.push_back(recorder);
    if (!closed_ && generation == generation_ && state_.enabled && state_.cameraActive) {
      current_ = recorder;
      setState(withPhase(Phase::ready));
      co_return;
    }
    auto cleaning = queueRecorderCleanup(recorder);
    co_await std::move(cleaning);
    co_return;
  } catch (...) {
    failed = true;
  }
  if (failed && !alive.expired() && !closed_ && generation == generation_ && state_.enabled && state_.cameraActive) {
    CameraMotionEventClipState next = withPhase(Phase::error);
    next.errorMessage = QString::fromUtf8(kEventClipsPrepareFailed);
    setState(next);
  }
}

// ---------------------------------------------------------------------------------------------
// Public transitions

QCoro::Task<> CameraMotionEventClipController::setEnabled(bool enabled) {
  if (closed_ || !state_.available) co_return;
  if (enabled == state_.enabled) {
    if (enabled && state_.cameraActive && state_.phase == Phase::error) {
      auto retrying = retry();
      co_await std::move(retrying);
    }
    co_return;
  }
  const qint64 generation = ++generation_;
  std::optional<SharedOperation<>> work;
  if (enabled) {
    CameraMotionEventClipState next = withPhase(state_.cameraActive ? Phase::preparing : Phase::waitingForCamera);
    next.enabled = true;
    setState(next);
    if (state_.cameraActive) work = track([this, generation]() { return prepareRecorder(generation); });
  } else {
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

QCoro::Task<> CameraMotionEventClipController::retry() {
  if (closed_ || !state_.available || !state_.enabled || !state_.cameraActive || state_.phase != Phase::error)
    co_return;
  const qint64 generation = ++generation_;
  notifyClipFailed(takePendingOccurrence());
  if (RecorderRef dropped = std::move(current_)) {
    current_.reset();
    track([this, dropped]() { return queueRecorderCleanup(dropped); });
  }
  setState(withPhase(Phase::preparing));
  auto preparing = track([this, generation]() { return prepareRecorder(generation); });
  auto waiting = awaitOperation(preparing);
  co_await std::move(waiting);
}

QCoro::Task<> CameraMotionEventClipController::setCameraActive(bool active) {
  if (closed_) co_return;
  if (active == state_.cameraActive) {
    std::optional<SharedOperation<>> running = active && reactivation_ ? reactivation_ : deactivation_;
    if (running) {
      auto waiting = awaitOperation(*running);
      co_await std::move(waiting);
    }
    co_return;
  }
  if (active && !deactivation_ && current_ && !current_->canAcceptTriggers()) {
    RecorderRef dropped = std::move(current_);
    current_.reset();
    track([this, dropped]() { return queueRecorderCleanup(dropped); });
  }
  const qint64 generation = ++generation_;
  CameraMotionEventClipState next = state_;
  next.cameraActive = active;
  next.errorMessage.reset();
  if (!state_.available) {
    next.phase = Phase::unavailable;
  } else if (!state_.enabled) {
    next.phase = Phase::disabled;
  } else if (active) {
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
    reactivation.settledFuture().then(this, [this, reactivation]() {
      if (reactivation_ && reactivation_->sameAs(reactivation)) reactivation_.reset();
    });
    work = reactivation;
  } else if (active) {
    if (state_.enabled && !current_ && state_.available) {
      work = track([this, generation]() { return prepareRecorder(generation); });
    }
  } else {
    notifyClipFailed(takePendingOccurrence());
    if (RecorderRef recorder = current_) {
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

QCoro::Task<> CameraMotionEventClipController::completeCameraReactivation(qint64 generation,
                                                                          SharedOperation<> deactivation) {
  std::weak_ptr<bool> alive = alive_;
  bool failed = false;
  try {
    auto waiting = deactivation.result();
    co_await std::move(waiting);
  } catch (...) {
    failed = true;
  }
  if (alive.expired() || closed_ || generation != generation_ || !state_.cameraActive) co_return;
  if (failed) {
    retireRecorder(current_);
    CameraMotionEventClipState next = withPhase(Phase::error);
    next.errorMessage = QString::fromUtf8(kResumeFailed);
    setState(next);
    co_return;
  }
  if (!state_.enabled) {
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
    if (alive.expired() || closed_ || generation != generation_ || !state_.cameraActive || !state_.enabled) co_return;
  }
  auto preparing = prepareRecorder(generation);
  co_await std::move(preparing);
}

QCoro::Task<> CameraMotionEventClipController::handleCommittedMotionEvent(MotionDetectionEvent event) {
  const QDateTime occurrence = event.occurredAt().toUTC();
  if (pendingOccurrence_ && *pendingOccurrence_ == occurrence) co_return;
  if (!closed_ && state_.available && state_.enabled && state_.cameraActive &&
      (state_.phase == Phase::ready || state_.phase == Phase::recording) && current_) {
    setState(withPhase(current_->hasActiveClip() ? Phase::recording : Phase::preparing));
    RecorderRef recorder = current_;
    const qint64 generation = generation_;
    auto triggering =
        track([this, recorder, occurrence, generation]() { return triggerRecorder(recorder, occurrence, generation); });
    auto waiting = awaitOperation(triggering);
    co_await std::move(waiting);
    co_return;
  }
  notifyClipFailed(occurrence);
}

QCoro::Task<> CameraMotionEventClipController::triggerRecorder(RecorderRef recorder, QDateTime occurrence,
                                                               qint64 generation) {
  std::weak_ptr<bool> alive = alive_;
  bool first = false;
  if (!pendingOccurrence_) {
    pendingOccurrence_ = occurrence;
    first = true;
  }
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
  const bool current = !closed_ && generation == generation_ && recorder == current_;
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
  if (!current) {
    failTrigger();
    co_return;
  }
  const Phase running = recorder->hasActiveClip() ? Phase::recording : Phase::ready;
  switch (*result) {
    case MotionEventClipTriggerResult::started:
      pendingOccurrence_ = occurrence;
      setState(withPhase(running));
      break;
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
      if (state_.phase != Phase::error) {
        CameraMotionEventClipState next = withPhase(Phase::error);
        next.errorMessage = QString::fromUtf8(kClipStartFailed);
        setState(next);
      }
      break;
  }
}

QCoro::Task<> CameraMotionEventClipController::noteActivity() {
  if (closed_ || !state_.available || !state_.enabled || !state_.cameraActive || state_.phase != Phase::recording ||
      !current_ || !current_->hasActiveClip()) {
    co_return;
  }
  RecorderRef recorder = current_;
  auto noting = track([recorder]() { return recorder->noteActivity(); });
  auto waiting = awaitOperation(noting);
  co_await std::move(waiting);
}

void CameraMotionEventClipController::handleSaved(const RecorderRef &recorder, const MediaLibraryItem &item) {
  if (closed_ || recorder != current_ || item.kind() != MediaLibraryKind::clip ||
      item.trigger() != MediaLibraryTrigger::motion) {
    return;
  }
  const bool active = state_.enabled && state_.cameraActive;
  CameraMotionEventClipState next = state_;
  if (active) {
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
  if (closed_ || recorder != current_ || !state_.enabled) return;
  notifyClipFailed(takePendingOccurrence());
  retireRecorder(recorder);
  CameraMotionEventClipState next = withPhase(Phase::error);
  next.errorMessage = failure.message();
  setState(next);
}

// ---------------------------------------------------------------------------------------------
// Close

QCoro::Task<> CameraMotionEventClipController::close() {
  if (!closeOperation_) {
    notifyClipFailed(takePendingOccurrence());
    closed_ = true;
    committedClip_ = nullptr;
    clipFailed_ = nullptr;
    ++generation_;
    if (current_) {
      if (std::find(owned_.begin(), owned_.end(), current_) == owned_.end()) owned_.push_back(current_);
      current_.reset();
    }
    closeOperation_ = SharedOperation<>::start([this]() { return runClose(); });
  }
  const SharedOperation<> closing = *closeOperation_;
  auto result = closing.result();
  co_await std::move(result);
}

QCoro::Task<> CameraMotionEventClipController::runClose() {
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr first;
  try {
    auto closing = cleanupQueue_.run([this]() { return closeRetiredRecorders(); });
    co_await std::move(closing);
  } catch (...) {
    first = std::current_exception();
  }
  while (!alive.expired() && !tracked_.empty()) {
    const std::vector<SharedOperation<>> snapshot = tracked_;
    for (const SharedOperation<> &operation : snapshot) {
      auto waiting = awaitOperation(operation);
      co_await std::move(waiting);
    }
  }
  if (alive.expired()) co_return;
  try {
    auto closing = cleanupQueue_.run([this]() { return closeRetiredRecorders(); });
    co_await std::move(closing);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) {
    closeOperation_.reset();
    std::rethrow_exception(first);
  }
}

void CameraMotionEventClipController::dispose() {
  if (!closed_) {
    auto closing = close();
    SharedOperation<>::start([&closing]() { return std::move(closing); });
  }
  disconnect(this, &CameraMotionEventClipController::stateChanged, nullptr, nullptr);
}

}  // namespace qf
