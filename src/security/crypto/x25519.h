#pragma once
// X25519 (RFC 7748) over Botan's constant-time implementation. Private keys are 32 bytes and are
// clamped as decodeScalar25519 prescribes; the top bit of a peer's u-coordinate is ignored.
#include "security/crypto/byte_view.h"

namespace qf {

inline constexpr std::size_t kX25519KeyBytes = 32;

// Sizes other than 32 bytes are std::invalid_argument.
SecretBytes clampX25519PrivateKey(ByteView privateKey);
QByteArray x25519PublicKey(ByteView privateKey);
// Throws CryptoError(invalidPublicKey) when the result is all zero (a low-order peer point,
// RFC 7748 section 6.1).
SecretBytes x25519(ByteView privateKey, ByteView peerPublicKey);

}  // namespace qf
