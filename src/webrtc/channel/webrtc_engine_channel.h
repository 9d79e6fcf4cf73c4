#pragma once
// The in-process form of the native WebRTC engine's channels: one method channel (invokeMethod) and
// the event channels, carried as signals: one global stream and one stream per peer connection and
// per video texture, told apart by the object's identifier. Engines emit every signal on the UI
// thread; listeners run synchronously while the engine emits. A texture also delivers its pictures
// (textureFrame), which stand for the shared texture of a native engine.
#include "core/strict_json.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <QCoroTask>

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
  using QObject::QObject;
  ~WebRtcEngineChannel() override = default;

  // Sends one call with one argument value (a map, or null for none). Completes with the success
  // value (null for none) or throws WebRtcPlatformException.
  virtual QCoro::Task<Json> invokeMethod(QString method, Json arguments) = 0;

 signals:
  void globalEvent(const qf::Json &event);
  void peerConnectionEvent(const QString &peerConnectionId, const qf::Json &event);
  void textureEvent(qint64 textureId, const qf::Json &event);
  void textureFrame(qint64 textureId, const QImage &frame);
};

}  // namespace qf

Q_DECLARE_METATYPE(qf::Json)
