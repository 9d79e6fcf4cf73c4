#include "security/store/secret_vault_support.h"

#include "core/constant_time_bytes.h"

namespace qf {
namespace {

struct VaultCallTimedOut {};

bool sameSecret(const std::optional<SecretBytes> &stored, const SecretBytes &expected) {
  return stored && constantTimeBytesEqual(std::span<const std::uint8_t>(*stored), std::span<const std::uint8_t>(expected));
}

// Reads the key back within the bound: `expected`, or absence when it is null, confirms.
QCoro::Task<VaultMutationOutcome> confirmReadBack(SecretStore &store, QString key, const SecretBytes *expected,
                                                  std::chrono::milliseconds bound) {
  try {
    auto read = runBoundedSecretStoreOperation([&store, key] { return store.read(key); }, VaultCallTimedOut{}, bound);
    const std::optional<SecretBytes> readBack = co_await std::move(read);
    const bool confirmed = expected != nullptr ? sameSecret(readBack, *expected) : !readBack.has_value();
    co_return confirmed ? VaultMutationOutcome::confirmed : VaultMutationOutcome::unconfirmed;
  } catch (...) {
    co_return VaultMutationOutcome::unconfirmed;
  }
}

}  // namespace

SerialOperationQueue sharedSecretVaultOperationQueue(SecretStore &store, const QString &laneName) {
  if (laneName.isEmpty()) throw SecretStoreArgumentError("storageKey", "Must not be empty.");
  // The lanes live in the store object itself, so they go away exactly with it.
  return store.vaultLanes_[laneName];
}

bool hasExactVaultKeys(const Json &object, std::initializer_list<std::string_view> expectedKeys) {
  return hasExactKeys(object, expectedKeys);
}

SecretBytes secretText(std::string_view text) {
  return SecretBytes(reinterpret_cast<const std::uint8_t *>(text.data()),
                     reinterpret_cast<const std::uint8_t *>(text.data()) + text.size());
}

std::optional<SecretBytes> encodeExactVaultRecord(const Json &record, std::size_t maxBytes) {
  std::string encoded = writeCanonicalJson(record);
  std::optional<SecretBytes> result;
  if (encoded.size() <= maxBytes) result = secretText(encoded);
  eraseBytes(encoded);
  return result;
}

std::optional<Json> decodeExactVaultRecord(const SecretBytes &stored, std::size_t maxBytes,
                                           std::initializer_list<std::string_view> keys, qint64 version) {
  if (stored.size() > maxBytes) return std::nullopt;
  auto parsed = parseStrictJson(std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()));
  if (!parsed || !hasExactVaultKeys(*parsed, keys) || jsonInteger(*parsed, "version") != version) return std::nullopt;
  return parsed;
}

std::optional<QByteArray> vaultBinaryField(const Json &record, std::string_view key, qsizetype length) {
  const auto text = jsonString(record, key);
  if (!text) return std::nullopt;
  try {
    return decodeBase64UrlBytes(*text, "invalid_field", length);
  } catch (const EncodingException &) {
    return std::nullopt;
  }
}

std::optional<SecretBytes> vaultSecretField(const Json &record, std::string_view key, std::size_t length) {
  const auto text = jsonString(record, key);
  if (!text) return std::nullopt;
  try {
    return decodeBase64UrlSecret(*text, "invalid_field", length);
  } catch (const EncodingException &) {
    return std::nullopt;
  }
}

QCoro::Task<bool> writeVaultRecordAndReadBack(SecretStore &store, QString key, SecretBytes value) {
  auto write = store.write(key, value);
  co_await std::move(write);
  auto read = store.read(key);
  const std::optional<SecretBytes> readBack = co_await std::move(read);
  co_return sameSecret(readBack, value);
}

QCoro::Task<bool> deleteVaultRecordAndReadBack(SecretStore &store, QString key) {
  auto remove = store.remove(key);
  co_await std::move(remove);
  auto read = store.read(key);
  const std::optional<SecretBytes> readBack = co_await std::move(read);
  co_return !readBack.has_value();
}

// g++ 12 may destroy a temporary with a destructor twice when it is part of a co_await
// expression, so every call below is built into a named task first.
QCoro::Task<VaultMutationOutcome> boundedWriteVaultRecord(SecretStore &store, QString key, SecretBytes value,
                                                          std::chrono::milliseconds bound) {
  try {
    auto write = runBoundedSecretStoreOperation([&store, key, value] { return store.write(key, value); },
                                                VaultCallTimedOut{}, bound);
    co_await std::move(write);
  } catch (const std::invalid_argument &) {
    throw;
  } catch (...) {
    // The write may or may not have happened: only the read-back below can tell.
  }
  co_return co_await confirmReadBack(store, key, &value, bound);
}

QCoro::Task<VaultMutationOutcome> boundedDeleteVaultRecord(SecretStore &store, QString key,
                                                           std::chrono::milliseconds bound) {
  try {
    auto remove = runBoundedSecretStoreOperation([&store, key] { return store.remove(key); }, VaultCallTimedOut{}, bound);
    co_await std::move(remove);
  } catch (const std::invalid_argument &) {
    throw;
  } catch (...) {
  }
  co_return co_await confirmReadBack(store, key, nullptr, bound);
}

}  // namespace qf
