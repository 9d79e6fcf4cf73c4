/*
 * Holds one attempt to redeem a recovery kit as a validated value that can be stored and read
 * back. The constructor is the gate: it checks lengths, how the two kits and the destination key
 * relate, the request digest, and which optional fields the state allows. Decoding a stored record
 * ends in that same constructor, so stored data meets the same rules as new data. Encoding writes
 * version 2, while decoding also reads version 1 and recovers its device key id from the
 * transcript. Whether a proof's signature is right is a separate question, answered by
 * requireValidBoundProof.
 */
#include "security/recovery/account_recovery_redemption_attempt.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "core/strict_json.h"
#include "security/crypto/sha256.h"

namespace qf {
namespace {

using State = AccountRecoveryRedemptionState;

AccountRecoveryRedemptionAttemptException redemptionFailure(const char *code) {
  return AccountRecoveryRedemptionAttemptException(code);
}

bool allZeroBytes(const QByteArray &bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
}

// Canonical base64url of `length` bytes that are not all zero, else `code`.
QByteArray nonZeroRecoveryId(const QString &text, qsizetype length, const char *code) {
  QByteArray bytes;
  try {
    bytes = decodeCanonicalRecoveryBase64Url(text, length);
  } catch (const AccountRecoveryEncodingException &) {
    // Replaces the general encoding error with the code of the field at hand, so the caller learns
    // which id was refused.
    throw redemptionFailure(code);
  }
  if (allZeroBytes(bytes)) throw redemptionFailure(code);
  return bytes;
}

// An absent value passes: whether it has to be present depends on the state and is decided at the
// end of the constructor.
void requireLength(const std::optional<QByteArray> &bytes, qsizetype minimum, qsizetype maximum, const char *code) {
  if (bytes && (bytes->size() < minimum || bytes->size() > maximum)) throw redemptionFailure(code);
}

// Two absent values are equal, but an absent value and an empty one are not.
bool optionalBytesEqual(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || constantTimeBytesEqual(*a, *b);
}

void validateDestinationLabel(const QString &label) {
  const AccountRecoveryRedemptionAttemptException invalid = redemptionFailure("invalid_destination_label");
  // The limit is in UTF-8 bytes, not characters: 43 characters of three bytes each make 129 and
  // are refused. Surrounding white space is refused, not trimmed, so the label that is hashed is
  // exactly the one supplied.
  if (label.isEmpty() || label.trimmed() != label || label.toUtf8().size() > 128) throw invalid;
  // The trim test sees just the two ends; this loop also finds a tab or line break in the middle.
  for (const QChar character : label) {
    if (character.unicode() < 0x20 || character.unicode() == 0x7F) throw invalid;
  }
}

std::string b64(const QByteArray &bytes) { return canonicalRecoveryBase64Url(bytes).toStdString(); }

// Indexed by the numeric value of the state, in both directions, so the order must follow the
// enumerators. The names are written into stored records, and renaming one would make decoding
// refuse the records that carry it.
const char *const kStateNames[] = {"prepared", "challengeBound", "proofBound", "redeemed"};

// An unknown name gives no value, which makes the decoder refuse the whole record.
std::optional<State> stateNamed(const std::string &name) {
  for (int i = 0; i < 4; ++i) {
    if (name == kStateNames[i]) return static_cast<State>(i);
  }
  return std::nullopt;
}

// The version 1 key set is derived from this list by leaving out "destinationDeviceKeyId", so a
// key added here changes what both versions require, and the 14-element array in the decoder has
// to change with it.
constexpr std::array<std::string_view, 15> kRedemptionKeysV2{"version",
                                                             "state",
                                                             "originalKitCode",
                                                             "destinationPublicKeySpki",
                                                             "destinationFingerprintSha256",
                                                             "destinationLabel",
                                                             "replacementKitCode",
                                                             "idempotencyKey",
                                                             "requestDigestSha256",
                                                             "challengeId",
                                                             "destinationDeviceKeyId",
                                                             "challenge",
                                                             "authorizationTranscript",
                                                             "proofSignature",
                                                             "redemptionReceiptDigestSha256"};

}  // namespace

const char *accountRecoveryRedemptionStateName(State state) { return kStateNames[static_cast<int>(state)]; }

// The copies are made first and the copies are what gets checked. The validator takes the
// fingerprint before the key, the reverse of this constructor; both are QByteArray, so the
// compiler would not notice a swap.
AccountRecoveryDestinationIdentityBinding::AccountRecoveryDestinationIdentityBinding(QByteArray publicKeySpki,
                                                                                     QByteArray fingerprintSha256)
    : spki_(publicKeySpki.constData(), publicKeySpki.size()),
      fingerprint_(fingerprintSha256.constData(), fingerprintSha256.size()) {
  validateRecoveryP256PublicIdentity(fingerprint_, spki_);
}

bool AccountRecoveryDestinationIdentityBinding::hasSameIdentity(
    const AccountRecoveryDestinationIdentityBinding &other) const {
  const bool sameKey = constantTimeBytesEqual(spki_, other.spki_);
  const bool sameFingerprint = constantTimeBytesEqual(fingerprint_, other.fingerprint_);
  return sameKey && sameFingerprint;
}

std::string AccountRecoveryDestinationIdentityBinding::printed() const {
  return "AccountRecoveryDestinationIdentityBinding(publicKeySpki: [REDACTED], fingerprintSha256: [REDACTED])";
}

// Hashes a label, a zero byte and canonical JSON that describes the request by its public parts:
// no private key or manual code goes in. The constructor recomputes this value, so changing a
// field name, a value's form or the label would make it refuse attempts stored earlier. Reading
// the public keys can trigger their derivation and throw. The replacement's account and Space are
// not hashed; the constructor separately requires them to equal the original's.
QByteArray deriveRecoveryRedemptionRequestDigest(const AccountRecoveryKit &original,
                                                 const AccountRecoveryDestinationIdentityBinding &destination,
                                                 const QString &label, const AccountRecoveryKit &replacement) {
  Json request = Json::object();
  // The version of the request format, which is independent of the stored record's version 2.
  request["version"] = 1;
  request["accountId"] = original.accountId().toStdString();
  request["homeSpaceId"] = original.homeSpaceId().toStdString();
  request["generation"] = original.generation();
  request["originalMethodId"] = b64(original.methodId());
  request["originalPublicKeySpki"] = b64(original.publicKeySpki());
  request["originalFingerprintSha256"] = b64(original.fingerprintSha256());
  request["destinationPublicKeySpki"] = b64(destination.publicKeySpki());
  request["destinationFingerprintSha256"] = b64(destination.fingerprintSha256());
  request["destinationLabel"] = label.toStdString();
  request["replacementGeneration"] = replacement.generation();
  request["replacementMethodId"] = b64(replacement.methodId());
  request["replacementPublicKeySpki"] = b64(replacement.publicKeySpki());
  request["replacementFingerprintSha256"] = b64(replacement.fingerprintSha256());
  QByteArray input("quillfence.account-recovery-redemption.request.v1");
  input.append('\0');
  input.append(writeCanonicalJsonBytes(request));
  return sha256(input);
}

// The order of the checks decides which code a caller sees when several things are wrong. Simple
// lengths and ids come first, then the relations between the keys, then the digest, and the state
// last.
AccountRecoveryRedemptionAttempt::AccountRecoveryRedemptionAttempt(AccountRecoveryRedemptionFields fields)
    : f_(std::move(fields)) {
  if (f_.requestDigestSha256.size() != 32) throw redemptionFailure("invalid_request_digest");
  requireLength(f_.challenge, 42, 16384, "invalid_recovery_challenge");
  requireLength(f_.authorizationTranscript, 42, 16384, "invalid_recovery_transcript");
  requireLength(f_.proofSignature, 64, 64, "invalid_recovery_proof");
  requireLength(f_.redemptionReceiptDigestSha256, 32, 32, "invalid_redemption_receipt");
  // The decoded bytes are dropped; the call is made for its refusal. The field stays text, and
  // being canonical it has one spelling per id, which lets ids be compared as text.
  nonZeroRecoveryId(f_.idempotencyKey, 32, "invalid_idempotency_key");
  if (f_.destinationDeviceKeyId) nonZeroRecoveryId(*f_.destinationDeviceKeyId, 16, "invalid_destination_device_key_id");
  if (f_.challengeId) nonZeroRecoveryId(*f_.challengeId, 16, "invalid_challenge_id");
  validateDestinationLabel(f_.destinationLabel);
  const AccountRecoveryKit &original = f_.originalKit;
  const AccountRecoveryKit &replacement = f_.replacementKit;
  // The replacement must be the direct successor in the same scope: an original of generation 3
  // takes a replacement of generation 4. An original at the maximum generation has no possible
  // successor. A kit that reuses the method id or the key is refused too, since the old code would
  // still share material with the new one.
  if (replacement.accountId() != original.accountId() || replacement.homeSpaceId() != original.homeSpaceId() ||
      original.generation() >= kMaxRecoveryKitGeneration || replacement.generation() != original.generation() + 1 ||
      constantTimeBytesEqual(replacement.methodId(), original.methodId()) ||
      constantTimeBytesEqual(replacement.fingerprintSha256(), original.fingerprintSha256())) {
    throw redemptionFailure("replacement_kit_scope_mismatch");
  }
  // The device being set up needs a key of its own. Fingerprints stand for the keys here, as each
  // was checked against or derived from its public key.
  const QByteArray destination = f_.destinationIdentity.fingerprintSha256();
  const bool sameAsOriginal = constantTimeBytesEqual(destination, original.fingerprintSha256());
  const bool sameAsReplacement = constantTimeBytesEqual(destination, replacement.fingerprintSha256());
  if (sameAsOriginal || sameAsReplacement) throw redemptionFailure("destination_identity_not_fresh");
  // Ties the digest to the fields beside it: altering the label, the destination or either kit's
  // public data gives another hash, and the attempt is refused.
  if (!constantTimeBytesEqual(
          f_.requestDigestSha256,
          deriveRecoveryRedemptionRequestDigest(original, f_.destinationIdentity, f_.destinationLabel, replacement))) {
    throw redemptionFailure("redemption_request_mismatch");
  }
  // A pair counts as present when both halves are there; a lone half reads as absent and is dealt
  // with after the switch.
  const bool c = f_.challengeId && f_.challenge;
  const bool d = f_.destinationDeviceKeyId.has_value();
  const bool p = f_.authorizationTranscript && f_.proofSignature;
  const bool r = f_.redemptionReceiptDigestSha256.has_value();
  // Starts as false so that a state value outside the four cases is refused.
  bool shape = false;
  // Each state keeps what the earlier ones gathered and adds its own: first nothing, then the
  // challenge with the device key id, then the transcript with its signature, and finally the
  // receipt digest.
  switch (f_.state) {
    case State::prepared: shape = !c && !d && !p && !r; break;
    case State::challengeBound: shape = c && d && !p && !r; break;
    case State::proofBound: shape = c && d && p && !r; break;
    case State::redeemed: shape = c && d && p && r; break;
  }
  // Catches half-filled pairs that the switch lets through. A prepared attempt with a challenge id
  // but no challenge has c false, so its shape looks right until this comparison.
  if (f_.challengeId.has_value() != f_.challenge.has_value() ||
      f_.authorizationTranscript.has_value() != f_.proofSignature.has_value()) {
    shape = false;
  }
  // What gets signed must be the challenge itself, byte for byte, so a transcript without a
  // challenge, or one that differs from it, is refused.
  if (f_.authorizationTranscript &&
      (!f_.challenge || !constantTimeBytesEqual(*f_.authorizationTranscript, *f_.challenge))) {
    shape = false;
  }
  if (!shape) throw redemptionFailure("invalid_redemption_state");
}

// Compares what is being asked for: which kit is redeemed, for which device key and under which
// label. The replacement kit, the idempotency key and the progress made are left out, so two
// separate attempts at the same goal have the same intent.
bool AccountRecoveryRedemptionAttempt::hasSameIntent(const AccountRecoveryRedemptionAttempt &other) const {
  const bool sameKit = f_.originalKit.hasSameSecretMaterial(other.f_.originalKit);
  const bool sameDestination = f_.destinationIdentity.hasSameIdentity(other.f_.destinationIdentity);
  return sameKit && sameDestination && f_.destinationLabel == other.f_.destinationLabel;
}

// Stricter than hasSameIntent: the replacement kit, the ids, the collected bytes and the state
// must match as well. An attempt that has moved from prepared to challengeBound is therefore no
// longer the same attempt as its earlier self.
bool AccountRecoveryRedemptionAttempt::hasSameAttempt(const AccountRecoveryRedemptionAttempt &other) const {
  const bool sameIntent = hasSameIntent(other);
  const bool sameReplacement = f_.replacementKit.hasSameSecretMaterial(other.f_.replacementKit);
  const bool sameKey = constantTimeTextEqual(f_.idempotencyKey, other.f_.idempotencyKey);
  const bool sameDigest = constantTimeBytesEqual(f_.requestDigestSha256, other.f_.requestDigestSha256);
  const bool sameBytes = optionalBytesEqual(f_.challenge, other.f_.challenge) &&
                         optionalBytesEqual(f_.authorizationTranscript, other.f_.authorizationTranscript) &&
                         optionalBytesEqual(f_.proofSignature, other.f_.proofSignature) &&
                         optionalBytesEqual(f_.redemptionReceiptDigestSha256, other.f_.redemptionReceiptDigestSha256);
  return sameIntent && sameReplacement && sameKey && sameDigest && sameBytes && f_.state == other.f_.state &&
         f_.challengeId == other.f_.challengeId && f_.destinationDeviceKeyId == other.f_.destinationDeviceKeyId;
}

// Checks the proof by signing the transcript again with the original kit and comparing the bytes,
// which works because the kit's signatures are deterministic. This is narrower than verifying: a
// valid signature made with another nonce would be refused. The constructor looks only at the
// signature's length, so this is the step that tests its content.
void AccountRecoveryRedemptionAttempt::requireValidBoundProof() const {
  if (!f_.authorizationTranscript || !f_.proofSignature) throw redemptionFailure("invalid_recovery_proof");
  QByteArray signature;
  try {
    signature = f_.originalKit.signAuthorizationTranscript(*f_.authorizationTranscript);
  } catch (const AccountRecoveryKitException &) {
    // A wrong label or a failed signing is reported with the same code as a wrong signature, so
    // the kit's own codes do not reach the caller.
    throw redemptionFailure("invalid_recovery_proof");
  }
  if (!constantTimeBytesEqual(signature, *f_.proofSignature)) throw redemptionFailure("invalid_recovery_proof");
}

std::string AccountRecoveryRedemptionAttempt::printed() const {
  return std::string("AccountRecoveryRedemptionAttempt(state: ") + accountRecoveryRedemptionStateName(f_.state) +
         ", originalKit: [REDACTED], destinationIdentity: [REDACTED], destinationLabel: [REDACTED], replacementKit: "
         "[REDACTED], idempotencyKey: [REDACTED], requestDigestSha256: [REDACTED], challenge: [REDACTED], "
         "authorizationTranscript: [REDACTED], proofSignature: [REDACTED], receipt: [REDACTED])";
}

// The result contains both manual codes and with them both private keys, which is why it is
// returned as SecretBytes. Whatever version an attempt was read from, it is written as version 2.
SecretBytes encodeRecoveryRedemptionAttempt(const AccountRecoveryRedemptionAttempt &attempt) {
  const auto &f = attempt.fields();
  const auto optionalText = [](const std::optional<QString> &value) {
    // An absent value is written as null and its key is kept, because the decoder requires the
    // complete key set.
    return value ? Json(value->toStdString()) : Json(nullptr);
  };
  const auto optionalBytes = [](const std::optional<QByteArray> &value) {
    return value ? Json(b64(*value)) : Json(nullptr);
  };
  Json record = Json::object();
  record["version"] = 2;
  record["state"] = accountRecoveryRedemptionStateName(f.state);
  record["originalKitCode"] = f.originalKit.manualCode().toStdString();
  record["destinationPublicKeySpki"] = b64(f.destinationIdentity.publicKeySpki());
  record["destinationFingerprintSha256"] = b64(f.destinationIdentity.fingerprintSha256());
  record["destinationLabel"] = f.destinationLabel.toStdString();
  record["replacementKitCode"] = f.replacementKit.manualCode().toStdString();
  record["idempotencyKey"] = f.idempotencyKey.toStdString();
  record["requestDigestSha256"] = b64(f.requestDigestSha256);
  record["challengeId"] = optionalText(f.challengeId);
  record["destinationDeviceKeyId"] = optionalText(f.destinationDeviceKeyId);
  record["challenge"] = optionalBytes(f.challenge);
  record["authorizationTranscript"] = optionalBytes(f.authorizationTranscript);
  record["proofSignature"] = optionalBytes(f.proofSignature);
  record["redemptionReceiptDigestSha256"] = optionalBytes(f.redemptionReceiptDigestSha256);
  std::string text = writeCanonicalJson(record);
  // The codes now exist in three places: this copy, the JSON text and the record object. The
  // latter two are cleared before returning.
  SecretBytes encoded(text.begin(), text.end());
  eraseBytes(text);
  eraseJsonTextField(record, "originalKitCode");
  eraseJsonTextField(record, "replacementKitCode");
  return encoded;
}

// Gives no value for any refusal, whether a check fails or something below throws, so the caller
// cannot tell the causes apart. The layout of the record is checked first, and values are read and
// decoded after that.
std::optional<AccountRecoveryRedemptionAttempt> decodeRecoveryRedemptionAttempt(const SecretBytes &stored) {
  if (stored.size() > AccountRecoveryRedemptionAttemptRecord::kMaxRecordBytes) return std::nullopt;
  try {
    std::optional<Json> parsed = parseStrictJson(
        QByteArray(reinterpret_cast<const char *>(stored.data()), static_cast<qsizetype>(stored.size())));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Json &record = *parsed;
    // Read before the key set is checked, because the version decides which set applies.
    const auto version = exactField<qint64>(record, "version");
    if (!version || (*version != 1 && *version != 2)) return std::nullopt;
    if (*version == 2) {
      if (!hasExactKeys(record, std::span<const std::string_view>(kRedemptionKeysV2))) return std::nullopt;
    } else {
      std::array<std::string_view, 14> keysV1{};
      std::size_t at = 0;
      for (std::string_view key : kRedemptionKeysV2) {
        // One of the 15 keys is skipped, so the index ends at 14 and stays inside the array.
        if (key != "destinationDeviceKeyId") keysV1[at++] = key;
      }
      if (!hasExactKeys(record, std::span<const std::string_view>(keysV1))) return std::nullopt;
    }
    for (const char *key : {"state", "originalKitCode", "destinationPublicKeySpki", "destinationFingerprintSha256",
                            "destinationLabel", "replacementKitCode", "idempotencyKey", "requestDigestSha256"}) {
      if (!exactField<QString>(record, key)) return std::nullopt;
    }
    std::vector<const char *> nullable{"challengeId", "challenge", "authorizationTranscript", "proofSignature",
                                       "redemptionReceiptDigestSha256"};
    if (*version == 2) nullable.push_back("destinationDeviceKeyId");
    for (const char *key : nullable) {
      const Json *value = exactField<JsonValue>(record, key);
      // A number or an object is refused here so that it cannot pass for an absent value further
      // down.
      if (value == nullptr || !(value->is_string() || value->is_null())) return std::nullopt;
    }
    // Every key was checked above: each text is present, each nullable one a text or null.
    const auto text = [&](const char *key) { return *exactField<QString>(record, key); };
    const auto optionalText = [&](const char *key) { return exactField<QString>(record, key); };
    // Null means absent, but text that is malformed or out of bounds throws, and the whole record
    // is refused instead of losing one field.
    const auto optionalBytes = [&](const char *key, qsizetype minimum, qsizetype maximum) -> std::optional<QByteArray> {
      const std::optional<QString> value = optionalText(key);
      if (!value) return std::nullopt;
      return decodeCanonicalRecoveryBase64Url(*value, std::nullopt, minimum, maximum);
    };
    const std::optional<State> state = stateNamed(*exactField<std::string>(record, "state"));
    if (!state) return std::nullopt;
    const std::optional<QString> challengeId = optionalText("challengeId");
    // Checked before the version 1 branch uses the id; the constructor repeats the test along with
    // the others.
    if (challengeId) nonZeroRecoveryId(*challengeId, 16, "invalid_challenge_id");
    const std::optional<QByteArray> challenge = optionalBytes("challenge", 42, 16384);
    const std::optional<QByteArray> transcript = optionalBytes("authorizationTranscript", 42, 16384);
    std::optional<QString> deviceKeyId;
    if (*version == 2) {
      deviceKeyId = optionalText("destinationDeviceKeyId");
    } else if (challengeId) {
      // Earlier records kept the device key id only inside the transcript, right after the challenge id.
      const std::optional<QByteArray> &source = transcript ? transcript : challenge;
      QByteArray prefix(kRecoveryAuthorizationLabel);
      prefix.append('\0');
      const QByteArray challengeBytes = decodeCanonicalRecoveryBase64Url(*challengeId, 16);
      // The label and its zero byte take 41 bytes, the challenge id bytes 41 to 56 and the device
      // key id bytes 57 to 72, so at least 73 are needed. Matching the challenge id shows that
      // these bytes belong to this challenge before the next 16 are taken as the device key id.
      if (!source || source->size() < 73 || !constantTimeBytesEqual(source->left(41), prefix) ||
          !constantTimeBytesEqual(source->mid(41, 16), challengeBytes)) {
        return std::nullopt;
      }
      deviceKeyId = canonicalRecoveryBase64Url(source->mid(57, 16));
    }
    std::string originalCode = *exactField<std::string>(record, "originalKitCode");
    std::string replacementCode = *exactField<std::string>(record, "replacementKitCode");
    // The record's own copies are cleared once the codes have been taken out; nothing below reads
    // these two fields again.
    eraseJsonTextField(record, "originalKitCode");
    eraseJsonTextField(record, "replacementKitCode");
    // The codes' bytes as stored: anything outside the code's alphabet is refused.
    AccountRecoveryKit original = AccountRecoveryKit::parseManualCode(QString::fromLatin1(originalCode));
    AccountRecoveryKit replacement = AccountRecoveryKit::parseManualCode(QString::fromLatin1(replacementCode));
    eraseBytes(originalCode);
    eraseBytes(replacementCode);
    // The binding's constructor checks that the fingerprint is the hash of the key, so two values
    // that are each well formed but do not belong together are refused here.
    AccountRecoveryDestinationIdentityBinding destination(
        decodeCanonicalRecoveryBase64Url(text("destinationPublicKeySpki"), 91),
        decodeCanonicalRecoveryBase64Url(text("destinationFingerprintSha256"), 32));
    // The values are matched to the fields by position. The challenge, transcript, signature and
    // receipt have the same type, so exchanging two of them would still compile. The constructor
    // then applies its full set of checks, including the digest and the state.
    return AccountRecoveryRedemptionAttempt(AccountRecoveryRedemptionFields{
        *state, std::move(original), std::move(destination), text("destinationLabel"), std::move(replacement),
        text("idempotencyKey"), decodeCanonicalRecoveryBase64Url(text("requestDigestSha256"), 32), challengeId,
        deviceKeyId, challenge, transcript, optionalBytes("proofSignature", 64, 64),
        optionalBytes("redemptionReceiptDigestSha256", 32, 32)});
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// The text is stored as it is; this step adds just the size limit. The same limit applies on
// reading, so a record accepted here is not refused for its size later.
std::optional<SecretBytes> AccountRecoveryRedemptionAttemptRecord::encode(const SecretBytes &text) const {
  if (text.size() > kMaxRecordBytes) return std::nullopt;
  return text;
}

std::optional<SecretBytes> AccountRecoveryRedemptionAttemptRecord::decode(const SecretBytes &stored) const {
  if (stored.size() > kMaxRecordBytes) return std::nullopt;
  return stored;
}

AccountRecoveryRedemptionAttemptException AccountRecoveryRedemptionAttemptRecord::unavailable() {
  return redemptionFailure("secure_storage_unavailable");
}
// Differs from its neighbours in type and content: a state error with a full sentence instead of a
// short code, so a handler for the attempt exception alone may not see it.
AccountTrustStateError AccountRecoveryRedemptionAttemptRecord::corrupt() {
  return AccountTrustStateError(
      "Stored account recovery redemption attempt is invalid; exact server reconciliation is required.");
}
// Uses the same code as writeConflict, so a caller that looks at the code handles an oversized
// record like any other failed write.
AccountRecoveryRedemptionAttemptException AccountRecoveryRedemptionAttemptRecord::tooLarge() {
  return redemptionFailure("redemption_attempt_write_conflict");
}
AccountRecoveryRedemptionAttemptException AccountRecoveryRedemptionAttemptRecord::writeConflict() {
  return redemptionFailure("redemption_attempt_write_conflict");
}
AccountRecoveryRedemptionAttemptException AccountRecoveryRedemptionAttemptRecord::deleteConflict() {
  return redemptionFailure("redemption_attempt_delete_conflict");
}

}  // namespace qf
