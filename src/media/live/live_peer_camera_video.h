#pragma once
// The camera's sender video of a live session, the camera video role of the live peer controller:
// profiles applied to the bounded sender and network samples read from it, each once the session's
// driver received its video policy and was initialised (the camera video gate) and only while that
// session is current. UI thread only.
#include "core/async/shared_operation.h"
#include "media/live/live_peer_session_core.h"

#include <QObject>

#include <QCoroTask>

#include <optional>

namespace qf {

class LivePeerCameraVideo : public QObject {
 public:
  explicit LivePeerCameraVideo(LivePeerSessionCore &core) : core_(core) {}

  // Throws LivePeerStateError without an active camera session or once it became stale, and
  // LivePeerException(unsupported) over a driver without bounded profiles.
  QCoro::Task<> applyCameraVideoProfile(LiveVideoProfile profile);
  std::optional<LiveVideoProfile> appliedCameraVideoProfile() const;
  // Empty whenever no current camera session can give one.
  QCoro::Task<LiveVideoNetworkSample> sampleCameraVideoNetwork();

  // Session points: a new session opens and drops the previous gate and, as camera, closes a new
  // one; the initialised driver opens it; the session's end opens and drops it.
  void beginSession(LivePeerRole role);
  void open();
  void drop();

 private:
  // Awaits the camera video gate, then the negotiation gate; failures of either are ignored.
  QCoro::Task<> awaitGates();

  LivePeerSessionCore &core_;
  std::optional<SharedOperation<>> gate_;
};

}  // namespace qf
