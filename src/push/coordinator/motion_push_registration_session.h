#pragma once
// What the roles of one motion push registration coordinator share: the port, the transport and
// the durable records, the construction options, the adopted scope and preference, the published
// snapshot and the coordinator's flags. It decides nothing itself. UI thread only.
#include "push/coordinator/motion_push_registration_models.h"
#include "push/port/platform_push_port.h"
#include "push/vault/motion_push_preference_vault.h"
#include "push/vault/motion_push_registration_attempt_vault.h"
#include "push/vault/motion_push_registration_state_vault.h"

#include <exception>
#include <functional>
#include <optional>

namespace qf {

struct MotionPushRegistrationOptions {
  // UTC epoch milliseconds.
  std::function<qint64()> clock;
  // Whether a failure is a retryable control-plane failure.
  std::function<bool(const std::exception_ptr &)> retryableFailure;
  MotionPushRetryTimerFactory retryTimerFactory;
  // A uniform number in [0, 1).
  std::function<double()> jitterSource;
};

class MotionPushRegistrationSession {
 public:
  using Phase = MotionPushRegistrationPhase;
  using Issue = MotionPushRegistrationIssue;
  using AuthStatus = PlatformPushAuthorizationStatus;

  // Options left empty get the wall clock, the control plane's retry rule, the platform timer and
  // secure jitter. `onSnapshot` hears every published snapshot until the stream is closed.
  MotionPushRegistrationSession(PlatformPushPort &port, MotionPushRegistrationTransport &transport,
                                MotionPushPreferenceVault &preferences, MotionPushOptInLatch &latch,
                                MotionPushRegistrationAttemptVault &attempts, MotionPushRegistrationStateVault &states,
                                MotionPushRegistrationOptions options,
                                std::function<void(const MotionPushRegistrationSnapshot &)> onSnapshot);

  PlatformPushPort &port;
  MotionPushRegistrationTransport &transport;
  MotionPushPreferenceVault &preferences;
  MotionPushOptInLatch &latch;
  MotionPushRegistrationAttemptVault &attempts;
  MotionPushRegistrationStateVault &states;
  const MotionPushRegistrationOptions options;

  std::optional<MotionPushRegistrationScope> scope;
  std::optional<MotionPushPreference> preference;
  bool loaded = false;
  bool registrationStarted = false;
  bool quiesced = false;
  bool scopeAdopted = false;
  bool closed = false;

  const MotionPushRegistrationSnapshot &snapshot() const { return snapshot_; }
  void emitSnapshot(Phase phase, std::optional<bool> wanted, std::optional<AuthStatus> status = std::nullopt,
                    std::optional<Issue> issue = std::nullopt, qint64 retryCount = 0,
                    std::optional<qint64> nextRetryAt = std::nullopt);
  // Later snapshots are kept but no longer heard.
  void closeStream() { streamClosed_ = true; }
  // The adopted preference's wish; none without one.
  std::optional<bool> wantedState() const;
  // The clock's time; a time that is not positive needs recovery.
  qint64 now() const;
  void throwIfClosed() const;

 private:
  MotionPushRegistrationSnapshot snapshot_;
  std::function<void(const MotionPushRegistrationSnapshot &)> onSnapshot_;
  bool streamClosed_ = false;
};

}  // namespace qf
