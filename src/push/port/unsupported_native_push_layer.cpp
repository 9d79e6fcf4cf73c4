/*
 * Answers each method name with a fixed reply or an error and keeps no state, and the factory
 * hands that layer to the MethodChannelPlatformPushPort it returns.
 */
#include "push/port/unsupported_native_push_layer.h"

#include "push/port/platform_push_port.h"

namespace qf {

QCoro::Task<Json> UnsupportedNativePushLayer::invokeMethod(QString method, Json arguments) {
  // Checked before the name, so an unknown method called with arguments fails as invalid_arguments
  // and not as MissingNativeHandler.
  if (!arguments.is_null()) throw NativeChannelError("invalid_arguments");
  if (method == QLatin1String("requestAuthorization") || method == QLatin1String("authorizationStatus")) {
    co_return Json("unsupported");
  }
  if (method == QLatin1String("currentToken")) co_return Json{{"registered", false}};
  if (method == QLatin1String("startRegistration")) throw NativeChannelError("native_push_unsupported");
  if (method == QLatin1String("stopRegistration") || method == QLatin1String("close")) co_return Json(true);
  if (method == QLatin1String("coldStartActivation")) co_return Json(nullptr);
  throw MissingNativeHandler();
}

std::unique_ptr<PlatformPushPort> createProductionPlatformPushPort() {
  return std::make_unique<MethodChannelPlatformPushPort>(std::make_shared<UnsupportedNativePushLayer>());
}

}  // namespace qf
