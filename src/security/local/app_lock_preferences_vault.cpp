#include "security/local/app_lock_preferences_vault.h"

#include "security/local/local_security_state_error.h"
#include "security/store/exact_record_vault.h"

#include <exception>

namespace qf {
namespace {

constexpr std::string_view kEnabledValue = "enabled";

// The keychain half of the policy: "enabled", or absent when off. Keychain failures reach the
// caller unchanged.
struct AppLockEnabledRecord {
  using Record = std::string_view;
  static constexpr const char *kStorageKey = kAppLockEnabledKey;
  std::optional<SecretBytes> encode(std::string_view value) const { return secretText(value); }
  std::optional<std::string_view> decode(const SecretBytes &stored) const {
    if (std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()) != kEnabledValue)
      return std::nullopt;
    return kEnabledValue;
  }
  static LocalSecurityStateError corrupt() {
    return LocalSecurityStateError("Stored App Lock policy is invalid; access remains blocked.");
  }
  static LocalSecurityStateError tooLarge() { return corrupt(); }
};

using AppLockEnabledVault = ExactRecordVault<AppLockEnabledRecord>;

// The change is in place when the read-back shows it, whatever its call reported; otherwise the
// call's own failure, then the read-back's, then `unverified` explains why.
void requireConfirmed(const VaultMutation &mutation, const char *unverified) {
  if (mutation.callFailure) {
    if (mutation.outcome == VaultMutationOutcome::confirmed) return;
    std::rethrow_exception(mutation.callFailure);
  }
  if (mutation.readBackFailure) std::rethrow_exception(mutation.readBackFailure);
  if (mutation.outcome != VaultMutationOutcome::confirmed) throw LocalSecurityStateError(unverified);
}

}  // namespace

AppLockPreferencesVault::AppLockPreferencesVault(SecretStore &store, std::unique_ptr<AppLockPolicyLatch> latch)
    : store_(store), latch_(std::move(latch)) {}

QCoro::Task<bool> AppLockPreferencesVault::loadEnabled() {
  return AppLockEnabledVault(store_).onLane([this] { return readEnabled(); });
}

QCoro::Task<> AppLockPreferencesVault::setEnabled(bool enabled) {
  return AppLockEnabledVault(store_).onLane([this, enabled]() -> QCoro::Task<> {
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
    if (co_await std::move(after) != enabled)
      throw LocalSecurityStateError("The App Lock policy could not be verified.");
  });
}

QCoro::Task<bool> AppLockPreferencesVault::readEnabled() {
  auto loading = latch_->load();
  const AppLockPolicyLatchState latch = co_await std::move(loading);
  AppLockEnabledVault vault(store_);
  auto reading = vault.read();
  const std::optional<std::string_view> stored = co_await std::move(reading);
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
  AppLockEnabledVault vault(store_);
  auto writing = vault.writeWithOutcome(kEnabledValue);
  requireConfirmed(co_await std::move(writing), "The App Lock secure policy could not be verified.");
}

QCoro::Task<> AppLockPreferencesVault::deleteSecureEnabled() {
  AppLockEnabledVault vault(store_);
  auto deleting = vault.removeWithOutcome();
  requireConfirmed(co_await std::move(deleting), "The App Lock secure policy could not be cleared.");
}

}  // namespace qf
