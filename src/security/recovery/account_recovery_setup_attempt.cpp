/*
 * Creates, checks, stores and removes a pending account recovery setup, so that repeated calls for
 * one kit and request digest get the same idempotency key back. Constructors validate their input,
 * and the record rules turn an attempt into JSON and back for the generic exact-record vault. The
 * setup vault runs its read, comparison and write or delete as a single step on the record's lane.
 * Deletion needs a full match with the stored attempt, and the superseded path first asks the
 * evidence whether the kit may be dropped.
 */
#include "security/recovery/account_recovery_setup_attempt.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"

namespace qf {
namespace {

AccountRecoverySetupAttemptException setupFailure(const char *code) {
  return AccountRecoverySetupAttemptException(code);
}

QByteArray checkedSetupDigest(const QByteArray &digest) {
  if (digest.size() != 32) throw setupFailure("invalid_request_digest");
  // Building from pointer and size makes a deep copy, so the result shares no buffer with the
  // caller's array.
  return QByteArray(digest.constData(), digest.size());
}

QString checkedSetupKey(QString key) {
  QByteArray bytes;
  try {
    bytes = decodeCanonicalRecoveryBase64Url(key, 32);
  } catch (const AccountRecoveryEncodingException &) {
    throw setupFailure("invalid_idempotency_key");
  }
  // Zero bytes decode without error, so the decoder alone would let such a key through.
  if (std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; })) {
    throw setupFailure("invalid_idempotency_key");
  }
  return key;
}

template <typename T>
QCoro::Task<T> failedSetupTask(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return *static_cast<T *>(nullptr);
}

}  // namespace

// Default for RandomSource, which deals in ints; loadOrCreate turns the values back into bytes
// through validatedRecoveryBytes.
std::vector<int> secureRecoveryRandomValues(std::size_t length) {
  const SecretBytes bytes = secureRandomSecret(length);
  return std::vector<int>(bytes.begin(), bytes.end());
}

AccountRecoverySetupAttempt::AccountRecoverySetupAttempt(AccountRecoveryKit kit, QString idempotencyKey,
                                                         QByteArray requestDigestSha256)
    : kit_(std::move(kit)), digest_(checkedSetupDigest(requestDigestSha256)) {
  // Runs after the digest check in the initializer list, so when both inputs are bad the digest
  // error is the one reported.
  idempotencyKey_ = checkedSetupKey(std::move(idempotencyKey));
}

// Both comparisons finish before they are combined; joining the calls directly with && would skip
// the second and let timing show which part differed.
bool AccountRecoverySetupAttempt::hasSameRequest(const AccountRecoverySetupAttempt &other) const {
  const bool sameKit = kit_.hasSameSecretMaterial(other.kit_);
  const bool sameDigest = constantTimeBytesEqual(digest_, other.digest_);
  return sameKit && sameDigest;
}

bool AccountRecoverySetupAttempt::hasSameAttempt(const AccountRecoverySetupAttempt &other) const {
  const bool sameRequest = hasSameRequest(other);
  return constantTimeTextEqual(idempotencyKey_, other.idempotencyKey_) && sameRequest;
}

std::string AccountRecoverySetupAttempt::printed() const {
  return "AccountRecoverySetupAttempt(kit: [REDACTED], idempotencyKey: [REDACTED], requestDigestSha256: [REDACTED])";
}

AccountRecoverySetupSupersessionEvidence::AccountRecoverySetupSupersessionEvidence(
    qint64 generation, std::optional<QByteArray> fingerprintSha256)
    : generation_(generation), fingerprint_(std::move(fingerprintSha256)) {
  // A missing fingerprint is accepted here, but then equal generations can prove nothing.
  if (generation_ < 0 || (fingerprint_ && fingerprint_->size() != 32)) {
    throw setupFailure("invalid_supersession_evidence");
  }
}

// With evidence at generation 5, a kit at 4 is superseded and a kit at 6 is not. A kit at 5 is
// superseded only if the evidence has a fingerprint and it differs from the kit's.
bool AccountRecoverySetupSupersessionEvidence::provesSupersessionOf(const AccountRecoveryKit &kit) const {
  if (kit.generation() < generation_) return true;
  if (kit.generation() > generation_) return false;
  return fingerprint_ && !constantTimeBytesEqual(*fingerprint_, kit.fingerprintSha256());
}

