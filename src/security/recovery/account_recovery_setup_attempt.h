#pragma once
// The one pending Recovery Kit setup of this installation: the kit being installed (stored as its
// manual code, so its private key lives only in the keychain), the idempotency key every retry
// repeats and the request digest it was created for. Created before the first configuration
// request, kept until the user confirms the kit saved or the server shows it superseded, and
// deleted with a read-back. Every operation of every vault over one store runs on the record's lane.
// A stored record that cannot be read blocks every setup with the state error until it is repaired.
// UI thread only; the store outlives the vault.
#include "security/recovery/account_recovery_kit.h"
#include "security/store/exact_record_vault.h"

#include <QCoroTask>

#include <optional>

namespace qf {

class AccountRecoverySetupAttemptException : public AccountTrustCodeException {
 public:
  explicit AccountRecoverySetupAttemptException(std::string code)
      : AccountTrustCodeException("AccountRecoverySetupAttemptException", std::move(code)) {}
};

namespace account_recovery_messages {
inline constexpr const char *kInvalidStoredSetupAttempt =
    "Stored account recovery setup attempt is invalid; explicit recovery reconciliation is required.";
inline constexpr const char *kInvalidStoredRedemptionAttempt =
    "Stored account recovery redemption attempt is invalid; exact server reconciliation is required.";
}  // namespace account_recovery_messages

class AccountRecoverySetupAttempt {
 public:
  // The digest must be 32 bytes ("invalid_request_digest"); the key canonical base64url of 32 bytes,
  // not all zero ("invalid_idempotency_key").
  AccountRecoverySetupAttempt(AccountRecoveryKit kit, QString idempotencyKey, QByteArray requestDigestSha256);
  const AccountRecoveryKit &kit() const { return kit_; }
  const QString &idempotencyKey() const { return idempotencyKey_; }
  QByteArray requestDigestSha256() const { return digest_; }
  bool hasSameRequest(const AccountRecoverySetupAttempt &other) const;
  bool hasSameAttempt(const AccountRecoverySetupAttempt &other) const;
  std::string printed() const;

 private:
  AccountRecoveryKit kit_;
  QString idempotencyKey_;
  QByteArray digest_;
};

// What a fresh server status says about a kit.
class AccountRecoverySetupSupersessionEvidence {
 public:
  // "invalid_supersession_evidence" for a negative generation or a fingerprint of another length.
  AccountRecoverySetupSupersessionEvidence(qint64 generation, std::optional<QByteArray> fingerprintSha256);
  // A lower kit generation, or the same generation with another fingerprint.
  bool provesSupersessionOf(const AccountRecoveryKit &kit) const;

 private:
  qint64 generation_;
  std::optional<QByteArray> fingerprint_;
};

struct AccountRecoverySetupAttemptRecord : ExactJsonRecordRules<AccountRecoverySetupAttemptRecord> {
  using Record = AccountRecoverySetupAttempt;
  static constexpr char kStorageKey[] = "quillfence.account.recovery_setup_attempt.v1";
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr qint64 kVersion = 1;
  static constexpr std::array<std::string_view, 4> kKeys{"version", "kitCode", "idempotencyKey", "requestDigestSha256"};
  static Json toJson(const AccountRecoverySetupAttempt &attempt);
  static AccountRecoverySetupAttempt fromJson(const Json &record);
  std::optional<SecretBytes> encode(const AccountRecoverySetupAttempt &attempt) const;
  static AccountRecoverySetupAttemptException unavailable();
  static AccountTrustStateError corrupt();
  static AccountRecoverySetupAttemptException tooLarge();
  static AccountRecoverySetupAttemptException writeConflict();
  static AccountRecoverySetupAttemptException deleteConflict();
};

class AccountRecoverySetupAttemptVault {
 public:
  using RandomSource = std::function<std::vector<int>(std::size_t)>;

  explicit AccountRecoverySetupAttemptVault(SecretStore &store, RandomSource random = {});

  QCoro::Task<std::optional<AccountRecoverySetupAttempt>> load();
  // The stored attempt when it is the same request; else "recovery_setup_request_mismatch". With
  // nothing stored, a new attempt with a fresh idempotency key, written and read back.
  QCoro::Task<AccountRecoverySetupAttempt> loadOrCreate(AccountRecoveryKit kit, QByteArray requestDigestSha256);
  // Deletes the record when it is exactly this attempt; nothing stored ends the call.
  QCoro::Task<> deleteExact(QString idempotencyKey, AccountRecoveryKit kit, QByteArray requestDigestSha256);
  // deleteExact, only when the evidence proves the kit superseded ("recovery_setup_supersession_unproven").
  QCoro::Task<> discardSuperseded(AccountRecoverySetupSupersessionEvidence evidence, QString idempotencyKey,
                                  AccountRecoveryKit kit, QByteArray requestDigestSha256);

 private:
  ExactRecordVault<AccountRecoverySetupAttemptRecord> vault_;
  RandomSource random_;
};

// Draws `length` byte values from the system's secure generator, for the random sources above.
std::vector<int> secureRecoveryRandomValues(std::size_t length);

}  // namespace qf
