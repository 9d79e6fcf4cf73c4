/*
 * Computes and checks HMAC-SHA-256 tags over a Botan MAC object, piecewise through HmacSha256 or
 * in one call through functions that build a temporary one. The key is set at construction, update
 * feeds data, and both finish variants write their tag through finishInto.
 */
#include "security/crypto/hmac_sha256.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/crypto_error.h"

#include <botan/exceptn.h>
#include <botan/mac.h>

#include <stdexcept>

namespace qf {

HmacSha256::HmacSha256(ByteView key) {
  try {
    mac_ = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    mac_->set_key(key.data(), key.size());
  } catch (const Botan::Exception &) {
    throw CryptoError(CryptoFailure::backendFailure);
  }
}

// Defaulted here because unique_ptr needs the complete Botan type, which the header only
// forward-declares.
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256 &&) noexcept = default;
HmacSha256 &HmacSha256::operator=(HmacSha256 &&) noexcept = default;

void HmacSha256::update(ByteView data) {
  // A move leaves mac_ null; this turns a null dereference into an exception.
  if (!mac_) throw std::logic_error("HmacSha256 has been moved from.");
  mac_->update(data.data(), data.size());
}

void HmacSha256::finishInto(std::span<std::uint8_t, kSha256Bytes> out) {
  if (!mac_) throw std::logic_error("HmacSha256 has been moved from.");
  // Botan's final resets the message state but keeps the key, so the next update starts a new
  // message.
  mac_->final(out.data());
}

SecretBytes HmacSha256::finishSecret() {
  SecretBytes out(kSha256Bytes);
  finishInto(std::span<std::uint8_t, kSha256Bytes>(out.data(), kSha256Bytes));
  return out;
}

QByteArray HmacSha256::finish() {
  Sha256Digest out{};
  finishInto(out);
  return toByteArray(out);
}

QByteArray hmacSha256(ByteView key, ByteView data) {
  HmacSha256 mac(key);
  mac.update(data);
  return mac.finish();
}

SecretBytes hmacSha256Secret(ByteView key, ByteView data) {
  HmacSha256 mac(key);
  mac.update(data);
  return mac.finishSecret();
}

bool verifyHmacSha256(ByteView key, ByteView data, ByteView mac) {
  const SecretBytes expected = hmacSha256Secret(key, data);
  return constantTimeBytesEqual(byteView(expected), mac);
}

}  // namespace qf
