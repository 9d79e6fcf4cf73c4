/*
 * Checks, encodes and advances one stored attempt. The attempt's constructor enforces the rules on
 * the fields, and both new attempts and decoded records pass through it, so a stored record is
 * held to the same rules as a fresh one. Each changing vault method checks its arguments first,
 * then reads, compares and at most once writes or removes inside a single lane task.
 * loadOrCreate() creates the attempt or upgrades a legacy one, bindVerifiedResult() adds the
 * result, and complete() removes the record; discardUnverified() removes it only while no result
 * is bound.
 */
#include "security/account/account_bootstrap_attempt.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "security/crypto/sha256.h"

#include <stdexcept>

namespace qf {
namespace {

AccountBootstrapAttemptException bootstrapFailure(const char *code) { return AccountBootstrapAttemptException(code); }

// Limits each payload on its own, in bytes. Two payloads at the limit make 2 * 4096 = 8192 bytes,
// which is already all of kMaxRecordBytes, so passing this check does not mean that the record
// will fit.
constexpr std::size_t kMaxPayloadBytes = 4096;

// The decoded bytes are dropped and the text itself is kept as the key. The encoding error is
// turned into the attempt's own exception type, so callers handle one type for bad arguments.
QString checkedKey(const QString &key) {
  try {
    decodeBase64UrlBytes(key, "invalid_encoding", 32);
  } catch (const EncodingException &) {
    throw bootstrapFailure("invalid_encoding");
  }
  return key;
}

// Takes raw digest bytes, not their base64url text. A null or empty array has size 0 and is
// refused like any other wrong length.
QByteArray checkedDigest(const QByteArray &digest) {
  if (digest.size() != 32) throw bootstrapFailure("invalid_request_digest");
  return digest;
}

QByteArray payloadDigest(const std::string &payload) {
  // The length is passed explicitly, so the hash covers the whole string and does not stop at a
  // zero byte.
  return sha256(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())));
}

// The vault's lane: 1 to 96 characters, on the owner store (the vault's own store when null).
ExactRecordVaultOptions laneOptions(SecretStore &store, const AccountBootstrapAttemptVaultOptions &options) {
  const QString &laneKey = options.storageSerializationKey;
  // QString::size() counts UTF-16 units, so a character outside the basic plane uses two of the
  // 96.
  if (laneKey.isEmpty() || laneKey.size() > 96) {
    throw std::invalid_argument("storageSerializationKey: the lane key must have 1 to 96 characters.");
  }
  ExactRecordVaultOptions vaultOptions;
  vaultOptions.storeTimeout = options.storeTimeout;
  // Vaults over different stores can share a lane by naming the same owner and the same lane key.
  vaultOptions.laneOwner = options.storageSerializationOwner ? options.storageSerializationOwner : &store;
  vaultOptions.laneName = laneKey;
  return vaultOptions;
}

}  // namespace

bool isCanonicalAttemptPayload(const std::string &text) {
  // The size is tested before parsing, so the parser is never given an oversized text.
  if (text.empty() || text.size() > kMaxPayloadBytes) return false;
  const auto decoded = parseStrictJson(text);
  // Canonical means that parsing and writing again gives the same bytes. For example {"a":1}
  // passes, {"a": 1} fails because the space is lost on writing, and [1] fails because it is no
  // object.
  return decoded && decoded->is_object() && writeCanonicalJson(*decoded) == text;
}

AccountBootstrapAttempt::AccountBootstrapAttempt(QString idempotencyKey, QByteArray requestDigestSha256,
                                                 std::optional<QByteArray> scopeDigestSha256,
                                                 std::optional<std::string> requestPayload,
                                                 std::optional<std::string> verifiedResultPayload)
    : requestDigestSha256_(checkedDigest(requestDigestSha256)) {
  // The request digest was checked in the initializer list, so the order of failures is request
  // digest, scope digest, key. Callers see the first failing code, so moving these checks changes
  // which code a doubly wrong input gives.
  if (scopeDigestSha256) scopeDigestSha256_ = checkedDigest(*scopeDigestSha256);
  idempotencyKey_ = checkedKey(idempotencyKey);
  // Three shapes pass: neither scope nor request (legacy), both, or both with a result. A scope
  // alone gives true != false and throws, and so does a result without a request.
  if (scopeDigestSha256.has_value() != requestPayload.has_value() || (verifiedResultPayload && !requestPayload)) {
    throw bootstrapFailure("invalid_attempt_state");
  }
  if (requestPayload) {
    if (!isCanonicalAttemptPayload(*requestPayload)) throw bootstrapFailure("invalid_request_payload");
    // Ties the digest to the exact payload text, so the two cannot drift apart. A legacy attempt
    // has no payload, and its digest is taken as given.
    if (!constantTimeBytesEqual(payloadDigest(*requestPayload), requestDigestSha256_)) {
      throw bootstrapFailure("request_payload_digest_mismatch");
    }
  }
  if (verifiedResultPayload && !isCanonicalAttemptPayload(*verifiedResultPayload)) {
    throw bootstrapFailure("invalid_result_payload");
  }
  // The payloads are moved last because the checks above still read the parameters.
  requestPayload_ = std::move(requestPayload);
  verifiedResultPayload_ = std::move(verifiedResultPayload);
}

