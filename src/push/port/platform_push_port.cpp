/*
 * Turns the native layer's untyped answers and events into typed values, signals and short error
 * codes. Operations go through invoke(), which refuses them once the port is closed, then
 * sanitizedCall(), which narrows failures to known codes, and last a parser that checks the
 * answer's shape. Events take a separate path: the listeners set up in the constructor parse each
 * payload and emit either the value or an error signal.
 */
#include "push/port/platform_push_port.h"

#include "core/async/shared_operation.h"
#include "core/json_fields.h"

#include <QPointer>

#include <array>
#include <string_view>

namespace qf {
namespace {

// The native codes callers may see; sanitizedCall() replaces any other text with
// "native_push_unavailable". The native "native_push_authorization_timed_out" differs from the
// "native_push_authorization_timeout" thrown by requestAuthorization(), so the two time-outs can
// be told apart.
constexpr std::array<std::string_view, 9> kPassedOnCodes = {
    "invalid_arguments",
    "native_push_authorization_timed_out",
    "native_push_closed",
    "native_push_interrupted",
    "native_push_operation_pending",
    "native_push_registration_failed",
    "native_push_unregistration_failed",
    "native_push_unsupported",
    "notification_permission_required",
};

PlatformPushException invalidResponse() { return PlatformPushException("invalid_native_push_response"); }

// A value that is not text and a name that is not known fail alike; neither is mapped to a default
// status.
PlatformPushAuthorizationStatus parseStatus(const Json &value) {
  const auto text = exactValue<QString>(value);
  if (!text) throw invalidResponse();
  const auto status = authorizationStatusFromWire(*text);
  if (!status) throw invalidResponse();
  return *status;
}

void requireTrue(const Json &value) {
  // Comparing the optional itself covers both cases: an empty one (not a boolean) and a plain
  // false are each unequal to true.
  if (exactValue<bool>(value) != true) throw invalidResponse();
}

PlatformPushToken registeredToken(const Json &payload) {
  const auto provider = exactField<QString>(payload, "provider");
  const auto environment = exactField<QString>(payload, "environment");
  const auto appId = exactField<QString>(payload, "appId");
  const auto endpointToken = exactField<QString>(payload, "endpointToken");
  if (!provider || !environment || !appId || !endpointToken) throw invalidResponse();
  // The model's own codes are replaced here, so callers of the port meet a single exception type
  // for a bad answer.
  try {
    return PlatformPushToken(pushProviderFromWire(*provider), pushEnvironmentFromWire(*environment), *appId,
                             *endpointToken);
  } catch (const PushModelException &) {
    throw invalidResponse();
  }
}

}  // namespace

MethodChannelPlatformPushPort::MethodChannelPlatformPushPort(std::shared_ptr<NativePushLayer> native,
                                                             std::chrono::milliseconds authorizationTimeout,
                                                             QObject *parent)
    : PlatformPushPort(parent), native_(std::move(native)), authorizationTimeout_(authorizationTimeout) {
  // The listeners capture this. That holds because the subscriptions are members and cancel
  // themselves while the port is destroyed, even if the shared native layer lives on.
  tokenSubscription_ = native_->tokenEvents()->listen(
      [this](const Json &event) {
        std::optional<PlatformPushToken> token;
        // Only the parsing is guarded: an exception from a connected slot must not be reported as
        // a malformed event.
        try {
          token = parseTokenPayload(event);
        } catch (const PlatformPushException &) {
          emit tokenEventFailed(QStringLiteral("invalid_native_push_event"));
          return;
        }
        // An empty token is a valid event too and is passed on as the end of the registration.
        emit tokenChanged(token);
      },
      [this](const std::string &) { emit tokenEventFailed(QStringLiteral("native_push_event_unavailable")); });
  activationSubscription_ = native_->activationEvents()->listen(
      [this](const Json &event) {
        std::optional<PlatformPushActivation> activation;
        try {
          activation = PlatformPushActivation::fromPayload(event);
        } catch (const PushModelException &) {
          emit activationEventFailed(QStringLiteral("invalid_native_push_event"));
          return;
        }
        emit activated(*activation);
      },
      [this](const std::string &) { emit activationEventFailed(QStringLiteral("native_push_event_unavailable")); });
}

MethodChannelPlatformPushPort::~MethodChannelPlatformPushPort() = default;

std::optional<PlatformPushToken> MethodChannelPlatformPushPort::parseTokenPayload(const Json &payload) {
  if (!payload.is_object()) throw invalidResponse();
  const auto registered = exactField<bool>(payload, "registered");
  if (!registered) throw invalidResponse();
  // The sizes make the shape exact: false must stand alone, and true needs the four token fields,
  // five keys in all. {"registered": true} alone or false with an "appId" beside it is refused.
  if (payload.size() == 1 && !*registered) return std::nullopt;
  if (payload.size() == 5 && *registered) return registeredToken(payload);
  throw invalidResponse();
}

// Static, with the layer taken by value: the coroutine keeps its own share, so a call under way
// does not depend on the port still existing.
QCoro::Task<Json> MethodChannelPlatformPushPort::sanitizedCall(std::shared_ptr<NativePushLayer> native,
                                                               QString method) {
  std::optional<std::string> passedOn;
  try {
    auto calling = native->invokeMethod(std::move(method), Json(nullptr));
    co_return co_await std::move(calling);
  } catch (const PlatformPushException &) {
    // Without this branch the catch-all below would swallow a code that is already in its final
    // form.
    throw;
  } catch (const NativeChannelError &error) {
    if (std::find(kPassedOnCodes.begin(), kPassedOnCodes.end(), error.code()) != kPassedOnCodes.end()) {
      passedOn = error.code();
    }
  } catch (...) {
  }
  // Reached after a failure only. The code is empty for a missing handler, an unlisted code or any
  // foreign exception, and all of these become the same general one.
  throw PlatformPushException(passedOn.value_or("native_push_unavailable"));
}

QCoro::Task<Json> MethodChannelPlatformPushPort::invoke(QString method) {
  // Checked once, before the call starts; a call already under way is not stopped by the flag.
  if (closed_) throw PlatformPushException("native_push_closed");
  return sanitizedCall(native_, std::move(method));
}

QCoro::Task<PlatformPushAuthorizationStatus> MethodChannelPlatformPushPort::requestAuthorization() {
  // The call goes on after a time-out; its late answer settles an operation nobody awaits.
  auto operation = SharedOperation<Json>::start([this] { return invoke(QStringLiteral("requestAuthorization")); });
  auto waiting = settledWithin(operation, authorizationTimeout_);
  // True means the time ran out before an answer came; otherwise the operation has settled and its
  // result is read below.
  if (co_await std::move(waiting)) throw PlatformPushException("native_push_authorization_timeout");
  auto result = operation.result();
  co_return parseStatus(co_await std::move(result));
}

QCoro::Task<PlatformPushAuthorizationStatus> MethodChannelPlatformPushPort::authorizationStatus() {
  auto calling = invoke(QStringLiteral("authorizationStatus"));
  co_return parseStatus(co_await std::move(calling));
}

QCoro::Task<std::optional<PlatformPushToken>> MethodChannelPlatformPushPort::currentToken() {
  auto calling = invoke(QStringLiteral("currentToken"));
  co_return parseTokenPayload(co_await std::move(calling));
}

QCoro::Task<std::optional<PlatformPushToken>> MethodChannelPlatformPushPort::startRegistration() {
  auto calling = invoke(QStringLiteral("startRegistration"));
  co_return parseTokenPayload(co_await std::move(calling));
}

QCoro::Task<> MethodChannelPlatformPushPort::stopRegistration() {
  auto calling = invoke(QStringLiteral("stopRegistration"));
  requireTrue(co_await std::move(calling));
}

QCoro::Task<std::optional<PlatformPushActivation>> MethodChannelPlatformPushPort::coldStartActivation() {
  auto calling = invoke(QStringLiteral("coldStartActivation"));
  const Json answer = co_await std::move(calling);
  // Null is the regular answer for no activation; anything else must be a complete activation
  // payload.
  if (answer.is_null()) co_return std::nullopt;
  try {
    co_return PlatformPushActivation::fromPayload(answer);
  } catch (const PushModelException &) {
    throw invalidResponse();
  }
}

QCoro::Task<> MethodChannelPlatformPushPort::close() {
  if (closed_) co_return;
  // Set before waiting, so operations begun while the native side is closing already fail. It
  // stays set if that call fails, and a later close() returns at once. The call below skips
  // invoke(), which would now refuse it.
  closed_ = true;
  auto calling = sanitizedCall(native_, QStringLiteral("close"));
  requireTrue(co_await std::move(calling));
}

}  // namespace qf
