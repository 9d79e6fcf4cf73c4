/*
 * Wires a real App Lock controller to test-controlled edges and keeps handles to both sides. The
 * prompt state and the policy latch are shared pointers, held by the rig and by the objects it
 * hands them to, so a test can inspect or settle what the controller is awaiting. The usual path
 * is start() for a controller call, pumping events until a prompt is open, an answer through the
 * shared state, then finish() to collect the result. Keychain behaviour is changed through one
 * hook that runs before keychain calls.
 */
#pragma once
// An App Lock controller over the real authenticator and preferences vault, with a local-
// authentication plug-in whose availability checks and prompts stay open until the test answers,
// and an in-memory keychain whose calls the test can hold or fail.
#include "core/async/shared_operation.h"
#include "platform/keychain/in_memory_keychain.h"
#include "platform/keychain/keychain.h"
#include "presentation/applock/app_lock_controller.h"
#include "security/store/platform_secret_store.h"
#include "presentation/common/quillfence_theme.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <QWidget>

#include <deque>
#include <memory>
#include <optional>

namespace qf::testing {

// Copies the characters without the terminating zero, so "enabled" becomes 7 bytes. The pointer
// must not be null.
inline SecretBytes secretText(const char *text) { return SecretBytes(text, text + std::strlen(text)); }

class GatedLocalAuthentication final : public LocalAuthentication {
 public:
  // Lives apart from the plug-in because the plug-in is moved into the authenticator, where the
  // test can no longer reach it.
  struct Shared {
    bool supported = true;
    bool holdAvailability = false;  // availability checks wait for answerAvailability()
    std::deque<SharedOperation<bool>> availabilityChecks;
    std::deque<SharedOperation<bool>> prompts;  // open prompts, oldest first
    std::vector<QString> reasons;
    int promptCount = 0;
    int stops = 0;

    // Answered prompts stay in the deque, so a non-empty deque does not mean one is open. The
    // newest entry decides.
    bool promptOpen() const { return !prompts.empty() && !prompts.back().isSettled(); }
    // Acts on the newest prompt and needs one to exist: calling back() on an empty deque is
    // undefined, so wait for promptOpen() first.
    void answer(bool authenticated) { prompts.back().succeed(authenticated); }
    void answerError(LocalAuthenticationErrorCode code) {
      prompts.back().fail(std::make_exception_ptr(LocalAuthenticationError(code)));
    }
    void answerAvailability(bool available) { availabilityChecks.back().succeed(available); }
  };

