/*
 * Checks how a session's permissions and role become media directions, and how those directions
 * then limit the SDP exchanged with the peer. The first test covers the plan by itself, the second
 * drives the section checker with explicit directions, and the third joins the two by passing
 * plans to the local and remote validators. Directions are read from the side that owns the
 * description, so a remote sendonly answers a local receive-only plan. Refusals surface as
 * exceptions, with separate types for a bad authorization and for SDP that goes too far.
 */
#include "live/contract/live_media_authorization_plan.h"

#include "live/contract/live_peer_errors.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using D = LiveMediaDirection;

// Viewing is fixed to true because a plan cannot be built without it; the refusal case below
// spells out its own authorization instead.
LivePeerAuthorization auth(bool talk, bool receiveAudio) { return {true, talk, false, receiveAudio}; }

TEST(LiveMediaAuthorizationPlanTest, DirectionsFollowRoleAndPermissions) {
  // The rows cover all eight combinations of role, talk and receiveAudio. Audio mirrors between
  // the roles: with talk alone the viewer sends and the camera receives, and with receiveAudio
  // alone it is the other way round. Video ignores both flags. The talk sender exists only for a
  // viewer with talk, whereas remote audio is accepted by a camera that has talk or a viewer that
  // has receiveAudio.
  struct Case {
    LivePeerRole role;
    bool talk, receiveAudio;
    D video, audio;
    bool talkSender, remoteAudio;
  } cases[] = {
      {LivePeerRole::camera, true, true, D::sendOnly, D::sendReceive, false, true},
      {LivePeerRole::camera, true, false, D::sendOnly, D::receiveOnly, false, true},
      {LivePeerRole::camera, false, true, D::sendOnly, D::sendOnly, false, false},
      {LivePeerRole::camera, false, false, D::sendOnly, D::inactive, false, false},
      {LivePeerRole::viewer, true, true, D::receiveOnly, D::sendReceive, true, true},
      {LivePeerRole::viewer, true, false, D::receiveOnly, D::sendOnly, true, false},
      {LivePeerRole::viewer, false, true, D::receiveOnly, D::receiveOnly, false, true},
      {LivePeerRole::viewer, false, false, D::receiveOnly, D::inactive, false, false},
  };
  for (const auto &c : cases) {
    auto plan = LiveMediaAuthorizationPlan::forSession(auth(c.talk, c.receiveAudio), c.role);
    EXPECT_EQ(plan.videoDirection(), c.video);
    EXPECT_EQ(plan.audioDirection(), c.audio);
    EXPECT_EQ(plan.usesViewerTalkSender(), c.talkSender);
    EXPECT_EQ(plan.acceptsRemoteAudio(), c.remoteAudio);
  }
  // With talk but no receiveAudio the audio direction is send-only, so the constraints must
  // decline incoming audio while still asking for video.
  auto viewer = LiveMediaAuthorizationPlan::forSession(auth(true, false), LivePeerRole::viewer);
  EXPECT_EQ(viewer.nativeReceiveConstraints(),
            (Json{{"mandatory", Json{{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", true}}},
                  {"optional", Json::array()}}));
  // The other three permissions are granted, which shows that they cannot make up for missing
  // viewing permission. FAIL is reached only if no exception is thrown.
  try {
    LiveMediaAuthorizationPlan::forSession(LivePeerAuthorization{false, true, true, true}, LivePeerRole::viewer);
    FAIL();
  } catch (const LivePeerArgumentError &error) {
    EXPECT_EQ(error.name(), "authorization");
    EXPECT_STREQ(error.what(), "Live viewing must be authorized.");
  }
}

// Turns the checker's exception into a boolean for the table. The EXPECT macros do not stop the
// function, so a wrong failure kind or message is reported while the row still yields false. An
// exception of another type escapes and fails the test.
bool passes(const QString &sdp, D audio, D video, bool sendingVideo) {
  try {
    checkLiveSdpMediaAuthorization(sdp, audio, video, sendingVideo);
    return true;
  } catch (const LivePeerException &error) {
    EXPECT_EQ(error.failure(), LivePeerFailure::negotiation);
    EXPECT_STREQ(error.what(), "The native SDP exceeds this live session media authorization.");
    return false;
  }
}

TEST(LiveSdpCheckTest, SectionsAreCheckedAgainstTheAllowedDirections) {
  // The audio and video columns are the widest directions allowed, so sendReceive admits any
  // single direction and inactive admits none. Rows that are refused under sendReceive therefore
  // fail for their syntax or conflicting attributes, not for permission. With sendingVideo set, an
  // inactive video section is refused although it exceeds nothing.
  struct Case {
    const char *sdp;
    D audio, video;
    bool sendingVideo;
    bool ok;
  } cases[] = {
      // Session-level direction applies to a section without its own.
      {"v=0\r\na=sendonly\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", D::receiveOnly, D::inactive, false, false},
      {"v=0\r\na=sendonly\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", D::sendOnly, D::inactive, false, true},
      // Port 0 without bundle-only is ignored; with it the section is checked.
      {"m=audio 0 RTP/AVP 0\na=sendrecv\n", D::inactive, D::inactive, false, true},
      {"m=audio 0 RTP/AVP 0\na=bundle-only\na=sendrecv\n", D::inactive, D::inactive, false, false},
      // Data sections never fail.
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=sendrecv\n", D::inactive, D::inactive, false, true},
      // Malformed media lines.
      {"m=video\n", D::sendReceive, D::sendReceive, false, false},
      {"m=video 70000 RTP/AVP 96\n", D::sendReceive, D::sendReceive, false, false},
      {"m=video 9/2 RTP/AVP 96\na=sendonly\n", D::sendReceive, D::sendReceive, true, true},
      // Conflicting directions in one section or at session level.
      {"m=video 9 RTP/AVP 96\na=sendonly\na=recvonly\n", D::sendReceive, D::sendReceive, false, false},
      {"a=sendonly\na=recvonly\nm=video 9 RTP/AVP 96\n", D::sendReceive, D::sendReceive, false, false},
      // Camera answer whose only video section is inactive.
      {"m=video 9 RTP/AVP 96\na=inactive\n", D::inactive, D::sendOnly, true, false},
      // Case and blanks do not hide a direction.
      {"m=video 9 RTP/AVP 96\n  A=SENDONLY  \n", D::inactive, D::receiveOnly, false, false},
      // No direction at all reads as sendrecv.
      {"m=video 9 RTP/AVP 96\n", D::inactive, D::sendOnly, false, false},
  };
  for (const auto &c : cases) EXPECT_EQ(passes(c.sdp, c.audio, c.video, c.sendingVideo), c.ok) << c.sdp;
}

TEST(LiveSdpCheckTest, LocalAndRemoteRulesUseThePlan) {
  auto viewer = LiveMediaAuthorizationPlan::forSession(auth(false, false), LivePeerRole::viewer);
  // The viewer plan is video receive-only and audio inactive. A camera that only sends fits it;
  // sendrecv would also have the camera receive video, which this viewer may not send.
  EXPECT_NO_THROW(validateNativeRemoteSdp("m=video 9 RTP/AVP 96\na=sendonly\n", viewer));
  EXPECT_THROW(validateNativeRemoteSdp("m=video 9 RTP/AVP 96\na=sendrecv\n", viewer), LivePeerException);
  // Video is within the plan in both local descriptions, so the audio section alone decides:
  // recvonly exceeds the inactive audio direction, and inactive matches it.
  EXPECT_THROW(
      validateNativeLocalSdp("m=video 9 RTP/AVP 96\na=recvonly\nm=audio 9 RTP/AVP 0\na=recvonly\n", viewer, false),
      LivePeerException);
  EXPECT_NO_THROW(
      validateNativeLocalSdp("m=video 9 RTP/AVP 96\na=recvonly\nm=audio 9 RTP/AVP 0\na=inactive\n", viewer, false));

  // Talk without receiveAudio gives the camera receive-only audio. The two texts differ only in
  // the audio attribute, so the refusal of sendrecv comes from its added sending half.
  auto camera = LiveMediaAuthorizationPlan::forSession(auth(true, false), LivePeerRole::camera);
  const char *receivesAudio = "m=video 9 RTP/AVP 96\na=sendonly\nm=audio 9 RTP/AVP 0\na=recvonly\n";
  const char *sendsAudio = "m=video 9 RTP/AVP 96\na=sendonly\nm=audio 9 RTP/AVP 0\na=sendrecv\n";
  EXPECT_NO_THROW(validateNativeLocalSdp(receivesAudio, camera, true));
  EXPECT_THROW(validateNativeLocalSdp(sendsAudio, camera, true), LivePeerException);
}

}  // namespace
}  // namespace qf
