#pragma once
// What a refusal or transport failure of one of this system's JSON HTTP services carries: its code,
// the HTTP status when there was one, whether a retry may help and the server's retry delay. The
// message is the fixed text each service gives its codes, never the server's. Immutable.
#include "core/coded_exception.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// what() is the message.
class HttpApiException : public CodedException<std::string> {
 public:
  const std::string &message() const noexcept { return describe(); }
  std::optional<int> statusCode() const noexcept { return statusCode_; }
  bool retryable() const noexcept { return retryable_; }
  std::optional<std::chrono::seconds> retryAfter() const noexcept { return retryAfter_; }

 protected:
  HttpApiException(std::string code, std::string message, std::optional<int> statusCode, bool retryable,
                   std::optional<std::chrono::seconds> retryAfter);

  // "<type>(code: …, statusCode: …, retryable: …, retryAfter: …s, message: …)"; a value that is
  // missing prints as `missing`.
  std::string printedAs(std::string_view type, std::string_view missing) const;

 private:
  std::optional<int> statusCode_;
  bool retryable_;
  std::optional<std::chrono::seconds> retryAfter_;
};

}  // namespace qf
