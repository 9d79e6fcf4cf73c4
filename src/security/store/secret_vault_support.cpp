/*
 * Turns records into stored bytes and back, and changes them in a store with proof by read-back.
 * Encoding and decoding report bad data as an empty optional instead of throwing. The plain
 * mutations let store failures through, while the bounded ones catch them and let
 * confirmByReadBack decide the outcome. The callers take the lane from
 * sharedSecretVaultOperationQueue themselves; no function here enters it, so a write and its
 * read-back are not protected from other writers by this code.
 */
#include "security/store/secret_vault_support.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"

namespace qf {
namespace {

// An absent value matches nothing, and testing it first keeps the empty optional from being
// dereferenced.
bool sameSecret(const std::optional<SecretBytes> &stored, const SecretBytes &expected) {
  return stored &&
         constantTimeBytesEqual(std::span<const std::uint8_t>(*stored), std::span<const std::uint8_t>(expected));
}

}  // namespace

// An exception_ptr can't be inspected directly, so it is rethrown and sorted by type. Null and
// keychain failures other than timedOut give false.
bool isUnknownOutcomeFailure(const std::exception_ptr &failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const SecretStoreTimeoutError &) {
    return true;
  } catch (const KeychainException &error) {
    return error.failure() == KeychainFailure::timedOut;
  } catch (...) {
    return false;
  }
}

// operator[] creates the lane on first use. The queue is returned by value, so sharing a lane
// relies on copies of SerialOperationQueue standing for the same queue.
SerialOperationQueue sharedSecretVaultOperationQueue(SecretStore &store, const QString &laneName) {
  if (laneName.isEmpty()) throw SecretStoreArgumentError("storageKey", "Must not be empty.");
  // The lanes live in the store object itself, so they go away exactly with it.
  return store.vaultLanes_[laneName];
}

bool hasExactVaultKeys(const Json &object, std::initializer_list<std::string_view> expectedKeys) {
  return hasExactKeys(object, expectedKeys);
}

// Takes the bytes as they are, without checking length or encoding.
SecretBytes secretText(std::string_view text) {
  return SecretBytes(reinterpret_cast<const std::uint8_t *>(text.data()),
                     reinterpret_cast<const std::uint8_t *>(text.data()) + text.size());
}

std::optional<SecretBytes> encodeExactVaultRecord(const Json &record, std::size_t maxBytes) {
  std::string encoded = writeCanonicalJson(record);
  std::optional<SecretBytes> result;
  // The limit is inclusive and counts bytes, not characters: with maxBytes 512, a text of 512
  // bytes is kept and one of 513 gives nothing.
  if (encoded.size() <= maxBytes) result = secretText(encoded);
  // The string is a second copy of the record outside SecretBytes, so it is erased whether or not
  // the record fitted.
  eraseBytes(encoded);
  return result;
}

std::optional<Json> decodeExactVaultRecord(const SecretBytes &stored, std::size_t maxBytes,
                                           std::initializer_list<std::string_view> keys, qint64 version) {
  return decodeExactVaultRecord(stored, maxBytes, std::span<const std::string_view>(keys.begin(), keys.size()),
                                version);
}

std::optional<Json> decodeExactVaultRecord(const SecretBytes &stored, std::size_t maxBytes,
                                           std::span<const std::string_view> keys, qint64 version) {
  // Tested before parsing, so an oversized value costs no parse.
  if (stored.size() > maxBytes) return std::nullopt;
  auto parsed = parseStrictJson(std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()));
  // The order matters, since the later tests dereference parsed. A version that is missing yields
  // no value, which compares unequal to the expected number and is refused too.
  if (!parsed || !hasExactKeys(*parsed, keys) || exactField<qint64>(*parsed, "version") != version) return std::nullopt;
  return parsed;
}

// A missing field, a wrong type and a failed decoding all look the same to the caller; the error
// code passed to the decoder is lost with the exception.
std::optional<QByteArray> vaultBinaryField(const Json &record, std::string_view key, qsizetype length) {
  const auto text = exactField<QString>(record, key);
  if (!text) return std::nullopt;
  try {
    return decodeBase64UrlBytes(*text, "invalid_field", length);
  } catch (const EncodingException &) {
    return std::nullopt;
  }
}

// Differs from vaultBinaryField only in decoding straight into SecretBytes, for fields that are
// themselves secret.
std::optional<SecretBytes> vaultSecretField(const Json &record, std::string_view key, std::size_t length) {
  const auto text = exactField<QString>(record, key);
  if (!text) return std::nullopt;
  try {
    return decodeBase64UrlSecret(*text, "invalid_field", length);
  } catch (const EncodingException &) {
    return std::nullopt;
  }
}

