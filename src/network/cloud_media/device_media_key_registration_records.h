#pragma once
// The two keychain records of this device's media-key registration. The attempt record keeps the
// idempotency key and the digests that bind a retry to exactly the same signed request, from the
// first try until the confirmed registration is stored; the state record keeps the server's
// confirmed registration (recipient media key id, revision 1) for one account, device key and media
// key fingerprint and is only ever replaced, never deleted. Both are exact records read back after
// every write and delete; byte fields are compared in constant time. All operations on one record,
// by any vault over the same store, run one at a time on the record's lane. UI thread only.
#include "core/coded_exception.h"
#include "security/store/exact_record_vault.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qf {

class DeviceMediaKeyRegistrationAttemptException : public CodedException<std::string> {
 public:
  explicit DeviceMediaKeyRegistrationAttemptException(std::string code)
      : CodedException("DeviceMediaKeyRegistrationAttemptException", code, PrintedDetails::redacted) {}
};

class DeviceMediaKeyRegistrationStateException : public CodedException<std::string> {
 public:
  explicit DeviceMediaKeyRegistrationStateException(std::string code)
      : CodedException("DeviceMediaKeyRegistrationStateException", code, PrintedDetails::redacted) {}
};

// The scope an attempt belongs to; absent in a record of version 1.
struct DeviceMediaKeyRegistrationScope {
  QString accountId;
  QString deviceKeyId;
  QString authenticationOrigin;
  bool operator==(const DeviceMediaKeyRegistrationScope &) const = default;
};

class DeviceMediaKeyRegistrationAttempt {
 public:
  DeviceMediaKeyRegistrationAttempt(std::optional<DeviceMediaKeyRegistrationScope> scope, QString idempotencyKey,
                                    QByteArray publicKeyFingerprintSha256, QByteArray requestDigestSha256);

  const std::optional<DeviceMediaKeyRegistrationScope> &scope() const { return scope_; }
  const QString &idempotencyKey() const { return idempotencyKey_; }
  static qint64 expectedMediaKeyRevision() { return 0; }
  const QByteArray &publicKeyFingerprintSha256() const { return fingerprint_; }
  const QByteArray &requestDigestSha256() const { return requestDigest_; }
  // Same scope, idempotency key, fingerprint and request digest (bytes in constant time).
  bool sameAs(const DeviceMediaKeyRegistrationAttempt &other) const;
  QString toString() const;

 private:
  std::optional<DeviceMediaKeyRegistrationScope> scope_;
  QString idempotencyKey_;
  QByteArray fingerprint_;
  QByteArray requestDigest_;
};

class DeviceMediaKeyRegistrationState {
 public:
  // An identifier that is not canonical base64url of 16 bytes: ControlPlaneProtocolException;
  // a fingerprint that is not 32 bytes, a revision other than 1 or a time that is not UTC in whole
  // milliseconds: "invalid_registration_state".
  DeviceMediaKeyRegistrationState(QString accountId, QString deviceKeyId, QString recipientMediaKeyId,
                                  qint64 mediaKeyRevision, QByteArray publicKeyFingerprintSha256,
                                  QDateTime createdAtUtc);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &recipientMediaKeyId() const { return recipientMediaKeyId_; }
  qint64 mediaKeyRevision() const { return revision_; }
  const QByteArray &publicKeyFingerprintSha256() const { return fingerprint_; }
  const QDateTime &createdAtUtc() const { return createdAtUtc_; }
  // Equal identifiers and fingerprint (constant time), revision and creation time.
  bool sameAs(const DeviceMediaKeyRegistrationState &other) const;
  bool hasScope(const QString &accountId, const QString &deviceKeyId) const;
  QString toString() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString recipientMediaKeyId_;
  QByteArray accountIdBytes_;
  QByteArray deviceKeyIdBytes_;
  QByteArray recipientMediaKeyIdBytes_;
  qint64 revision_;
  QByteArray fingerprint_;
  QDateTime createdAtUtc_;
};

