/*
 * Drives the platform's picture-in-picture window through an asynchronous port and folds replies,
 * events and time-outs into one state. initialize reads the status and subscribes to events; enter
 * asks for the window, and then an active event or a timed status check settles whether it opened.
 * reconcile and close read the status again to bring the state in line with the platform. Callers
 * that overlap share one SharedOperation per kind of request. Work that resumes after a wait
 * compares generation counters, so an answer overtaken by an event, a close or disposal is
 * dropped.
 */
#include "presentation/live_view/picture_in_picture_controller.h"

#include <QTimer>

#include <QCoroTimer>

#include <algorithm>

namespace qf {
namespace {

using Failure = LiveViewPictureInPictureFailure;
using NativeStatus = LiveViewPictureInPictureNativeStatus;

// Parameters, not captures: the port and the callback live in the coroutine's frame while it runs.
QCoro::Task<NativeStatus> portStatus(std::shared_ptr<LiveViewPictureInPictureNativePort> port) {
  auto asking = port->status();
  co_return co_await std::move(asking);
}

QCoro::Task<bool> portEnter(std::shared_ptr<LiveViewPictureInPictureNativePort> port, int width, int height) {
  auto asking = port->enter(width, height);
  co_return co_await std::move(asking);
}

QCoro::Task<bool> portClose(std::shared_ptr<LiveViewPictureInPictureNativePort> port) {
  auto asking = port->requestClose();
  co_return co_await std::move(asking);
}

QCoro::Task<> runCallback(LiveViewPictureInPictureController::BeforeNativeEntry callback) {
  auto running = callback();
  co_await std::move(running);
}

// The operation's value within `bound`; a time-out counts as a transport failure and leaves the
// operation running.
template <typename T>
QCoro::Task<T> within(SharedOperation<T> operation, std::chrono::milliseconds bound) {
  auto waiting = settledWithin(operation, bound);
  // settledWithin yields true when the time ran out. Otherwise the operation has settled, and
  // awaiting its result gives the value or rethrows its exception.
  if (co_await std::move(waiting)) throw LiveViewPictureInPictureException(Failure::transport);
  auto result = operation.result();
  co_return co_await std::move(result);
}

QCoro::Task<NativeStatus> boundedStatus(std::shared_ptr<LiveViewPictureInPictureNativePort> port,
                                        std::chrono::milliseconds bound) {
  // The read is a shared operation so that it can outlast the wait, and the captured port stays
  // alive until the reply comes.
  auto operation = SharedOperation<NativeStatus>::start([port] { return portStatus(port); });
  auto waiting = within(operation, bound);
  co_return co_await std::move(waiting);
}

Failure failureOf(std::exception_ptr error) {
  // Exceptions of other types count as transport failures. The pointer must hold an exception,
  // because rethrowing an empty one is undefined behaviour.
  try {
    std::rethrow_exception(error);
  } catch (const LiveViewPictureInPictureException &failure) {
    return failure.failure();
  } catch (...) {
    return Failure::transport;
  }
}

}  // namespace

LiveViewPictureInPictureController::LiveViewPictureInPictureController(QObject *parent)
    : LiveViewPictureInPictureController(createProductionPictureInPicturePort(), Limits{}, parent) {}

LiveViewPictureInPictureController::LiveViewPictureInPictureController(
    std::shared_ptr<LiveViewPictureInPictureNativePort> port, Limits limits, QObject *parent)
    : QObject(parent), port_(std::move(port)), limits_(limits), confirmationTimer_(new QTimer(this)) {
  if (!port_) throw std::invalid_argument("A picture-in-picture controller needs a port");
  confirmationTimer_->setSingleShot(true);
  connect(confirmationTimer_, &QTimer::timeout, this, [this] {
    // The number is read when the timer fires; runConfirmationCheck compares it again before and
    // after its status read.
    const int generation = confirmationGeneration_;
    SharedOperation<void>::start([this, generation] { return runConfirmationCheck(generation); });
  });
}

// Disposing here gives callers still waiting for initialize or enter their answer before the
// members go away.
LiveViewPictureInPictureController::~LiveViewPictureInPictureController() { dispose(); }

void LiveViewPictureInPictureController::setState(Phase phase, std::optional<Failure> failure) {
  if (disposed_) return;
  const LiveViewPictureInPictureState next{phase, failure};
  // Phase and failure are replaced together, and an equal state emits nothing, so callers can set
  // a state without first testing whether it changes.
  if (next == state_) return;
  state_ = next;
  emit stateChanged();
}

// ---- initialization and events ----

QCoro::Task<bool> LiveViewPictureInPictureController::initialize() {
  if (disposed_) co_return false;
  // A platform that answered "not available" also counts as initialized, so it is not asked again;
  // a failed status read leaves initialized_ false and can be repeated.
  if (initialized_) co_return state_.available();
  SharedOperation<bool> attempt;
  if (initialization_) {
    attempt = *initialization_;
  } else {
    // Stored before the state changes, so a listener that calls initialize again joins this
    // attempt. Copies of a SharedOperation stand for the same operation.
    initialization_ = attempt;
    setState(Phase::loading);
    SharedOperation<void>::start([this, attempt] { return runInitialize(attempt); });
  }
  auto result = attempt.result();
  co_return co_await std::move(result);
}

QCoro::Task<> LiveViewPictureInPictureController::runInitialize(SharedOperation<bool> attempt) {
  QPointer<LiveViewPictureInPictureController> self(this);
  std::optional<NativeStatus> status;
  std::exception_ptr error;
  try {
    auto asking = boundedStatus(port_, limits_.nativeRequest);
    status = co_await std::move(asking);
  } catch (...) {
    error = std::current_exception();
  }
  // Nothing is left to settle here: dispose, which the destructor also calls, has already
  // completed the stored attempt with false.
  if (!self || disposed_) co_return;
  if (error) {
    // A later call tries again.
    nativeAvailable_ = false;
    initialized_ = false;
    events_.cancel();
    setState(Phase::unavailable, failureOf(error));
    finishInitialize(attempt, false);
    co_return;
  }
  // Must be set before subscribing, because handleActiveEvent ignores events until then and one
  // may arrive during the subscription.
  initialized_ = true;
  if (!status->available()) {
    nativeAvailable_ = false;
    setState(Phase::unavailable);
    finishInitialize(attempt, false);
    co_return;
  }
  nativeAvailable_ = true;
  // If the counter reads 4 here and an event raises it to 5 during subscribe, the older status is
  // not applied.
  const int generation = stateGeneration_;
  subscribe();
  // An event that arrived while subscribing is newer than the status.
  if (stateGeneration_ == generation) setState(status->active() ? Phase::active : Phase::ready);
  finishInitialize(attempt, true);
}

void LiveViewPictureInPictureController::finishInitialize(const SharedOperation<bool> &attempt, bool result) {
  // The slot is emptied before the result is given, so code resumed by the result does not find a
  // finished attempt and join it.
  if (initialization_ && initialization_->sameAs(attempt)) initialization_.reset();
  SharedOperation<bool>(attempt).succeed(result);
}

void LiveViewPictureInPictureController::subscribe() {
  // The callbacks carry the number of their subscription, so events from a replaced or disposed
  // one no longer match and are ignored.
  const int generation = ++eventGeneration_;
  events_ = port_->listenActiveEvents([this, generation](bool active) { handleActiveEvent(generation, active); },
                                      [this, generation](const LiveViewPictureInPictureException &failure) {
                                        handleEventFailure(generation, failure.failure() == Failure::invalidResponse
                                                                           ? Failure::invalidResponse
                                                                           : Failure::eventStream);
                                      });
}

void LiveViewPictureInPictureController::handleActiveEvent(int generation, bool active) {
  if (!initialized_ || disposed_ || generation != eventGeneration_) return;
  if (active) {
    // An active event outranks answers still on their way: the raised counters make a running
    // status read and a late entry reply stale. The pending entry is completed here with true, so
    // runEntry finds it no longer current and stops.
    ++stateGeneration_;
    nativeAvailable_ = true;
    ++nativeEntryGeneration_;
    pendingNativeEntry_.reset();
    cancelConfirmation();
    completePendingEntry(true);
    setState(Phase::active);
    return;
  }
  // The entry is still in flight: its own answer or confirmation settles it.
  if (state_.phase == Phase::entering) return;
  // Outside an entry, an inactive event means that the window is gone, so a reconcile still
  // waiting for its status must not overwrite this.
  ++stateGeneration_;
  ++nativeEntryGeneration_;
  pendingNativeEntry_.reset();
  cancelConfirmation();
  completePendingEntry(false);
  setState(nativeAvailable_ ? Phase::ready : Phase::unavailable);
}

void LiveViewPictureInPictureController::handleEventFailure(int generation, Failure failure) {
  if (!initialized_ || disposed_ || generation != eventGeneration_) return;
  // The entry still has its own reply or confirmation to settle it, so a broken event stream is
  // only noted as a failure.
  if (state_.phase == Phase::entering) {
    setState(Phase::entering, failure);
    return;
  }
  cancelConfirmation();
  completePendingEntry(false);
  // A failing stream does not say that the window closed, so an active phase stays active.
  if (state_.phase == Phase::active) {
    setState(Phase::active, failure);
  } else if (state_.available()) {
    setState(Phase::ready, failure);
  }
}

// ---- entry ----

QCoro::Task<bool> LiveViewPictureInPictureController::enter(int aspectWidth, int aspectHeight,
                                                            BeforeNativeEntry beforeNativeEntry) {
  if (disposed_) co_return false;
  // A second caller joins the running entry and gets its result; the dimensions and callback it
  // passed are not used.
  if (entry_) {
    auto joined = entry_->result();
    co_return co_await std::move(joined);
  }
  if (!canEnter()) co_return false;
  const auto valid = [](int dimension) {
    // Both limits are allowed values, and each side is tested by itself rather than as a ratio.
    return dimension >= kPictureInPictureMinAspect && dimension <= kPictureInPictureMaxAspect;
  };
  if (!valid(aspectWidth) || !valid(aspectHeight)) {
    setState(Phase::ready, Failure::invalidAspectDimensions);
    co_return false;
  }
  SharedOperation<bool> attempt;
  // Stored before the state changes, so that a listener calling enter from stateChanged joins this
  // attempt instead of starting another.
  entry_ = attempt;
  setState(Phase::entering);
  SharedOperation<void>::start([this, attempt, aspectWidth, aspectHeight, beforeNativeEntry] {
    return runEntry(attempt, aspectWidth, aspectHeight, beforeNativeEntry);
  });
  auto result = attempt.result();
  co_return co_await std::move(result);
}

QCoro::Task<> LiveViewPictureInPictureController::runEntry(SharedOperation<bool> attempt, int aspectWidth,
                                                           int aspectHeight, BeforeNativeEntry beforeNativeEntry) {
  QPointer<LiveViewPictureInPictureController> self(this);
  bool callbackFailed = false;
  if (beforeNativeEntry) {
    auto callback = SharedOperation<void>::start([beforeNativeEntry] { return runCallback(beforeNativeEntry); });
    // The callback gets a limited time, so one that hangs cannot block the entry for good. Running
    // out of time and throwing are treated alike, and the window is then not requested.
    auto waiting = settledWithin(callback, limits_.nativeRequest);
    const bool timedOut = co_await std::move(waiting);
    callbackFailed = timedOut || !callback.succeeded();
  }
  // An event, close or disposal may have completed the entry during the wait. Its caller already
  // has an answer, so this coroutine just stops.
  if (!self || disposed_ || !isCurrentEntry(attempt)) co_return;
  if (callbackFailed) {
    failEntry(attempt, Failure::preNativeCallback);
    co_return;
  }
  if (state_.phase != Phase::entering) {
    completeEntry(attempt, state_.phase == Phase::active);
    co_return;
  }
  const int generation = ++nativeEntryGeneration_;
  // The marker tells close that the platform has been asked for a window, even though no reply has
  // come yet.
  pendingNativeEntry_ = generation;
  auto request = SharedOperation<bool>::start(
      [port = port_, aspectWidth, aspectHeight] { return portEnter(port, aspectWidth, aspectHeight); });
  auto waiting = settledWithin(request, limits_.nativeRequest);
  const bool timedOut = co_await std::move(waiting);
  if (!self || disposed_ || !isCurrentEntry(attempt)) co_return;
  if (timedOut) {
    // No answer yet is no failure: the window may be opening. Confirmation finds out.
    setState(Phase::entering, Failure::transport);
    // True means that the window was asked for, not that it is open. The phase stays entering
    // until an event, the late reply or a status check settles it, and the marker stays set for
    // close.
    completeEntry(attempt, true);
    startConfirmation();
    SharedOperation<void>::start([this, request, generation] { return followLateEntry(request, generation); });
    co_return;
  }
  if (!request.succeeded()) {
    clearMarker(generation);
    std::exception_ptr error;
    try {
      // The operation has already failed; awaiting it here serves to get at its exception and turn
      // it into a failure.
      auto reading = request.result();
      co_await std::move(reading);
    } catch (...) {
      error = std::current_exception();
    }
    if (!self || disposed_ || !isCurrentEntry(attempt)) co_return;
    failEntry(attempt, failureOf(error));
    co_return;
  }
  auto reading = request.result();
  const bool accepted = co_await std::move(reading);
  if (!self || disposed_ || !isCurrentEntry(attempt)) co_return;
  clearMarker(generation);
  if (state_.phase != Phase::entering) {
    completeEntry(attempt, state_.phase == Phase::active);
    co_return;
  }
  if (!accepted) {
    failEntry(attempt, Failure::rejected);
    co_return;
  }
  // Acceptance does not show that the window opened, so the phase stays entering and the checks
  // begin.
  completeEntry(attempt, true);
  startConfirmation();
}

QCoro::Task<> LiveViewPictureInPictureController::followLateEntry(SharedOperation<bool> request, int generation) {
  QPointer<LiveViewPictureInPictureController> self(this);
  std::optional<bool> accepted;
  bool failed = false;
  try {
    auto reading = request.result();
    accepted = co_await std::move(reading);
  } catch (...) {
    failed = true;
  }
  // The port may answer long after the controller is gone, so the object is touched only if it
  // still exists. When the request failed, accepted is empty.
  if (self) handleLateEntry(generation, accepted, failed);
}

void LiveViewPictureInPictureController::handleLateEntry(int generation, std::optional<bool> accepted, bool failed) {
  // A reply for request 3 is dropped once a close or event has raised the counter to 4, since the
  // entry it belongs to is over.
  if (disposed_ || generation != nativeEntryGeneration_ || state_.phase != Phase::entering) return;
  clearMarker(generation);
  // An empty optional is not equal to false, so a failed request passes this test and is left to
  // the confirmation checks.
  if (accepted == false) {
    ++nativeEntryGeneration_;
    cancelConfirmation();
    setState(Phase::ready, Failure::rejected);
    return;
  }
  // A late yes clears the earlier time-out failure. Either way the checks start over from the
  // shortest delay.
  setState(Phase::entering, failed ? std::optional(Failure::transport) : std::nullopt);
  startConfirmation();
}

bool LiveViewPictureInPictureController::isCurrentEntry(const SharedOperation<bool> &attempt) const {
  return entry_ && entry_->sameAs(attempt);
}

void LiveViewPictureInPictureController::completeEntry(const SharedOperation<bool> &attempt, bool result) {
  // Emptied before the result is given, so a resumed caller can start a new entry. An attempt that
  // is no longer current leaves a newer one in place.
  if (isCurrentEntry(attempt)) entry_.reset();
  SharedOperation<bool>(attempt).succeed(result);
}

void LiveViewPictureInPictureController::completePendingEntry(bool result) {
  if (!entry_) return;
  // A copy is needed, because completeEntry empties entry_ and would destroy the operation that a
  // reference points to.
  const SharedOperation<bool> attempt = *entry_;
  completeEntry(attempt, result);
}

void LiveViewPictureInPictureController::failEntry(const SharedOperation<bool> &attempt, Failure failure) {
  // Raising the counter makes a reply that still arrives stale. The caller gets false instead of
  // an exception; the reason is found in the state.
  ++nativeEntryGeneration_;
  pendingNativeEntry_.reset();
  if (isCurrentEntry(attempt)) entry_.reset();
  setState(Phase::ready, failure);
  SharedOperation<bool>(attempt).succeed(false);
}

void LiveViewPictureInPictureController::clearMarker(int generation) {
  // Compared by number, so that finishing an old request does not remove the marker of a newer
  // one.
  if (pendingNativeEntry_ == generation) pendingNativeEntry_.reset();
}

// ---- confirmation and native truth ----

void LiveViewPictureInPictureController::startConfirmation() {
  if (!initialized_ || disposed_ || state_.phase != Phase::entering) return;
  // Starts the count afresh, while a repeat after a failed check goes to scheduleConfirmation
  // directly and so keeps the count.
  confirmationAttempts_ = 0;
  scheduleConfirmation();
}

void LiveViewPictureInPictureController::scheduleConfirmation() {
  if (!initialized_ || disposed_ || state_.phase != Phase::entering) return;
  confirmationTimer_->stop();
  ++confirmationGeneration_;
  // The delay doubles with each failed check: with a base of 100 ms the waits are 100, 200 and 400
  // ms. The cap of 8 doublings limits it to 256 times the base and keeps the shift small.
  const int doublings = std::clamp(confirmationAttempts_, 0, 8);
  confirmationTimer_->start(limits_.confirmationBase * (1 << doublings));
}

void LiveViewPictureInPictureController::cancelConfirmation() {
  // Stopping the timer does not reach a check that already waits for its status; the new number
  // makes that check drop its answer.
  ++confirmationGeneration_;
  confirmationAttempts_ = 0;
  confirmationTimer_->stop();
}

QCoro::Task<> LiveViewPictureInPictureController::runConfirmationCheck(int generation) {
  QPointer<LiveViewPictureInPictureController> self(this);
  const auto current = [&] {
    // self is tested first, so no member is read once the controller is gone.
    return self && !disposed_ && initialized_ && state_.phase == Phase::entering &&
           generation == confirmationGeneration_;
  };
  if (!current()) co_return;
  ++confirmationAttempts_;
  std::optional<NativeStatus> status;
  std::exception_ptr error;
  try {
    auto asking = boundedStatus(port_, limits_.nativeRequest);
    status = co_await std::move(asking);
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || disposed_ || generation != confirmationGeneration_) co_return;
  if (status) {
    // A status that arrives settles the entry at once; only failed reads are repeated. A window
    // that is not active by now counts as a rejected entry.
    applyNativeTruth(*status, Failure::rejected);
    co_return;
  }
  const Failure failure = failureOf(error);
  // After the last allowed failed check the entry is given up with the last failure, so the phase
  // cannot stay entering forever.
  if (confirmationAttempts_ >= kMaxConfirmationChecks) {
    ++nativeEntryGeneration_;
    pendingNativeEntry_.reset();
    cancelConfirmation();
    setState(Phase::ready, failure);
    co_return;
  }
  setState(Phase::entering, failure);
  scheduleConfirmation();
}

void LiveViewPictureInPictureController::applyNativeTruth(const NativeStatus &status,
                                                          std::optional<Failure> inactiveFailure) {
  // A status applied here closes the entry: the raised counters drop a running reconcile and a
  // late entry reply. inactiveFailure is what an available but inactive window means to the
  // caller: rejected after an entry, nothing after a close.
  ++stateGeneration_;
  nativeAvailable_ = status.available();
  ++nativeEntryGeneration_;
  pendingNativeEntry_.reset();
  cancelConfirmation();
  if (status.active()) {
    setState(Phase::active);
  } else if (status.available()) {
    setState(Phase::ready, inactiveFailure);
  } else {
    setState(Phase::unavailable);
  }
}

// ---- reconcile ----

QCoro::Task<bool> LiveViewPictureInPictureController::reconcile() {
  // An entry or close in progress reads the status itself, so a second read would compete with it.
  // The caller then gets what is known now.
  if (!initialized_ || disposed_ || !state_.available() || state_.phase == Phase::entering || close_) {
    co_return state_.phase == Phase::active;
  }
  SharedOperation<bool> operation;
  if (reconcile_) {
    operation = *reconcile_;
  } else {
    // Raised only for a new read. Callers who join leave the counter alone, as raising it would
    // make the shared read stale.
    const int generation = ++stateGeneration_;
    // Stored before it runs, so that runReconcile finds and clears it even if it finishes straight
    // away.
    reconcile_ = operation;
    operation.run([this, operation, generation] { return runReconcile(operation, generation); });
  }
  auto result = operation.result();
  co_return co_await std::move(result);
}

QCoro::Task<bool> LiveViewPictureInPictureController::runReconcile(SharedOperation<bool> operation, int generation) {
  QPointer<LiveViewPictureInPictureController> self(this);
  std::optional<NativeStatus> status;
  try {
    auto asking = boundedStatus(port_, limits_.nativeRequest);
    status = co_await std::move(asking);
  } catch (...) {
  }
  if (!self) co_return false;
  if (reconcile_ && reconcile_->sameAs(operation)) reconcile_.reset();
  // Something newer than this read has changed the state, so the status is dropped and the present
  // phase is the answer.
  if (disposed_ || stateGeneration_ != generation) co_return state_.phase == Phase::active;
  if (!status) {
    // A failed read proves nothing about the window, so active stays active and the failure is
    // added to it.
    setState(state_.phase == Phase::active ? Phase::active : Phase::ready, Failure::transport);
    co_return state_.phase == Phase::active;
  }
  nativeAvailable_ = status->available();
  cancelConfirmation();
  if (!status->available()) {
    setState(Phase::unavailable);
    co_return false;
  }
  setState(status->active() ? Phase::active : Phase::ready);
  co_return status->active();
}

// ---- close ----

QCoro::Task<bool> LiveViewPictureInPictureController::close() {
  if (disposed_) co_return false;
  // With no window to close, the close counts as done.
  if (!initialized_ || !state_.ownsVisibleLifecycle()) co_return true;
  SharedOperation<bool> operation;
  if (close_) {
    operation = *close_;
  } else {
    ++stateGeneration_;
    // Must be worked out before the next lines clear entry_ and the marker. While
    // beforeNativeEntry still runs, entry_ is set without a marker: no window was asked for, so
    // nothing native needs closing, and runEntry stops once its entry is gone. Entering without
    // entry_ means that enter already returned true and the window may be opening.
    const bool nativeRequest = state_.phase == Phase::active || pendingNativeEntry_.has_value() ||
                               (state_.phase == Phase::entering && !entry_);
    completePendingEntry(false);
    ++nativeEntryGeneration_;
    pendingNativeEntry_.reset();
    cancelConfirmation();
    if (!nativeRequest) {
      setState(nativeAvailable_ ? Phase::ready : Phase::unavailable);
      co_return true;
    }
    close_ = operation;
    operation.run([this, operation] { return runClose(operation); });
  }
  auto result = operation.result();
  co_return co_await std::move(result);
}

QCoro::Task<bool> LiveViewPictureInPictureController::runClose(SharedOperation<bool> operation) {
  QPointer<LiveViewPictureInPictureController> self(this);
  auto closing = closeNatively();
  const bool closed = co_await std::move(closing);
  if (!self) co_return closed;
  if (close_ && close_->sameAs(operation)) close_.reset();
  // canEnter depends on the close being over: let the screens read it again.
  if (!disposed_ && state_.phase == Phase::ready) emit stateChanged();
  co_return closed;
}

QCoro::Task<bool> LiveViewPictureInPictureController::closeNatively() {
  QPointer<LiveViewPictureInPictureController> self(this);
  std::optional<bool> reply;
  std::exception_ptr error;
  try {
    auto request = SharedOperation<bool>::start([port = port_] { return portClose(port); });
    auto asking = within(request, limits_.nativeRequest);
    reply = co_await std::move(asking);
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || disposed_) co_return false;
  // An event may have reported the window closed during the wait, which counts as success whatever
  // the reply was.
  if (!state_.ownsVisibleLifecycle()) co_return true;
  if (error) {
    keepOwnership(failureOf(error));
    co_return false;
  }
  if (!*reply) {
    keepOwnership(Failure::rejected);
    co_return false;
  }
  // Accepting the close does not mean that the window is gone yet, so it gets a moment before the
  // status is read.
  auto settling = QCoro::sleepFor(limits_.closeSettle);
  co_await std::move(settling);
  if (!self || disposed_ || !state_.ownsVisibleLifecycle()) co_return true;
  // Taken after the pause, so changes during the pause are already in the state and only those
  // during the status read make it stale.
  const int generation = stateGeneration_;
  std::optional<NativeStatus> status;
  try {
    auto asking = boundedStatus(port_, limits_.nativeRequest);
    status = co_await std::move(asking);
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || disposed_) co_return false;
  if (!state_.ownsVisibleLifecycle()) co_return true;
  // A newer change came in while the window still counts as visible, so this status is not applied
  // and the close is reported as not done.
  if (stateGeneration_ != generation) co_return false;
  if (error) {
    keepOwnership(failureOf(error));
    co_return false;
  }
  // Ending up inactive is the wanted result here, so no failure is attached. If the window is
  // still active, the phase says so and the close returns false.
  applyNativeTruth(*status, std::nullopt);
  co_return state_.phase != Phase::active;
}

void LiveViewPictureInPictureController::keepOwnership(Failure failure) {
  if (!state_.ownsVisibleLifecycle()) return;
  setState(state_.phase, failure);
  // close has cancelled the confirmation checks. Without starting them again, nothing here would
  // move the phase on from entering if no event came.
  if (state_.phase == Phase::entering) startConfirmation();
}

// ---- disposal ----

void LiveViewPictureInPictureController::dispose() {
  if (disposed_) return;
  // Set first, so that setState and coroutines resuming later see it and leave the state alone.
  disposed_ = true;
  ++eventGeneration_;
  ++stateGeneration_;
  ++nativeEntryGeneration_;
  pendingNativeEntry_.reset();
  nativeAvailable_ = false;
  cancelConfirmation();
  if (initialization_) {
    // Copied out and the slot emptied before the result is given, so code resumed by it finds no
    // pending attempt.
    SharedOperation<bool> attempt = *initialization_;
    initialization_.reset();
    attempt.succeed(false);
  }
  if (entry_) {
    SharedOperation<bool> attempt = *entry_;
    entry_.reset();
    attempt.succeed(false);
  }
  // The destructor runs this too, and an exception leaving a destructor would end the program.
  try {
    events_.cancel();
  } catch (...) {
  }
  disconnect(this, &LiveViewPictureInPictureController::stateChanged, nullptr, nullptr);
}

}  // namespace qf
