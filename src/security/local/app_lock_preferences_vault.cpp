#include "security/local/app_lock_preferences_vault.h"

#include "core/serial_operation_queue.h"
#include "security/local/local_security_state_error.h"
#include "security/store/secret_vault_support.h"

#include <exception>

namespace qf {
namespace {

constexpr std::string_view kEnabledValue = "enabled";
// Never equal to a stored value, so a failing read-back never confirms a mutation.
constexpr std::string_view kSecureReadFailedMarker = "__quillfence_secure_read_failed__";

bool isEnabledValue(const std::optional<SecretBytes> &value) {
  return value && std::string_view(reinterpret_cast<const char *>(value->data()), value->size()) == kEnabledValue;
}

// One queue for the policy of every vault instance in the process.
SerialOperationQueue policyQueue() {
  static SerialOperationQueue queue;
  return queue;
}

}  // namespace

AppLockPreferencesVault::AppLockPreferencesVault(SecretStore &store, std::unique_ptr<AppLockPolicyLatch> latch)
    : store_(store), latch_(std::move(latch)) {}

QCoro::Task<bool> AppLockPreferencesVault::loadEnabled() {
  return policyQueue().run([this] { return readEnabled(); });
}

QCoro::Task<> AppLockPreferencesVault::setEnabled(bool enabled) {
  return policyQueue().run([this, enabled]() -> QCoro::Task<> {
    auto before = readEnabled();
    if (co_await std::move(before) == enabled) co_return;
    if (enabled) {
      auto latched = latch_->storeEnabled();
      co_await std::move(latched);
      auto written = writeSecureEnabled();
      co_await std::move(written);
    } else {
      auto deleted = deleteSecureEnabled();
      co_await std::move(deleted);
      auto cleared = latch_->clear();
      co_await std::move(cleared);
    }
    auto after = readEnabled();
    if (co_await std::move(after) != enabled) throw LocalSecurityStateError("The App Lock policy could not be verified.");
  });
}

QCoro::Task<bool> AppLockPreferencesVault::readEnabled() {
  auto loading = latch_->load();
  const AppLockPolicyLatchState latch = co_await std::move(loading);
  auto reading = store_.read(QString::fromLatin1(kAppLockEnabledKey));
  const std::optional<SecretBytes> stored = co_await std::move(reading);
  if (stored && !isEnabledValue(stored)) {
    throw LocalSecurityStateError("Stored App Lock policy is invalid; access remains blocked.");
  }
  if (latch == AppLockPolicyLatchState::enabled) co_return true;
  if (!stored) co_return false;
  // The keychain says enabled and the latch file is gone: put the latch back. Only a foreign or
  // unreadable latch file blocks; a latch that cannot be written leaves the policy enabled anyway.
  try {
    auto repairing = latch_->storeEnabled();
    co_await std::move(repairing);
  } catch (const AppLockPolicyLatchException &error) {
    if (error.failure() == AppLockPolicyLatchFailure::invalidState) throw;
  }
  co_return true;
}

QCoro::Task<> AppLockPreferencesVault::writeSecureEnabled() {
  const QString key = QString::fromLatin1(kAppLockEnabledKey);
  std::exception_ptr writeError;
  try {
    auto writing = store_.write(key, secretText(kEnabledValue));
    co_await std::move(writing);
  } catch (...) {
    writeError = std::current_exception();
  }
  if (writeError) {
    auto readBack = readSecureAfterAmbiguousMutation();
    if (isEnabledValue(co_await std::move(readBack))) co_return;
    std::rethrow_exception(writeError);
  }
  auto reading = store_.read(key);
  if (!isEnabledValue(co_await std::move(reading))) {
    throw LocalSecurityStateError("The App Lock secure policy could not be verified.");
  }
}

QCoro::Task<> AppLockPreferencesVault::deleteSecureEnabled() {
  const QString key = QString::fromLatin1(kAppLockEnabledKey);
  std::exception_ptr deleteError;
  try {
    auto deleting = store_.remove(key);
    co_await std::move(deleting);
  } catch (...) {
    deleteError = std::current_exception();
  }
  if (deleteError) {
    auto readBack = readSecureAfterAmbiguousMutation();
    if (!(co_await std::move(readBack)).has_value()) co_return;
    std::rethrow_exception(deleteError);
  }
  auto reading = store_.read(key);
  if ((co_await std::move(reading)).has_value()) {
    throw LocalSecurityStateError("The App Lock secure policy could not be cleared.");
  }
}

QCoro::Task<std::optional<SecretBytes>> AppLockPreferencesVault::readSecureAfterAmbiguousMutation() {
  try {
    auto reading = store_.read(QString::fromLatin1(kAppLockEnabledKey));
    co_return co_await std::move(reading);
  } catch (...) {
    co_return secretText(kSecureReadFailedMarker);
  }
}

}  // namespace qf
