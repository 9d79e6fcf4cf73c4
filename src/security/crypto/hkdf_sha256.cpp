#include "security/crypto/hkdf_sha256.h"

#include "security/crypto/crypto_error.h"
#include "security/crypto/hmac_sha256.h"

#include <botan/exceptn.h>
#include <botan/kdf.h>

#include <stdexcept>

namespace qf {

SecretBytes hkdfSha256Extract(ByteView salt, ByteView ikm) {
  // RFC 5869 section 2.2: a missing salt is HashLen zero bytes, which HMAC pads exactly as an
  // empty key, so both give the same PRK; spelling it out keeps the rule visible.
  static constexpr std::uint8_t kZeroSalt[kSha256Bytes] = {};
  return hmacSha256Secret(salt.empty() ? ByteView(kZeroSalt) : salt, ikm);
}

SecretBytes hkdfSha256Expand(ByteView prk, ByteView info, std::size_t length) {
  if (length > kHkdfSha256MaxOutputBytes) throw std::invalid_argument("HKDF-SHA256 output is limited to 8160 bytes.");
  if (length == 0) return {};
  try {
    const auto kdf = Botan::KDF::create_or_throw("HKDF-Expand(SHA-256)");
    // Botan's HKDF-Expand feeds label then salt into each block; the info goes in as the label.
    return kdf->derive_key(length, prk.data(), prk.size(), nullptr, 0, info.data(), info.size());
  } catch (const Botan::Exception &) {
    throw CryptoError(CryptoFailure::backendFailure);
  }
}

SecretBytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length > kHkdfSha256MaxOutputBytes) throw std::invalid_argument("HKDF-SHA256 output is limited to 8160 bytes.");
  const SecretBytes prk = hkdfSha256Extract(salt, ikm);
  return hkdfSha256Expand(byteView(prk), info, length);
}

}  // namespace qf
