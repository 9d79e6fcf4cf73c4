#pragma once
// The one pending registration mutation of this installation, stored before the server is asked:
// the operation, its scope, a fresh 32-byte idempotency key and a digest binding all of it, with the
// retry count and the earliest time of the next try. After a crash the same request goes out again
// under the same key, so the server recognises the retry; a differing intent is refused instead of
// reusing the key. Removed, with read-back, once the outcome is confirmed. Every keychain call is
// bounded by 12 s; every operation runs on the record's serial lane. UI thread only.
#include "core/coded_exception.h"
#include "push/port/push_models.h"
#include "push/vault/motion_push_exact_record.h"
#include "security/store/exact_record_vault.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace qf {

enum class MotionPushRegistrationOperation { upsert, revoke };
QString wireText(MotionPushRegistrationOperation operation);

enum class MotionPushRegistrationAttemptFailure {
  invalidValue,
  intentMismatch,
  secureStorageUnavailable,
  mutationUnconfirmed,
  storedRecordCorrupt,
  recordMismatch,
  entropyUnavailable,
  corruptRecoveryNotRequired,
};
const char *motionPushRegistrationAttemptFailureName(MotionPushRegistrationAttemptFailure failure) noexcept;

class MotionPushRegistrationAttemptException : public CodedException<MotionPushRegistrationAttemptFailure> {
 public:
  explicit MotionPushRegistrationAttemptException(MotionPushRegistrationAttemptFailure failure)
      : CodedException("MotionPushRegistrationAttemptException", failure,
                       motionPushRegistrationAttemptFailureName(failure), PrintedDetails::redacted) {}
};

// What a mutation asks for; checked on construction (invalidValue).
struct MotionPushAttemptIntent {
  struct Endpoint {
    PlatformPushProvider provider;
    PlatformPushEnvironment environment;
    QString appId;
    QByteArray endpointTokenDigestSha256;
  };
  MotionPushAttemptIntent(MotionPushRegistrationOperation operation, QString accountId, QString deviceKeyId,
                          QByteArray deviceFingerprintSha256, qint64 accountAuthRevision, qint64 expectedRevision,
                          std::optional<Endpoint> endpoint);

  MotionPushRegistrationOperation operation;
  QString accountId;
  QString deviceKeyId;
  QByteArray accountIdBytes;
  QByteArray deviceKeyIdBytes;
  QByteArray deviceFingerprintSha256;
  qint64 accountAuthRevision;
  qint64 expectedRevision;
  std::optional<Endpoint> endpoint;

  // SHA-256 over the intent and the key, in the fixed binding layout.
  QByteArray bindingDigest(const QByteArray &idempotencyKey) const;
};

class MotionPushRegistrationAttemptRecord {
 public:
  MotionPushRegistrationAttemptRecord(MotionPushAttemptIntent intent, QByteArray idempotencyKey,
                                      qint64 createdAtEpochMs, qint64 retryCount, qint64 nextEligibleAtEpochMs);

  const MotionPushAttemptIntent &intent() const { return intent_; }
  MotionPushRegistrationOperation operation() const { return intent_.operation; }
  QByteArray idempotencyKey() const { return QByteArray(key_.constData(), key_.size()); }
  const QByteArray &requestBindingDigestSha256() const { return binding_; }
  qint64 createdAtEpochMs() const { return createdAtEpochMs_; }
  qint64 retryCount() const { return retryCount_; }
  qint64 nextEligibleAtEpochMs() const { return nextEligibleAtEpochMs_; }

  bool hasExactValue(const MotionPushRegistrationAttemptRecord &other) const;
  std::string printed() const;

 private:
  MotionPushAttemptIntent intent_;
  QByteArray key_;
  QByteArray binding_;
  qint64 createdAtEpochMs_;
  qint64 retryCount_;
  qint64 nextEligibleAtEpochMs_;
};

namespace detail {
struct MotionPushRegistrationAttemptRules
    : MotionPushRecordRules<MotionPushRegistrationAttemptException, MotionPushRegistrationAttemptRecord> {
  static constexpr char kStorageKey[] = "quillfence.motion_push.registration_attempt.v1";
  std::optional<SecretBytes> encode(const Record &record) const;
  std::optional<Record> decode(const SecretBytes &stored) const;
};
}  // namespace detail

class MotionPushRegistrationAttemptVault {
 public:
  using RandomSource = std::function<QByteArray(qsizetype)>;
  using Clock = std::function<qint64()>;

  explicit MotionPushRegistrationAttemptVault(SecretStore &store, Clock nowEpochMs = {}, RandomSource random = {},
                                              std::chrono::milliseconds storeTimeout = kSecretStoreOperationTimeout);

  QCoro::Task<std::optional<MotionPushRegistrationAttemptRecord>> load();
  // The stored record of this intent, created when none is stored; intentMismatch for another one.
  QCoro::Task<MotionPushRegistrationAttemptRecord> loadOrCreate(MotionPushAttemptIntent intent);
  QCoro::Task<MotionPushRegistrationAttemptRecord> updateRetry(MotionPushRegistrationAttemptRecord current,
                                                               qint64 nextEligibleAtEpochMs, qint64 retryCount);
  QCoro::Task<> completeExact(MotionPushRegistrationAttemptRecord record);
  QCoro::Task<> purgeUnreadable();

 private:
  QCoro::Task<MotionPushRegistrationAttemptRecord> loadOrCreateOnLane(MotionPushAttemptIntent intent);
  QCoro::Task<MotionPushRegistrationAttemptRecord> updateOnLane(MotionPushRegistrationAttemptRecord current,
                                                                qint64 nextEligibleAtEpochMs, qint64 retryCount);
  QCoro::Task<MotionPushRegistrationAttemptRecord> writeExact(MotionPushRegistrationAttemptRecord record);

  ExactRecordVault<detail::MotionPushRegistrationAttemptRules> vault_;
  Clock now_;
  RandomSource random_;
};

}  // namespace qf
