#pragma once
// The App Lock on/off policy, held both in the latch file and in the keychain under
// "quillfence.app-lock.enabled.v1" (value "enabled"; absent when off). Enabled wins; an invalid
// keychain value fails closed. All operations of all instances over one store run on the policy
// record's lane of that store, each keychain call bounded (12 s), and a change is verified by reading
// the policy again. The store must outlive the vault. UI thread only.
#include "security/local/app_lock_policy_latch.h"
#include "security/store/secret_store.h"

#include <memory>

namespace qf {

inline constexpr char kAppLockEnabledKey[] = "quillfence.app-lock.enabled.v1";

class AppLockPreferencesVault {
 public:
  AppLockPreferencesVault(SecretStore &store, std::unique_ptr<AppLockPolicyLatch> latch);

  // Whether App Lock is on. Fails with LocalSecurityStateError "Stored App Lock policy is invalid;
  // access remains blocked." for any keychain value but "enabled"; latch and keychain failures pass
  // through. Callers treat every failure as locked.
  QCoro::Task<bool> loadEnabled();
  // Changes the policy; at every intermediate failure it still reads as enabled. Fails with
  // "The App Lock policy could not be verified." when the policy reads back otherwise.
  QCoro::Task<> setEnabled(bool enabled);

 private:
  QCoro::Task<bool> readEnabled();
  QCoro::Task<> writeSecureEnabled();
  QCoro::Task<> deleteSecureEnabled();

  SecretStore &store_;
  std::unique_ptr<AppLockPolicyLatch> latch_;
};

}  // namespace qf
