#include "platform/keychain/keychain.h"

#include <string>

namespace qf {

KeychainException::KeychainException(KeychainFailure failure)
    : std::runtime_error(std::string("KeychainException(") + keychainFailureName(failure) + ")"), failure_(failure) {}

const char *keychainFailureName(KeychainFailure failure) noexcept {
  switch (failure) {
    case KeychainFailure::unavailable:
      return "unavailable";
    case KeychainFailure::timedOut:
      return "timedOut";
    case KeychainFailure::failed:
      return "failed";
  }
  return "failed";
}

}  // namespace qf
