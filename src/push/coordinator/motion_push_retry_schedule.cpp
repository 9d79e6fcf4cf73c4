/*
 * Keeps at most one retry timer and computes when it fires. Two kinds of retry share it: an
 * ephemeral one counted in count_, and one whose count and due time live in the stored attempt.
 * Both go through start(), which cancels the earlier timer, and then publish a snapshot. On expiry
 * fired() gives up the timer and calls expired_.
 */
#include "push/coordinator/motion_push_retry_schedule.h"

#include "push/coordinator/motion_push_coordinator_rules.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <utility>

namespace qf {

using namespace detail;

MotionPushRetrySchedule::MotionPushRetrySchedule(MotionPushRegistrationSession &session, std::function<void()> expired)
    : session_(session), expired_(std::move(expired)) {}

MotionPushRetrySchedule::~MotionPushRetrySchedule() {
  if (timer_) timer_->cancel();
}

qint64 MotionPushRetrySchedule::backoffFor(qint64 n, double jitter) {
  const qint64 k = std::clamp<qint64>(n - 1, 0, 30);
  qint64 base = kBaseRetryDelayMs;
  // Doubling is capped at each step: n = 1 gives the base delay and n = 3 four times it, if the
  // cap allows.
  for (qint64 i = 0; i < k; ++i) base = std::min(base * 2, kMaxRetryDelayMs);
  if (!std::isfinite(jitter) || jitter < 0.0 || jitter > 1.0) failCoordinator(CoordinatorFailure::recoveryRequired);
  // Jitter picks from the upper half of the range: 0 gives half of base, 0.5 three quarters, 1 all
  // of it.
  const qint64 delay = std::llround(static_cast<double>(base) * (0.5 + 0.5 * jitter));
  return std::clamp<qint64>(delay, 1, kMaxRetryDelayMs);
}

// With a delay of 2000 ms, a retryAfter of 1 s leaves 2000 and one of 5 s gives 5000, or the
// maximum if that is less.
qint64 MotionPushRetrySchedule::withRetryAfterFloor(qint64 delayMs, std::optional<std::chrono::seconds> retryAfter) {
  if (!retryAfter) return delayMs;
  const qint64 floorMs = std::chrono::duration_cast<std::chrono::milliseconds>(*retryAfter).count();
  if (floorMs <= delayMs) return delayMs;
  return std::min(floorMs, kMaxRetryDelayMs);
}

qint64 MotionPushRetrySchedule::backoff(qint64 n) const { return backoffFor(n, session_.options.jitterSource()); }

void MotionPushRetrySchedule::cancel() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void MotionPushRetrySchedule::settle() {
  cancel();
  count_ = 0;
}

void MotionPushRetrySchedule::start(qint64 delayMs) {
  cancel();
  timer_ =
      session_.options.retryTimerFactory(std::chrono::milliseconds(std::max<qint64>(delayMs, 0)), [this] { fired(); });
}

void MotionPushRetrySchedule::scheduleEphemeral(MotionPushRegistrationIssue issue, MotionPushRegistrationPhase phase,
                                                std::optional<std::chrono::seconds> retryAfter) {
  cancel();
  const qint64 n = ++count_;
  const qint64 delay = withRetryAfterFloor(backoff(n), retryAfter);
  const qint64 nextAt = saturatingAdd(session_.now(), delay);
  // The clock is read again, so time spent since the first reading is taken off the wait.
  start(nextAt - session_.now());
  session_.emitSnapshot(phase, session_.wantedState().value_or(false), std::nullopt, issue, n, nextAt);
}

QCoro::Task<> MotionPushRetrySchedule::persistAttemptRetry(MotionPushRegistrationAttemptRecord attempt, bool wanted,
                                                           std::optional<std::chrono::seconds> retryAfter) {
  const qint64 n = attempt.retryCount() + 1;
  // The due time never moves earlier than the one the attempt already has.
  const qint64 nextEligible = std::max(saturatingAdd(session_.now(), withRetryAfterFloor(backoff(n), retryAfter)),
                                       attempt.nextEligibleAtEpochMs());
  // Stored before the timer starts: if the write throws, no new timer starts and nothing is
  // published.
  const MotionPushRegistrationAttemptRecord rewritten =
      co_await session_.attempts.updateRetry(attempt, nextEligible, n);
  scheduleAttempt(rewritten, wanted);
}

void MotionPushRetrySchedule::scheduleAttempt(const MotionPushRegistrationAttemptRecord &attempt,
                                              std::optional<bool> wanted) {
  using Phase = MotionPushRegistrationPhase;
  using Issue = MotionPushRegistrationIssue;
  cancel();
  // An overdue attempt fires at once: due 10000 and now 12000 give -2000, raised to 0. A distant
  // one is cut to the maximum wait, though the snapshot shows its full due time.
  start(std::clamp<qint64>(attempt.nextEligibleAtEpochMs() - session_.now(), 0, kMaxRetryDelayMs));
  const bool wants = wanted ? *wanted : session_.wantedState().value_or(false);
  session_.emitSnapshot(wants ? Phase::retryScheduled : Phase::cleanupPending, wants, std::nullopt,
                        wants ? Issue::transientFailure : Issue::cleanupPending, attempt.retryCount(),
                        attempt.nextEligibleAtEpochMs());
}

void MotionPushRetrySchedule::fired() {
  // The timer object may not be destroyed from inside its own callback: hand it over to the loop.
  if (timer_) {
    timer_->cancel();
    std::shared_ptr<MotionPushRetryTimer> expired(timer_.release());
    QMetaObject::invokeMethod(
        &loop_, [expired] {}, Qt::QueuedConnection);
  }
  // Comes last, with timer_ already empty, so the callback may start a new retry.
  expired_();
}

}  // namespace qf
