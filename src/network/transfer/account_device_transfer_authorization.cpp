/*
 * Keeps the destination side of a device transfer as one stored record that moves through the
 * phases prepared, authorized and activated. The record class turns that state into exact JSON
 * and, unless the bytes match its cache, checks bindings, signatures and digests again when
 * reading. Each changing operation is a task given to the underlying vault's onLane, which looks
 * at the stored state before it writes or removes. prepare must come first; authorize adds the
 * source's receipt, markActivated adds the destination's proof and a receipt digest, and complete
 * removes the record against that digest. The other removals and the restart serve transfers that
 * end early.
 */
#include "network/transfer/account_device_transfer_authorization.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/control_plane_signature.h"

#include <array>
#include <string_view>

namespace qf {
namespace {

using Phase = AccountDeviceTransferAuthorizationPhase;

AccountDeviceTransferAuthorizationException authorizationFailure(const char *code) {
  return AccountDeviceTransferAuthorizationException(code);
}

// These names go into the stored record as well as into printed(). decode compares against the
// same three literals, so a name changed only here makes newly written records unreadable.
const char *phaseName(Phase phase) {
  switch (phase) {
    case Phase::prepared: return "prepared";
    case Phase::authorized: return "authorized";
    case Phase::activated: return "activated";
  }
  // Reached only by a value outside the three enumerators, since each of them returns inside the
  // switch.
  return "prepared";
}

// The exact key set of a stored record. encode writes each of these, with null for a part the
// phase lacks, and decode hands the list to decodeExactVaultRecord. A new field therefore has to
// be added here, in encode and in decode together.
constexpr std::array<std::string_view, 17> kAuthorizationKeys{"version",
                                                              "phase",
                                                              "requestId",
                                                              "deviceLabel",
                                                              "publicKeySpki",
                                                              "fingerprintSha256",
                                                              "intentDigestSha256",
                                                              "pairId",
                                                              "relaySessionId",
                                                              "destinationPairDeviceId",
                                                              "sourcePairDeviceId",
                                                              "activation",
                                                              "sourcePublicKeySpki",
                                                              "sourceFingerprintSha256",
                                                              "sourceProof",
                                                              "destinationActivationProof",
                                                              "receiptDigestSha256"};

// An absent value becomes an explicit null, so its key stays in the record and the key set is the
// same in each phase.
Json nullableBytes(const std::optional<QByteArray> &bytes) {
  return bytes ? Json(canonicalBase64Url(*bytes).toStdString()) : Json(nullptr);
}

// Two absent values are equal, and one absent value differs from any present one, even an empty
// one. Only the contents are compared in constant time, not the presence.
bool sameOptionalAuthorizationBytes(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || constantTimeBytesEqual(*a, *b);
}

// Thrown inside parsing for any malformed part: reported as "invalid_stored_authorization".
struct MalformedAuthorization {};

// Ties an activation to the configured origin and the fixed audience. A missing origin is reported
// before any comparison. decode lets both codes through to its caller, so a record that belongs to
// another deployment is not mistaken for a damaged one.
void validateAuthorizationDeployment(const ControlPlaneAccountDeviceTransferActivation &activation,
                                     const std::optional<QString> &expectedOrigin) {
  if (!expectedOrigin) throw authorizationFailure("control_plane_authentication_origin_required");
  if (activation.origin() != *expectedOrigin || activation.audience() != QStringLiteral("quillfence-control-plane")) {
    throw authorizationFailure("destination_authorization_binding_conflict");
  }
}

// Hashes the receipt transcript together with both proofs, the destination's and the source's. The
// record must hold a receipt, because it is dereferenced without a test; the destination proof is
// passed in, so the digest can be computed before a record with that proof exists.
QByteArray receiptDigestOf(const AccountDeviceTransferAuthorization &record, const QByteArray &destinationProof) {
  return record.receiptTranscript().receiptDigestSha256(destinationProof, record.receipt()->sourceProof);
}

}  // namespace

// Checks nothing itself. Callers keep the rule that decode enforces: prepared has no optional
// part, authorized has only the receipt, and activated has the receipt, the destination proof and
// the receipt digest.
AccountDeviceTransferAuthorization::AccountDeviceTransferAuthorization(
    AccountDeviceTransferAuthorizationPhase phase, AccountDeviceTransferIntent intent,
    std::optional<AccountDeviceTransferReceiptMaterial> receipt, std::optional<QByteArray> destinationActivationProof,
    std::optional<QByteArray> receiptDigestSha256)
    : phase_(phase),
      intent_(std::move(intent)),
      receipt_(std::move(receipt)),
      destinationActivationProof_(std::move(destinationActivationProof)),
      receiptDigest_(std::move(receiptDigestSha256)) {}

// Needs a receipt, so it must not be called on a prepared record. The request digest is rebuilt
// from the intent and the pair values instead of being stored, so it follows them. The arguments
// must stay in step with the transcript built in validateTransferAuthorizationScope, or the digest
// would cover something other than what the source proof was verified against.
AccountDeviceTransferReceiptTranscript AccountDeviceTransferAuthorization::receiptTranscript() const {
  const auto &r = *receipt_;
  const auto request =
      AccountDeviceTransferRequestTranscript::forIntent(intent_, r.pairId, r.relaySessionId, r.destinationPairDeviceId);
  return AccountDeviceTransferReceiptTranscript(r.activation.digestSha256(), r.pairId, r.relaySessionId,
                                                intent_.requestId(), request.digestSha256(), r.sourceFingerprintSha256,
                                                r.sourcePairDeviceId, r.sourcePublicKeySpki);
}

// Compares the complete state, including which optional parts are present. writeAndReadBack relies
// on this to notice a stored record that differs from the requested one, so a new member has to be
// compared here too.
bool AccountDeviceTransferAuthorization::sameAuthorization(const AccountDeviceTransferAuthorization &other) const {
  if (phase_ != other.phase_ || !intent_.sameIntentAs(other.intent_)) return false;
  if (receipt_.has_value() != other.receipt_.has_value()) return false;
  if (receipt_) {
    const auto &a = *receipt_;
    const auto &b = *other.receipt_;
    bool same = a.pairId == b.pairId && a.relaySessionId == b.relaySessionId &&
                a.destinationPairDeviceId == b.destinationPairDeviceId &&
                a.sourcePairDeviceId == b.sourcePairDeviceId && a.activation.hasSameStoredValue(b.activation);
    // The comparison stands to the left of && so that it runs even when an earlier part already
    // differed; with the operands swapped, the first mismatch would skip the remaining byte
    // comparisons.
    same = constantTimeBytesEqual(a.sourcePublicKeySpki, b.sourcePublicKeySpki) && same;
    same = constantTimeBytesEqual(a.sourceFingerprintSha256, b.sourceFingerprintSha256) && same;
    same = constantTimeBytesEqual(a.sourceProof, b.sourceProof) && same;
    if (!same) return false;
  }
  return sameOptionalAuthorizationBytes(destinationActivationProof_, other.destinationActivationProof_) &&
         sameOptionalAuthorizationBytes(receiptDigest_, other.receiptDigest_);
}

// Only the phase is shown; identifiers, keys and proofs stay out of logs that print the record.
std::string AccountDeviceTransferAuthorization::printed() const {
  return std::string("AccountDeviceTransferAuthorization(phase: ") + phaseName(phase_) +
         ", intent: [REDACTED], pairScope: [REDACTED], activation: [REDACTED], proofMaterial: [REDACTED])";
}

// Accepts a receipt only if its activation names exactly this intent's label, key, fingerprint and
// digest, along with the fixed kind and assurance, and the receipt's source fingerprint. Both
// authorize and decode call it, so a stored receipt meets the same conditions as a new one.
void validateTransferAuthorizationScope(const AccountDeviceTransferIntent &intent,
                                        const AccountDeviceTransferReceiptMaterial &receipt) {
  const auto request = AccountDeviceTransferRequestTranscript::forIntent(intent, receipt.pairId, receipt.relaySessionId,
                                                                         receipt.destinationPairDeviceId);
  const auto &a = receipt.activation;
  bool bound = a.destinationLabel() == intent.deviceLabel() &&
               a.destinationKind() == QLatin1String(kTransferDeviceKind) &&
               a.destinationAssurance() == QLatin1String(kTransferDeviceAssurance);
  bound = constantTimeBytesEqual(a.destinationPublicKeySpki(), intent.publicKeySpki()) && bound;
  bound = constantTimeBytesEqual(a.destinationFingerprintSha256(), intent.fingerprintSha256()) && bound;
  bound = constantTimeBytesEqual(a.intentDigestSha256(), intent.digestSha256()) && bound;
  bound = constantTimeBytesEqual(a.sourceFingerprintSha256(), receipt.sourceFingerprintSha256) && bound;
  if (!bound) throw authorizationFailure("destination_authorization_scope_conflict");
  // The source proof is verified last, over a transcript that joins the activation digest, the
  // pair and session ids, the request and the source key. A proof made for another pair or another
  // request thus does not verify here, even if the activation itself matches.
  const AccountDeviceTransferReceiptTranscript transcript(
      a.digestSha256(), receipt.pairId, receipt.relaySessionId, intent.requestId(), request.digestSha256(),
      receipt.sourceFingerprintSha256, receipt.sourcePairDeviceId, receipt.sourcePublicKeySpki);
  if (!transcript.verify(receipt.sourceProof)) throw authorizationFailure("invalid_source_receipt_proof");
}

// Produces the stored text and, although const, updates the shared cache. The result is empty when
// encodeExactVaultRecord gives none under the size limit, and the cache then keeps its former
// content.
std::optional<SecretBytes> AccountDeviceTransferAuthorizationRecord::encode(
    const AccountDeviceTransferAuthorization &record) const {
  Json json = Json::object();
  // Has to equal the version that decode passes to decodeExactVaultRecord, which is also 1.
  json["version"] = 1;
  json["phase"] = phaseName(record.phase());
  const auto &intent = record.intent();
  json["requestId"] = intent.requestId().toStdString();
  json["deviceLabel"] = intent.deviceLabel().toStdString();
  json["publicKeySpki"] = canonicalBase64Url(intent.publicKeySpki()).toStdString();
  json["fingerprintSha256"] = canonicalBase64Url(intent.fingerprintSha256()).toStdString();
  json["intentDigestSha256"] = canonicalBase64Url(intent.digestSha256()).toStdString();
  const auto &r = record.receipt();
  // Takes a pointer to a receipt member, so the four text fields share one rule: the member's text
  // if there is a receipt, otherwise null.
  const auto text = [&](const QString AccountDeviceTransferReceiptMaterial::*field) {
    return r ? Json(((*r).*field).toStdString()) : Json(nullptr);
  };
  json["pairId"] = text(&AccountDeviceTransferReceiptMaterial::pairId);
  json["relaySessionId"] = text(&AccountDeviceTransferReceiptMaterial::relaySessionId);
  json["destinationPairDeviceId"] = text(&AccountDeviceTransferReceiptMaterial::destinationPairDeviceId);
  json["sourcePairDeviceId"] = text(&AccountDeviceTransferReceiptMaterial::sourcePairDeviceId);
  json["activation"] = r ? r->activation.toStoredJson() : Json(nullptr);
  json["sourcePublicKeySpki"] = nullableBytes(r ? std::optional(r->sourcePublicKeySpki) : std::nullopt);
  json["sourceFingerprintSha256"] = nullableBytes(r ? std::optional(r->sourceFingerprintSha256) : std::nullopt);
  json["sourceProof"] = nullableBytes(r ? std::optional(r->sourceProof) : std::nullopt);
  json["destinationActivationProof"] = nullableBytes(record.destinationActivationProof());
  json["receiptDigestSha256"] = nullableBytes(record.receiptDigestSha256());
  auto encoded = encodeExactVaultRecord(json, kMaxRecordBytes);
  if (encoded) {
    // Text and record are replaced as a pair. Reading the same bytes back then returns this record
    // without parsing it or verifying its signatures a second time.
    cache->text = *encoded;
    cache->record = record;
  }
  return encoded;
}

// Rebuilds a record from its stored text. An empty result means the text is not a valid record;
// the two deployment failures are thrown instead, because the text may be intact and only the
// configuration differ.
std::optional<AccountDeviceTransferAuthorization> AccountDeviceTransferAuthorizationRecord::decode(
    const SecretBytes &stored) const {
  // A hit needs the complete text to be identical. A single changed byte leads through the full
  // parsing and checking below.
  if (cache->text && cache->record && constantTimeBytesEqual(*cache->text, stored)) return cache->record;
  // Cleared before parsing, so a failure further down leaves an empty cache and not a record that
  // belongs to some earlier text.
  cache->text.reset();
  cache->record.reset();
  const std::optional<Json> json = decodeExactVaultRecord(stored, kMaxRecordBytes, kAuthorizationKeys, 1);
  if (!json) return std::nullopt;
  try {
    const MalformedAuthorization malformed;
    const auto text = [&](std::string_view key) { return requireField<QString>(*json, key, malformed); };
    const auto nullableText = [&](std::string_view key) { return nullableField<QString>(*json, key, malformed); };
    // Null gives an empty optional, while a present value has to decode to the given length. The
    // code "malformed" does not reach the caller, since the handlers below turn that failure into
    // an empty result.
    const auto nullableBytesOf = [&](std::string_view key, qsizetype length) -> std::optional<QByteArray> {
      const auto value = nullableText(key);
      if (!value) return std::nullopt;
      return decodeCanonicalBase64Url(*value, "malformed", length);
    };
    const QString phaseText = text("phase");
    Phase phase;
    if (phaseText == QStringLiteral("prepared")) {
      phase = Phase::prepared;
    } else if (phaseText == QStringLiteral("authorized")) {
      phase = Phase::authorized;
    } else if (phaseText == QStringLiteral("activated")) {
      phase = Phase::activated;
    } else {
      throw malformed;
    }
    AccountDeviceTransferIntent intent(text("requestId"), text("deviceLabel"),
                                       decodeCanonicalBase64Url(text("publicKeySpki"), "malformed", 91),
                                       decodeCanonicalBase64Url(text("fingerprintSha256"), "malformed", 32));
    // The stored digest must equal the one computed from the intent just read. If only the label
    // were altered in the text, the computed digest would change, the stored one would not, and
    // the record would be refused.
    if (!constantTimeBytesEqual(decodeCanonicalBase64Url(text("intentDigestSha256"), "malformed", 32),
                                intent.digestSha256())) {
      throw malformed;
    }
    const auto pairId = nullableText("pairId");
    const auto relaySessionId = nullableText("relaySessionId");
    const auto destinationPairDeviceId = nullableText("destinationPairDeviceId");
    const auto sourcePairDeviceId = nullableText("sourcePairDeviceId");
    const Json &activationJson = json->at("activation");
    // Null means no activation yet and an object is parsed; any other JSON type is refused here,
    // so that it cannot pass as an absent activation.
    if (!activationJson.is_null() && !activationJson.is_object()) throw malformed;
    std::optional<ControlPlaneAccountDeviceTransferActivation> activation;
    if (activationJson.is_object())
      activation = ControlPlaneAccountDeviceTransferActivation::fromStoredJson(activationJson);
    const auto sourceKey = nullableBytesOf("sourcePublicKeySpki", 91);
    const auto sourceFingerprint = nullableBytesOf("sourceFingerprintSha256", 32);
    const auto sourceProof = nullableBytesOf("sourceProof", 64);
    const auto destinationProof = nullableBytesOf("destinationActivationProof", 64);
    const auto receiptDigest = nullableBytesOf("receiptDigestSha256", 32);
    // Two tests are needed because the eight receipt parts belong together. With only pairId
    // present, anyReceipt is true and allReceipt is false: a prepared record is refused by the
    // first, an authorized or activated one by the second.
    const bool anyReceipt = pairId || relaySessionId || destinationPairDeviceId || sourcePairDeviceId || activation ||
                            sourceKey || sourceFingerprint || sourceProof;
    const bool allReceipt = pairId && relaySessionId && destinationPairDeviceId && sourcePairDeviceId && activation &&
                            sourceKey && sourceFingerprint && sourceProof;
    std::optional<AccountDeviceTransferReceiptMaterial> receipt;
    if (phase == Phase::prepared) {
      if (anyReceipt || destinationProof || receiptDigest) throw malformed;
    } else {
      // The dereferences that follow rely on this test, as each of the eight optionals is read
      // without a further check.
      if (!allReceipt) throw malformed;
      receipt = AccountDeviceTransferReceiptMaterial{
          *pairId,     *relaySessionId, *destinationPairDeviceId, *sourcePairDeviceId,
          *activation, *sourceKey,      *sourceFingerprint,       *sourceProof};
      // Scope comes before deployment. A receipt that does not fit its intent ends as an
      // unreadable record, and only a consistent one can go on to raise the origin or audience
      // failure that the caller sees.
      validateTransferAuthorizationScope(intent, *receipt);
      validateAuthorizationDeployment(*activation, expectedOrigin);
      const bool activated = phase == Phase::activated;
      // Both values must be present when activated and absent when authorized. An authorized
      // record with a digest compares true with false and is refused.
      if (destinationProof.has_value() != activated || receiptDigest.has_value() != activated) throw malformed;
    }
    AccountDeviceTransferAuthorization record(phase, std::move(intent), std::move(receipt), destinationProof,
                                              receiptDigest);
    if (phase == Phase::activated) {
      // The destination's signature is checked with the key in the activation, which the scope
      // check above has already matched to the intent's key. The digest is then recomputed, which
      // ties the stored receipt and both proofs together.
      if (!verifyControlPlaneRawLowSP256Signature(record.activation()->transcriptBytes(),
                                                  record.activation()->destinationPublicKeySpki(), *destinationProof) ||
          !constantTimeBytesEqual(receiptDigestOf(record, *destinationProof), *receiptDigest)) {
        throw malformed;
      }
    }
    // Filled only after the last check, so a record parsed from storage enters the cache fully
    // verified.
    cache->text = stored;
    cache->record = record;
    return record;
  } catch (const AccountDeviceTransferAuthorizationException &failure) {
    // These two codes describe the configured deployment and not the stored text, so they pass
    // through. Returning an empty result would make a wrong or missing origin look like corruption
    // and could invite removal of a good record.
    if (failure.code() == "destination_authorization_binding_conflict" ||
        failure.code() == "control_plane_authentication_origin_required") {
      throw;
    }
    return std::nullopt;
  } catch (...) {
    // Covers MalformedAuthorization as well as the failures thrown by the base64url decoder, the
    // intent and the activation parser.
    return std::nullopt;
  }
}

AccountDeviceTransferAuthorizationException AccountDeviceTransferAuthorizationRecord::unavailable() {
  return authorizationFailure("secure_storage_unavailable");
}
AccountDeviceTransferAuthorizationException AccountDeviceTransferAuthorizationRecord::corrupt() {
  return authorizationFailure("invalid_stored_authorization");
}
AccountDeviceTransferAuthorizationException AccountDeviceTransferAuthorizationRecord::tooLarge() {
  return authorizationFailure("authorization_too_large");
}
// The same code that writeAndReadBack throws, so callers handle one code for a write that did not
// take effect as asked.
AccountDeviceTransferAuthorizationException AccountDeviceTransferAuthorizationRecord::writeConflict() {
  return authorizationFailure("destination_authorization_write_conflict");
}
AccountDeviceTransferAuthorizationException AccountDeviceTransferAuthorizationRecord::deleteConflict() {
  return authorizationFailure("destination_authorization_delete_conflict");
}

// The record gets a copy of the origin and expectedOrigin_ takes the original by move. Members are
// initialised in declaration order, so vault_ has to be declared before expectedOrigin_, or the
// record would copy a moved-from value. An empty random source is replaced by secureRandomBytes.
AccountDeviceTransferAuthorizationVault::AccountDeviceTransferAuthorizationVault(SecretStore &store,
                                                                                 std::optional<QString> expectedOrigin,
                                                                                 RandomSource random)
    : vault_(store, {}, AccountDeviceTransferAuthorizationRecord{expectedOrigin}),
      expectedOrigin_(std::move(expectedOrigin)),
      random_(random ? std::move(random)
                     : [](std::size_t length) { return secureRandomBytes(static_cast<qsizetype>(length)); }) {}

// Draws 32 bytes and encodes them as the request id. A standard exception from the source and a
// result of the wrong size both end as "entropy_unavailable".
QString AccountDeviceTransferAuthorizationVault::freshRequestId() {
  QByteArray drawn;
  try {
    drawn = random_(32);
  } catch (const std::exception &) {
    throw authorizationFailure("entropy_unavailable");
  }
  // An id of another length would be refused later by the methods that decode a request id to
  // exactly 32 bytes, so it must not get into a record.
  if (drawn.size() != 32) throw authorizationFailure("entropy_unavailable");
  return canonicalBase64Url(drawn);
}

// Writes the record and compares what the vault returns with what was asked for, so a caller gets
// a record only if the two agree. The operations call it from inside their onLane task, after
// their own checks. The parameter is taken by value, which keeps it alive across the suspension.
QCoro::Task<AccountDeviceTransferAuthorization> AccountDeviceTransferAuthorizationVault::writeAndReadBack(
    AccountDeviceTransferAuthorization record) {
  auto writing = vault_.write(record);
  AccountDeviceTransferAuthorization written = co_await std::move(writing);
  if (!written.sameAuthorization(record)) throw authorizationFailure("destination_authorization_write_conflict");
  co_return written;
}

QCoro::Task<> AccountDeviceTransferAuthorizationVault::removeAndConfirm() {
  auto removing = vault_.remove();
  co_await std::move(removing);
}

// Changes nothing. The operations below, which are already inside an onLane task, call
// vault_.read() instead.
QCoro::Task<std::optional<AccountDeviceTransferAuthorization>> AccountDeviceTransferAuthorizationVault::load() {
  return vault_.load();
}

// Creates the record for a destination key, or returns the one already held for the same key. The
// returned record can be in any phase, so a caller that resumes after an interruption must look at
// phase() and not assume prepared.
QCoro::Task<AccountDeviceTransferAuthorization> AccountDeviceTransferAuthorizationVault::prepare(
    QByteArray fingerprintSha256, QByteArray publicKeySpki) {
  // The arguments are captured by value because the task can run after this call has returned.
  // Only the pointer to the vault object is captured, so that object must outlive the task.
  return vault_.onLane([this, fingerprintSha256, publicKeySpki]() -> QCoro::Task<AccountDeviceTransferAuthorization> {
    auto reading = vault_.read();
    const std::optional<AccountDeviceTransferAuthorization> stored = co_await std::move(reading);
    const QString label = QString::fromLatin1(kTransferDestinationLabel);
    if (stored) {
      // Reuses the stored request id, which leaves only the label, key and fingerprint to differ.
      // A different key is refused rather than replacing a transfer already under way.
      const AccountDeviceTransferIntent rebuilt(stored->intent().requestId(), label, publicKeySpki, fingerprintSha256);
      if (!rebuilt.sameIntentAs(stored->intent())) throw authorizationFailure("destination_transfer_intent_conflict");
      AccountDeviceTransferAuthorization same = *stored;
      co_return same;
    }
    AccountDeviceTransferIntent intent(freshRequestId(), label, publicKeySpki, fingerprintSha256);
    auto writing = writeAndReadBack(AccountDeviceTransferAuthorization(Phase::prepared, std::move(intent), std::nullopt,
                                                                       std::nullopt, std::nullopt));
    co_return co_await std::move(writing);
  });
}

// Stores the source's receipt. A prepared record becomes authorized, an authorized one takes the
// new pair values for the same activation, and an activated one stays activated with its receipt
// renewed if needed.
QCoro::Task<AccountDeviceTransferAuthorization> AccountDeviceTransferAuthorizationVault::authorize(
    AccountDeviceTransferReceiptMaterial receipt, QDateTime now) {
  return vault_.onLane([this, receipt, now]() -> QCoro::Task<AccountDeviceTransferAuthorization> {
    auto reading = vault_.read();
    const std::optional<AccountDeviceTransferAuthorization> stored = co_await std::move(reading);
    if (!stored) throw authorizationFailure("destination_transfer_not_prepared");
    validateAuthorizationDeployment(receipt.activation, expectedOrigin_);
    // Expiry stops a transfer only until it is activated. With an activation valid for 600 s, a
    // receipt that arrives after 700 s is refused for an authorized record but still goes on for
    // an activated one, which may need a new pair to finish.
    if (stored->phase() != Phase::activated && receipt.activation.isExpiredAt(now)) {
      throw authorizationFailure("destination_authorization_expired");
    }
    validateTransferAuthorizationScope(stored->intent(), receipt);
    // Once an activation is held, a receipt for a different one is refused.
    // restartAfterInvalidation clears the old activation when a new one is really wanted.
    if (stored->activation() && !stored->activation()->hasSameStoredValue(receipt.activation)) {
      throw authorizationFailure("destination_authorization_scope_conflict");
    }
    if (stored->phase() == Phase::activated) {
      const auto &held = *stored->receipt();
      // The same receipt again returns the held record without a write, so repeating the call is
      // harmless.
      if (held.pairId == receipt.pairId && held.relaySessionId == receipt.relaySessionId &&
          held.destinationPairDeviceId == receipt.destinationPairDeviceId &&
          held.sourcePairDeviceId == receipt.sourcePairDeviceId &&
          constantTimeBytesEqual(held.sourceProof, receipt.sourceProof)) {
        AccountDeviceTransferAuthorization same = *stored;
        co_return same;
      }
      // A temporary record without a digest, needed only because the receipt transcript is built
      // from a record; it is not written. The destination proof can be carried over, since it
      // signs the activation, which is unchanged, but the receipt digest covers the pair values
      // and must be computed anew.
      AccountDeviceTransferAuthorization moved(Phase::activated, stored->intent(), receipt,
                                               stored->destinationActivationProof(), std::nullopt);
      const QByteArray digest = receiptDigestOf(moved, *stored->destinationActivationProof());
      auto writing = writeAndReadBack(AccountDeviceTransferAuthorization(Phase::activated, stored->intent(), receipt,
                                                                         stored->destinationActivationProof(), digest));
      co_return co_await std::move(writing);
    }
    auto writing = writeAndReadBack(
        AccountDeviceTransferAuthorization(Phase::authorized, stored->intent(), receipt, std::nullopt, std::nullopt));
    co_return co_await std::move(writing);
  });
}

// Records the destination's proof and moves an authorized record to activated. The proof is
// verified against the stored activation and its key, so the caller supplies only the proof and
// the transfer id.
QCoro::Task<AccountDeviceTransferAuthorization> AccountDeviceTransferAuthorizationVault::markActivated(
    QByteArray destinationActivationProof, QString transferId) {
  return vault_.onLane(
      [this, destinationActivationProof, transferId]() -> QCoro::Task<AccountDeviceTransferAuthorization> {
        auto reading = vault_.read();
        const std::optional<AccountDeviceTransferAuthorization> stored = co_await std::move(reading);
        if (!stored || !stored->activation() || stored->phase() == Phase::prepared) {
          throw authorizationFailure("destination_authorization_unavailable");
        }
        if (stored->activation()->transferId() != transferId) {
          throw authorizationFailure("destination_authorization_scope_conflict");
        }
        if (!verifyControlPlaneRawLowSP256Signature(stored->activation()->transcriptBytes(),
                                                    stored->activation()->destinationPublicKeySpki(),
                                                    destinationActivationProof)) {
          throw authorizationFailure("invalid_destination_activation_proof");
        }
        const QByteArray digest = receiptDigestOf(*stored, destinationActivationProof);
        if (stored->phase() == Phase::activated) {
          // A repeat must bring the very proof used first. ECDSA can give a different signature
          // each time for the same bytes, so a newly made proof may verify above and still be
          // refused here; a retry should take the proof from the stored record.
          if (!constantTimeBytesEqual(*stored->destinationActivationProof(), destinationActivationProof) ||
              !constantTimeBytesEqual(*stored->receiptDigestSha256(), digest)) {
            throw authorizationFailure("destination_authorization_scope_conflict");
          }
          AccountDeviceTransferAuthorization same = *stored;
          co_return same;
        }
        auto writing = writeAndReadBack(AccountDeviceTransferAuthorization(
            Phase::activated, stored->intent(), stored->receipt(), destinationActivationProof, digest));
        co_return co_await std::move(writing);
      });
}

// Ends an activated transfer by removing its record. The caller must present the receipt digest
// and transfer id that the record holds; if nothing is stored the call succeeds, so it can be
// repeated after the removal.
QCoro::Task<> AccountDeviceTransferAuthorizationVault::complete(QByteArray receiptDigestSha256, QString transferId) {
  return vault_.onLane([this, receiptDigestSha256, transferId]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const std::optional<AccountDeviceTransferAuthorization> stored = co_await std::move(reading);
    if (!stored) co_return;
    const QByteArray held = stored->receiptDigestSha256().value_or(QByteArray());
    // The phase is tested first because only an activated record is sure to have an activation to
    // dereference. An absent digest was read as empty above, and the same phase test already
    // excludes it.
    if (stored->phase() != Phase::activated || stored->activation()->transferId() != transferId ||
        !constantTimeBytesEqual(held, receiptDigestSha256)) {
      throw authorizationFailure("destination_authorization_scope_conflict");
    }
    auto removing = removeAndConfirm();
    co_await std::move(removing);
  });
}

