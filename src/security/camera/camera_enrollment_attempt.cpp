/*
 * Runs the account bootstrap attempt vault over the caller's store with the record redirected to
 * the camera key. The vault's methods share one path: the inner vault's task goes through
 * cameraAttemptStep(), which awaits it and translates its exceptions, and an attempt that comes
 * back is wrapped as a CameraEnrollmentAttempt. The rules for matching, binding and completing
 * attempts stay in the inner vault. redirect_ must exist for as long as vault_, which works
 * through it.
 */
#include "security/camera/camera_enrollment_attempt.h"

#include <array>
#include <string_view>
#include <utility>

namespace qf {
namespace {

// The bootstrap vault's own words become the camera enrollment's; a bootstrap code without a camera
// name is a fault of this adapter, never something to pass on quietly.
[[noreturn]] void rethrowAsCameraAttemptFailure(const AccountBootstrapAttemptException &error) {
  // Codes are matched whole, so "bootstrap_scope_mismatch" leaves as "enrollment_scope_mismatch".
  // A new bootstrap code needs its own row here, or it ends as a state error below.
  static constexpr std::array<std::pair<std::string_view, const char *>, 6> kRenamed{{
      {"bootstrap_request_mismatch", "enrollment_request_mismatch"},
      {"bootstrap_scope_mismatch", "enrollment_scope_mismatch"},
      {"bootstrap_attempt_write_conflict", "enrollment_attempt_write_conflict"},
      {"bootstrap_result_mismatch", "enrollment_result_mismatch"},
      {"bootstrap_attempt_delete_conflict", "enrollment_attempt_delete_conflict"},
      {"bootstrap_result_requires_commit", "enrollment_result_requires_commit"},
  }};
  for (const auto &[from, to] : kRenamed) {
    if (error.code() == from) throw CameraEnrollmentAttemptException(to);
  }
  if (error.code().starts_with("bootstrap_")) {
    throw CameraTrustStateError("Unmapped camera enrollment attempt failure: " + error.code());
  }
  // Codes without the bootstrap prefix keep their text and change only their exception type.
  throw CameraEnrollmentAttemptException(error.code());
}

// Takes the task by value so that this coroutine's frame owns it while suspended. A task's
// exception surfaces where it is awaited, so the co_await has to stand inside the try.
template <typename T>
QCoro::Task<T> cameraAttemptStep(QCoro::Task<T> step) {
  try {
    // Awaiting a void task yields nothing to store, so it needs a branch of its own.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
    } else {
      T value = co_await std::move(step);
      co_return value;
    }
  } catch (const AccountBootstrapAttemptException &error) {
    rethrowAsCameraAttemptFailure(error);
  } catch (const AccountTrustStateError &error) {
    // The legacy record's missing replay state keeps its own message; any other is an unreadable record.
    if (std::string_view(error.what()) == account_trust_messages::kAttemptLacksReplayState) throw;
    throw CameraTrustStateError(camera_trust_messages::kInvalidStoredEnrollmentAttempt);
  }
}

}  // namespace

// redirect_ is built first because vault_ is given a reference to it; as the earlier member it is
// also destroyed last.
CameraEnrollmentAttemptVault::CameraEnrollmentAttemptVault(SecretStore &store,
                                                           AccountBootstrapAttemptVault::RandomSource randomSource)
    : redirect_(std::make_unique<KeyRedirectingSecretStore>(store, QString::fromLatin1(kStorageKey))) {
  AccountBootstrapAttemptVault::Options options;
  // Serialization is tied to the caller's store and the camera key, not to redirect_, which
  // belongs to this one vault.
  options.storageSerializationKey = QString::fromLatin1(kStorageKey);
  options.storageSerializationOwner = &store;
  options.randomSource = std::move(randomSource);
  vault_ = std::make_unique<AccountBootstrapAttemptVault>(*redirect_, std::move(options));
}

CameraEnrollmentAttemptVault::~CameraEnrollmentAttemptVault() = default;

QCoro::Task<std::optional<CameraEnrollmentAttempt>> CameraEnrollmentAttemptVault::load() {
  auto loading = cameraAttemptStep(vault_->load());
  auto stored = co_await std::move(loading);
  // Nothing stored is an empty result, not a failure.
  if (!stored) co_return std::nullopt;
  co_return CameraEnrollmentAttempt(std::move(*stored));
}

QCoro::Task<CameraEnrollmentAttempt> CameraEnrollmentAttemptVault::loadOrCreate(QByteArray requestDigestSha256,
                                                                                std::string requestPayload,
                                                                                QByteArray scopeDigestSha256) {
  auto loading = cameraAttemptStep(
      vault_->loadOrCreate(std::move(requestDigestSha256), std::move(requestPayload), std::move(scopeDigestSha256)));
  AccountBootstrapAttempt attempt = co_await std::move(loading);
  co_return CameraEnrollmentAttempt(std::move(attempt));
}

QCoro::Task<CameraEnrollmentAttempt> CameraEnrollmentAttemptVault::bindVerifiedResult(
    QString idempotencyKey, QByteArray requestDigestSha256, std::string verifiedResultPayload) {
  auto binding = cameraAttemptStep(vault_->bindVerifiedResult(std::move(idempotencyKey), std::move(requestDigestSha256),
                                                              std::move(verifiedResultPayload)));
  AccountBootstrapAttempt attempt = co_await std::move(binding);
  co_return CameraEnrollmentAttempt(std::move(attempt));
}

QCoro::Task<> CameraEnrollmentAttemptVault::complete(QString idempotencyKey) {
  auto completing = cameraAttemptStep(vault_->complete(std::move(idempotencyKey)));
  co_await std::move(completing);
}

}  // namespace qf
