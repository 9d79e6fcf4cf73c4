#pragma once
// What the owner of a live peer controller gives it at construction: the camera's local media and
// video profiles, the viewer's audio and feature switches, the camera's control handler and the
// viewer's microphone. Plain values.
#include "media/live/live_peer_driver.h"
#include "media/live/live_peer_state.h"
#include "media/live/live_video_sample.h"
#include "media/live/remote_camera_control.h"
#include "webrtc/channel/media_stream_native.h"

#include <QCoroTask>

#include <functional>
#include <optional>

namespace qf {

// The viewer's microphone: a granted audio stream, or a refusal (no stream).
struct ViewerMicrophoneAccess {
  MediaStreamPtr stream;
  bool granted() const { return stream != nullptr; }
  static ViewerMicrophoneAccess denied() { return {}; }
};

// Opens an audio-only stream ({"audio": true, "video": false}); throws the engine's error.
using ViewerMicrophoneSource = std::function<QCoro::Task<MediaStreamPtr>()>;

struct LivePeerControllerOptions {
  // Required in the camera role.
  LiveLocalMediaStreamProvider localMediaStreamProvider;
  // Given together or not at all; the maximum is at least the initial profile.
  std::optional<LiveVideoProfile> initialCameraVideoProfile;
  std::optional<LiveVideoProfile> maximumCameraVideoProfile;
  LiveVideoPriority initialCameraVideoPriority = LiveVideoPriority::standard;
  bool initialRemoteAudioMuted = false;
  LivePeerViewerFeaturePolicy viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOn();
  // Camera side: applies one incoming control command, and lists the commands accepted now.
  RemoteCameraControlHandler remoteCameraControlHandler;
  RemoteCameraControlAvailabilityProvider remoteCameraControlAvailabilityProvider;
  // Camera side: a viewer's quality request the handler applied is put on the sender here.
  bool applyRemoteVideoQualityInternally = true;
  // Viewer side: the microphone for push-to-talk; without it talk cannot open a microphone.
  ViewerMicrophoneSource viewerMicrophone;
};

}  // namespace qf