// Removes a prepared or authorized record for the given request. An activated record is refused,
// because it leaves only through complete or abandonActivatedAfterEvidence.
QCoro::Task<> AccountDeviceTransferAuthorizationVault::discardUnactivated(QString requestId) {
  // The decoded bytes are dropped; only the format check matters. This function is not itself a
  // coroutine, so a bad id throws from the call and not when the task is awaited.
  decodeCanonicalBase64Url(requestId, "invalid_device_transfer_request_id", 32);
  return vault_.onLane([this, requestId]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const std::optional<AccountDeviceTransferAuthorization> stored = co_await std::move(reading);
    if (!stored) co_return;
    if (stored->phase() == Phase::activated || stored->intent().requestId() != requestId) {
      throw authorizationFailure("destination_authorization_scope_conflict");
    }
    auto removing = removeAndConfirm();
    co_await std::move(removing);
  });
}

// Replaces an unactivated record with a prepared one for the same key under a new request id. The
// new record is written over the old one with no removal in between, so the key's intent is not
// lost if the restart fails before the write.
QCoro::Task<AccountDeviceTransferAuthorization> AccountDeviceTransferAuthorizationVault::restartAfterInvalidation(
    QString requestId, std::optional<QString> transferId) {
  decodeCanonicalBase64Url(requestId, "invalid_device_transfer_request_id", 32);
  if (transferId) validateControlPlaneIdentifier(*transferId, "invalid_transfer_id");
  return vault_.onLane([this, requestId, transferId]() -> QCoro::Task<AccountDeviceTransferAuthorization> {
    auto reading = vault_.read();
    const std::optional<AccountDeviceTransferAuthorization> stored = co_await std::move(reading);
    const std::optional<QString> storedTransfer =
        stored && stored->activation() ? std::optional(stored->activation()->transferId()) : std::nullopt;
    // The optionals must match in presence as well as in value. A prepared record needs an empty
    // transferId, and an authorized one needs the id of its own activation; naming an id for a
    // prepared record is a conflict.
    if (!stored || stored->intent().requestId() != requestId || stored->phase() == Phase::activated ||
        storedTransfer != transferId) {
      throw authorizationFailure("destination_authorization_scope_conflict");
    }
    const auto &old = stored->intent();
    // A source that repeats itself cannot give the new request the fresh identity a restart needs.
    const QString requestIdAfterRestart = freshRequestId();
    if (requestIdAfterRestart == old.requestId()) throw authorizationFailure("entropy_unavailable");
    // Only the request id changes. That gives the intent a new digest, so a receipt issued for the
    // old request no longer passes the scope check.
    AccountDeviceTransferIntent fresh(requestIdAfterRestart, old.deviceLabel(), old.publicKeySpki(),
                                      old.fingerprintSha256());
    auto writing = writeAndReadBack(AccountDeviceTransferAuthorization(Phase::prepared, std::move(fresh), std::nullopt,
                                                                       std::nullopt, std::nullopt));
    co_return co_await std::move(writing);
  });
}