  explicit GatedLocalAuthentication(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  QCoro::Task<bool> isDeviceSupported() override {
    // The local copy keeps the shared state alive in the coroutine frame even if the plug-in is
    // destroyed while this call is suspended.
    auto shared = shared_;
    // Read once per call: clearing holdAvailability later does not release a check that is already
    // waiting.
    if (!shared->holdAvailability) co_return shared->supported;
    SharedOperation<bool> check;
    shared->availabilityChecks.push_back(check);
    auto waiting = check.result();
    co_return co_await std::move(waiting);
  }

  QCoro::Task<bool> authenticate(QString reason, LocalAuthenticationOptions) override {
    auto shared = shared_;
    shared->reasons.push_back(reason);
    ++shared->promptCount;
    SharedOperation<bool> prompt;
    shared->prompts.push_back(prompt);
    auto waiting = prompt.result();
    co_return co_await std::move(waiting);
  }

  QCoro::Task<> stopAuthentication() override {
    auto shared = shared_;
    ++shared->stops;
    for (auto &prompt : shared->prompts) {
      // A waiting authenticate() ends with this exception, not with false. Held availability
      // checks are left as they are.
      prompt.fail(std::make_exception_ptr(LocalAuthenticationError(LocalAuthenticationErrorCode::systemCanceled)));
    }
    co_return;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The policy latch kept in memory.
class MemoryPolicyLatch final : public AppLockPolicyLatch {
 public:
  explicit MemoryPolicyLatch(std::shared_ptr<AppLockPolicyLatchState> state) : state_(std::move(state)) {}
  QCoro::Task<AppLockPolicyLatchState> load() override {
    const AppLockPolicyLatchState state = *state_;
    co_return state;
  }
  QCoro::Task<> storeEnabled() override {
    *state_ = AppLockPolicyLatchState::enabled;
    co_return;
  }
  QCoro::Task<> clear() override {
    *state_ = AppLockPolicyLatchState::absent;
    co_return;
  }

 private:
  std::shared_ptr<AppLockPolicyLatchState> state_;
};

// Draws a test window on the product's dark theme, as the application does.
inline void useDarkTheme(QWidget *window) {
  window->setPalette(QuillfenceTheme::dark().palette());
  window->setAutoFillBackground(true);
}

struct AppLockRig {
  explicit AppLockRig(bool policyOn) {
    auto owned = std::make_unique<InMemoryKeychain>();
    // Taken before the move below; the pointer stays usable as long as the store owns the
    // keychain.
    keychain = owned.get();
    store = std::make_unique<PlatformSecretStore>(std::move(owned));
    // An enabled policy is seeded in both places, latch and keychain entry, before the vault
    // exists, so the two records agree from the start.
    if (policyOn) {
      *latch = AppLockPolicyLatchState::enabled;
      keychain->items()[QString::fromLatin1(kAppLockEnabledKey)] = secretText("enabled");
    }
    vault = std::make_unique<AppLockPreferencesVault>(*store, std::make_unique<MemoryPolicyLatch>(latch));
    authenticator =
        std::make_unique<PlatformAppAuthenticator>(std::make_unique<GatedLocalAuthentication>(authentication));
    controller = std::make_unique<AppLockController>(*authenticator, *vault);
  }

  // Every keychain call fails as unavailable until cleared.
  void failKeychain(bool fail) {
    if (!fail) {
      keychain->setBeforeCall({});
      return;
    }
    keychain->setBeforeCall([](const KeychainCall &) -> QCoro::Task<> {
      throw KeychainException(KeychainFailure::unavailable);
      // Never reached, but it makes the lambda a coroutine, so the exception arrives through the
      // returned task and not from the call itself.
      co_return;
    });
  }
  // Keychain writes and removals wait until the returned gate is released.
  std::shared_ptr<KeychainCallGate> holdKeychainMutations() {
    auto gate = std::make_shared<KeychainCallGate>();
    keychain->setBeforeCall([gate](const KeychainCall &call) -> QCoro::Task<> {
      // Other operations, such as reads, pass straight through while a change is held.
      if (call.operation == KeychainOperation::write || call.operation == KeychainOperation::remove) {
        auto waiting = gate->wait();
        co_await std::move(waiting);
      }
    });
    return gate;
  }

  // Starts a controller call and keeps its result.
  template <typename Start>
  auto start(Start call) {
    using T = typename decltype(call())::value_type;
    // T comes from the task type inside decltype, which is not evaluated, so the call runs once,
    // here.
    return SharedOperation<T>::start(std::move(call));
  }
  template <typename T>
  T finish(const SharedOperation<T> &operation) {
    EXPECT_TRUE(processUntil([&] { return operation.isSettled(); }));
    if constexpr (std::is_void_v<T>) {
      waitForTask(operation.result());
    } else {
      return waitForTask(operation.result());
    }
  }
  bool settle() {
    return processUntil([] { return true; });
  }
  // Lets the event loop run briefly so queued continuations happen.
  void drain() {
    // A zero timer ends each loop after one short turn. Five turns let a continuation that queues
    // another one make progress too.
    for (int i = 0; i < 5; ++i) {
      QEventLoop loop;
      QTimer::singleShot(0, &loop, &QEventLoop::quit);
      loop.exec();
    }
  }

  std::shared_ptr<GatedLocalAuthentication::Shared> authentication =
      std::make_shared<GatedLocalAuthentication::Shared>();
  std::shared_ptr<AppLockPolicyLatchState> latch =
      std::make_shared<AppLockPolicyLatchState>(AppLockPolicyLatchState::absent);
  InMemoryKeychain *keychain = nullptr;
  // From here on, members are declared in dependency order. Destruction runs in reverse, so the
  // controller goes before the authenticator and vault it refers to, and the vault before the
  // store.
  std::unique_ptr<PlatformSecretStore> store;
  std::unique_ptr<AppLockPreferencesVault> vault;
  std::unique_ptr<PlatformAppAuthenticator> authenticator;
  std::unique_ptr<AppLockController> controller;
};

}  // namespace qf::testing
