#pragma once
// What every vault stands on: the serial lane of a record (one queue per store and lane name), the
// 12-second bound of one keychain call (the late call keeps running, tracked by its store, and its
// result is discarded), and the checks of exact records: versioned JSON objects with exactly their
// keys, binary fields in canonical base64url of a fixed length, a UTF-8 size cap, and a read-back
// after every write and delete that alone confirms the mutation. UI thread only.
#include "core/async/shared_operation.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/strict_json.h"
#include "platform/keychain/keychain.h"
#include "security/store/secret_store.h"

#include <QByteArray>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <initializer_list>
#include <span>
#include <string_view>

namespace qf {

inline constexpr std::chrono::milliseconds kSecretStoreOperationTimeout{12000};

// The queue of one lane of one store, created on first use and shared by every vault over the same
// store with the same lane name (by convention the record's keychain key). An empty lane name throws
// SecretStoreArgumentError("storageKey", "Must not be empty.").
SerialOperationQueue sharedSecretVaultOperationQueue(SecretStore &store, const QString &laneName);

// Starts `call()` at once (a synchronous throw becomes its failure) and returns its result, or throws
// `onTimeout` when it has not settled within `bound`. The call itself is never cancelled.
template <typename Call, typename Exception>
auto runBoundedSecretStoreOperation(Call call, Exception onTimeout,
                                    std::chrono::milliseconds bound = kSecretStoreOperationTimeout)
    -> decltype(call()) {
  using T = typename decltype(call())::value_type;
  auto operation = SharedOperation<T>::start(std::move(call));
  return [](SharedOperation<T> running, Exception timeoutError, std::chrono::milliseconds limit) -> QCoro::Task<T> {
    auto race = settledWithin(running.settledFuture(), limit);
    if (co_await std::move(race)) throw timeoutError;
    co_return co_await running.result();
  }(std::move(operation), std::move(onTimeout), bound);
}

// True when the object has exactly the expected keys.
bool hasExactVaultKeys(const Json &object, std::initializer_list<std::string_view> expectedKeys);

// A new 32-byte array with the same values; anything else throws `failure`.
template <typename Exception>
QByteArray copyFixedVaultBytes(std::span<const int> values, const Exception &failure) {
  if (values.size() != 32) throw failure;
  QByteArray copy(32, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] > 255) throw failure;
    copy[static_cast<qsizetype>(i)] = static_cast<char>(values[i]);
  }
  return copy;
}

// The 16 bytes of a canonical base64url identifier; any decoding failure throws `failure` instead.
template <typename Exception>
QByteArray decodeVaultIdentifier(const QString &text, const Exception &failure) {
  try {
    return decodeBase64UrlBytes(text, "invalid_identifier", 16);
  } catch (const EncodingException &) {
    throw failure;
  }
}

// --- Exact records ---

// The UTF-8 bytes of a text value, for the store.
SecretBytes secretText(std::string_view text);

// The canonical JSON of a record, refused (nothing) when its UTF-8 length exceeds maxBytes.
std::optional<SecretBytes> encodeExactVaultRecord(const Json &record, std::size_t maxBytes);

// A stored record, or nothing when it is corrupt: longer than maxBytes, not strict JSON, not an
// object with exactly `keys`, or a "version" other than `version`. Field checks are the vault's.
std::optional<Json> decodeExactVaultRecord(const SecretBytes &stored, std::size_t maxBytes,
                                           std::initializer_list<std::string_view> keys, qint64 version);
std::optional<Json> decodeExactVaultRecord(const SecretBytes &stored, std::size_t maxBytes,
                                           std::span<const std::string_view> keys, qint64 version);

// A string field holding canonical base64url of exactly `length` bytes, or nothing.
std::optional<QByteArray> vaultBinaryField(const Json &record, std::string_view key, qsizetype length);
std::optional<SecretBytes> vaultSecretField(const Json &record, std::string_view key, std::size_t length);

// Text-code style: writes, then reads back. True only when the read-back is exactly the value;
// store failures propagate unchanged (the vault reports them as its storage failure).
QCoro::Task<bool> writeVaultRecordAndReadBack(SecretStore &store, QString key, SecretBytes value);
// Deletes, then reads back. True only when the key reads back absent.
QCoro::Task<bool> deleteVaultRecordAndReadBack(SecretStore &store, QString key);

// Bounded style: every call bounded by `bound`. A failing or late write or delete is resolved by one
// more read-back: the state the caller asked for is `confirmed`; a disagreeing or failing read-back is
// `unconfirmed`. Never throws for a keychain failure.
enum class VaultMutationOutcome { confirmed, unconfirmed };
QCoro::Task<VaultMutationOutcome> boundedWriteVaultRecord(
    SecretStore &store, QString key, SecretBytes value, std::chrono::milliseconds bound = kSecretStoreOperationTimeout);
QCoro::Task<VaultMutationOutcome> boundedDeleteVaultRecord(
    SecretStore &store, QString key, std::chrono::milliseconds bound = kSecretStoreOperationTimeout);

// A keychain call of a vault that has not answered within its bound.
class SecretStoreTimeoutError : public std::runtime_error {
 public:
  SecretStoreTimeoutError() : std::runtime_error("The secure store did not answer in time.") {}
};

// True for the failure of a write or delete whose outcome is unknown: the call did not answer within
// the vault's bound or the keychain's own (SecretStoreTimeoutError, KeychainFailure::timedOut), so it
// may still have taken effect. Such a caller reads back before it decides.
bool isUnknownOutcomeFailure(const std::exception_ptr &failure);

// The outcome of a write or delete whose call may have failed, as its read-back shows it, with the
// call's own failure and the read-back's failure (the reason an outcome stays unconfirmed).
struct VaultMutation {
  VaultMutationOutcome outcome = VaultMutationOutcome::unconfirmed;
  std::exception_ptr callFailure;
  std::exception_ptr readBackFailure;
};

// The same, reporting the call's own failure and the read-back's failure with the outcome. An
// argument the store refuses still throws.
QCoro::Task<VaultMutation> boundedWriteReadBack(SecretStore &store, QString key, SecretBytes value,
                                                std::chrono::milliseconds bound = kSecretStoreOperationTimeout);
QCoro::Task<VaultMutation> boundedDeleteReadBack(SecretStore &store, QString key,
                                                 std::chrono::milliseconds bound = kSecretStoreOperationTimeout);

}  // namespace qf
