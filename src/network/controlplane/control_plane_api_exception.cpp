/*
 * Turns refusals and transport failures into exceptions whose code and message come from fixed
 * tables. A refused status enters through the error-body parser, which keeps the server's code
 * only if the table of known codes has it; the constructor then looks up the message for whatever
 * code was kept. Transport failures skip the parser and use shared constant instances. The retry
 * delay takes a separate path: it is parsed from the header text, stored in the exception, and
 * later read back out of an exception pointer under a limit the caller sets.
 */
#include "network/controlplane/control_plane_api_exception.h"

#include "core/json_fields.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace qf {
namespace {

// The array size must equal the number of entries. Too small a size does not compile, but too
// large a size fills the rest with empty views, and an empty server code would then count as
// known. The transport codes are left out on purpose of the lookup: a server that sends
// "client_closed" gets "server_error", so it cannot pass for a local failure.
constexpr std::array<std::string_view, 51> kKnownServerCodes = {
    "review_access_denied",
    "review_access_busy",
    "unsupported_media_type",
    "invalid_request",
    "body_too_large",
    "invalid_json",
    "missing_credential",
    "invalid_credential",
    "rate_limited",
    "shutting_down",
    "public_key_fingerprint_mismatch",
    "invalid_public_key",
    "space_not_found",
    "access_denied",
    "conflict",
    "service_unavailable",
    "internal_error",
    "invalid_action",
    "device_not_authorized",
    "authentication_failed",
    "idempotency_conflict",
    "live_session_unavailable",
    "camera_not_ready",
    "camera_busy",
    "priority_preemption_confirmation_required",
    "control_plane_unavailable",
    "snapshot_too_large",
    "device_transfer_pending_capacity",
    "device_transfer_status_capacity",
    "interactive_device_capacity",
    "device_transfer_destination_unavailable",
    "device_transfer_not_pending",
    "device_transfer_authentication_failed",
    "device_transfer_forbidden",
    "device_not_revocable",
    "last_interactive_device",
    "current_device_revoke_forbidden",
    "device_inventory_too_large",
    "device_not_found",
    "signup_unavailable",
    "stale_camera_revision",
    "stale_grant_revision",
    "grant_not_found",
    "invitation_not_found",
    "membership_reactivation_conflict",
    "account_recovery_failed",
    "account_recovery_configuration_failed",
    "account_recovery_unavailable",
    "account_recovery_conflict",
    "account_recovery_forbidden",
    "deletion_unavailable",
};

// A known code needs no entry here: "conflict" and "invalid_json" have none and fall back to the
// general rejection text, as does "server_error". The map is built on first use, so callers need
// no set-up order. A new server code must go into the table of known codes as well, or its message
// here is not reached through the parser.
const std::map<std::string, std::string, std::less<>> &safeMessages() {
  static const std::map<std::string, std::string, std::less<>> messages = {
      {"review_access_denied", "Review sign-in could not be verified. Check the credentials and try again."},
      {"review_access_busy", "Review sign-in is temporarily busy. Try again shortly."},
      {"rate_limited", "Too many control-plane requests. Try again later."},
      {"device_not_authorized", "This account device is not authorized."},
      {"authentication_failed", "The account device proof was rejected."},
      {"invalid_credential", "The account session is no longer valid."},
      {"space_not_found", "This Space is unavailable."},
      {"access_denied", "This account cannot access the requested Space."},
      {"idempotency_conflict", "This retry key does not match its original request."},
      {"live_session_unavailable", "The durable live session is unavailable or already consumed."},
      {"camera_not_ready", "This camera is not ready for a new live session."},
      {"camera_busy", "This camera already has a pending or active live session."},
      {"priority_preemption_confirmation_required",
       "Opening this camera requires explicit priority preemption confirmation."},
      {"device_transfer_pending_capacity", "This account already has the maximum pending trusted transfers."},
      {"device_transfer_status_capacity", "The trusted-transfer status capacity has been reached."},
      {"interactive_device_capacity", "This account already has the maximum trusted devices."},
      {"device_transfer_destination_unavailable", "This destination device is unavailable for trusted transfer."},
      {"device_transfer_not_pending", "This trusted transfer is no longer pending."},
      {"device_transfer_authentication_failed", "The destination device proof was rejected."},
      {"device_transfer_forbidden", "This account device cannot authorize that trusted transfer."},
      {"device_not_revocable", "The selected account device cannot be revoked here."},
      {"last_interactive_device", "The last active account device cannot be revoked."},
      {"current_device_revoke_forbidden", "The current device cannot revoke itself. Use local logout instead."},
      {"device_inventory_too_large", "The account device inventory exceeds the supported limit."},
      {"device_not_found", "The selected account device is unavailable."},
      {"signup_unavailable", "New owner setup is temporarily unavailable. Try again later."},
      {"stale_camera_revision", "The camera changed before this request completed. Refresh and retry."},
      {"stale_grant_revision", "The camera grant changed. Refresh before retrying."},
      {"grant_not_found", "The selected camera grant is unavailable."},
      {"invitation_not_found", "This household invitation is unavailable."},
      {"membership_reactivation_conflict", "The revoked membership changed before it could be restored."},
      {"account_recovery_failed", "Account recovery could not be verified. Check the kit and retry."},
      {"account_recovery_configuration_failed", "Recovery Kit setup could not be verified. Refresh and try again."},
      {"account_recovery_unavailable", "Account recovery is temporarily unavailable. Try again later."},
      {"account_recovery_conflict", "The Recovery Kit configuration changed. Refresh before retrying."},
      {"account_recovery_forbidden", "This account device cannot configure Recovery Kit access."},
      {"deletion_unavailable", "Account deletion is temporarily unavailable. No local data was removed."},
      {"snapshot_too_large", "The authorized camera list exceeds the supported limit."},
      {"service_unavailable", "The control-plane service is temporarily unavailable."},
      {"control_plane_unavailable", "The control-plane service is temporarily unavailable."},
      {"shutting_down", "The control-plane service is temporarily unavailable."},
      {"client_closed", "The control-plane client is closed."},
      {"network_error", "The control-plane service could not be reached."},
      {"request_timeout", "The control-plane service did not respond in time."},
      {"response_error", "The control-plane response could not be read."},
      {"response_timeout", "The control-plane response did not finish in time."},
  };
  return messages;
}

const std::string kRejected = "The control-plane request was rejected.";

}  // namespace

