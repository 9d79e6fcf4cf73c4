/*
 * Keeps account of reserved clip files and their recorder handles until each file has been
 * discarded or forgotten. A record blocks its discard while an operation is in flight or while its
 * handle has not finished stopping, because the file could still be written. Operations that
 * outlast their caller are handed over as late cleanups, which wait for the real result and then
 * stop and discard. cleanupAll() brings these paths together and fails if anything is still owed.
 */
#include "media/recording/motion_event_clip_custody.h"

#include <QElapsedTimer>

#include <algorithm>

namespace qf {
namespace {

MotionEventClipException custodyFailure(MotionEventClipFailure failure, const char *message) {
  return MotionEventClipException(failure, QString::fromUtf8(message));
}

// The owner parameter is not used in the body; holding it in the coroutine frame keeps that object
// alive until the cleanup ends. A failed reservation left nothing to discard.
QCoro::Task<> lateReservationCleanup(std::shared_ptr<void> owner, std::shared_ptr<MotionEventClipCustody> custody,
                                     SharedOperation<MotionEventClipReservationRef> reserving) {
  MotionEventClipReservationRef reservation;
  try {
    auto late = reserving.result();
    reservation = co_await std::move(late);
  } catch (...) {
    co_return;
  }
  auto discarding = custody->safeDiscard(reservation);
  co_await std::move(discarding);
}

QCoro::Task<> lateVerificationCleanup(std::shared_ptr<void> owner, std::shared_ptr<MotionEventClipCustody> custody,
                                      SharedOperation<> verifying, MotionEventClipReservationRef reservation) {
  try {
    auto late = verifying.result();
    co_await std::move(late);
  } catch (...) {
  }
  // The verification's result does not matter here, only that it is over; until this flag is
  // cleared, safeDiscard() would return without removing anything.
  custody->recordFor(reservation)->inFlight = false;
  auto discarding = custody->safeDiscard(reservation);
  co_await std::move(discarding);
}

QCoro::Task<> lateStartCleanup(std::shared_ptr<void> owner, std::shared_ptr<MotionEventClipCustody> custody,
                               SharedOperation<> started, MotionEventClipCustody::HandleRef handle,
                               MotionEventClipReservationRef reservation) {
  try {
    auto late = started.result();
    co_await std::move(late);
  } catch (const MotionEventClipStartCleanupException &e) {
    // A start that failed can still hand over a handle that needs stopping, and it then replaces
    // the one passed in.
    if (e.handle()) handle = e.handle();
  } catch (...) {
  }
  const std::shared_ptr<MotionEventClipCustody::Record> record = custody->recordFor(reservation);
  // The handle is recorded before the stop, so safeDiscard() can look up the stop attempt and keep
  // the file if the recorder has not finished.
  record->handle = handle;
  record->inFlight = false;
  auto stopping = custody->safeStop(handle);
  co_await std::move(stopping);
  record->inFlight = false;
  auto discarding = custody->safeDiscard(reservation);
  co_await std::move(discarding);
}

}  // namespace

MotionEventClipCustody::MotionEventClipCustody(MotionEventClipStore *store, Bounds bounds, Hooks hooks)
    : store_(store), bounds_(bounds), hooks_(std::move(hooks)) {}

// Creates the record on first use, so callers need not register a reservation beforehand.
std::shared_ptr<MotionEventClipCustody::Record> MotionEventClipCustody::recordFor(
    const MotionEventClipReservationRef &reservation) {
  for (const auto &record : records_) {
    if (record->reservation == reservation) return record;
  }
  auto record = std::make_shared<Record>();
  record->reservation = reservation;
  records_.push_back(record);
  return record;
}

void MotionEventClipCustody::forget(const MotionEventClipReservationRef &reservation) {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if ((*it)->reservation != reservation) continue;
    // Stop attempts are keyed by the handle's address. The entry goes with the record, so a later
    // handle at the same address does not inherit an old result.
    if ((*it)->handle) stopAttempts_.erase((*it)->handle.get());
    records_.erase(it);
    return;
  }
}

bool MotionEventClipCustody::cleanupPending() const {
  if (!lateCleanups_.empty()) return true;
  return std::any_of(records_.begin(), records_.end(), [](const auto &record) { return record->cleanupOwed; });
}

