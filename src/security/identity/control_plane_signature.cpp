#include "security/identity/control_plane_signature.h"

#include "security/crypto/p256.h"

namespace qf {

bool isControlPlaneRawLowSP256Signature(ByteView signature) noexcept { return isLowSP256Signature(signature); }

bool verifyControlPlaneRawLowSP256Signature(ByteView message, ByteView publicKeySpki, ByteView signature) noexcept {
  if (!isLowSP256Signature(signature) || publicKeySpki.size() != kP256SpkiBytes) return false;
  // Bytes 26 to 90: the 04 marker and both coordinates; decoding checks the curve and re-encodes.
  const std::optional<P256PublicKey> key =
      P256PublicKey::fromUncompressedPoint(publicKeySpki.subspan(kP256SpkiPrefixBytes - 1));
  return key && key->verify(message, signature);
}

}  // namespace qf
