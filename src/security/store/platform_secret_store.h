#pragma once
// The one object that talks to the keychain. It checks keys and values, tracks every keychain call
// until it settles, and supports permanent account deletion: once quiesced it refuses normal reads,
// writes and deletes for good, erases the application's whole keychain with a read-back check
// (one erasure shared by concurrent callers, a real one again after a failure), and lets a
// verification read under an explicit lease that every known record is gone. It does not serialise
// ordinary calls: vault lanes do. UI thread only.
#include "platform/keychain/keychain.h"
#include "security/store/secret_store.h"

#include <functional>
#include <memory>

namespace qf {

inline constexpr int kMaxSecretKeyLength = 96;

class SecretStoreErasureLease;

class PlatformSecretStore final : public SecretStore {
 public:
  explicit PlatformSecretStore(std::unique_ptr<Keychain> keychain);
  ~PlatformSecretStore() override;
  PlatformSecretStore(const PlatformSecretStore &) = delete;
  PlatformSecretStore &operator=(const PlatformSecretStore &) = delete;

  // Key and value checks throw SecretStoreArgumentError before any task is returned; a quiesced
  // store fails the task with SecretStoreStateError; keychain failures pass through unchanged.
  QCoro::Task<std::optional<SecretBytes>> read(QString key) override;
  QCoro::Task<> write(QString key, SecretBytes value) override;
  QCoro::Task<> remove(QString key) override;

  // Quiesces the store for good and returns the one drain of all keychain calls in flight; every
  // call awaits the same drain.
  QCoro::Task<> quiesceForAccountDeletion();
  // Quiesces, then erases every item of the application and confirms the keychain reads back empty.
  // Callers of one erasure generation share one erasure; after a failure the next call erases again.
  QCoro::Task<> deleteAllVerified();
  // Runs `action` after a verified erasure, with reads re-allowed only through the lease it is
  // given (valid while the action runs). Returns the action's value only if the action and every
  // read made under the lease succeeded; otherwise the erasure counts as unverified again.
  template <typename T>
  QCoro::Task<T> withVerifiedErasureReads(std::function<QCoro::Task<T>(SecretStoreErasureLease &lease)> action);

  bool isQuiesced() const;
  // Keychain calls started through read, write and remove that have not settled yet.
  int nativeCallsInFlight() const;

  struct State;
  struct LeaseState;

 private:
  QCoro::Task<> verifyErasure(std::function<QCoro::Task<>(SecretStoreErasureLease &lease)> action);

  std::shared_ptr<State> state_;
};

// The read lease of one verification: a SecretStore whose reads pass the quiesce while the
// verification's action runs and are tracked under the lease; writes and deletes stay refused.
// Erasing or starting another verification from inside the action is refused.
class SecretStoreErasureLease final : public SecretStore {
 public:
  SecretStoreErasureLease(std::shared_ptr<PlatformSecretStore::State> store,
                          std::shared_ptr<PlatformSecretStore::LeaseState> lease);

  QCoro::Task<std::optional<SecretBytes>> read(QString key) override;
  QCoro::Task<> write(QString key, SecretBytes value) override;
  QCoro::Task<> remove(QString key) override;
  // Always refused while the lease is active.
  QCoro::Task<> deleteAllVerified();
  template <typename T>
  QCoro::Task<T> withVerifiedErasureReads(std::function<QCoro::Task<T>(SecretStoreErasureLease &lease)> action);

 private:
  QCoro::Task<> refuseNestedVerification();

  std::shared_ptr<PlatformSecretStore::State> store_;
  std::shared_ptr<PlatformSecretStore::LeaseState> lease_;
};

template <typename T>
QCoro::Task<T> PlatformSecretStore::withVerifiedErasureReads(
    std::function<QCoro::Task<T>(SecretStoreErasureLease &lease)> action) {
  if constexpr (std::is_void_v<T>) {
    return verifyErasure(std::move(action));
  } else {
    auto value = std::make_shared<std::optional<T>>();
    auto verified = verifyErasure([action = std::move(action), value](SecretStoreErasureLease &lease) -> QCoro::Task<> {
      value->emplace(co_await action(lease));
    });
    return [](QCoro::Task<> verifiedTask, std::shared_ptr<std::optional<T>> result) -> QCoro::Task<T> {
      co_await std::move(verifiedTask);
      co_return std::move(**result);
    }(std::move(verified), value);
  }
}

template <typename T>
QCoro::Task<T> SecretStoreErasureLease::withVerifiedErasureReads(
    std::function<QCoro::Task<T>(SecretStoreErasureLease &lease)>) {
  return [](QCoro::Task<> refused) -> QCoro::Task<T> {
    co_await std::move(refused);
    throw SecretStoreStateError("Secure-store verification is already active.");
  }(refuseNestedVerification());
}

}  // namespace qf
