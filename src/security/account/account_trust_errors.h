#pragma once
// The failures of the account trust records: one exception per record family carrying a snake_case
// code (printed as "<Type>(<code>)"), and the state error whose fixed messages say which stored
// record blocks the account until it is repaired or reset. No failure carries record contents.
#include "core/coded_exception.h"

#include <stdexcept>
#include <string>

namespace qf {

// The family of the account trust codes (records, attempts and the account services over them), so
// callers can tell a stored record's or service's refusal from a server's.
class AccountTrustCodeException : public CodedException<std::string> {
 protected:
  AccountTrustCodeException(const char *typeName, std::string code) : CodedException(typeName, code) {}
};

class AccountEnrollmentException : public AccountTrustCodeException {
 public:
  explicit AccountEnrollmentException(std::string code)
      : AccountTrustCodeException("AccountEnrollmentException", std::move(code)) {}
};

class AccountSessionException : public AccountTrustCodeException {
 public:
  explicit AccountSessionException(std::string code)
      : AccountTrustCodeException("AccountSessionException", std::move(code)) {}
};

class AccountSpaceSelectionException : public AccountTrustCodeException {
 public:
  explicit AccountSpaceSelectionException(std::string code)
      : AccountTrustCodeException("AccountSpaceSelectionException", std::move(code)) {}
};

class AccountBootstrapAttemptException : public AccountTrustCodeException {
 public:
  explicit AccountBootstrapAttemptException(std::string code)
      : AccountTrustCodeException("AccountBootstrapAttemptException", std::move(code)) {}
};

// A state error of the account trust records and of the account service, with a fixed message.
class AccountTrustStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace account_trust_messages {
inline constexpr const char *kInvalidStoredSession =
    "Stored account session is invalid; account re-authentication is required.";
inline constexpr const char *kInvalidStoredSelection =
    "Stored account Space selection is invalid; explicit account recovery is required.";
inline constexpr const char *kInvalidStoredAttempt =
    "Stored account bootstrap attempt is invalid; explicit account recovery is required.";
inline constexpr const char *kAttemptLacksReplayState =
    "Stored account bootstrap attempt lacks replay state; retry the exact original request.";
inline constexpr const char *kInvalidOwnerBootstrapResult = "Stored owner-bootstrap result is invalid.";
}  // namespace account_trust_messages

}  // namespace qf
