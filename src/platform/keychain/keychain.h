#pragma once
// The keychain plug-in: a key-value store of secrets that belongs to this application only. Every
// call is asynchronous and settles exactly once, with its result or a KeychainException; a call is
// never abandoned by the implementation, so whoever tracks it sees it settle. UI thread only.
#include "core/secret_bytes.h"

#include <QString>

#include <QCoroTask>

#include "core/coded_exception.h"

#include <map>
#include <optional>
#include <stdexcept>

namespace qf {

enum class KeychainFailure {
  unavailable,  // no keychain service, or it is locked: never a reason to fall back to a file
  timedOut,     // the service did not answer within the call's bound
  failed,       // the service answered with an error
};

const char *keychainFailureName(KeychainFailure failure) noexcept;

// Printed "KeychainException(<failure>)".
class KeychainException : public CodedException<KeychainFailure> {
 public:
  explicit KeychainException(KeychainFailure failure)
      : CodedException("KeychainException", failure, keychainFailureName(failure)) {}
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The value stored under key, or nothing.
  virtual QCoro::Task<std::optional<SecretBytes>> read(QString key) = 0;
  // Stores value under key, replacing any previous value.
  virtual QCoro::Task<> write(QString key, SecretBytes value) = 0;
  // Removes the item; removing an absent item succeeds.
  virtual QCoro::Task<> remove(QString key) = 0;
  // Every item of this application.
  virtual QCoro::Task<std::map<QString, SecretBytes>> readAll() = 0;
  // Removes every item of this application and nothing else.
  virtual QCoro::Task<> deleteAll() = 0;
};

}  // namespace qf
