/*
 * Converts an AccountDeviceIdentity to and from its stored JSON text. encode writes the scalar
 * with the public values derived from it; decode parses the text, derives the identity again from
 * the scalar and accepts only a record whose stored public values match. A record that fails a
 * check yields nullopt, which leaves the choice of error to the record types built on this codec.
 */
#include "security/identity/device_identity_record.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/strict_json.h"
#include "security/crypto/p256.h"
#include "security/store/secret_vault_support.h"

namespace qf {

std::optional<SecretBytes> DeviceIdentityRecordCodec::encode(const AccountDeviceIdentity &identity) const {
  const SecretBytes scalar = identity.privateScalar();
  const SecretBytes scalarText = canonicalBase64UrlSecret(byteView(scalar));
  Json record = Json::object();
  record["version"] = 1;
  record["privateScalar"] = std::string(scalarText.begin(), scalarText.end());
  record["publicKeySpki"] = canonicalBase64Url(identity.publicKeySpki()).toStdString();
  record["fingerprintSha256"] = canonicalBase64Url(identity.fingerprintSha256()).toStdString();
  std::optional<SecretBytes> encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
  // Must follow the encoding, which still needs the field, and runs even when that produced
  // nothing.
  eraseJsonTextField(record, "privateScalar");
  return encoded;
}

std::optional<AccountDeviceIdentity> DeviceIdentityRecordCodec::decode(const SecretBytes &text) {
  // A cache hit needs the whole text to match, so a changed record goes through the full decoding
  // again.
  if (cachedIdentity_ && constantTimeBytesEqual(byteView(text), byteView(cachedText_))) return cachedIdentity_;
  const std::optional<Json> record = decodeExactVaultRecord(text, kMaxRecordBytes, kKeys, 1);
  if (!record) return std::nullopt;
  const std::optional<SecretBytes> scalar = vaultSecretField(*record, "privateScalar", kP256ScalarBytes);
  const std::optional<QByteArray> spki = vaultBinaryField(*record, "publicKeySpki", kP256SpkiBytes);
  const std::optional<QByteArray> fingerprint = vaultBinaryField(*record, "fingerprintSha256", 32);
  if (!scalar || !spki || !fingerprint) return std::nullopt;
  // Checked first because fromPrivateScalar throws on a scalar out of range, where decode has to
  // return nullopt.
  if (!isValidP256Scalar(byteView(*scalar))) return std::nullopt;
  // The stored key must itself be canonical before it is compared with the derived one.
  if (!P256PublicKey::fromSpki(byteView(*spki))) return std::nullopt;
  AccountDeviceIdentity identity = AccountDeviceIdentity::fromPrivateScalar(byteView(*scalar));
  const bool keyMatches = constantTimeBytesEqual(identity.publicKeySpki(), *spki);
  const bool fingerprintMatches = constantTimeBytesEqual(identity.fingerprintSha256(), *fingerprint);
  if (!keyMatches || !fingerprintMatches) return std::nullopt;
  // Cached only after the checks above have passed; a rejected text leaves the previous entry in
  // place.
  cachedText_ = text;
  cachedIdentity_ = identity;
  return identity;
}

}  // namespace qf
