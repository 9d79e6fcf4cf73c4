#pragma once
// The raw low-S P-256 signature checks that device transcripts share: 64 bytes r||s, each 32 bytes
// big-endian, with 1 <= r < n and 1 <= s <= floor(n/2). Verification returns a boolean and never
// throws. It reads only the point part (bytes 26 to 90) of the 91-byte key: callers pass keys already
// accepted in canonical form.
#include "security/crypto/byte_view.h"

namespace qf {

bool isControlPlaneRawLowSP256Signature(ByteView signature) noexcept;
inline bool isControlPlaneRawLowSP256Signature(const QByteArray &signature) noexcept {
  return isControlPlaneRawLowSP256Signature(byteView(signature));
}

bool verifyControlPlaneRawLowSP256Signature(ByteView message, ByteView publicKeySpki, ByteView signature) noexcept;
inline bool verifyControlPlaneRawLowSP256Signature(const QByteArray &message, const QByteArray &publicKeySpki,
                                                   const QByteArray &signature) noexcept {
  return verifyControlPlaneRawLowSP256Signature(byteView(message), byteView(publicKeySpki), byteView(signature));
}

}  // namespace qf
