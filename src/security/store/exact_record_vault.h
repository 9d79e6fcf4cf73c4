#pragma once
// One keychain record kept exactly. Every step runs on the serial lane of its store for its key,
// every keychain call is bounded (12 s unless the vault says otherwise; the late call is tracked by
// its store and its result discarded), a record is at most its size cap, and every write and delete
// is read back: only the read-back confirms it. What a failure means is the vault's own rule, in one
// of two styles:
//  - text-code: each failure throws the vault's exception (storage unavailable, corrupt record,
//    record too large, write conflict, delete conflict); a write or delete that timed out is read
//    back first, and stands when the read-back shows it took effect;
//  - outcome: a write or delete reports confirmed or unconfirmed, with the call's and the
//    read-back's own failures, and the vault decides.
// UI thread only; the store outlives the vault, the vault outlives every task it returns.
//
// Declaring a vault: a rules type with the record's key, its exact conversion and its failures.
//
//   struct EnrollmentRules : ExactJsonRecordRules<EnrollmentRules> {
//     using Record = AccountEnrollment;
//     static constexpr char kStorageKey[] = "quillfence.account.enrollment.v1";
//     static constexpr std::size_t kMaxRecordBytes = 4096;
//     static constexpr qint64 kVersion = 1;
//     static constexpr std::array<std::string_view, 4> kKeys{"version", "accountId", "deviceKeyId", "spaceId"};
//     static Json toJson(const AccountEnrollment &record);            // with "version": kVersion
//     static AccountEnrollment fromJson(const Json &record);          // throws for a bad field
//     static AccountEnrollmentException unavailable() { return failure("secure_storage_unavailable"); }
//     static AccountEnrollmentException corrupt() { return failure("invalid_stored_enrollment"); }
//     static AccountEnrollmentException tooLarge() { return failure("enrollment_write_conflict"); }
//     static AccountEnrollmentException writeConflict() { return failure("enrollment_write_conflict"); }
//   };
//   ExactRecordVault<EnrollmentRules> vault_{store};
//   ... vault_.onLane([this]() -> QCoro::Task<> { auto stored = co_await vault_.read(); ... });
//
// A record that is not JSON (a fixed text) gives encode() and decode() directly instead of deriving
// from ExactJsonRecordRules. The failures may come from ExactRecordFailures (a failure enum) or
// ExactRecordCodes (snake_case codes) instead of being written out. Leave out unavailable() only where keychain
// failures must reach the caller unchanged. src/security/store/README.md says which style to pick.
//
// Keyed records: records of one form kept under many keys (one per camera, say) leave out
// kStorageKey; KeyedExactRecordVault gives the exact vault of each key, on that key's own lane, with
// rules of its own (a record may be bound to its key, as a scope digest is).
//
//   KeyedExactRecordVault<ScopedAttemptRules> attempts_{store};
//   ExactRecordVault<ScopedAttemptRules> record = attempts_.record(storageKeyOf(scope), ScopedAttemptRules{scope});
#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "security/store/secret_vault_support.h"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qf {

struct ExactRecordVaultOptions {
  std::chrono::milliseconds storeTimeout = kSecretStoreOperationTimeout;
  // The store whose lanes hold this vault's lane (a store that redirects keys names its target);
  // the vault's own store when null.
  SecretStore *laneOwner = nullptr;
  // The lane's name; the storage key when empty.
  QString laneName;
  // The record's keychain key; Rules::kStorageKey when empty (a keyed record always names it).
  QString storageKey;
};

// The JSON half of a record's rules: `Derived` gives Record, kMaxRecordBytes, kVersion, kKeys,
// toJson() and fromJson(). Stored text is canonical JSON; a record is read only when it is strict
// JSON with exactly kKeys, the version kVersion, and fromJson() accepts its fields (any exception it
// throws marks the record corrupt).
template <typename Derived>
struct ExactJsonRecordRules {
  template <typename Record>
  std::optional<SecretBytes> encode(const Record &record) const {
    return encodeExactVaultRecord(Derived::toJson(record), Derived::kMaxRecordBytes);
  }

  template <typename Self = Derived>
  std::optional<typename Self::Record> decode(const SecretBytes &stored) const {
    const std::optional<Json> record =
        decodeExactVaultRecord(stored, Derived::kMaxRecordBytes, Derived::kKeys, Derived::kVersion);
    if (!record) return std::nullopt;
    try {
      return Derived::fromJson(*record);
    } catch (const std::exception &) {
      return std::nullopt;
    }
  }
};

