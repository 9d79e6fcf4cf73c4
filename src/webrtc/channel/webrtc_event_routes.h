#pragma once
// The engine channel's per-object event streams: a listener registers under the identifier of one
// peer connection or one video texture and is called only for that object's events (and, for a
// texture, its pictures), so a delivery costs one lookup however many objects listen. A
// registration lasts as long as its WebRtcEventRoute; a route may end while an event is being
// delivered, even from inside its own listener, and may outlive the channel. UI thread only.
#include "core/strict_json.h"

#include <QImage>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <variant>

namespace qf {

class WebRtcEventRoutes;

// One registration; ending it (destruction, reset or assignment) removes its listener.
class WebRtcEventRoute {
 public:
  WebRtcEventRoute() = default;
  ~WebRtcEventRoute() { reset(); }
  WebRtcEventRoute(WebRtcEventRoute &&other) noexcept
      : routes_(std::move(other.routes_)), token_(std::exchange(other.token_, 0)) {}
  WebRtcEventRoute &operator=(WebRtcEventRoute &&other) noexcept;
  WebRtcEventRoute(const WebRtcEventRoute &) = delete;
  WebRtcEventRoute &operator=(const WebRtcEventRoute &) = delete;

  void reset();
  bool active() const;

 private:
  friend class WebRtcEventRoutes;
  WebRtcEventRoute(std::weak_ptr<WebRtcEventRoutes> routes, quint64 token)
      : routes_(std::move(routes)), token_(token) {}

  std::weak_ptr<WebRtcEventRoutes> routes_;
  quint64 token_ = 0;
};

class WebRtcEventRoutes : public std::enable_shared_from_this<WebRtcEventRoutes> {
 public:
  using EventListener = std::function<void(const Json &event)>;
  using FrameListener = std::function<void(const QImage &frame)>;

  [[nodiscard]] WebRtcEventRoute listenToPeerConnection(const QString &peerConnectionId, EventListener onEvent);
  // `onFrame` may be empty for a listener that wants the texture's events only.
  [[nodiscard]] WebRtcEventRoute listenToTexture(qint64 textureId, EventListener onEvent, FrameListener onFrame);

  void deliverPeerConnectionEvent(const QString &peerConnectionId, const Json &event);
  void deliverTextureEvent(qint64 textureId, const Json &event);
  void deliverTextureFrame(qint64 textureId, const QImage &frame);

  // Listeners registered now, for checks that every object let go of its stream.
  int listenerCount() const { return static_cast<int>(keys_.size()); }

 private:
  friend class WebRtcEventRoute;
  struct TextureListener {
    EventListener onEvent;
    FrameListener onFrame;
  };
  using Key = std::variant<QString, qint64>;

  void remove(quint64 token);
  template <typename Listeners, typename Call>
  void deliver(Listeners &byId, const typename Listeners::key_type &id, Call call);

  std::map<QString, std::map<quint64, EventListener>> peers_;
  std::map<qint64, std::map<quint64, TextureListener>> textures_;
  std::map<quint64, Key> keys_;
  quint64 nextToken_ = 1;
};

}  // namespace qf
