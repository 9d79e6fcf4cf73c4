/*
 * Gives each CryptoFailure a fixed snake_case name, which CryptoError uses as its text; a value
 * outside the enum reads as backend_failure.
 */
#include "security/crypto/crypto_error.h"

namespace qf {

const char *cryptoFailureName(CryptoFailure failure) noexcept {
  switch (failure) {
    case CryptoFailure::authenticationFailed: return "authentication_failed";
    case CryptoFailure::invalidPublicKey: return "invalid_public_key";
    case CryptoFailure::invalidPrivateKey: return "invalid_private_key";
    case CryptoFailure::backendFailure: return "backend_failure";
  }
  return "backend_failure";
}

}  // namespace qf
