/*
 * Keeps a clamped X25519 private key beside the public key computed from it, and serves key
 * agreement and comparison until the private bytes are erased. Pairs are built through fromSeed;
 * after that, destroyed_ decides whether requireLive lets a call reach the keys.
 */
#include "security/crypto/erasable_x25519_key_pair.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/x25519.h"

namespace qf {

ErasableX25519KeyPair::ErasableX25519KeyPair(SecretBytes privateKey, QByteArray publicKey)
    : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}

ErasableX25519KeyPair ErasableX25519KeyPair::fromSeed(ByteView seed) {
  if (seed.size() != kX25519KeyBytes) throw std::invalid_argument("seed: Must contain 32 bytes");
  SecretBytes privateKey = clampX25519PrivateKey(seed);
  QByteArray publicKey = x25519PublicKey(byteView(privateKey));
  return ErasableX25519KeyPair(std::move(privateKey), std::move(publicKey));
}

void ErasableX25519KeyPair::requireLive() const {
  if (destroyed_) throw X25519KeyPairDestroyed();
}

QByteArray ErasableX25519KeyPair::publicKey() const {
  requireLive();
  // The pointer-and-length constructor copies the bytes, so the result shares no buffer with
  // publicKey_.
  return QByteArray(publicKey_.constData(), publicKey_.size());
}

SecretBytes ErasableX25519KeyPair::sharedSecret(ByteView remotePublicKey) const {
  requireLive();
  if (remotePublicKey.size() != kX25519KeyBytes) throw std::invalid_argument("remotePublicKey: Must contain 32 bytes");
  // The top bit of the u-coordinate is masked inside X25519 (RFC 7748 decodeUCoordinate).
  return x25519(byteView(privateKey_), remotePublicKey);
}

bool ErasableX25519KeyPair::privateKeyEquals(ByteView bytes) const {
  requireLive();
  // The comparison is with the clamped key: a seed starting with 0xFF is stored starting with
  // 0xF8, so that seed itself does not match.
  return constantTimeBytesEqual(byteView(privateKey_), bytes);
}

void ErasableX25519KeyPair::destroy() noexcept {
  if (destroyed_) return;
  eraseBytes(MutableByteView(privateKey_.data(), privateKey_.size()));
  destroyed_ = true;
}

}  // namespace qf
