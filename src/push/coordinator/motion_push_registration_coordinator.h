#pragma once
// Keeps the operating system's push registration, the control plane's registration record and this
// device's durable records (preference and latch, pending attempt, last registration state) in
// agreement through crashes, permission changes, account changes and account deletion. Every entry
// point, retry-timer expiry and endpoint event runs on one serial chain; failures inside become
// phases of the published snapshot, never text. At most one retry timer, never longer than 900 s.
// The coordinator keeps the chain, the guard, the drives and the entry points; the shared state is
// a MotionPushRegistrationSession, retries are MotionPushRetrySchedule's and the control-plane
// exchanges with the records they write are MotionPushRegistrationExchange's.
// UI thread only; close() must have completed before the coordinator is destroyed.
#include "core/serial_operation_queue.h"
#include "push/coordinator/motion_push_registration_exchange.h"
#include "push/coordinator/motion_push_registration_session.h"
#include "push/coordinator/motion_push_retry_schedule.h"

#include <QObject>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class AccountSessionVault;
class AccountDeviceIdentityRepository;

// The scope of the stored account session and the existing device identity; none without either.
QCoro::Task<std::optional<MotionPushRegistrationScope>> loadMotionPushRegistrationScope(
    AccountSessionVault &sessions, AccountDeviceIdentityRepository &identities);

class MotionPushRegistrationCoordinator : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kBaseRetryDelayMs = MotionPushRetrySchedule::kBaseRetryDelayMs;
  static constexpr qint64 kMaxRetryDelayMs = MotionPushRetrySchedule::kMaxRetryDelayMs;

  using ScopeLoader = std::function<QCoro::Task<std::optional<MotionPushRegistrationScope>>()>;
  using Options = MotionPushRegistrationOptions;

  MotionPushRegistrationCoordinator(PlatformPushPort &port, MotionPushRegistrationTransport &transport,
                                    MotionPushPreferenceVault &preferences, MotionPushOptInLatch &latch,
                                    MotionPushRegistrationAttemptVault &attempts,
                                    MotionPushRegistrationStateVault &states, ScopeLoader scopeLoader,
                                    Options options = {}, QObject *parent = nullptr);
  ~MotionPushRegistrationCoordinator() override;

  const MotionPushRegistrationSnapshot &snapshot() const { return session_.snapshot(); }
  std::string printed() const { return "MotionPushRegistrationCoordinator([REDACTED])"; }

  // The back-off of the n-th retry with the given jitter, and the server's Retry-After floor.
  static qint64 backoffFor(qint64 n, double jitter) { return MotionPushRetrySchedule::backoffFor(n, jitter); }
  static qint64 withRetryAfterFloor(qint64 delayMs, std::optional<std::chrono::seconds> retryAfter) {
    return MotionPushRetrySchedule::withRetryAfterFloor(delayMs, retryAfter);
  }

  // Lifecycle hooks; they fail only with `closed`.
  QCoro::Task<> initialize();
  QCoro::Task<> onAppResumed();
  QCoro::Task<> onAccountContextChanged();
  QCoro::Task<> onConnectivityRestored();

  // User actions of the notifications section.
  QCoro::Task<> enableFromUserAction();
  QCoro::Task<> disableFromUserAction();
  QCoro::Task<> retryNow();
  QCoro::Task<> resetCorruptStateFromUserAction();

  // Must succeed before the account session changes; fails with `cleanupPending`.
  QCoro::Task<> prepareForLogout();

  // Permanent account deletion.
  QCoro::Task<> quiesceForAccountDeletion();
  QCoro::Task<> resumeAfterCancelledAccountDeletion();
  QCoro::Task<> completeAccountDeletionCleanupAfterServerConfirmation();
  // `verifiedReads` is the secret store's read lease of the verification this runs in: the erased
  // records are read back through it (the quiesced store refuses every other read). Without it the
  // vaults' own store is read.
  QCoro::Task<> clearLatchAfterVerifiedAccountDeletionSecureErase(SecretStore *verifiedReads = nullptr);

  // Allowed when already closed; completes once nothing of the coordinator runs any more.
  QCoro::Task<> close();

 signals:
  void snapshotChanged(const qf::MotionPushRegistrationSnapshot &snapshot);

 private:
  using Reconciliation = ControlPlaneMotionPushEndpointReconciliation;
  using Status = ControlPlaneMotionPushRegistrationStatus;
  using Attempt = MotionPushRegistrationAttemptRecord;
  using StateRecord = MotionPushRegistrationStateRecord;
  using AuthStatus = PlatformPushAuthorizationStatus;
  using Phase = MotionPushRegistrationPhase;
  using Issue = MotionPushRegistrationIssue;

  QCoro::Task<> serialize(std::function<QCoro::Task<>()> operation, bool allowAfterClose = false);
  void startInBackground(std::function<QCoro::Task<>()> operation);
  QCoro::Task<> runGuarded(std::function<QCoro::Task<>()> work);
  QCoro::Task<> handleGuardFailure(std::exception_ptr failure);
  void enterRecovery(Issue issue);

  QCoro::Task<> loadAndDrive(bool force, bool drive = true);
  QCoro::Task<std::optional<AuthStatus>> readAuthorizationStatusForReconciliation();
  QCoro::Task<> emitCleanPlatformState();

  // The enabling drive, step by step; a step that answers nothing has published why it stopped.
  QCoro::Task<> driveEnabled(bool force);
  QCoro::Task<std::optional<AuthStatus>> readDriveAuthorization();
  QCoro::Task<std::optional<PlatformPushToken>> startEndpoint(AuthStatus status);
  void reportEndpointFailure(const std::exception_ptr &failure);
  QCoro::Task<> registerEndpoint(PlatformPushToken token, AuthStatus status, bool force);
  QCoro::Task<std::optional<Status>> settlePendingAttempt(const PlatformPushToken &token, Attempt attempt,
                                                          AuthStatus status, bool force);
  QCoro::Task<std::optional<Status>> reconcileEndpoint(const PlatformPushToken &token, AuthStatus status, bool settled);
  void markEnabled(AuthStatus status);

  // The disabling path, step by step; false when a step stopped it.
  QCoro::Task<> disableCore(bool force);
  QCoro::Task<bool> revokeRemoteRegistration(bool force);
  QCoro::Task<> finishDisabling();

  void ensureTokenObservation();
  void detachTokenObservation();
  void cancelTokenObservation();
  void retryExpired();

  QCoro::Task<> enableFromUserActionCore();
  QCoro::Task<> resetRecoveryFromUserAction();
  QCoro::Task<> repairMissingPreferenceLatch();
  QCoro::Task<> resetCorruptStateCore();
  QCoro::Task<> clearLatchCore(SecretStore *verifiedReads);

  MotionPushRegistrationSession session_;
  MotionPushRetrySchedule retries_;
  MotionPushRegistrationExchange exchange_;
  ScopeLoader scopeLoader_;
  SerialOperationQueue chain_;

  QMetaObject::Connection tokenConnection_;
  QMetaObject::Connection tokenErrorConnection_;
  bool subscribed_ = false;
  quint64 tokenGeneration_ = 0;
};

}  // namespace qf
