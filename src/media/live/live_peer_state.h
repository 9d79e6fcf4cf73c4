#pragma once
// The vocabulary of one live session between a camera and one viewer: phases, end reasons, the
// capabilities a session may use, the viewer's local feature switches and the immutable snapshot the
// live screens observe. Plain values.
#include "live/contract/live_media_authorization_plan.h"
#include "live/contract/live_peer_authorization.h"
#include "live/contract/live_signaling_port.h"

#include <QString>

#include <optional>
#include <set>

namespace qf {

// Screens group phases by their position, so the order is part of the contract.
enum class LivePeerPhase {
  idle,
  preparing,
  waitingForPeer,
  negotiating,
  connecting,
  connected,
  reconnecting,
  ended,
  error
};
enum class LivePeerEndReason { localHangup, remoteHangup };
enum class LivePeerTransportState { newConnection, connecting, connected, disconnected, failed, closed };
enum class LiveTalkPhase { ready, requestingPermission, active, stopping, permissionDenied, unavailable, error };
enum class LiveTalkFailure { capture, permissionDenied, transport, unavailable };

QString livePeerPhaseName(LivePeerPhase phase);
QString liveSdpTypeName(LiveSdpType type);

struct LivePeerCapabilities {
  bool trickleIce = false;
  bool iceServersConfigured = false;
  bool turnServerConfigured = false;
  bool talk = false;
  bool receiveAudio = false;
  bool remoteAudioControl = false;
  bool operator==(const LivePeerCapabilities &) const = default;
};

struct LiveRemoteMedia {
  bool hasVideo = false;
  bool hasAudio = false;
  // Remote audio arrived but this device has no audio output that plays it.
  bool audioOutputUnavailable = false;
  bool operator==(const LiveRemoteMedia &) const = default;
};

// A viewer's own switches over what the relay allows; all off for background wall views.
struct LivePeerViewerFeaturePolicy {
  bool allowsTalk = true;
  bool allowsCameraControl = true;
  bool allowsRemoteAudio = true;

  static LivePeerViewerFeaturePolicy allOn() { return {true, true, true}; }
  static LivePeerViewerFeaturePolicy allOff() { return {false, false, false}; }
  // The authorization narrowed by these switches; liveView is never changed.
  LivePeerAuthorization restrict(const LivePeerAuthorization &authorization) const;
  bool operator==(const LivePeerViewerFeaturePolicy &) const = default;
};

struct LivePeerState;

// The fields copyWith may change; a clearing flag wins over a value given in the same change.
struct LivePeerStateChange {
  std::optional<LivePeerPhase> phase;
  std::optional<LivePeerCapabilities> capabilities;
  std::optional<bool> remoteVideoAvailable;
  std::optional<bool> remoteAudioAvailable;
  std::optional<bool> remoteAudioOutputUnavailable;
  std::optional<LiveTalkPhase> talkPhase;
  std::optional<bool> remoteAudioMuted;
  std::optional<bool> remoteAudioControlInProgress;
  std::optional<bool> remoteCameraControlCapabilitiesKnown;
  std::optional<std::set<RemoteCameraControlCommand>> availableRemoteCameraControls;
  std::optional<int> pendingRemoteCameraControlCount;
  std::optional<LivePeerFailure> failure;
  std::optional<QString> errorMessage;
  std::optional<LivePeerEndReason> endReason;
  std::optional<QString> remoteHangupReason;
  std::optional<LiveTalkFailure> talkFailure;
  std::optional<QString> talkErrorMessage;
  std::optional<QString> remoteAudioErrorMessage;
  bool clearFailure = false;
  bool clearEndReason = false;
  bool clearTalkFailure = false;
  bool clearRemoteAudioError = false;
};

struct LivePeerState {
  LivePeerPhase phase = LivePeerPhase::idle;
  LivePeerCapabilities capabilities;
  bool remoteVideoAvailable = false;
  bool remoteAudioAvailable = false;
  // Remote audio is available but cannot be heard: no audio output of this device opened.
  bool remoteAudioOutputUnavailable = false;
  int reconnectAttempt = 0;
  LiveTalkPhase talkPhase = LiveTalkPhase::unavailable;
  bool remoteAudioMuted = false;
  bool remoteAudioControlInProgress = false;
  bool remoteCameraControlCapabilitiesKnown = false;
  std::set<RemoteCameraControlCommand> availableRemoteCameraControls;
  int pendingRemoteCameraControlCount = 0;
  bool reconnectAllowed = true;
  std::optional<QString> sessionId;
  std::optional<LivePeerRole> role;
  std::optional<LivePeerFailure> failure;
  std::optional<QString> errorMessage;
  std::optional<LivePeerEndReason> endReason;
  // The reason the peer's hang-up gave ("privacy-shutter-closed"), with end reason remoteHangup only.
  std::optional<QString> remoteHangupReason;
  std::optional<LiveTalkFailure> talkFailure;
  std::optional<QString> talkErrorMessage;
  std::optional<QString> remoteAudioErrorMessage;

  // Session identity (attempt, reconnect permission, id, role) is set only by a new session.
  LivePeerState copyWith(const LivePeerStateChange &change) const;

  bool canStartTalking() const;
  bool canRequestRemoteCameraControl(RemoteCameraControlCommand command) const;
  bool operator==(const LivePeerState &) const = default;
};

}  // namespace qf
