#pragma once
// The last registration fact this device learned from the control plane: for which account, device
// key, fingerprint and authentication revision, whether the server's registration is active, revoked
// or absent, its revision, the endpoint (as a digest) and when it was observed and completed. One
// keychain record, written with an exact read-back; it moves only forward in revision and time, and a
// record that cannot be read fails closed until purgeUnreadable(). Every keychain call is bounded by
// 12 s; every operation runs on the record's serial lane. UI thread only.
#include "core/coded_exception.h"
#include "push/port/push_models.h"
#include "push/vault/motion_push_exact_record.h"
#include "security/store/exact_record_vault.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace qf {

enum class MotionPushRemoteRegistrationState { absent, active, revoked };
QString wireText(MotionPushRemoteRegistrationState state);

enum class MotionPushRegistrationStateFailure {
  invalidValue,
  secureStorageUnavailable,
  scopeMismatch,
  invalidTransition,
  recordMismatch,
  storedRecordCorrupt,
  corruptRecoveryNotRequired,
  mutationUnconfirmed,
};
const char *motionPushRegistrationStateFailureName(MotionPushRegistrationStateFailure failure) noexcept;

class MotionPushRegistrationStateException : public CodedException<MotionPushRegistrationStateFailure> {
 public:
  explicit MotionPushRegistrationStateException(MotionPushRegistrationStateFailure failure)
      : CodedException("MotionPushRegistrationStateException", failure, motionPushRegistrationStateFailureName(failure),
                       PrintedDetails::redacted) {}
};

class MotionPushRegistrationStateRecord {
 public:
  struct Endpoint {
    PlatformPushProvider provider;
    PlatformPushEnvironment environment;
    QString appId;
    QByteArray endpointTokenDigestSha256;
  };
  struct Completion {
    qint64 completedAtEpochMs = 0;
    std::optional<QByteArray> idempotencyKeyDigestSha256;
  };

  // Every rule of the record; invalidValue otherwise.
  MotionPushRegistrationStateRecord(QString accountId, QString deviceKeyId, qint64 accountAuthRevision,
                                    MotionPushRemoteRegistrationState remoteState, qint64 revision,
                                    std::optional<Endpoint> endpoint, qint64 observedAtEpochMs,
                                    std::optional<Completion> completion, QByteArray deviceFingerprintSha256);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  qint64 accountAuthRevision() const { return accountAuthRevision_; }
  MotionPushRemoteRegistrationState remoteState() const { return remoteState_; }
  qint64 revision() const { return revision_; }
  const std::optional<Endpoint> &endpoint() const { return endpoint_; }
  qint64 observedAtEpochMs() const { return observedAtEpochMs_; }
  std::optional<qint64> completedAtEpochMs() const;
  std::optional<QByteArray> completionIdempotencyKeyDigestSha256() const;
  QByteArray deviceFingerprintSha256() const { return QByteArray(fingerprint_.constData(), fingerprint_.size()); }

  bool hasSameScope(const MotionPushRegistrationStateRecord &other) const;
  bool hasSameRemoteValue(const MotionPushRegistrationStateRecord &other) const;
  bool hasExactValue(const MotionPushRegistrationStateRecord &other) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  qint64 accountAuthRevision_;
  MotionPushRemoteRegistrationState remoteState_;
  qint64 revision_;
  std::optional<Endpoint> endpoint_;
  qint64 observedAtEpochMs_;
  std::optional<Completion> completion_;
  QByteArray fingerprint_;
  QByteArray accountIdBytes_;
  QByteArray deviceKeyIdBytes_;
};

namespace detail {
struct MotionPushRegistrationStateRules
    : MotionPushRecordRules<MotionPushRegistrationStateException, MotionPushRegistrationStateRecord> {
  static constexpr char kStorageKey[] = "quillfence.motion_push.registration_state.v1";
  std::optional<SecretBytes> encode(const Record &record) const;
  std::optional<Record> decode(const SecretBytes &stored) const;
};
}  // namespace detail

class MotionPushRegistrationStateVault {
 public:
  explicit MotionPushRegistrationStateVault(SecretStore &store,
                                            std::chrono::milliseconds storeTimeout = kSecretStoreOperationTimeout);

  QCoro::Task<std::optional<MotionPushRegistrationStateRecord>> load();
  // Forward only: never a lower revision or observation time, the same remote value at the same
  // revision, completion facts added but never changed or dropped.
  QCoro::Task<> replace(MotionPushRegistrationStateRecord record);
  QCoro::Task<> deleteExact(MotionPushRegistrationStateRecord record);
  QCoro::Task<> purgeUnreadable();

 private:
  QCoro::Task<> replaceOnLane(MotionPushRegistrationStateRecord record);

  ExactRecordVault<detail::MotionPushRegistrationStateRules> vault_;
};

}  // namespace qf
