#pragma once
// The media directions one side of a live session may use under its authorization, and the check
// that refuses any session description, local or remote, that would send or receive more. The
// check never repairs an SDP: it passes it or throws LivePeerException(negotiation). Pure logic.
#include "core/strict_json.h"
#include "live/contract/live_peer_authorization.h"

#include <QString>

namespace qf {

enum class LiveMediaDirection { sendReceive, sendOnly, receiveOnly, inactive };

class LiveMediaAuthorizationPlan {
 public:
  // Throws LivePeerArgumentError("authorization", "Live viewing must be authorized.") without liveView.
  static LiveMediaAuthorizationPlan forSession(const LivePeerAuthorization &authorization, LivePeerRole role);

  LiveMediaDirection videoDirection() const { return video_; }
  LiveMediaDirection audioDirection() const { return audio_; }
  bool usesViewerTalkSender() const { return usesViewerTalkSender_; }
  bool acceptsRemoteAudio() const { return acceptsRemoteAudio_; }
  bool receivesVideo() const;
  bool receivesAudio() const;

  // {"mandatory": {"OfferToReceiveAudio": receivesAudio, "OfferToReceiveVideo": receivesVideo}, "optional": []}
  Json nativeReceiveConstraints() const;

 private:
  LiveMediaAuthorizationPlan(LiveMediaDirection video, LiveMediaDirection audio, bool talkSender, bool remoteAudio)
      : video_(video), audio_(audio), usesViewerTalkSender_(talkSender), acceptsRemoteAudio_(remoteAudio) {}

  LiveMediaDirection video_;
  LiveMediaDirection audio_;
  bool usesViewerTalkSender_;
  bool acceptsRemoteAudio_;
};

LiveMediaDirection mirroredLiveMediaDirection(LiveMediaDirection direction);

// The SDP check with explicit allowed directions.
void checkLiveSdpMediaAuthorization(const QString &sdp, LiveMediaDirection allowedAudio,
                                    LiveMediaDirection allowedVideo, bool sendingVideoRequired);
// A description this engine produced: the plan's own directions; the camera must send video.
void validateNativeLocalSdp(const QString &sdp, const LiveMediaAuthorizationPlan &plan, bool roleIsCamera);
// A description the peer sent: the mirrored directions; sending video is never required.
void validateNativeRemoteSdp(const QString &sdp, const LiveMediaAuthorizationPlan &plan);

}  // namespace qf
