/*
 * Applies the wanted motion state by replacing the engine, one queued step at a time. The public
 * methods publish the expected phase at once and then call reconcileMotion, which takes a new
 * generation and queues applyDesiredMotionState; that step disposes the old engine, reads the
 * switches and the budget, and creates and starts a new engine if they allow it. Engine callbacks
 * carry the generation and a token, so a replaced engine can no longer change the state, while its
 * committed events still count and are forwarded. The shared core holds what steps and teardown
 * need after the controller is gone.
 */
#include "media/motion/camera_motion_detection_controller.h"

#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "domain/motion/motion_detection_failure.h"

#include <QPointer>

namespace qf {
namespace camera_motion_detail {

// Applied once to the queue and once to the engine, so closing waits up to 6 s in total.
constexpr auto kMotionCloseBound = std::chrono::seconds(3);

// What outlives the controller while its teardown runs: the engine, its queue and the session budget.
// The state, the generation and the closed flag are the controller's; once it is gone nothing is current.
struct CameraMotionCore {
  CameraMotionDetectionController::CreateEngine createEngine;
  CameraMotionDetectionController::OnCommittedMotionEvent onCommittedMotionEvent;
  CameraMotionDetectionController::OnConfirmedMotionActivity onConfirmedMotionActivity;
  QPointer<CameraMotionDetectionController> owner;
  MotionDetectionConfig config;
  std::shared_ptr<MotionDetectionEngine> engine;
  // Identifies the engine the callbacks were made for.
  std::shared_ptr<int> engineToken;
  SerialOperationQueue queue;
  int sessionEventCount = 0;
  std::int64_t sessionEvidenceBytes = 0;

