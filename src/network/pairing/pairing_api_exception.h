#pragma once
// A refusal or transport failure of the pairing service. The message is always this system's fixed
// text for the code (safePairingApiErrorMessage); the server's own text is never kept. Immutable.
#include "core/strict_json.h"
#include "network/transport/http_api_exception.h"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

// what() is the message.
class PairingApiException : public HttpApiException {
 public:
  PairingApiException(std::string code, std::optional<int> statusCode, bool retryable,
                      std::optional<std::chrono::seconds> retryAfter);

  // "PairingApiException(code: …, statusCode: …, retryable: …, retryAfter: …, message: …)".
  std::string printed() const { return printedAs("PairingApiException", "none"); }

  // The transport failures: retryable, without a status; "client_closed" is not retryable.
  static PairingApiException networkError();
  static PairingApiException requestTimeout();
  static PairingApiException responseError();
  static PairingApiException responseTimeout();
  static PairingApiException clientClosed();
};

// The fixed user text of a pairing service code; any unknown code gives "The pairing request was rejected.".
const std::string &safePairingApiErrorMessage(const std::string &code);
bool isKnownPairingServiceCode(const std::string &code);

// The exception for a refused status: the server's code is kept only when the body is exactly
// {"error":{"code":<known code>,"message":<text>}}; otherwise "server_error". The retry-after header
// counts only for 429 "rate_limited": 1 to 3,600 whole seconds without leading zeros.
PairingApiException parsePairingApiError(int status, const Json &body,
                                         const std::map<std::string, std::string> &headers);

}  // namespace qf