bool isKnownControlPlaneServerCode(const std::string &code) {
  return std::find(kKnownServerCodes.begin(), kKnownServerCodes.end(), code) != kKnownServerCodes.end();
}

// The returned reference points into static storage, either the map or the fallback text, so it
// stays valid after the call and needs no copy.
const std::string &safeControlPlaneApiMessage(const std::string &code) {
  const auto &messages = safeMessages();
  const auto found = messages.find(code);
  return found == messages.end() ? kRejected : found->second;
}

// The code is copied into the base and not moved, because the message lookup reads the same string
// and the order in which arguments are evaluated is not fixed. A move could empty it before the
// lookup.
ControlPlaneApiException::ControlPlaneApiException(std::string code, std::optional<int> statusCode, bool retryable,
                                                   std::optional<std::chrono::seconds> retryAfter)
    : HttpApiException(code, safeControlPlaneApiMessage(code), statusCode, retryable, retryAfter) {}

// Not retryable, unlike the four other transport failures: a closed client stays closed, so the
// same request on it would fail again. The instance is shared and constant; throwing it or making
// an exception pointer from it copies it.
const ControlPlaneApiException &ControlPlaneApiException::clientClosed() {
  static const ControlPlaneApiException value("client_closed", std::nullopt, false, std::nullopt);
  return value;
}
const ControlPlaneApiException &ControlPlaneApiException::networkError() {
  static const ControlPlaneApiException value("network_error", std::nullopt, true, std::nullopt);
  return value;
}
const ControlPlaneApiException &ControlPlaneApiException::requestTimeout() {
  static const ControlPlaneApiException value("request_timeout", std::nullopt, true, std::nullopt);
  return value;
}
const ControlPlaneApiException &ControlPlaneApiException::responseError() {
  static const ControlPlaneApiException value("response_error", std::nullopt, true, std::nullopt);
  return value;
}
const ControlPlaneApiException &ControlPlaneApiException::responseTimeout() {
  static const ControlPlaneApiException value("response_timeout", std::nullopt, true, std::nullopt);
  return value;
}