  bool open() const { return owner && !owner->isClosed(); }
  bool isCurrent(qint64 g) const { return owner && owner->isCurrent(g); }
  // The null test matters between engines: engineToken is empty then, and an empty token would
  // otherwise compare equal.
  bool isEngineCurrent(qint64 g, const std::shared_ptr<int> &token) const {
    return isCurrent(g) && engineToken == token && token != nullptr;
  }
  // Only while open.
  const CameraMotionDetectionState &state() const { return owner->state(); }
  bool switchedOnWithCamera() const { return open() && state().enabled && state().cameraActive; }
  // Reaching either limit is enough. With a limit of 20 events, the 20th one uses the budget up
  // even if few evidence bytes were stored.
  bool budgetUsedUp() const {
    return sessionEventCount >= config.maximumEventsPerSession() ||
           sessionEvidenceBytes >= config.maximumEvidenceBytesPerSession();
  }
  void resetBudget() {
    sessionEventCount = 0;
    sessionEvidenceBytes = 0;
  }
  void setState(CameraMotionDetectionState next) {
    if (owner) owner->setState(std::move(next));
  }
  // Only while open.
  qint64 nextGeneration() { return owner->nextGeneration(); }
  // The user's switch outranks the camera: while it is off the phase is disabled, whether or not
  // the camera captures.
  CameraMotionPhase phaseForSwitches(bool enabled, bool cameraActive) const {
    if (!enabled) return CameraMotionPhase::disabled;
    return cameraActive ? CameraMotionPhase::starting : CameraMotionPhase::waitingForCamera;
  }
  // Gives a replacement engine only what is left: with a limit of 20 events and 5 already counted
  // it is created for 15. Callers check budgetUsedUp first, otherwise the remainder could be zero
  // or negative.
  MotionDetectionConfig configForRemainingBudget() const {
    if (sessionEventCount == 0 && sessionEvidenceBytes == 0) return config;
    MotionDetectionParameters parameters = config.parameters();
    parameters.maximumEventsPerSession -= sessionEventCount;
    parameters.maximumEvidenceBytesPerSession -= sessionEvidenceBytes;
    return MotionDetectionConfig(std::move(parameters));
  }
};

using Core = std::shared_ptr<CameraMotionCore>;

namespace {

QString budgetMessage() { return QString::fromUtf8(motion_messages::kSessionBudgetReached); }

// Holds the engine by value, so it stays alive until its teardown has finished even when the
// caller has dropped it. Null is accepted and does nothing.
QCoro::Task<> disposeMotionEngineQuietly(std::shared_ptr<MotionDetectionEngine> engine) {
  if (!engine) co_return;
  try {
    auto disposing = engine->dispose();
    co_await std::move(disposing);
  } catch (...) {
    // A failed engine teardown changes nothing for the screen.
  }
}

// Counts the event first, then updates the state, then forwards it. The evidence size must be read
// before the event is moved into the owner's callback. Only the state update depends on the engine
// being current; an open controller forwards events of a replaced engine too.
QCoro::Task<> forwardCommittedEvent(Core core, qint64 g, std::shared_ptr<int> token, MotionDetectionEvent event) {
  if (core->open()) {
    // A stale engine's event was committed all the same: it counts against the session.
    ++core->sessionEventCount;
    core->sessionEvidenceBytes += event.readOnlyEvidenceFrame().size();
  }
  if (core->isEngineCurrent(g, token) && core->switchedOnWithCamera()) {
    // This number is for display and, unlike the session counters, is not cleared by resetBudget.
    const int committed = core->state().committedEventCount + 1;
    if (core->budgetUsedUp()) {
      core->setState(core->state().copyWith(CameraMotionPhase::error, {}, {}, committed, budgetMessage()));
    } else {
      core->setState(core->state().copyWith(CameraMotionPhase::active, {}, {}, committed, {}, true));
    }
  }
  if (!core->open() || !core->onCommittedMotionEvent) co_return;
  try {
    auto forwarding = core->onCommittedMotionEvent(std::move(event));
    co_await std::move(forwarding);
  } catch (...) {
    // The station's handling of an event does not decide whether it was committed.
  }
}

// The core owns the engine and the engine keeps this callback, so a strong pointer here would form
// a cycle and neither would be freed. If the core is gone the event is acknowledged at once.
MotionDetectionEngine::OnEvent motionEventCallback(const Core &core, qint64 g, const std::shared_ptr<int> &token) {
  std::weak_ptr<CameraMotionCore> weak = core;
  return [weak, g, token](MotionDetectionEvent event) -> QCoro::Task<> {
    auto locked = weak.lock();
    if (!locked) return []() -> QCoro::Task<> { co_return; }();
    return forwardCommittedEvent(std::move(locked), g, token, std::move(event));
  };
}

MotionDetectionEngine::OnActivity motionActivityCallback(const Core &core, quint64 g,
                                                         const std::shared_ptr<int> &token) {
  std::weak_ptr<CameraMotionCore> weak = core;
  return [weak, g, token](QDateTime at) -> QCoro::Task<> {
    auto locked = weak.lock();
    if (locked && locked->isEngineCurrent(g, token) && locked->switchedOnWithCamera() &&
        locked->onConfirmedMotionActivity) {
      return locked->onConfirmedMotionActivity(std::move(at));
    }
    return []() -> QCoro::Task<> { co_return; }();
  };
}

// Changes only the phase and the message; the engine stays in place and goes on sampling unless it
// paused itself. Its healthy callback can later bring the phase back to active.
MotionDetectionEngine::OnError motionErrorCallback(const Core &core, qint64 g, const std::shared_ptr<int> &token) {
  std::weak_ptr<CameraMotionCore> weak = core;
  return [weak, g, token](const MotionDetectionException &error) {
    auto locked = weak.lock();
    if (locked && locked->isEngineCurrent(g, token) && locked->switchedOnWithCamera()) {
      locked->setState(locked->state().copyWith(CameraMotionPhase::error, {}, {}, {}, error.userMessage()));
    }
  };
}

// The budget test keeps the budget message on screen: a good sample does not make a used-up
// session active again.
std::function<void()> motionHealthyCallback(const Core &core, qint64 g, const std::shared_ptr<int> &token) {
  std::weak_ptr<CameraMotionCore> weak = core;
  return [weak, g, token] {
    auto locked = weak.lock();
    if (locked && locked->isEngineCurrent(g, token) && locked->switchedOnWithCamera() && !locked->budgetUsedUp()) {
      locked->setState(locked->state().copyWith(CameraMotionPhase::active, {}, {}, {}, {}, true));
    }
  };
}

// Runs as a queue step. Since the switches, the configuration or the controller itself can change
// during a wait, the generation is tested again after each one before the state is touched.
QCoro::Task<> applyDesiredMotionState(Core core, qint64 g) {
  if (!core->isCurrent(g)) co_return;
  // Engine and token leave the core before the wait, so a callback that the old engine sends
  // during its teardown already fails isEngineCurrent.
  std::shared_ptr<MotionDetectionEngine> previous = std::move(core->engine);
  core->engineToken.reset();
  auto disposingPrevious = disposeMotionEngineQuietly(std::move(previous));
  co_await std::move(disposingPrevious);
  // Switching on and starting the camera in quick succession queues two steps; the first finds its
  // generation outdated and leaves the decision to the second.
  if (!core->isCurrent(g)) co_return;

  if (!core->state().enabled) {
    core->setState(core->state().copyWith(CameraMotionPhase::disabled, {}, {}, {}, {}, true));
    co_return;
  }
  if (!core->state().cameraActive) {
    core->setState(core->state().copyWith(CameraMotionPhase::waitingForCamera, {}, {}, {}, {}, true));
    co_return;
  }
  if (core->budgetUsedUp()) {
    core->setState(core->state().copyWith(CameraMotionPhase::error, {}, {}, {}, budgetMessage()));
    co_return;
  }

  // The address identifies the engine, the stored 0 is not used. The callbacks are built with it
  // before the engine exists.
  auto token = std::make_shared<int>(0);
  std::shared_ptr<MotionDetectionEngine> engine;
  bool failed = false;
  try {
    auto creating = core->createEngine(core->configForRemainingBudget(), motionEventCallback(core, g, token),
                                       motionActivityCallback(core, g, token), motionErrorCallback(core, g, token));
    engine = co_await std::move(creating);
    if (!engine) throw std::runtime_error("no engine");
    engine->setHealthyCallback(motionHealthyCallback(core, g, token));
  } catch (...) {
    failed = true;
  }
  // Outdated while being created: this engine was not yet stored in the core, so it has to be
  // disposed here and is not started.
  if (!failed && !core->isCurrent(g)) {
    auto disposing = disposeMotionEngineQuietly(std::move(engine));
    co_await std::move(disposing);
    co_return;
  }
  if (!failed) {
    // Stored before start() is awaited, so that callbacks arriving during the start are accepted
    // and closing can find the engine.
    core->engine = engine;
    core->engineToken = token;
    try {
      auto starting = engine->start();
      co_await std::move(starting);
    } catch (...) {
      failed = true;
    }
  }
  if (failed) {
    // An engine whose start failed stays in the core here; the next queued step or the close takes
    // it from there and disposes it.
    if (!core->isCurrent(g)) co_return;
    // If creation failed the token was not stored, and there is nothing to clear.
    if (core->engineToken == token) {
      core->engine.reset();
      core->engineToken.reset();
    }
    auto disposing = disposeMotionEngineQuietly(std::move(engine));
    co_await std::move(disposing);
    if (core->isCurrent(g)) {
      core->setState(core->state().copyWith(CameraMotionPhase::error, {}, {}, {},
                                            QString::fromUtf8(CameraMotionDetectionController::kCouldNotStart)));
    }
    co_return;
  }
  // Closing may have taken the engine and cleared the token during a start that outlasted its
  // bound, so the token is checked as well.
  if (core->isEngineCurrent(g, token) && core->switchedOnWithCamera()) {
    core->setState(core->state().copyWith(CameraMotionPhase::active, {}, {}, {}, {}, true));
  }
}

QCoro::Task<> reconcileMotion(Core core) {
  // Taken before the step is queued, which makes steps already waiting outdated at once.
  const qint64 g = core->nextGeneration();
  // A failed step does not block the queue; the controller never fails towards the screen.
  auto applying = core->queue.run([core, g] { return applyDesiredMotionState(core, g); });
  try {
    co_await std::move(applying);
  } catch (...) {
  }
}

// The empty step goes to the end of the queue, so it settles once the steps before it have
// finished. Only then, or after the bound, is the engine taken and disposed; taking it earlier
// could miss one that a running step is about to store.
QCoro::Task<> closeMotionController(Core core) {
  auto marker = SharedOperation<>::start([core] { return core->queue.run([]() -> QCoro::Task<> { co_return; }); });
  auto waitingForQueue = settledWithin(marker, kMotionCloseBound);
  (void)co_await std::move(waitingForQueue);
  std::shared_ptr<MotionDetectionEngine> engine = std::move(core->engine);
  core->engineToken.reset();
  if (!engine) co_return;
  auto disposing = SharedOperation<>::start([engine] { return disposeMotionEngineQuietly(engine); });
  auto waitingForEngine = settledWithin(disposing, kMotionCloseBound);
  (void)co_await std::move(waitingForEngine);
}

// A finished task for calls that have nothing to do, so that the public methods need not be
// coroutines themselves.
QCoro::Task<> motionControllerDone() { co_return; }

}  // namespace
}  // namespace camera_motion_detail

// An empty optional means keep, not clear: passing 3 for the count and nothing for the switches
// changes phase and count and leaves both switches as they were.
CameraMotionDetectionState CameraMotionDetectionState::copyWith(
    CameraMotionPhase nextPhase, std::optional<bool> nextEnabled, std::optional<bool> nextCameraActive,
    std::optional<int> nextCommitted, std::optional<QString> nextError, bool clearError) const {
  CameraMotionDetectionState next = *this;
  next.phase = nextPhase;
  if (nextEnabled) next.enabled = *nextEnabled;
  if (nextCameraActive) next.cameraActive = *nextCameraActive;
  if (nextCommitted) next.committedEventCount = *nextCommitted;
  if (clearError) {
    next.errorMessage.reset();
  } else if (nextError) {
    next.errorMessage = std::move(nextError);
  }
  return next;
}

using camera_motion_detail::CameraMotionCore;

CameraMotionDetectionController::CameraMotionDetectionController(CreateEngine createEngine,
                                                                 OnCommittedMotionEvent onCommittedMotionEvent,
                                                                 OnConfirmedMotionActivity onConfirmedMotionActivity,
                                                                 QObject *parent)
    : CameraFeatureController(parent), core_(std::make_shared<CameraMotionCore>()) {
  core_->createEngine = std::move(createEngine);
  core_->onCommittedMotionEvent = std::move(onCommittedMotionEvent);
  core_->onConfirmedMotionActivity = std::move(onConfirmedMotionActivity);
  core_->owner = this;
}

// The owner is cleared first so that steps still running see a closed controller. The QPointer
// would clear itself only in the QObject destructor, when this class's part is already gone.
CameraMotionDetectionController::~CameraMotionDetectionController() {
  core_->owner = nullptr;
  dispose();
}

// Setting the value it already has changes nothing. A real change in either direction starts a
// fresh session budget, before the new step can read it.
QCoro::Task<> CameraMotionDetectionController::setEnabled(bool enabled) {
  auto core = core_;
  if (isClosed() || state().enabled == enabled) return camera_motion_detail::motionControllerDone();
  core->resetBudget();
  setState(state().copyWith(core->phaseForSwitches(enabled, state().cameraActive), enabled, {}, {}, {}, true));
  return camera_motion_detail::reconcileMotion(core);
}

// Leaves the budget alone, so stopping and restarting the camera does not grant more events.
QCoro::Task<> CameraMotionDetectionController::setCameraActive(bool active) {
  auto core = core_;
  if (isClosed() || state().cameraActive == active) return camera_motion_detail::motionControllerDone();
  setState(state().copyWith(core->phaseForSwitches(state().enabled, active), {}, active, {}, {}, true));
  return camera_motion_detail::reconcileMotion(core);
}

// The configuration is stored even while detection is off and serves the next engine. While it is
// on the running engine is replaced, because an engine keeps the configuration it was built with;
// the counted budget carries over.
QCoro::Task<> CameraMotionDetectionController::applyConfirmedConfig(MotionDetectionConfig config) {
  auto core = core_;
  if (isClosed()) return camera_motion_detail::motionControllerDone();
  core->config = std::move(config);
  if (core->switchedOnWithCamera()) {
    setState(state().copyWith(CameraMotionPhase::starting, {}, {}, {}, {}, true));
  }
  return camera_motion_detail::reconcileMotion(core);
}

QCoro::Task<> CameraMotionDetectionController::retry() {
  auto core = core_;
  if (isClosed() || !core->switchedOnWithCamera()) return camera_motion_detail::motionControllerDone();
  // Only a used-up budget is renewed. A retry after another error keeps the counts, so 5 events
  // already committed still reduce what the new engine may use.
  if (core->budgetUsedUp()) core->resetBudget();
  setState(state().copyWith(CameraMotionPhase::starting, {}, {}, {}, {}, true));
  return camera_motion_detail::reconcileMotion(core);
}

QCoro::Task<> CameraMotionDetectionController::closeFeature() {
  return camera_motion_detail::closeMotionController(core_);
}

}  // namespace qf