// The failure half of a record's rules for an area exception made from its failure value: the
// keychain is unavailable, the stored record is corrupt, the record is too large, and a write or
// delete that did not read back.
template <typename ExceptionType, auto kUnavailable, auto kCorrupt, auto kTooLarge, auto kUnconfirmed>
struct ExactRecordFailures {
  using Exception = ExceptionType;
  using Failure = decltype(kUnavailable);
  static Exception unavailable() { return Exception(kUnavailable); }
  static Exception corrupt() { return Exception(kCorrupt); }
  static Exception tooLarge() { return Exception(kTooLarge); }
  static Exception writeConflict() { return Exception(kUnconfirmed); }
  static Exception deleteConflict() { return Exception(kUnconfirmed); }
};

// A snake_case failure code written as a template argument.
template <std::size_t N>
struct ExactRecordCode {
  constexpr ExactRecordCode(const char (&code)[N]) {  // NOLINT: implicit from a literal by design
    for (std::size_t i = 0; i < N; ++i) text[i] = code[i];
  }
  char text[N];
};

// The failure half of a record's rules for an area exception made from a snake_case code: the
// keychain is unavailable, the stored record is corrupt, the record is too large, a write that did
// not read back and a delete that did not.
template <typename ExceptionType, ExactRecordCode kUnavailable, ExactRecordCode kCorrupt, ExactRecordCode kTooLarge,
          ExactRecordCode kWriteConflict, ExactRecordCode kDeleteConflict = kWriteConflict>
struct ExactRecordCodes {
  using Exception = ExceptionType;
  static Exception unavailable() { return Exception(std::string(kUnavailable.text)); }
  static Exception corrupt() { return Exception(std::string(kCorrupt.text)); }
  static Exception tooLarge() { return Exception(std::string(kTooLarge.text)); }
  static Exception writeConflict() { return Exception(std::string(kWriteConflict.text)); }
  static Exception deleteConflict() { return Exception(std::string(kDeleteConflict.text)); }
};

// What the field readers throw inside fromJson(): the record is corrupt, whichever field it was.
struct CorruptVaultField : std::exception {
  const char *what() const noexcept override { return "corrupt_vault_field"; }
};

template <typename Rules>
class ExactRecordVault {
 public:
  using Record = typename Rules::Record;

  explicit ExactRecordVault(SecretStore &store, ExactRecordVaultOptions options = {}, Rules rules = {})
      : store_(store),
        storageKey_(storageKeyOf(options)),
        timeout_(options.storeTimeout),
        lane_(sharedSecretVaultOperationQueue(options.laneOwner != nullptr ? *options.laneOwner : store,
                                              options.laneName.isEmpty() ? storageKey_ : options.laneName)),
        rules_(std::move(rules)) {}

  const QString &storageKey() const { return storageKey_; }
  Rules &rules() { return rules_; }

  // Runs `step()` on the record's lane, after every step queued before it. The steps below must
  // run inside one; a step must never wait for another onLane() of the same lane.
  template <typename Step>
  auto onLane(Step step) -> decltype(step()) {
    return lane_.run(std::move(step));
  }

  // The stored record, or nothing, on the lane.
  QCoro::Task<std::optional<Record>> load() {
    return onLane([this] { return read(); });
  }

  // --- Steps ---

  // The stored bytes, or nothing when the key is absent.
  QCoro::Task<std::optional<SecretBytes>> readStored() {
    try {
      auto reading = bounded([this] { return store_.read(storageKey()); });
      co_return co_await std::move(reading);
    } catch (...) {
      storeFailed(std::current_exception());
    }
  }

  // The stored record, or nothing; a stored value the rules refuse throws Rules::corrupt().
  QCoro::Task<std::optional<Record>> read() {
    auto reading = readStored();
    const std::optional<SecretBytes> stored = co_await std::move(reading);
    if (!stored) co_return std::nullopt;
    std::optional<Record> record = rules_.decode(*stored);
    if (!record) throw Rules::corrupt();
    co_return std::move(record);
  }

  // Writes the record and returns it as read back. Too large for the cap: Rules::tooLarge(), before
  // any keychain call. A read-back that is absent or not exactly the bytes written:
  // Rules::writeConflict().
  QCoro::Task<Record> write(const Record &record) {
    std::optional<SecretBytes> encoded = rules_.encode(record);
    if (!encoded) throw Rules::tooLarge();
    return writeEncoded(std::make_shared<SecretBytes>(std::move(*encoded)));
  }

  // Deletes the record; one that still reads back throws `conflict` (Rules::deleteConflict() unless given).
  // A delete that timed out may still have happened: the read-back decides, and the record still there
  // is then the storage failure.
  template <typename Conflict>
  QCoro::Task<> remove(Conflict conflict) {
    std::exception_ptr callFailure;
    try {
      auto removing = bounded([this] { return store_.remove(storageKey()); });
      co_await std::move(removing);
    } catch (...) {
      callFailure = std::current_exception();
      if (!isUnknownOutcomeFailure(callFailure)) storeFailed(callFailure);
    }
    auto readingBack = readStored();
    if (!(co_await std::move(readingBack))) co_return;
    if (callFailure) storeFailed(callFailure);
    throw conflict;
  }
  QCoro::Task<> remove() { return remove(Rules::deleteConflict()); }