struct DeviceMediaKeyRegistrationAttemptRecord
    : ExactRecordCodes<DeviceMediaKeyRegistrationAttemptException, "secure_storage_unavailable",
                       "stored_media_key_registration_attempt_corrupt", "stored_media_key_registration_attempt_corrupt",
                       "media_key_registration_write_conflict"> {
  using Record = DeviceMediaKeyRegistrationAttempt;
  static constexpr char kStorageKey[] = "quillfence.cloud_media.device_key_registration_attempt.v1";
  static constexpr std::size_t kMaxRecordBytes = 2048;
  std::optional<SecretBytes> encode(const DeviceMediaKeyRegistrationAttempt &attempt) const;
  std::optional<DeviceMediaKeyRegistrationAttempt> decode(const SecretBytes &stored) const;
};

struct DeviceMediaKeyRegistrationStateRecord
    : ExactRecordCodes<DeviceMediaKeyRegistrationStateException, "secure_storage_unavailable",
                       "stored_registration_state_corrupt", "registration_state_write_conflict",
                       "registration_state_write_conflict"> {
  using Record = DeviceMediaKeyRegistrationState;
  static constexpr char kStorageKey[] = "quillfence.cloud_media.device_key_registration_state.v1";
  static constexpr std::size_t kMaxRecordBytes = 2048;
  std::optional<SecretBytes> encode(const DeviceMediaKeyRegistrationState &state) const;
  std::optional<DeviceMediaKeyRegistrationState> decode(const SecretBytes &stored) const;
};

class DeviceMediaKeyRegistrationAttemptVault {
 public:
  // The requested number of random byte values; tests hand in short or out-of-range ones.
  using RandomSource = std::function<std::vector<int>(std::size_t length)>;
  // The 32-byte digest of the request that would be sent with the given idempotency key.
  using RequestDigestFactory = std::function<QByteArray(const QString &idempotencyKey)>;

  explicit DeviceMediaKeyRegistrationAttemptVault(SecretStore &store, RandomSource random = {});

  // The stored attempt when it would send exactly this request (or is a matching version 1 record),
  // else a new attempt with a fresh idempotency key; a stored attempt of exactly this scope made for
  // another fingerprint or request fails with "media_key_registration_attempt_mismatch".
  QCoro::Task<DeviceMediaKeyRegistrationAttempt> loadOrCreate(QString accountId, QString authenticationOrigin,
                                                              QString deviceKeyId,
                                                              QByteArray publicKeyFingerprintSha256,
                                                              RequestDigestFactory requestDigest);
  QCoro::Task<std::optional<DeviceMediaKeyRegistrationAttempt>> load();
  // Deletes the record when it belongs to this idempotency key; another key is a write conflict.
  QCoro::Task<> complete(QString idempotencyKey);
  // Deletes a record that cannot be read; a readable one fails "media_key_registration_repair_not_required".
  QCoro::Task<> discardCorrupt();

 private:
  QCoro::Task<DeviceMediaKeyRegistrationAttempt> loadOrCreateOnLane(DeviceMediaKeyRegistrationScope scope,
                                                                    QByteArray fingerprint,
                                                                    RequestDigestFactory requestDigest);
  QString newIdempotencyKey() const;

  ExactRecordVault<DeviceMediaKeyRegistrationAttemptRecord> vault_;
  RandomSource random_;
};

class DeviceMediaKeyRegistrationStateVault {
 public:
  explicit DeviceMediaKeyRegistrationStateVault(SecretStore &store);

  QCoro::Task<std::optional<DeviceMediaKeyRegistrationState>> load();
  // Writes the state into an empty record, or confirms the same state already stored.
  QCoro::Task<> store(DeviceMediaKeyRegistrationState state);
  // Compare-and-set: writes `next` only over `expected`; `next` already stored succeeds unwritten.
  QCoro::Task<> replace(DeviceMediaKeyRegistrationState expected, DeviceMediaKeyRegistrationState next);

 private:
  ExactRecordVault<DeviceMediaKeyRegistrationStateRecord> vault_;
};

}  // namespace qf
