/*
 * Builds, compares, serializes and stores the one attempt record of the source side. An attempt is
 * an immutable value: bindActivation, acknowledge and fromJson all go through the checking
 * constructor, so a record read from storage meets the same rules as a fresh one. The vault
 * methods that change the record check their arguments, then read, decide and write or remove
 * inside one callback given to vault_.onLane, and compare what a write returned with what they
 * meant to store. An attempt is created by loadOrCreate, gains its activation in bindActivation
 * and its digest in acknowledge, which needs the activation, and leaves the store through one of
 * the removal methods.
 */
#include "network/transfer/account_device_transfer_source_attempt.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"

namespace qf {
namespace {

AccountDeviceTransferAttemptException attemptFailure(const char *code) {
  return AccountDeviceTransferAttemptException(code);
}

// Two absent digests count as equal; one present and one absent do not. The presence test has to
// come first, because past it a present a guarantees a present b and both can be dereferenced.
bool sameOptionalDigest(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || constantTimeBytesEqual(*a, *b);
}

}  // namespace

AccountDeviceTransferSourceAttempt::AccountDeviceTransferSourceAttempt(
    QString accountId, QString sourceDeviceKeyId, QString homeSpaceId, AccountDeviceTransferIntent intent,
    QString idempotencyKey, QString activationNonce,
    std::optional<ControlPlaneAccountDeviceTransferActivation> activation,
    std::optional<QByteArray> acknowledgedReceiptDigestSha256)
    : accountId_(std::move(accountId)),
      sourceDeviceKeyId_(std::move(sourceDeviceKeyId)),
      homeSpaceId_(std::move(homeSpaceId)),
      intent_(std::move(intent)),
      idempotencyKey_(std::move(idempotencyKey)),
      activationNonce_(std::move(activationNonce)),
      activation_(std::move(activation)) {
  // The digest length is tested before the ids, so a call with a bad digest and a bad id reports
  // the digest. The copy is built from pointer and length, which gives the attempt its own buffer.
  if (acknowledgedReceiptDigestSha256) {
    if (acknowledgedReceiptDigestSha256->size() != 32) throw attemptFailure("invalid_receipt_digest");
    acknowledgedDigest_ = QByteArray(acknowledgedReceiptDigestSha256->constData(), 32);
  }
  validateControlPlaneIdentifier(accountId_, "invalid_account_id");
  validateControlPlaneIdentifier(sourceDeviceKeyId_, "invalid_source_device_key_id");
  validateControlPlaneIdentifier(homeSpaceId_, "invalid_home_space_id");
  // The decoded bytes are dropped: decoding only proves that the text is canonical for 32 bytes.
  // The members keep the text, the form in which both values are stored and compared.
  decodeCanonicalBase64Url(idempotencyKey_, "invalid_idempotency_key", 32);
  decodeCanonicalBase64Url(activationNonce_, "invalid_activation_nonce", 32);
  // The accepted states are no activation and no digest, an activation alone, or both. A digest
  // alone is refused because nothing would say which transfer it acknowledges.
  if (!activation_) {
    if (acknowledgedDigest_) throw attemptFailure("device_transfer_scope_conflict");
    return;
  }
  const auto &a = *activation_;
  // The activation has to repeat the nonce drawn for this attempt as well as the ids and label, so
  // an answer made for another attempt of the same devices does not bind here.
  bool bound = a.accountId() == accountId_ && a.sourceDeviceKeyId() == sourceDeviceKeyId_ &&
               a.homeSpaceId() == homeSpaceId_ && a.activationNonce() == activationNonce_ &&
               a.destinationLabel() == intent_.deviceLabel();
  // The comparison stands to the left of "&& bound" so that it runs even after an earlier
  // mismatch. Written as "bound && ..." it would be skipped, and the running time would depend on
  // which field differed.
  bound = constantTimeBytesEqual(a.destinationPublicKeySpki(), intent_.publicKeySpki()) && bound;
  bound = constantTimeBytesEqual(a.destinationFingerprintSha256(), intent_.fingerprintSha256()) && bound;
  bound = constantTimeBytesEqual(a.intentDigestSha256(), intent_.digestSha256()) && bound;
  // One code covers a mismatch in any field, so the caller learns that the activation belongs
  // elsewhere but not which part differed.
  if (!bound) throw attemptFailure("device_transfer_scope_conflict");
}

std::optional<QByteArray> AccountDeviceTransferSourceAttempt::acknowledgedReceiptDigestSha256() const {
  if (!acknowledgedDigest_) return std::nullopt;
  return QByteArray(acknowledgedDigest_->constData(), acknowledgedDigest_->size());
}

// The account and home Space come first here and the source key last, unlike in the constructor.
// All three ids are QString, so the compiler does not notice a swapped pair. The digest comparison
// is evaluated ahead of the return expression and therefore runs whatever the ids give.
bool AccountDeviceTransferSourceAttempt::matchesScope(const QString &accountId, const QString &homeSpaceId,
                                                      const AccountDeviceTransferIntent &intent,
                                                      const QString &sourceDeviceKeyId) const {
  const bool sameDigest = constantTimeBytesEqual(intent_.digestSha256(), intent.digestSha256());
  return accountId_ == accountId && sourceDeviceKeyId_ == sourceDeviceKeyId && homeSpaceId_ == homeSpaceId &&
         intent_.sameIntentAs(intent) && sameDigest;
}

// Covers the whole record, including activation and digest, which is what makes it usable for
// checking a write. The presence test on the activations guards the dereference of the other
// attempt's activation in the line after it.
bool AccountDeviceTransferSourceAttempt::hasSameAttempt(const AccountDeviceTransferSourceAttempt &other) const {
  bool same = matchesScope(other.accountId_, other.homeSpaceId_, other.intent_, other.sourceDeviceKeyId_);
  same = constantTimeTextEqual(idempotencyKey_, other.idempotencyKey_) && same;
  same = constantTimeTextEqual(activationNonce_, other.activationNonce_) && same;
  if (activation_.has_value() != other.activation_.has_value()) return false;
  if (activation_ && !activation_->hasSameStoredValue(*other.activation_)) return false;
  return sameOptionalDigest(acknowledgedDigest_, other.acknowledgedDigest_) && same;
}

// Leaves this attempt unchanged and returns a new one without a digest, so binding starts from an
// unacknowledged state. The constructor throws if the activation does not fit the scope, the
// intent or the nonce.
AccountDeviceTransferSourceAttempt AccountDeviceTransferSourceAttempt::bindActivation(
    const ControlPlaneAccountDeviceTransferActivation &activation) const {
  return AccountDeviceTransferSourceAttempt(accountId_, sourceDeviceKeyId_, homeSpaceId_, intent_, idempotencyKey_,
                                            activationNonce_, activation, std::nullopt);
}

// On an attempt without an activation the constructor throws "device_transfer_scope_conflict",
// because a digest would then stand alone.
AccountDeviceTransferSourceAttempt AccountDeviceTransferSourceAttempt::acknowledge(
    const QByteArray &receiptDigestSha256) const {
  return AccountDeviceTransferSourceAttempt(accountId_, sourceDeviceKeyId_, homeSpaceId_, intent_, idempotencyKey_,
                                            activationNonce_, activation_, receiptDigestSha256);
}

// The text is constant, so printing an attempt puts no id, key or nonce into a log.
std::string AccountDeviceTransferSourceAttempt::printed() const {
  return "AccountDeviceTransferSourceAttempt(accountId: [REDACTED], sourceDeviceKeyId: [REDACTED], homeSpaceId: "
         "[REDACTED], intent: [REDACTED], idempotencyKey: [REDACTED], activationNonce: [REDACTED], activation: "
         "[REDACTED])";
}

// The intent is flattened into its four parts plus its digest. The keys written here have to stay
// in step with kKeys and with the names fromJson reads.
Json AccountDeviceTransferSourceAttemptRecord::toJson(const AccountDeviceTransferSourceAttempt &attempt) {
  Json record = Json::object();
  record["version"] = kVersion;
  record["accountId"] = attempt.accountId().toStdString();
  record["sourceDeviceKeyId"] = attempt.sourceDeviceKeyId().toStdString();
  record["homeSpaceId"] = attempt.homeSpaceId().toStdString();
  record["requestId"] = attempt.intent().requestId().toStdString();
  record["deviceLabel"] = attempt.intent().deviceLabel().toStdString();
  record["publicKeySpki"] = canonicalBase64Url(attempt.intent().publicKeySpki()).toStdString();
  record["fingerprintSha256"] = canonicalBase64Url(attempt.intent().fingerprintSha256()).toStdString();
  record["intentDigestSha256"] = canonicalBase64Url(attempt.intent().digestSha256()).toStdString();
  record["idempotencyKey"] = attempt.idempotencyKey().toStdString();
  record["activationNonce"] = attempt.activationNonce().toStdString();
  // An absent activation is written as null instead of leaving the key out, as is an absent digest
  // below, so a record has the same 13 keys in each state.
  record["activation"] = attempt.activation() ? attempt.activation()->toStoredJson() : Json(nullptr);
  const auto digest = attempt.acknowledgedReceiptDigestSha256();
  record["acknowledgedReceiptDigestSha256"] = digest ? Json(canonicalBase64Url(*digest).toStdString()) : Json(nullptr);
  return record;
}

// Rebuilds the intent from its four stored parts and passes everything to the attempt's
// constructor, which repeats the scope checks. A stored activation that belongs to another account
// or nonce is therefore refused on reading too.
AccountDeviceTransferSourceAttempt AccountDeviceTransferSourceAttemptRecord::fromJson(const Json &record) {
  const CorruptVaultField corrupt;
  const auto text = [&](std::string_view key) { return requireField<QString>(record, key, corrupt); };
  const auto bytes = [&](std::string_view key, qsizetype length) {
    return decodeCanonicalBase64Url(text(key), "corrupt", length);
  };
  AccountDeviceTransferIntent intent(text("requestId"), text("deviceLabel"), bytes("publicKeySpki", 91),
                                     bytes("fingerprintSha256", 32));
  // The intent works out its own digest from the parts given to it, and the stored digest serves
  // only as a cross-check. If a part covered by the digest changed in storage while the digest did
  // not, the two differ and the record is refused.
  if (!constantTimeBytesEqual(bytes("intentDigestSha256", 32), intent.digestSha256())) throw corrupt;
  const Json &activationJson = record.at("activation");
  // Null means no activation yet and an object is parsed; a string, number or array here is
  // corruption, not a missing activation.
  if (!activationJson.is_null() && !activationJson.is_object()) throw corrupt;
  std::optional<ControlPlaneAccountDeviceTransferActivation> activation;
  if (activationJson.is_object())
    activation = ControlPlaneAccountDeviceTransferActivation::fromStoredJson(activationJson);
  const auto digestText = nullableField<QString>(record, "acknowledgedReceiptDigestSha256", corrupt);
  std::optional<QByteArray> digest;
  if (digestText) digest = decodeCanonicalBase64Url(*digestText, "corrupt", 32);
  return AccountDeviceTransferSourceAttempt(text("accountId"), text("sourceDeviceKeyId"), text("homeSpaceId"),
                                            std::move(intent), text("idempotencyKey"), text("activationNonce"),
                                            std::move(activation), std::move(digest));
}

AccountDeviceTransferAttemptException AccountDeviceTransferSourceAttemptRecord::unavailable() {
  return attemptFailure("secure_storage_unavailable");
}
AccountDeviceTransferAttemptException AccountDeviceTransferSourceAttemptRecord::corrupt() {
  return attemptFailure("device_transfer_attempt_corrupt");
}
AccountDeviceTransferAttemptException AccountDeviceTransferSourceAttemptRecord::tooLarge() {
  return attemptFailure("device_transfer_attempt_write_conflict");
}
AccountDeviceTransferAttemptException AccountDeviceTransferSourceAttemptRecord::writeConflict() {
  return attemptFailure("device_transfer_attempt_write_conflict");
}
AccountDeviceTransferAttemptException AccountDeviceTransferSourceAttemptRecord::deleteConflict() {
  return attemptFailure("device_transfer_attempt_delete_conflict");
}

// An empty random function, the default, is replaced by secureRandomBytes, so random_ can be
// called without a test. A supplied function is used as it is, and freshEntropy checks its
// results.
AccountDeviceTransferSourceAttemptVault::AccountDeviceTransferSourceAttemptVault(SecretStore &store,
                                                                                 RandomSource random)
    : vault_(store), random_(random ? std::move(random) : [](std::size_t length) {
        return secureRandomBytes(static_cast<qsizetype>(length));
      }) {}

// Gives exactly 32 bytes or throws "entropy_unavailable". A standard exception from the source is
// turned into that same code, so callers handle a single failure.
QByteArray AccountDeviceTransferSourceAttemptVault::freshEntropy() {
  QByteArray drawn;
  try {
    drawn = random_(32);
  } catch (const std::exception &) {
    throw attemptFailure("entropy_unavailable");
  }
  // A source may return too little without throwing. With 31 bytes the key text would fail the
  // constructor's 32-byte check later under a misleading code, so the length is tested here.
  if (drawn.size() != 32) throw attemptFailure("entropy_unavailable");
  return QByteArray(drawn.constData(), drawn.size());
}

QCoro::Task<std::optional<AccountDeviceTransferSourceAttempt>> AccountDeviceTransferSourceAttemptVault::load() {
  return vault_.load();
}

// This is a plain function that returns a task, not a coroutine, so an invalid id throws at the
// call itself, before anything is queued or read. The other methods here that check arguments do
// the same.
QCoro::Task<AccountDeviceTransferSourceAttempt> AccountDeviceTransferSourceAttemptVault::loadOrCreate(
    QString accountId, QString homeSpaceId, AccountDeviceTransferIntent intent, QString sourceDeviceKeyId) {
  validateControlPlaneIdentifier(accountId, "invalid_account_id");
  validateControlPlaneIdentifier(homeSpaceId, "invalid_home_space_id");
  validateControlPlaneIdentifier(sourceDeviceKeyId, "invalid_source_device_key_id");
  // The ids and intent are captured by value because this function's parameters are gone once it
  // has returned the task. The vault itself is captured as a bare pointer and has to outlive the
  // task.
  return vault_.onLane(
      [this, accountId, homeSpaceId, intent, sourceDeviceKeyId]() -> QCoro::Task<AccountDeviceTransferSourceAttempt> {
        auto reading = vault_.read();
        std::optional<AccountDeviceTransferSourceAttempt> stored = co_await std::move(reading);
        // A stored attempt of the same scope is returned as it is, with its key, nonce and any
        // activation. No entropy is drawn and nothing is written, which is what keeps a retry
        // identical.
        if (stored) {
          if (!stored->matchesScope(accountId, homeSpaceId, intent, sourceDeviceKeyId)) {
            throw attemptFailure("device_transfer_request_mismatch");
          }
          AccountDeviceTransferSourceAttempt same = *stored;
          co_return same;
        }
        // Both values are drawn before anything is written, so an entropy failure leaves the store
        // without a half-made attempt.
        const QByteArray idempotency = freshEntropy();
        const QByteArray nonce = freshEntropy();
        // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equal values are
        // taken as a sign of a broken source, such as one that returns a constant.
        if (idempotency == nonce) throw attemptFailure("entropy_unavailable");
        const AccountDeviceTransferSourceAttempt created(accountId, sourceDeviceKeyId, homeSpaceId, intent,
                                                         canonicalBase64Url(idempotency), canonicalBase64Url(nonce),
                                                         std::nullopt, std::nullopt);
        auto writing = vault_.write(created);
        const AccountDeviceTransferSourceAttempt written = co_await std::move(writing);
        // The caller goes on with the value that came back from the vault, so it has to carry the
        // key and nonce just drawn. Otherwise a request could go out under a key that a restart
        // would not find again.
        if (!written.hasSameAttempt(created)) throw attemptFailure("device_transfer_attempt_write_conflict");
        co_return written;
      });
}

QCoro::Task<AccountDeviceTransferSourceAttempt> AccountDeviceTransferSourceAttemptVault::bindActivation(
    ControlPlaneAccountDeviceTransferActivation activation, QString idempotencyKey) {
  decodeCanonicalBase64Url(idempotencyKey, "invalid_idempotency_key", 32);
  return vault_.onLane([this, activation, idempotencyKey]() -> QCoro::Task<AccountDeviceTransferSourceAttempt> {
    auto reading = vault_.read();
    std::optional<AccountDeviceTransferSourceAttempt> stored = co_await std::move(reading);
    // The idempotency key ties the server's answer to the attempt it was requested for. If the
    // record has been removed or replaced since then, the keys differ and the late answer is not
    // attached to the new attempt.
    if (!stored || !constantTimeTextEqual(stored->idempotencyKey(), idempotencyKey)) {
      throw attemptFailure("device_transfer_attempt_write_conflict");
    }
    // Binding the same activation again returns the stored attempt without a write. Rebuilding it
    // through bindActivation would drop a digest already acknowledged. A different activation is a
    // conflict and the first one stays.
    if (stored->activation()) {
      if (!stored->activation()->hasSameStoredValue(activation)) throw attemptFailure("device_transfer_scope_conflict");
      AccountDeviceTransferSourceAttempt same = *stored;
      co_return same;
    }
    const AccountDeviceTransferSourceAttempt bound = stored->bindActivation(activation);
    auto writing = vault_.write(bound);
    const AccountDeviceTransferSourceAttempt written = co_await std::move(writing);
    if (!written.hasSameAttempt(bound)) throw attemptFailure("device_transfer_attempt_write_conflict");
    co_return written;
  });
}

QCoro::Task<AccountDeviceTransferSourceAttempt> AccountDeviceTransferSourceAttemptVault::acknowledge(
    QString destinationDeviceKeyId, QByteArray receiptDigestSha256, QString transferId) {
  validateControlPlaneIdentifier(transferId, "invalid_transfer_id");
  validateControlPlaneIdentifier(destinationDeviceKeyId, "invalid_destination_device_key_id");
  if (receiptDigestSha256.size() != 32) throw attemptFailure("invalid_receipt_digest");
  // The lambda captures this separate copy, so the bytes that were measured are the ones stored.
  const QByteArray digest(receiptDigestSha256.constData(), 32);
  return vault_.onLane(
      [this, destinationDeviceKeyId, digest, transferId]() -> QCoro::Task<AccountDeviceTransferSourceAttempt> {
        auto reading = vault_.read();
        std::optional<AccountDeviceTransferSourceAttempt> stored = co_await std::move(reading);
        // The order of these tests matters, as the later ones dereference what the earlier ones
        // prove present. No attempt, no activation, another transfer and another destination all
        // give the same code.
        if (!stored || !stored->activation() || stored->activation()->transferId() != transferId ||
            stored->activation()->destinationDeviceKeyId() != destinationDeviceKeyId) {
          throw attemptFailure("device_transfer_ack_scope_mismatch");
        }
        const auto held = stored->acknowledgedReceiptDigestSha256();
        // A repeated acknowledgement with the same digest succeeds without another write, so the
        // destination may send it again.
        if (held && constantTimeBytesEqual(*held, digest)) {
          AccountDeviceTransferSourceAttempt same = *stored;
          co_return same;
        }
        const AccountDeviceTransferSourceAttempt acknowledged = stored->acknowledge(digest);
        auto writing = vault_.write(acknowledged);
        const AccountDeviceTransferSourceAttempt written = co_await std::move(writing);
        if (!written.hasSameAttempt(acknowledged)) throw attemptFailure("device_transfer_attempt_write_conflict");
        co_return written;
      });
}

QCoro::Task<> AccountDeviceTransferSourceAttemptVault::abandonAfterInvalidation(QString transferId) {
  validateControlPlaneIdentifier(transferId, "invalid_transfer_id");
  return vault_.onLane([this, transferId]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const std::optional<AccountDeviceTransferSourceAttempt> stored = co_await std::move(reading);
    // With nothing stored the goal is already reached, so repeating the call after a successful
    // removal succeeds. An attempt that has no activation is refused below, since it cannot be
    // matched to the transfer.
    if (!stored) co_return;
    if (!stored->activation() || stored->activation()->transferId() != transferId) {
      throw attemptFailure("device_transfer_attempt_write_conflict");
    }
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
}

QCoro::Task<> AccountDeviceTransferSourceAttemptVault::clearAfterReconciliation(QString destinationDeviceKeyId,
                                                                                QString idempotencyKey,
                                                                                QString requestId, QString transferId) {
  decodeCanonicalBase64Url(idempotencyKey, "invalid_idempotency_key", 32);
  decodeCanonicalBase64Url(requestId, "invalid_device_transfer_request_id", 32);
  validateControlPlaneIdentifier(transferId, "invalid_transfer_id");
  validateControlPlaneIdentifier(destinationDeviceKeyId, "invalid_destination_device_key_id");
  return vault_.onLane([this, destinationDeviceKeyId, idempotencyKey, requestId, transferId]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const std::optional<AccountDeviceTransferSourceAttempt> stored = co_await std::move(reading);
    const auto conflict = attemptFailure("device_transfer_attempt_write_conflict");
    // Unlike abandonAfterInvalidation, a missing record is a conflict here. The key and the
    // request id together identify the attempt, whether or not it was ever bound.
    if (!stored || !constantTimeTextEqual(stored->idempotencyKey(), idempotencyKey) ||
        stored->intent().requestId() != requestId) {
      throw conflict;
    }
    // The transfer and destination are compared only if an activation was stored. An attempt whose
    // activation answer never arrived can still be cleared on its key and request id alone.
    if (stored->activation() && (stored->activation()->transferId() != transferId ||
                                 stored->activation()->destinationDeviceKeyId() != destinationDeviceKeyId)) {
      throw conflict;
    }
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
}

// Checks with readStored whether there is a record at all, because read yields a parsed attempt,
// which an unreadable record cannot give. With nothing stored it ends without an error.
QCoro::Task<> AccountDeviceTransferSourceAttemptVault::discardUnreadable() {
  return vault_.onLane([this]() -> QCoro::Task<> {
    auto reading = vault_.readStored();
    if (!co_await std::move(reading)) co_return;
    auto removing = vault_.removeCorrupt(attemptFailure("device_transfer_attempt_repair_not_required"),
                                         attemptFailure("device_transfer_attempt_delete_conflict"));
    co_await std::move(removing);
  });
}

}  // namespace qf
