// The custody half of the motion clip recorder: bounded native stops, discards that wait until
// no native writer can still write into the file, late cleanups of work that outlived its bound,
// and the cleanup of every clip the recorder still owns.
#include "media/recording/motion_event_clip_recorder.h"

#include "media/recording/motion_event_clip_recorder_records.h"

#include <QElapsedTimer>

#include <algorithm>

namespace qf {

using detail::motionClipRecorderFailure;

// ---------------------------------------------------------------------------------------------
// Stopping and discarding

QCoro::Task<> MotionEventClipRecorder::runStopAttempt(std::shared_ptr<StopAttempt> attempt, HandleRef handle) {
  // A normal return and a release both set finished: after either, the native writer is done with
  // the file and safeDiscard may go ahead. Any other failure sets failed, which lets the next
  // stopWithTimeout begin a new attempt.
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

// Callers with the same handle share one native stop: a running or finished attempt is joined, and
// a new one starts only if none exists or the last one failed. The time-out ends the wait, not the
// attempt. With the default 6000 ms, a stop that needs 9 s throws recorderStopFailed at 6 s but
// still sets finished at 9 s, and a later call then takes its result without stopping twice.
QCoro::Task<> MotionEventClipRecorder::stopWithTimeout(HandleRef handle) {
  auto self = shared_from_this();
  std::shared_ptr<StopAttempt> attempt;
  if (auto found = stopAttempts_.find(handle.get()); found != stopAttempts_.end() && !found->second->failed) {
    attempt = found->second;
  } else {
    attempt = std::make_shared<StopAttempt>();
    stopAttempts_[handle.get()] = attempt;
    attempt->done = SharedOperation<>::start([attempt, handle]() { return runStopAttempt(attempt, handle); });
  }
  auto waiting = settledWithin(attempt->done, seams_.timing.stopTimeout);
  if (co_await std::move(waiting)) {
    throw motionClipRecorderFailure(MotionEventClipFailure::recorderStopFailed,
                                    "The native motion event recorder did not stop in time.");
  }
  auto result = attempt->done.result();
  co_await std::move(result);
}

// Turns a stop failure into false after closing the recorder and reporting it. False does not
// prove that the file is still in use: a release also lands here, with finished already set, so
// callers go on to safeDiscard and let it decide.
QCoro::Task<bool> MotionEventClipRecorder::safeStop(HandleRef handle) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    auto stopping = stopWithTimeout(handle);
    co_await std::move(stopping);
    co_return true;
  } catch (...) {
    // co_await is not allowed inside a catch block, so the exception is carried out and reported
    // below.
    failure = std::current_exception();
  }
  failClosed();
  auto reporting =
      report(failure, MotionEventClipFailure::recorderStopFailed, "The motion event recorder could not stop cleanly.");
  co_await std::move(reporting);
  co_return false;
}

std::shared_ptr<MotionEventClipRecorder::Custody> MotionEventClipRecorder::custodyFor(
    const MotionEventClipReservationRef &reservation) {
  for (const auto &custody : custodies_) {
    if (custody->reservation == reservation) return custody;
  }
  auto custody = std::make_shared<Custody>();
  custody->reservation = reservation;
  custodies_.push_back(custody);
  return custody;
}

void MotionEventClipRecorder::forgetCustody(const MotionEventClipReservationRef &reservation) {
  for (auto it = custodies_.begin(); it != custodies_.end(); ++it) {
    if ((*it)->reservation != reservation) continue;
    // Stop attempts are keyed by the handle's address. The entry has to go with the record, or a
    // new handle allocated at the same address would join the old stop.
    if ((*it)->handle) stopAttempts_.erase((*it)->handle.get());
    custodies_.erase(it);
    return;
  }
}

