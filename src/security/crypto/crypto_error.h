#pragma once
// The one exception of the crypto module. Wrong sizes of keys, nonces or lengths are argument
// errors (std::invalid_argument); CryptoError reports what the bytes themselves refused.
#include "core/coded_exception.h"

#include <stdexcept>

namespace qf {

enum class CryptoFailure {
  authenticationFailed,  // an AEAD tag did not verify; partial plaintext was wiped
  invalidPublicKey,      // a peer key is not a usable point, or an X25519 result is all zero
  invalidPrivateKey,     // a private scalar is out of range
  backendFailure,        // OpenSSL or Botan failed where it should not
};

const char *cryptoFailureName(CryptoFailure failure) noexcept;

// what() is the failure's name.
class CryptoError : public CodedException<CryptoFailure> {
 public:
  explicit CryptoError(CryptoFailure failure)
      : CodedException(failure, cryptoFailureName(failure), ExceptionText{cryptoFailureName(failure)}) {}
};

}  // namespace qf
