/*
 * Keeps listeners in tables by identifier and gives each registration a token, which its route
 * later uses to remove it. keys_ leads from a token back to its identifier, so removal goes
 * straight to the right table; both must change together. Delivery is synchronous and works from a
 * snapshot of tokens.
 */
#include "webrtc/channel/webrtc_event_routes.h"

#include <QVarLengthArray>

namespace qf {

WebRtcEventRoute &WebRtcEventRoute::operator=(WebRtcEventRoute &&other) noexcept {
  // Without this check a self-move would end the very registration it should keep.
  if (this != &other) {
    reset();
    routes_ = std::move(other.routes_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

void WebRtcEventRoute::reset() {
  // Token 0 marks a route without a registration, since nextToken_ starts at 1; a second reset
  // stops here.
  if (token_ == 0) return;
  if (auto routes = routes_.lock()) routes->remove(token_);
  routes_.reset();
  token_ = 0;
}

bool WebRtcEventRoute::active() const {
  const auto routes = routes_.lock();
  return token_ != 0 && routes && routes->keys_.contains(token_);
}

WebRtcEventRoute WebRtcEventRoutes::listenToPeerConnection(const QString &peerConnectionId, EventListener onEvent) {
  const quint64 token = nextToken_++;
  peers_[peerConnectionId].emplace(token, std::move(onEvent));
  keys_.emplace(token, Key{peerConnectionId});
  // The weak pointer lets a route outlive the table; it requires the table to be owned by a
  // shared_ptr.
  return WebRtcEventRoute(weak_from_this(), token);
}

WebRtcEventRoute WebRtcEventRoutes::listenToTexture(qint64 textureId, EventListener onEvent, FrameListener onFrame) {
  const quint64 token = nextToken_++;
  textures_[textureId].emplace(token, TextureListener{std::move(onEvent), std::move(onFrame)});
  keys_.emplace(token, Key{textureId});
  return WebRtcEventRoute(weak_from_this(), token);
}

void WebRtcEventRoutes::remove(quint64 token) {
  const auto key = keys_.find(token);
  if (key == keys_.end()) return;
  auto eraseFrom = [token](auto &byId, const auto &id) {
    const auto listeners = byId.find(id);
    if (listeners == byId.end()) return;
    listeners->second.erase(token);
    // The emptied entry goes too, so identifiers nobody listens to do not pile up. This
    // invalidates iterators to it, which is why deliver() looks the identifier up again each
    // round.
    if (listeners->second.empty()) byId.erase(listeners);
  };
  if (const auto *peer = std::get_if<QString>(&key->second)) {
    eraseFrom(peers_, *peer);
  } else {
    eraseFrom(textures_, std::get<qint64>(key->second));
  }
  keys_.erase(key);
}

template <typename Listeners, typename Call>
void WebRtcEventRoutes::deliver(Listeners &byId, const typename Listeners::key_type &id, Call call) {
  const auto found = byId.find(id);
  if (found == byId.end()) return;
  // A listener may end routes, its own included, or drop the channel while it runs: the table is
  // kept alive, the tokens are taken first and each is looked up again before its call.
  const auto keep = shared_from_this();
  QVarLengthArray<quint64, 4> tokens;
  for (const auto &entry : found->second) tokens.append(entry.first);
  // With tokens 3, 5 and 7, if the listener of 3 ends route 5, the lookup of 5 misses and 7 is
  // still called. A listener added meanwhile is not in the snapshot and waits for the next
  // delivery.
  for (const quint64 token : tokens) {
    const auto listeners = byId.find(id);
    if (listeners == byId.end()) return;
    const auto listener = listeners->second.find(token);
    if (listener == listeners->second.end()) continue;
    // A listener that ends its own route erases the stored function while it runs; the copy keeps
    // it alive until it returns.
    const auto copy = listener->second;
    call(copy);
  }
}

void WebRtcEventRoutes::deliverPeerConnectionEvent(const QString &peerConnectionId, const Json &event) {
  deliver(peers_, peerConnectionId, [&](const EventListener &listener) {
    if (listener) listener(event);
  });
}

void WebRtcEventRoutes::deliverTextureEvent(qint64 textureId, const Json &event) {
  deliver(textures_, textureId, [&](const TextureListener &listener) {
    if (listener.onEvent) listener.onEvent(event);
  });
}

void WebRtcEventRoutes::deliverTextureFrame(qint64 textureId, const QImage &frame) {
  deliver(textures_, textureId, [&](const TextureListener &listener) {
    if (listener.onFrame) listener.onFrame(frame);
  });
}

}  // namespace qf