// ---------------------------------------------------------------------------------------------
// Stopping and discarding

QCoro::Task<> MotionEventClipCustody::runStopAttempt(std::shared_ptr<StopAttempt> attempt, HandleRef handle) {
  try {
    auto stopping = handle->stop();
    co_await std::move(stopping);
    attempt->finished = true;
  } catch (const MotionEventClipReleasedException &) {
    attempt->finished = true;
    throw;
  } catch (...) {
    attempt->failed = true;
    throw;
  }
}

// Waits for the handle to stop, but no longer than the stop timeout. Running and finished attempts
// are shared, so handle->stop() is called again only after a failure. A timeout ends the wait but
// not the attempt, which a later call can join.
QCoro::Task<> MotionEventClipCustody::stopWithTimeout(HandleRef handle) {
  auto self = shared_from_this();
  std::shared_ptr<StopAttempt> attempt;
  if (auto found = stopAttempts_.find(handle.get()); found != stopAttempts_.end() && !found->second->failed) {
    attempt = found->second;
  } else {
    attempt = std::make_shared<StopAttempt>();
    stopAttempts_[handle.get()] = attempt;
    attempt->done = SharedOperation<>::start([attempt, handle]() { return runStopAttempt(attempt, handle); });
  }
  auto waiting = settledWithin(attempt->done, bounds_.stopTimeout);
  // The wait yields true when the time ran out before the attempt settled.
  if (co_await std::move(waiting)) {
    throw custodyFailure(MotionEventClipFailure::recorderStopFailed,
                         "The native motion event recorder did not stop in time.");
  }
  auto result = attempt->done.result();
  co_await std::move(result);
}

QCoro::Task<bool> MotionEventClipCustody::safeStop(HandleRef handle) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    auto stopping = stopWithTimeout(handle);
    co_await std::move(stopping);
    co_return true;
  } catch (...) {
    // The exception is stored because co_await is not allowed inside a catch block, and reporting
    // has to be awaited.
    failure = std::current_exception();
  }
  if (hooks_.failClosed) hooks_.failClosed();
  auto reporting = hooks_.report(failure, MotionEventClipFailure::recorderStopFailed,
                                 "The motion event recorder could not stop cleanly.");
  co_await std::move(reporting);
  co_return false;
}

// Removes the reserved file, or leaves the removal owed if it cannot be done yet. The debt is
// noted first, so cleanupPending() also sees it after an early return.
QCoro::Task<> MotionEventClipCustody::safeDiscard(MotionEventClipReservationRef reservation) {
  auto self = shared_from_this();
  const std::shared_ptr<Record> record = recordFor(reservation);
  record->cleanupOwed = true;
  if (record->inFlight) co_return;
  if (record->handle) {
    const auto found = stopAttempts_.find(record->handle.get());
    // The native writer may still write into the file: the discard stays owed.
    if (found == stopAttempts_.end() || !found->second->finished) co_return;
  }
  // Callers arriving during a discard share it, so the store is not asked twice at the same time.
  if (!record->discard) {
    record->discard = SharedOperation<>::start([store = store_, reservation]() { return store->discard(reservation); });
  }
  const SharedOperation<> discarding = *record->discard;
  std::exception_ptr failure;
  try {
    auto result = discarding.result();
    co_await std::move(result);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    forget(reservation);
    co_return;
  }
  // A failed discard is cleared so that it can be tried again, but only if another caller has not
  // already started a newer one.
  if (record->discard && record->discard->sameAs(discarding)) record->discard.reset();
  if (hooks_.failClosed) hooks_.failClosed();
  auto reporting = hooks_.report(failure, MotionEventClipFailure::storageUnavailable,
                                 "An unfinished private motion clip could not be removed.");
  co_await std::move(reporting);
}

// Covers the records that cleanupAll() passes over: those still in flight whose handle is already
// known. It starts the stops without waiting for them.
void MotionEventClipCustody::requestPendingNativeStops() {
  for (const auto &record : std::vector<std::shared_ptr<Record>>(records_)) {
    if (!record->inFlight || !record->handle) continue;
    auto stopping = stopWithTimeout(record->handle);
    // Its outcome is recorded in the stop attempt; the waiter here only keeps it running.
    SharedOperation<>::start([&stopping]() { return std::move(stopping); });
  }
}

