#pragma once
// The retry role of the motion push registration coordinator: at most one retry timer, never longer
// than 900 s; back-off doubling from 2 s with jitter under the server's Retry-After floor; a retry
// either kept only in memory (an ephemeral count) or written into the pending attempt record so it
// survives a crash. Each schedule publishes its phase. UI thread only.
#include "push/coordinator/motion_push_registration_session.h"

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class MotionPushRetrySchedule {
 public:
  static constexpr qint64 kBaseRetryDelayMs = 2'000;
  static constexpr qint64 kMaxRetryDelayMs = 900'000;

  // `expired` runs when a timer fires, from the loop.
  MotionPushRetrySchedule(MotionPushRegistrationSession &session, std::function<void()> expired);
  ~MotionPushRetrySchedule();

  // The back-off of the n-th retry with the given jitter, and the server's Retry-After floor.
  static qint64 backoffFor(qint64 n, double jitter);
  static qint64 withRetryAfterFloor(qint64 delayMs, std::optional<std::chrono::seconds> retryAfter);

  void cancel();
  // Cancels the timer and starts counting afresh: the registration settled.
  void settle();
  void resetCount() { count_ = 0; }

  // The next in-memory retry, published as `phase` with `issue`.
  void scheduleEphemeral(MotionPushRegistrationIssue issue, MotionPushRegistrationPhase phase,
                         std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  // Writes the attempt's next retry into its record, then schedules it.
  QCoro::Task<> persistAttemptRetry(MotionPushRegistrationAttemptRecord attempt, bool wanted,
                                    std::optional<std::chrono::seconds> retryAfter);
  // A timer for the attempt's next eligible time, published as a retry (wanted) or a clean-up.
  void scheduleAttempt(const MotionPushRegistrationAttemptRecord &attempt, std::optional<bool> wanted = std::nullopt);

 private:
  void start(qint64 delayMs);
  void fired();
  qint64 backoff(qint64 n) const;

  MotionPushRegistrationSession &session_;
  std::function<void()> expired_;
  std::unique_ptr<MotionPushRetryTimer> timer_;
  qint64 count_ = 0;
  QObject loop_;
};

}  // namespace qf
