#pragma once
// HPKE (RFC 9180) in base mode for the one suite this system uses: DHKEM(X25519, HKDF-SHA256)
// (0x0020), HKDF-SHA256 (0x0001) and AES-128-GCM (0x0001). Every step is reachable on its own so
// that callers with their own ephemeral-key rules (and the RFC's test vectors) run through the same
// code. All functions are pure and thread-safe; secrets come back as SecretBytes.
#include "security/crypto/byte_view.h"

#include <cstdint>
#include <string_view>

namespace qf {

inline constexpr std::size_t kHpkeKeyBytes = 16;
inline constexpr std::size_t kHpkeNonceBytes = 12;
inline constexpr std::size_t kHpkeEncBytes = 32;

// "KEM" || I2OSP(0x0020, 2) and "HPKE" || kem || kdf || aead (RFC 9180 sections 4.1 and 5.1).
ByteView hpkeKemSuiteId() noexcept;
ByteView hpkeSuiteId() noexcept;

// RFC 9180 section 4: LabeledExtract and LabeledExpand with the "HPKE-v1" version label.
SecretBytes hpkeLabeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm);
SecretBytes hpkeLabeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info,
                              std::size_t length);

struct HpkeKeyPair {
  SecretBytes privateKey;  // 32 bytes, as X25519 uses it (clamping happens inside X25519)
  QByteArray publicKey;    // 32 bytes
};
// DeriveKeyPair for X25519 (RFC 9180 section 7.1.3).
HpkeKeyPair hpkeDeriveKeyPair(ByteView ikm);

struct HpkeEncapsulation {
  SecretBytes sharedSecret;
  QByteArray enc;
};
// Encap with a given ephemeral private key and Decap (RFC 9180 section 4.1). An all-zero DH output
// throws CryptoError(invalidPublicKey); keys of the wrong size are std::invalid_argument.
HpkeEncapsulation hpkeEncap(ByteView recipientPublicKey, ByteView ephemeralPrivateKey);
SecretBytes hpkeDecap(ByteView enc, ByteView recipientPrivateKey);

// The AEAD context of base mode (RFC 9180 section 5.1), without an exporter secret.
class HpkeContext {
 public:
  HpkeContext(SecretBytes key, SecretBytes baseNonce);

  const SecretBytes &key() const noexcept { return key_; }
  const SecretBytes &baseNonce() const noexcept { return baseNonce_; }
  std::uint64_t sequence() const noexcept { return sequence_; }

  // Each call uses and advances the sequence number (section 5.2). A failed open does not advance.
  QByteArray seal(ByteView aad, ByteView plaintext);
  SecretBytes open(ByteView aad, ByteView ciphertext);

 private:
  SecretBytes nonceForSequence() const;
  SecretBytes key_;
  SecretBytes baseNonce_;
  std::uint64_t sequence_ = 0;
};

HpkeContext hpkeKeyScheduleBase(ByteView sharedSecret, ByteView info);

struct HpkeSealed {
  QByteArray enc;
  QByteArray ciphertext;  // ciphertext || 16-byte tag
};
// Single-shot base-mode seal and open (section 6.1).
HpkeSealed hpkeSealBase(ByteView recipientPublicKey, ByteView ephemeralPrivateKey, ByteView info, ByteView aad,
                        ByteView plaintext);
SecretBytes hpkeOpenBase(ByteView recipientPrivateKey, ByteView enc, ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace qf
