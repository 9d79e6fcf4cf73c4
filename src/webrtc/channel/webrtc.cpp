/*
 * Sends application calls to the engine channel behind an initialize step and republishes global
 * engine events under their names. A failed initialize throws out of the call that needed it and
 * leaves the flag unset, so the next call tries again.
 */
#include "webrtc/channel/webrtc.h"

#include <utility>

namespace qf {

WebRtcEventChannel::WebRtcEventChannel(WebRtcEngineChannel &channel) {
  connect(&channel, &WebRtcEngineChannel::globalEvent, this, &WebRtcEventChannel::onGlobalEvent);
}

void WebRtcEventChannel::onGlobalEvent(const Json &event) {
  if (!event.is_object()) return;
  auto name = event.find("event");
  if (name == event.end() || !name->is_string()) return;
  // An event {"event": "x", "id": 1} goes out as {"x": {"event": "x", "id": 1}}.
  Json entry = Json::object();
  entry[name->get<std::string>()] = event;
  emit engineEvent(entry);
}

NativeLogsListener::NativeLogsListener(WebRtcEventChannel &events) {
  // Log data and every other global event are read and dropped.
  connect(&events, &WebRtcEventChannel::engineEvent, this, [](const Json &) {});
}

WebRTC::WebRTC(WebRtcEngineChannel &channel)
    : channel_(&channel),
      events_(std::make_unique<WebRtcEventChannel>(channel)),
      alive_(std::make_shared<bool>(true)) {}

WebRTC::~WebRTC() { *alive_ = false; }

QCoro::Task<> WebRTC::initialize(Json options) {
  if (initialized_) co_return;
  // This copy of the flag outlives the object: if it is destroyed during the await, the resumed
  // coroutine sees false and leaves the dead member alone.
  auto alive = alive_;
  Json arguments = Json::object();
  arguments["options"] = std::move(options);
  co_await channel_->invokeMethod(QStringLiteral("initialize"), std::move(arguments));
  if (*alive) initialized_ = true;
}

QCoro::Task<Json> WebRTC::invokeMethod(QString method, Json arguments) {
  if (!logs_) logs_ = std::make_unique<NativeLogsListener>(*events_);
  Json options = Json::object();
  options["logSeverity"] = "none";
  co_await initialize(std::move(options));
  co_return co_await channel_->invokeMethod(std::move(method), std::move(arguments));
}

}  // namespace qf
