/*
 * Turns the flags for visibility, privacy pause and stop into calls on the station ports. A
 * request raises stationGeneration_ and queues a transition carrying that number; when its turn
 * comes, applyDesiredIntent derives the intent from the flags and hands over to the matching
 * coroutine, which gives up once the number or the intent has moved on. visibleIntent builds the
 * station up step by step and undoes what was overtaken, while the other three cut work off
 * together and carry on past failing cuts. A capture stop is kept as a shared operation, so
 * stopping and disposal wait for the same one. dispose bypasses the queue and runs its own
 * teardown.
 */
#include "media/station/camera_station_intents.h"

#include <QPointer>

#include <utility>
#include <vector>

namespace qf {

namespace {

QCoro::Task<> completedStationStep() { co_return; }

// Starts a step whose failure nobody needs; it runs to its end on its own.
void startIgnoringFailure(QCoro::Task<> task) {
  // The lambda moves the task out of this function's parameter by reference, so start has to call
  // it before returning.
  SharedOperation<>::start([&task]() { return std::move(task); });
}

// Takes its own copy of the operation, which stays in the coroutine frame even if the machine
// replaces or drops its member during the wait.
QCoro::Task<> awaitStationOperation(SharedOperation<> operation) {
  try {
    auto waiting = operation.result();
    co_await std::move(waiting);
  } catch (...) {
    // The caller only waits for the end; the failure belongs to the operation's own caller.
  }
}

// Waits until every given step has ended, ignoring each one's failure; never fails.
QCoro::Task<> settleTeardownBestEffort(std::vector<QCoro::Task<>> steps) {
  // QCoro tasks begin running when they are created, so awaiting them in order does not serialize
  // the steps; it only collects their ends.
  for (auto &step : steps) {
    try {
      co_await std::move(step);
    } catch (...) {
      // Teardown goes on whatever one step reports.
    }
  }
}

// Owns everything it needs through its by-value parameters, so it does not touch the machine. One
// failed close or a failed capture stop clears allClosed, which skips the orderly service close
// but none of the later disposal.
QCoro::Task<> runStationTeardown(std::shared_ptr<CameraStationPorts> ports, std::vector<QCoro::Task<>> closes,
                                 QCoro::Task<> captureStop) {
  bool allClosed = true;
  for (auto &closing : closes) {
    try {
      co_await std::move(closing);
    } catch (...) {
      allClosed = false;
    }
  }
  try {
    co_await std::move(captureStop);
  } catch (...) {
    allClosed = false;
  }
  // The background service keeps its notification while anything it protects may still run.
  if (allClosed) {
    try {
      auto closingService = ports->closeBackgroundService();
      co_await std::move(closingService);
    } catch (...) {
      // Disposal below releases it either way.
    }
  }
  // Reached on both paths, since every await above catches its failure. Capture is disposed before
  // the service that protects it.
  ports->disposeCapture();
  ports->disposeBackgroundService();
}

}  // namespace

CameraStationIntentMachine::CameraStationIntentMachine(std::shared_ptr<CameraStationPorts> ports, bool lifecycleVisible,
                                                       QObject *parent)
    : QObject(parent), ports_(std::move(ports)), lifecycleVisible_(lifecycleVisible) {
  // A null ports pointer is refused here because the rest of the class dereferences ports_ without
  // checking.
  if (!ports_) throw std::invalid_argument("camera station ports are required");
}

CameraStationIntentMachine::~CameraStationIntentMachine() = default;

// Generation 0 matches the initial stationGeneration_. If a lifecycle request raises it to 1
// before this transition gets its turn, the first transition does nothing and the one numbered 1
// does the work.
QCoro::Task<> CameraStationIntentMachine::begin() { return queueStationTransition(0); }

// The order of the tests is the priority: stop beats privacy, and privacy beats visibility. With a
// privacy pause requested and the window hidden the result is privacyPaused, and clearing the
// pause then yields lifecycleSuspended.
CameraStationDesiredIntent CameraStationIntentMachine::desiredIntent() const {
  if (stopRequested_) return CameraStationDesiredIntent::stopped;
  if (privacyPauseRequested_) return CameraStationDesiredIntent::privacyPaused;
  if (lifecycleVisible_) return CameraStationDesiredIntent::visible;
  return CameraStationDesiredIntent::lifecycleSuspended;
}

bool CameraStationIntentMachine::desiredDetectionActive() const {
  return !disposed_ && desiredIntent() == CameraStationDesiredIntent::visible;
}

// Wider than detection: a hidden station may still publish, provided background mode is preferred,
// the service runs and capture is active. A privacy pause or a stop rules it out even then.
bool CameraStationIntentMachine::desiredPublisherActive() const {
  if (disposed_ || stopRequested_ || privacyPauseRequested_) return false;
  if (lifecycleVisible_) return true;
  return backgroundModePreferred_ && ports_->backgroundServiceRunning() &&
         ports_->capturePhase() == CameraCapturePhase::active;
}

bool CameraStationIntentMachine::isDesiredIntentCurrent(qint64 generation, CameraStationDesiredIntent intent) const {
  return !disposed_ && generation == stationGeneration_ && intent == desiredIntent();
}

// Stores the newest operation as the tail. As transitions run in order, the end of the tail means
// the earlier ones have ended too. The QPointer turns a step whose machine is gone into an empty
// one.
QCoro::Task<> CameraStationIntentMachine::queueStationTransition(qint64 generation) {
  QPointer<CameraStationIntentMachine> self(this);
  auto queued = transitions_.run(
      [self, generation]() { return self ? self->applyDesiredIntent(generation) : completedStationStep(); });
  auto operation = SharedOperation<>::start([&queued]() { return std::move(queued); });
  transitionTail_ = operation;
  return operation.result();
}

// Waits for the tail as it stands at the call; transitions queued afterwards are not included.
QCoro::Task<> CameraStationIntentMachine::transitionTail() const {
  if (!transitionTail_) return completedStationStep();
  return awaitStationOperation(*transitionTail_);
}

QCoro::Task<> CameraStationIntentMachine::applyDesiredIntent(qint64 generation) {
  // The intent is read when the transition runs, not when it was queued. If generations 1 and 2
  // are both waiting, 1 fails the check below and returns, and 2 acts on the latest flags.
  const CameraStationDesiredIntent intent = desiredIntent();
  if (!isDesiredIntentCurrent(generation, intent)) return completedStationStep();
  switch (intent) {
    case CameraStationDesiredIntent::visible: return visibleIntent(generation);
    case CameraStationDesiredIntent::lifecycleSuspended: return lifecycleSuspendedIntent(generation);
    case CameraStationDesiredIntent::privacyPaused: return privacyPausedIntent(generation);
    case CameraStationDesiredIntent::stopped: return stoppedIntent(generation);
  }
  return completedStationStep();
}

void CameraStationIntentMachine::startDeactivatingDetection() {
  startIgnoringFailure(ports_->deactivateDetectionWork());
}

bool cameraStationResumed(Qt::ApplicationState state) {
  return state == Qt::ApplicationActive || state == Qt::ApplicationInactive;
}

void CameraStationIntentMachine::handleApplicationState(Qt::ApplicationState state) {
  if (cameraStationResumed(state)) {
    requestLifecycleTransition(ports_->contentAccessAllowed());
  } else {
    requestLifecycleTransition(false);
  }
}

// An unchanged value is not filtered out: going from active to inactive still takes a new
// generation and queues another transition. The cut-offs come first because a running transition
// may be parked on an await and the queued one has to wait for it.
void CameraStationIntentMachine::requestLifecycleTransition(bool visible) {
  if (disposed_ || stopRequested_) return;
  lifecycleVisible_ = visible;
  if (!visible) {
    ports_->cancelMotionSettingsEditing();
    ports_->setRemoteCameraControlsAllowed(false);
    startDeactivatingDetection();
    // With a running background service capture is left alone here, and lifecycleSuspendedIntent
    // makes the same test again in its turn.
    const bool protectedInBackground = backgroundModePreferred_ && ports_->backgroundServiceRunning();
    if (!protectedInBackground) startIgnoringFailure(ports_->pauseCaptureForLifecycle());
  }
  // Raised before queueing, so a transition still in progress sees itself overtaken at its next
  // check.
  ++stationGeneration_;
  // Nobody awaits a lifecycle transition; its failure stays inside the chain.
  startIgnoringFailure(queueStationTransition(stationGeneration_));
}

// Pausing cuts off at once and also drops the background preference. Clearing the pause does not
// restore that preference; it only changes the flag and lets the queued transition resume capture.
QCoro::Task<> CameraStationIntentMachine::togglePrivacy(bool paused) {
  if (disposed_ || stopRequested_) return completedStationStep();
  privacyPauseRequested_ = paused;
  if (paused) {
    ports_->cancelMotionSettingsEditing();
    ports_->setRemoteCameraControlsAllowed(false);
    setBackgroundPreference(false);
    startDeactivatingDetection();
    startIgnoringFailure(ports_->setCapturePrivacyPaused(true));
  }
  ++stationGeneration_;
  return queueStationTransition(stationGeneration_);
}

// Only acts on a visible station whose capture is in error. It calls no capture port itself: the
// new generation sends visibleIntent through again, and that picks retryCapture if the phase is
// still error.
QCoro::Task<> CameraStationIntentMachine::retryCamera() {
  if (disposed_ || stopRequested_ || privacyPauseRequested_ || !lifecycleVisible_ ||
      ports_->capturePhase() != CameraCapturePhase::error) {
    return completedStationStep();
  }
  ++stationGeneration_;
  return queueStationTransition(stationGeneration_);
}

// Records the stop but queues nothing, so the caller has to run stoppedIntent with the returned
// generation. The first reason wins, because a second call returns before touching stopReason_.
std::optional<qint64> CameraStationIntentMachine::recordStoppedIntent(const QString &reason) {
  if (disposed_ || stopRequested_) return std::nullopt;
  stopRequested_ = true;
  stopReason_ = reason;
  ports_->setRemoteCameraControlsAllowed(false);
  setBackgroundPreference(false);
  startDeactivatingDetection();
  auto stopping = ports_->stopCapture();
  // Kept so that stoppedIntent and dispose wait for this stop instead of asking for another.
  captureStopOperation_ = SharedOperation<>::start([&stopping]() { return std::move(stopping); });
  return ++stationGeneration_;
}

QCoro::Task<> CameraStationIntentMachine::stopCameraMode(const QString &reason) {
  const std::optional<qint64> generation = recordStoppedIntent(reason);
  if (!generation) return transitionTail();
  return queueStationTransition(*generation);
}

void CameraStationIntentMachine::setBackgroundPreference(bool preferred) {
  // An unchanged preference sends no notification, which lets several paths clear it repeatedly.
  // After disposal the port is no longer told.
  if (disposed_ || backgroundModePreferred_ == preferred) return;
  backgroundModePreferred_ = preferred;
  ports_->backgroundPreferenceChanged(preferred);
}

void CameraStationIntentMachine::setBackgroundModeOperation(std::optional<SharedOperation<>> operation) {
  backgroundModeOperation_ = std::move(operation);
}

// Prefers the stop already under way; otherwise asks for one unless capture is already stopped.
QCoro::Task<> CameraStationIntentMachine::stopCaptureIfNeeded() {
  if (captureStopOperation_) return captureStopOperation_->result();
  if (ports_->capturePhase() != CameraCapturePhase::stopped) return ports_->stopCapture();
  return completedStationStep();
}

// Brings the station up in dependent steps and checks after each await whether it is still
// current. Failures are not caught here, so a failing step ends the transition and reaches whoever
// awaits it.
QCoro::Task<> CameraStationIntentMachine::visibleIntent(qint64 generation) {
  QPointer<CameraStationIntentMachine> self(this);
  // A copy keeps the ports alive across awaits, even if the machine is destroyed meanwhile; self
  // has to be tested before any member is used.
  auto ports = ports_;
  auto current = [&]() {
    return self && self->isDesiredIntentCurrent(generation, CameraStationDesiredIntent::visible);
  };
  if (!current()) co_return;
  // Capture resumes only after the Space viewers of the last loss of eligibility have been let go.
  auto releasing = ports->pendingDurablePeerRelease();
  co_await std::move(releasing);
  if (!current()) co_return;
  // The status is refreshed before it is trusted. If background mode is preferred but the service
  // is not running, the whole station stops rather than carrying on unprotected.
  if (backgroundModePreferred_) {
    auto refreshing = ports->refreshBackgroundStatus();
    co_await std::move(refreshing);
    if (!current()) co_return;
    if (!ports->backgroundServiceRunning()) {
      const std::optional<qint64> stopGeneration = recordStoppedIntent(station_reason::kBackgroundProtectionLost);
      // The stop runs inside this transition: a queued one would wait behind it.
      if (stopGeneration) {
        auto stopping = stoppedIntent(*stopGeneration);
        co_await std::move(stopping);
      }
      co_return;
    }
  }
  auto unpausing = ports->setCapturePrivacyPaused(false);
  co_await std::move(unpausing);
  if (!current()) co_return;
  auto resuming = ports->resumeCaptureAfterLifecycle();
  co_await std::move(resuming);
  if (!current()) co_return;
  // Error leads to a retry and idle to a first start. Any other phase skips both and is judged by
  // the active test below.
  const CameraCapturePhase phase = ports->capturePhase();
  if (phase == CameraCapturePhase::error || phase == CameraCapturePhase::idle) {
    auto starting = phase == CameraCapturePhase::error ? ports->retryCapture() : ports->startCapture();
    co_await std::move(starting);
    if (!current()) co_return;
  }
  // Still starting, paused or failed again: the preview shows it and a later transition continues.
  if (ports->capturePhase() != CameraCapturePhase::active) co_return;
  ports->requestDisplayWakeLock(true);
  auto activating = ports->activateDetectionWork();
  // No early return follows this await: if the transition was overtaken, the checks at the end
  // still have to switch detection off.
  co_await std::move(activating);
  if (current() && ports->hasPairedCredential()) {
    auto publishing = ports->startPublisher();
    co_await std::move(publishing);
    // Being overtaken is not enough to stop the publisher. If the window was hidden while a
    // running background service protects active capture, the publisher is still wanted and stays,
    // while detection is switched off below.
    if (!current() && self && !self->disposed_ && !self->desiredPublisherActive()) {
      auto superseded = ports->stopPublisher(station_reason::kIntentSuperseded);
      co_await std::move(superseded);
    }
  }
  if (!current() && self && !self->disposed_ && !self->desiredDetectionActive()) {
    auto deactivating = ports->deactivateDetectionWork();
    co_await std::move(deactivating);
  }
}

QCoro::Task<> CameraStationIntentMachine::lifecycleSuspendedIntent(qint64 generation) {
  QPointer<CameraStationIntentMachine> self(this);
  auto ports = ports_;
  auto current = [&]() {
    return self && self->isDesiredIntentCurrent(generation, CameraStationDesiredIntent::lifecycleSuspended);
  };
  if (!current()) co_return;
  ports->setRemoteCameraControlsAllowed(false);
  ports->requestDisplayWakeLock(false);
  // The switch may change both the preference and the service state, so its end is awaited before
  // the two are read below.
  if (backgroundModeOperation_) {
    auto switching = awaitStationOperation(*backgroundModeOperation_);
    co_await std::move(switching);
    if (!current()) co_return;
  }
  if (backgroundModePreferred_ && ports->backgroundServiceRunning() &&
      ports->capturePhase() == CameraCapturePhase::active) {
    // Capture and the paired publisher keep running behind the service's notification.
    auto deactivating = ports->deactivateDetectionWork();
    co_await std::move(deactivating);
    co_return;
  }
  std::vector<QCoro::Task<>> cutting;
  // All three cuts are requested before the first is awaited, so a slow publisher stop does not
  // delay the capture pause.
  cutting.push_back(ports->deactivateDetectionWork());
  cutting.push_back(ports->stopPublisher(station_reason::kLifecycleSuspended));
  cutting.push_back(ports->pauseCaptureForLifecycle());
  auto settling = settleTeardownBestEffort(std::move(cutting));
  co_await std::move(settling);
  if (!current()) co_return;
  // A lifecycle pause replaces a privacy pause.
  std::vector<QCoro::Task<>> unpausing;
  unpausing.push_back(ports->setCapturePrivacyPaused(false));
  auto settlingPrivacy = settleTeardownBestEffort(std::move(unpausing));
  co_await std::move(settlingPrivacy);
  if (!current()) co_return;
  // The service goes last, once the pauses have settled, and only if no newer transition has taken
  // over.
  auto stoppingService = ports->stopBackgroundService();
  co_await std::move(stoppingService);
}

QCoro::Task<> CameraStationIntentMachine::privacyPausedIntent(qint64 generation) {
  QPointer<CameraStationIntentMachine> self(this);
  auto ports = ports_;
  auto current = [&]() {
    return self && self->isDesiredIntentCurrent(generation, CameraStationDesiredIntent::privacyPaused);
  };
  if (!current()) co_return;
  ports->setRemoteCameraControlsAllowed(false);
  setBackgroundPreference(false);
  ports->requestDisplayWakeLock(false);
  std::vector<QCoro::Task<>> cutting;
  cutting.push_back(ports->deactivateDetectionWork());
  cutting.push_back(ports->stopPublisher(station_reason::kPrivacyShutterClosed));
  cutting.push_back(ports->setCapturePrivacyPaused(true));
  auto settling = settleTeardownBestEffort(std::move(cutting));
  co_await std::move(settling);
  if (!current()) co_return;
  // The capture controller's privacy pause persists across lifecycle changes.
  std::vector<QCoro::Task<>> lifecycle;
  // Keeps the lifecycle side of capture in step with the window while the privacy pause holds:
  // visible resumes it, hidden pauses it. Reading the member is possible because the check above
  // proved self alive.
  lifecycle.push_back(lifecycleVisible_ ? ports->resumeCaptureAfterLifecycle() : ports->pauseCaptureForLifecycle());
  auto settlingLifecycle = settleTeardownBestEffort(std::move(lifecycle));
  co_await std::move(settlingLifecycle);
  if (!current()) co_return;
  auto stoppingService = ports->stopBackgroundService();
  co_await std::move(stoppingService);
}

QCoro::Task<> CameraStationIntentMachine::stoppedIntent(qint64 generation) {
  QPointer<CameraStationIntentMachine> self(this);
  auto ports = ports_;
  auto current = [&]() {
    return self && self->isDesiredIntentCurrent(generation, CameraStationDesiredIntent::stopped);
  };
  if (!current()) co_return;
  ports->setRemoteCameraControlsAllowed(false);
  setBackgroundPreference(false);
  ports->requestDisplayWakeLock(false);
  // recordStoppedIntent normally has the stop running already; this one is requested only when
  // none is stored.
  if (!captureStopOperation_) {
    auto stopping = ports->stopCapture();
    captureStopOperation_ = SharedOperation<>::start([&stopping]() { return std::move(stopping); });
  }
  std::vector<QCoro::Task<>> ending;
  ending.push_back(ports->deactivateDetectionWork());
  ending.push_back(ports->stopPublisher(stopReason_));
  ending.push_back(captureStopOperation_->result());
  auto settling = settleTeardownBestEffort(std::move(ending));
  co_await std::move(settling);
  if (!current()) co_return;
  auto stoppingService = ports->stopBackgroundService();
  co_await std::move(stoppingService);
}

QCoro::Task<> CameraStationIntentMachine::dispose() {
  if (teardown_) return awaitStationOperation(*teardown_);
  // These flags come first: from here on the transitions' checks fail, new requests return early
  // and the background preference is frozen.
  disposed_ = true;
  stopRequested_ = true;
  ++stationGeneration_;
  // Queued publisher work is made stale before the held publisher is released, so a waiting start
  // cannot put a new one in its place.
  ports_->invalidatePublisherOperations();
  ports_->requestDisplayWakeLock(false);
  ports_->unregisterLifecycleObserver();
  ports_->releaseCurrentPublisher(station_reason::kCameraScreenDisposed);
  ports_->detachControllerListeners();
  // The closes are started before the controllers are disposed, and their tasks are handed to the
  // teardown to be awaited.
  std::vector<QCoro::Task<>> closes = ports_->closeDetectionControllers();
  ports_->disposeDetectionControllers();
  auto captureStop = stopCaptureIfNeeded();
  auto ports = ports_;
  // The lambda moves the locals into runStationTeardown's parameters, so the teardown owns them
  // after this function returns. Callers get a wait that hides failures, and later calls wait for
  // the same operation.
  teardown_ = SharedOperation<>::start(
      [&]() { return runStationTeardown(std::move(ports), std::move(closes), std::move(captureStop)); });
  return awaitStationOperation(*teardown_);
}

}  // namespace qf
