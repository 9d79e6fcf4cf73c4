#pragma once
// The camera's own P-256 signing key: the account device identity type, kept under the camera's
// keychain record. Immutable; its printed form never shows key material.
#include "core/coded_exception.h"
#include "security/identity/account_device_identity.h"

#include <stdexcept>
#include <string>

namespace qf {

class CameraDeviceIdentityException : public CodedException<std::string> {
 public:
  // Codes: "secure_storage_unavailable", "invalid_device_fingerprint", "camera_identity_scope_conflict",
  // "camera_identity_delete_conflict". what() is "CameraDeviceIdentityException(<code>)".
  explicit CameraDeviceIdentityException(std::string code) : CodedException("CameraDeviceIdentityException", code) {}
};

class CameraDeviceIdentityStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline constexpr const char *kInvalidCameraDeviceIdentityMessage =
    "Stored camera device identity is invalid or unavailable; explicit camera re-enrollment is required.";

class CameraDeviceIdentity {
 public:
  explicit CameraDeviceIdentity(AccountDeviceIdentity identity) : identity_(std::move(identity)) {}

  QByteArray publicKeySpki() const { return identity_.publicKeySpki(); }
  QByteArray fingerprintSha256() const { return identity_.fingerprintSha256(); }
  QByteArray sign(ByteView message) const { return identity_.sign(message); }
  QByteArray sign(const QByteArray &message) const { return identity_.sign(message); }
  std::string toString() const {
    return "CameraDeviceIdentity(assurance: software_protected, role: camera, privateKey: [REDACTED], "
           "publicKeySpki: [REDACTED], fingerprintSha256: [REDACTED])";
  }

 private:
  AccountDeviceIdentity identity_;
};

}  // namespace qf