// The debt is noted first and ends only when forgetCustody drops the record after a successful
// discard. An early return therefore leaves cleanupOwed set, and requireCleanupSettled keeps
// throwing until a later call succeeds.
QCoro::Task<> MotionEventClipRecorder::safeDiscard(MotionEventClipReservationRef reservation) {
  auto self = shared_from_this();
  const std::shared_ptr<Custody> custody = custodyFor(reservation);
  custody->cleanupOwed = true;
  if (custody->inFlight) co_return;
  if (custody->handle) {
    const auto found = stopAttempts_.find(custody->handle.get());
    // The native writer may still write into the file: the discard stays owed.
    if (found == stopAttempts_.end() || !found->second->finished) co_return;
  }
  if (!custody->discard) {
    custody->discard =
        SharedOperation<>::start([store = store_, reservation]() { return store->discard(reservation); });
  }
  const SharedOperation<> discarding = *custody->discard;
  std::exception_ptr failure;
  try {
    auto result = discarding.result();
    co_await std::move(result);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    forgetCustody(reservation);
    co_return;
  }
  // Two waiters can see the same failed discard. The first clears it so that a retry can start;
  // the comparison keeps the second from clearing a retry that has begun meanwhile.
  if (custody->discard && custody->discard->sameAs(discarding)) custody->discard.reset();
  failClosed();
  auto reporting = report(failure, MotionEventClipFailure::storageUnavailable,
                          "An unfinished private motion clip could not be removed.");
  co_await std::move(reporting);
}

// Uses stopWithTimeout, not safeStop, so a failure here neither closes the recorder nor is
// reported. A later safeStop joins the attempt or, if it failed, makes a new one.
void MotionEventClipRecorder::requestPendingNativeStops() {
  for (const auto &custody : std::vector<std::shared_ptr<Custody>>(custodies_)) {
    if (!custody->inFlight || !custody->handle) continue;
    auto stopping = stopWithTimeout(custody->handle);
    // Its outcome is recorded in the stop attempt; the waiter here only keeps it running.
    SharedOperation<>::start([&stopping]() { return std::move(stopping); });
  }
}

// Raising the generation makes overtaken() true for a start that is under way. Owned clips are
// left as they are; cleanupOwnedClips deals with them.
void MotionEventClipRecorder::failClosed() {
  if (closed_) return;
  closed_ = true;
  ++generation_;
  cancelFinishTimer();
}

// Clip exceptions pass unchanged; anything else is replaced by the fallback kind and message, so
// foreign exception text does not reach onFailure.
QCoro::Task<> MotionEventClipRecorder::report(std::exception_ptr failure, MotionEventClipFailure fallback,
                                              const char *message) {
  std::optional<MotionEventClipException> mapped;
  try {
    std::rethrow_exception(failure);
  } catch (const MotionEventClipException &e) {
    mapped = e;
  } catch (...) {
    mapped = motionClipRecorderFailure(fallback, message);
  }
  auto reporting = report(*mapped);
  co_await std::move(reporting);
}

QCoro::Task<> MotionEventClipRecorder::report(MotionEventClipException failure) {
  if (!callbacks_.onFailure) co_return;
  try {
    auto reporting = callbacks_.onFailure(std::move(failure));
    co_await std::move(reporting);
  } catch (...) {
    // The owner's handler cannot change what already happened.
  }
}

// ---------------------------------------------------------------------------------------------
// Late cleanups, cancel, settle and close

