#pragma once
// One viewer live session the camera claimed from the control plane, as the composition root hands it
// to the camera's durable live runtime: the hand-off (credential and the connection token it was
// claimed with), the service step that completes it, and the factory of its one durable peer, which
// may be opened once and only within the server's media ceiling. UI thread only.
#include "media/live/durable_live_peer_bundle.h"
#include "media/live/live_video_sample.h"
#include "media/live/remote_camera_control.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>

namespace qf {

namespace durable_camera_text {
inline constexpr char kCeilingExceeded[] = "A camera peer cannot exceed its server media ceiling.";
inline constexpr char kTicketReused[] = "A durable camera ticket cannot be reused.";
inline constexpr char kNotAuthenticated[] = "The durable camera socket has not authenticated.";
inline constexpr char kPriorityMismatch[] = "The camera video priority mismatches server policy.";
inline constexpr char kProfileExceedsPolicy[] = "The camera video profile exceeds server policy.";
}  // namespace durable_camera_text

// What the composition root's createDurableCameraLivePeer takes.
struct DurableCameraLivePeerRequest {
  ControlPlaneCameraLiveSessionHandoff handoff;
  std::optional<LiveVideoProfile> initialVideoProfile;
  LiveLocalMediaStreamProvider localMediaStreamProvider;
  RemoteCameraControlAvailabilityProvider remoteCameraControlAvailabilityProvider;
  RemoteCameraControlHandler remoteCameraControlHandler;
  std::optional<LiveVideoPriority> videoPriority;
};

using DurableCameraLivePeerFactory = std::function<DurableLivePeerBundle(DurableCameraLivePeerRequest request)>;
using DurableCameraHandoffCompletion = std::function<QCoro::Task<>(ControlPlaneCameraLiveSessionHandoff handoff)>;

// The sender values of a viewer's server media policy.
LiveVideoPriority liveVideoPriorityOf(LiveViewerPriority priority);
LiveVideoProfile liveVideoCeilingOf(ViewerMaximumVideoProfile profile);

// The initial profile a camera peer starts at: the given one, else balanced (saver under a saver
// ceiling). Throws LivePeerStateError when `videoPriority` is not the server's, or the profile is above
// the ceiling.
LiveVideoProfile checkedDurableCameraVideoProfile(const ViewerLiveMediaPolicy &policy,
                                                  std::optional<LiveVideoProfile> initialVideoProfile,
                                                  std::optional<LiveVideoPriority> videoPriority);

class ControlPlaneDurableCameraLiveClaim {
 public:
  ControlPlaneDurableCameraLiveClaim(ControlPlaneCameraLiveSessionHandoff handoff,
                                     DurableCameraHandoffCompletion completeHandoff,
                                     DurableCameraLivePeerFactory createPeer);

  const ControlPlaneCameraLiveSessionHandoff &handoff() const { return handoff_; }
  const QString &sessionId() const { return handoff_.credential().sessionId(); }
  bool viewerAudioAuthorized() const { return handoff_.acceptViewerAudio(); }
  bool cameraControlAuthorized() const { return handoff_.acceptCameraControl(); }
  LiveVideoPriority priority() const;
  LiveVideoProfile serverCeiling() const;
  bool opened() const { return opened_; }
  bool handoffCompleted() const { return handoffCompleted_; }

  // Throws LivePeerStateError above the server ceiling or when opened before; whatever the factory
  // throws passes through.
  DurableLivePeerBundle openPolicyPeer(LiveVideoProfile initialProfile,
                                       LiveLocalMediaStreamProvider localMediaStreamProvider,
                                       RemoteCameraControlAvailabilityProvider availability,
                                       RemoteCameraControlHandler handler);
  QCoro::Task<> completeAuthenticatedHandoff();

  // "ControlPlaneDurableCameraLiveClaim(session: [REDACTED], viewerAudioAuthorized: ..., ...)".
  std::string printed() const;

 private:
  ControlPlaneCameraLiveSessionHandoff handoff_;
  DurableCameraHandoffCompletion completeHandoff_;
  DurableCameraLivePeerFactory createPeer_;
  bool opened_ = false;
  bool handoffCompleted_ = false;
};

}  // namespace qf
