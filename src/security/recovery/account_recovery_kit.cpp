/*
 * Creates, writes, reads back and uses recovery kits. Random generation, parsing a code and
 * changing the scope all end in the private constructor, which checks the fields, so a kit that
 * exists has passed those checks. A code is split, decoded, matched to its checksum, parsed as
 * strict JSON and built into a kit, and is accepted when that kit would write the same payload
 * again. The public identity lives in a shared object that is filled on first request behind a
 * once flag, while signing works directly from the private scalar.
 */
#include "security/recovery/account_recovery_kit.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "core/strict_json.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"

#include <QRegularExpression>

#include <mutex>

namespace qf {
namespace {

AccountRecoveryKitException kitFailure(const char *code) { return AccountRecoveryKitException(code); }

const char *const kChecksumLabel = "quillfence.account-recovery-kit.checksum.v1";
constexpr std::size_t kMaxSignedTranscriptBytes = 1048576;

// Decodes the id as exactly 16 bytes (22 characters) and drops the result: the call is made for
// its refusal, which is translated to the caller's code.
void requireKitScopeId(const QString &text, const char *code) {
  try {
    decodeCanonicalRecoveryBase64Url(text, 16);
  } catch (const AccountRecoveryEncodingException &) {
    throw kitFailure(code);
  }
}

void requireKitGeneration(qint64 generation) {
  if (generation < 1 || generation > kMaxRecoveryKitGeneration) throw kitFailure("invalid_generation");
}

// The source is a function supplied from outside, so both the count and the range of its values
// are checked here. A violation is reported as missing entropy and is not retried.
QByteArray validatedEntropy(const std::vector<int> &values, std::size_t length) {
  if (values.size() != length) throw kitFailure("entropy_unavailable");
  QByteArray bytes(static_cast<qsizetype>(length), '\0');
  for (std::size_t i = 0; i < length; ++i) {
    if (values[i] < 0 || values[i] > 255) throw kitFailure("entropy_unavailable");
    bytes[static_cast<qsizetype>(i)] = static_cast<char>(values[i]);
  }
  return bytes;
}

// Also true for an empty array, so callers establish the length first.
bool isAllZero(const QByteArray &bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
}

void appendText(SecretBytes &out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::vector<int> systemSecureBytes(std::size_t length) {
  const SecretBytes bytes = secureRandomSecret(length);
  std::vector<int> values(bytes.begin(), bytes.end());
  return values;
}

}  // namespace

// The public half of a key, held through a shared pointer so that kits of different scopes can use
// one derivation. It has its own copy of the scalar and therefore does not depend on the kit that
// created it staying alive. The derived fields may be read only after derive() has returned.
struct AccountRecoveryKit::Identity {
  explicit Identity(SecretBytes scalar) : privateKey(std::move(scalar)) {}
  SecretBytes privateKey;
  std::once_flag derived;
  QByteArray publicKeySpki;
  QByteArray fingerprintSha256;
  bool valid = false;

