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
    : QObject(parent), factory_(std::move(factory)), onTeardownFailure_(std::move(onTeardownFailure)) {}

CameraSoundDetectionController::~CameraSoundDetectionController() { dispose(); }

void CameraSoundDetectionController::setState(CameraSoundDetectionState state) {
  if (closed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

SoundDetectionConfig CameraSoundDetectionController::config() const {
  const int events = std::max(1, kRouteEventBudget - routeEventCount_);
  const qint64 bytes = std::max<qint64>(1, kRouteEvidenceBudgetBytes - routeEvidenceBytes_);
  return SoundDetectionConfig::forSensitivity(state_.sensitivity, events, bytes);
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

QCoro::Task<> CameraSoundDetectionController::tail() const {
  if (!tail_) return completedSoundControl();
  return awaitSwallowing(*tail_);
}

QCoro::Task<> CameraSoundDetectionController::reconcile(bool force) {
  if (force) restartRequired_ = true;
  const qint64 generation = ++generation_;
  QPointer<CameraSoundDetectionController> self(this);
  auto queued = applySteps_.run(
      [self, generation]() { return self ? self->applyDesiredState(generation) : completedSoundControl(); });
  auto operation = SharedOperation<>::start([&queued]() { return std::move(queued); });
  tail_ = operation;
  return awaitSwallowing(operation);
}

QCoro::Task<> CameraSoundDetectionController::setMediaActive(bool cameraActive, bool microphoneActive) {
  if (closed_) return completedSoundControl();
  microphoneActive = microphoneActive && cameraActive;
  if (cameraActive == state_.cameraActive && microphoneActive == state_.microphoneActive) return tail();
  CameraSoundDetectionState next = state_;
  next.cameraActive = cameraActive;
  next.microphoneActive = microphoneActive;
  const bool latched = state_.enabled && state_.requiresExplicitRetry;
  next.phase = latched ? CameraSoundPhase::error : waitingPhase(next);
  if (!state_.requiresExplicitRetry) next.errorMessage.reset();
  setState(std::move(next));
  return reconcile(!cameraActive || !microphoneActive);
}

QCoro::Task<> CameraSoundDetectionController::setEnabled(bool enabled) {
  if (closed_) return completedSoundControl();
  if (enabled == state_.enabled) return tail();
  if (!enabled) {
    routeEventCount_ = 0;
    routeEvidenceBytes_ = 0;
    consecutiveFrameCaptureFailures_ = 0;
    lastFailure_.reset();
  }
  CameraSoundDetectionState next = state_;
  next.enabled = enabled;
  next.requiresExplicitRetry = enabled && state_.requiresExplicitRetry;
  next.phase = waitingPhase(next);
  next.errorMessage.reset();
  setState(std::move(next));
  return reconcile(!enabled);
}

QCoro::Task<> CameraSoundDetectionController::setSensitivity(CameraSoundSensitivity sensitivity) {
  if (closed_) return completedSoundControl();
  if (sensitivity == state_.sensitivity) return tail();
  const bool latched = state_.requiresExplicitRetry;
  const bool restart = state_.enabled && !latched && state_.cameraActive && state_.microphoneActive;
  CameraSoundDetectionState next = state_;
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
  if (closed_ || !state_.enabled || !state_.cameraActive || !state_.microphoneActive) return completedSoundControl();
  if (state_.requiresExplicitRetry && lastFailure_ == SoundDetectionFailure::sessionBudgetReached) {
    routeEventCount_ = 0;
    routeEvidenceBytes_ = 0;
  }
  consecutiveFrameCaptureFailures_ = 0;
  lastFailure_.reset();
  CameraSoundDetectionState next = state_;
  next.phase = CameraSoundPhase::starting;
  next.requiresExplicitRetry = false;
  next.errorMessage.reset();
  setState(std::move(next));
  return reconcile(true);
}

bool CameraSoundDetectionController::isCurrent(qint64 generation, const SoundDetectionEngine *engine) const {
  return !closed_ && generation_ == generation && engine_.get() == engine && engine != nullptr && state_.enabled &&
         !state_.requiresExplicitRetry && state_.cameraActive && state_.microphoneActive;
}

QCoro::Task<> CameraSoundDetectionController::applyDesiredState(qint64 generation) {
  if (closed_ || generation_ != generation) co_return;
  QPointer<CameraSoundDetectionController> self(this);
  if (restartRequired_ || !state_.enabled || state_.requiresExplicitRetry || !state_.cameraActive ||
      !state_.microphoneActive) {
    auto disposing = disposeEngine();
    co_await std::move(disposing);
    if (!self || closed_ || generation_ != generation) co_return;
    restartRequired_ = false;
  }
  CameraSoundDetectionState next = state_;
  if (!state_.enabled) {
    next.phase = CameraSoundPhase::disabled;
    next.errorMessage.reset();
    setState(std::move(next));
    co_return;
  }
  if (state_.requiresExplicitRetry) {
    next.phase = CameraSoundPhase::error;
    setState(std::move(next));
    co_return;
  }
  if (!state_.cameraActive || !state_.microphoneActive) {
    next.phase = state_.cameraActive ? CameraSoundPhase::waitingForMicrophone : CameraSoundPhase::waitingForCamera;
    next.errorMessage.reset();
    setState(std::move(next));
    co_return;
  }
  if (routeBudgetUsedUp()) {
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
      if (closed_ || generation_ != generation) {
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
    if (isCurrent(generation, engine.get())) {
      CameraSoundDetectionState active = state_;
      active.phase = CameraSoundPhase::active;
      active.errorMessage.reset();
      setState(std::move(active));
    }
    co_return;
  }
  if (closed_ || generation_ != generation) co_return;
  auto disposing = disposeEngine();
  co_await std::move(disposing);
  if (!self || closed_ || generation_ != generation) co_return;
  CameraSoundDetectionState failed = state_;
  failed.phase = CameraSoundPhase::error;
  failed.errorMessage = QStringLiteral("On-device sound detection could not start.");
  setState(std::move(failed));
}

QCoro::Task<> CameraSoundDetectionController::disposeEngine() {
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
  ++generation_;
  restartRequired_ = true;
  lastFailure_ = failure;
  CameraSoundDetectionState next = state_;
  next.phase = CameraSoundPhase::error;
  next.requiresExplicitRetry = true;
  next.errorMessage = message;
  setState(std::move(next));
  auto restarting = reconcile(true);
  SharedOperation<>::start([&restarting]() { return std::move(restarting); });
}

void CameraSoundDetectionController::onEngineError(qint64 generation, const SoundDetectionEngine *engine,
                                                   const SoundDetectionException &failure) {
  if (!isCurrent(generation, engine)) return;
  if (failure.failure() == SoundDetectionFailure::frameCaptureFailed) {
    ++consecutiveFrameCaptureFailures_;
    if (consecutiveFrameCaptureFailures_ >= SoundDetectionConfig::kMaximumConsecutiveEventFailures) {
      latch(SoundDetectionFailure::repeatedEventFailure,
            QStringLiteral("Sound snapshots paused after repeated local save failures. Retry to continue."));
      return;
    }
    CameraSoundDetectionState next = state_;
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
  if (closed_) return;
  ++routeEventCount_;
  routeEvidenceBytes_ += event.evidence.size();
  consecutiveFrameCaptureFailures_ = 0;
  CameraSoundDetectionState next = state_;
  ++next.committedEventCount;
  const bool current = isCurrent(generation, engine);
  if (current) {
    next.phase = CameraSoundPhase::active;
    next.errorMessage.reset();
  }
  setState(std::move(next));
  if (current || !routeBudgetUsedUp()) return;
  // Saved by an engine that is no longer current, and the route budget is now used up.
  if (!state_.enabled || state_.requiresExplicitRetry) return;
  latch(SoundDetectionFailure::sessionBudgetReached, QString::fromUtf8(kRouteBudgetMessage));
}

QCoro::Task<> CameraSoundDetectionController::close() {
  if (!closeOperation_) {
    closed_ = true;
    ++generation_;
    QPointer<CameraSoundDetectionController> self(this);
    std::optional<SharedOperation<>> previous = tail_;
    auto run = [](QPointer<CameraSoundDetectionController> controller,
                  std::optional<SharedOperation<>> before) -> QCoro::Task<> {
      if (before) {
        auto waited = awaitSwallowing(*before);
        co_await std::move(waited);
      }
      if (!controller) co_return;
      auto disposing = controller->disposeEngine();
      co_await std::move(disposing);
    };
    closeOperation_ = SharedOperation<>::start([run, self, previous]() { return run(self, previous); });
  }
  return awaitSwallowing(*closeOperation_);
}

void CameraSoundDetectionController::dispose() {
  if (closeOperation_) return;
  auto closing = close();
  SharedOperation<>::start([&closing]() { return std::move(closing); });
}

}  // namespace qf
