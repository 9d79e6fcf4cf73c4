#pragma once
// The custody half of the motion clip recorder: bounded native stops (one attempt per handle that
// callers share; a failed attempt is tried again), discards that wait until no native writer can
// still write into the file, late cleanups of work that outlived its bound, and the cleanup of every
// clip still owned. A stop or discard that fails closes the recorder and is reported through its
// hooks. UI thread only; made with std::make_shared, running steps keep it alive until they end.
#include "core/async/shared_operation.h"
#include "domain/media/motion_event_clip.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class MotionEventClipCustody : public std::enable_shared_from_this<MotionEventClipCustody> {
 public:
  using HandleRef = std::shared_ptr<MotionEventClipRecordingHandle>;

  // What the recorder owes for one reservation.
  struct Record {
    MotionEventClipReservationRef reservation;
    HandleRef handle;
    std::optional<SharedOperation<>> discard;
    bool inFlight = false;     // a start step still owns the reservation
    bool cleanupOwed = false;  // a discard was asked for and has not succeeded yet
  };

  struct Hooks {
    // Closes the recorder for good: an outcome could not be confirmed.
    std::function<void()> failClosed;
    std::function<QCoro::Task<>(std::exception_ptr failure, MotionEventClipFailure fallback, const char *message)>
        report;
  };

  struct Bounds {
    std::chrono::milliseconds stopTimeout;
    std::chrono::milliseconds settleTimeout;
  };

  MotionEventClipCustody(MotionEventClipStore *store, Bounds bounds, Hooks hooks);

  std::shared_ptr<Record> recordFor(const MotionEventClipReservationRef &reservation);
  // The reservation was committed: nothing is owed for it any more.
  void forget(const MotionEventClipReservationRef &reservation);
  // Late cleanups still run or a discard is still owed.
  bool cleanupPending() const;

  // recorderStopFailed when the native stop outlives its bound.
  QCoro::Task<> stopWithTimeout(HandleRef handle);
  // False after a failed stop, which closes the recorder and is reported.
  QCoro::Task<bool> safeStop(HandleRef handle);
  // Discards once no native writer can still write; otherwise the discard stays owed.
  QCoro::Task<> safeDiscard(MotionEventClipReservationRef reservation);
  // Asks every start still in flight to stop; each outcome is kept in its stop attempt.
  void requestPendingNativeStops();

  // Work that outlived its bound: it cleans up what it leaves once it ends. `owner` stays alive meanwhile.
  void cleanUpLateReservation(std::shared_ptr<void> owner, SharedOperation<MotionEventClipReservationRef> reserving);
  void cleanUpLateVerification(std::shared_ptr<void> owner, SharedOperation<> verifying,
                               MotionEventClipReservationRef reservation);
  void cleanUpLateStart(std::shared_ptr<void> owner, SharedOperation<> started, HandleRef handle,
                        MotionEventClipReservationRef reservation);
  // cleanupRequired when a late cleanup outlives the settle bound.
  QCoro::Task<> settleLateCleanups();
  // cleanupRequired while cleanup is pending.
  void requireCleanupSettled() const;
  // Stops and discards everything still owned; cleanupRequired when something stays owed.
  QCoro::Task<> cleanupAll();

 private:
  struct StopAttempt {
    SharedOperation<> done;
    bool finished = false;  // the native writer is known to be done
    bool failed = false;    // may be tried again
  };

  void trackLateCleanup(QCoro::Task<> cleanup);
  static QCoro::Task<> runStopAttempt(std::shared_ptr<StopAttempt> attempt, HandleRef handle);

  MotionEventClipStore *store_;
  Bounds bounds_;
  Hooks hooks_;
  std::vector<SharedOperation<>> lateCleanups_;
  std::vector<std::shared_ptr<Record>> records_;  // in the order they were made
  std::map<MotionEventClipRecordingHandle *, std::shared_ptr<StopAttempt>> stopAttempts_;
};

}  // namespace qf
