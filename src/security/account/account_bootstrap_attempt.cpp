#include "security/account/account_bootstrap_attempt.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "security/crypto/sha256.h"
#include "security/store/secret_vault_support.h"

#include <functional>
#include <stdexcept>
#include <type_traits>

namespace qf {
namespace {

AccountBootstrapAttemptException failure(const char *code) { return AccountBootstrapAttemptException(code); }

constexpr std::size_t kMaxPayloadBytes = 4096;

QString checkedKey(const QString &key) {
  try {
    decodeBase64UrlBytes(key, "invalid_encoding", 32);
  } catch (const EncodingException &) {
    throw failure("invalid_encoding");
  }
  return key;
}

QByteArray checkedDigest(const QByteArray &digest) {
  if (digest.size() != 32) throw failure("invalid_request_digest");
  return digest;
}

QByteArray payloadDigest(const std::string &payload) {
  return sha256(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())));
}

// Runs one keychain call within the vault's bound; any store failure is "secure_storage_unavailable".
template <typename T>
QCoro::Task<T> runBoundedStoreCall(std::function<QCoro::Task<T>()> call, std::chrono::milliseconds bound) {
  try {
    const AccountBootstrapAttemptException onTimeout = failure("secure_storage_unavailable");
    auto bounded = runBoundedSecretStoreOperation(std::move(call), onTimeout, bound);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(bounded);
    } else {
      T value = co_await std::move(bounded);
      co_return value;
    }
  } catch (const AccountBootstrapAttemptException &) {
    throw;
  } catch (const std::exception &) {
    throw failure("secure_storage_unavailable");
  }
}

}  // namespace

bool isCanonicalAttemptPayload(const std::string &text) {
  if (text.empty() || text.size() > kMaxPayloadBytes) return false;
  const auto decoded = parseStrictJson(text);
  return decoded && decoded->is_object() && writeCanonicalJson(*decoded) == text;
}

AccountBootstrapAttempt::AccountBootstrapAttempt(QString idempotencyKey, QByteArray requestDigestSha256,
                                                 std::optional<QByteArray> scopeDigestSha256,
                                                 std::optional<std::string> requestPayload,
                                                 std::optional<std::string> verifiedResultPayload)
    : requestDigestSha256_(checkedDigest(requestDigestSha256)) {
  if (scopeDigestSha256) scopeDigestSha256_ = checkedDigest(*scopeDigestSha256);
  idempotencyKey_ = checkedKey(idempotencyKey);
  if (scopeDigestSha256.has_value() != requestPayload.has_value() ||
      (verifiedResultPayload && !requestPayload)) {
    throw failure("invalid_attempt_state");
  }
  if (requestPayload) {
    if (!isCanonicalAttemptPayload(*requestPayload)) throw failure("invalid_request_payload");
    if (!constantTimeBytesEqual(payloadDigest(*requestPayload), requestDigestSha256_)) {
      throw failure("request_payload_digest_mismatch");
    }
  }
  if (verifiedResultPayload && !isCanonicalAttemptPayload(*verifiedResultPayload)) {
    throw failure("invalid_result_payload");
  }
  requestPayload_ = std::move(requestPayload);
  verifiedResultPayload_ = std::move(verifiedResultPayload);
}

QByteArray AccountBootstrapAttempt::scopeDigestSha256() const {
  if (!scopeDigestSha256_) throw AccountTrustStateError(account_trust_messages::kAttemptLacksReplayState);
  return *scopeDigestSha256_;
}

const std::string &AccountBootstrapAttempt::requestPayload() const {
  if (!requestPayload_) throw AccountTrustStateError(account_trust_messages::kAttemptLacksReplayState);
  return *requestPayload_;
}

bool AccountBootstrapAttempt::isSameAttempt(const AccountBootstrapAttempt &other) const {
  return idempotencyKey_ == other.idempotencyKey_ &&
         constantTimeBytesEqual(requestDigestSha256_, other.requestDigestSha256_) &&
         constantTimeBytesEqual(scopeDigestSha256_.value_or(QByteArray()),
                                other.scopeDigestSha256_.value_or(QByteArray())) &&
         requestPayload_ == other.requestPayload_ && verifiedResultPayload_ == other.verifiedResultPayload_;
}

std::string AccountBootstrapAttempt::printed() const {
  return "AccountBootstrapAttempt(idempotencyKey: [REDACTED], scopeDigestSha256: [REDACTED], requestDigestSha256: "
         "[REDACTED], requestPayload: [REDACTED], verifiedResultPayload: [REDACTED])";
}

AccountBootstrapAttemptVault::AccountBootstrapAttemptVault(SecretStore &store)
    : AccountBootstrapAttemptVault(store, Options()) {}

