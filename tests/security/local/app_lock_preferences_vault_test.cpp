/*
 * These tests drive an App Lock preference that is kept in two places, a keychain record and a
 * latch. The fixture builds the vault over a real secret store on an in-memory keychain and over a
 * fake latch, and keeps a handle on both so that a test can set or inspect either side behind the
 * vault's back. Each test then calls setEnabled or loadEnabled and compares the answer with what
 * the two places hold. Failures come from optional values in the latch's shared state and from
 * hooks that the keychain runs after a call.
 */
#include "security/local/app_lock_preferences_vault.h"

#include "platform/keychain/in_memory_keychain.h"
#include "security/local/local_security_state_error.h"
#include "security/store/platform_secret_store.h"
#include "security/store/secret_vault_support.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

constexpr auto preferencesMessageOf = testing::messageOf<std::exception>;

// A latch in memory whose mutations can be made to fail.
class FakeLatch final : public AppLockPolicyLatch {
 public:
  // Lives outside the latch because the vault takes the FakeLatch by unique_ptr: the test keeps
  // the second shared_ptr and can still change the state or arm a failure afterwards.
  struct Shared {
    AppLockPolicyLatchState state = AppLockPolicyLatchState::absent;
    std::optional<AppLockPolicyLatchFailure> storeFailure;
    std::optional<AppLockPolicyLatchFailure> clearFailure;
    int stores = 0;
  };
  explicit FakeLatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  QCoro::Task<AppLockPolicyLatchState> load() override { co_return shared_->state; }
  QCoro::Task<> storeEnabled() override {
    ++shared_->stores;
    // The failure is thrown before the state changes, so a failed store leaves the latch as it
    // was; clear() keeps the same order.
    if (shared_->storeFailure) throw AppLockPolicyLatchException(*shared_->storeFailure);
    shared_->state = AppLockPolicyLatchState::enabled;
    co_return;
  }
  QCoro::Task<> clear() override {
    if (shared_->clearFailure) throw AppLockPolicyLatchException(*shared_->clearFailure);
    shared_->state = AppLockPolicyLatchState::absent;
    co_return;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class AppLockPreferencesVaultTest : public ::testing::Test {
 protected:
  AppLockPreferencesVaultTest() {
    auto owned = std::make_unique<InMemoryKeychain>();
    // The raw pointer has to be taken before the move, since the store owns the keychain from then
    // on. It stays valid as long as store does.
    keychain = owned.get();
    store = std::make_unique<PlatformSecretStore>(std::move(owned));
    vault = std::make_unique<AppLockPreferencesVault>(*store, std::make_unique<FakeLatch>(latch));
  }
  // Reads the keychain's map directly, past the store and the vault, so a test sees what was
  // really kept.
  std::optional<SecretBytes> secureValue() {
    const auto found = keychain->items().find(QString::fromLatin1(kAppLockEnabledKey));
    return found == keychain->items().end() ? std::nullopt : std::optional(found->second);
  }

  // The constructor body hands this to the FakeLatch, so it needs its initializer here. The vault
  // is declared last and is therefore destroyed first, before the store it was given by reference.
  std::shared_ptr<FakeLatch::Shared> latch = std::make_shared<FakeLatch::Shared>();
  InMemoryKeychain *keychain;
  std::unique_ptr<PlatformSecretStore> store;
  std::unique_ptr<AppLockPreferencesVault> vault;
};

TEST_F(AppLockPreferencesVaultTest, EnablingAndDisablingChangesBothPlaces) {
  EXPECT_FALSE(waitForTask(vault->loadEnabled()));
  waitForTask(vault->setEnabled(true));
  EXPECT_EQ(latch->state, AppLockPolicyLatchState::enabled);
  EXPECT_EQ(secureValue(), secretText("enabled"));
  EXPECT_TRUE(waitForTask(vault->loadEnabled()));
  waitForTask(vault->setEnabled(false));
  EXPECT_EQ(latch->state, AppLockPolicyLatchState::absent);
  EXPECT_FALSE(secureValue());
  EXPECT_FALSE(waitForTask(vault->loadEnabled()));
}

TEST_F(AppLockPreferencesVaultTest, EnabledWinsAndAMissingLatchIsRepaired) {
  // The latch alone keeps App Lock on after a keychain erasure.
  latch->state = AppLockPolicyLatchState::enabled;
  // The keychain is still empty here, so the true can come from the latch alone.
  EXPECT_TRUE(waitForTask(vault->loadEnabled()));

  latch->state = AppLockPolicyLatchState::absent;
  keychain->items()[QString::fromLatin1(kAppLockEnabledKey)] = secretText("enabled");
  EXPECT_TRUE(waitForTask(vault->loadEnabled()));
  // The load itself has written the latch: it was set to absent just before, and nothing but
  // loadEnabled ran in between.
  EXPECT_EQ(latch->state, AppLockPolicyLatchState::enabled);

  latch->state = AppLockPolicyLatchState::absent;
  // A repair that cannot be confirmed is tolerated, because the keychain already says enabled. A
  // latch that reports invalidState is not, and its exception reaches the caller.
  latch->storeFailure = AppLockPolicyLatchFailure::mutationUnconfirmed;
  EXPECT_TRUE(waitForTask(vault->loadEnabled()));
  latch->storeFailure = AppLockPolicyLatchFailure::invalidState;
  EXPECT_THROW(waitForTask(vault->loadEnabled()), AppLockPolicyLatchException);
}

TEST_F(AppLockPreferencesVaultTest, AnInvalidKeychainValueFailsClosedWhateverTheLatchSays) {
  keychain->items()[QString::fromLatin1(kAppLockEnabledKey)] = secretText("on");
  for (const auto state : {AppLockPolicyLatchState::absent, AppLockPolicyLatchState::enabled}) {
    latch->state = state;
    try {
      waitForTask(vault->loadEnabled());
      ADD_FAILURE();
    } catch (const LocalSecurityStateError &error) {
      EXPECT_STREQ(error.what(), "Stored App Lock policy is invalid; access remains blocked.");
    }
  }
}

TEST_F(AppLockPreferencesVaultTest, AFailedDisableLeavesThePolicyEnabled) {
  waitForTask(vault->setEnabled(true));
  latch->clearFailure = AppLockPolicyLatchFailure::storageUnavailable;
  EXPECT_EQ(preferencesMessageOf(vault->setEnabled(false)), "AppLockPolicyLatchException(storageUnavailable)");
  // The latch's clear threw before changing its state, so the policy still reads as enabled.
  EXPECT_TRUE(waitForTask(vault->loadEnabled()));

  // A keychain delete that reports success but leaves the value behind is not a disable.
  latch->clearFailure.reset();
  waitForTask(vault->setEnabled(true));
  keychain->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
    // Runs once the delete is done and puts the value back, so the vault can notice it just by
    // reading the key again.
    if (call.operation == KeychainOperation::remove) keychain->items()[call.key] = secretText("enabled");
    co_return;
  });
  EXPECT_EQ(preferencesMessageOf(vault->setEnabled(false)), "The App Lock secure policy could not be cleared.");
  EXPECT_TRUE(waitForTask(vault->loadEnabled()));

  // A keychain write that fails but landed counts; one that failed and did not land rethrows.
  keychain->setAfterCall({});
  // Starts the last step from a disabled policy, so the true at the end must come from the enable
  // that follows.
  waitForTask(vault->setEnabled(false));
  keychain->setAfterCall([](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::write) throw KeychainException(KeychainFailure::failed);
    co_return;
  });
  // Returns normally although the keychain threw: the hook fails the write after it has taken
  // effect, and the value is there when looked for.
  waitForTask(vault->setEnabled(true));
  EXPECT_TRUE(waitForTask(vault->loadEnabled()));
}

}  // namespace
}  // namespace qf
