#pragma once
// The one accepted form of a P-256 public key on the control plane: a 91-byte DER
// SubjectPublicKeyInfo (id-ecPublicKey, prime256v1, uncompressed point) whose point lies on the curve
// and is written canonically, and the immutable key input a device presents with its SHA-256
// fingerprint and label. Refusals throw ControlPlaneProtocolException.
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>

namespace qf {

class ControlPlanePublicKeyInput {
 public:
  // Checks, in this order: the label ("invalid_device_label"), the key ("invalid_public_key"), and that
  // the fingerprint is the SHA-256 of the key ("public_key_fingerprint_mismatch").
  ControlPlanePublicKeyInput(const QByteArray &fingerprintSha256, const QString &label,
                             const QByteArray &publicKeySpki);

  const QByteArray &publicKeySpki() const { return publicKeySpki_; }
  const QByteArray &fingerprintSha256() const { return fingerprintSha256_; }
  const QString &label() const { return label_; }
  static QString keyAssurance() { return QStringLiteral("software_protected"); }

  // {"publicKeySpki":…,"fingerprintSha256":…,"label":…} with canonical base64url bytes.
  Json toJson() const;

 private:
  QByteArray publicKeySpki_;
  QByteArray fingerprintSha256_;
  QString label_;
};

namespace detail {

// Throws "invalid_public_key" unless the bytes are the canonical SPKI of a P-256 point other than
// infinity.
void validateCanonicalP256Spki(const QByteArray &spki);

}  // namespace detail
}  // namespace qf
