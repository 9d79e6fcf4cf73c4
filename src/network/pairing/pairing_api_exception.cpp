/*
 * Gives failures of the pairing exchange their code, fixed text and retry advice. A refused answer
 * enters through parsePairingApiError, which picks a code from the body, derives retryable and the
 * wait from status and header, and builds the exception; the constructor then looks up the text.
 * Failures on this side of the connection come from the static factories and skip the parsing.
 * Both paths share two constant tables, built on first use, and a code found in neither gets one
 * generic sentence.
 */
#include "network/pairing/pairing_api_exception.h"

#include "core/json_fields.h"

#include <QRegularExpression>
#include <QString>

#include <utility>

namespace qf {
namespace {

// Also the allowlist of codes accepted from the server: a new entry here gives the code its text
// and makes parsePairingApiError keep it.
const std::map<std::string, std::string> &messageTable() {
  static const std::map<std::string, std::string> table = {
      {"pair_expired", "This pairing offer has expired."},
      {"pair_not_found", "This pairing offer is unavailable."},
      {"verification_failed", "The confirmation could not be verified."},
      {"pair_unavailable", "This pairing offer has already been used."},
      {"pair_not_ready", "The other device has not joined yet."},
      {"pair_locked", "This pairing offer was locked after too many failed checks. Start again."},
      {"rate_limited", "Too many pairing attempts. Try again later."},
      {"distinct_devices_required", "Pairing requires two different device installations."},
      {"pairing_purpose_mismatch", "This pairing offer cannot be used for the requested setup."},
      {"invalid_request", "The pairing request was invalid."},
      {"invalid_credential", "This protected device link is no longer valid."},
      {"credential_expired", "This protected device link has expired."},
      {"scope_mismatch", "This credential cannot change the requested link."},
      {"relay_unavailable", "The secure video relay is unavailable. Try again later."},
      {"pair_expiring", "This device link is about to expire. Pair the devices again."},
  };
  return table;
}

// Kept apart from messageTable so that an error body naming "client_closed" or "network_error" is
// unknown as a service code and cannot pass for a local failure.
const std::map<std::string, std::string> &transportMessages() {
  static const std::map<std::string, std::string> table = {
      {"network_error", "The pairing service could not be reached."},
      {"request_timeout", "The pairing service did not respond in time."},
      {"response_error", "The pairing response could not be read."},
      {"response_timeout", "The pairing response did not finish in time."},
      {"client_closed", "The pairing client is closed."},
  };
  return table;
}

// "server_error" is in neither table, so it ends at the generic rejection text.
std::string messageFor(const std::string &code) {
  const auto transport = transportMessages().find(code);
  if (transport != transportMessages().end()) return transport->second;
  return safePairingApiErrorMessage(code);
}

}  // namespace

// The code is copied, not moved, into the base: argument order is unspecified, and a move could
// empty it before messageFor reads it.
PairingApiException::PairingApiException(std::string code, std::optional<int> statusCode, bool retryable,
                                         std::optional<std::chrono::seconds> retryAfter)
    : HttpApiException(code, messageFor(code), statusCode, retryable, retryAfter) {}

PairingApiException PairingApiException::networkError() { return {"network_error", std::nullopt, true, std::nullopt}; }
PairingApiException PairingApiException::requestTimeout() {
  return {"request_timeout", std::nullopt, true, std::nullopt};
}
PairingApiException PairingApiException::responseError() {
  return {"response_error", std::nullopt, true, std::nullopt};
}
PairingApiException PairingApiException::responseTimeout() {
  return {"response_timeout", std::nullopt, true, std::nullopt};
}
PairingApiException PairingApiException::clientClosed() { return {"client_closed", std::nullopt, false, std::nullopt}; }

const std::string &safePairingApiErrorMessage(const std::string &code) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string rejected = "The pairing request was rejected.";
  const auto found = messageTable().find(code);
  return found == messageTable().end() ? rejected : found->second;
}

bool isKnownPairingServiceCode(const std::string &code) { return messageTable().count(code) != 0; }

PairingApiException parsePairingApiError(int status, const Json &body,
                                         const std::map<std::string, std::string> &headers) {
  std::string code = "server_error";
  // Any other shape of error body keeps the generic code; the server's message is never kept.
  struct OtherShape {};
  try {
    requireExactKeys(body, {"error"}, OtherShape{});
    const Json &error = requireField<JsonObject>(body, "error", OtherShape{});
    requireExactKeys(error, {"code", "message"}, OtherShape{});
    // The message must be present and be text, but its value is dropped.
    requireField<QString>(error, "message", OtherShape{});
    const QString candidate = requireField<QString>(error, "code", OtherShape{});
    // Allows 1 to 64 characters; \z, unlike $, also refuses a trailing line feed.
    static const QRegularExpression shape(QStringLiteral("\\A[a-z][a-z0-9_]{0,63}\\z"));
    if (shape.match(candidate).hasMatch() && isKnownPairingServiceCode(candidate.toStdString())) {
      code = candidate.toStdString();
    }
  } catch (const OtherShape &) {
  }
  // A 429 whose body was not understood has the code "server_error" and is therefore not
  // retryable, while a 503 with the same body is.
  const bool rateLimited = status == 429 && code == "rate_limited";
  const bool retryable = status == 408 || rateLimited || status >= 500;
  std::optional<std::chrono::seconds> retryAfter;
  if (rateLimited) {
    // The map compares keys exactly, so the caller must supply header names in lower case.
    const auto header = headers.find("retry-after");
    static const QRegularExpression seconds(QStringLiteral("\\A[1-9][0-9]{0,3}\\z"));
    if (header != headers.end()) {
      // Header bytes as they came: a byte order mark or any other byte stays and is refused.
      const QString value = QString::fromLatin1(header->second);
      // Four digits at most keep toInt from overflowing. "3600" gives an hour; "3601", "0120" and
      // "0" give no wait, yet the exception stays retryable.
      if (seconds.match(value).hasMatch() && value.toInt() <= 3600) retryAfter = std::chrono::seconds(value.toInt());
    }
  }
  return PairingApiException(std::move(code), status, retryable, retryAfter);
}

}  // namespace qf
