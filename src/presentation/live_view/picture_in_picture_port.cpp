/*
 * Turns the native layer's JSON answers and events into checked values, and its errors into coded
 * picture-in-picture exceptions. Requests go through `call`, which maps failures, and their
 * replies then go through a static decoder that rejects a wrong shape. Events take the same strict
 * decoding but reach the error listener instead of throwing. Without native support, the methods
 * answer before they reach the layer.
 */
#include "presentation/live_view/picture_in_picture_port.h"

#include "core/json_fields.h"

#include <initializer_list>
#include <string_view>

namespace qf {
namespace {

LiveViewPictureInPictureException invalidResponse() {
  return LiveViewPictureInPictureException(LiveViewPictureInPictureFailure::invalidResponse);
}

// A map holding exactly `keys`, each a boolean.
void requireBooleanMap(const Json &value, std::initializer_list<std::string_view> keys) {
  // Equal sizes plus every key found below rule out extra fields: with two keys expected, a map
  // that also carries a third field fails here.
  if (!value.is_object() || value.size() != keys.size()) throw invalidResponse();
  for (const std::string_view key : keys) {
    // Tests that the boolean is there, not that it is true, so a field holding false passes.
    if (!exactField<bool>(value, key)) throw invalidResponse();
  }
}

bool validAspect(int dimension) {
  return dimension >= kPictureInPictureMinAspect && dimension <= kPictureInPictureMaxAspect;
}

}  // namespace

MethodChannelLiveViewPictureInPictureNativePort::MethodChannelLiveViewPictureInPictureNativePort(
    std::shared_ptr<NativePictureInPictureLayer> native, bool nativeSupport)
    : native_(std::move(native)), nativeSupport_(nativeSupport) {
  // Lets the methods use `native_` without a null check once they have tested `nativeSupport_`.
  if (nativeSupport_ && !native_) throw std::invalid_argument("A port with native support needs a native layer");
}

LiveViewPictureInPictureNativeStatus MethodChannelLiveViewPictureInPictureNativePort::decodeStatus(const Json &reply) {
  requireBooleanMap(reply, {"available", "active"});
  const bool available = *exactField<bool>(reply, "available");
  const bool active = *exactField<bool>(reply, "active");
  // Checked before the value is built, whose constructor would throw std::invalid_argument, a type
  // the callers' coded-failure handling does not cover.
  if (active && !available) throw invalidResponse();
  return LiveViewPictureInPictureNativeStatus(available, active);
}

bool MethodChannelLiveViewPictureInPictureNativePort::decodeBool(const Json &reply) {
  const auto value = exactValue<bool>(reply);
  if (!value) throw invalidResponse();
  return *value;
}

bool MethodChannelLiveViewPictureInPictureNativePort::decodeActiveEvent(const Json &event) {
  requireBooleanMap(event, {"active"});
  return *exactField<bool>(event, "active");
}

// Static, with the layer passed by value: the coroutine frame shares ownership, so the layer
// outlives the wait even if the port is destroyed meanwhile.
QCoro::Task<Json> MethodChannelLiveViewPictureInPictureNativePort::call(
    std::shared_ptr<NativePictureInPictureLayer> native, QString method, Json arguments) {
  bool transport = false;
  try {
    auto calling = native->invokeMethod(std::move(method), std::move(arguments));
    co_return co_await std::move(calling);
  } catch (const LiveViewPictureInPictureException &) {
    // A coded failure keeps its own code; anything else thrown by the layer becomes `transport`
    // below.
    throw;
  } catch (...) {
    transport = true;
  }
  if (transport) throw LiveViewPictureInPictureException(LiveViewPictureInPictureFailure::transport);
  co_return Json();
}

QCoro::Task<LiveViewPictureInPictureNativeStatus> MethodChannelLiveViewPictureInPictureNativePort::status() {
  if (!nativeSupport_) co_return LiveViewPictureInPictureNativeStatus(false, false);
  auto calling = call(native_, QStringLiteral("status"), Json(nullptr));
  // After this wait the method touches no member, just the local reply and a static decoder.
  const Json reply = co_await std::move(calling);
  co_return decodeStatus(reply);
}

QCoro::Task<bool> MethodChannelLiveViewPictureInPictureNativePort::enter(int aspectWidth, int aspectHeight) {
  // Runs before the support check, so a width of 0 or 4097 reports `invalidAspectDimensions` even
  // without native support. Being thrown inside a coroutine, the exception reaches the caller when
  // it awaits the task.
  if (!validAspect(aspectWidth) || !validAspect(aspectHeight)) {
    throw LiveViewPictureInPictureException(LiveViewPictureInPictureFailure::invalidAspectDimensions);
  }
  if (!nativeSupport_) throw LiveViewPictureInPictureException(LiveViewPictureInPictureFailure::unavailable);
  auto calling =
      call(native_, QStringLiteral("enter"), Json{{"aspectWidth", aspectWidth}, {"aspectHeight", aspectHeight}});
  const Json reply = co_await std::move(calling);
  // A false reply is a valid refusal and is returned as such, not thrown.
  co_return decodeBool(reply);
}

QCoro::Task<bool> MethodChannelLiveViewPictureInPictureNativePort::requestClose() {
  if (!nativeSupport_) co_return true;
  auto calling = call(native_, QStringLiteral("close"), Json(nullptr));
  const Json reply = co_await std::move(calling);
  co_return decodeBool(reply);
}

NativeEventSubscription MethodChannelLiveViewPictureInPictureNativePort::listenActiveEvents(ActiveListener onActive,
                                                                                            ErrorListener onError) {
  if (!nativeSupport_) return {};
  // The callbacks capture the two listeners by value and not the port, so they do not depend on
  // its lifetime.
  return native_->activeEvents()->listen(
      [onActive, onError](const Json &event) {
        bool active = false;
        try {
          // Just the decoding sits inside the try, so an exception thrown by `onActive` is not
          // mistaken for a malformed event.
          active = decodeActiveEvent(event);
        } catch (const LiveViewPictureInPictureException &failure) {
          if (onError) onError(failure);
          return;
        }
        if (onActive) onActive(active);
      },
      [onError](const std::string &) {
        // The channel's error text is dropped; the listener gets the code alone.
        if (onError) onError(LiveViewPictureInPictureException(LiveViewPictureInPictureFailure::eventStream));
      });
}

std::unique_ptr<LiveViewPictureInPictureNativePort> createProductionPictureInPicturePort() {
  // The null layer passes the constructor's check because support is false.
  return std::make_unique<MethodChannelLiveViewPictureInPictureNativePort>(nullptr, false);
}

}  // namespace qf