// Code and retryability are decided separately: the code comes from the body, retryability from
// the status alone. A 503 whose body names "camera_busy" gives that code and is retryable; a 409
// with the same body is not. A 404 with an empty body gives "server_error", not retryable.
ControlPlaneApiException parseControlPlaneApiError(int status, const Json &errorBody,
                                                   std::optional<std::chrono::seconds> retryAfter) {
  std::string code = "server_error";
  // Any other shape of error body keeps the generic code.
  struct OtherShape {};
  // OtherShape is a type local to this function, so the handler below swallows only shape
  // mismatches found here; an unrelated exception, such as a failed allocation, still reaches the
  // caller.
  try {
    requireExactKeys(errorBody, {"error"}, OtherShape{});
    const Json &error = requireField<JsonObject>(errorBody, "error", OtherShape{});
    requireExactKeys(error, {"code", "message"}, OtherShape{});
    // The server's message text is required to be a string and is otherwise dropped here.
    requireField<std::string>(error, "message", OtherShape{});
    const std::string serverCode = requireField<std::string>(error, "code", OtherShape{});
    // An unknown code is not an error: the generic code simply stays, so callers that compare
    // codes never meet text the server made up.
    if (isKnownControlPlaneServerCode(serverCode)) code = serverCode;
  } catch (const OtherShape &) {
  }
  // These are the statuses where the same request may succeed later: 408, 429 and everything from
  // 500 up. Other refusals, such as 400 or 403, are final for that request.
  const bool retryable = status == 408 || status == 429 || status >= 500;
  return ControlPlaneApiException(std::move(code), status, retryable, retryAfter);
}

// Unusable text gives no delay instead of an error, so a bad header cannot hide the refusal it
// came with. " 120 " gives 120 seconds and "3600" is cut to 600, while "0", "-5", "1.5" and the
// HTTP date form give none.
std::optional<std::chrono::seconds> parseControlPlaneRetryAfter(const std::optional<std::string> &header) {
  if (!header) return std::nullopt;
  const QByteArray text = QByteArray::fromStdString(*header).trimmed();
  if (text.isEmpty()) return std::nullopt;
  // Whole seconds: digits only, no sign.
  for (const char c : text) {
    // The number conversion below would accept a leading sign, so "+5" has to be turned away here.
    if (c < '0' || c > '9') return std::nullopt;
  }
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  // The conversion clears ok when the digits overflow 64 bits, so a 20-digit value such as
  // 99999999999999999999 gives no delay and is not cut to the maximum.
  if (!ok || value <= 0) return std::nullopt;
  return std::chrono::seconds(std::min<qlonglong>(value, 600));
}

std::optional<std::chrono::milliseconds> controlPlaneRetryAfterOf(std::exception_ptr error,
                                                                  std::chrono::milliseconds longest) {
  // Rethrowing a null exception pointer is undefined behaviour, so the empty case must leave
  // before the try block.
  if (!error) return std::nullopt;
  try {
    // An exception pointer does not show its type, so it is rethrown and caught here. The
    // catch-all after the specific handler keeps any other failure from leaving this function; it
    // ends in the empty result below.
    std::rethrow_exception(error);
  } catch (const ControlPlaneApiException &api) {
    // The two durations have different units, so the type is given explicitly and the seconds
    // convert to milliseconds without loss. A stored 30 seconds with a longest of 10000 ms gives
    // 10000 ms; with 60000 ms it gives 30000 ms.
    if (api.retryAfter()) return std::min<std::chrono::milliseconds>(*api.retryAfter(), longest);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace qf
