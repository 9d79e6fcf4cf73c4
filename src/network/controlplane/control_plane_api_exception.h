#pragma once
// A refusal or transport failure of the control plane. The code is one of the 51 known server codes,
// "server_error", or one of the five transport codes; the message is always this system's fixed safe
// text for the code, never the server's. Immutable.
#include "core/strict_json.h"
#include "network/transport/http_api_exception.h"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

// what() is the message, the fixed safe message of the code.
class ControlPlaneApiException : public HttpApiException {
 public:
  ControlPlaneApiException(std::string code, std::optional<int> statusCode, bool retryable,
                           std::optional<std::chrono::seconds> retryAfter);

  // "ControlPlaneApiException(code: ..., statusCode: ..., retryable: ..., retryAfter: ..., message: ...)"
  std::string printed() const { return printedAs("ControlPlaneApiException", "null"); }

  // The five transport failures.
  static const ControlPlaneApiException &clientClosed();
  static const ControlPlaneApiException &networkError();
  static const ControlPlaneApiException &requestTimeout();
  static const ControlPlaneApiException &responseError();
  static const ControlPlaneApiException &responseTimeout();
};

bool isKnownControlPlaneServerCode(const std::string &code);
const std::string &safeControlPlaneApiMessage(const std::string &code);

// The exception for a refused status and its error body (possibly empty). The server's code is kept
// only when the body is exactly {"error":{"code":<known code>,"message":<text>}}.
ControlPlaneApiException parseControlPlaneApiError(int status, const Json &errorBody,
                                                   std::optional<std::chrono::seconds> retryAfter);

// The delay of a 429's "retry-after" header: whole seconds above 0, at most 600.
std::optional<std::chrono::seconds> parseControlPlaneRetryAfter(const std::optional<std::string> &header);

// The retry-after of the control-plane refusal held in `error`, at most `longest`; none for a refusal
// without one and for every other failure.
std::optional<std::chrono::milliseconds> controlPlaneRetryAfterOf(std::exception_ptr error,
                                                                  std::chrono::milliseconds longest);

}  // namespace qf
