/*
 * Keeps two small records in secret storage: the attempt, which remembers a registration request
 * before it is sent, and the state, which remembers its confirmed result. The value types validate
 * themselves on construction, the record codecs turn them into strict JSON and back, and the
 * vaults wrap reads and writes in lane operations. Decoding ends by calling the same constructors,
 * so a stored record must meet the rules that apply to a new value. Writes are followed by a
 * comparison with what the vault hands back, and a difference is reported as a write conflict.
 */
#include "network/cloud_media/device_media_key_registration_records.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/json_fields.h"
#include "core/secure_random_bytes.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/store/secret_vault_support.h"

#include <algorithm>

namespace qf {
namespace {

using AttemptException = DeviceMediaKeyRegistrationAttemptException;
using StateException = DeviceMediaKeyRegistrationStateException;

constexpr qsizetype kDigestBytes = 32;
constexpr qsizetype kIdempotencyKeyBytes = 32;
// Equals 100,000,000 days of 86,400,000 milliseconds each, counted in both directions from the
// epoch.
constexpr qint64 kMaxEpochMs = 8'640'000'000'000'000;
// Written into each state record and compared on decoding, so changing this text makes the states
// already stored undecodable.
constexpr char kAlgorithm[] = "quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1";

bool sameBytes(const QByteArray &a, const QByteArray &b) { return constantTimeBytesEqual(a, b); }

// Within the representable range of a date and time; written without negation, which overflows on the
// lowest 64-bit value a tampered record may carry.
bool withinEpochRange(qint64 epochMs) { return epochMs >= -kMaxEpochMs && epochMs <= kMaxEpochMs; }

// Whichever part is bad, the caller sees the single code "invalid_registration_scope"; the
// validators' own exceptions do not get out.
void validateScope(const DeviceMediaKeyRegistrationScope &scope) {
  try {
    validateControlPlaneIdentifier(scope.accountId, "invalid_registration_scope");
    validateControlPlaneIdentifier(scope.deviceKeyId, "invalid_registration_scope");
    validateControlPlaneAuthenticationOrigin(scope.authenticationOrigin);
  } catch (const std::exception &) {
    throw AttemptException("invalid_registration_scope");
  }
}

// Turns the decoder's exception into this file's type under the same code. Some callers use the
// bytes, while the attempt's constructor calls it purely as a check.
QByteArray decodedOrThrow(const QString &text, qsizetype length, const char *code) {
  try {
    return decodeBase64UrlBytes(text, code, length);
  } catch (const std::exception &) {
    throw AttemptException(code);
  }
}

// Adds the quotes and does no JSON escaping. The text must therefore contain no quote, backslash
// or control character, or the record would not parse back to the same value.
std::string quoted(const QString &text) { return "\"" + text.toStdString() + "\""; }

SecretBytes asSecret(const std::string &text) { return SecretBytes(text.begin(), text.end()); }

// The size limit is tested before parsing, so an oversized record costs no parsing work. Valid
// JSON that is not an object, such as an array or a number, counts as undecodable.
std::optional<Json> parsedObject(const SecretBytes &stored, std::size_t maxBytes) {
  if (stored.size() > maxBytes) return std::nullopt;
  auto parsed =
      parseStrictJson(QByteArray(reinterpret_cast<const char *>(stored.data()), static_cast<qsizetype>(stored.size())));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<QByteArray> binaryField(const Json &record, std::string_view key, qsizetype length) {
  return vaultBinaryField(record, key, length);
}

}  // namespace

// --- Attempt ---

DeviceMediaKeyRegistrationAttempt::DeviceMediaKeyRegistrationAttempt(
    std::optional<DeviceMediaKeyRegistrationScope> scope, QString idempotencyKey, QByteArray publicKeyFingerprintSha256,
    QByteArray requestDigestSha256)
    : scope_(std::move(scope)),
      idempotencyKey_(std::move(idempotencyKey)),
      fingerprint_(std::move(publicKeyFingerprintSha256)),
      requestDigest_(std::move(requestDigestSha256)) {
  // The scope may be absent because version 1 records do not carry one. When present, it must be
  // valid as a whole.
  if (scope_) validateScope(*scope_);
  decodedOrThrow(idempotencyKey_, kIdempotencyKeyBytes, "invalid_idempotency_key");
  if (fingerprint_.size() != kDigestBytes) throw AttemptException("invalid_binary_value");
  if (requestDigest_.size() != kDigestBytes) throw AttemptException("invalid_request_digest");
}

bool DeviceMediaKeyRegistrationAttempt::sameAs(const DeviceMediaKeyRegistrationAttempt &other) const {
  // The keys are compared as decoded bytes, and the three byte comparisons are finished before
  // they are combined, so an early difference does not skip the later ones.
  const QByteArray key = decodeBase64UrlBytes(idempotencyKey_, "invalid_idempotency_key", kIdempotencyKeyBytes);
  const QByteArray otherKey =
      decodeBase64UrlBytes(other.idempotencyKey_, "invalid_idempotency_key", kIdempotencyKeyBytes);
  const bool sameKey = sameBytes(key, otherKey);
  const bool sameFingerprint = sameBytes(fingerprint_, other.fingerprint_);
  const bool sameDigest = sameBytes(requestDigest_, other.requestDigest_);
  return scope_ == other.scope_ && sameKey && sameFingerprint && sameDigest;
}

QString DeviceMediaKeyRegistrationAttempt::toString() const {
  return QStringLiteral(
             "DeviceMediaKeyRegistrationAttempt(idempotencyKey: [REDACTED], registrationScope: [REDACTED], "
             "expectedMediaKeyRevision: %1, publicKeyFingerprintSha256: [REDACTED], requestDigestSha256: [REDACTED])")
      .arg(expectedMediaKeyRevision());
}

// Version 2, the keys in their fixed order; a scope-less attempt is never written.
std::optional<SecretBytes> DeviceMediaKeyRegistrationAttemptRecord::encode(
    const DeviceMediaKeyRegistrationAttempt &attempt) const {
  if (!attempt.scope()) return std::nullopt;
  const DeviceMediaKeyRegistrationScope &scope = *attempt.scope();
  // The expected revision is written as a literal 0, the one value decode() accepts. Key names
  // here must match the version 2 list there, as an extra or missing key makes the record
  // unreadable.
  const std::string text =
      std::string(R"({"version":2,"accountId":)") + quoted(scope.accountId) + R"(,"deviceKeyId":)" +
      quoted(scope.deviceKeyId) + R"(,"authenticationOrigin":)" + quoted(scope.authenticationOrigin) +
      R"(,"idempotencyKey":)" + quoted(attempt.idempotencyKey()) + R"(,"expectedMediaKeyRevision":0)" +
      R"(,"publicKeyFingerprintSha256":)" + quoted(canonicalBase64Url(attempt.publicKeyFingerprintSha256())) +
      R"(,"requestDigestSha256":)" + quoted(canonicalBase64Url(attempt.requestDigestSha256())) + "}";
  // A record over the limit would be refused when read back, so it is not produced in the first
  // place.
  if (text.size() > kMaxRecordBytes) return std::nullopt;
  return asSecret(text);
}

std::optional<DeviceMediaKeyRegistrationAttempt> DeviceMediaKeyRegistrationAttemptRecord::decode(
    const SecretBytes &stored) const {
  const std::optional<Json> parsed = parsedObject(stored, kMaxRecordBytes);
  if (!parsed) return std::nullopt;
  const Json &record = *parsed;
  // An absent or non-integer version gives an empty optional, which equals neither 1 nor 2, so
  // such a record ends in the last branch and is refused.
  const auto version = exactField<qint64>(record, "version");
  std::optional<DeviceMediaKeyRegistrationScope> scope;
  // The empty body is deliberate: a version 1 record is accepted and its scope simply stays unset.
  // loadOrCreate() can still reuse such an attempt when its fingerprint and digest match.
  if (version == 1 && hasExactVaultKeys(record, {"version", "idempotencyKey", "expectedMediaKeyRevision",
                                                 "publicKeyFingerprintSha256", "requestDigestSha256"})) {
  } else if (version == 2 && hasExactVaultKeys(record, {"version", "accountId", "deviceKeyId", "authenticationOrigin",
                                                        "idempotencyKey", "expectedMediaKeyRevision",
                                                        "publicKeyFingerprintSha256", "requestDigestSha256"})) {
    const auto accountId = exactField<QString>(record, "accountId");
    const auto deviceKeyId = exactField<QString>(record, "deviceKeyId");
    const auto origin = exactField<QString>(record, "authenticationOrigin");
    if (!accountId || !deviceKeyId || !origin) return std::nullopt;
    scope = DeviceMediaKeyRegistrationScope{*accountId, *deviceKeyId, *origin};
  } else {
    return std::nullopt;
  }
  const auto key = exactField<QString>(record, "idempotencyKey");
  const auto fingerprint = binaryField(record, "publicKeyFingerprintSha256", kDigestBytes);
  const auto digest = binaryField(record, "requestDigestSha256", kDigestBytes);
  // Comparing an empty optional with 0 gives "not equal", so a missing revision is refused just
  // like a wrong one.
  if (exactField<qint64>(record, "expectedMediaKeyRevision") != 0 || !key || !fingerprint || !digest) {
    return std::nullopt;
  }
  // The constructor applies the remaining rules, such as a valid scope and a 32-byte key. A
  // failure there means an undecodable record, not an exception for the caller.
  try {
    return DeviceMediaKeyRegistrationAttempt(std::move(scope), *key, *fingerprint, *digest);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

DeviceMediaKeyRegistrationAttemptVault::DeviceMediaKeyRegistrationAttemptVault(SecretStore &store, RandomSource random)
    : vault_(store), random_(std::move(random)) {}

// Draws 32 bytes from the injected source if there is one, and otherwise from the system's secure
// generator. Every failure, including an exception from the source, ends in "entropy_unavailable",
// so no key is made from partial or zero bytes.
QString DeviceMediaKeyRegistrationAttemptVault::newIdempotencyKey() const {
  SecretBytes bytes(kIdempotencyKeyBytes, 0);
  bool valid = true;
  try {
    if (random_) {
      std::vector<int> drawn = random_(kIdempotencyKeyBytes);
      // The source returns ints, so count and range are both checked before copying. A value of
      // 256, for example, would become 0 when narrowed to a byte; here it makes the whole draw
      // invalid.
      valid = drawn.size() == static_cast<std::size_t>(kIdempotencyKeyBytes) &&
              std::all_of(drawn.begin(), drawn.end(), [](int value) { return value >= 0 && value <= 255; });
      if (valid) std::copy(drawn.begin(), drawn.end(), bytes.begin());
      // The drawn values are the key material, so this copy is overwritten before it is released,
      // also when the draw was refused.
      std::fill(drawn.begin(), drawn.end(), 0);
    } else {
      fillSecureRandom(std::span<std::uint8_t>(bytes));
    }
  } catch (...) {
    valid = false;
  }
  if (!valid) throw AttemptException("entropy_unavailable");
  return canonicalBase64Url(std::span<const std::uint8_t>(bytes));
}

QCoro::Task<DeviceMediaKeyRegistrationAttempt> DeviceMediaKeyRegistrationAttemptVault::loadOrCreate(
    QString accountId, QString authenticationOrigin, QString deviceKeyId, QByteArray publicKeyFingerprintSha256,
    RequestDigestFactory requestDigest) {
  // The parameters arrive as account, origin, device key, while the scope's fields are account,
  // device key, origin. All three are QStrings, so the compiler would not notice a swap.
  DeviceMediaKeyRegistrationScope scope{std::move(accountId), std::move(deviceKeyId), std::move(authenticationOrigin)};
  validateScope(scope);
  if (publicKeyFingerprintSha256.size() != kDigestBytes) throw AttemptException("invalid_binary_value");
  // Reading, comparing and writing run as one lane operation, so two callers on the lane cannot
  // both find the vault empty and create different keys.
  auto running = vault_.onLane([this, scope, publicKeyFingerprintSha256, requestDigest] {
    return loadOrCreateOnLane(scope, publicKeyFingerprintSha256, requestDigest);
  });
  co_return co_await std::move(running);
}

QCoro::Task<DeviceMediaKeyRegistrationAttempt> DeviceMediaKeyRegistrationAttemptVault::loadOrCreateOnLane(
    DeviceMediaKeyRegistrationScope scope, QByteArray fingerprint, RequestDigestFactory requestDigest) {
  // Whatever the caller's factory throws, and any digest that is not 32 bytes long, becomes
  // "invalid_request_digest". Nothing has been written at that point.
  const auto digestFor = [&requestDigest](const QString &key) {
    QByteArray digest;
    try {
      digest = requestDigest(key);
    } catch (...) {
      throw AttemptException("invalid_request_digest");
    }
    if (digest.size() != kDigestBytes) throw AttemptException("invalid_request_digest");
    return digest;
  };
  auto reading = vault_.read();
  const std::optional<DeviceMediaKeyRegistrationAttempt> existing = co_await std::move(reading);
  if (existing) {
    // The digest is computed anew from the stored key and today's request. If the request has
    // changed in any part the digest covers, it no longer equals the stored one, and the old key
    // is not reused for different content.
    const QByteArray digest = digestFor(existing->idempotencyKey());
    const bool sameFingerprint = sameBytes(existing->publicKeyFingerprintSha256(), fingerprint);
    const bool sameDigest = sameBytes(existing->requestDigestSha256(), digest);
    const bool sameScope = existing->scope() == scope;
    // Three outcomes follow. With matching fingerprint and digest, an attempt of the same scope or
    // without a scope is reused. The same scope with a different fingerprint or digest is an
    // error, because that request may already have been sent. In the remaining cases, such as
    // another account's attempt, the code falls through and a new attempt takes the old one's
    // place.
    if (sameFingerprint && sameDigest && (!existing->scope() || sameScope)) co_return *existing;
    if (sameScope) throw AttemptException("media_key_registration_attempt_mismatch");
  }
  const QString key = newIdempotencyKey();
  // The digest depends on the idempotency key, so the key has to be drawn first.
  const DeviceMediaKeyRegistrationAttempt attempt(scope, key, fingerprint, digestFor(key));
  auto writing = vault_.write(attempt);
  const DeviceMediaKeyRegistrationAttempt readBack = co_await std::move(writing);
  // The attempt must be known to be stored before the caller sends anything; otherwise a crash
  // would lose the key needed to repeat the request.
  if (!readBack.sameAs(attempt)) throw AttemptException("media_key_registration_write_conflict");
  co_return readBack;
}

QCoro::Task<std::optional<DeviceMediaKeyRegistrationAttempt>> DeviceMediaKeyRegistrationAttemptVault::load() {
  return vault_.load();
}

// Removes the attempt if it still has the given key. An empty vault counts as done, so a repeated
// call succeeds, while a different stored key raises a conflict and protects an attempt that was
// made later.
QCoro::Task<> DeviceMediaKeyRegistrationAttemptVault::complete(QString idempotencyKey) {
  // Decoded before entering the lane, so a malformed key fails without a read of the store.
  const QByteArray given = decodedOrThrow(idempotencyKey, kIdempotencyKeyBytes, "invalid_idempotency_key");
  // This lambda is itself a coroutine, so its captures live in the closure and not in the
  // coroutine's frame. The closure has to stay alive until the task ends.
  auto running = vault_.onLane([this, given]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const std::optional<DeviceMediaKeyRegistrationAttempt> stored = co_await std::move(reading);
    if (!stored) co_return;
    const QByteArray storedKey =
        decodeBase64UrlBytes(stored->idempotencyKey(), "invalid_idempotency_key", kIdempotencyKeyBytes);
    if (!sameBytes(storedKey, given)) throw AttemptException("media_key_registration_write_conflict");
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
  co_await std::move(running);
}

QCoro::Task<> DeviceMediaKeyRegistrationAttemptVault::discardCorrupt() {
  auto running = vault_.onLane([this]() -> QCoro::Task<> {
    // Looks at the stored content without decoding it, since a corrupt record cannot be read the
    // normal way. Nothing stored means nothing to discard.
    auto reading = vault_.readStored();
    if (!(co_await std::move(reading))) co_return;
    // The two exceptions are supplied by this vault so that failures of the shared removal step
    // carry this record's own type and codes.
    auto removing = vault_.removeCorrupt(AttemptException("media_key_registration_repair_not_required"),
                                         AttemptException("media_key_registration_write_conflict"));
    co_await std::move(removing);
  });
  co_await std::move(running);
}

// --- State ---

DeviceMediaKeyRegistrationState::DeviceMediaKeyRegistrationState(QString accountId, QString deviceKeyId,
                                                                 QString recipientMediaKeyId, qint64 mediaKeyRevision,
                                                                 QByteArray publicKeyFingerprintSha256,
                                                                 QDateTime createdAtUtc)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      recipientMediaKeyId_(std::move(recipientMediaKeyId)),
      revision_(mediaKeyRevision),
      fingerprint_(std::move(publicKeyFingerprintSha256)),
      createdAtUtc_(std::move(createdAtUtc)) {
  // The validator also returns the identifier's bytes. They are kept so that sameAs() can compare
  // without decoding again.
  accountIdBytes_ = validateControlPlaneIdentifier(accountId_, "invalid_account_id");
  deviceKeyIdBytes_ = validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  recipientMediaKeyIdBytes_ = validateControlPlaneIdentifier(recipientMediaKeyId_, "invalid_recipient_media_key_id");
  // Validity is tested first, as an invalid QDateTime has no meaningful epoch value. The time must
  // be marked as UTC: the same instant held as local time is refused.
  const bool validTime = createdAtUtc_.isValid() && createdAtUtc_.timeSpec() == Qt::UTC &&
                         withinEpochRange(createdAtUtc_.toMSecsSinceEpoch());
  // The revision must be exactly 1. Fingerprint length, revision and time share one code, unlike
  // the three identifiers above, which have their own.
  if (fingerprint_.size() != kDigestBytes || revision_ != 1 || !validTime) {
    throw StateException("invalid_registration_state");
  }
}

// Compares every stored field. The identifiers and the fingerprint are all compared before the
// results are combined, and the times are compared as epoch milliseconds, the form in which the
// record keeps them.
bool DeviceMediaKeyRegistrationState::sameAs(const DeviceMediaKeyRegistrationState &other) const {
  const bool account = sameBytes(accountIdBytes_, other.accountIdBytes_);
  const bool device = sameBytes(deviceKeyIdBytes_, other.deviceKeyIdBytes_);
  const bool recipient = sameBytes(recipientMediaKeyIdBytes_, other.recipientMediaKeyIdBytes_);
  const bool fingerprint = sameBytes(fingerprint_, other.fingerprint_);
  return account && device && recipient && fingerprint && revision_ == other.revision_ &&
         createdAtUtc_.toMSecsSinceEpoch() == other.createdAtUtc_.toMSecsSinceEpoch();
}

// Tests the account and device key alone. The state has no authentication origin, which the
// attempt's scope does have.
bool DeviceMediaKeyRegistrationState::hasScope(const QString &accountId, const QString &deviceKeyId) const {
  return accountId_ == accountId && deviceKeyId_ == deviceKeyId;
}

QString DeviceMediaKeyRegistrationState::toString() const {
  return QStringLiteral(
             "DeviceMediaKeyRegistrationState(accountId: [REDACTED], deviceKeyId: [REDACTED], recipientMediaKeyId: "
             "[REDACTED], mediaKeyRevision: %1, fingerprint: [REDACTED], createdAtUtc: %2)")
      .arg(revision_)
      .arg(createdAtUtc_.toString(Qt::ISODateWithMs));
}

std::optional<SecretBytes> DeviceMediaKeyRegistrationStateRecord::encode(
    const DeviceMediaKeyRegistrationState &state) const {
  // The algorithm's quotes are part of the surrounding literals, while the other texts get theirs
  // from quoted(). The time is stored as a plain number of milliseconds, so no time zone has to be
  // written or parsed.
  const std::string text =
      std::string(R"({"version":1,"algorithm":")") + kAlgorithm + R"(","accountId":)" + quoted(state.accountId()) +
      R"(,"deviceKeyId":)" + quoted(state.deviceKeyId()) + R"(,"recipientMediaKeyId":)" +
      quoted(state.recipientMediaKeyId()) + R"(,"mediaKeyRevision":)" + std::to_string(state.mediaKeyRevision()) +
      R"(,"publicKeyFingerprintSha256":)" + quoted(canonicalBase64Url(state.publicKeyFingerprintSha256())) +
      R"(,"createdAtEpochMs":)" + std::to_string(state.createdAtUtc().toMSecsSinceEpoch()) + "}";
  if (text.size() > kMaxRecordBytes) return std::nullopt;
  return asSecret(text);
}

std::optional<DeviceMediaKeyRegistrationState> DeviceMediaKeyRegistrationStateRecord::decode(
    const SecretBytes &stored) const {
  // Asks for exactly these eight keys and version 1, so a record with an additional key is refused
  // rather than partly understood.
  const std::optional<Json> record =
      decodeExactVaultRecord(stored, kMaxRecordBytes,
                             {"version", "algorithm", "accountId", "deviceKeyId", "recipientMediaKeyId",
                              "mediaKeyRevision", "publicKeyFingerprintSha256", "createdAtEpochMs"},
                             1);
  if (!record) return std::nullopt;
  const auto algorithm = exactField<QString>(*record, "algorithm");
  const auto accountId = exactField<QString>(*record, "accountId");
  const auto deviceKeyId = exactField<QString>(*record, "deviceKeyId");
  const auto recipient = exactField<QString>(*record, "recipientMediaKeyId");
  const auto revision = exactField<qint64>(*record, "mediaKeyRevision");
  const auto fingerprint = binaryField(*record, "publicKeyFingerprintSha256", kDigestBytes);
  const auto created = exactField<qint64>(*record, "createdAtEpochMs");
  // An empty optional differs from both the algorithm text and 1, so missing fields are caught by
  // the same tests as wrong ones. The time range is checked before a QDateTime is made from it:
  // 8640000000000000 passes and 8640000000000001 does not.
  if (algorithm != QLatin1String(kAlgorithm) || !accountId || !deviceKeyId || !recipient || revision != 1 ||
      !fingerprint || !created || !withinEpochRange(*created)) {
    return std::nullopt;
  }
  // The identifiers have so far been checked only as strings. The constructor applies their format
  // rules, and a failure there makes the record undecodable.
  try {
    return DeviceMediaKeyRegistrationState(*accountId, *deviceKeyId, *recipient, *revision, *fingerprint,
                                           QDateTime::fromMSecsSinceEpoch(*created, Qt::UTC));
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

DeviceMediaKeyRegistrationStateVault::DeviceMediaKeyRegistrationStateVault(SecretStore &store) : vault_(store) {}

QCoro::Task<std::optional<DeviceMediaKeyRegistrationState>> DeviceMediaKeyRegistrationStateVault::load() {
  return vault_.load();
}

// Writes only into an empty vault. Storing a state equal to the present one succeeds without a
// write, so the call can be repeated, while a different state is left untouched and reported as a
// conflict.
QCoro::Task<> DeviceMediaKeyRegistrationStateVault::store(DeviceMediaKeyRegistrationState state) {
  auto running = vault_.onLane([this, state]() -> QCoro::Task<> {
    auto reading = vault_.read();
    std::optional<DeviceMediaKeyRegistrationState> stored = co_await std::move(reading);
    if (!stored) {
      auto writing = vault_.write(state);
      stored = co_await std::move(writing);
    }
    // One comparison serves both paths: the state that was already there, or the one the vault
    // returned from the write.
    if (!stored->sameAs(state)) throw StateException("registration_state_write_conflict");
  });
  co_await std::move(running);
}

// Swaps the state only if the vault still holds the one the caller saw, which keeps a change made
// in between from being overwritten.
QCoro::Task<> DeviceMediaKeyRegistrationStateVault::replace(DeviceMediaKeyRegistrationState expected,
                                                            DeviceMediaKeyRegistrationState next) {
  auto running = vault_.onLane([this, expected, next]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const std::optional<DeviceMediaKeyRegistrationState> stored = co_await std::move(reading);
    // Tested before the expected state, so repeating a replacement that already went through
    // succeeds. If A was replaced by B and the same call comes again, the vault holds B and the
    // call returns here instead of failing because A is gone.
    if (stored && stored->sameAs(next)) co_return;
    // An empty vault is a conflict too, because the caller expected a state to be there.
    if (!stored || !stored->sameAs(expected)) throw StateException("registration_state_write_conflict");
    auto writing = vault_.write(next);
    const DeviceMediaKeyRegistrationState written = co_await std::move(writing);
    if (!written.sameAs(next)) throw StateException("registration_state_write_conflict");
  });
  co_await std::move(running);
}

}  // namespace qf
