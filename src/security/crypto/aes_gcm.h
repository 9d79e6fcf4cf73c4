#pragma once
// AES-GCM (128- or 256-bit key, 12-byte nonce, 16-byte tag) through OpenSSL's EVP. An AesGcm holds
// its key schedule for any number of seals and opens; it is not thread-safe (one thread at a time).
// Sealed bytes are the ciphertext followed by the tag. A failed open wipes the partial plaintext
// before it throws CryptoError(authenticationFailed). Input and output may be the same buffer.
#include "security/crypto/byte_view.h"

#include <memory>

namespace qf {

class AesGcm {
 public:
  static constexpr std::size_t kNonceBytes = 12;
  static constexpr std::size_t kTagBytes = 16;

  // key: 16 or 32 bytes, else std::invalid_argument. The key is not kept outside OpenSSL's context.
  explicit AesGcm(ByteView key);
  explicit AesGcm(const SecretBytes &key) : AesGcm(byteView(key)) {}
  ~AesGcm();
  AesGcm(AesGcm &&) noexcept;
  AesGcm &operator=(AesGcm &&) noexcept;
  AesGcm(const AesGcm &) = delete;
  AesGcm &operator=(const AesGcm &) = delete;

  std::size_t keyBytes() const noexcept { return keyBytes_; }

  // out.size() must be plaintext.size() + kTagBytes; nonce exactly kNonceBytes. out may start where
  // plaintext starts (sealed in place, the tag after it); no other overlap is allowed.
  void seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out);
  QByteArray seal(ByteView nonce, ByteView aad, ByteView plaintext);

  // sealed.size() must be at least kTagBytes; out.size() must be sealed.size() - kTagBytes. out may
  // start where sealed starts (opened in place); no other overlap is allowed.
  void open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out);
  QByteArray open(ByteView nonce, ByteView aad, ByteView sealed);
  SecretBytes openSecret(ByteView nonce, ByteView aad, ByteView sealed);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t keyBytes_ = 0;
};

}  // namespace qf
