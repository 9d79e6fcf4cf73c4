/*
 * Keeps a sound detection engine in step with four inputs: the switch, the camera, the microphone
 * and the sensitivity. A setter updates the visible state at once, then reconcile queues a step
 * that builds, starts or disposes the engine to match. Each request takes a new generation, so a
 * superseded step gives up after its next wait and callbacks of a replaced engine no longer change
 * the phase. Serious failures latch: the engine is torn down and stays off until retry() or
 * switching off. Event and byte counts outlive single engines, so a restart does not renew the
 * budget.
 */
#include "media/sound/camera_sound_detection_controller.h"

#include <algorithm>

namespace qf {

namespace {

const char *const kRouteBudgetMessage =
    "This session reached its private sound-snapshot safety limit. Retry to continue.";

QCoro::Task<> completedSoundControl() { co_return; }

QCoro::Task<> awaitSwallowing(SharedOperation<> operation) {
  try {
    auto settled = operation.result();
    co_await std::move(settled);
  } catch (...) {
    // Failures end in the state, never at the screen.
  }
}

}  // namespace

CameraSoundDetectionController::CameraSoundDetectionController(EngineFactory factory,
                                                               TeardownFailureCallback onTeardownFailure,
                                                               QObject *parent)
    : CameraFeatureController(parent), factory_(std::move(factory)), onTeardownFailure_(std::move(onTeardownFailure)) {}

CameraSoundDetectionController::~CameraSoundDetectionController() { dispose(); }

// An engine gets what is left of the route budget, so restarts share one total. The floor of 1
// keeps the limits positive once the budget is spent; applyDesiredState tests routeBudgetUsedUp
// before it builds an engine.
SoundDetectionConfig CameraSoundDetectionController::config() const {
  const int events = std::max(1, kRouteEventBudget - routeEventCount_);
  const qint64 bytes = std::max<qint64>(1, kRouteEvidenceBudgetBytes - routeEvidenceBytes_);
  return SoundDetectionConfig::forSensitivity(state().sensitivity, events, bytes);
}

CameraSoundPhase CameraSoundDetectionController::waitingPhase(const CameraSoundDetectionState &state) const {
  if (!state.enabled) return CameraSoundPhase::disabled;
  if (!state.cameraActive) return CameraSoundPhase::waitingForCamera;
  if (!state.microphoneActive) return CameraSoundPhase::waitingForMicrophone;
  return CameraSoundPhase::starting;
}

bool CameraSoundDetectionController::routeBudgetUsedUp() const {
  return routeEventCount_ >= kRouteEventBudget || routeEvidenceBytes_ >= kRouteEvidenceBudgetBytes;
}

// Used when a setter changes nothing: the caller still waits for the step queued last, without
// queuing another.
QCoro::Task<> CameraSoundDetectionController::tail() const {
  if (!tail_) return completedSoundControl();
  return awaitSwallowing(*tail_);
}

// A forced restart is remembered in restartRequired_, not in the step, because a newer request can
// overtake the step before it runs. Switching off and quickly on again thus still replaces the old
// engine, although the second call does not force.
QCoro::Task<> CameraSoundDetectionController::reconcile(bool force) {
  if (force) restartRequired_ = true;
  const qint64 generation = nextGeneration();
  QPointer<CameraSoundDetectionController> self(this);
  auto queued = applySteps_.run(
      [self, generation]() { return self ? self->applyDesiredState(generation) : completedSoundControl(); });
  auto operation = SharedOperation<>::start([&queued]() { return std::move(queued); });
  tail_ = operation;
  return awaitSwallowing(operation);
}

QCoro::Task<> CameraSoundDetectionController::setMediaActive(bool cameraActive, bool microphoneActive) {
  if (isClosed()) return completedSoundControl();
  // The microphone counts only while the camera is active, so (false, true) is stored as (false,
  // false) and compared in that form.
  microphoneActive = microphoneActive && cameraActive;
  if (cameraActive == state().cameraActive && microphoneActive == state().microphoneActive) return tail();
  CameraSoundDetectionState next = state();
  next.cameraActive = cameraActive;
  next.microphoneActive = microphoneActive;
  // A latched failure keeps its error phase and message through camera and microphone changes.
  const bool latched = state().enabled && state().requiresExplicitRetry;
  next.phase = latched ? CameraSoundPhase::error : waitingPhase(next);
  if (!state().requiresExplicitRetry) next.errorMessage.reset();
  setState(std::move(next));
  return reconcile(!cameraActive || !microphoneActive);
}

QCoro::Task<> CameraSoundDetectionController::setEnabled(bool enabled) {
  if (isClosed()) return completedSoundControl();
  if (enabled == state().enabled) return tail();
  if (!enabled) {
    // Switching off starts afresh: the budget counts and failure memory are cleared here, and the
    // latch is dropped below because enabled is false.
    routeEventCount_ = 0;
    routeEvidenceBytes_ = 0;
    consecutiveFrameCaptureFailures_ = 0;
    lastFailure_.reset();
  }
  CameraSoundDetectionState next = state();
  next.enabled = enabled;
  next.requiresExplicitRetry = enabled && state().requiresExplicitRetry;
  next.phase = waitingPhase(next);
  next.errorMessage.reset();
  setState(std::move(next));
  return reconcile(!enabled);
}

QCoro::Task<> CameraSoundDetectionController::setSensitivity(CameraSoundSensitivity sensitivity) {
  if (isClosed()) return completedSoundControl();
  if (sensitivity == state().sensitivity) return tail();
  const bool latched = state().requiresExplicitRetry;
  // An engine receives its sensitivity when it is built, so a running one must be replaced. While
  // latched, the new value is just stored for the next retry.
  const bool restart = state().enabled && !latched && state().cameraActive && state().microphoneActive;
  CameraSoundDetectionState next = state();
  next.sensitivity = sensitivity;
  if (latched) {
    next.phase = CameraSoundPhase::error;
  } else {
    if (restart) next.phase = CameraSoundPhase::starting;
    next.errorMessage.reset();
  }
  setState(std::move(next));
  return reconcile(restart);
}

QCoro::Task<> CameraSoundDetectionController::retry() {
  if (isClosed() || !state().enabled || !state().cameraActive || !state().microphoneActive)
    return completedSoundControl();
  // The budget is renewed only if it caused the latch. After another failure, retry keeps the
  // counts, so repeated retries cannot stretch the limit.
  if (state().requiresExplicitRetry && lastFailure_ == SoundDetectionFailure::sessionBudgetReached) {
    routeEventCount_ = 0;
    routeEvidenceBytes_ = 0;
  }
  consecutiveFrameCaptureFailures_ = 0;
  lastFailure_.reset();
  CameraSoundDetectionState next = state();
  next.phase = CameraSoundPhase::starting;
  next.requiresExplicitRetry = false;
  next.errorMessage.reset();
  setState(std::move(next));
  return reconcile(true);
}

// The engine pointer is compared, never dereferenced, so a callback may pass the address of an
// engine that is already gone.
bool CameraSoundDetectionController::isEngineCurrent(qint64 generation, const SoundDetectionEngine *engine) const {
  return isCurrent(generation) && engine_.get() == engine && engine != nullptr && state().enabled &&
         !state().requiresExplicitRetry && state().cameraActive && state().microphoneActive;
}

QCoro::Task<> CameraSoundDetectionController::applyDesiredState(qint64 generation) {
  if (!isCurrent(generation)) co_return;
  QPointer<CameraSoundDetectionController> self(this);
  if (restartRequired_ || !state().enabled || state().requiresExplicitRetry || !state().cameraActive ||
      !state().microphoneActive) {
    auto disposing = disposeEngine();
    co_await std::move(disposing);
    if (!self || !isCurrent(generation)) co_return;
    // Cleared only after a teardown that is still current; an overtaken step returns above and
    // leaves the restart to its successor.
    restartRequired_ = false;
  }
  CameraSoundDetectionState next = state();
  if (!state().enabled) {
    next.phase = CameraSoundPhase::disabled;
    next.errorMessage.reset();
    setState(std::move(next));
    co_return;
  }
  if (state().requiresExplicitRetry) {
    next.phase = CameraSoundPhase::error;
    setState(std::move(next));
    co_return;
  }
  if (!state().cameraActive || !state().microphoneActive) {
    next.phase = state().cameraActive ? CameraSoundPhase::waitingForMicrophone : CameraSoundPhase::waitingForCamera;
    next.errorMessage.reset();
    setState(std::move(next));
    co_return;
  }
  if (routeBudgetUsedUp()) {
    // Latches in place instead of calling latch(), which would raise the generation and queue
    // another step while this one is running.
    lastFailure_ = SoundDetectionFailure::sessionBudgetReached;
    restartRequired_ = true;
    next.phase = CameraSoundPhase::error;
    next.requiresExplicitRetry = true;
    next.errorMessage = QString::fromUtf8(kRouteBudgetMessage);
    setState(std::move(next));
    co_return;
  }
  std::exception_ptr failure;
  std::shared_ptr<SoundDetectionEngine> engine = engine_;
  try {
    if (!engine) {
      // The callbacks are bound to this step's generation and to the engine they belong to.
      auto slot = std::make_shared<const SoundDetectionEngine *>(nullptr);
      auto onEvent = [self, generation, slot](SoundDetectionEvent event) -> QCoro::Task<> {
        if (self) self->onEngineEvent(generation, *slot, event);
        return completedSoundControl();
      };
      auto onError = [self, generation, slot](const SoundDetectionException &error) {
        if (self) self->onEngineError(generation, *slot, error);
      };
      engine = factory_(config(), onEvent, onError);
      if (!engine) throw std::runtime_error("no engine");
      *slot = engine.get();
      // The factory runs outside code during which a newer request may arrive. An engine made for
      // an outdated generation is disposed here and never becomes engine_.
      if (!isCurrent(generation)) {
        auto discarding = engine->dispose();
        co_await std::move(discarding);
        co_return;
      }
      engine_ = engine;
    }
    auto starting = engine->start();
    co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    if (isEngineCurrent(generation, engine.get())) {
      CameraSoundDetectionState active = state();
      active.phase = CameraSoundPhase::active;
      active.errorMessage.reset();
      setState(std::move(active));
    }
    co_return;
  }
  if (!isCurrent(generation)) co_return;
  auto disposing = disposeEngine();
  co_await std::move(disposing);
  if (!self || !isCurrent(generation)) co_return;
  // This failure does not latch: requiresExplicitRetry stays false, so switching the camera or the
  // feature off and on tries again without retry().
  CameraSoundDetectionState failed = state();
  failed.phase = CameraSoundPhase::error;
  failed.errorMessage = QStringLiteral("On-device sound detection could not start.");
  setState(std::move(failed));
}

QCoro::Task<> CameraSoundDetectionController::disposeEngine() {
  // Taken out of engine_ before the wait, so isEngineCurrent rejects its callbacks from here on,
  // while the local reference keeps it alive until dispose ends. The teardown callback is copied
  // below because the controller may be destroyed during that wait.
  std::shared_ptr<SoundDetectionEngine> engine = std::move(engine_);
  engine_.reset();
  if (!engine) co_return;
  QPointer<CameraSoundDetectionController> self(this);
  TeardownFailureCallback callback = onTeardownFailure_;
  std::exception_ptr failure;
  try {
    auto disposing = engine->dispose();
    co_await std::move(disposing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && callback) {
    try {
      callback(failure);
    } catch (...) {
      // The station's own failure is not the controller's to handle.
    }
  }
}

void CameraSoundDetectionController::latch(SoundDetectionFailure failure, const QString &message) {
  // Raised before the state changes, so that the failing engine's further callbacks are no longer
  // current; reconcile raises it again for the teardown step.
  nextGeneration();
  restartRequired_ = true;
  lastFailure_ = failure;
  CameraSoundDetectionState next = state();
  next.phase = CameraSoundPhase::error;
  next.requiresExplicitRetry = true;
  next.errorMessage = message;
  setState(std::move(next));
  auto restarting = reconcile(true);
  SharedOperation<>::start([&restarting]() { return std::move(restarting); });
}

void CameraSoundDetectionController::onEngineError(qint64 generation, const SoundDetectionEngine *engine,
                                                   const SoundDetectionException &failure) {
  if (!isEngineCurrent(generation, engine)) return;
  if (failure.failure() == SoundDetectionFailure::frameCaptureFailed) {
    // Below the limit the engine keeps running and the error phase is temporary: the next saved
    // event resets the count and restores active. The failure that reaches the limit latches.
    ++consecutiveFrameCaptureFailures_;
    if (consecutiveFrameCaptureFailures_ >= SoundDetectionConfig::kMaximumConsecutiveEventFailures) {
      latch(SoundDetectionFailure::repeatedEventFailure,
            QStringLiteral("Sound snapshots paused after repeated local save failures. Retry to continue."));
      return;
    }
    CameraSoundDetectionState next = state();
    next.phase = CameraSoundPhase::error;
    next.requiresExplicitRetry = false;
    next.errorMessage = failure.message();
    setState(std::move(next));
    return;
  }
  latch(failure.failure(), failure.message());
}

void CameraSoundDetectionController::onEngineEvent(qint64 generation, const SoundDetectionEngine *engine,
                                                   const SoundDetectionEvent &event) {
  if (isClosed()) return;
  // Counted even for an outdated engine, because the evidence has already been saved and uses up
  // the shared budget.
  ++routeEventCount_;
  routeEvidenceBytes_ += event.evidence.size();
  consecutiveFrameCaptureFailures_ = 0;
  CameraSoundDetectionState next = state();
  ++next.committedEventCount;
  const bool current = isEngineCurrent(generation, engine);
  if (current) {
    next.phase = CameraSoundPhase::active;
    next.errorMessage.reset();
  }
  setState(std::move(next));
  if (current || !routeBudgetUsedUp()) return;
  // Saved by an engine that is no longer current, and the route budget is now used up.
  if (!state().enabled || state().requiresExplicitRetry) return;
  // The newer engine got its limits before this late event was counted, so its allowance may
  // exceed what is left. Latching stops it.
  latch(SoundDetectionFailure::sessionBudgetReached, QString::fromUtf8(kRouteBudgetMessage));
}

QCoro::Task<> CameraSoundDetectionController::closeFeature() {
  // The object may be destroyed while the last step is awaited, so this token is checked before
  // members are touched again. Waiting first lets a running step finish with the engine before it
  // is disposed.
  const std::weak_ptr<const bool> alive = this->alive();
  if (const std::optional<SharedOperation<>> previous = tail_) {
    auto waited = awaitSwallowing(*previous);
    co_await std::move(waited);
  }
  if (alive.expired()) co_return;
  auto disposing = disposeEngine();
  co_await std::move(disposing);
}

}  // namespace qf
