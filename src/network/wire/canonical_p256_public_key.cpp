/*
 * Accepts a public key only together with its matching fingerprint and a valid label, and writes
 * the three as JSON. The constructor makes all the checks and throws at the first failure, so a
 * constructed object holds checked values.
 */
#include "network/wire/canonical_p256_public_key.h"

#include "core/constant_time_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"

namespace qf {
namespace detail {

void validateCanonicalP256Spki(const QByteArray &spki) {
  // The crypto module holds the one point decoder: fixed prefix in constant time, a point on the
  // curve other than infinity, coordinates below the field prime.
  if (!P256PublicKey::fromSpki(byteView(spki))) throw ControlPlaneProtocolException("invalid_public_key");
}

}  // namespace detail

ControlPlanePublicKeyInput::ControlPlanePublicKeyInput(const QByteArray &fingerprintSha256, const QString &label,
                                                       const QByteArray &publicKeySpki)
    : publicKeySpki_(publicKeySpki.constData(), publicKeySpki.size()),
      fingerprintSha256_(fingerprintSha256.constData(), fingerprintSha256.size()),
      label_(label) {
  // The checks run on the members, which own copies of the bytes, so what is judged is what is
  // kept, even if a caller's array wraps memory that changes later.
  validateControlPlaneDeviceLabel(label_);
  detail::validateCanonicalP256Spki(publicKeySpki_);
  // The length is compared first, so a fingerprint of the wrong size is refused without hashing
  // the key.
  if (fingerprintSha256_.size() != static_cast<qsizetype>(kSha256Bytes) ||
      !constantTimeBytesEqual(fingerprintSha256_, sha256(publicKeySpki_))) {
    throw ControlPlaneProtocolException("public_key_fingerprint_mismatch");
  }
}

Json ControlPlanePublicKeyInput::toJson() const {
  Json json = Json::object();
  // Without padding, the 91 key bytes become 122 characters and the 32 fingerprint bytes become
  // 43.
  json["publicKeySpki"] = canonicalBase64Url(publicKeySpki_).toStdString();
  json["fingerprintSha256"] = canonicalBase64Url(fingerprintSha256_).toStdString();
  json["label"] = label_.toStdString();
  return json;
}

}  // namespace qf