  void derive() {
    // Concurrent callers wait here until the first one has finished. An exception leaving the
    // lambda would reset the flag and let a later call try again; catching it inside makes a
    // failure final, with valid left false and the throw below repeated on later calls.
    std::call_once(derived, [this] {
      try {
        const P256PrivateKey key = P256PrivateKey::fromScalar(byteView(privateKey));
        const QByteArray point = key.publicKey().uncompressedPoint();
        if (point.size() != 65 || static_cast<unsigned char>(point[0]) != 0x04) return;
        QByteArray spki = toByteArray(p256SpkiPrefix());
        // The prefix already contains the point's leading 0x04, so that byte is dropped from the
        // point: 27 + 64 = 91 bytes.
        spki.append(point.mid(1));
        fingerprintSha256 = sha256(spki);
        publicKeySpki = spki;
        // Set last, so an exception in any step above leaves the identity marked as unusable.
        valid = true;
      } catch (const std::exception &) {
      }
    });
    if (!valid) throw kitFailure("invalid_private_key");
  }
};

QByteArray recoveryKitChecksum(std::span<const std::uint8_t> payload) {
  Sha256 hash;
  QByteArray prefix(kChecksumLabel);
  // The zero bytes mark where the label and the code prefix end, so the hash input cannot be read
  // as a different split of the same characters.
  prefix.append('\0');
  prefix.append(kRecoveryKitCodePrefix);
  prefix.append('\0');
  hash.update(prefix);
  hash.update(payload);
  return hash.finish().left(5);
}

// The null identity tells the private constructor to create a new one for this key.
AccountRecoveryKit::AccountRecoveryKit(QString accountId, qint64 generation, QString homeSpaceId, QByteArray methodId,
                                       SecretBytes privateKey)
    : AccountRecoveryKit(std::move(accountId), generation, std::move(homeSpaceId), std::move(methodId),
                         std::move(privateKey), nullptr) {}

// Takes the fields over first and then checks the members themselves; a throw from the body means
// no kit comes into being. The method id is copied from its pointer and length, so it does not
// share the caller's buffer.
AccountRecoveryKit::AccountRecoveryKit(QString accountId, qint64 generation, QString homeSpaceId, QByteArray methodId,
                                       SecretBytes privateKey, std::shared_ptr<Identity> identity)
    : methodId_(methodId.constData(), methodId.size()),
      privateKey_(std::move(privateKey)),
      accountId_(std::move(accountId)),
      homeSpaceId_(std::move(homeSpaceId)),
      generation_(generation),
      identity_(std::move(identity)) {
  requireKitScopeId(accountId_, "invalid_account_id");
  requireKitScopeId(homeSpaceId_, "invalid_home_space_id");
  requireKitGeneration(generation_);
  if (methodId_.size() != 16 || isAllZero(methodId_)) throw kitFailure("invalid_method_id");
  if (privateKey_.size() != kP256ScalarBytes || !isValidP256Scalar(byteView(privateKey_))) {
    throw kitFailure("invalid_private_key");
  }
  // Runs after the scalar check, so a new identity starts from an accepted key. An identity passed
  // in is kept without comparison, so it must belong to the same private key, as it does in
  // withAuthoritativeScope.
  if (!identity_) identity_ = std::make_shared<Identity>(privateKey_);
}

AccountRecoveryKit AccountRecoveryKit::generate(const QString &accountId, qint64 generation, const QString &homeSpaceId,
                                                const SecureBytes &secureBytes) {
  // The constructor repeats these three checks, but making them here refuses a bad scope before
  // any randomness is drawn.
  requireKitScopeId(accountId, "invalid_account_id");
  requireKitScopeId(homeSpaceId, "invalid_home_space_id");
  requireKitGeneration(generation);
  // The conditional yields a temporary in both cases, and binding it to a const reference keeps it
  // alive until the function returns.
  const SecureBytes &source = secureBytes ? secureBytes : SecureBytes(systemSecureBytes);
  const QByteArray methodId = validatedEntropy(source(16), 16);
  if (isAllZero(methodId)) throw kitFailure("entropy_unavailable");
  // A uniform draw is almost always a valid scalar, so the limit matters for a source that keeps
  // repeating itself. If it returns 0x01 for each byte, the method id equals both halves of the
  // scalar, all 128 draws are refused and the call ends with "entropy_unavailable".
  for (int draw = 0; draw < 128; ++draw) {
    std::vector<int> values = source(32);
    QByteArray scalar = validatedEntropy(values, 32);
    std::fill(values.begin(), values.end(), 0);
    // A scalar that repeats the method id in either half is drawn again: the two must be unrelated.
    const bool usable = isValidP256Scalar(byteView(scalar)) && !constantTimeBytesEqual(scalar.left(16), methodId) &&
                        !constantTimeBytesEqual(scalar.right(16), methodId);
    SecretBytes key(scalar.begin(), scalar.end());
    eraseBytes(scalar);
    if (usable) return AccountRecoveryKit(accountId, generation, homeSpaceId, methodId, std::move(key));
  }
  throw kitFailure("entropy_unavailable");
}

// Writes the JSON by hand so that key order and spacing are fixed. No escaping is needed, because
// the ids and the key are base64url and the generation is a number. parseManualCode compares
// against this exact form, so changing a character here would make existing codes unreadable.
SecretBytes AccountRecoveryKit::canonicalPayload() const {
  SecretBytes payload;
  // The longest payload is 159 bytes: 55 of key text (43) and opening (12), three ids of 22, three
  // separators of 7, then 6 + 10 + 1 for the largest generation and the closing brace. The buffer
  // therefore does not grow while it holds the key.
  payload.reserve(160);
  appendText(payload, R"({"v":1,"m":")");
  appendText(payload, canonicalRecoveryBase64Url(methodId_).toStdString());
  appendText(payload, R"(","k":")");
  const SecretBytes key =
      canonicalBase64UrlSecret(std::span<const std::uint8_t>(privateKey_.data(), privateKey_.size()));
  payload.insert(payload.end(), key.begin(), key.end());
  appendText(payload, R"(","a":")");
  appendText(payload, accountId_.toStdString());
  appendText(payload, R"(","h":")");
  appendText(payload, homeSpaceId_.toStdString());
  appendText(payload, R"(","g":)");
  appendText(payload, std::to_string(generation_));
  appendText(payload, "}");
  return payload;
}

// The checksum covers the raw payload bytes, not their base64url text. Neither the prefix nor that
// alphabet contains a dot, so the parser can split the code without ambiguity.
QString AccountRecoveryKit::manualCode() const {
  const SecretBytes payload = canonicalPayload();
  const SecretBytes encoded = canonicalBase64UrlSecret(std::span<const std::uint8_t>(payload.data(), payload.size()));
  QString code = QString::fromLatin1(kRecoveryKitCodePrefix);
  code += QLatin1Char('.');
  code += QString::fromLatin1(reinterpret_cast<const char *>(encoded.data()), static_cast<qsizetype>(encoded.size()));
  code += QLatin1Char('.');
  code +=
      canonicalRecoveryBase64Url(recoveryKitChecksum(std::span<const std::uint8_t>(payload.data(), payload.size())));
  return code;
}

AccountRecoveryKit AccountRecoveryKit::parseManualCode(const QString &text) {
  const AccountRecoveryKitException invalid("invalid_recovery_code");
  // The first size counts UTF-16 units and spares converting very long text; the second counts
  // UTF-8 bytes, of which one unit can need three. A genuine code has at most 6 + 1 + 212 + 1 + 7
  // = 227 characters.
  if (text.isEmpty() || text.size() > 1024 || text.toUtf8().size() > 1024) throw invalid;
  static const QRegularExpression whiteSpace(QStringLiteral("\\s"));
  if (whiteSpace.match(text).hasMatch() || text.contains(QStringLiteral("://"))) throw invalid;
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 3 || parts[0] != QLatin1String(kRecoveryKitCodePrefix)) throw invalid;
  QByteArray payload;
  QByteArray checksum;
  try {
    payload = decodeCanonicalRecoveryBase64Url(parts[1], std::nullopt, 1, 1024);
    checksum = decodeCanonicalRecoveryBase64Url(parts[2], 5);
  } catch (const AccountRecoveryEncodingException &) {
    // When the checksum part is the one refused, the payload with the private key has already been
    // decoded.
    eraseBytes(payload);
    throw invalid;
  }
  const ByteView payloadView = byteView(payload);
  // Compared before the JSON is looked at, so a mistyped character is reported as a checksum
  // mismatch and not as a malformed code.
  if (!constantTimeBytesEqual(recoveryKitChecksum(payloadView), checksum)) {
    eraseBytes(payload);
    throw AccountRecoveryKitException("recovery_code_checksum_mismatch");
  }
  // Every refusal from here on, whatever its first cause, is the one malformed-code failure.
  std::optional<AccountRecoveryKit> kit;
  try {
    std::optional<Json> object = parseStrictJson(payload);
    if (!object || !hasExactKeys(*object, {"v", "m", "k", "a", "h", "g"})) throw invalid;
    const Json &fields = *object;
    if (requireField<qint64>(fields, "v", invalid) != 1) throw invalid;
    const QString methodText = requireField<QString>(fields, "m", invalid);
    std::string keyText = requireField<std::string>(fields, "k", invalid);
    const QString accountText = requireField<QString>(fields, "a", invalid);
    const QString hostText = requireField<QString>(fields, "h", invalid);
    const qint64 generation = requireField<qint64>(fields, "g", invalid);
    const QByteArray methodId = decodeCanonicalRecoveryBase64Url(methodText, 16);
    // The key's bytes as they came: any byte outside base64url, a byte order mark's included, is refused.
    SecretBytes key = decodeBase64UrlSecret(QString::fromLatin1(keyText), "invalid", 32);
    // The key now exists as bytes, so its text is cleared both in the local string and in the
    // parsed object.
    eraseBytes(keyText);
    eraseJsonTextField(*object, "k");
    kit.emplace(accountText, generation, hostText, methodId, std::move(key));
    // Catches whatever parsing tolerated, such as keys in another order: the payload must equal,
    // byte for byte, what the finished kit writes.
    const SecretBytes canonical = kit->canonicalPayload();
    if (!constantTimeBytesEqual(std::span<const std::uint8_t>(canonical.data(), canonical.size()), payloadView)) {
      throw invalid;
    }
  } catch (const std::exception &) {
    eraseBytes(payload);
    throw invalid;
  }
  eraseBytes(payload);
  // The kit sits inside an optional, so a plain return would copy it, private key included.
  return std::move(*kit);
}

// May throw on first use as well as later, since derive() reports a failed derivation each time.
// The result is a separate copy of the bytes, not a share of the identity's buffer.
QByteArray AccountRecoveryKit::publicKeySpki() const {
  identity_->derive();
  return QByteArray(identity_->publicKeySpki.constData(), identity_->publicKeySpki.size());
}

QByteArray AccountRecoveryKit::fingerprintSha256() const {
  identity_->derive();
  return QByteArray(identity_->fingerprintSha256.constData(), identity_->fingerprintSha256.size());
}

AccountRecoveryKit AccountRecoveryKit::withAuthoritativeScope(const QString &accountId,
                                                              const QString &homeSpaceId) const {
  // Passing identity_ on means that whichever of the two kits is asked first derives the public
  // key for both.
  return AccountRecoveryKit(accountId, generation_, homeSpaceId, methodId_, privateKey_, identity_);
}

// Both comparisons are made before their results are joined, so a differing method id does not
// skip the fingerprint. Either kit's derivation can throw from here.
bool AccountRecoveryKit::hasSameRecoveryKey(const AccountRecoveryKit &other) const {
  const bool sameMethod = constantTimeBytesEqual(methodId_, other.methodId_);
  const bool sameFingerprint = constantTimeBytesEqual(fingerprintSha256(), other.fingerprintSha256());
  return generation_ == other.generation_ && sameMethod && sameFingerprint;
}

bool AccountRecoveryKit::hasSameSecretMaterial(const AccountRecoveryKit &other) const {
  const bool sameKey = hasSameRecoveryKey(other);
  const bool sameAccount = constantTimeTextEqual(accountId_, other.accountId_);
  const bool sameSpace = constantTimeTextEqual(homeSpaceId_, other.homeSpaceId_);
  return sameKey && sameAccount && sameSpace;
}

// Malformed input counts as a conflict, so a caller that refuses conflicting keys also refuses
// values it could not have compared.
bool AccountRecoveryKit::conflictsWithPrivateScalar(std::span<const int> values) const {
  if (values.size() != 32) return true;
  SecretBytes candidate(32);
  for (std::size_t i = 0; i < 32; ++i) {
    if (values[i] < 0 || values[i] > 255) return true;
    candidate[i] = static_cast<std::uint8_t>(values[i]);
  }
  return constantTimeBytesEqual(std::span<const std::uint8_t>(candidate.data(), candidate.size()),
                                std::span<const std::uint8_t>(privateKey_.data(), privateKey_.size()));
}

// The same kit and transcript give the same bytes on each call, and
// AccountRecoveryRedemptionAttempt::requireValidBoundProof depends on that when it checks a stored
// proof by signing again.
QByteArray AccountRecoveryKit::signAuthorizationTranscript(const QByteArray &transcript) const {
  QByteArray prefix(kRecoveryAuthorizationLabel);
  prefix.append('\0');
  // The label has 40 bytes and the zero byte makes 41, so the shortest accepted transcript, 42
  // bytes, has at least one byte of content. The label check keeps the key from signing data meant
  // for another purpose.
  if (transcript.size() < prefix.size() + 1 || transcript.size() > static_cast<qsizetype>(kMaxSignedTranscriptBytes) ||
      !constantTimeBytesEqual(transcript.left(prefix.size()), prefix)) {
    throw kitFailure("invalid_recovery_transcript");
  }
  const P256PrivateKey key = P256PrivateKey::fromScalar(byteView(privateKey_));
  // The crypto module signs with RFC 6979 nonces and returns the low-S form.
  const QByteArray signature = key.sign(byteView(transcript));
  if (!isLowSP256Signature(byteView(signature))) throw kitFailure("recovery_proof_unavailable");
  return signature;
}

std::string AccountRecoveryKit::printed() const {
  return "AccountRecoveryKit(version: 1, methodId: [REDACTED], privateKey: [REDACTED], accountId: [REDACTED], "
         "homeSpaceId: [REDACTED], generation: " +
         std::to_string(generation_) + ", publicKeySpki: [REDACTED], fingerprintSha256: [REDACTED])";
}

}  // namespace qf
