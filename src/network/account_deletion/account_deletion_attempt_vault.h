#pragma once
// The one durable record of a permanent account deletion: its account, device key and idempotency
// key, and whether the request may already have reached the server. Created before anything is
// sent, marked immediately before the request is handed to the transport, removed only after the
// clean-up marker records the server's receipt, after a confirmed abandonment, or on cancellation
// while still prepared. Every write is read back; every delete is confirmed by a read that finds
// nothing; a stored record that cannot be read is copied to a quarantine key and removed instead of
// being trusted or silently dropped. All operations of every vault over one store run one at a time
// on the record's lane of that store. UI thread only; the store outlives the vault.
#include "security/account/account_trust_errors.h"
#include "security/store/exact_record_vault.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qf {

class AccountDeletionAttemptException : public AccountTrustCodeException {
 public:
  explicit AccountDeletionAttemptException(std::string code)
      : AccountTrustCodeException("AccountDeletionAttemptException", std::move(code)) {}
};

enum class AccountDeletionAttemptPhase { prepared, mayHaveBeenDispatched };

// "prepared" or "may_have_been_dispatched".
const char *accountDeletionAttemptPhaseText(AccountDeletionAttemptPhase phase);

class AccountDeletionAttempt {
 public:
  // ControlPlaneProtocolException "invalid_account_id", "invalid_device_key_id" (canonical identifiers)
  // or "invalid_idempotency_key" (canonical base64url of 32 bytes).
  AccountDeletionAttempt(QString accountId, QString deviceKeyId, QString idempotencyKey,
                         AccountDeletionAttemptPhase phase);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &idempotencyKey() const { return idempotencyKey_; }
  AccountDeletionAttemptPhase phase() const { return phase_; }
  // Same account, device key and idempotency key; the phase is not compared.
  bool hasSameScope(const AccountDeletionAttempt &other) const;
  AccountDeletionAttempt withPhase(AccountDeletionAttemptPhase phase) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString idempotencyKey_;
  AccountDeletionAttemptPhase phase_;
};

// Version 2 {"version":2,"accountId","deviceKeyId","idempotencyKey","phase"} is written; version 1
// without a phase reads as possibly dispatched. decode() refuses (nothing) whatever is unreadable.
struct AccountDeletionAttemptRecord
    : ExactRecordCodes<AccountDeletionAttemptException, "secure_storage_unavailable", "secure_storage_unavailable",
                       "deletion_attempt_write_conflict", "deletion_attempt_write_conflict",
                       "deletion_attempt_delete_incomplete"> {
  using Record = AccountDeletionAttempt;
  static constexpr char kStorageKey[] = "quillfence.account.deletion_attempt.v1";
  static constexpr std::size_t kMaxRecordBytes = 4096;
  std::optional<SecretBytes> encode(const AccountDeletionAttempt &attempt) const;
  std::optional<AccountDeletionAttempt> decode(const SecretBytes &stored) const;
};

class AccountDeletionAttemptVault {
 public:
  static constexpr const char *kQuarantineKey = "quillfence.account.deletion_attempt.quarantine.v1";
  // Returns the requested number of random byte values; tests hand in short or out-of-range ones.
  using RandomSource = std::function<std::vector<int>(std::size_t)>;

  explicit AccountDeletionAttemptVault(SecretStore &store, RandomSource random = {});
  ~AccountDeletionAttemptVault();
  AccountDeletionAttemptVault(const AccountDeletionAttemptVault &) = delete;
  AccountDeletionAttemptVault &operator=(const AccountDeletionAttemptVault &) = delete;

  // The stored attempt, or nothing (also after quarantining an unreadable record).
  QCoro::Task<std::optional<AccountDeletionAttempt>> load();
  // The stored attempt of this account and device key in whatever phase, or a new prepared one with
  // a fresh idempotency key; an attempt of another scope fails with "deletion_scope_mismatch".
  QCoro::Task<AccountDeletionAttempt> loadOrCreate(QString accountId, QString deviceKeyId);
  // The stored attempt, possibly dispatched; "deletion_attempt_write_conflict" unless it is `attempt`.
  QCoro::Task<AccountDeletionAttempt> markMayHaveBeenDispatched(AccountDeletionAttempt attempt);
  // True when no attempt is left (none, or a prepared one removed); false for one possibly dispatched.
  QCoro::Task<bool> cancelPrepared();
  // Removes the stored record when it is `attempt`; another attempt: "deletion_attempt_write_conflict".
  QCoro::Task<> removeExact(AccountDeletionAttempt attempt);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
