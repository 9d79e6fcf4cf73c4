/*
 * Stores the review bootstrap attempt through the general attempt vault and adds checks on what
 * goes in and what comes out. An attempt runs through loadOrCreate, then bindVerifiedResult, then
 * complete, and the calls that return an attempt pass it through validated first. The enrollment
 * payload functions give the result its text form, and that same reading decides whether a result
 * may be stored.
 */
#include "network/controlplane/account_review_bootstrap_attempt_vault.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "network/controlplane/bootstrap_wire.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"

namespace qf {

std::string accountEnrollmentPayload(const AccountEnrollment &enrollment) {
  return writeCanonicalJson(Json{{"accountId", enrollment.accountId().toStdString()},
                                 {"deviceKeyId", enrollment.deviceKeyId().toStdString()},
                                 {"spaceId", enrollment.spaceId().toStdString()}});
}

std::optional<AccountEnrollment> accountEnrollmentFromPayload(const std::string &payload) {
  const auto decoded = parseStrictJson(payload);
  // Writing the parsed value again must give the same text, so a payload with an added space is
  // refused although it parses.
  if (!decoded || writeCanonicalJson(*decoded) != payload) return std::nullopt;
  struct Unreadable {};
  try {
    requireExactKeys(*decoded, {"accountId", "deviceKeyId", "spaceId"}, Unreadable{});
    const QString accountId = requireField<QString>(*decoded, "accountId", Unreadable{});
    const QString deviceKeyId = requireField<QString>(*decoded, "deviceKeyId", Unreadable{});
    const QString spaceId = requireField<QString>(*decoded, "spaceId", Unreadable{});
    return AccountEnrollment(accountId, deviceKeyId, spaceId);
  } catch (const Unreadable &) {
    return std::nullopt;
  } catch (const AccountEnrollmentException &) {
    return std::nullopt;
  }
}

namespace {

const AccountBootstrapAttempt &validated(const AccountBootstrapAttempt &attempt) {
  const std::string &payload = attempt.requestPayload();  // the legacy state error when absent
  const auto intent = ControlPlaneReviewAccessIntent::fromCanonicalPayload(payload);
  // The digest is taken over the stored bytes themselves. It matches because loadOrCreate passes
  // the digest of the same canonical payload as scope, so a record whose payload and scope drifted
  // apart is refused.
  const QByteArray digest = sha256(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())));
  if (!constantTimeBytesEqual(attempt.scopeDigestSha256(), digest)) {
    throw ControlPlaneProtocolException("invalid_review_access_intent");
  }
  if (attempt.verifiedResultPayload() && !accountEnrollmentFromPayload(*attempt.verifiedResultPayload())) {
    throw ControlPlaneProtocolException("invalid_review_access_result");
  }
  return attempt;
}

}  // namespace

AccountReviewBootstrapAttemptVault::AccountReviewBootstrapAttemptVault(
    SecretStore &platformStore, AccountBootstrapAttemptVault::RandomSource randomSource)
    : store_(std::make_unique<KeyRedirectingSecretStore>(platformStore, QString::fromLatin1(kStorageKey))) {
  AccountBootstrapAttemptVault::Options options;
  options.storageSerializationKey = QString::fromLatin1(kStorageKey);
  // The owner is the platform store and not store_: each instance makes its own store_, so two
  // instances over one platform store would otherwise name different owners.
  options.storageSerializationOwner = &platformStore;
  options.randomSource = std::move(randomSource);
  vault_ = std::make_unique<AccountBootstrapAttemptVault>(*store_, std::move(options));
}

AccountReviewBootstrapAttemptVault::~AccountReviewBootstrapAttemptVault() = default;

QCoro::Task<std::optional<AccountBootstrapAttempt>> AccountReviewBootstrapAttemptVault::load() {
  auto attempt = co_await vault_->load();
  if (attempt) validated(*attempt);
  co_return attempt;
}

QCoro::Task<AccountBootstrapAttempt> AccountReviewBootstrapAttemptVault::loadOrCreate(
    ControlPlaneReviewAccessIntent intent) {
  // Runs first so that an existing record which fails validation throws before anything can be
  // created.
  co_await load();
  const QByteArray digest = intent.digestSha256();
  auto attempt = co_await vault_->loadOrCreate(digest, intent.canonicalPayload(), digest);
  validated(attempt);
  co_return attempt;
}

QCoro::Task<AccountBootstrapAttempt> AccountReviewBootstrapAttemptVault::bindVerifiedResult(
    QString idempotencyKey, QByteArray requestDigestSha256, std::string resultPayload) {
  // Checked before the bind, so an unreadable result is refused without being stored.
  if (!accountEnrollmentFromPayload(resultPayload)) throw ControlPlaneProtocolException("invalid_review_access_result");
  auto attempt = co_await vault_->bindVerifiedResult(idempotencyKey, requestDigestSha256, resultPayload);
  validated(attempt);
  co_return attempt;
}

QCoro::Task<> AccountReviewBootstrapAttemptVault::complete(QString idempotencyKey) {
  const auto stored = co_await vault_->load();
  // With no record this check is passed over, and the wrapped vault decides what completing an
  // absent attempt means.
  if (stored && !stored->verifiedResultPayload())
    throw AccountBootstrapAttemptException("review_result_requires_commit");
  co_await vault_->complete(idempotencyKey);
}

}  // namespace qf
