#pragma once
// The installation's P-256 account device key: signs device transcripts with deterministic (RFC 6979),
// low-S ECDSA over SHA-256. Immutable, copyable and safe to share between threads. The public key is
// the canonical 91-byte SubjectPublicKeyInfo; its fingerprint is the SHA-256 of those 91 bytes.
// Identities come from AccountDeviceIdentityRepository.
#include "security/crypto/byte_view.h"

#include <QString>

#include <memory>
#include <stdexcept>

namespace qf {

class P256PrivateKey;

// The repository's and the identity's state errors, each with its fixed message.
class AccountDeviceIdentityStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace account_device_identity_messages {
inline constexpr const char *kStorageUnavailable = "Account device secure storage is unavailable.";
inline constexpr const char *kInvalidRecord =
    "Stored account device identity is invalid; account re-enrollment is required.";
inline constexpr const char *kWriteConflict = "Account device identity write conflict.";
inline constexpr const char *kRecordTooLarge = "The account device identity could not be stored.";
inline constexpr const char *kInvalidEntropy = "The secure entropy source returned invalid bytes.";
inline constexpr const char *kNoValidScalar = "The secure entropy source could not create a P-256 key.";
inline constexpr const char *kSignatureFailed = "The account device signature could not be created.";
inline constexpr const char *kMessageLength = "The signed message must contain 1 to 1048576 bytes.";
}  // namespace account_device_identity_messages

class AccountDeviceIdentity {
 public:
  static constexpr std::size_t kMaxSignedMessageBytes = 1048576;

  // Derives the identity of the scalar d (1 <= d < n, 32 bytes big-endian): the repository's
  // derivation, open for tests and tools; the product loads identities through the repository.
  // Throws AccountDeviceIdentityStateError(kInvalidRecord) for an unusable scalar.
  static AccountDeviceIdentity fromPrivateScalar(ByteView scalar);

  QByteArray publicKeySpki() const { return QByteArray(publicKeySpki_.constData(), publicKeySpki_.size()); }
  QByteArray fingerprintSha256() const { return QByteArray(fingerprintSha256_.constData(), fingerprintSha256_.size()); }
  static QString keyAssurance() { return QStringLiteral("software_protected"); }
  // The 32-byte big-endian scalar, for the repository's record and its read-back check.
  SecretBytes privateScalar() const;

  // 64 bytes r||s. A message of 0 or more than 1,048,576 bytes is std::invalid_argument.
  QByteArray sign(ByteView message) const;
  QByteArray sign(const QByteArray &message) const { return sign(byteView(message)); }

 private:
  AccountDeviceIdentity(std::shared_ptr<const P256PrivateKey> key, QByteArray spki, QByteArray fingerprint);

  std::shared_ptr<const P256PrivateKey> key_;
  QByteArray publicKeySpki_;
  QByteArray fingerprintSha256_;
};

}  // namespace qf