// Removes a record that cannot be decoded, for which the other removals are no help because they
// must read it first. Nothing stored counts as success.
QCoro::Task<> AccountDeviceTransferAuthorizationVault::discardUnreadable() {
  return vault_.onLane([this]() -> QCoro::Task<> {
    // Uses readStored() and not read(), since this path has to work for text that decode refuses.
    auto reading = vault_.readStored();
    if (!co_await std::move(reading)) co_return;
    // The first failure is for a record that turns out to need no repair, the second for a removal
    // that conflicts.
    auto removing = vault_.removeCorrupt(authorizationFailure("destination_authorization_repair_not_required"),
                                         authorizationFailure("destination_authorization_delete_conflict"));
    co_await std::move(removing);
  });
}

// Removes an activated record without its receipt digest, unlike complete. In its place the caller
// must name the request, the transfer, the destination key id and the key's fingerprint, and each
// must match the stored record.
QCoro::Task<> AccountDeviceTransferAuthorizationVault::abandonActivatedAfterEvidence(
    QString destinationDeviceKeyId, QByteArray destinationFingerprintSha256, QString requestId, QString transferId) {
  decodeCanonicalBase64Url(requestId, "invalid_device_transfer_request_id", 32);
  validateControlPlaneIdentifier(transferId, "invalid_transfer_id");
  validateControlPlaneIdentifier(destinationDeviceKeyId, "invalid_destination_device_key_id");
  if (destinationFingerprintSha256.size() != 32) {
    throw authorizationFailure("invalid_destination_inventory_evidence");
  }
  // Copies the bytes into a buffer of its own, so the task does not depend on memory that the
  // caller's array might only refer to.
  const QByteArray fingerprint(destinationFingerprintSha256.constData(), 32);
  return vault_.onLane([this, destinationDeviceKeyId, fingerprint, requestId, transferId]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const std::optional<AccountDeviceTransferAuthorization> stored = co_await std::move(reading);
    if (!stored) co_return;
    // Null when the record has no receipt; the phase test below comes first and stops the
    // evaluation before the pointer is used.
    const auto *activation = stored->activation();
    if (stored->phase() != Phase::activated || stored->intent().requestId() != requestId ||
        activation->transferId() != transferId || activation->destinationDeviceKeyId() != destinationDeviceKeyId ||
        !constantTimeBytesEqual(activation->destinationFingerprintSha256(), fingerprint)) {
      throw authorizationFailure("destination_authorization_scope_conflict");
    }
    auto removing = removeAndConfirm();
    co_await std::move(removing);
  });
}

}  // namespace qf
