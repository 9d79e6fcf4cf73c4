#pragma once
// An X25519 key pair whose private key can be zero-filled on demand. The private key is stored
// clamped; the public key survives destroy(). Every operation but destroy() on a destroyed pair
// throws X25519KeyPairDestroyed. Not thread-safe.
#include "security/crypto/byte_view.h"

#include <stdexcept>
#include <type_traits>

namespace qf {

class X25519KeyPairDestroyed : public std::logic_error {
 public:
  X25519KeyPairDestroyed() : std::logic_error("X25519 key pair has been destroyed") {}
};

class ErasableX25519KeyPair {
 public:
  // seed: exactly 32 bytes, else std::invalid_argument "seed: Must contain 32 bytes".
  static ErasableX25519KeyPair fromSeed(ByteView seed);

  ~ErasableX25519KeyPair() { destroy(); }
  ErasableX25519KeyPair(ErasableX25519KeyPair &&) noexcept = default;
  ErasableX25519KeyPair &operator=(ErasableX25519KeyPair &&) noexcept = default;
  ErasableX25519KeyPair(const ErasableX25519KeyPair &) = delete;
  ErasableX25519KeyPair &operator=(const ErasableX25519KeyPair &) = delete;

  QByteArray publicKey() const;
  // remotePublicKey: exactly 32 bytes, else std::invalid_argument "remotePublicKey: Must contain 32 bytes".
  // An all-zero result (a low-order point) throws CryptoError(invalidPublicKey).
  SecretBytes sharedSecret(ByteView remotePublicKey) const;
  // Runs callback(ByteView privateKey) on a copy that is zero-filled afterwards, also when it throws.
  template <typename Callback>
  auto usePrivateKey(Callback &&callback) const -> std::invoke_result_t<Callback, ByteView> {
    requireLive();
    const SecretBytes copy = privateKey_;  // SecretBytes zero-fills on release
    return std::forward<Callback>(callback)(byteView(copy));
  }
  bool privateKeyEquals(ByteView bytes) const;
  // Zero-fills the private key; a second call does nothing.
  void destroy() noexcept;
  bool isDestroyed() const noexcept { return destroyed_; }

 private:
  ErasableX25519KeyPair(SecretBytes privateKey, QByteArray publicKey);
  void requireLive() const;

  SecretBytes privateKey_;
  QByteArray publicKey_;
  bool destroyed_ = false;
};

}  // namespace qf