void MotionEventClipRecorder::trackLateCleanup(QCoro::Task<> cleanup) {
  auto shared = std::make_shared<QCoro::Task<>>(std::move(cleanup));
  SharedOperation<> operation;
  std::weak_ptr<MotionEventClipRecorder> weak = weak_from_this();
  // Listed before it runs, so that a cleanup that ends at once still finds its entry to remove.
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

QCoro::Task<> MotionEventClipRecorder::lateReservationCleanup(
    std::shared_ptr<MotionEventClipRecorder> self, SharedOperation<MotionEventClipReservationRef> reserving) {
  MotionEventClipReservationRef reservation;
  try {
    auto late = reserving.result();
    reservation = co_await std::move(late);
  } catch (...) {
    co_return;
  }
  auto discarding = self->safeDiscard(reservation);
  co_await std::move(discarding);
}

QCoro::Task<> MotionEventClipRecorder::lateVerificationCleanup(std::shared_ptr<MotionEventClipRecorder> self,
                                                               SharedOperation<> verifying,
                                                               MotionEventClipReservationRef reservation) {
  try {
    auto late = verifying.result();
    co_await std::move(late);
  } catch (...) {
  }
  // Verification has ended, whether it passed or failed. inFlight must be cleared first, or
  // safeDiscard would return with the discard still owed.
  self->custodyFor(reservation)->inFlight = false;
  auto discarding = self->safeDiscard(reservation);
  co_await std::move(discarding);
}

// A start that answers late is stopped whatever the answer, even a failure. A cleanup exception
// may bring its own handle, which then replaces the one passed in. The result of safeStop is
// ignored because safeDiscard checks the stop attempt itself.
QCoro::Task<> MotionEventClipRecorder::lateStartCleanup(std::shared_ptr<MotionEventClipRecorder> self,
                                                        SharedOperation<> started, HandleRef handle,
                                                        MotionEventClipReservationRef reservation) {
  try {
    auto late = started.result();
    co_await std::move(late);
  } catch (const MotionEventClipStartCleanupException &e) {
    if (e.handle()) handle = e.handle();
  } catch (...) {
  }
  const std::shared_ptr<Custody> custody = self->custodyFor(reservation);
  custody->handle = handle;
  custody->inFlight = false;
  auto stopping = self->safeStop(handle);
  co_await std::move(stopping);
  custody->inFlight = false;
  auto discarding = self->safeDiscard(reservation);
  co_await std::move(discarding);
}

// Works in passes, because new cleanups can be registered during a wait. Each pass shares one
// budget: with the default 8000 ms, if the first cleanup takes 5000 ms, the next may wait 3000 ms.
// The loop can end because trackLateCleanup removes entries as they finish.
QCoro::Task<> MotionEventClipRecorder::settleLateCleanups() {
  auto self = shared_from_this();
  while (!lateCleanups_.empty()) {
    const std::vector<SharedOperation<>> pass = lateCleanups_;
    QElapsedTimer elapsed;
    elapsed.start();
    for (const SharedOperation<> &cleanup : pass) {
      const auto left = seams_.timing.settleTimeout - std::chrono::milliseconds(elapsed.elapsed());
      auto waiting = settledWithin(cleanup, std::max(left, std::chrono::milliseconds::zero()));
      if (co_await std::move(waiting)) {
        throw motionClipRecorderFailure(MotionEventClipFailure::cleanupRequired,
                                        "Motion event recording cleanup is still required.");
      }
    }
  }
}

void MotionEventClipRecorder::requireCleanupSettled() const {
  const bool owed =
      std::any_of(custodies_.begin(), custodies_.end(), [](const auto &custody) { return custody->cleanupOwed; });
  if (!lateCleanups_.empty() || owed) {
    throw motionClipRecorderFailure(MotionEventClipFailure::cleanupRequired,
                                    "Motion event recording cleanup is still required.");
  }
}

QCoro::Task<> MotionEventClipRecorder::cleanupOwnedClips() {
  auto self = shared_from_this();
  active_.reset();
  // Marked before anything is awaited, so a record skipped below because its work is in flight
  // still makes requireCleanupSettled throw.
  for (const auto &custody : custodies_) custody->cleanupOwed = true;
  try {
    auto settling = settleLateCleanups();
    co_await std::move(settling);
  } catch (const MotionEventClipException &) {
    // Whatever is still owed is found below.
  }
  // safeDiscard erases from custodies_, so the loop walks a copy.
  for (const auto &custody : std::vector<std::shared_ptr<Custody>>(custodies_)) {
    if (custody->inFlight) continue;
    if (custody->handle) {
      auto stopping = safeStop(custody->handle);
      co_await std::move(stopping);
    }
    auto discarding = safeDiscard(custody->reservation);
    co_await std::move(discarding);
  }
  requireCleanupSettled();
}

}  // namespace qf
