/*
 * Implements base-mode HPKE as a chain: an X25519 exchange gives a shared secret, the key schedule
 * turns it into a key and base nonce, and HpkeContext encrypts or decrypts with them. Sender and
 * receiver meet in extractAndExpand and hpkeKeyScheduleBase, so both must feed identical enc,
 * recipient key and info to reach the same context. The context then counts messages, which ties
 * opening to the order of sealing.
 */
#include "security/crypto/hpke.h"

#include "security/crypto/aes_gcm.h"
#include "security/crypto/crypto_error.h"
#include "security/crypto/hkdf_sha256.h"
#include "security/crypto/x25519.h"

#include <limits>
#include <stdexcept>

namespace qf {
namespace {

constexpr std::uint8_t kKemSuiteId[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kSuiteId[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view kVersionLabel = "HPKE-v1";

void append(SecretBytes &buffer, ByteView bytes) { buffer.insert(buffer.end(), bytes.begin(), bytes.end()); }
void append(SecretBytes &buffer, std::string_view text) { buffer.insert(buffer.end(), text.begin(), text.end()); }

}  // namespace

ByteView hpkeKemSuiteId() noexcept { return ByteView(kKemSuiteId); }
ByteView hpkeSuiteId() noexcept { return ByteView(kSuiteId); }

SecretBytes hpkeLabeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm) {
  SecretBytes labeledIkm;
  // Reserving the exact total keeps the appends from reallocating while key material is in the
  // buffer.
  labeledIkm.reserve(kVersionLabel.size() + suiteId.size() + label.size() + ikm.size());
  append(labeledIkm, kVersionLabel);
  append(labeledIkm, suiteId);
  append(labeledIkm, label);
  append(labeledIkm, ikm);
  return hkdfSha256Extract(salt, byteView(labeledIkm));
}

SecretBytes hpkeLabeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info,
                              std::size_t length) {
  // Must come before the length is cut to two bytes: 65552 would otherwise be encoded as 16.
  if (length > kHkdfSha256MaxOutputBytes) throw std::invalid_argument("HKDF-SHA256 output is limited to 8160 bytes.");
  SecretBytes labeledInfo;
  labeledInfo.reserve(2 + kVersionLabel.size() + suiteId.size() + label.size() + info.size());
  // The output length goes first, big-endian: 32 becomes 00 20 and 12 becomes 00 0C. Requests for
  // different lengths therefore give unrelated outputs, not one a prefix of the other.
  labeledInfo.push_back(static_cast<std::uint8_t>(length >> 8));
  labeledInfo.push_back(static_cast<std::uint8_t>(length));
  append(labeledInfo, kVersionLabel);
  append(labeledInfo, suiteId);
  append(labeledInfo, label);
  append(labeledInfo, info);
  return hkdfSha256Expand(prk, byteView(labeledInfo), length);
}

HpkeKeyPair hpkeDeriveKeyPair(ByteView ikm) {
  const SecretBytes prk = hpkeLabeledExtract(hpkeKemSuiteId(), {}, "dkp_prk", ikm);
  HpkeKeyPair pair;
  // One expansion is enough, with no retry loop, because any 32 bytes can serve as an X25519
  // private key.
  pair.privateKey = hpkeLabeledExpand(hpkeKemSuiteId(), byteView(prk), "sk", {}, kX25519KeyBytes);
  pair.publicKey = x25519PublicKey(byteView(pair.privateKey));
  return pair;
}

namespace {

// ExtractAndExpand of DHKEM (section 4.1), kem_context = enc || pkRm.
SecretBytes extractAndExpand(const SecretBytes &dh, ByteView enc, ByteView recipientPublicKey) {
  const SecretBytes eaePrk = hpkeLabeledExtract(hpkeKemSuiteId(), {}, "eae_prk", byteView(dh));
  SecretBytes kemContext;
  // The order enc, then recipient key, is part of the derivation; swapping them on one side would
  // give a different shared secret.
  append(kemContext, enc);
  append(kemContext, recipientPublicKey);
  return hpkeLabeledExpand(hpkeKemSuiteId(), byteView(eaePrk), "shared_secret", byteView(kemContext), 32);
}

}  // namespace

// The result depends on the two keys alone, so repeating an ephemeral key for the same recipient
// repeats the shared secret. With the same info, that also repeats the AEAD key and nonces, so
// callers must supply a fresh ephemeral key for each encapsulation.
HpkeEncapsulation hpkeEncap(ByteView recipientPublicKey, ByteView ephemeralPrivateKey) {
  HpkeEncapsulation result;
  result.enc = x25519PublicKey(ephemeralPrivateKey);
  const SecretBytes dh = x25519(ephemeralPrivateKey, recipientPublicKey);
  result.sharedSecret = extractAndExpand(dh, byteView(result.enc), recipientPublicKey);
  return result;
}

SecretBytes hpkeDecap(ByteView enc, ByteView recipientPrivateKey) {
  // The recipient's private key with enc gives the same point as the ephemeral private key with
  // the recipient's public key in hpkeEncap.
  const SecretBytes dh = x25519(recipientPrivateKey, enc);
  // pkRm is recomputed from the private key: no stored public key is trusted.
  const QByteArray recipientPublicKey = x25519PublicKey(recipientPrivateKey);
  return extractAndExpand(dh, enc, byteView(recipientPublicKey));
}

HpkeContext::HpkeContext(SecretBytes key, SecretBytes baseNonce)
    : key_(std::move(key)), baseNonce_(std::move(baseNonce)) {
  // Checks the members, since the parameters have already been moved from. nonceForSequence relies
  // on the 12-byte size for its indexing.
  if (key_.size() != kHpkeKeyBytes || baseNonce_.size() != kHpkeNonceBytes)
    throw std::invalid_argument("HPKE contexts need a 16-byte key and a 12-byte nonce.");
}

SecretBytes HpkeContext::nonceForSequence() const {
  // Section 5.2: base_nonce XOR I2OSP(seq, Nn).
  SecretBytes nonce = baseNonce_;
  // The counter is XORed in big-endian at the end of the nonce: i = 0 touches byte 11 and i = 7
  // byte 4, while bytes 0 to 3 stay as they are. Sequence 258 (0x0102) changes byte 11 by 0x02 and
  // byte 10 by 0x01.
  for (std::size_t i = 0; i < 8; ++i) nonce[kHpkeNonceBytes - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  return nonce;
}

QByteArray HpkeContext::seal(ByteView aad, ByteView plaintext) {
  // Stops before the counter could wrap to 0 and reuse nonces under the same key.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) throw std::logic_error("HPKE message limit reached.");
  const SecretBytes nonce = nonceForSequence();
  AesGcm cipher(key_);
  QByteArray sealed = cipher.seal(byteView(nonce), aad, plaintext);
  ++sequence_;
  return sealed;
}

SecretBytes HpkeContext::open(ByteView aad, ByteView ciphertext) {
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) throw std::logic_error("HPKE message limit reached.");
  const SecretBytes nonce = nonceForSequence();
  AesGcm cipher(key_);
  SecretBytes plaintext = cipher.openSecret(byteView(nonce), aad, ciphertext);
  // Reached only when openSecret returns, so after a rejected ciphertext the genuine message with
  // this number can still be opened.
  ++sequence_;
  return plaintext;
}

HpkeContext hpkeKeyScheduleBase(ByteView sharedSecret, ByteView info) {
  // Section 5.1 with mode_base: empty psk and psk_id.
  const SecretBytes pskIdHash = hpkeLabeledExtract(hpkeSuiteId(), {}, "psk_id_hash", {});
  const SecretBytes infoHash = hpkeLabeledExtract(hpkeSuiteId(), {}, "info_hash", info);
  SecretBytes context;
  // The mode byte for mode_base, followed by two 32-byte hashes, makes a 65-byte context whatever
  // the length of info.
  context.push_back(0x00);
  append(context, byteView(pskIdHash));
  append(context, byteView(infoHash));
  // The shared secret is the salt here, and the input key material is the empty psk.
  const SecretBytes secret = hpkeLabeledExtract(hpkeSuiteId(), sharedSecret, "secret", {});
  return HpkeContext(
      hpkeLabeledExpand(hpkeSuiteId(), byteView(secret), "key", byteView(context), kHpkeKeyBytes),
      hpkeLabeledExpand(hpkeSuiteId(), byteView(secret), "base_nonce", byteView(context), kHpkeNonceBytes));
}

HpkeSealed hpkeSealBase(ByteView recipientPublicKey, ByteView ephemeralPrivateKey, ByteView info, ByteView aad,
                        ByteView plaintext) {
  HpkeEncapsulation encapsulation = hpkeEncap(recipientPublicKey, ephemeralPrivateKey);
  // A new context starts at sequence 0, where the XOR changes nothing, so this one message uses
  // the base nonce itself.
  HpkeContext context = hpkeKeyScheduleBase(byteView(encapsulation.sharedSecret), info);
  return HpkeSealed{std::move(encapsulation.enc), context.seal(aad, plaintext)};
}

SecretBytes hpkeOpenBase(ByteView recipientPrivateKey, ByteView enc, ByteView info, ByteView aad, ByteView ciphertext) {
  const SecretBytes sharedSecret = hpkeDecap(enc, recipientPrivateKey);
  HpkeContext context = hpkeKeyScheduleBase(byteView(sharedSecret), info);
  return context.open(aad, ciphertext);
}

}  // namespace qf