// The field names must stay equal to kKeys and the version to kVersion, or decode() will refuse
// the record on the next read.
Json AccountRecoverySetupAttemptRecord::toJson(const AccountRecoverySetupAttempt &attempt) {
  Json record = Json::object();
  record["version"] = kVersion;
  record["kitCode"] = attempt.kit().manualCode().toStdString();
  record["idempotencyKey"] = attempt.idempotencyKey().toStdString();
  record["requestDigestSha256"] = canonicalRecoveryBase64Url(attempt.requestDigestSha256()).toStdString();
  return record;
}

// Hides the base encode() so the kit code can be wiped from the JSON once the bytes exist. An
// empty result makes the vault's write() throw tooLarge().
std::optional<SecretBytes> AccountRecoverySetupAttemptRecord::encode(const AccountRecoverySetupAttempt &attempt) const {
  Json record = toJson(attempt);
  std::optional<SecretBytes> encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
  eraseJsonTextField(record, "kitCode");
  return encoded;
}

// Exceptions thrown here never reach the caller as they are: decode() turns them into an empty
// result, which read() reports as corrupt(). The constructor repeats the key and digest checks on
// stored data.
AccountRecoverySetupAttempt AccountRecoverySetupAttemptRecord::fromJson(const Json &record) {
  const CorruptVaultField corrupt;
  std::string code = requireField<std::string>(record, "kitCode", corrupt);
  const QString key = requireField<QString>(record, "idempotencyKey", corrupt);
  const QString digest = requireField<QString>(record, "requestDigestSha256", corrupt);
  // The code's bytes as stored: anything outside the code's alphabet is refused.
  AccountRecoveryKit kit = AccountRecoveryKit::parseManualCode(QString::fromLatin1(code));
  eraseBytes(code);
  return AccountRecoverySetupAttempt(std::move(kit), key, decodeCanonicalRecoveryBase64Url(digest, 32));
}

AccountRecoverySetupAttemptException AccountRecoverySetupAttemptRecord::unavailable() {
  return setupFailure("secure_storage_unavailable");
}
// A different exception type from the other failures, so callers catching only
// AccountRecoverySetupAttemptException do not catch a corrupt record.
AccountTrustStateError AccountRecoverySetupAttemptRecord::corrupt() {
  return AccountTrustStateError(account_recovery_messages::kInvalidStoredSetupAttempt);
}
// Shares its code with writeConflict(), so the code alone does not tell an oversized record from a
// failed read-back.
AccountRecoverySetupAttemptException AccountRecoverySetupAttemptRecord::tooLarge() {
  return setupFailure("recovery_setup_attempt_write_conflict");
}
AccountRecoverySetupAttemptException AccountRecoverySetupAttemptRecord::writeConflict() {
  return setupFailure("recovery_setup_attempt_write_conflict");
}
AccountRecoverySetupAttemptException AccountRecoverySetupAttemptRecord::deleteConflict() {
  return setupFailure("recovery_setup_attempt_delete_conflict");
}

AccountRecoverySetupAttemptVault::AccountRecoverySetupAttemptVault(SecretStore &store, RandomSource random)
    : vault_(store), random_(random ? std::move(random) : RandomSource(secureRecoveryRandomValues)) {}

QCoro::Task<std::optional<AccountRecoverySetupAttempt>> AccountRecoverySetupAttemptVault::load() {
  return vault_.load();
}

