#pragma once
// The in-process form of the native WebRTC engine's channels: one method channel (invokeMethod) and
// the event channels: one global stream (a signal every listener sees) and one stream per peer
// connection and per video texture, routed by the object's identifier to its own listeners only.
// Engines deliver on the UI thread; listeners run synchronously while the engine delivers. A
// texture also delivers its pictures, which stand for the shared texture of a native engine.
#include "core/strict_json.h"
#include "webrtc/channel/webrtc_event_routes.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

// A platform error of the method channel: a text code, an optional message and optional details.
class WebRtcPlatformException : public std::runtime_error {
 public:
  WebRtcPlatformException(std::string code, std::optional<std::string> message, Json details = nullptr);

  const std::string &code() const { return code_; }
  const std::optional<std::string> &message() const { return message_; }
  const Json &details() const { return details_; }
  // The message, or "null" when the engine gave none.
  std::string messageOrNull() const { return message_.value_or("null"); }

 private:
  std::string code_;
  std::optional<std::string> message_;
  Json details_;
};

class WebRtcEngineChannel : public QObject {
  Q_OBJECT

 public:
  explicit WebRtcEngineChannel(QObject *parent = nullptr)
      : QObject(parent), routes_(std::make_shared<WebRtcEventRoutes>()) {}
  ~WebRtcEngineChannel() override = default;

  // Sends one call with one argument value (a map, or null for none). Completes with the success
  // value (null for none) or throws WebRtcPlatformException.
  virtual QCoro::Task<Json> invokeMethod(QString method, Json arguments) = 0;

  // The stream of one peer connection or one texture; it reaches the listener until the route ends.
  [[nodiscard]] WebRtcEventRoute listenToPeerConnection(const QString &peerConnectionId,
                                                        WebRtcEventRoutes::EventListener onEvent) {
    return routes_->listenToPeerConnection(peerConnectionId, std::move(onEvent));
  }
  [[nodiscard]] WebRtcEventRoute listenToTexture(qint64 textureId, WebRtcEventRoutes::EventListener onEvent,
                                                 WebRtcEventRoutes::FrameListener onFrame) {
    return routes_->listenToTexture(textureId, std::move(onEvent), std::move(onFrame));
  }
  int routedListenerCount() const { return routes_->listenerCount(); }

  // What an engine delivers: each reaches the listeners of that identifier only.
  void deliverPeerConnectionEvent(const QString &peerConnectionId, const Json &event) {
    routes_->deliverPeerConnectionEvent(peerConnectionId, event);
  }
  void deliverTextureEvent(qint64 textureId, const Json &event) { routes_->deliverTextureEvent(textureId, event); }
  void deliverTextureFrame(qint64 textureId, const QImage &frame) { routes_->deliverTextureFrame(textureId, frame); }

 signals:
  void globalEvent(const qf::Json &event);

 private:
  std::shared_ptr<WebRtcEventRoutes> routes_;
};

}  // namespace qf

Q_DECLARE_METATYPE(qf::Json)
