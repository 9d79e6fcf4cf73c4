/*
 * Keeps one account deletion attempt in secret storage, so a repeated request finds the same
 * idempotency key. The public methods run their work through onLane() of the record vault, on a
 * State they share ownership of. That work begins with State::read(), which decodes the record, or
 * quarantines an unreadable one and reports nothing stored. Writes are read back and compared
 * before they count. An attempt is created as prepared and can move to mayHaveBeenDispatched,
 * after which cancelPrepared() refuses it and only removeExact() takes it away.
 */
#include "network/account_deletion/account_deletion_attempt_vault.h"

#include "core/encoding/canonical_base64url.h"
#include "core/json_fields.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"

namespace qf {
namespace {

using Phase = AccountDeletionAttemptPhase;

AccountDeletionAttemptException deletionAttemptFailure(const char *code) {
  return AccountDeletionAttemptException(code);
}

// Longest unreadable text, in bytes, that is quarantined word for word.
constexpr std::size_t kQuarantineCopyLimit = 4096;

// The raw stored text of the quarantine key, kept exactly as written.
struct DeletionQuarantineRecord
    : ExactRecordCodes<AccountDeletionAttemptException, "secure_storage_unavailable", "secure_storage_unavailable",
                       "deletion_attempt_quarantine_incomplete", "deletion_attempt_quarantine_incomplete"> {
  using Record = SecretBytes;
  static constexpr char kStorageKey[] = "quillfence.account.deletion_attempt.quarantine.v1";
  // Twice the copy limit, so both a verbatim copy and the short summary fit.
  static constexpr std::size_t kMaxRecordBytes = 8192;
  // Stored bytes pass unchanged both ways: the content is already known to be unreadable, so there
  // is no format to check.
  std::optional<SecretBytes> encode(const SecretBytes &value) const { return value; }
  std::optional<SecretBytes> decode(const SecretBytes &stored) const { return stored; }
};

std::string lowerHex(const QByteArray &bytes) { return bytes.toHex().toStdString(); }

// What the quarantine key receives for an unreadable stored text.
SecretBytes quarantineValueOf(const SecretBytes &unreadable) {
  // An empty text is replaced by a small marker, so the value written to quarantine is never
  // empty.
  if (unreadable.empty()) return secretText(R"({"version":1,"encodedBase64":""})");
  // A text of 4096 bytes is copied as is; one of 4097 is reduced to its length and SHA-256 digest,
  // and its content is lost once the record is removed.
  if (unreadable.size() <= kQuarantineCopyLimit) return unreadable;
  const QByteArray digest = sha256(byteView(unreadable));
  Json summary = Json::object();
  summary["version"] = 1;
  summary["reason"] = "oversized";
  summary["byteLength"] = static_cast<qint64>(unreadable.size());
  summary["sha256"] = lowerHex(digest);
  return secretText(writeCanonicalJson(summary));
}

// Decodes only for the check; the decoded bytes are dropped and the text is returned unchanged.
QString checkedIdempotencyKey(QString key) {
  decodeCanonicalBase64Url(key, "invalid_idempotency_key", 32);
  return key;
}

}  // namespace

// These words are also the stored form that decode() compares against, so changing one makes
// existing records unreadable.
const char *accountDeletionAttemptPhaseText(Phase phase) {
  return phase == Phase::prepared ? "prepared" : "may_have_been_dispatched";
}

AccountDeletionAttempt::AccountDeletionAttempt(QString accountId, QString deviceKeyId, QString idempotencyKey,
                                               Phase phase)
    : accountId_(std::move(accountId)), deviceKeyId_(std::move(deviceKeyId)), phase_(phase) {
  // Checks the members because the parameters have already been moved from. A throw here means no
  // attempt object comes into being.
  validateControlPlaneIdentifier(accountId_, "invalid_account_id");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  idempotencyKey_ = checkedIdempotencyKey(std::move(idempotencyKey));
}

// Leaves the phase out on purpose: a caller holding the prepared attempt must still match the
// record after it was marked as dispatched. Callers that care about the phase compare it
// separately.
bool AccountDeletionAttempt::hasSameScope(const AccountDeletionAttempt &other) const {
  return accountId_ == other.accountId_ && deviceKeyId_ == other.deviceKeyId_ &&
         idempotencyKey_ == other.idempotencyKey_;
}

AccountDeletionAttempt AccountDeletionAttempt::withPhase(Phase phase) const {
  AccountDeletionAttempt copy = *this;
  copy.phase_ = phase;
  return copy;
}

// Shows only the phase, so printing an attempt does not reveal its identifiers or key.
std::string AccountDeletionAttempt::printed() const {
  return std::string("AccountDeletionAttempt(scope: [REDACTED], idempotencyKey: [REDACTED], phase: ") +
         accountDeletionAttemptPhaseText(phase_) + ")";
}

// Writes exactly five fields. decode() checks that count together with the version, so a new field
// needs a new version there too.
std::optional<SecretBytes> AccountDeletionAttemptRecord::encode(const AccountDeletionAttempt &attempt) const {
  Json record = Json::object();
  record["version"] = 2;
  record["accountId"] = attempt.accountId().toStdString();
  record["deviceKeyId"] = attempt.deviceKeyId().toStdString();
  record["idempotencyKey"] = attempt.idempotencyKey().toStdString();
  record["phase"] = accountDeletionAttemptPhaseText(attempt.phase());
  return encodeExactVaultRecord(record, kMaxRecordBytes);
}

// Nothing means unreadable, and read() then moves the record to quarantine; each stricter check
// added here therefore takes existing records out of use.
std::optional<AccountDeletionAttempt> AccountDeletionAttemptRecord::decode(const SecretBytes &stored) const {
  if (stored.size() > kMaxRecordBytes) return std::nullopt;
  const auto parsed =
      parseStrictJson(QByteArray(reinterpret_cast<const char *>(stored.data()), static_cast<qsizetype>(stored.size())));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json &record = *parsed;
  const auto accountId = exactField<QString>(record, "accountId");
  const auto deviceKeyId = exactField<QString>(record, "deviceKeyId");
  const auto idempotencyKey = exactField<QString>(record, "idempotencyKey");
  const auto version = exactField<qint64>(record, "version");
  if (!accountId || !deviceKeyId || !idempotencyKey || !version) return std::nullopt;
  Phase phase = Phase::mayHaveBeenDispatched;
  // With the four fields above present, a size of 4 rules out extras. Version 1 has no phase, so
  // the cautious one is assumed and cancelPrepared() will not discard such a record.
  if (record.size() == 4 && *version == 1) {
    phase = Phase::mayHaveBeenDispatched;
  } else if (record.size() == 5 && *version == 2) {
    const auto text = exactField<QString>(record, "phase");
    if (!text) return std::nullopt;
    if (*text == QLatin1String("prepared")) {
      phase = Phase::prepared;
    } else if (*text != QLatin1String("may_have_been_dispatched")) {
      // An unknown phase rejects the whole record instead of being read as one of the two.
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The constructor validates the identifiers and key by throwing; here that becomes one more form
  // of unreadable.
  try {
    return AccountDeletionAttempt(*accountId, *deviceKeyId, *idempotencyKey, phase);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

struct AccountDeletionAttemptVault::State {
  State(SecretStore &store, RandomSource source)
      : record(store),
        quarantine(store, ExactRecordVaultOptions{kSecretStoreOperationTimeout, nullptr,
                                                  QString::fromLatin1(AccountDeletionAttemptRecord::kStorageKey)}),
        random(std::move(source)) {}

  ExactRecordVault<AccountDeletionAttemptRecord> record;
  ExactRecordVault<DeletionQuarantineRecord> quarantine;
  RandomSource random;

  // The stored attempt, or nothing; an unreadable record is quarantined first.
  QCoro::Task<std::optional<AccountDeletionAttempt>> read() {
    auto reading = record.readStored();
    const std::optional<SecretBytes> stored = co_await std::move(reading);
    if (!stored) co_return std::nullopt;
    // Decoded here from the raw bytes because quarantining needs the exact text when decoding
    // fails.
    std::optional<AccountDeletionAttempt> attempt = record.rules().decode(*stored);
    if (attempt) co_return attempt;
    auto quarantining = quarantineUnreadable(*stored);
    co_await std::move(quarantining);
    co_return std::nullopt;
  }

  QCoro::Task<> quarantineUnreadable(SecretBytes unreadable) {
    // The copy comes before the removal, so a failure in between leaves the original in place.
    auto copying = quarantine.write(quarantineValueOf(unreadable));
    co_await std::move(copying);
    auto rereading = record.readStored();
    const std::optional<SecretBytes> again = co_await std::move(rereading);
    // Removes only the text that was copied. If the record changed or vanished meanwhile, this
    // throws and leaves whatever is there now.
    if (!again || *again != unreadable) throw deletionAttemptFailure("deletion_attempt_write_conflict");
    auto removing = record.remove();
    co_await std::move(removing);
  }

  // Succeeds only if a fresh read gives the same scope and phase. A record that comes back
  // unreadable is quarantined by read() and ends as a conflict too.
  QCoro::Task<AccountDeletionAttempt> writeAndVerify(AccountDeletionAttempt attempt) {
    auto writing = record.write(attempt);
    co_await std::move(writing);
    auto reading = read();
    const auto stored = co_await std::move(reading);
    if (!stored || !stored->hasSameScope(attempt) || stored->phase() != attempt.phase()) {
      throw deletionAttemptFailure("deletion_attempt_write_conflict");
    }
    AccountDeletionAttempt copy = *stored;
    co_return copy;
  }

  QCoro::Task<> deleteAndVerify(AccountDeletionAttempt attempt) {
    auto reading = read();
    const auto stored = co_await std::move(reading);
    // Nothing stored already is the wanted result; a record of another scope is left alone and
    // reported as a conflict.
    if (!stored) co_return;
    if (!stored->hasSameScope(attempt)) throw deletionAttemptFailure("deletion_attempt_write_conflict");
    auto removing = record.remove();
    co_await std::move(removing);
  }

  QString freshIdempotencyKey() {
    const std::vector<int> values = random ? random(32) : std::vector<int>();
    // An absent source yields an empty list and fails here as well, so no key is made from too
    // little randomness.
    if (values.size() != 32) throw deletionAttemptFailure("entropy_unavailable");
    QByteArray bytes(32, '\0');
    for (std::size_t i = 0; i < 32; ++i) {
      // Checked before the narrowing cast, which would silently turn 256 into 0.
      if (values[i] < 0 || values[i] > 255) throw deletionAttemptFailure("entropy_unavailable");
      bytes[static_cast<qsizetype>(i)] = static_cast<char>(values[i]);
    }
    return canonicalBase64Url(bytes);
  }
};

AccountDeletionAttemptVault::AccountDeletionAttemptVault(SecretStore &store, RandomSource random) {
  if (!random) {
    random = [](std::size_t length) {
      const QByteArray bytes = secureRandomBytes(static_cast<qsizetype>(length));
      std::vector<int> values;
      // Goes through unsigned char so that byte 0xFF becomes 255; as a negative int it would fail
      // the range check in freshIdempotencyKey().
      for (char byte : bytes) values.push_back(static_cast<unsigned char>(byte));
      return values;
    };
  }
  state_ = std::make_shared<State>(store, std::move(random));
}

AccountDeletionAttemptVault::~AccountDeletionAttemptVault() = default;

// Not a pure read: an unreadable record is moved to quarantine on the way. The captured state
// keeps the storage objects alive if the vault is destroyed first.
QCoro::Task<std::optional<AccountDeletionAttempt>> AccountDeletionAttemptVault::load() {
  return state_->record.onLane([state = state_] { return state->read(); });
}

QCoro::Task<AccountDeletionAttempt> AccountDeletionAttemptVault::loadOrCreate(QString accountId, QString deviceKeyId) {
  // This function is not itself a coroutine, so a bad identifier throws from the call, before
  // anything is queued.
  validateControlPlaneIdentifier(accountId, "invalid_account_id");
  validateControlPlaneIdentifier(deviceKeyId, "invalid_device_key_id");
  return state_->record.onLane([state = state_, accountId, deviceKeyId]() {
    // Takes its values as parameters, which live in the coroutine frame; captures would go away
    // with the lambda object.
    return [](std::shared_ptr<State> vault, QString account, QString deviceKey) -> QCoro::Task<AccountDeletionAttempt> {
      auto reading = vault->read();
      const auto stored = co_await std::move(reading);
      if (stored) {
        // A pending attempt of another account or device key is neither returned nor overwritten;
        // the caller gets an error.
        if (stored->accountId() != account || stored->deviceKeyId() != deviceKey) {
          throw deletionAttemptFailure("deletion_scope_mismatch");
        }
        AccountDeletionAttempt copy = *stored;
        co_return copy;
      }
      // A new key is drawn only when nothing is stored, and the attempt is handed out only after
      // its record has been verified.
      AccountDeletionAttempt created(account, deviceKey, vault->freshIdempotencyKey(), Phase::prepared);
      auto writing = vault->writeAndVerify(created);
      co_return co_await std::move(writing);
    }(state, accountId, deviceKeyId);
  });
}

QCoro::Task<AccountDeletionAttempt> AccountDeletionAttemptVault::markMayHaveBeenDispatched(
    AccountDeletionAttempt attempt) {
  return state_->record.onLane([state = state_, attempt]() {
    return [](std::shared_ptr<State> vault, AccountDeletionAttempt expected) -> QCoro::Task<AccountDeletionAttempt> {
      auto reading = vault->read();
      const auto stored = co_await std::move(reading);
      // A missing record is an error here, unlike in removeExact(): there is nothing whose phase
      // could be advanced.
      if (!stored || !stored->hasSameScope(expected)) throw deletionAttemptFailure("deletion_attempt_write_conflict");
      // Marking twice is harmless: the second call returns the stored attempt without writing.
      if (stored->phase() == Phase::mayHaveBeenDispatched) {
        AccountDeletionAttempt copy = *stored;
        co_return copy;
      }
      auto writing = vault->writeAndVerify(stored->withPhase(Phase::mayHaveBeenDispatched));
      co_return co_await std::move(writing);
    }(state, attempt);
  });
}

// True means no attempt is left, whether one was deleted or none existed. False means the stored
// one may have been dispatched and was kept.
QCoro::Task<bool> AccountDeletionAttemptVault::cancelPrepared() {
  return state_->record.onLane([state = state_]() {
    return [](std::shared_ptr<State> vault) -> QCoro::Task<bool> {
      auto reading = vault->read();
      const auto stored = co_await std::move(reading);
      if (!stored) co_return true;
      if (stored->phase() == Phase::mayHaveBeenDispatched) co_return false;
      auto deleting = vault->deleteAndVerify(*stored);
      co_await std::move(deleting);
      co_return true;
    }(state);
  });
}

// Removes the attempt in either phase, provided the scope matches. An attempt already gone counts
// as success, so the call can be repeated.
QCoro::Task<> AccountDeletionAttemptVault::removeExact(AccountDeletionAttempt attempt) {
  return state_->record.onLane([state = state_, attempt]() {
    return [](std::shared_ptr<State> vault, AccountDeletionAttempt expected) -> QCoro::Task<> {
      auto reading = vault->read();
      const auto stored = co_await std::move(reading);
      if (!stored) co_return;
      if (!stored->hasSameScope(expected)) throw deletionAttemptFailure("deletion_attempt_write_conflict");
      auto deleting = vault->deleteAndVerify(expected);
      co_await std::move(deleting);
    }(state, attempt);
  });
}

}  // namespace qf
