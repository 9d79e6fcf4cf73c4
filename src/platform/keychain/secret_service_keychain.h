#pragma once
// The keychain over the desktop's Secret Service (libsecret). Every item of the application carries
// the schema "org.quillfence.Secret" and its key in the attribute "key"; searches and deletions match
// that schema, so items of other applications are never read or touched. Calls run one at a time,
// in order, on a worker thread of their own; each is bounded by kKeychainCallTimeout, after which
// it is cancelled and settles as timedOut. A missing, locked or unreachable Secret Service is
// KeychainFailure::unavailable; nothing ever falls back to a file. A call that finds the service
// unavailable reconnects and is tried once more, so a restarted service is used again without a
// restart of the application. Create and call on the UI thread.
#include "platform/keychain/keychain.h"

#include <chrono>
#include <functional>
#include <memory>

class QThreadPool;

namespace qf {

inline constexpr std::chrono::milliseconds kKeychainCallTimeout{20000};

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds callTimeout = kKeychainCallTimeout);
  ~SecretServiceKeychain() override;

  QCoro::Task<std::optional<SecretBytes>> read(QString key) override;
  QCoro::Task<> write(QString key, SecretBytes value) override;
  QCoro::Task<> remove(QString key) override;
  QCoro::Task<std::map<QString, SecretBytes>> readAll() override;
  QCoro::Task<> deleteAll() override;

 private:
  struct Worker;
  template <typename T>
  QCoro::Task<T> runBounded(std::function<T(void *cancellable)> work);

  std::shared_ptr<Worker> worker_;
  std::chrono::milliseconds callTimeout_;
};

}  // namespace qf
