/*
 * Holds the shared state and publishes snapshots for the coordinator's roles. Options are
 * completed once at construction, so users of the clock, the timer factory or the jitter source
 * need no check for an empty function. The checks on time and on closing raise coordinator
 * failures.
 */
#include "push/coordinator/motion_push_registration_session.h"

#include "push/coordinator/motion_push_coordinator_rules.h"

#include <utility>

namespace qf {

using namespace detail;

namespace {

// Works on its own copy, because the session's member is const and can no longer be filled in.
MotionPushRegistrationOptions withDefaults(MotionPushRegistrationOptions options) {
  if (!options.clock) options.clock = wallClockEpochMs;
  if (!options.retryableFailure) options.retryableFailure = defaultRetryable;
  if (!options.retryTimerFactory) options.retryTimerFactory = makePlatformMotionPushRetryTimer;
  if (!options.jitterSource) options.jitterSource = secureUniformJitter;
  return options;
}

}  // namespace

MotionPushRegistrationSession::MotionPushRegistrationSession(
    PlatformPushPort &port, MotionPushRegistrationTransport &transport, MotionPushPreferenceVault &preferences,
    MotionPushOptInLatch &latch, MotionPushRegistrationAttemptVault &attempts, MotionPushRegistrationStateVault &states,
    MotionPushRegistrationOptions options, std::function<void(const MotionPushRegistrationSnapshot &)> onSnapshot)
    : port(port),
      transport(transport),
      preferences(preferences),
      latch(latch),
      attempts(attempts),
      states(states),
      options(withDefaults(std::move(options))),
      onSnapshot_(std::move(onSnapshot)) {}

void MotionPushRegistrationSession::emitSnapshot(Phase phase, std::optional<bool> wanted,
                                                 std::optional<AuthStatus> status, std::optional<Issue> issue,
                                                 qint64 retryCount, std::optional<qint64> nextRetryAt) {
  // Stored before the callback, so a listener that reads snapshot() sees the new value.
  snapshot_ = MotionPushRegistrationSnapshot{phase, wanted, status, issue, retryCount, nextRetryAt};
  if (!streamClosed_ && onSnapshot_) onSnapshot_(snapshot_);
}

// Keeps a missing preference apart from a stored wish of false.
std::optional<bool> MotionPushRegistrationSession::wantedState() const {
  if (!preference) return std::nullopt;
  return preference->desiredEnabled();
}

qint64 MotionPushRegistrationSession::now() const {
  const qint64 value = options.clock();
  // Retry times are computed from this reading, so 0 or less fails here and does not reach a
  // record or a timer.
  if (value <= 0) failCoordinator(CoordinatorFailure::recoveryRequired);
  return value;
}

void MotionPushRegistrationSession::throwIfClosed() const {
  if (closed) failCoordinator(CoordinatorFailure::closed);
}

}  // namespace qf