QCoro::Task<AccountRecoverySetupAttempt> AccountRecoverySetupAttemptVault::loadOrCreate(
    AccountRecoveryKit kit, QByteArray requestDigestSha256) {
  QByteArray digest;
  try {
    digest = checkedSetupDigest(requestDigestSha256);
  } catch (...) {
    return failedSetupTask<AccountRecoverySetupAttempt>(std::current_exception());
  }
  // Reading, deciding and writing form one lane step. Split up, two calls could both find nothing
  // stored and create different keys. Inside the step use read() and write(), not load(), which
  // would wait for the lane this step holds.
  return vault_.onLane([this, kit, digest]() {
    // The inner lambda captures nothing and takes parameters, because a coroutine frame keeps its
    // parameters while captures vanish with the closure.
    return [](AccountRecoverySetupAttemptVault *self, AccountRecoveryKit offered,
              QByteArray offeredDigest) -> QCoro::Task<AccountRecoverySetupAttempt> {
      auto reading = self->vault_.read();
      const auto stored = co_await std::move(reading);
      if (stored) {
        // Borrows the stored key, since a retry knows only its kit and digest; hasSameRequest()
        // ignores the key. A mismatch throws and leaves the stored record untouched.
        const AccountRecoverySetupAttempt candidate(offered, stored->idempotencyKey(), offeredDigest);
        if (!stored->hasSameRequest(candidate)) throw setupFailure("recovery_setup_request_mismatch");
        AccountRecoverySetupAttempt copy = *stored;
        co_return copy;
      }
      const std::vector<int> values = self->random_(32);
      QByteArray bytes;
      try {
        bytes = validatedRecoveryBytes(values, "entropy_unavailable", 32, 32);
      } catch (const AccountRecoveryKitException &) {
        throw setupFailure("entropy_unavailable");
      }
      // A key equal to the kit's own private key would leak it on the wire: draw fails instead.
      if (std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; }) ||
          offered.conflictsWithPrivateScalar(values)) {
        // There is no second draw. Nothing has been written yet, so a later call starts afresh.
        throw setupFailure("entropy_unavailable");
      }
      const AccountRecoverySetupAttempt created(offered, canonicalRecoveryBase64Url(bytes), offeredDigest);
      auto writing = self->vault_.write(created);
      const AccountRecoverySetupAttempt readBack = co_await std::move(writing);
      // The vault has already matched the stored bytes; this also confirms that the decoded
      // attempt equals the one created.
      if (!readBack.hasSameAttempt(created)) throw setupFailure("recovery_setup_attempt_write_conflict");
      co_return readBack;
    }(this, kit, digest);
  });
}

QCoro::Task<> AccountRecoverySetupAttemptVault::deleteExact(QString idempotencyKey, AccountRecoveryKit kit,
                                                            QByteArray requestDigestSha256) {
  std::optional<AccountRecoverySetupAttempt> wanted;
  try {
    wanted.emplace(std::move(kit), checkedSetupKey(std::move(idempotencyKey)), checkedSetupDigest(requestDigestSha256));
  } catch (...) {
    return failedSetupTask<void>(std::current_exception());
  }
  const AccountRecoverySetupAttempt expected = *wanted;
  return vault_.onLane([this, expected]() {
    return [](AccountRecoverySetupAttemptVault *self, AccountRecoverySetupAttempt wanted) -> QCoro::Task<> {
      auto reading = self->vault_.read();
      const auto stored = co_await std::move(reading);
      // An absent record counts as success, so repeating a completed delete is harmless.
      if (!stored) co_return;
      // Another attempt's record stays in place, and the error carries the write conflict code,
      // not the delete one.
      if (!stored->hasSameAttempt(wanted)) throw setupFailure("recovery_setup_attempt_write_conflict");
      auto removing = self->vault_.remove();
      co_await std::move(removing);
    }(this, expected);
  });
}

QCoro::Task<> AccountRecoverySetupAttemptVault::discardSuperseded(AccountRecoverySetupSupersessionEvidence evidence,
                                                                  QString idempotencyKey, AccountRecoveryKit kit,
                                                                  QByteArray requestDigestSha256) {
  if (!evidence.provesSupersessionOf(kit)) {
    return []() -> QCoro::Task<> {
      throw setupFailure("recovery_setup_supersession_unproven");
      // Never reached, but it makes the lambda a coroutine, so the failure arrives through the
      // returned task instead of being thrown at the call.
      co_return;
    }();
  }
  // The evidence only permits the deletion; the stored attempt must still match in key, kit and
  // digest.
  return deleteExact(std::move(idempotencyKey), std::move(kit), std::move(requestDigestSha256));
}

}  // namespace qf
