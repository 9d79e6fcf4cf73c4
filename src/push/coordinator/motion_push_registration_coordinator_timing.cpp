/*
 * Computes retry delays, keeps the one retry timer and listens for token events; timer and events
 * both lead to a new loadAndDrive pass. An ephemeral retry counts in retryCount_ in memory, while
 * an attempt retry takes its count and due time from the stored attempt. Both replace the running
 * timer and publish the due time in a snapshot. The closed and quiesced flags stop late callbacks
 * from starting work.
 */
#include "push/coordinator/motion_push_registration_coordinator.h"

#include "push/coordinator/motion_push_coordinator_rules.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_session.h"
#include "security/identity/account_device_identity_repository.h"
#include "security/crypto/sha256.h"

#include <QDateTime>

#include <cmath>
#include <limits>
#include <utility>

namespace qf {

using namespace detail;

// --- Endpoint subscription ---

void MotionPushRegistrationCoordinator::ensureTokenObservation() {
  // Keeps a single pair of connections; a second one would run each event twice.
  if (subscribed_) return;
  const quint64 generation = ++tokenGeneration_;
  subscribed_ = true;
  const auto current = [this, generation] { return !closed_ && !quiesced_ && generation == tokenGeneration_; };
  tokenConnection_ =
      connect(&port_, &PlatformPushPort::tokenChanged, this, [this, current](const std::optional<PlatformPushToken> &) {
        if (!current()) return;
        startInBackground([this] { return runGuarded([this] { return loadAndDrive(false); }); });
      });
  tokenErrorConnection_ = connect(&port_, &PlatformPushPort::tokenEventFailed, this, [this, current](const QString &) {
    if (!current()) return;
    startInBackground([this]() -> QCoro::Task<> {
      try {
        scheduleEphemeralRetry(Issue::endpointUnavailable, Phase::retryScheduled);
      } catch (...) {
        enterRecovery(Issue::durableStateInvalid);
      }
      co_return;
    });
  });
}

void MotionPushRegistrationCoordinator::detachTokenObservation() {
  subscribed_ = false;
  // Makes handlers of the old subscription stale, even those whose call is already queued.
  ++tokenGeneration_;
  QObject::disconnect(tokenConnection_);
  QObject::disconnect(tokenErrorConnection_);
}

void MotionPushRegistrationCoordinator::cancelTokenObservation() {
  // Disconnecting a signal cannot fail, so there is no clean-up failure to report here.
  detachTokenObservation();
}

// --- Retry timing ---

qint64 MotionPushRegistrationCoordinator::backoffFor(qint64 n, double jitter) {
  // Doubles the base delay n - 1 times, up to the maximum. Example: n = 1 keeps the base, n = 4
  // gives eight times the base if that is below the cap. Capping in every round keeps the product
  // from overflowing.
  const qint64 k = std::clamp<qint64>(n - 1, 0, 30);
  qint64 base = kBaseRetryDelayMs;
  for (qint64 i = 0; i < k; ++i) base = std::min(base * 2, kMaxRetryDelayMs);
  if (!std::isfinite(jitter) || jitter < 0.0 || jitter > 1.0) failCoordinator(CoordinatorFailure::recoveryRequired);
  // Spreads the delay over the upper half of the base: jitter 0 gives 50 percent, 0.5 gives 75 and
  // 1 the full value.
  const qint64 delay = std::llround(static_cast<double>(base) * (0.5 + 0.5 * jitter));
  return std::clamp<qint64>(delay, 1, kMaxRetryDelayMs);
}

// The server's wait raises the delay but does not lower it. With 4000 ms computed, a wait of 10 s
// gives 10000 and one of 3 s leaves 4000. The maximum delay applies even if the server asks for
// more.
qint64 MotionPushRegistrationCoordinator::withRetryAfterFloor(qint64 delayMs,
                                                              std::optional<std::chrono::seconds> retryAfter) {
  if (!retryAfter) return delayMs;
  const qint64 floorMs = std::chrono::duration_cast<std::chrono::milliseconds>(*retryAfter).count();
  if (floorMs <= delayMs) return delayMs;
  return std::min(floorMs, kMaxRetryDelayMs);
}

qint64 MotionPushRegistrationCoordinator::backoff(qint64 n) const { return backoffFor(n, options_.jitterSource()); }

void MotionPushRegistrationCoordinator::cancelRetryTimer() {
  if (retryTimer_) retryTimer_->cancel();
  retryTimer_.reset();
}

void MotionPushRegistrationCoordinator::startRetryTimer(qint64 delayMs) {
  cancelRetryTimer();
  retryTimer_ =
      options_.retryTimerFactory(std::chrono::milliseconds(std::max<qint64>(delayMs, 0)), [this] { retryCallback(); });
}

void MotionPushRegistrationCoordinator::scheduleEphemeralRetry(Issue issue, Phase phase,
                                                               std::optional<std::chrono::seconds> retryAfter) {
  cancelRetryTimer();
  const qint64 n = ++retryCount_;
  const qint64 delay = withRetryAfterFloor(backoff(n), retryAfter);
  // Saturating, so that a huge delay cannot wrap around into the past.
  const qint64 nextAt = saturatingAdd(now(), delay);
  startRetryTimer(nextAt - now());
  emitSnapshot(phase, wantedState().value_or(false), std::nullopt, issue, n, nextAt);
}

// Writes the new count and due time to the stored attempt before the timer is armed, so the
// schedule does not depend on the timer alone. The due time never moves earlier than the one
// already stored.
QCoro::Task<> MotionPushRegistrationCoordinator::persistAttemptRetry(Attempt attempt, bool wanted,
                                                                     std::optional<std::chrono::seconds> retryAfter) {
  const qint64 n = attempt.retryCount() + 1;
  const qint64 nextEligible =
      std::max(saturatingAdd(now(), withRetryAfterFloor(backoff(n), retryAfter)), attempt.nextEligibleAtEpochMs());
  const Attempt rewritten = co_await attempts_.updateRetry(attempt, nextEligible, n);
  scheduleAttemptRetry(rewritten, wanted);
}

void MotionPushRegistrationCoordinator::scheduleAttemptRetry(const Attempt &attempt, std::optional<bool> wanted) {
  cancelRetryTimer();
  // The due time is wall-clock time. A past one gives 0 and fires at once, and one far ahead, for
  // example after a clock change, is cut to the maximum delay.
  startRetryTimer(std::clamp<qint64>(attempt.nextEligibleAtEpochMs() - now(), 0, kMaxRetryDelayMs));
  const bool wants = wanted ? *wanted : wantedState().value_or(false);
  emitSnapshot(wants ? Phase::retryScheduled : Phase::cleanupPending, wants, std::nullopt,
               wants ? Issue::transientFailure : Issue::cleanupPending, attempt.retryCount(),
               attempt.nextEligibleAtEpochMs());
}

void MotionPushRegistrationCoordinator::retryCallback() {
  // The timer object may not be destroyed from inside its own callback: hand it over to the loop.
  if (retryTimer_) {
    retryTimer_->cancel();
    // Ownership moves into the queued lambda, so the timer is destroyed after this callback has
    // returned. retryTimer_ is empty by then, and the next pass can arm a new one.
    std::shared_ptr<MotionPushRetryTimer> expired(retryTimer_.release());
    QMetaObject::invokeMethod(
        this, [expired] {}, Qt::QueuedConnection);
  }
  if (closed_ || quiesced_) return;
  startInBackground([this] { return runGuarded([this] { return loadAndDrive(true); }); });
}

}  // namespace qf
