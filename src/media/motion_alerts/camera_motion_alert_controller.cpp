/*
 * Committed events enter a bounded queue that a single drain coroutine publishes one by one, while
 * a separate recovery pass asks the outbox to deliver what is still stored. Switching off,
 * initialising, closing or losing authorisation raises generation_, which makes work begun earlier
 * stale once its await returns. Coroutines hold a QPointer to the controller and test it after
 * awaiting, before touching members. The draining_, recovering_ and revoking_ flags, together with
 * operationEnded(), let close() wait for running work.
 */
#include "media/motion_alerts/camera_motion_alert_controller.h"

#include "core/async/shared_operation.h"

#include <QCoroSignal>

#include <algorithm>

namespace qf {

CameraMotionAlertController::CameraMotionAlertController(CameraMotionAlertOperations operations, QObject *parent)
    : QObject(parent), ops_(std::move(operations)) {
  recoveryTimer_.setSingleShot(true);
  connect(&recoveryTimer_, &QTimer::timeout, this, [this] { runRecovery(); });
}

namespace {

// Holds its own copy of the operation: the controller that started it may be gone.
QCoro::Task<> revokeQuietly(std::function<QCoro::Task<>()> revoke) {
  try {
    auto revoking = revoke();
    co_await std::move(revoking);
  } catch (...) {
  }
}

}  // namespace

CameraMotionAlertController::~CameraMotionAlertController() {
  // After close() the bound alerts have been reported and the revoke begun, so nothing is left to
  // do.
  if (closed_) return;
  closed_ = true;
  ++generation_;
  failAllBoundPending();
  queue_.clear();
  recoveryTimer_.stop();
  // A controller that goes without close() still takes its unsent alerts out of private storage;
  // nothing waits for that.
  if (ops_.revokePending) {
    // Copied because ops_ goes away with the controller while the revoke may still be running.
    std::function<QCoro::Task<>()> revoke = ops_.revokePending;
    SharedOperation<>::start([&revoke] { return revokeQuietly(std::move(revoke)); });
  }
}

void CameraMotionAlertController::setState(CameraMotionAlertState state) {
  if (closed_ || state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

void CameraMotionAlertController::setEncryptedClipSharingCallbacks(FailedCallback failed, PublishedCallback published) {
  if (closed_) return;
  failed_ = std::move(failed);
  published_ = std::move(published);
}

void CameraMotionAlertController::notifyFailed(Pending &alert) {
  if (!alert.binding || alert.settled) return;
  // Set before the callback runs, and even when there is none, so an alert can't get a second
  // outcome, not even from a call made inside the callback.
  alert.settled = true;
  if (!failed_) return;
  try {
    failed_(*alert.binding);
  } catch (...) {
  }
}

void CameraMotionAlertController::notifyPublished(Pending &alert,
                                                  const ControlPlaneMotionAlertPublication &publication) {
  // The first outcome stands: an alert failed by a switch-off during its publish is not reported
  // published when that publish succeeds later.
  if (!alert.binding || alert.settled) return;
  alert.settled = true;
  if (!published_) return;
  try {
    published_(*alert.binding, publication);
  } catch (...) {
  }
}

// Covers the alert in flight as well as the waiting ones. It only reports; callers empty the queue
// themselves.
void CameraMotionAlertController::failAllBoundPending() {
  if (inFlight_) notifyFailed(*inFlight_);
  for (const auto &alert : queue_) notifyFailed(*alert);
}

bool CameraMotionAlertController::isAuthorizationFailure(std::exception_ptr failure) const {
  if (!ops_.isAuthorizationFailure) return false;
  try {
    return ops_.isAuthorizationFailure(failure);
  } catch (...) {
    return false;
  }
}

QCoro::Task<> CameraMotionAlertController::initialize() {
  if (closed_) co_return;
  // Makes an earlier check that is still awaiting stale, so its late answer can't overwrite this
  // one. publishedCount is the one counter kept through the reset.
  const quint64 generation = ++generation_;
  failAllBoundPending();
  queue_.clear();
  CameraMotionAlertState checking = state_;
  checking.phase = CameraMotionAlertPhase::checkingEnrollment;
  checking.available = false;
  checking.enabled = false;
  checking.pendingCount = 0;
  checking.failedCount = 0;
  checking.droppedCount = 0;
  checking.errorMessage.reset();
  setState(checking);
  QPointer<CameraMotionAlertController> self(this);
  // Stays empty when the check threw, which leads to the error phase; false means a completed
  // check that found no enrollment.
  std::optional<bool> available;
  try {
    auto checkingTask = ops_.hasActiveEnrollment();
    available = co_await std::move(checkingTask);
  } catch (...) {
  }
  if (!self || closed_ || generation != generation_) co_return;
  CameraMotionAlertState next = state_;
  next.enabled = false;
  next.pendingCount = 0;
  if (available) {
    next.phase = *available ? CameraMotionAlertPhase::disabled : CameraMotionAlertPhase::unavailable;
    next.available = *available;
    next.errorMessage.reset();
  } else {
    next.phase = CameraMotionAlertPhase::error;
    next.available = false;
    next.errorMessage = QString::fromLatin1(kCameraMotionAlertCheckFailedMessage);
  }
  setState(next);
}

QCoro::Task<> CameraMotionAlertController::setEnabled(bool enabled) {
  if (closed_ || enabled == state_.enabled) co_return;
  if (enabled) {
    if (!state_.available) co_return;
    CameraMotionAlertState next = state_;
    next.phase = CameraMotionAlertPhase::ready;
    next.enabled = true;
    next.failedCount = 0;
    next.droppedCount = 0;
    next.errorMessage.reset();
    setState(next);
    // Must follow setState, since requestRecovery ignores requests while alerts are off. Going at
    // once delivers alerts left waiting in the outbox without the 5 s delay.
    requestRecovery(true);
    co_return;
  }
  // A publish in flight can't be called back, but with the new generation its result no longer
  // counts as published.
  const quint64 generation = ++generation_;
  failAllBoundPending();
  queue_.clear();
  recoveryTimer_.stop();
  recoveryRequested_ = recoveryImmediate_ = false;
  CameraMotionAlertState next = state_;
  next.phase = state_.available ? CameraMotionAlertPhase::disabled : CameraMotionAlertPhase::unavailable;
  next.enabled = false;
  next.pendingCount = 0;
  next.errorMessage.reset();
  setState(next);
  QPointer<CameraMotionAlertController> self(this);
  bool failed = false;
  try {
    auto revoking = runRevoke();
    co_await std::move(revoking);
  } catch (...) {
    failed = true;
  }
  // The failure is shown only if nothing newer has happened; alerts switched on again during the
  // revoke keep their ready state.
  if (failed && self && !closed_ && generation == generation_ && !state_.enabled) {
    CameraMotionAlertState failure = state_;
    failure.phase = CameraMotionAlertPhase::error;
    failure.errorMessage = QString::fromLatin1(kCameraMotionAlertRevokeFailedMessage);
    setState(failure);
  }
}

QCoro::Task<> CameraMotionAlertController::runRevoke() {
  if (!ops_.revokePending) co_return;
  QPointer<CameraMotionAlertController> self(this);
  revoking_ = true;
  std::exception_ptr failure;
  try {
    auto revoking = ops_.revokePending();
    co_await std::move(revoking);
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after failure too, before the rethrow, because close() would otherwise wait forever on
  // revoking_.
  if (self) {
    revoking_ = false;
    emit operationEnded();
  }
  if (failure) std::rethrow_exception(failure);
}

void CameraMotionAlertController::handleCommittedMotionEvent(const MotionDetectionEvent &event,
                                                             std::optional<CameraMotionAlertBinding> binding) {
  if (closed_ || !state_.available || !state_.enabled) return;
  CameraMotionAlertState next = state_;
  // The capacity covers waiting alerts only, so with one in flight up to 9 are held. A ninth
  // waiting alert pushes out the first, and pendingCount stays 8.
  if (static_cast<int>(queue_.size()) >= kQueueCapacity) {
    // The oldest waiting alert is never sent: counted and its clip told, but a drop by design is no
    // failure of sending.
    notifyFailed(*queue_.front());
    queue_.pop_front();
    next.droppedCount += 1;
  }
  auto alert = std::make_shared<Pending>();
  alert->occurredAt = event.occurredAt().toUTC();
  alert->binding = std::move(binding);
  queue_.push_back(std::move(alert));
  next.phase = CameraMotionAlertPhase::publishing;
  next.pendingCount = static_cast<int>(queue_.size());
  setState(next);
  startDrain();
}

void CameraMotionAlertController::startDrain() {
  if (draining_ || closed_ || !state_.enabled) return;
  drainGuarded(generation_);
}

QCoro::Task<> CameraMotionAlertController::drainGuarded(quint64 generation) {
  QPointer<CameraMotionAlertController> self(this);
  // Set before the first await, so an event arriving during a publish joins the queue without
  // starting a second drain.
  draining_ = true;
  try {
    auto draining = drain(generation);
    co_await std::move(draining);
  } catch (...) {
  }
  if (!self) co_return;
  draining_ = false;
  emit operationEnded();
  // Alerts queued after a quick off and on belong to a newer generation than the drain that just
  // ended, and startDrain refused them while it ran. This restart picks them up.
  if (!closed_ && state_.enabled && !queue_.empty()) startDrain();
}

QCoro::Task<> CameraMotionAlertController::drain(quint64 generation) {
  QPointer<CameraMotionAlertController> self(this);
  while (current(generation) && !queue_.empty()) {
    inFlight_ = queue_.front();
    queue_.pop_front();
    CameraMotionAlertState sending = state_;
    sending.phase = CameraMotionAlertPhase::publishing;
    sending.pendingCount = static_cast<int>(queue_.size());
    setState(sending);
    // A reference of its own keeps the alert alive through the await, even if the controller is
    // destroyed meanwhile.
    const std::shared_ptr<Pending> alert = inFlight_;
    std::optional<ControlPlaneMotionAlertPublication> publication;
    std::exception_ptr failure;
    try {
      if (alert->binding) {
        auto publishing = ops_.publishBound(alert->occurredAt, alert->binding->eventKeyDigestSha256);
        publication = co_await std::move(publishing);
      } else {
        auto publishing = ops_.publish(alert->occurredAt);
        publication = co_await std::move(publishing);
      }
      // A publication for another moment is treated as a failed send. Times are compared in whole
      // milliseconds since the epoch.
      if (publication->occurredAtEpochMs() != alert->occurredAt.toMSecsSinceEpoch()) {
        publication.reset();
        throw std::runtime_error("motion alert occurrence mismatch");
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    // Sent, but alerts were switched off or reset during the await: a bound alert counts as failed
    // and the state is left alone.
    if (publication && !current(generation)) {
      notifyFailed(*alert);
      inFlight_.reset();
      requestRecovery(false);
      co_return;
    }
    if (publication) {
      notifyPublished(*alert, *publication);
      CameraMotionAlertState next = state_;
      next.publishedCount += 1;
      next.pendingCount = static_cast<int>(queue_.size());
      // A later success doesn't hide an earlier loss. With three alerts of which the first fails,
      // the drain ends in the error phase with publishedCount up by 2, until alerts are switched
      // on anew or initialised.
      const bool lost = next.failedCount > 0;
      next.phase = !queue_.empty() ? CameraMotionAlertPhase::publishing
                   : lost          ? CameraMotionAlertPhase::error
                                   : CameraMotionAlertPhase::ready;
      if (!lost) next.errorMessage.reset();
      setState(next);
      inFlight_.reset();
      requestRecovery(false);
      continue;
    }
    notifyFailed(*alert);
    inFlight_.reset();
    if (!current(generation)) {
      requestRecovery(false);
      co_return;
    }
    CameraMotionAlertState next = state_;
    next.phase = CameraMotionAlertPhase::error;
    next.failedCount += 1;
    next.errorMessage = QString::fromLatin1(kCameraMotionAlertSendFailedMessage);
    // Retrying is pointless without authorisation, so the rest of the queue is failed and alerts
    // go off. No recovery is requested, and only initialize() can make the feature available
    // again.
    if (isAuthorizationFailure(failure)) {
      ++generation_;
      failAllBoundPending();
      queue_.clear();
      next.available = false;
      next.enabled = false;
      next.pendingCount = 0;
      setState(next);
      co_return;
    }
    next.pendingCount = static_cast<int>(queue_.size());
    setState(next);
    requestRecovery(false);
  }
}

void CameraMotionAlertController::requestRecovery(bool immediate) {
  if (closed_ || !state_.enabled) return;
  // Requests during a pass are merged into one follow-up, which is immediate if at least one of
  // them was.
  if (recovering_) {
    recoveryRequested_ = true;
    recoveryImmediate_ = recoveryImmediate_ || immediate;
    return;
  }
  if (immediate) {
    recoveryTimer_.stop();
    runRecovery();
  } else if (!recoveryTimer_.isActive()) {
    recoveryTimer_.start(recoveryDelay_);
  }
}

QCoro::Task<> CameraMotionAlertController::runRecovery() {
  if (closed_ || !state_.enabled || recovering_ || !ops_.recoverPending) co_return;
  QPointer<CameraMotionAlertController> self(this);
  recovering_ = true;
  recoveryRequested_ = recoveryImmediate_ = false;
  bool waiting = true;
  try {
    auto recovering = ops_.recoverPending();
    waiting = co_await std::move(recovering);
  } catch (...) {
    // A failed pass says nothing about the outbox, so it is treated as still holding alerts and
    // backs off likewise.
    waiting = true;
  }
  if (!self) co_return;
  recovering_ = false;
  emit operationEnded();
  if (closed_ || !state_.enabled) co_return;
  // A request made during the pass outweighs its result, and the delay stays as it was.
  if (recoveryRequested_) {
    const bool immediate = recoveryImmediate_;
    recoveryRequested_ = recoveryImmediate_ = false;
    requestRecovery(immediate);
  } else if (waiting) {
    requestRecovery(false);
    // Doubled after the timer is armed, so the new value serves the next wait: 5, 10, 20, 40, then
    // 60 s.
    recoveryDelay_ = std::min(recoveryDelay_ * 2, kMaxRecoveryDelay);
  } else {
    recoveryDelay_ = kInitialRecoveryDelay;
  }
}

QCoro::Task<> CameraMotionAlertController::close() {
  if (closed_) co_return;
  QPointer<CameraMotionAlertController> self(this);
  ++generation_;
  failAllBoundPending();
  queue_.clear();
  recoveryTimer_.stop();
  recoveryRequested_ = recoveryImmediate_ = false;
  // Unsent alerts leave private storage; a failure here is not shown any more.
  try {
    auto revoking = runRevoke();
    closed_ = true;
    co_await std::move(revoking);
  } catch (...) {
  }
  closed_ = true;
  // Checked in a loop because each signal announces the end of one operation while others may
  // still be running.
  while (self && (draining_ || recovering_ || revoking_)) {
    co_await qCoro(this, &CameraMotionAlertController::operationEnded);
  }
  if (!self) co_return;
  // Dropped once the last operation has ended, which also frees whatever the callbacks captured.
  failed_ = nullptr;
  published_ = nullptr;
}

}  // namespace qf