AccountBootstrapAttemptVault::AccountBootstrapAttemptVault(SecretStore &store, Options options)
    : store_(store),
      lane_([&] {
        const QString &laneKey = options.storageSerializationKey;
        if (laneKey.isEmpty() || laneKey.size() > 96) {
          throw std::invalid_argument("storageSerializationKey: the lane key must have 1 to 96 characters.");
        }
        SecretStore &owner = options.storageSerializationOwner ? *options.storageSerializationOwner : store;
        return sharedSecretVaultOperationQueue(owner, laneKey);
      }()),
      random_(options.randomSource ? std::move(options.randomSource)
                                   : RandomSource([](std::size_t n) { return secureRandomBytes(static_cast<qsizetype>(n)); })),
      timeout_(options.storeTimeout) {}

QCoro::Task<std::optional<AccountBootstrapAttempt>> AccountBootstrapAttemptVault::read() {
  auto load = runBoundedStoreCall<std::optional<SecretBytes>>(
      [this] { return store_.read(QString::fromLatin1(kStorageKey)); }, timeout_);
  const std::optional<SecretBytes> stored = co_await std::move(load);
  if (!stored) co_return std::nullopt;
  const auto invalid = [] { return AccountTrustStateError(account_trust_messages::kInvalidStoredAttempt); };
  if (stored->size() > kMaxRecordBytes) throw invalid();
  const auto record = parseStrictJson(std::string_view(reinterpret_cast<const char *>(stored->data()), stored->size()));
  if (!record || !record->is_object()) throw invalid();
  const auto key = jsonString(*record, "idempotencyKey");
  const auto requestDigestText = jsonString(*record, "requestDigestSha256");
  if (!key || !requestDigestText) throw invalid();
  try {
    if (record->size() == 3 && jsonInteger(*record, "version") == 1 &&
        hasExactVaultKeys(*record, {"version", "idempotencyKey", "requestDigestSha256"})) {
      co_return AccountBootstrapAttempt(*key, decodeBase64UrlBytes(*requestDigestText, "invalid", 32), std::nullopt,
                                        std::nullopt, std::nullopt);
    }
    if (!hasExactVaultKeys(*record, {"version", "idempotencyKey", "scopeDigestSha256", "requestDigestSha256",
                                     "requestPayload", "verifiedResultPayload"}) ||
        jsonInteger(*record, "version") != 2) {
      throw invalid();
    }
    const auto scopeText = jsonString(*record, "scopeDigestSha256");
    const auto payload = jsonString(*record, "requestPayload");
    const Json &result = (*record)["verifiedResultPayload"];
    if (!scopeText || !payload || !(result.is_null() || result.is_string())) throw invalid();
    std::optional<std::string> resultPayload;
    if (result.is_string()) resultPayload = result.get<std::string>();
    co_return AccountBootstrapAttempt(*key, decodeBase64UrlBytes(*requestDigestText, "invalid", 32),
                                      decodeBase64UrlBytes(*scopeText, "invalid", 32), payload->toStdString(),
                                      std::move(resultPayload));
  } catch (const AccountTrustStateError &) {
    throw;
  } catch (const std::exception &) {
    throw invalid();
  }
}

QCoro::Task<AccountBootstrapAttempt> AccountBootstrapAttemptVault::writeAndVerify(AccountBootstrapAttempt attempt) {
  const Json record{{"version", 2},
                    {"idempotencyKey", attempt.idempotencyKey().toStdString()},
                    {"scopeDigestSha256", canonicalBase64Url(attempt.scopeDigestSha256()).toStdString()},
                    {"requestDigestSha256", canonicalBase64Url(attempt.requestDigestSha256()).toStdString()},
                    {"requestPayload", attempt.requestPayload()},
                    {"verifiedResultPayload",
                     attempt.verifiedResultPayload() ? Json(*attempt.verifiedResultPayload()) : Json(nullptr)}};
  auto encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
  if (!encoded) throw failure("attempt_too_large");
  auto value = std::make_shared<SecretBytes>(std::move(*encoded));
  auto write = runBoundedStoreCall<void>([this, value] { return store_.write(QString::fromLatin1(kStorageKey), *value); },
                                   timeout_);
  co_await std::move(write);
  std::optional<AccountBootstrapAttempt> readBack;
  try {
    readBack = co_await read();
  } catch (const AccountTrustStateError &) {
    throw failure("bootstrap_attempt_write_conflict");
  }
  if (!readBack || !readBack->isSameAttempt(attempt)) throw failure("bootstrap_attempt_write_conflict");
  co_return std::move(*readBack);
}

