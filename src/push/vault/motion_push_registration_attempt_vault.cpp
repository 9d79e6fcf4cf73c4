/*
 * Keeps one push registration attempt in the keychain so that its retries reuse the same
 * idempotency key. loadOrCreate returns the stored attempt when it belongs to the same intent and
 * otherwise creates one only if nothing is stored; updateRetry replaces it with a later retry
 * time, and completeExact deletes it. A digest over the intent and the key ties the two together
 * and is recomputed whenever a record is built or decoded. Steps that read and then write run on
 * the vault's lane, so no other operation slips in between.
 */
#include "push/vault/motion_push_registration_attempt_vault.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"

#include <QDateTime>
#include <QtEndian>

#include <limits>

namespace qf {
namespace {

using AttemptFailure = MotionPushRegistrationAttemptFailure;
using AttemptOperation = MotionPushRegistrationOperation;

// Held as qint64 so that going past the limit can be detected: 2147483647 + 1 is still
// representable, and is then refused.
constexpr qint64 kMaxAttemptRetryCount = 2147483647;
// One below the qint64 maximum, so adding 1 to any accepted revision cannot overflow.
constexpr qint64 kMaxAttemptExpectedRevision = std::numeric_limits<qint64>::max() - 1;

[[noreturn]] void failAttempt(AttemptFailure failure) { throw MotionPushRegistrationAttemptException(failure); }

// A fixed width and byte order keep the digest the same on every host: 1 becomes seven zero bytes
// followed by 01.
void appendAttemptInt64(QByteArray &out, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

// The length prefix keeps neighbouring texts apart: without it \"ab\" then \"c\" would hash like
// \"a\" then \"bc\". It counts UTF-8 bytes, not QString characters, so \"revoke\" is written as 00
// 00 00 06 and six bytes.
void appendAttemptText(QByteArray &out, const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  char length[4];
  qToBigEndian<quint32>(static_cast<quint32>(utf8.size()), length);
  out.append(length, 4);
  out.append(utf8);
}

}  // namespace

// These spellings are stored in the record and hashed into its digest, so changing one makes
// existing attempts undecodable.
QString wireText(MotionPushRegistrationOperation operation) {
  return operation == AttemptOperation::upsert ? QStringLiteral("upsert") : QStringLiteral("revoke");
}

const char *motionPushRegistrationAttemptFailureName(MotionPushRegistrationAttemptFailure failure) noexcept {
  switch (failure) {
    case AttemptFailure::invalidValue: return "invalidValue";
    case AttemptFailure::intentMismatch: return "intentMismatch";
    case AttemptFailure::secureStorageUnavailable: return "secureStorageUnavailable";
    case AttemptFailure::mutationUnconfirmed: return "mutationUnconfirmed";
    case AttemptFailure::storedRecordCorrupt: return "storedRecordCorrupt";
    case AttemptFailure::recordMismatch: return "recordMismatch";
    case AttemptFailure::entropyUnavailable: return "entropyUnavailable";
    case AttemptFailure::corruptRecoveryNotRequired: return "corruptRecoveryNotRequired";
  }
  // Only a value outside the enumerators gets here.
  return "invalidValue";
}

// The parameters have the same names as the members and hide them in the body. The moved ones must
// be read through this->, because the plain name is the emptied parameter; the plain integers are
// only copied and can be read either way.
MotionPushAttemptIntent::MotionPushAttemptIntent(MotionPushRegistrationOperation operation, QString accountId,
                                                 QString deviceKeyId, QByteArray deviceFingerprintSha256,
                                                 qint64 accountAuthRevision, qint64 expectedRevision,
                                                 std::optional<Endpoint> endpoint)
    : operation(operation),
      accountId(std::move(accountId)),
      deviceKeyId(std::move(deviceKeyId)),
      deviceFingerprintSha256(deviceFingerprintSha256.constData(), deviceFingerprintSha256.size()),
      accountAuthRevision(accountAuthRevision),
      expectedRevision(expectedRevision),
      endpoint(std::move(endpoint)) {
  try {
    // The returned bytes are kept because bindingDigest hashes them in place of the texts.
    accountIdBytes = validateControlPlaneIdentifier(this->accountId, "invalid_account_id");
    deviceKeyIdBytes = validateControlPlaneIdentifier(this->deviceKeyId, "invalid_device_key_id");
  } catch (const ControlPlaneProtocolException &) {
    failAttempt(AttemptFailure::invalidValue);
  }
  // The last comparison makes operation and endpoint agree: an upsert must have an endpoint and a
  // revoke must not.
  bool valid = accountAuthRevision >= 1 && expectedRevision >= 0 && expectedRevision <= kMaxAttemptExpectedRevision &&
               this->deviceFingerprintSha256.size() == 32 &&
               (operation == AttemptOperation::upsert) == this->endpoint.has_value();
  // An FCM endpoint is accepted only with the production environment; other providers are not
  // restricted here.
  if (this->endpoint) {
    valid = valid && this->endpoint->endpointTokenDigestSha256.size() == 32 &&
            isValidPushAppId(this->endpoint->appId) &&
            (this->endpoint->provider != PlatformPushProvider::fcm ||
             this->endpoint->environment == PlatformPushEnvironment::production);
  }
  if (!valid) failAttempt(AttemptFailure::invalidValue);
}

// The order and encoding of these fields are a storage format. Decoding recomputes the digest and
// compares it with the stored one, so any change here makes every attempt already stored
// unreadable. Retry count and times are left out on purpose of the comparison: they change between
// retries while the request stays the same.
QByteArray MotionPushAttemptIntent::bindingDigest(const QByteArray &idempotencyKey) const {
  QByteArray out("quillfence-motion-push-attempt-binding-v1");
  // Appended separately because building the array from a C string stops before its terminator.
  out.append('\0');
  appendAttemptText(out, wireText(operation));
  out.append(accountIdBytes);
  out.append(deviceKeyIdBytes);
  out.append(deviceFingerprintSha256);
  appendAttemptInt64(out, accountAuthRevision);
  out.append(idempotencyKey);
  appendAttemptInt64(out, expectedRevision);
  if (endpoint) {
    // A marker byte of 1 or 0 states whether endpoint fields follow, so both forms are distinct in
    // the hashed bytes.
    out.append('\1');
    appendAttemptText(out, wireText(endpoint->provider));
    appendAttemptText(out, wireText(endpoint->environment));
    appendAttemptText(out, endpoint->appId);
    out.append(endpoint->endpointTokenDigestSha256);
  } else {
    out.append('\0');
  }
  return sha256(out);
}

MotionPushRegistrationAttemptRecord::MotionPushRegistrationAttemptRecord(MotionPushAttemptIntent intent,
                                                                         QByteArray idempotencyKey,
                                                                         qint64 createdAtEpochMs, qint64 retryCount,
                                                                         qint64 nextEligibleAtEpochMs)
    : intent_(std::move(intent)),
      key_(idempotencyKey.constData(), idempotencyKey.size()),
      createdAtEpochMs_(createdAtEpochMs),
      retryCount_(retryCount),
      nextEligibleAtEpochMs_(nextEligibleAtEpochMs) {
  // The next eligible time may equal the creation time, as it does for a new attempt, but not
  // precede it: created at 1000 with next at 999 is refused.
  if (key_.size() != 32 || createdAtEpochMs_ <= 0 || retryCount_ < 0 || retryCount_ > kMaxAttemptRetryCount ||
      nextEligibleAtEpochMs_ <= 0 || nextEligibleAtEpochMs_ < createdAtEpochMs_) {
    failAttempt(AttemptFailure::invalidValue);
  }
  // Computed last, once the key is known to have 32 bytes, and never taken from a caller.
  binding_ = intent_.bindingDigest(key_);
}

bool MotionPushRegistrationAttemptRecord::hasExactValue(const MotionPushRegistrationAttemptRecord &other) const {
  // Every byte field enters the binding digest, so equal digests and equal counts and times are equal records.
  const bool binding = constantTimeBytesEqual(binding_, other.binding_);
  // Both comparisons finish before they are combined, so a differing digest does not skip the key.
  const bool key = constantTimeBytesEqual(key_, other.key_);
  return binding && key && createdAtEpochMs_ == other.createdAtEpochMs_ && retryCount_ == other.retryCount_ &&
         nextEligibleAtEpochMs_ == other.nextEligibleAtEpochMs_;
}

// Shows the operation, revisions, retry count and times, which is enough to follow an attempt's
// progress; the identifiers, key, endpoint and digests are withheld.
std::string MotionPushRegistrationAttemptRecord::printed() const {
  return "MotionPushRegistrationAttemptRecord(operation: " + wireText(intent_.operation).toStdString() +
         ", scope: [REDACTED], accountAuthRevision: " + std::to_string(intent_.accountAuthRevision) +
         ", idempotencyKey: [REDACTED], expectedRevision: " + std::to_string(intent_.expectedRevision) +
         ", providerBinding: [REDACTED], endpointTokenDigestSha256: [REDACTED], requestBindingDigestSha256: "
         "[REDACTED], createdAtEpochMs: " +
         std::to_string(createdAtEpochMs_) + ", retryCount: " + std::to_string(retryCount_) +
         ", nextEligibleAtEpochMs: " + std::to_string(nextEligibleAtEpochMs_) + ")";
}

namespace detail {

// A revoke is written with 12 fields and an upsert with 16. The endpoint fields are omitted and
// not set to null, because decode tells the two forms apart by their key sets.
std::optional<SecretBytes> MotionPushRegistrationAttemptRules::encode(const Record &record) const {
  const MotionPushAttemptIntent &intent = record.intent();
  Json out = Json::object();
  out["version"] = 1;
  out["operation"] = wireText(intent.operation).toStdString();
  out["accountId"] = intent.accountId.toStdString();
  out["deviceKeyId"] = intent.deviceKeyId.toStdString();
  out["deviceFingerprintSha256"] = canonicalBase64Url(intent.deviceFingerprintSha256).toStdString();
  out["accountAuthRevision"] = intent.accountAuthRevision;
  out["idempotencyKey"] = canonicalBase64Url(record.idempotencyKey()).toStdString();
  out["expectedRevision"] = intent.expectedRevision;
  if (intent.endpoint) writeMotionPushEndpoint(out, *intent.endpoint);
  out["requestBindingDigestSha256"] = canonicalBase64Url(record.requestBindingDigestSha256()).toStdString();
  out["createdAtEpochMs"] = record.createdAtEpochMs();
  out["retryCount"] = record.retryCount();
  out["nextEligibleAtEpochMs"] = record.nextEligibleAtEpochMs();
  return encodeExactVaultRecord(out, kMaxRecordBytes);
}

std::optional<MotionPushRegistrationAttemptRecord> MotionPushRegistrationAttemptRules::decode(
    const SecretBytes &stored) const {
  static constexpr std::array<std::string_view, 12> kRevokeKeys = {"version",
                                                                   "operation",
                                                                   "accountId",
                                                                   "deviceKeyId",
                                                                   "deviceFingerprintSha256",
                                                                   "accountAuthRevision",
                                                                   "idempotencyKey",
                                                                   "expectedRevision",
                                                                   "requestBindingDigestSha256",
                                                                   "createdAtEpochMs",
                                                                   "retryCount",
                                                                   "nextEligibleAtEpochMs"};
  static constexpr auto kUpsertKeys = joinedKeys(
      kRevokeKeys, std::array<std::string_view, 4>{"provider", "environment", "appId", "endpointTokenDigestSha256"});
  // The shorter revoke form is tried first and the upsert form only if that fails, so upsert
  // records which key set matched.
  auto record = decodeExactVaultRecord(stored, kMaxRecordBytes, std::span<const std::string_view>(kRevokeKeys), 1);
  bool upsert = false;
  if (!record) {
    record = decodeExactVaultRecord(stored, kMaxRecordBytes, std::span<const std::string_view>(kUpsertKeys), 1);
    upsert = true;
  }
  if (!record) return std::nullopt;
  const auto operation = exactField<QString>(*record, "operation");
  // The stored operation has to agree with the matched key set: a record of 12 fields that says
  // \"upsert\" is refused.
  if (!operation || *operation != (upsert ? QLatin1String("upsert") : QLatin1String("revoke"))) return std::nullopt;
  const auto accountId = exactField<QString>(*record, "accountId");
  const auto deviceKeyId = exactField<QString>(*record, "deviceKeyId");
  const auto fingerprint = vaultBinaryField(*record, "deviceFingerprintSha256", 32);
  const auto authRevision = exactField<qint64>(*record, "accountAuthRevision");
  const auto key = vaultBinaryField(*record, "idempotencyKey", 32);
  const auto expected = exactField<qint64>(*record, "expectedRevision");
  const auto binding = vaultBinaryField(*record, "requestBindingDigestSha256", 32);
  const auto created = exactField<qint64>(*record, "createdAtEpochMs");
  const auto retries = exactField<qint64>(*record, "retryCount");
  const auto next = exactField<qint64>(*record, "nextEligibleAtEpochMs");
  if (!accountId || !deviceKeyId || !fingerprint || !authRevision || !key || !expected || !binding || !created ||
      !retries || !next) {
    return std::nullopt;
  }
  // Ranges are not checked here; the constructors apply the same rules as for a new attempt, and
  // what they throw becomes an unreadable record.
  try {
    std::optional<MotionPushAttemptIntent::Endpoint> endpoint;
    if (upsert) {
      endpoint = readMotionPushEndpoint<MotionPushAttemptIntent::Endpoint>(*record);
      if (!endpoint) return std::nullopt;
    }
    MotionPushAttemptIntent intent(upsert ? AttemptOperation::upsert : AttemptOperation::revoke, *accountId,
                                   *deviceKeyId, *fingerprint, *authRevision, *expected, std::move(endpoint));
    Record result(std::move(intent), *key, *created, *retries, *next);
    // Catches fields that are valid one by one but do not belong together. If expectedRevision
    // were changed from 4 to 5 and the digest left alone, the recomputed digest would differ.
    if (!constantTimeBytesEqual(result.requestBindingDigestSha256(), *binding)) return std::nullopt;
    return result;
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

}  // namespace detail

// An empty clock or random source is replaced by the system one, so both can be called later
// without a check.
MotionPushRegistrationAttemptVault::MotionPushRegistrationAttemptVault(SecretStore &store, Clock nowEpochMs,
                                                                       RandomSource random,
                                                                       std::chrono::milliseconds storeTimeout)
    : vault_(store, ExactRecordVaultOptions{storeTimeout, nullptr, {}, {}}),
      now_(nowEpochMs ? std::move(nowEpochMs) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); })),
      random_(random ? std::move(random) : RandomSource([](qsizetype n) { return secureRandomBytes(n); })) {}

QCoro::Task<std::optional<MotionPushRegistrationAttemptRecord>> MotionPushRegistrationAttemptVault::load() {
  return vault_.load();
}

QCoro::Task<MotionPushRegistrationAttemptRecord> MotionPushRegistrationAttemptVault::loadOrCreate(
    MotionPushAttemptIntent intent) {
  return vault_.onLane([this, intent] { return loadOrCreateOnLane(intent); });
}

QCoro::Task<MotionPushRegistrationAttemptRecord> MotionPushRegistrationAttemptVault::updateRetry(
    MotionPushRegistrationAttemptRecord current, qint64 nextEligibleAtEpochMs, qint64 retryCount) {
  // Everything is captured by value because the step may run after the caller's arguments are
  // gone; the vault must outlive it.
  return vault_.onLane([this, current, nextEligibleAtEpochMs, retryCount] {
    return updateOnLane(current, nextEligibleAtEpochMs, retryCount);
  });
}

// The caller must pass the latest record. A copy from before an updateRetry has the old count and
// fails with recordMismatch, leaving the stored attempt in place.
QCoro::Task<> MotionPushRegistrationAttemptVault::completeExact(MotionPushRegistrationAttemptRecord record) {
  return vault_.onLane([this, record] { return detail::deleteExactMotionPushRecord(vault_, record); });
}

QCoro::Task<> MotionPushRegistrationAttemptVault::purgeUnreadable() {
  // Not wrapped in onLane, because the helper queues itself and a step waiting for its own lane
  // would not finish.
  return detail::purgeUnreadableMotionPushRecord(vault_);
}

// Returns the record only after the write is confirmed, so a caller never holds an attempt whose
// storage is in doubt.
QCoro::Task<MotionPushRegistrationAttemptRecord> MotionPushRegistrationAttemptVault::writeExact(
    MotionPushRegistrationAttemptRecord record) {
  auto writing = detail::writeConfirmedMotionPushRecord(vault_, record);
  co_await std::move(writing);
  co_return record;
}

QCoro::Task<MotionPushRegistrationAttemptRecord> MotionPushRegistrationAttemptVault::loadOrCreateOnLane(
    MotionPushAttemptIntent intent) {
  auto reading = vault_.read();
  const std::optional<MotionPushRegistrationAttemptRecord> stored = co_await std::move(reading);
  if (stored) {
    // The new intent is hashed with the stored key, so the digests match only if the intent is the
    // same in every field. With revision 3 stored, a request for revision 4 fails with
    // intentMismatch and the stored attempt stays.
    if (!constantTimeBytesEqual(intent.bindingDigest(stored->idempotencyKey()), stored->requestBindingDigestSha256())) {
      failAttempt(AttemptFailure::intentMismatch);
    }
    // The stored attempt comes back with its own key, retry count and times, so asking again, even
    // after a restart, does not reset the waiting time.
    co_return *stored;
  }
  QByteArray key;
  try {
    // A source that throws and one that returns the wrong length end in the same failure, before
    // anything is written.
    key = random_(32);
  } catch (...) {
    failAttempt(AttemptFailure::entropyUnavailable);
  }
  if (key.size() != 32) failAttempt(AttemptFailure::entropyUnavailable);
  qint64 now = 0;
  try {
    // A clock that throws or gives zero or less is reported as invalidValue, as the record's
    // constructor would do for such a time.
    now = now_();
  } catch (...) {
    failAttempt(AttemptFailure::invalidValue);
  }
  if (now <= 0) failAttempt(AttemptFailure::invalidValue);
  // Starts with no retries and is eligible at once, since both times are now. The key is stored
  // before the caller sees it, so a request sent with it can be repeated under the same key after
  // a crash.
  auto writing = writeExact(MotionPushRegistrationAttemptRecord(std::move(intent), key, now, 0, now));
  co_return co_await std::move(writing);
}

QCoro::Task<MotionPushRegistrationAttemptRecord> MotionPushRegistrationAttemptVault::updateOnLane(
    MotionPushRegistrationAttemptRecord current, qint64 nextEligibleAtEpochMs, qint64 retryCount) {
  auto reading = vault_.read();
  const std::optional<MotionPushRegistrationAttemptRecord> stored = co_await std::move(reading);
  // The caller's copy must equal what is stored, so of two updates made from the same copy only
  // the first succeeds. A missing record is a mismatch too; an update never creates one.
  if (!stored || !stored->hasExactValue(current)) failAttempt(AttemptFailure::recordMismatch);
  // The count goes up by exactly one and the time never moves back. With 2 retries and 5000
  // stored, only 3 with a time of 5000 or later is accepted.
  if (retryCount != stored->retryCount() + 1 || retryCount > kMaxAttemptRetryCount || nextEligibleAtEpochMs <= 0 ||
      nextEligibleAtEpochMs < stored->nextEligibleAtEpochMs() || nextEligibleAtEpochMs < stored->createdAtEpochMs()) {
    failAttempt(AttemptFailure::invalidValue);
  }
  // Intent, key and creation time are carried over from the stored record, so the binding digest
  // stays the same and a later loadOrCreate still recognizes the attempt.
  auto writing = writeExact(MotionPushRegistrationAttemptRecord(
      stored->intent(), stored->idempotencyKey(), stored->createdAtEpochMs(), retryCount, nextEligibleAtEpochMs));
  co_return co_await std::move(writing);
}

}  // namespace qf
