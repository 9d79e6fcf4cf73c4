#pragma once
// The durable attempt of a camera enrollment (this installation's own, or a remote camera's on the
// owner's device): the account bootstrap attempt record kept under
// "quillfence.camera.enrollment_attempt.v1" on that key's own lane, with the bootstrap vault's
// failures renamed into camera-enrollment failures. One attempt per device. UI thread only.
#include "security/account/account_bootstrap_attempt.h"
#include "security/camera/camera_trust_errors.h"
#include "security/store/key_redirecting_secret_store.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace qf {

class CameraEnrollmentAttemptException : public AccountTrustCodeException {
 public:
  explicit CameraEnrollmentAttemptException(std::string code)
      : AccountTrustCodeException("CameraEnrollmentAttemptException", std::move(code)) {}
};

namespace camera_trust_messages {
inline constexpr const char *kInvalidStoredEnrollmentAttempt =
    "Stored camera enrollment attempt is invalid; explicit camera recovery is required.";
}  // namespace camera_trust_messages

class CameraEnrollmentAttempt {
 public:
  explicit CameraEnrollmentAttempt(AccountBootstrapAttempt attempt) : attempt_(std::move(attempt)) {}
  const QString &idempotencyKey() const { return attempt_.idempotencyKey(); }
  QByteArray requestDigestSha256() const { return attempt_.requestDigestSha256(); }
  // Both raise the "lacks replay state" state error for a legacy attempt.
  QByteArray scopeDigestSha256() const { return attempt_.scopeDigestSha256(); }
  const std::string &requestPayload() const { return attempt_.requestPayload(); }
  const std::optional<std::string> &verifiedResultPayload() const { return attempt_.verifiedResultPayload(); }
  std::string printed() const {
    return "CameraEnrollmentAttempt(idempotencyKey: [REDACTED], requestDigestSha256: [REDACTED])";
  }

 private:
  AccountBootstrapAttempt attempt_;
};

class CameraEnrollmentAttemptVault {
 public:
  static constexpr const char *kStorageKey = "quillfence.camera.enrollment_attempt.v1";

  explicit CameraEnrollmentAttemptVault(SecretStore &store,
                                        AccountBootstrapAttemptVault::RandomSource randomSource = {});
  ~CameraEnrollmentAttemptVault();
  CameraEnrollmentAttemptVault(const CameraEnrollmentAttemptVault &) = delete;
  CameraEnrollmentAttemptVault &operator=(const CameraEnrollmentAttemptVault &) = delete;

  QCoro::Task<std::optional<CameraEnrollmentAttempt>> load();
  // A new attempt when none is stored; the stored one unchanged when its scope digest is the given one
  // (even if its request differs); another scope is "enrollment_scope_mismatch".
  QCoro::Task<CameraEnrollmentAttempt> loadOrCreate(QByteArray requestDigestSha256, std::string requestPayload,
                                                    QByteArray scopeDigestSha256);
  QCoro::Task<CameraEnrollmentAttempt> bindVerifiedResult(QString idempotencyKey, QByteArray requestDigestSha256,
                                                          std::string verifiedResultPayload);
  QCoro::Task<> complete(QString idempotencyKey);

 private:
  std::unique_ptr<KeyRedirectingSecretStore> redirect_;
  std::unique_ptr<AccountBootstrapAttemptVault> vault_;
};

}  // namespace qf
