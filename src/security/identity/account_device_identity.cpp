/*
 * Turns a raw P-256 scalar into a signing identity. fromPrivateScalar checks the scalar, builds
 * the key and derives the encoded public key and its hash once, so the getters only copy. Copies
 * of an identity share one key object through key_. A CryptoError from the key module leaves as
 * AccountDeviceIdentityStateError, while a bad message length is std::invalid_argument.
 */
#include "security/identity/account_device_identity.h"

#include "security/crypto/crypto_error.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"

namespace qf {

namespace messages = account_device_identity_messages;

AccountDeviceIdentity::AccountDeviceIdentity(std::shared_ptr<const P256PrivateKey> key, QByteArray spki,
                                             QByteArray fingerprint)
    : key_(std::move(key)), publicKeySpki_(std::move(spki)), fingerprintSha256_(std::move(fingerprint)) {}

AccountDeviceIdentity AccountDeviceIdentity::fromPrivateScalar(ByteView scalar) {
  if (!isValidP256Scalar(scalar)) throw AccountDeviceIdentityStateError(messages::kInvalidRecord);
  std::shared_ptr<const P256PrivateKey> key;
  try {
    key = std::make_shared<const P256PrivateKey>(P256PrivateKey::fromScalar(scalar));
  } catch (const CryptoError &) {
    throw AccountDeviceIdentityStateError(messages::kInvalidRecord);
  }
  // Q = d*G is never infinity for 1 <= d < n, and fromScalar re-checks its canonical encoding.
  QByteArray spki = key->publicKey().spki();
  // DeviceIdentityRecordCodec::decode insists on this exact size, so an identity with any other
  // could be stored but never loaded again.
  if (spki.size() != static_cast<qsizetype>(kP256SpkiBytes))
    throw AccountDeviceIdentityStateError(messages::kInvalidRecord);
  // Hashed before the return below, which moves spki away.
  QByteArray fingerprint = sha256(spki);
  return AccountDeviceIdentity(std::move(key), std::move(spki), std::move(fingerprint));
}

SecretBytes AccountDeviceIdentity::privateScalar() const { return key_->scalar(); }

QByteArray AccountDeviceIdentity::sign(ByteView message) const {
  if (message.empty() || message.size() > kMaxSignedMessageBytes) throw std::invalid_argument(messages::kMessageLength);
  QByteArray signature;
  try {
    signature = key_->sign(message);
  } catch (const CryptoError &) {
    throw AccountDeviceIdentityStateError(messages::kSignatureFailed);
  }
  // The module normalises s; this is the last check before a signature leaves the device.
  if (!isLowSP256Signature(byteView(signature))) throw AccountDeviceIdentityStateError(messages::kSignatureFailed);
  return signature;
}

}  // namespace qf
