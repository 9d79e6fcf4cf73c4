#pragma once
// Loads the account device identity from its keychain record, or creates and stores it once with an
// exact read-back. Store operations of every repository over one store run one at a time on the
// record's lane of that store, each bounded (12 s); loadOrCreate is single-flight per repository. The
// repository and its store live on the UI thread; the store must outlive every operation started.
// A stored record that does not decode is never repaired: every load fails the same way.
#include "security/identity/account_device_identity.h"
#include "security/store/secret_store.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class AccountDeviceIdentityRepository {
 public:
  static constexpr const char *kStorageKey = "quillfence.account.device_identity.v1";
  static constexpr std::size_t kMaxRecordBytes = 4096;
  // Returns the requested number of secure random bytes; may throw.
  using RandomSource = std::function<SecretBytes(std::size_t)>;

  explicit AccountDeviceIdentityRepository(SecretStore &store, RandomSource randomSource = {});
  ~AccountDeviceIdentityRepository();
  AccountDeviceIdentityRepository(const AccountDeviceIdentityRepository &) = delete;
  AccountDeviceIdentityRepository &operator=(const AccountDeviceIdentityRepository &) = delete;

  // The stored identity, or nothing when no record exists; never creates one.
  QCoro::Task<std::optional<AccountDeviceIdentity>> loadExisting();
  // The stored identity, created, stored and read back when no record exists. A call made while one
  // runs shares its result.
  QCoro::Task<AccountDeviceIdentity> loadOrCreate();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
