/*
 * Ties one engine texture to an observable picture and value. initialize obtains the texture
 * identifier and subscribes to its events and frames, setSrcObject then attaches or clears a
 * stream, and dispose releases the texture. Coroutines may resume after the renderer is destroyed,
 * so they hold a copy of the shared alive_ flag and test it before touching members again.
 */
#include "webrtc/channel/rtc_video_renderer.h"

#include "webrtc/channel/webrtc.h"
#include "webrtc/channel/webrtc_bridge_errors.h"
#include "webrtc/channel/webrtc_json_reader.h"

#include <utility>

namespace qf {

using namespace webrtc_json;

// Sizes carry one decimal, so 640 by 480 at 90 degrees reads "RTCVideoValue(width: 640.0, height:
// 480.0, rotation: 90)".
QString RTCVideoValue::toString() const {
  return QStringLiteral("RTCVideoValue(width: %1, height: %2, rotation: %3)")
      .arg(QString::number(width, 'f', 1), QString::number(height, 'f', 1))
      .arg(rotation);
}

RTCVideoRenderer::RTCVideoRenderer(WebRTC &webrtc, QObject *parent)
    : QObject(parent), webrtc_(&webrtc), alive_(std::make_shared<bool>(true)) {}

// The flag is cleared first for coroutines still waiting on the engine. Dropping the route ends
// the callbacks that captured this.
RTCVideoRenderer::~RTCVideoRenderer() {
  *alive_ = false;
  route_.reset();
}

// Signals even when the value is equal to the old one; the first-frame event and setSrcObject rely
// on that to make listeners refresh.
void RTCVideoRenderer::setValue(const RTCVideoValue &value) {
  value_ = value;
  emit valueChanged();
}

QCoro::Task<> RTCVideoRenderer::initialize() {
  if (disposed_) co_return;
  // A local copy keeps the operation usable when the completion callback clears initializing_
  // during run. After success initializing_ stays set, so later calls share that result and create
  // no second texture.
  std::optional<SharedOperation<>> operation = initializing_;
  if (!operation) {
    // Stored before it runs, so that an initialize ending at once still finds it to clear.
    operation = initializing_.emplace();
    auto alive = alive_;
    operation->run([this] { return runInitialize(); },
                   [this, alive](bool failed) {
                     if (*alive && failed) initializing_.reset();  // a failed initialize may be tried again
                   });
  }
  auto initializing = operation->result();
  co_await std::move(initializing);
}

QCoro::Task<> RTCVideoRenderer::runInitialize() {
  auto alive = alive_;
  Json reply = co_await webrtc_->invokeMethod(QStringLiteral("createVideoRenderer"), Json::object());
  if (!*alive) co_return;
  requireMap(reply, "createVideoRenderer");
  textureId_ = optionalNullableField<qint64>(reply, "textureId", unexpectedValue("textureId"));
  if (textureId_ && !disposed_) {
    route_ = webrtc_->channel().listenToTexture(
        *textureId_, [this](const Json &event) { onTextureEvent(event); },
        [this](const QImage &frame) { onTextureFrame(frame); });
  }
}

void RTCVideoRenderer::onTextureEvent(const Json &event) {
  if (disposed_ || !textureId_) return;
  try {
    requireMap(event, "event");
    const QString name = requireField<QString>(event, "event", unexpectedValue("event"));
    if (name == QLatin1String("didTextureChangeRotation")) {
      auto rotation = optionalNullableField<qint64>(event, "rotation", unexpectedValue("rotation"));
      // Changes go into a copy, so an event with a valid width but a bad height throws before
      // setValue and leaves both old sizes in place.
      RTCVideoValue next = value_;
      if (rotation) next.rotation = static_cast<int>(*rotation);
      setValue(next);
    } else if (name == QLatin1String("didTextureChangeVideoSize")) {
      RTCVideoValue next = value_;
      next.width = requireField<double>(event, "width", unexpectedValue("width"));
      next.height = requireField<double>(event, "height", unexpectedValue("height"));
      setValue(next);
    } else if (name == QLatin1String("didFirstFrameRendered")) {
      setValue(value_);
    }
  } catch (...) {
    // A malformed texture event is dropped.
  }
}

void RTCVideoRenderer::onTextureFrame(const QImage &frame) {
  // Once the source is cleared, late frames are dropped; otherwise they would bring back a picture
  // that is meant to be gone.
  if (disposed_ || !textureId_ || !srcObject_) return;
  frame_ = frame;
  emit frameChanged();
}

QCoro::Task<> RTCVideoRenderer::setSrcObject(MediaStreamPtr stream, std::optional<QString> trackId) {
  if (disposed_) {
    throw WebRtcBridgeException(WebRtcBridgeFailure::renderer, "Can't set srcObject: The RTCVideoRenderer is disposed");
  }
  if (!textureId_) {
    throw WebRtcBridgeException(WebRtcBridgeFailure::renderer, "Call initialize before setting the stream");
  }
  srcObject_ = stream;
  // Copied because dispose may reset textureId_ during the wait, and the error text still needs
  // the number.
  const qint64 texture = *textureId_;
  Json arguments = Json::object();
  arguments["textureId"] = texture;
  arguments["streamId"] = stream ? stream->id().toStdString() : std::string();
  arguments["ownerTag"] = stream ? stream->ownerTag().toStdString() : std::string();
  arguments["trackId"] = trackId ? trackId->toStdString() : std::string("0");
  auto alive = alive_;
  try {
    co_await webrtc_->invokeMethod(QStringLiteral("videoRendererSetSrcObject"), std::move(arguments));
  } catch (const WebRtcPlatformException &error) {
    // disposed_ may be read only while the object lives; a destroyed renderer is reported as
    // disposed.
    const bool disposed = *alive ? disposed_ : true;
    throw WebRtcBridgeException(WebRtcBridgeFailure::renderer,
                                "Got exception for RTCVideoRenderer::setSrcObject: textureId " +
                                    std::to_string(texture) + " [disposed: " + (disposed ? "true" : "false") +
                                    "] with stream " + (stream ? stream->id().toStdString() : "null") +
                                    ", error: " + error.messageOrNull());
  }
  if (!*alive) co_return;
  // Detaching drops the last picture and returns size and rotation to 0. With a stream, the old
  // value stays until the engine reports a new one.
  if (!stream) {
    frame_ = QImage();
    setValue(RTCVideoValue{});
  } else {
    setValue(value_);
  }
}

QCoro::Task<> RTCVideoRenderer::dispose() {
  if (disposed_) co_return;
  // Events stop before the engine call. If that call fails, textureId_ stays and disposed_ remains
  // false, so dispose can be called again.
  route_.reset();
  auto alive = alive_;
  if (textureId_) {
    Json arguments = Json::object();
    arguments["textureId"] = *textureId_;
    try {
      co_await webrtc_->invokeMethod(QStringLiteral("videoRendererDispose"), std::move(arguments));
    } catch (const WebRtcPlatformException &error) {
      throw WebRtcBridgeException(WebRtcBridgeFailure::renderer,
                                  "Failed to RTCVideoRenderer::dispose: " + error.messageOrNull());
    }
    if (!*alive) co_return;
    textureId_.reset();
  }
  disposed_ = true;
  srcObject_.reset();
  frame_ = QImage();
}

}  // namespace qf
