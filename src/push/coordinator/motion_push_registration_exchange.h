#pragma once
// The exchange role of the motion push registration coordinator: the pending attempt made or
// reused before the control plane is asked, the upsert and revoke requests under its idempotency
// key, the recovery of an attempt left by a crash, and the registration state and preference
// written forward from each answer. A retryable failure becomes the attempt's retry; a revision
// conflict drops the attempt and the state and retries in memory. UI thread only.
#include "push/coordinator/motion_push_registration_session.h"
#include "push/coordinator/motion_push_retry_schedule.h"

#include <QCoroTask>

#include <optional>

namespace qf {

class MotionPushRegistrationExchange {
 public:
  using Attempt = MotionPushRegistrationAttemptRecord;
  using Reconciliation = ControlPlaneMotionPushEndpointReconciliation;
  using Status = ControlPlaneMotionPushRegistrationStatus;
  using Receipt = ControlPlaneMotionPushRegistrationReceipt;

  MotionPushRegistrationExchange(MotionPushRegistrationSession &session, MotionPushRetrySchedule &retries)
      : session_(session), retries_(retries) {}

  // The stored attempt of this intent under the adopted scope, or a fresh one.
  QCoro::Task<Attempt> loadOrCreateAttempt(MotionPushRegistrationOperation operation, qint64 expectedRevision,
                                           const std::optional<PlatformPushToken> &token);
  // Each settles a pending attempt from the server's view; none when its retry was scheduled.
  QCoro::Task<std::optional<Reconciliation>> recoverUpsertAttempt(const PlatformPushToken &token, Attempt attempt);
  QCoro::Task<std::optional<Status>> recoverRevokeAttempt(Attempt attempt);
  // Registers the endpoint and publishes `enabled` with `status`.
  QCoro::Task<> performUpsert(PlatformPushToken token, Attempt attempt, PlatformPushAuthorizationStatus status);
  // True once the server confirmed the revocation.
  QCoro::Task<bool> performRevoke(Attempt attempt);
  // The server's current status; none when a retryable failure was scheduled as `issue` in `phase`.
  QCoro::Task<std::optional<Status>> fetchStatusOrScheduleRetry(MotionPushRegistrationIssue issue,
                                                                MotionPushRegistrationPhase phase);

  QCoro::Task<> persistReceipt(const Receipt &receipt, const Attempt &attempt,
                               const std::optional<PlatformPushToken> &endpoint);
  QCoro::Task<> persistObservedStatus(const Status &status, const std::optional<PlatformPushToken> &endpoint);
  QCoro::Task<> deleteStateIfAny();
  // The adopted preference replaced by one wishing `desiredEnabled`, stored first.
  QCoro::Task<> storeAdoptedPreference(bool desiredEnabled);

 private:
  qint64 nextPreferenceTimestamp(const std::optional<MotionPushPreference> &previous) const;

  MotionPushRegistrationSession &session_;
  MotionPushRetrySchedule &retries_;
};

}  // namespace qf
