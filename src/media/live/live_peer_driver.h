#pragma once
// The WebRTC work of one live session as the live peer controller drives it, and the optional
// capability interfaces a driver may add. A driver names the ones it implements in one features
// value, which the controller reads instead of testing the driver's type. A driver lives on the UI
// thread and serves one session; close() may be called in any state.
#include "media/live/live_peer_state.h"
#include "media/live/live_video_sample.h"
#include "domain/ice/quillfence_ice_server.h"
#include "webrtc/channel/media_stream_native.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

// Called by the driver for the life of its peer, on the UI thread.
struct LivePeerDriverCallbacks {
  std::function<void(LiveIceCandidate)> onLocalCandidate;
  std::function<void(LivePeerTransportState)> onConnectionState;
  std::function<void(LiveRemoteMedia)> onRemoteMedia;
  std::function<void(std::exception_ptr)> onError;
};

// Builds its media plan from the session's (restricted) authorization; called before initialize.
class LiveAuthorizationAwarePeerDriver {
 public:
  virtual ~LiveAuthorizationAwarePeerDriver() = default;
  virtual void configureLiveAuthorization(const LivePeerAuthorization &authorization) = 0;
};

// Received audio starts silenced when false; called before initialize.
class LiveInitialRemoteAudioPolicyDriver {
 public:
  virtual ~LiveInitialRemoteAudioPolicyDriver() = default;
  virtual void configureInitialRemoteAudioEnabled(bool enabled) = 0;
};

class LiveRemoteAudioControlDriver {
 public:
  virtual ~LiveRemoteAudioControlDriver() = default;
  virtual QCoro::Task<> setRemoteAudioEnabled(bool enabled) = 0;
};

class LivePushToTalkDriver {
 public:
  virtual ~LivePushToTalkDriver() = default;
  virtual QCoro::Task<> setViewerTalkTrack(MediaStreamTrackPtr track) = 0;
};

class LiveCameraVideoQualityDriver {
 public:
  virtual ~LiveCameraVideoQualityDriver() = default;
  // Called before initialize.
  virtual void configureInitialCameraVideoPolicy(LiveVideoProfile maximum, LiveVideoPriority priority,
                                                 LiveVideoProfile initial) = 0;
  virtual QCoro::Task<> applyCameraVideoProfile(LiveVideoProfile profile) = 0;
  virtual std::optional<LiveVideoProfile> appliedCameraVideoProfile() const = 0;
  virtual QCoro::Task<LiveVideoNetworkSample> sampleCameraVideoNetwork() = 0;
};

// Prepares the ICE configuration of a proposed generation; an empty list keeps the current servers.
class LiveIceRouteQualificationPeerDriver {
 public:
  virtual ~LiveIceRouteQualificationPeerDriver() = default;
  virtual QCoro::Task<> stageIceConfiguration(qint64 iceGeneration, QuillfenceIceServerList servers) = 0;
};

// Switches to an acknowledged ICE generation, restarting ICE when asked.
class LiveIceRestartPeerDriver {
 public:
  virtual ~LiveIceRestartPeerDriver() = default;
  virtual QCoro::Task<> activateIceGeneration(qint64 iceGeneration, bool restart) = 0;
};

// The optional interfaces one driver implements, each pointing into the driver itself (valid while it
// lives), or none.
struct LivePeerDriverFeatures {
  LiveAuthorizationAwarePeerDriver *authorizationAware = nullptr;
  LiveInitialRemoteAudioPolicyDriver *initialRemoteAudioPolicy = nullptr;
  LiveRemoteAudioControlDriver *remoteAudioControl = nullptr;
  LivePushToTalkDriver *pushToTalk = nullptr;
  LiveCameraVideoQualityDriver *cameraVideoQuality = nullptr;
  LiveIceRouteQualificationPeerDriver *iceRouteQualification = nullptr;
  LiveIceRestartPeerDriver *iceRestart = nullptr;

  // Both halves of ICE rotation (the durable route needs them).
  bool rotatesIce() const { return iceRouteQualification != nullptr && iceRestart != nullptr; }
};

class LivePeerDriver {
 public:
  virtual ~LivePeerDriver() = default;

  // `localStream` is the camera's media; none for a viewer.
  virtual QCoro::Task<LivePeerCapabilities> initialize(LivePeerDriverCallbacks callbacks, MediaStreamPtr localStream,
                                                       LivePeerRole role) = 0;
  virtual QCoro::Task<LiveSessionDescription> createOffer() = 0;
  virtual QCoro::Task<LiveSessionDescription> createAnswer() = 0;
  virtual QCoro::Task<> setLocalDescription(LiveSessionDescription description) = 0;
  virtual QCoro::Task<> setRemoteDescription(LiveSessionDescription description) = 0;
  virtual QCoro::Task<> addIceCandidate(LiveIceCandidate candidate) = 0;
  virtual QCoro::Task<> close() = 0;
  // The remote video's renderer once a viewer's driver is initialised; none for a camera.
  virtual RTCVideoRenderer *remoteRenderer() const = 0;
  // The audio tracks received so far in this session (a camera receives a viewer's talk), in the
  // order they came; none for a driver that does not attach received audio.
  virtual std::vector<MediaStreamTrackPtr> receivedAudioTracks() const { return {}; }
  // What this driver offers beyond the calls above; a bare driver offers nothing.
  virtual LivePeerDriverFeatures features() { return {}; }
};

// Produces the driver of one session.
using LivePeerDriverFactory = std::function<QCoro::Task<std::unique_ptr<LivePeerDriver>>()>;
// The camera's active local media, or none.
using LiveLocalMediaStreamProvider = std::function<QCoro::Task<MediaStreamPtr>()>;

}  // namespace qf
