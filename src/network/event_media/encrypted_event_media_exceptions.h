#pragma once
// The two failures of cloud encrypted event media. ControlPlaneEncryptedEventProtocolException
// reports every malformed, unbound or mismatching input or answer of this area, by a snake_case
// code; ControlPlaneEncryptedEventApiException a transport or status failure, with the status (none
// when no answer came) and whether the caller may retry. Callers branch on the code only; printed
// forms carry no input. Any thread.
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

class ControlPlaneEncryptedEventProtocolException : public std::runtime_error {
 public:
  // what(): "ControlPlaneEncryptedEventProtocolException(<code>)".
  explicit ControlPlaneEncryptedEventProtocolException(std::string code);
  const std::string &code() const noexcept { return code_; }

 private:
  std::string code_;
};

class ControlPlaneEncryptedEventApiException : public std::runtime_error {
 public:
  // what(): "ControlPlaneEncryptedEventApiException(code: <code>, statusCode: <status or null>,
  // retryable: <true|false>; details: [REDACTED])".
  ControlPlaneEncryptedEventApiException(std::string code, std::optional<int> statusCode, bool retryable);
  const std::string &code() const noexcept { return code_; }
  std::optional<int> statusCode() const noexcept { return statusCode_; }
  bool retryable() const noexcept { return retryable_; }

 private:
  std::string code_;
  std::optional<int> statusCode_;
  bool retryable_;
};

[[noreturn]] inline void throwEncryptedEventProtocol(const char *code) {
  throw ControlPlaneEncryptedEventProtocolException(code);
}

}  // namespace qf