QCoro::Task<> AccountBootstrapAttemptVault::removeAndVerify() {
  auto remove = runBoundedStoreCall<void>([this] { return store_.remove(QString::fromLatin1(kStorageKey)); }, timeout_);
  co_await std::move(remove);
  std::optional<AccountBootstrapAttempt> readBack;
  try {
    readBack = co_await read();
  } catch (const AccountTrustStateError &) {
    throw failure("bootstrap_attempt_delete_conflict");
  }
  if (readBack) throw failure("bootstrap_attempt_delete_conflict");
}

QCoro::Task<std::optional<AccountBootstrapAttempt>> AccountBootstrapAttemptVault::load() {
  return lane_.run([this]() { return read(); });
}

QCoro::Task<AccountBootstrapAttempt> AccountBootstrapAttemptVault::loadOrCreate(QByteArray requestDigestSha256,
                                                                                std::string requestPayload,
                                                                                QByteArray scopeDigestSha256) {
  checkedDigest(requestDigestSha256);
  checkedDigest(scopeDigestSha256);
  if (!isCanonicalAttemptPayload(requestPayload)) throw failure("invalid_request_payload");
  if (!constantTimeBytesEqual(payloadDigest(requestPayload), requestDigestSha256)) {
    throw failure("request_payload_digest_mismatch");
  }
  return lane_.run([this, requestDigestSha256, requestPayload, scopeDigestSha256]()
                       -> QCoro::Task<AccountBootstrapAttempt> {
    const auto stored = co_await read();
    if (!stored) {
      QByteArray keyBytes;
      try {
        keyBytes = random_(32);
      } catch (const std::exception &) {
        throw failure("entropy_unavailable");
      }
      if (keyBytes.size() != 32) throw failure("entropy_unavailable");
      co_return co_await writeAndVerify(AccountBootstrapAttempt(canonicalBase64Url(keyBytes), requestDigestSha256,
                                                                scopeDigestSha256, requestPayload, std::nullopt));
    }
    if (stored->hasRequestPayload()) {
      // The first request of a scope wins, even when this request differs.
      if (constantTimeBytesEqual(stored->scopeDigestSha256(), scopeDigestSha256)) co_return *stored;
      throw failure("bootstrap_scope_mismatch");
    }
    if (!constantTimeBytesEqual(stored->requestDigestSha256(), requestDigestSha256)) {
      throw failure("bootstrap_request_mismatch");
    }
    co_return co_await writeAndVerify(AccountBootstrapAttempt(stored->idempotencyKey(), requestDigestSha256,
                                                              scopeDigestSha256, requestPayload, std::nullopt));
  });
}

QCoro::Task<AccountBootstrapAttempt> AccountBootstrapAttemptVault::bindVerifiedResult(QString idempotencyKey,
                                                                                      QByteArray requestDigestSha256,
                                                                                      std::string verifiedResultPayload) {
  checkedKey(idempotencyKey);
  checkedDigest(requestDigestSha256);
  if (!isCanonicalAttemptPayload(verifiedResultPayload)) throw failure("invalid_result_payload");
  return lane_.run([this, idempotencyKey, requestDigestSha256, verifiedResultPayload]()
                       -> QCoro::Task<AccountBootstrapAttempt> {
    const auto stored = co_await read();
    if (!stored || !stored->hasRequestPayload() || stored->idempotencyKey() != idempotencyKey ||
        !constantTimeBytesEqual(stored->requestDigestSha256(), requestDigestSha256)) {
      throw failure("bootstrap_attempt_write_conflict");
    }
    if (stored->verifiedResultPayload()) {
      if (*stored->verifiedResultPayload() == verifiedResultPayload) co_return *stored;
      throw failure("bootstrap_result_mismatch");
    }
    co_return co_await writeAndVerify(AccountBootstrapAttempt(stored->idempotencyKey(), stored->requestDigestSha256(),
                                                              stored->scopeDigestSha256(), stored->requestPayload(),
                                                              verifiedResultPayload));
  });
}

QCoro::Task<> AccountBootstrapAttemptVault::complete(QString idempotencyKey) {
  checkedKey(idempotencyKey);
  return lane_.run([this, idempotencyKey]() -> QCoro::Task<> {
    const auto stored = co_await read();
    if (!stored) co_return;
    if (stored->idempotencyKey() != idempotencyKey) throw failure("bootstrap_attempt_write_conflict");
    co_await removeAndVerify();
  });
}

QCoro::Task<> AccountBootstrapAttemptVault::discardUnverified(QString idempotencyKey) {
  checkedKey(idempotencyKey);
  return lane_.run([this, idempotencyKey]() -> QCoro::Task<> {
    const auto stored = co_await read();
    if (!stored) co_return;
    if (stored->idempotencyKey() != idempotencyKey) throw failure("bootstrap_attempt_write_conflict");
    if (stored->verifiedResultPayload()) throw failure("bootstrap_result_requires_commit");
    co_await removeAndVerify();
  });
}

}  // namespace qf
