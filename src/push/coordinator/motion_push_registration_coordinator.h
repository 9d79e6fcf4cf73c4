#pragma once
// Keeps the operating system's push registration, the control plane's registration record and this
// device's durable records (preference and latch, pending attempt, last registration state) in
// agreement through crashes, permission changes, account changes and account deletion. Every entry
// point, retry-timer expiry and endpoint event runs on one serial chain; failures inside become
// phases of the published snapshot, never text. At most one retry timer, never longer than 900 s.
// UI thread only; close() must have completed before the coordinator is destroyed.
#include "core/serial_operation_queue.h"
#include "push/coordinator/motion_push_registration_models.h"
#include "push/port/platform_push_port.h"
#include "push/vault/motion_push_preference_vault.h"
#include "push/vault/motion_push_registration_attempt_vault.h"
#include "push/vault/motion_push_registration_state_vault.h"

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
  static constexpr qint64 kBaseRetryDelayMs = 2'000;
  static constexpr qint64 kMaxRetryDelayMs = 900'000;

  using ScopeLoader = std::function<QCoro::Task<std::optional<MotionPushRegistrationScope>>()>;

  struct Options {
    // UTC epoch milliseconds.
    std::function<qint64()> clock;
    // Whether a failure is a retryable control-plane failure.
    std::function<bool(const std::exception_ptr &)> retryableFailure;
    MotionPushRetryTimerFactory retryTimerFactory;
    // A uniform number in [0, 1).
    std::function<double()> jitterSource;
  };

  MotionPushRegistrationCoordinator(PlatformPushPort &port, MotionPushRegistrationTransport &transport,
                                    MotionPushPreferenceVault &preferences, MotionPushOptInLatch &latch,
                                    MotionPushRegistrationAttemptVault &attempts,
                                    MotionPushRegistrationStateVault &states, ScopeLoader scopeLoader,
                                    Options options = {}, QObject *parent = nullptr);
  ~MotionPushRegistrationCoordinator() override;

  const MotionPushRegistrationSnapshot &snapshot() const { return snapshot_; }
  std::string printed() const { return "MotionPushRegistrationCoordinator([REDACTED])"; }

  // The back-off of the n-th retry with the given jitter, and the server's Retry-After floor.
  static qint64 backoffFor(qint64 n, double jitter);
  static qint64 withRetryAfterFloor(qint64 delayMs, std::optional<std::chrono::seconds> retryAfter);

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
  using Clock = std::function<qint64()>;
  using Reconciliation = ControlPlaneMotionPushEndpointReconciliation;
  using Status = ControlPlaneMotionPushRegistrationStatus;
  using Receipt = ControlPlaneMotionPushRegistrationReceipt;
  using Attempt = MotionPushRegistrationAttemptRecord;
  using StateRecord = MotionPushRegistrationStateRecord;
  using AuthStatus = PlatformPushAuthorizationStatus;
  using Phase = MotionPushRegistrationPhase;
  using Issue = MotionPushRegistrationIssue;

  QCoro::Task<> serialize(std::function<QCoro::Task<>()> operation, bool allowAfterClose = false);
  void startInBackground(std::function<QCoro::Task<>()> operation);
  QCoro::Task<> runGuarded(std::function<QCoro::Task<>()> work);
  QCoro::Task<> handleGuardFailure(std::exception_ptr failure);

  void emitSnapshot(Phase phase, std::optional<bool> wanted, std::optional<AuthStatus> status = std::nullopt,
                    std::optional<Issue> issue = std::nullopt, qint64 retryCount = 0,
                    std::optional<qint64> nextRetryAt = std::nullopt);
  std::optional<bool> wantedState() const;
  qint64 now() const;
  void enterRecovery(Issue issue);
  void throwIfClosed() const;

  QCoro::Task<> loadAndDrive(bool force, bool drive = true);
  QCoro::Task<std::optional<AuthStatus>> readAuthorizationStatusForReconciliation();
  QCoro::Task<> emitCleanPlatformState();
  QCoro::Task<> driveEnabled(bool force);
  QCoro::Task<> disableCore(bool force);
  QCoro::Task<std::optional<Reconciliation>> recoverUpsertAttempt(const PlatformPushToken &token, Attempt attempt);
  QCoro::Task<std::optional<Status>> recoverRevokeAttempt(Attempt attempt);
  QCoro::Task<> performUpsert(PlatformPushToken token, Attempt attempt, AuthStatus status);
  QCoro::Task<bool> performRevoke(Attempt attempt);
  QCoro::Task<Attempt> loadOrCreateAttempt(MotionPushRegistrationOperation operation, qint64 expectedRevision,
                                           const std::optional<PlatformPushToken> &token);
  QCoro::Task<> persistReceipt(const Receipt &receipt, const Attempt &attempt,
                               const std::optional<PlatformPushToken> &endpoint);
  QCoro::Task<> persistObservedStatus(const Status &status, const std::optional<PlatformPushToken> &endpoint);
  QCoro::Task<> deleteStateIfAny();
  qint64 nextPreferenceTimestamp(const std::optional<MotionPushPreference> &previous) const;
  QCoro::Task<> storeAdoptedPreference(bool desiredEnabled);

  void ensureTokenObservation();
  void detachTokenObservation();
  void cancelTokenObservation();

  void cancelRetryTimer();
  void startRetryTimer(qint64 delayMs);
  qint64 backoff(qint64 n) const;
  void scheduleEphemeralRetry(Issue issue, Phase phase, std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  QCoro::Task<> persistAttemptRetry(Attempt attempt, bool wanted, std::optional<std::chrono::seconds> retryAfter);
  void scheduleAttemptRetry(const Attempt &attempt, std::optional<bool> wanted = std::nullopt);
  void retryCallback();

  QCoro::Task<> enableFromUserActionCore();
  QCoro::Task<> resetRecoveryFromUserAction();
  QCoro::Task<> repairMissingPreferenceLatch();
  QCoro::Task<> resetCorruptStateCore();
  QCoro::Task<> clearLatchCore(SecretStore *verifiedReads);

  PlatformPushPort &port_;
  MotionPushRegistrationTransport &transport_;
  MotionPushPreferenceVault &preferences_;
  MotionPushOptInLatch &latch_;
  MotionPushRegistrationAttemptVault &attempts_;
  MotionPushRegistrationStateVault &states_;
  ScopeLoader scopeLoader_;
  Options options_;
  SerialOperationQueue chain_;
  MotionPushRegistrationSnapshot snapshot_;

  std::optional<MotionPushRegistrationScope> scope_;
  std::optional<MotionPushPreference> preference_;
  QMetaObject::Connection tokenConnection_;
  QMetaObject::Connection tokenErrorConnection_;
  bool subscribed_ = false;
  quint64 tokenGeneration_ = 0;
  std::unique_ptr<MotionPushRetryTimer> retryTimer_;
  qint64 retryCount_ = 0;
  bool loaded_ = false;
  bool registrationStarted_ = false;
  bool quiesced_ = false;
  bool scopeAdopted_ = false;
  bool closed_ = false;
  bool streamClosed_ = false;
};

}  // namespace qf
