/*
 * Declares what the session, the retry schedule, the exchange and the notifications controller
 * pass to one another. A snapshot pairs a phase with an optional issue and retry time, and is
 * replaced whole at each publication. The scope can be compared with a given principal, with or
 * without the revision. Requests go through an abstract transport and timers come from a factory,
 * so either can be replaced without touching the callers.
 */
#pragma once
// The values of the motion-push registration coordinator: its phases and issues, the immutable
// snapshot it publishes, who registers (the scope), its own failure, the control-plane view it
// drives (the transport) and its one retry timer. Values are immutable; UI thread only.
#include "core/coded_exception.h"
#include "push/client/motion_push_client.h"
#include "push/port/push_models.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qf {

enum class MotionPushRegistrationPhase {
  uninitialized,
  unsupported,
  disabled,
  authorizing,
  authorizationRequired,
  authorizationDenied,
  waitingForEndpoint,
  registering,
  enabled,
  // MotionPushRetrySchedule::scheduleAttempt() publishes this while push is wanted, and
  // cleanupPending while it is not.
  retryScheduled,
  disabling,
  cleanupPending,
  recoveryRequired,
  accountDeletionQuiesced,
  closed,
};
const char *motionPushRegistrationPhaseName(MotionPushRegistrationPhase phase) noexcept;

enum class MotionPushRegistrationIssue {
  noActiveScope,
  preferenceRecoveryRequired,
  durableStateInvalid,
  durableStateCorrupt,
  scopeMismatch,
  authorizationUnavailable,
  endpointUnavailable,
  secureStorageUnavailable,
  transientFailure,
  serviceRejected,
  cleanupPending,
  authenticationEpochChanged,
};
const char *motionPushRegistrationIssueName(MotionPushRegistrationIssue issue) noexcept;
const char *platformPushAuthorizationStatusName(PlatformPushAuthorizationStatus status) noexcept;

// The session fills this as an aggregate in declaration order, so reordering or inserting a field
// changes what emitSnapshot() must pass.
struct MotionPushRegistrationSnapshot {
  MotionPushRegistrationPhase phase = MotionPushRegistrationPhase::uninitialized;
  // None means that no preference has been adopted, which differs from a wish of false; the retry
  // schedule, however, publishes false for none.
  std::optional<bool> desiredEnabled;
  std::optional<PlatformPushAuthorizationStatus> authorizationStatus;
  std::optional<MotionPushRegistrationIssue> issue;
  // An in-memory retry publishes 1 at first and counts up until the schedule is settled, while an
  // attempt's retry publishes the count stored in its record.
  qint64 retryCount = 0;
  // The planned time in UTC epoch milliseconds, not a delay.
  std::optional<qint64> nextRetryAtEpochMs;

  bool operator==(const MotionPushRegistrationSnapshot &) const = default;
  std::string printed() const;
};

// Carried to the caller by MotionPushRegistrationCoordinatorException, whereas an issue is
// published in a snapshot.
enum class MotionPushRegistrationCoordinatorFailure {
  invalidScope,
  recoveryRequired,
  cleanupPending,
  accountDeletionNotQuiesced,
  accountDeletionEraseUnconfirmed,
  closed,
};
const char *motionPushRegistrationCoordinatorFailureName(MotionPushRegistrationCoordinatorFailure failure) noexcept;

class MotionPushRegistrationCoordinatorException : public CodedException<MotionPushRegistrationCoordinatorFailure> {
 public:
  explicit MotionPushRegistrationCoordinatorException(MotionPushRegistrationCoordinatorFailure failure)
      : CodedException("MotionPushRegistrationCoordinatorException", failure,
                       motionPushRegistrationCoordinatorFailureName(failure), PrintedDetails::redacted) {}
};