// Has no time limit, and a failed write skips the read-back. The store gets a copy of the value
// because the original is needed for the comparison.
QCoro::Task<bool> writeVaultRecordAndReadBack(SecretStore &store, QString key, SecretBytes value) {
  auto write = store.write(key, value);
  co_await std::move(write);
  auto read = store.read(key);
  const std::optional<SecretBytes> readBack = co_await std::move(read);
  co_return sameSecret(readBack, value);
}

// A failed remove leaves by exception before the read-back, so false means only that the key was
// still present.
QCoro::Task<bool> deleteVaultRecordAndReadBack(SecretStore &store, QString key) {
  auto remove = store.remove(key);
  co_await std::move(remove);
  auto read = store.read(key);
  const std::optional<SecretBytes> readBack = co_await std::move(read);
  co_return !readBack.has_value();
}

namespace {

// Reads the key back within the bound: `expected`, or absence when it is null, confirms.
QCoro::Task<VaultMutation> confirmByReadBack(SecretStore &store, QString key, std::shared_ptr<SecretBytes> expected,
                                             std::chrono::milliseconds bound, std::exception_ptr callFailure) {
  // Starts as unconfirmed, so a read-back that throws or times out needs only to record its
  // failure.
  VaultMutation result;
  result.callFailure = std::move(callFailure);
  try {
    auto reading =
        runBoundedSecretStoreOperation([&store, key] { return store.read(key); }, SecretStoreTimeoutError(), bound);
    const std::optional<SecretBytes> readBack = co_await std::move(reading);
    // A null expected stands for a delete, where only absence confirms.
    const bool confirmed = expected ? sameSecret(readBack, *expected) : !readBack.has_value();
    result.outcome = confirmed ? VaultMutationOutcome::confirmed : VaultMutationOutcome::unconfirmed;
  } catch (...) {
    result.readBackFailure = std::current_exception();
  }
  co_return result;
}

}  // namespace

// g++ 12 may destroy a temporary with a destructor twice when it is part of a co_await
// expression, so every call below is built into a named task first.
QCoro::Task<VaultMutation> boundedWriteReadBack(SecretStore &store, QString key, SecretBytes value,
                                                std::chrono::milliseconds bound) {
  // Shared with the write's closure, so one copy serves both the write and the comparison. The
  // write and the read-back each get the full bound: at 12 seconds the whole call can take about
  // 24.
  auto expected = std::make_shared<SecretBytes>(std::move(value));
  std::exception_ptr callFailure;
  try {
    auto writing = runBoundedSecretStoreOperation([&store, key, expected] { return store.write(key, *expected); },
                                                  SecretStoreTimeoutError(), bound);
    co_await std::move(writing);
  } catch (const std::invalid_argument &) {
    // The store refused the argument itself, so there is no uncertain outcome for a read-back to
    // settle.
    throw;
  } catch (...) {
    // The write may or may not have happened: only the read-back can tell.
    callFailure = std::current_exception();
  }
  // Runs after a successful write as well, and outside the handler, where co_await is not allowed.
  // A write that timed out but took effect comes back as confirmed with callFailure still set.
  auto confirming = confirmByReadBack(store, key, expected, bound, callFailure);
  co_return co_await std::move(confirming);
}

// Follows boundedWriteReadBack with absence as the goal: a remove that timed out is confirmed if
// the key then reads back absent.
QCoro::Task<VaultMutation> boundedDeleteReadBack(SecretStore &store, QString key, std::chrono::milliseconds bound) {
  std::exception_ptr callFailure;
  try {
    auto removing =
        runBoundedSecretStoreOperation([&store, key] { return store.remove(key); }, SecretStoreTimeoutError(), bound);
    co_await std::move(removing);
  } catch (const std::invalid_argument &) {
    throw;
  } catch (...) {
    callFailure = std::current_exception();
  }
  auto confirming = confirmByReadBack(store, key, nullptr, bound, callFailure);
  co_return co_await std::move(confirming);
}

// Keeps only the outcome, so a caller that needs the reason for unconfirmed must use
// boundedWriteReadBack.
QCoro::Task<VaultMutationOutcome> boundedWriteVaultRecord(SecretStore &store, QString key, SecretBytes value,
                                                          std::chrono::milliseconds bound) {
  auto writing = boundedWriteReadBack(store, std::move(key), std::move(value), bound);
  co_return (co_await std::move(writing)).outcome;
}

// Drops both failures in the same way, but a refused argument still throws.
QCoro::Task<VaultMutationOutcome> boundedDeleteVaultRecord(SecretStore &store, QString key,
                                                           std::chrono::milliseconds bound) {
  auto removing = boundedDeleteReadBack(store, std::move(key), bound);
  co_return (co_await std::move(removing)).outcome;
}

}  // namespace qf
