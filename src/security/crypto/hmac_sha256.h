#pragma once
// HMAC-SHA-256 (RFC 2104) through Botan. Keys of any length are accepted, as the RFC allows.
// HmacSha256 is not thread-safe; it is ready for the next message after finish().
#include "security/crypto/sha256.h"

#include <memory>

namespace Botan {
class MessageAuthenticationCode;
}

namespace qf {

QByteArray hmacSha256(ByteView key, ByteView data);
// For MACs that are themselves key material.
SecretBytes hmacSha256Secret(ByteView key, ByteView data);
// Constant-time check of a received MAC.
bool verifyHmacSha256(ByteView key, ByteView data, ByteView mac);

class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256 &&) noexcept;
  HmacSha256 &operator=(HmacSha256 &&) noexcept;
  HmacSha256(const HmacSha256 &) = delete;
  HmacSha256 &operator=(const HmacSha256 &) = delete;

  void update(ByteView data);
  void finishInto(std::span<std::uint8_t, kSha256Bytes> out);
  SecretBytes finishSecret();
  QByteArray finish();

 private:
  std::unique_ptr<Botan::MessageAuthenticationCode> mac_;
};

}  // namespace qf
