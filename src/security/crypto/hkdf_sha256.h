#pragma once
// HKDF with SHA-256 (RFC 5869): Extract is HMAC-SHA-256 keyed with the salt (an empty salt stands
// for 32 zero bytes), Expand runs through Botan. Outputs are secrets.
#include "security/crypto/byte_view.h"

namespace qf {

inline constexpr std::size_t kHkdfSha256MaxOutputBytes = 255 * 32;

SecretBytes hkdfSha256Extract(ByteView salt, ByteView ikm);
// length 0..8160, else std::invalid_argument.
SecretBytes hkdfSha256Expand(ByteView prk, ByteView info, std::size_t length);
SecretBytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace qf