  // The explicit reset of a record the rules refuse: an absent or readable record throws
  // `notCorrupt`; otherwise deletes it like remove(conflict).
  template <typename NotCorrupt, typename Conflict>
  QCoro::Task<> removeCorrupt(NotCorrupt notCorrupt, Conflict conflict) {
    auto reading = readStored();
    const std::optional<SecretBytes> stored = co_await std::move(reading);
    if (!stored || rules_.decode(*stored)) throw notCorrupt;
    auto removing = remove(std::move(conflict));
    co_await std::move(removing);
  }

  // Outcome style: a write or delete whose call fails or times out may still have happened, so the
  // read-back alone decides. Never throws for a keychain failure; reports it instead.
  QCoro::Task<VaultMutation> writeWithOutcome(const Record &record) {
    std::optional<SecretBytes> encoded = rules_.encode(record);
    if (!encoded) throw Rules::tooLarge();
    return boundedWriteReadBack(store_, storageKey(), std::move(*encoded), timeout_);
  }
  QCoro::Task<VaultMutation> removeWithOutcome() { return boundedDeleteReadBack(store_, storageKey(), timeout_); }

 private:
  static QString storageKeyOf(const ExactRecordVaultOptions &options) {
    if (!options.storageKey.isEmpty()) return options.storageKey;
    if constexpr (requires { Rules::kStorageKey; }) {
      return QString::fromLatin1(Rules::kStorageKey);
    } else {
      throw std::invalid_argument("A keyed record names its storage key.");
    }
  }

  template <typename Call>
  auto bounded(Call call) -> decltype(call()) {
    return runBoundedSecretStoreOperation(std::move(call), SecretStoreTimeoutError(), timeout_);
  }

  // Text-code style maps every keychain failure (a time-out included) to Rules::unavailable();
  // without it the failure passes through unchanged.
  [[noreturn]] static void storeFailed(std::exception_ptr failure) {
    if constexpr (requires { Rules::unavailable(); }) {
      throw Rules::unavailable();
    } else {
      std::rethrow_exception(failure);
    }
  }

  // A write that timed out may still have happened: the read-back decides, and a record other than
  // the one written is then the storage failure.
  QCoro::Task<Record> writeEncoded(std::shared_ptr<SecretBytes> value) {
    std::exception_ptr callFailure;
    try {
      auto writing = bounded([this, value] { return store_.write(storageKey(), *value); });
      co_await std::move(writing);
    } catch (...) {
      callFailure = std::current_exception();
      if (!isUnknownOutcomeFailure(callFailure)) storeFailed(callFailure);
    }
    auto readingBack = readStored();
    const std::optional<SecretBytes> readBack = co_await std::move(readingBack);
    // Rules that say kReadBackDecodedFirst treat a read-back that does not decode, whatever its
    // bytes, as a corrupt record rather than a write conflict.
    constexpr bool decodedFirst = requires { requires Rules::kReadBackDecodedFirst; };
    if (!readBack ||
        !constantTimeBytesEqual(std::span<const std::uint8_t>(*readBack), std::span<const std::uint8_t>(*value))) {
      if (callFailure) storeFailed(callFailure);
      if constexpr (decodedFirst) {
        if (readBack && !rules_.decode(*readBack)) throw Rules::corrupt();
      }
      throw Rules::writeConflict();
    }
    std::optional<Record> stored = rules_.decode(*readBack);
    if (!stored) {
      if constexpr (decodedFirst) throw Rules::corrupt();
      throw Rules::writeConflict();
    }
    co_return std::move(*stored);
  }

  SecretStore &store_;
  QString storageKey_;
  std::chrono::milliseconds timeout_;
  SerialOperationQueue lane_;
  Rules rules_;
};

// Records of one form under many keys: record() is the exact vault of one key, made when asked and
// cheap to make. Every vault of a key shares that key's lane, so steps on one key run one at a time.
template <typename Rules>
class KeyedExactRecordVault {
 public:
  explicit KeyedExactRecordVault(SecretStore &store, ExactRecordVaultOptions options = {})
      : store_(store), options_(std::move(options)) {}

  // Throws std::invalid_argument for an empty key.
  ExactRecordVault<Rules> record(const QString &storageKey, Rules rules = {}) const {
    if (storageKey.isEmpty()) throw std::invalid_argument("A keyed record names its storage key.");
    ExactRecordVaultOptions options = options_;
    options.storageKey = storageKey;
    return ExactRecordVault<Rules>(store_, std::move(options), std::move(rules));
  }

 private:
  SecretStore &store_;
  ExactRecordVaultOptions options_;
};

}  // namespace qf
