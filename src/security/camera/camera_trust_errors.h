#pragma once
// The failures of the camera trust records: a snake_case code per family, printed "<Type>(<code>)",
// and the state errors whose fixed messages say which stored record blocks the camera until an
// explicit recovery. No failure carries record contents.
#include "security/account/account_trust_errors.h"

namespace qf {

class CameraEnrollmentException : public AccountTrustCodeException {
 public:
  explicit CameraEnrollmentException(std::string code)
      : AccountTrustCodeException("CameraEnrollmentException", std::move(code)) {}
};

class CameraConnectionSessionException : public AccountTrustCodeException {
 public:
  explicit CameraConnectionSessionException(std::string code)
      : AccountTrustCodeException("CameraConnectionSessionException", std::move(code)) {}
};

class CameraTrustStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace camera_trust_messages {
inline constexpr const char *kInvalidStoredEnrollment =
    "Stored camera enrollment is invalid; explicit camera recovery is required.";
inline constexpr const char *kInvalidStoredConnectionSession =
    "Stored camera connection session is invalid; camera proof must be repeated.";
}  // namespace camera_trust_messages

}  // namespace qf
