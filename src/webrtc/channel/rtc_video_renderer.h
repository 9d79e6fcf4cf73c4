#pragma once
// A texture renderer of the engine: an observable value (size and rotation of the picture) that
// notifies on every replacement, plus the latest picture the engine delivered for its texture.
// Initialized once (single flight), given sources, disposed once; events after dispose are
// ignored. UI thread only.
#include "core/async/shared_operation.h"
#include "webrtc/channel/media_stream_native.h"
#include "webrtc/channel/webrtc_event_routes.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qf {

class WebRTC;

struct RTCVideoValue {
  double width = 0.0;
  double height = 0.0;
  int rotation = 0;
  QString toString() const;
  bool operator==(const RTCVideoValue &) const = default;
};

class RTCVideoRenderer : public QObject {
  Q_OBJECT

 public:
  explicit RTCVideoRenderer(WebRTC &webrtc, QObject *parent = nullptr);
  ~RTCVideoRenderer() override;

  const RTCVideoValue &value() const { return value_; }
  std::optional<qint64> textureId() const { return textureId_; }
  const MediaStreamPtr &srcObject() const { return srcObject_; }
  bool isDisposed() const { return disposed_; }
  int videoWidth() const { return static_cast<int>(value_.width); }
  int videoHeight() const { return static_cast<int>(value_.height); }
  // The latest picture of the texture; null before the first frame and after the source is cleared.
  const QImage &currentFrame() const { return frame_; }

  QCoro::Task<> initialize();
  // Sets the source (none detaches); trackId selects the track, "0" when none is given.
  QCoro::Task<> setSrcObject(MediaStreamPtr stream, std::optional<QString> trackId = std::nullopt);
  QCoro::Task<> dispose();

 signals:
  void valueChanged();
  void frameChanged();

 private:
  void setValue(const RTCVideoValue &value);
  void onTextureEvent(const Json &event);
  void onTextureFrame(const QImage &frame);
  QCoro::Task<> runInitialize();

  WebRTC *webrtc_;
  RTCVideoValue value_;
  std::optional<qint64> textureId_;
  MediaStreamPtr srcObject_;
  bool disposed_ = false;
  std::optional<SharedOperation<>> initializing_;
  WebRtcEventRoute route_;
  QImage frame_;
  std::shared_ptr<bool> alive_;
};

}  // namespace qf
