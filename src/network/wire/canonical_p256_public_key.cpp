#include "network/wire/canonical_p256_public_key.h"

#include "core/constant_time_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"

#include <botan/ec_group.h>
#include <botan/exceptn.h>
#include <botan/point_gfp.h>

#include <array>

namespace qf {
namespace {

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes, 0 unused bits, 04 …) }.
constexpr std::array<std::uint8_t, 27> kSpkiPrefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                      0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                      0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
constexpr std::size_t kPointOffset = 26;
constexpr std::size_t kPointBytes = 65;

[[noreturn]] void refuseKey() { throw ControlPlaneProtocolException("invalid_public_key"); }

}  // namespace

namespace detail {

void validateCanonicalP256Spki(const QByteArray &spki) {
  if (spki.size() != kP256SpkiBytes) refuseKey();
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(spki.constData());
  if (!constantTimeBytesEqual(std::span(bytes, kSpkiPrefix.size()), std::span(kSpkiPrefix))) refuseKey();
  const std::span<const std::uint8_t> encoded(bytes + kPointOffset, kPointBytes);
  try {
    static const Botan::EC_Group group("secp256r1");
    const Botan::PointGFp point = group.OS2ECP(encoded.data(), encoded.size());
    if (point.is_zero() || !point.on_the_curve()) refuseKey();
    // A coordinate at or above the field prime decodes to a reduced point: the re-encoding differs.
    const std::vector<std::uint8_t> canonical = point.encode(Botan::PointGFp::UNCOMPRESSED);
    if (!constantTimeBytesEqual(std::span(canonical), encoded)) refuseKey();
  } catch (const ControlPlaneProtocolException &) {
    throw;
  } catch (const Botan::Exception &) {
    refuseKey();
  }
}

}  // namespace detail

ControlPlanePublicKeyInput::ControlPlanePublicKeyInput(const QByteArray &fingerprintSha256, const QString &label,
                                                       const QByteArray &publicKeySpki)
    : publicKeySpki_(publicKeySpki.constData(), publicKeySpki.size()),
      fingerprintSha256_(fingerprintSha256.constData(), fingerprintSha256.size()),
      label_(label) {
  validateControlPlaneDeviceLabel(label_);
  detail::validateCanonicalP256Spki(publicKeySpki_);
  if (fingerprintSha256_.size() != static_cast<qsizetype>(kSha256Bytes) ||
      !constantTimeBytesEqual(fingerprintSha256_, sha256(publicKeySpki_))) {
    throw ControlPlaneProtocolException("public_key_fingerprint_mismatch");
  }
}

Json ControlPlanePublicKeyInput::toJson() const {
  Json json = Json::object();
  json["publicKeySpki"] = canonicalBase64Url(publicKeySpki_).toStdString();
  json["fingerprintSha256"] = canonicalBase64Url(fingerprintSha256_).toStdString();
  json["label"] = label_.toStdString();
  return json;
}

}  // namespace qf