// Who registers: the signed-in account and device key, the key's fingerprint and the account's
// authentication revision. Checked on construction (invalidScope).
class MotionPushRegistrationScope {
 public:
  MotionPushRegistrationScope(QString accountId, QString deviceKeyId, qint64 accountAuthRevision,
                              QByteArray deviceFingerprintSha256);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  qint64 accountAuthRevision() const { return accountAuthRevision_; }
  // Builds a fresh copy from the raw bytes at each call, so the caller's array shares no storage
  // with the scope.
  QByteArray deviceFingerprintSha256() const { return QByteArray(fingerprint_.constData(), fingerprint_.size()); }

  // Same account and device key, fingerprints equal in constant time.
  bool hasPrincipal(const QString &accountId, const QString &deviceKeyId, const QByteArray &fingerprint) const;
  // Stricter than hasPrincipal(): for the same account, key and fingerprint, a scope at revision 3
  // has the principal but does not match revision 4.
  bool matches(const QString &accountId, const QString &deviceKeyId, const QByteArray &fingerprint,
               qint64 accountAuthRevision) const {
    return hasPrincipal(accountId, deviceKeyId, fingerprint) && accountAuthRevision_ == accountAuthRevision;
  }
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  qint64 accountAuthRevision_;
  // Exactly 32 bytes once construction has succeeded.
  QByteArray fingerprint_;
};

// The coordinator's view of the control plane.
class MotionPushRegistrationTransport {
 public:
  virtual ~MotionPushRegistrationTransport() = default;
  // Token and key are taken by value, so an implementation written as a coroutine keeps them in
  // its own frame across suspension.
  virtual QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> upsert(PlatformPushToken token,
                                                                        qint64 expectedRevision,
                                                                        QByteArray idempotencyKey) = 0;
  virtual QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> revoke(qint64 expectedRevision,
                                                                        QByteArray idempotencyKey) = 0;
  virtual QCoro::Task<ControlPlaneMotionPushRegistrationStatus> status() = 0;
  virtual QCoro::Task<ControlPlaneMotionPushEndpointReconciliation> reconcile(PlatformPushToken token) = 0;
};

class ControlPlaneMotionPushRegistrationTransport final : public MotionPushRegistrationTransport {
 public:
  // The service is borrowed and must outlive the transport.
  explicit ControlPlaneMotionPushRegistrationTransport(ControlPlaneMotionPushRegistrationService &service)
      : service_(service) {}
  // A plain function and not a coroutine: it returns the service's task as it is, so a failure
  // reaches the awaiting caller untranslated.
  QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> upsert(PlatformPushToken token, qint64 expectedRevision,
                                                                QByteArray idempotencyKey) override {
    return service_.upsert(std::move(token), expectedRevision, std::move(idempotencyKey));
  }
  QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> revoke(qint64 expectedRevision,
                                                                QByteArray idempotencyKey) override {
    return service_.revoke(expectedRevision, std::move(idempotencyKey));
  }
  QCoro::Task<ControlPlaneMotionPushRegistrationStatus> status() override { return service_.status(); }
  QCoro::Task<ControlPlaneMotionPushEndpointReconciliation> reconcile(PlatformPushToken token) override {
    return service_.reconcile(std::move(token));
  }
  std::string printed() const { return "ControlPlaneMotionPushRegistrationTransport([REDACTED])"; }

 private:
  ControlPlaneMotionPushRegistrationService &service_;
};

// A scheduled retry; destroying it cancels it too.
class MotionPushRetryTimer {
 public:
  virtual ~MotionPushRetryTimer() = default;
  // Must tolerate a call from inside the running callback, after the timer has fired, since
  // MotionPushRetrySchedule::fired() makes one.
  virtual void cancel() = 0;
};

using MotionPushRetryTimerFactory =
    std::function<std::unique_ptr<MotionPushRetryTimer>(std::chrono::milliseconds delay, std::function<void()> fire)>;

// A one-shot timer of the event loop.
std::unique_ptr<MotionPushRetryTimer> makePlatformMotionPushRetryTimer(std::chrono::milliseconds delay,
                                                                       std::function<void()> fire);

}  // namespace qf