QByteArray AccountBootstrapAttempt::scopeDigestSha256() const {
  if (!scopeDigestSha256_) throw AccountTrustStateError(account_trust_messages::kAttemptLacksReplayState);
  return *scopeDigestSha256_;
}

// The reference points into this attempt, so it must not be kept after the attempt is gone.
const std::string &AccountBootstrapAttempt::requestPayload() const {
  if (!requestPayload_) throw AccountTrustStateError(account_trust_messages::kAttemptLacksReplayState);
  return *requestPayload_;
}

// An absent scope digest is compared as an empty array. That cannot match a present one, because
// the constructor only lets 32 bytes in.
bool AccountBootstrapAttempt::isSameAttempt(const AccountBootstrapAttempt &other) const {
  return idempotencyKey_ == other.idempotencyKey_ &&
         constantTimeBytesEqual(requestDigestSha256_, other.requestDigestSha256_) &&
         constantTimeBytesEqual(scopeDigestSha256_.value_or(QByteArray()),
                                other.scopeDigestSha256_.value_or(QByteArray())) &&
         requestPayload_ == other.requestPayload_ && verifiedResultPayload_ == other.verifiedResultPayload_;
}

// The text is constant and reads no field, so it does not even reveal whether a result is present.
std::string AccountBootstrapAttempt::printed() const {
  return "AccountBootstrapAttempt(idempotencyKey: [REDACTED], scopeDigestSha256: [REDACTED], requestDigestSha256: "
         "[REDACTED], requestPayload: [REDACTED], verifiedResultPayload: [REDACTED])";
}

// Only an attempt with a request can be encoded: for a legacy one scopeDigestSha256() throws
// before any record is built. A missing result is written as an explicit null, so the record has
// the same six keys with or without it.
std::optional<SecretBytes> AccountBootstrapAttemptRecord::encode(const AccountBootstrapAttempt &attempt) const {
  const Json record{{"version", 2},
                    {"idempotencyKey", attempt.idempotencyKey().toStdString()},
                    {"scopeDigestSha256", canonicalBase64Url(attempt.scopeDigestSha256()).toStdString()},
                    {"requestDigestSha256", canonicalBase64Url(attempt.requestDigestSha256()).toStdString()},
                    {"requestPayload", attempt.requestPayload()},
                    {"verifiedResultPayload",
                     attempt.verifiedResultPayload() ? Json(*attempt.verifiedResultPayload()) : Json(nullptr)}};
  // The limit applies to the whole record, in which the payloads are JSON strings and are escaped
  // again. The 7 bytes of {"a":1} become 9 once its two quotes are escaped, not counting the
  // quotes around the string.
  return encodeExactVaultRecord(record, kMaxRecordBytes);
}

