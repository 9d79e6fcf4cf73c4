/*
 * Turns session values into names and works out new snapshots and permissions from existing ones.
 * Nothing here modifies its inputs: `restrict` and `copyWith` work on a copy and return it, and
 * the two `can` checks only read the snapshot.
 */
#include "media/live/live_peer_state.h"

namespace qf {

QString livePeerPhaseName(LivePeerPhase phase) {
  switch (phase) {
    case LivePeerPhase::idle: return QStringLiteral("idle");
    case LivePeerPhase::preparing: return QStringLiteral("preparing");
    case LivePeerPhase::waitingForPeer: return QStringLiteral("waitingForPeer");
    case LivePeerPhase::negotiating: return QStringLiteral("negotiating");
    case LivePeerPhase::connecting: return QStringLiteral("connecting");
    case LivePeerPhase::connected: return QStringLiteral("connected");
    case LivePeerPhase::reconnecting: return QStringLiteral("reconnecting");
    case LivePeerPhase::ended: return QStringLiteral("ended");
    case LivePeerPhase::error: return QStringLiteral("error");
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new phase lacks a name.
  return {};
}

QString liveSdpTypeName(LiveSdpType type) {
  return type == LiveSdpType::offer ? QStringLiteral("offer") : QStringLiteral("answer");
}

// A switch can only take a permission away: talk granted with `allowsTalk` false gives false, and
// talk refused with `allowsTalk` true stays false.
LivePeerAuthorization LivePeerViewerFeaturePolicy::restrict(const LivePeerAuthorization &authorization) const {
  LivePeerAuthorization narrowed = authorization;
  narrowed.talk = authorization.talk && allowsTalk;
  narrowed.cameraControl = authorization.cameraControl && allowsCameraControl;
  narrowed.receiveAudio = authorization.receiveAudio && allowsRemoteAudio;
  return narrowed;
}

// An empty optional in the change means "keep the current value", so a stored failure or message
// can be emptied only through its clearing flag.
LivePeerState LivePeerState::copyWith(const LivePeerStateChange &change) const {
  LivePeerState next = *this;
  if (change.phase) next.phase = *change.phase;
  if (change.capabilities) next.capabilities = *change.capabilities;
  if (change.remoteVideoAvailable) next.remoteVideoAvailable = *change.remoteVideoAvailable;
  if (change.remoteAudioAvailable) next.remoteAudioAvailable = *change.remoteAudioAvailable;
  if (change.remoteAudioOutputUnavailable) next.remoteAudioOutputUnavailable = *change.remoteAudioOutputUnavailable;
  if (change.talkPhase) next.talkPhase = *change.talkPhase;
  if (change.remoteAudioMuted) next.remoteAudioMuted = *change.remoteAudioMuted;
  if (change.remoteAudioControlInProgress) next.remoteAudioControlInProgress = *change.remoteAudioControlInProgress;
  if (change.remoteCameraControlCapabilitiesKnown) {
    next.remoteCameraControlCapabilitiesKnown = *change.remoteCameraControlCapabilitiesKnown;
  }
  if (change.availableRemoteCameraControls) next.availableRemoteCameraControls = *change.availableRemoteCameraControls;
  if (change.pendingRemoteCameraControlCount) {
    next.pendingRemoteCameraControlCount = *change.pendingRemoteCameraControlCount;
  }
  if (change.failure) next.failure = change.failure;
  if (change.errorMessage) next.errorMessage = change.errorMessage;
  if (change.endReason) next.endReason = change.endReason;
  if (change.remoteHangupReason) next.remoteHangupReason = change.remoteHangupReason;
  if (change.talkFailure) next.talkFailure = change.talkFailure;
  if (change.talkErrorMessage) next.talkErrorMessage = change.talkErrorMessage;
  if (change.remoteAudioErrorMessage) next.remoteAudioErrorMessage = change.remoteAudioErrorMessage;
  // The clearing flags run after the assignments, which is what makes them win: a change with both
  // `failure` and `clearFailure` ends with no failure and no message.
  if (change.clearFailure) {
    next.failure.reset();
    next.errorMessage.reset();
  }
  if (change.clearEndReason) {
    next.endReason.reset();
    next.remoteHangupReason.reset();
  }
  if (change.clearTalkFailure) {
    next.talkFailure.reset();
    next.talkErrorMessage.reset();
  }
  if (change.clearRemoteAudioError) next.remoteAudioErrorMessage.reset();
  // Only audio that arrived can lack an output.
  if (!next.remoteAudioAvailable) next.remoteAudioOutputUnavailable = false;
  return next;
}

bool LivePeerState::canStartTalking() const {
  // `role` is optional, and an empty one compares unequal to viewer, so a snapshot without a
  // session is refused here.
  if (phase != LivePeerPhase::connected || role != LivePeerRole::viewer || !capabilities.talk) return false;
  switch (talkPhase) {
    case LiveTalkPhase::ready:
    case LiveTalkPhase::permissionDenied: return true;
    // After an error, talk may be tried again unless the transport failed; an error with no
    // recorded `talkFailure` also allows it.
    case LiveTalkPhase::error: return talkFailure != LiveTalkFailure::transport;
    default: return false;
  }
}

bool LivePeerState::canRequestRemoteCameraControl(RemoteCameraControlCommand command) const {
  // Until the capabilities are known the answer is false, even for a command already in the set.
  return phase == LivePeerPhase::connected && role == LivePeerRole::viewer && remoteCameraControlCapabilitiesKnown &&
         availableRemoteCameraControls.contains(command);
}

}  // namespace qf
