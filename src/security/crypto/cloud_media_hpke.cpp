/*
 * Wraps a 32-byte event key for a recipient's X25519 public key and unwraps it with the private
 * key. Both ways of sealing meet in sealWithSeed, which turns a 32-byte seed into the ephemeral
 * key pair and runs the HPKE seal; they differ only in whether the seed is drawn at random or
 * derived from the inputs. Sealing and opening run inside mapFailures, so callers see one
 * exception type. Keys, info and associated data share the type ByteView, so swapped arguments
 * compile, and two swapped 32-byte keys even pass the size checks.
 */
#include "security/crypto/cloud_media_hpke.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/crypto_error.h"
#include "security/crypto/erasable_x25519_key_pair.h"
#include "security/crypto/hmac_sha256.h"
#include "security/crypto/hpke.h"
#include "security/crypto/x25519.h"

#include <string_view>

namespace qf {
namespace {

// Part of the derived seed: changing this text changes the envelope that a retry produces for the
// same inputs.
constexpr std::string_view kRetryLabel = "quillfence-cloud-media-hpke-retry-ephemeral-v1";
constexpr std::size_t kSeedBytes = 32;

[[noreturn]] void fail(CloudMediaHpkeFailure failure) { throw CloudMediaHpkeException(failure); }

// Serves the event key as well as the X25519 keys, since both have the same length.
void requireKeySize(ByteView bytes) {
  if (bytes.size() != kX25519KeyBytes) fail(CloudMediaHpkeFailure::invalidInput);
}

void requireTranscript(ByteView bytes) {
  if (bytes.empty() || bytes.size() > CloudMediaHpke::kMaxTranscriptBytes) fail(CloudMediaHpkeFailure::invalidInput);
}

void checkSealInputs(ByteView associatedData, ByteView eventKey, ByteView info, ByteView recipientPublicKey) {
  requireKeySize(eventKey);
  requireKeySize(recipientPublicKey);
  requireTranscript(info);
  requireTranscript(associatedData);
}

// Runs an operation and maps whatever it throws onto the HPKE's failure values.
template <typename Operation>
auto mapFailures(Operation &&operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const CloudMediaHpkeException &) {
    // Passed on untouched so that a specific failure raised inside the operation is not flattened
    // to cryptographicFailure by the last handler.
    throw;
  } catch (const CryptoError &error) {
    if (error.failure() == CryptoFailure::authenticationFailed) fail(CloudMediaHpkeFailure::authenticationFailed);
    if (error.failure() == CryptoFailure::invalidPublicKey) fail(CloudMediaHpkeFailure::invalidPublicKey);
    // Reached for invalidPrivateKey and backendFailure.
    fail(CloudMediaHpkeFailure::cryptographicFailure);
  } catch (const std::invalid_argument &) {
    // Sizes were checked before; what remains comes from the X25519 layer refusing a key.
    fail(CloudMediaHpkeFailure::invalidPublicKey);
  } catch (...) {
    fail(CloudMediaHpkeFailure::cryptographicFailure);
  }
}

void appendLength(SecretBytes &buffer, std::size_t length) {
  if (length > 0xFFFFFFFFULL) fail(CloudMediaHpkeFailure::invalidInput);
  // Four bytes, most significant first: a length of 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) buffer.push_back(static_cast<std::uint8_t>(length >> shift));
}

// Computes an HMAC keyed with the event key over label, zero byte, recipient key, info, associated
// data and a counter byte. The length prefixes fix where info ends: "ab" with "c" and "a" with
// "bc" give different messages. As every sealing input takes part, a changed input leads to a
// different ephemeral key instead of reusing one for other content.
SecretBytes deriveRetryEphemeralSeed(ByteView associatedData, ByteView eventKey, ByteView info,
                                     ByteView recipientPublicKey) {
  checkSealInputs(associatedData, eventKey, info, recipientPublicKey);
  SecretBytes message(kRetryLabel.begin(), kRetryLabel.end());
  message.push_back(0x00);
  message.insert(message.end(), recipientPublicKey.begin(), recipientPublicKey.end());
  appendLength(message, info.size());
  message.insert(message.end(), info.begin(), info.end());
  appendLength(message, associatedData.size());
  message.insert(message.end(), associatedData.begin(), associatedData.end());
  // Placeholder for the counter, which the loop overwrites in place.
  message.push_back(0x00);
  static constexpr std::uint8_t kZero[kSeedBytes] = {};
  // The first candidate, with counter 0, is taken unless it is all zero; the failure below needs
  // 256 zero results in a row.
  for (int counter = 0; counter <= 255; ++counter) {
    message.back() = static_cast<std::uint8_t>(counter);
    SecretBytes candidate = hmacSha256Secret(eventKey, byteView(message));
    if (!constantTimeBytesEqual(byteView(candidate), ByteView(kZero))) return candidate;
  }
  fail(CloudMediaHpkeFailure::cryptographicFailure);
}

}  // namespace

const char *cloudMediaHpkeFailureName(CloudMediaHpkeFailure failure) noexcept {
  switch (failure) {
    case CloudMediaHpkeFailure::invalidInput: return "invalidInput";
    case CloudMediaHpkeFailure::invalidPublicKey: return "invalidPublicKey";
    case CloudMediaHpkeFailure::entropyUnavailable: return "entropyUnavailable";
    case CloudMediaHpkeFailure::authenticationFailed: return "authenticationFailed";
    case CloudMediaHpkeFailure::cryptographicFailure: return "cryptographicFailure";
  }
  // Reached only by a value outside the enum.
  return "cryptographicFailure";
}