// ---------------------------------------------------------------------------------------------
// Late cleanups and the cleanup of everything owned

void MotionEventClipCustody::trackLateCleanup(QCoro::Task<> cleanup) {
  // A task can only be moved, while the callable given to run() may have to be copyable, so the
  // task is held through a shared pointer.
  auto shared = std::make_shared<QCoro::Task<>>(std::move(cleanup));
  SharedOperation<> operation;
  std::weak_ptr<MotionEventClipCustody> weak = weak_from_this();
  // Added before run(), so a cleanup that settles immediately finds its entry to remove.
  lateCleanups_.push_back(operation);
  operation.run([shared]() { return std::move(*shared); },
                [weak, operation](bool) {
                  auto self = weak.lock();
                  if (!self) return;
                  auto &list = self->lateCleanups_;
                  list.erase(std::remove_if(list.begin(), list.end(),
                                            [&operation](const SharedOperation<> &o) { return o.sameAs(operation); }),
                             list.end());
                });
}

void MotionEventClipCustody::cleanUpLateReservation(std::shared_ptr<void> owner,
                                                    SharedOperation<MotionEventClipReservationRef> reserving) {
  trackLateCleanup(lateReservationCleanup(std::move(owner), shared_from_this(), std::move(reserving)));
}

void MotionEventClipCustody::cleanUpLateVerification(std::shared_ptr<void> owner, SharedOperation<> verifying,
                                                     MotionEventClipReservationRef reservation) {
  trackLateCleanup(
      lateVerificationCleanup(std::move(owner), shared_from_this(), std::move(verifying), std::move(reservation)));
}

void MotionEventClipCustody::cleanUpLateStart(std::shared_ptr<void> owner, SharedOperation<> started, HandleRef handle,
                                              MotionEventClipReservationRef reservation) {
  trackLateCleanup(lateStartCleanup(std::move(owner), shared_from_this(), std::move(started), std::move(handle),
                                    std::move(reservation)));
}

// Repeats until the list is empty, since new cleanups can be added during a wait.
QCoro::Task<> MotionEventClipCustody::settleLateCleanups() {
  auto self = shared_from_this();
  while (!lateCleanups_.empty()) {
    const std::vector<SharedOperation<>> pass = lateCleanups_;
    QElapsedTimer elapsed;
    elapsed.start();
    for (const SharedOperation<> &cleanup : pass) {
      // The timeout covers the whole pass, not each cleanup. With a limit of 5000 ms and 3000 ms
      // spent on the first, the second gets 2000 ms; once the time is used up, the rest get zero
      // rather than a negative wait.
      const auto left = bounds_.settleTimeout - std::chrono::milliseconds(elapsed.elapsed());
      auto waiting = settledWithin(cleanup, std::max(left, std::chrono::milliseconds::zero()));
      if (co_await std::move(waiting)) {
        throw custodyFailure(MotionEventClipFailure::cleanupRequired,
                             "Motion event recording cleanup is still required.");
      }
    }
  }
}

void MotionEventClipCustody::requireCleanupSettled() const {
  if (cleanupPending()) {
    throw custodyFailure(MotionEventClipFailure::cleanupRequired, "Motion event recording cleanup is still required.");
  }
}

// Marks every record as owed before the first wait, so an interrupted cleanup still shows as
// pending. It then stops and discards whatever is not in flight, and throws if any debt remains.
QCoro::Task<> MotionEventClipCustody::cleanupAll() {
  auto self = shared_from_this();
  for (const auto &record : records_) record->cleanupOwed = true;
  try {
    auto settling = settleLateCleanups();
    co_await std::move(settling);
  } catch (const MotionEventClipException &) {
    // Whatever is still owed is found below.
  }
  // Uses a copy, because a successful discard removes its record from records_.
  for (const auto &record : std::vector<std::shared_ptr<Record>>(records_)) {
    if (record->inFlight) continue;
    if (record->handle) {
      // The result can be ignored, since safeDiscard() checks the stop attempt itself and keeps
      // the file if the stop has not finished.
      auto stopping = safeStop(record->handle);
      co_await std::move(stopping);
    }
    auto discarding = safeDiscard(record->reservation);
    co_await std::move(discarding);
  }
  requireCleanupSettled();
}

}  // namespace qf
