#pragma once
// A viewer's peer connections as the live peer driver makes them, each noted by its id, whose media
// path a test can block: while blocked, a new connection is made relay-only with no relay to use, so it
// gathers no candidate, its peer learns none and no path can ever come up, as behind a network that
// drops everything but the control plane. Test-only; UI thread.
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "webrtc/channel/rtc_peer_connection_native.h"

#include <QString>

#include <memory>

namespace qf::testing {

struct BlockableMediaPath {
  bool blocked = false;
  // The latest peer connection made.
  QString lastConnection;
};

inline QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>> blockableConnection(
    WebRTC *webrtc, std::shared_ptr<BlockableMediaPath> path, Json configuration, Json constraints) {
  if (path->blocked) configuration["iceTransportPolicy"] = "relay";
  auto creating = RTCFactoryNative::createPeerConnection(*webrtc, std::move(configuration), std::move(constraints));
  std::unique_ptr<RTCPeerConnectionNative> made = co_await std::move(creating);
  path->lastConnection = made->peerConnectionId();
  co_return made;
}

// The driver's peer-connection factory over `path`.
inline LivePeerConnectionFactory blockableConnections(WebRTC &webrtc, std::shared_ptr<BlockableMediaPath> path) {
  return [bridge = &webrtc, path](Json configuration, Json constraints) {
    return blockableConnection(bridge, path, std::move(configuration), std::move(constraints));
  };
}

}  // namespace qf::testing
