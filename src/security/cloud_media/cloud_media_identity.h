#pragma once
// This installation's X25519 key pair for cloud media: viewers register its public key so that
// cameras seal event keys to it, and a camera seals its own journalled event keys to it. One
// in-memory copy, owned by whoever received it from CloudMediaIdentityVault; the private key is
// lent only through usePrivateKey, as a copy erased when the callback ends. destroy() erases the
// private key (idempotent); every use afterwards throws identityDestroyed. UI thread.
#include "core/coded_exception.h"
#include "core/secret_bytes.h"
#include "security/crypto/byte_view.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>

namespace qf {

inline constexpr char kCloudMediaAlgorithm[] = "quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1";

enum class CloudMediaIdentityFailure {
  recordCorrupt,
  secureStorageUnavailable,
  writeConflict,
  entropyUnavailable,
  cryptographicFailure,
  identityDestroyed,
  repairNotRequired,
};

const char *cloudMediaIdentityFailureName(CloudMediaIdentityFailure failure);

// Printed "CloudMediaIdentityException(<failure>; details: [REDACTED])".
class CloudMediaIdentityException : public CodedException<CloudMediaIdentityFailure, std::exception> {
 public:
  explicit CloudMediaIdentityException(CloudMediaIdentityFailure failure)
      : CodedException("CloudMediaIdentityException", failure, cloudMediaIdentityFailureName(failure),
                       PrintedDetails::redacted) {}
};

class CloudMediaIdentity {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  ~CloudMediaIdentity() { destroy(); }
  CloudMediaIdentity(const CloudMediaIdentity &) = delete;
  CloudMediaIdentity &operator=(const CloudMediaIdentity &) = delete;

  QByteArray publicKey() const;
  QByteArray publicKeyFingerprintSha256() const;
  // Lends a copy of the clamped private key and erases it afterwards, also when the callback fails.
  template <typename T>
  QCoro::Task<T> usePrivateKey(std::function<QCoro::Task<T>(ByteView privateKey)> callback) const {
    const SecretBytes lent = lendPrivateKey();
    co_return co_await callback(byteView(lent));
  }
  // A separate object with the same keys; a destroyed identity throws identityDestroyed.
  std::unique_ptr<CloudMediaIdentity> copy() const;
  void destroy() noexcept;
  bool isDestroyed() const { return destroyed_; }
  QString toString() const;

 private:
  friend class CloudMediaIdentityVault;
  friend struct CloudMediaIdentityRecord;
  // Copies both keys and computes the fingerprint.
  CloudMediaIdentity(ByteView privateKey, ByteView publicKey);
  SecretBytes lendPrivateKey() const;
  void requireLive() const;

  SecretBytes privateKey_;
  QByteArray publicKey_;
  QByteArray fingerprint_;
  bool destroyed_ = false;
};

}  // namespace qf
