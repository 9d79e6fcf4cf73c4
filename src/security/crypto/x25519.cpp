/*
 * Runs X25519 key agreement on raw byte views through Botan. Each entry point checks sizes first,
 * because Botan is handed bare pointers and cannot see how long the buffers are. Secrets come back
 * as SecretBytes, the public key as a plain QByteArray.
 */
#include "security/crypto/x25519.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/crypto_error.h"

#include <botan/curve25519.h>

#include <array>
#include <stdexcept>

namespace qf {
namespace {

void checkSize(ByteView key, const char *message) {
  if (key.size() != kX25519KeyBytes) throw std::invalid_argument(message);
}

}  // namespace

SecretBytes clampX25519PrivateKey(ByteView privateKey) {
  checkSize(privateKey, "X25519 private keys must be 32 bytes.");
  SecretBytes clamped(privateKey.begin(), privateKey.end());
  // The low three bits are cleared here, then bit 255 is cleared and bit 254 set: a first byte of
  // 0xFF becomes 0xF8, and a last byte of 0x80 becomes 0x00, then 0x40.
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  return clamped;
}

QByteArray x25519PublicKey(ByteView privateKey) {
  checkSize(privateKey, "X25519 private keys must be 32 bytes.");
  std::array<std::uint8_t, kX25519KeyBytes> publicKey{};
  // curve25519_basepoint clamps its own copy of the scalar.
  Botan::curve25519_basepoint(publicKey.data(), privateKey.data());
  return toByteArray(publicKey);
}

SecretBytes x25519(ByteView privateKey, ByteView peerPublicKey) {
  checkSize(privateKey, "X25519 private keys must be 32 bytes.");
  checkSize(peerPublicKey, "X25519 public keys must be 32 bytes.");
  SecretBytes shared(kX25519KeyBytes);
  Botan::curve25519_donna(shared.data(), privateKey.data(), peerPublicKey.data());
  static constexpr std::uint8_t kZero[kX25519KeyBytes] = {};
  if (constantTimeBytesEqual(byteView(shared), ByteView(kZero))) throw CryptoError(CryptoFailure::invalidPublicKey);
  return shared;
}

}  // namespace qf
