#pragma once
// The contract every vault is written against: a key-value store of secret texts (UTF-8 in
// SecretBytes). PlatformSecretStore implements it over the keychain; adapters may redirect keys to
// another store. Each store object also owns the serial lanes its vaults share (see
// sharedSecretVaultOperationQueue), which live exactly as long as the store. UI thread only.
#include "core/secret_bytes.h"
#include "core/serial_operation_queue.h"

#include <QString>

#include <QCoroTask>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored value, or nothing when the key is absent.
  virtual QCoro::Task<std::optional<SecretBytes>> read(QString key) = 0;
  // Stores a non-empty value, replacing any previous one.
  virtual QCoro::Task<> write(QString key, SecretBytes value) = 0;
  // Removes the item; removing an absent item succeeds.
  virtual QCoro::Task<> remove(QString key) = 0;

 private:
  friend SerialOperationQueue sharedSecretVaultOperationQueue(SecretStore &store, const QString &laneName);
  std::map<QString, SerialOperationQueue> vaultLanes_;
};

// An argument the store refuses; argumentName() is "key", "value" or "storageKey".
class SecretStoreArgumentError : public std::invalid_argument {
 public:
  SecretStoreArgumentError(std::string argumentName, const std::string &message);
  const std::string &argumentName() const noexcept { return argumentName_; }

 private:
  std::string argumentName_;
};

// A call the store's state refuses (quiesced, erasure not verified, …), with a fixed message.
class SecretStoreStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace qf
