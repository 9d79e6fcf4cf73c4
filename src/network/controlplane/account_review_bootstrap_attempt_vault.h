#pragma once
// The durable attempt of review-account bootstrap: the bootstrap attempt record under its own key
// "quillfence.account.review_bootstrap_attempt.v1" on its own lane of the platform store. Every
// attempt it returns holds a parseable review-access intent whose digest is the stored scope digest,
// and a verified result, when present, that reads as an exact enrollment payload. UI thread only.
#include "network/controlplane/bootstrap_wire.h"
#include "security/account/account_bootstrap_attempt.h"
#include "security/account/account_enrollment.h"
#include "security/store/key_redirecting_secret_store.h"
#include "security/store/secret_store.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qf {

class ControlPlaneReviewAccessIntent;

// The compact {"accountId","deviceKeyId","spaceId"} text of an enrollment, and its exact reading.
std::string accountEnrollmentPayload(const AccountEnrollment &enrollment);
// Nothing unless the text is exactly such a payload of a valid enrollment.
std::optional<AccountEnrollment> accountEnrollmentFromPayload(const std::string &payload);

class AccountReviewBootstrapAttemptVault {
 public:
  static constexpr const char *kStorageKey = "quillfence.account.review_bootstrap_attempt.v1";

  explicit AccountReviewBootstrapAttemptVault(SecretStore &platformStore,
                                              AccountBootstrapAttemptVault::RandomSource randomSource = {});
  ~AccountReviewBootstrapAttemptVault();

  QCoro::Task<std::optional<AccountBootstrapAttempt>> load();
  QCoro::Task<AccountBootstrapAttempt> loadOrCreate(ControlPlaneReviewAccessIntent intent);
  QCoro::Task<AccountBootstrapAttempt> bindVerifiedResult(QString idempotencyKey, QByteArray requestDigestSha256,
                                                          std::string resultPayload);
  // Refuses an attempt without a verified result ("review_result_requires_commit").
  QCoro::Task<> complete(QString idempotencyKey);

 private:
  std::unique_ptr<KeyRedirectingSecretStore> store_;
  std::unique_ptr<AccountBootstrapAttemptVault> vault_;
};

}  // namespace qf
