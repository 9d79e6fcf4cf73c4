#pragma once
// The durable attempt of a server mutation that must survive a crash or a lost answer: a fresh
// 32-byte idempotency key, the digests of the attempt's scope and request, the exact canonical
// request, and once verified the exact canonical result. AccountBootstrapAttemptVault keeps it under
// "quillfence.account.bootstrap_attempt.v1" of the store it is given (adapters redirect the key),
// with every store call bounded by 10 s and every write read back, on a lane per (owner store, lane
// key). A record that cannot be read fails every operation closed and is never repaired here.
// UI thread only.
#include "security/account/account_trust_errors.h"
#include "security/store/exact_record_vault.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qf {

// Non-empty, at most 4096 UTF-8 bytes, a JSON object, and exactly its own compact re-encoding.
bool isCanonicalAttemptPayload(const std::string &text);

class AccountBootstrapAttempt {
 public:
  // Construction rules in order: digests ("invalid_request_digest"), key ("invalid_encoding"),
  // presence ("invalid_attempt_state"), request payload ("invalid_request_payload",
  // "request_payload_digest_mismatch"), result payload ("invalid_result_payload").
  AccountBootstrapAttempt(QString idempotencyKey, QByteArray requestDigestSha256,
                          std::optional<QByteArray> scopeDigestSha256, std::optional<std::string> requestPayload,
                          std::optional<std::string> verifiedResultPayload);

  const QString &idempotencyKey() const { return idempotencyKey_; }
  QByteArray requestDigestSha256() const { return requestDigestSha256_; }
  // Both throw the "lacks replay state" state error for a legacy attempt.
  QByteArray scopeDigestSha256() const;
  const std::string &requestPayload() const;
  bool isLegacy() const { return !requestPayload_.has_value(); }
  bool hasRequestPayload() const { return requestPayload_.has_value(); }
  const std::optional<std::string> &verifiedResultPayload() const { return verifiedResultPayload_; }
  bool isSameAttempt(const AccountBootstrapAttempt &other) const;
  std::string printed() const;

 private:
  QString idempotencyKey_;
  QByteArray requestDigestSha256_;
  std::optional<QByteArray> scopeDigestSha256_;
  std::optional<std::string> requestPayload_;
  std::optional<std::string> verifiedResultPayload_;
};

// Version 2 {"version","idempotencyKey","scopeDigestSha256","requestDigestSha256","requestPayload",
// "verifiedResultPayload"} is written; a legacy version 1 {"version","idempotencyKey",
// "requestDigestSha256"} still reads. A record that fails its checks is the invalid-attempt state
// error; other failures are AccountBootstrapAttemptException.
struct AccountBootstrapAttemptRecord {
  using Record = AccountBootstrapAttempt;
  static constexpr char kStorageKey[] = "quillfence.account.bootstrap_attempt.v1";
  static constexpr std::size_t kMaxRecordBytes = 8192;
  std::optional<SecretBytes> encode(const AccountBootstrapAttempt &attempt) const;
  std::optional<AccountBootstrapAttempt> decode(const SecretBytes &stored) const;
  static AccountBootstrapAttemptException unavailable();
  static AccountTrustStateError corrupt();
  static AccountBootstrapAttemptException tooLarge();
  static AccountBootstrapAttemptException writeConflict();
  static AccountBootstrapAttemptException deleteConflict();
};

struct AccountBootstrapAttemptVaultOptions {
  // Returns the requested number of secure random bytes.
  using RandomSource = std::function<QByteArray(std::size_t)>;
  QString storageSerializationKey = QStringLiteral("quillfence.account.bootstrap_attempt.v1");
  // The store whose lanes hold this vault's lane; the vault's own store when null.
  SecretStore *storageSerializationOwner = nullptr;
  RandomSource randomSource;
  std::chrono::milliseconds storeTimeout{10000};
};

class AccountBootstrapAttemptVault {
 public:
  static constexpr const char *kStorageKey = AccountBootstrapAttemptRecord::kStorageKey;
  static constexpr std::size_t kMaxRecordBytes = AccountBootstrapAttemptRecord::kMaxRecordBytes;
  static constexpr std::chrono::milliseconds kStoreTimeout{10000};
  using RandomSource = AccountBootstrapAttemptVaultOptions::RandomSource;
  using Options = AccountBootstrapAttemptVaultOptions;

  // A lane key that is empty or longer than 96 characters is std::invalid_argument naming
  // "storageSerializationKey".
  explicit AccountBootstrapAttemptVault(SecretStore &store);
  AccountBootstrapAttemptVault(SecretStore &store, Options options);

  QCoro::Task<std::optional<AccountBootstrapAttempt>> load();
  QCoro::Task<AccountBootstrapAttempt> loadOrCreate(QByteArray requestDigestSha256, std::string requestPayload,
                                                    QByteArray scopeDigestSha256);
  QCoro::Task<AccountBootstrapAttempt> bindVerifiedResult(QString idempotencyKey, QByteArray requestDigestSha256,
                                                          std::string verifiedResultPayload);
  QCoro::Task<> complete(QString idempotencyKey);
  QCoro::Task<> discardUnverified(QString idempotencyKey);

 private:
  ExactRecordVault<AccountBootstrapAttemptRecord> vault_;
  RandomSource random_;
};

}  // namespace qf
