#pragma once
// The one exception of the crypto module. Wrong sizes of keys, nonces or lengths are argument
// errors (std::invalid_argument); CryptoError reports what the bytes themselves refused.
#include <stdexcept>

namespace qf {

enum class CryptoFailure {
  authenticationFailed,  // an AEAD tag did not verify; partial plaintext was wiped
  invalidPublicKey,      // a peer key is not a usable point, or an X25519 result is all zero
  invalidPrivateKey,     // a private scalar is out of range
  backendFailure,        // OpenSSL or Botan failed where it should not
};

class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(CryptoFailure failure);
  CryptoFailure failure() const noexcept { return failure_; }

 private:
  CryptoFailure failure_;
};

const char *cryptoFailureName(CryptoFailure failure) noexcept;

}  // namespace qf