CloudMediaHpkeEnvelope::CloudMediaHpkeEnvelope(ByteView encapsulatedKey, ByteView encryptedEventKey) {
  // The 48 bytes are the 32-byte event key plus the 16-byte GCM tag.
  if (encapsulatedKey.size() != kEncapsulatedKeyBytes || encryptedEventKey.size() != kEncryptedEventKeyBytes)
    fail(CloudMediaHpkeFailure::invalidInput);
  encapsulatedKey_ = toByteArray(encapsulatedKey);
  encryptedEventKey_ = toByteArray(encryptedEventKey);
}

std::string CloudMediaHpkeEnvelope::toString() const {
  return "CloudMediaHpkeEnvelope(encapsulatedKey: [REDACTED], encryptedEventKey: [REDACTED])";
}

CloudMediaHpke::CloudMediaHpke() : CloudMediaHpke([](std::size_t length) { return secureRandomSecret(length); }) {}

CloudMediaHpke::CloudMediaHpke(RandomSource randomSource) : randomSource_(std::move(randomSource)) {
  // Refused at once, because calling an empty function later would be caught in sealWithSeed and
  // reported as entropyUnavailable.
  if (!randomSource_) throw std::invalid_argument("CloudMediaHpke needs a random source.");
}

CloudMediaHpkeEnvelope CloudMediaHpke::seal(ByteView associatedData, ByteView eventKey, ByteView info,
                                            ByteView recipientPublicKey) const {
  return sealWithSeed(associatedData, eventKey, info, recipientPublicKey, std::nullopt);
}

CloudMediaHpkeEnvelope CloudMediaHpke::sealForExactRetry(ByteView associatedData, ByteView eventKey, ByteView info,
                                                         ByteView recipientPublicKey) const {
  // The derivation runs before sealWithSeed and so outside its mapping, which is why it needs its
  // own mapFailures.
  const std::optional<SecretBytes> seed =
      mapFailures([&] { return deriveRetryEphemeralSeed(associatedData, eventKey, info, recipientPublicKey); });
  return sealWithSeed(associatedData, eventKey, info, recipientPublicKey, seed);
}

CloudMediaHpkeEnvelope CloudMediaHpke::sealWithSeed(ByteView associatedData, ByteView eventKey, ByteView info,
                                                    ByteView recipientPublicKey,
                                                    const std::optional<SecretBytes> &fixedSeed) const {
  return mapFailures([&] {
    checkSealInputs(associatedData, eventKey, info, recipientPublicKey);
    SecretBytes seed;
    if (fixedSeed) {
      if (fixedSeed->size() != kSeedBytes) fail(CloudMediaHpkeFailure::invalidInput);
      seed = *fixedSeed;
    } else {
      // The inner handler keeps a failing random source apart from the cryptographic errors that
      // the outer mapping reports.
      try {
        seed = randomSource_(kSeedBytes);
      } catch (...) {
        fail(CloudMediaHpkeFailure::entropyUnavailable);
      }
      if (seed.size() != kSeedBytes) fail(CloudMediaHpkeFailure::entropyUnavailable);
    }
    // The ephemeral private key is the clamped seed itself, not the RFC's DeriveKeyPair.
    ErasableX25519KeyPair ephemeral = ErasableX25519KeyPair::fromSeed(byteView(seed));
    // The private key is handed out only as a callback argument, so the whole seal runs inside it.
    const HpkeSealed sealed = ephemeral.usePrivateKey([&](ByteView ephemeralPrivateKey) {
      return hpkeSealBase(recipientPublicKey, ephemeralPrivateKey, info, associatedData, eventKey);
    });
    if (sealed.ciphertext.size() != CloudMediaHpkeEnvelope::kEncryptedEventKeyBytes)
      fail(CloudMediaHpkeFailure::cryptographicFailure);
    return CloudMediaHpkeEnvelope(byteView(sealed.enc), byteView(sealed.ciphertext));
  });
}

SecretBytes CloudMediaHpke::open(ByteView associatedData, const CloudMediaHpkeEnvelope &envelope, ByteView info,
                                 ByteView recipientPrivateKey) const {
  return mapFailures([&] {
    requireKeySize(recipientPrivateKey);
    requireTranscript(info);
    requireTranscript(associatedData);
    // The getters return copies by value; these locals keep the bytes alive while hpkeOpenBase
    // reads them through views.
    const QByteArray enc = envelope.encapsulatedKey();
    const QByteArray encryptedEventKey = envelope.encryptedEventKey();
    // A stored clamped key and its unclamped seed give the same pair.
    ErasableX25519KeyPair recipient = ErasableX25519KeyPair::fromSeed(recipientPrivateKey);
    SecretBytes eventKey = recipient.usePrivateKey([&](ByteView privateKey) {
      return hpkeOpenBase(privateKey, byteView(enc), info, associatedData, byteView(encryptedEventKey));
    });
    // A decrypted text of any other length is no event key and is reported like a failed tag.
    if (eventKey.size() != kEventKeyBytes) fail(CloudMediaHpkeFailure::authenticationFailed);
    return eventKey;
  });
}

}  // namespace qf