std::optional<AccountBootstrapAttempt> AccountBootstrapAttemptRecord::decode(const SecretBytes &stored) const {
  static constexpr std::array<std::string_view, 3> kLegacyKeys{"version", "idempotencyKey", "requestDigestSha256"};
  static constexpr std::array<std::string_view, 6> kKeys{"version",           "idempotencyKey",
                                                         "scopeDigestSha256", "requestDigestSha256",
                                                         "requestPayload",    "verifiedResultPayload"};
  const CorruptVaultField corrupt;
  try {
    // The legacy form is tried first with its own key list and version. When it does not match,
    // the result is empty and the current form is tried below.
    if (const auto legacy = decodeExactVaultRecord(stored, kMaxRecordBytes, kLegacyKeys, 1)) {
      return AccountBootstrapAttempt(
          requireField<QString>(*legacy, "idempotencyKey", corrupt),
          decodeBase64UrlBytes(requireField<QString>(*legacy, "requestDigestSha256", corrupt), "invalid", 32),
          std::nullopt, std::nullopt, std::nullopt);
    }
    const auto record = decodeExactVaultRecord(stored, kMaxRecordBytes, kKeys, 2);
    if (!record) return std::nullopt;
    // Going through the constructor repeats its checks, so a stored payload that no longer matches
    // its digest is refused. The request digest comes before the scope digest here; both are byte
    // arrays, so swapping them would still compile.
    return AccountBootstrapAttempt(
        requireField<QString>(*record, "idempotencyKey", corrupt),
        decodeBase64UrlBytes(requireField<QString>(*record, "requestDigestSha256", corrupt), "invalid", 32),
        decodeBase64UrlBytes(requireField<QString>(*record, "scopeDigestSha256", corrupt), "invalid", 32),
        requireField<std::string>(*record, "requestPayload", corrupt),
        nullableField<std::string>(*record, "verifiedResultPayload", corrupt));
  } catch (const std::exception &) {
    // Standard exceptions from reading fields, decoding or construction all end as an empty
    // result, so their codes, such as "invalid", do not reach the caller.
    return std::nullopt;
  }
}

AccountBootstrapAttemptException AccountBootstrapAttemptRecord::unavailable() {
  return bootstrapFailure("secure_storage_unavailable");
}
AccountTrustStateError AccountBootstrapAttemptRecord::corrupt() {
  return AccountTrustStateError(account_trust_messages::kInvalidStoredAttempt);
}
AccountBootstrapAttemptException AccountBootstrapAttemptRecord::tooLarge() {
  return bootstrapFailure("attempt_too_large");
}
AccountBootstrapAttemptException AccountBootstrapAttemptRecord::writeConflict() {
  return bootstrapFailure("bootstrap_attempt_write_conflict");
}
AccountBootstrapAttemptException AccountBootstrapAttemptRecord::deleteConflict() {
  return bootstrapFailure("bootstrap_attempt_delete_conflict");
}

AccountBootstrapAttemptVault::AccountBootstrapAttemptVault(SecretStore &store)
    : AccountBootstrapAttemptVault(store, Options()) {}

AccountBootstrapAttemptVault::AccountBootstrapAttemptVault(SecretStore &store, Options options)
    : vault_(store, laneOptions(store, options)),
      random_(options.randomSource ? std::move(options.randomSource) : RandomSource([](std::size_t n) {
        return secureRandomBytes(static_cast<qsizetype>(n));
      })) {}

QCoro::Task<std::optional<AccountBootstrapAttempt>> AccountBootstrapAttemptVault::load() { return vault_.load(); }

// This is a plain function that returns a task, so bad arguments throw at the call itself and not
// when the task is awaited.
QCoro::Task<AccountBootstrapAttempt> AccountBootstrapAttemptVault::loadOrCreate(QByteArray requestDigestSha256,
                                                                                std::string requestPayload,
                                                                                QByteArray scopeDigestSha256) {
  checkedDigest(requestDigestSha256);
  checkedDigest(scopeDigestSha256);
  if (!isCanonicalAttemptPayload(requestPayload)) throw bootstrapFailure("invalid_request_payload");
  // The constructor checks this too, but when a stored attempt of the same scope is returned, no
  // attempt is built from these arguments. Without this test a mismatched pair would go unnoticed
  // there.
  if (!constantTimeBytesEqual(payloadDigest(requestPayload), requestDigestSha256)) {
    throw bootstrapFailure("request_payload_digest_mismatch");
  }
  // The read and the write belong to one lane task, so two calls on the lane cannot both find
  // nothing and create two different keys. The arguments are captured by copy because the task may
  // run after this function has returned.
  return vault_.onLane(
      [this, requestDigestSha256, requestPayload, scopeDigestSha256]() -> QCoro::Task<AccountBootstrapAttempt> {
        const auto stored = co_await vault_.read();
        if (!stored) {
          QByteArray keyBytes;
          try {
            keyBytes = random_(32);
          } catch (const std::exception &) {
            throw bootstrapFailure("entropy_unavailable");
          }
          // A source that returns the wrong number of bytes is treated like one that throws, so a
          // short key is never encoded.
          if (keyBytes.size() != 32) throw bootstrapFailure("entropy_unavailable");
          const AccountBootstrapAttempt created(canonicalBase64Url(keyBytes), requestDigestSha256, scopeDigestSha256,
                                                requestPayload, std::nullopt);
          auto writing = vault_.write(created);
          co_return co_await std::move(writing);
        }
        // Only the scope decides here. The returned attempt can hold a different request from the
        // one passed in, so callers must go on with the returned payload and key.
        if (stored->hasRequestPayload()) {
          // The first request of a scope wins, even when this request differs.
          if (constantTimeBytesEqual(stored->scopeDigestSha256(), scopeDigestSha256)) co_return *stored;
          throw bootstrapFailure("bootstrap_scope_mismatch");
        }
        // A legacy attempt has no scope to compare, so the request digest is the only link between
        // the record and this call.
        if (!constantTimeBytesEqual(stored->requestDigestSha256(), requestDigestSha256)) {
          throw bootstrapFailure("bootstrap_request_mismatch");
        }
        // The upgrade keeps the stored key. A new one would make a retry of the same request look
        // like a different request.
        const AccountBootstrapAttempt upgraded(stored->idempotencyKey(), requestDigestSha256, scopeDigestSha256,
                                               requestPayload, std::nullopt);
        auto writing = vault_.write(upgraded);
        co_return co_await std::move(writing);
      });
}

