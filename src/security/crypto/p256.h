#pragma once
// ECDSA over P-256 with SHA-256 through Botan. Signatures are raw 64-byte r||s. Signing uses the
// deterministic nonces of RFC 6979 and always returns low S (s <= n/2); verification refuses high S,
// so each message and key have exactly one accepted signature. Public keys travel as the one
// canonical 91-byte SubjectPublicKeyInfo form (named curve prime256v1, uncompressed point).
// Keys are immutable and may be shared between threads.
#include "security/crypto/byte_view.h"

#include <memory>
#include <optional>

namespace Botan {
class ECDSA_PrivateKey;
class ECDSA_PublicKey;
}  // namespace Botan

namespace qf {

inline constexpr std::size_t kP256ScalarBytes = 32;
inline constexpr std::size_t kP256PointBytes = 65;
inline constexpr std::size_t kP256SpkiBytes = 91;
inline constexpr std::size_t kP256SpkiPrefixBytes = 27;  // ends with the point's 0x04 marker
inline constexpr std::size_t kP256SignatureBytes = 64;

// 30 59 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07 03 42 00 04
ByteView p256SpkiPrefix() noexcept;

// True for exactly 64 bytes with 1 <= r < n and 1 <= s <= floor(n/2).
bool isLowSP256Signature(ByteView signature) noexcept;
// Replaces s by n - s when s > n/2. std::invalid_argument unless 64 bytes with r, s in 1..n-1.
QByteArray toLowSP256Signature(ByteView signature);
// True for 32 bytes whose big-endian value d satisfies 1 <= d < n.
bool isValidP256Scalar(ByteView scalar) noexcept;

class P256PublicKey {
 public:
  // The canonical 91-byte form only: the fixed prefix (compared in constant time), a point on the
  // curve that is not at infinity, coordinates below p. Anything else gives nullopt.
  static std::optional<P256PublicKey> fromSpki(ByteView spki) noexcept;
  // 04 || X || Y.
  static std::optional<P256PublicKey> fromUncompressedPoint(ByteView point) noexcept;

  QByteArray spki() const;
  QByteArray uncompressedPoint() const;
  // ECDSA-SHA256 over the message; false for a high-S or malformed signature. Never throws.
  bool verify(ByteView message, ByteView signature) const noexcept;

 private:
  explicit P256PublicKey(std::shared_ptr<const Botan::ECDSA_PublicKey> key);
  std::shared_ptr<const Botan::ECDSA_PublicKey> key_;
};

// True only when the key is canonical and the signature is a valid low-S signature of the message.
bool verifyP256Signature(ByteView spki, ByteView message, ByteView signature) noexcept;

class P256PrivateKey {
 public:
  // std::invalid_argument unless 32 bytes; CryptoError(invalidPrivateKey) unless 1 <= d < n.
  static P256PrivateKey fromScalar(ByteView scalar);
  // A fresh key from the operating system's secure generator.
  static P256PrivateKey generate();

  const P256PublicKey &publicKey() const noexcept { return publicKey_; }
  SecretBytes scalar() const;
  // RFC 6979 nonce, SHA-256, low S. Returns 64 bytes r||s.
  QByteArray sign(ByteView message) const;

 private:
  P256PrivateKey(std::shared_ptr<const Botan::ECDSA_PrivateKey> key, P256PublicKey publicKey);
  std::shared_ptr<const Botan::ECDSA_PrivateKey> key_;
  P256PublicKey publicKey_;
};

}  // namespace qf
