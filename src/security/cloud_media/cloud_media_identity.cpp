/*
 * Holds one key pair in memory and guards its use after destruction. The constructor copies both
 * keys and hashes the public one; the key getters, lendPrivateKey and copy then pass through
 * requireLive, which throws once destroy has run.
 */
#include "security/cloud_media/cloud_media_identity.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/sha256.h"

namespace qf {

const char *cloudMediaIdentityFailureName(CloudMediaIdentityFailure failure) {
  switch (failure) {
    case CloudMediaIdentityFailure::recordCorrupt: return "recordCorrupt";
    case CloudMediaIdentityFailure::secureStorageUnavailable: return "secureStorageUnavailable";
    case CloudMediaIdentityFailure::writeConflict: return "writeConflict";
    case CloudMediaIdentityFailure::entropyUnavailable: return "entropyUnavailable";
    case CloudMediaIdentityFailure::cryptographicFailure: return "cryptographicFailure";
    case CloudMediaIdentityFailure::identityDestroyed: return "identityDestroyed";
    case CloudMediaIdentityFailure::repairNotRequired: return "repairNotRequired";
  }
  return "cryptographicFailure";
}

CloudMediaIdentity::CloudMediaIdentity(ByteView privateKey, ByteView publicKey)
    : privateKey_(toSecretBytes(privateKey)), publicKey_(toByteArray(publicKey)), fingerprint_(sha256(publicKey)) {}

void CloudMediaIdentity::requireLive() const {
  if (destroyed_) throw CloudMediaIdentityException(CloudMediaIdentityFailure::identityDestroyed);
}

// Builds the result from pointer and size to get a separate buffer, where returning the member
// would share Qt's implicitly shared data.
QByteArray CloudMediaIdentity::publicKey() const {
  requireLive();
  return QByteArray(publicKey_.constData(), publicKey_.size());
}

QByteArray CloudMediaIdentity::publicKeyFingerprintSha256() const {
  requireLive();
  return QByteArray(fingerprint_.constData(), fingerprint_.size());
}

SecretBytes CloudMediaIdentity::lendPrivateKey() const {
  requireLive();
  return privateKey_;
}

std::unique_ptr<CloudMediaIdentity> CloudMediaIdentity::copy() const {
  requireLive();
  return std::unique_ptr<CloudMediaIdentity>(new CloudMediaIdentity(byteView(privateKey_), byteView(publicKey_)));
}

// Erases the private key alone; the public key and fingerprint stay in memory but their getters
// throw. The destructor calls this too, so a second call must do nothing.
void CloudMediaIdentity::destroy() noexcept {
  if (destroyed_) return;
  eraseBytes(std::span<std::uint8_t>(privateKey_));
  destroyed_ = true;
}

// Works on a destroyed identity as well, since it reads no member. The algorithm text repeats
// kCloudMediaAlgorithm and must change with it.
QString CloudMediaIdentity::toString() const {
  return QStringLiteral(
      "CloudMediaIdentity(algorithm: quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1, privateKey: [REDACTED], "
      "publicKey: [REDACTED], fingerprintSha256: [REDACTED], assurance: software_protected)");
}

}  // namespace qf