QCoro::Task<AccountBootstrapAttempt> AccountBootstrapAttemptVault::bindVerifiedResult(
    QString idempotencyKey, QByteArray requestDigestSha256, std::string verifiedResultPayload) {
  checkedKey(idempotencyKey);
  checkedDigest(requestDigestSha256);
  if (!isCanonicalAttemptPayload(verifiedResultPayload)) throw bootstrapFailure("invalid_result_payload");
  return vault_.onLane([this, idempotencyKey, requestDigestSha256,
                        verifiedResultPayload]() -> QCoro::Task<AccountBootstrapAttempt> {
    const auto stored = co_await vault_.read();
    // The order matters: stored must be tested before it is dereferenced, and a legacy attempt
    // must be ruled out before its scope and payload are read below, since those getters throw for
    // it.
    if (!stored || !stored->hasRequestPayload() || stored->idempotencyKey() != idempotencyKey ||
        !constantTimeBytesEqual(stored->requestDigestSha256(), requestDigestSha256)) {
      throw bootstrapFailure("bootstrap_attempt_write_conflict");
    }
    // Binding the same text again succeeds without a write, so the call can be repeated after a
    // lost answer. A different text is refused, so a bound result is never replaced.
    if (stored->verifiedResultPayload()) {
      if (*stored->verifiedResultPayload() == verifiedResultPayload) co_return *stored;
      throw bootstrapFailure("bootstrap_result_mismatch");
    }
    // An attempt has no setters, so the result is added by building a new one, which runs the full
    // set of checks again.
    const AccountBootstrapAttempt bound(stored->idempotencyKey(), stored->requestDigestSha256(),
                                        stored->scopeDigestSha256(), stored->requestPayload(), verifiedResultPayload);
    auto writing = vault_.write(bound);
    co_return co_await std::move(writing);
  });
}

QCoro::Task<> AccountBootstrapAttemptVault::complete(QString idempotencyKey) {
  checkedKey(idempotencyKey);
  return vault_.onLane([this, idempotencyKey]() -> QCoro::Task<> {
    const auto stored = co_await vault_.read();
    // An absent record counts as done, so a repeated call succeeds. The key test below keeps a
    // late call from removing a newer attempt with another key. Whether a result is bound is not
    // looked at here.
    if (!stored) co_return;
    if (stored->idempotencyKey() != idempotencyKey) throw bootstrapFailure("bootstrap_attempt_write_conflict");
    co_await vault_.remove();
  });
}

QCoro::Task<> AccountBootstrapAttemptVault::discardUnverified(QString idempotencyKey) {
  checkedKey(idempotencyKey);
  return vault_.onLane([this, idempotencyKey]() -> QCoro::Task<> {
    const auto stored = co_await vault_.read();
    if (!stored) co_return;
    if (stored->idempotencyKey() != idempotencyKey) throw bootstrapFailure("bootstrap_attempt_write_conflict");
    // Once a result is bound this path refuses to drop it, and only complete() removes the record.
    // The key is tested first, so a wrong key gives the conflict code even when a result exists.
    if (stored->verifiedResultPayload()) throw bootstrapFailure("bootstrap_result_requires_commit");
    co_await vault_.remove();
  });
}

}  // namespace qf
