/*
 * Formats the whole printed text of a failure at construction, so what() needs no further work; an
 * absent status prints as "null".
 */
#include "network/event_media/encrypted_event_media_exceptions.h"

#include <utility>

namespace qf {
namespace {

std::string printedApiFailure(const std::string &code, std::optional<int> status, bool retryable) {
  return "ControlPlaneEncryptedEventApiException(code: " + code +
         ", statusCode: " + (status ? std::to_string(*status) : std::string("null")) +
         ", retryable: " + (retryable ? "true" : "false") + "; details: [REDACTED])";
}

}  // namespace

ControlPlaneEncryptedEventProtocolException::ControlPlaneEncryptedEventProtocolException(std::string code)
    : std::runtime_error("ControlPlaneEncryptedEventProtocolException(" + code + ")"), code_(std::move(code)) {}

// The base class is initialised before the members, so printedApiFailure reads code before it is
// moved into code_. Building the text after that move would print an unspecified value.
ControlPlaneEncryptedEventApiException::ControlPlaneEncryptedEventApiException(std::string code,
                                                                               std::optional<int> statusCode,
                                                                               bool retryable)
    : std::runtime_error(printedApiFailure(code, statusCode, retryable)),
      code_(std::move(code)),
      statusCode_(statusCode),
      retryable_(retryable) {}

}  // namespace qf
