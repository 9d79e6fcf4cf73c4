/*
 * Maps each keychain failure to its fixed printed name; a value outside the enumeration reads as
 * "failed".
 */
#include "platform/keychain/keychain.h"

#include <string>

namespace qf {

const char *keychainFailureName(KeychainFailure failure) noexcept {
  switch (failure) {
    case KeychainFailure::unavailable: return "unavailable";
    case KeychainFailure::timedOut: return "timedOut";
    case KeychainFailure::failed: return "failed";
  }
  return "failed";
}

}  // namespace qf
