/*
 * Stores a failure's details beside the base's code and text, and prints them on one line for
 * subclasses.
 */
#include "network/transport/http_api_exception.h"

#include <utility>

namespace qf {

HttpApiException::HttpApiException(std::string code, std::string message, std::optional<int> statusCode, bool retryable,
                                   std::optional<std::chrono::seconds> retryAfter)
    : CodedException(std::move(code), ExceptionText{std::move(message)}),
      statusCode_(statusCode),
      retryable_(retryable),
      retryAfter_(retryAfter) {}

// The "s" belongs to a present delay alone: 30 seconds print as "30s", while an absent delay
// prints just `missing`, as an absent status does.
std::string HttpApiException::printedAs(std::string_view type, std::string_view missing) const {
  const std::string none(missing);
  return std::string(type) + "(code: " + code() +
         ", statusCode: " + (statusCode_ ? std::to_string(*statusCode_) : none) +
         ", retryable: " + (retryable_ ? "true" : "false") +
         ", retryAfter: " + (retryAfter_ ? std::to_string(retryAfter_->count()) + "s" : none) +
         ", message: " + message() + ")";
}

}  // namespace qf
