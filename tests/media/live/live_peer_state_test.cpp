/*
 * Pins down the value types of the live peer layer: what a fresh state holds, how a change is
 * merged into a copy, and which questions about talking, camera control and usability a state or
 * sample answers with yes. The tests build plain values, call one pure method and compare, so no
 * controller, driver or event loop is involved. Refusals are mostly tested by starting from a
 * value that passes and spoiling one condition, which ties each refusal to a single cause.
 */
#include "media/live/live_peer_state.h"
#include "media/live/live_video_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qf {
namespace {

TEST(LivePeerState, InitialStateIsIdleWithNothingKnown) {
  const LivePeerState state;
  EXPECT_EQ(state.phase, LivePeerPhase::idle);
  EXPECT_EQ(state.capabilities, LivePeerCapabilities{});
  EXPECT_EQ(state.talkPhase, LiveTalkPhase::unavailable);
  // Reconnecting starts out permitted while everything else is empty or idle, so code that wants
  // to forbid it has to say so explicitly.
  EXPECT_TRUE(state.reconnectAllowed);
  EXPECT_FALSE(state.sessionId);
  EXPECT_FALSE(state.role);
  EXPECT_TRUE(state.availableRemoteCameraControls.empty());
}

// Every field is filled in the old state and nearly all again in the change, so neither keeping
// "old" nor taking "new" can pass. If copyWith applied the clear flags before the values,
// next.errorMessage would be "new" instead of empty.
TEST(LivePeerState, ClearingFlagsWinOverValuesOfTheSameChange) {
  LivePeerState state;
  state.failure = LivePeerFailure::connection;
  state.errorMessage = QStringLiteral("old");
  state.endReason = LivePeerEndReason::localHangup;
  state.talkFailure = LiveTalkFailure::capture;
  state.talkErrorMessage = QStringLiteral("talk");
  state.remoteAudioErrorMessage = QStringLiteral("audio");

  LivePeerStateChange change;
  change.failure = LivePeerFailure::protocol;
  change.errorMessage = QStringLiteral("new");
  change.endReason = LivePeerEndReason::remoteHangup;
  change.talkFailure = LiveTalkFailure::transport;
  change.remoteAudioErrorMessage = QStringLiteral("again");
  change.clearFailure = true;
  change.clearEndReason = true;
  // This one flag has to empty two fields: talkFailure and talkErrorMessage. In the same way
  // clearFailure empties both failure and errorMessage, so a message cannot outlive the failure it
  // describes.
  change.clearTalkFailure = true;
  change.clearRemoteAudioError = true;
  const LivePeerState next = state.copyWith(change);
  EXPECT_FALSE(next.failure);
  EXPECT_FALSE(next.errorMessage);
  EXPECT_FALSE(next.endReason);
  EXPECT_FALSE(next.talkFailure);
  EXPECT_FALSE(next.talkErrorMessage);
  EXPECT_FALSE(next.remoteAudioErrorMessage);
}

TEST(LivePeerState, CopyWithKeepsSessionIdentity) {
  LivePeerState state;
  state.sessionId = QStringLiteral("pair-1");
  state.role = LivePeerRole::viewer;
  state.reconnectAttempt = 3;
  // False is the opposite of the default, so a copyWith that rebuilt the state from defaults
  // instead of copying it would be noticed here.
  state.reconnectAllowed = false;
  LivePeerStateChange change;
  change.phase = LivePeerPhase::connected;
  const LivePeerState next = state.copyWith(change);
  EXPECT_EQ(next.phase, LivePeerPhase::connected);
  EXPECT_EQ(next.sessionId, state.sessionId);
  EXPECT_EQ(next.role, state.role);
  EXPECT_EQ(next.reconnectAttempt, 3);
  EXPECT_FALSE(next.reconnectAllowed);
}

// Meets every condition for talking except the two passed in, so a case built from it depends on
// the talk phase and failure alone.
LivePeerState connectedViewerWithTalk(LiveTalkPhase talkPhase, std::optional<LiveTalkFailure> failure) {
  LivePeerState state;
  state.phase = LivePeerPhase::connected;
  state.role = LivePeerRole::viewer;
  state.capabilities.talk = true;
  state.talkPhase = talkPhase;
  state.talkFailure = failure;
  return state;
}

TEST(LivePeerState, CanStartTalkingOnlyForAConnectedViewerWithTalk) {
  struct Case {
    const char *name;
    LivePeerState state;
    bool expected;
  };
  // These three states are ready to talk in all but one respect: the role, the connection phase or
  // the talk capability. Each proves that its own condition is checked and not implied by the
  // others.
  LivePeerState camera = connectedViewerWithTalk(LiveTalkPhase::ready, std::nullopt);
  camera.role = LivePeerRole::camera;
  LivePeerState connecting = connectedViewerWithTalk(LiveTalkPhase::ready, std::nullopt);
  connecting.phase = LivePeerPhase::connecting;
  LivePeerState noTalk = connectedViewerWithTalk(LiveTalkPhase::ready, std::nullopt);
  noTalk.capabilities.talk = false;
  // The error phase alone does not decide the answer. With a capture failure the user may try
  // again, but with a transport failure talking stays barred. An active talk also answers false,
  // because it cannot be started twice.
  const Case cases[] = {
      {"ready", connectedViewerWithTalk(LiveTalkPhase::ready, std::nullopt), true},
      {"permission denied", connectedViewerWithTalk(LiveTalkPhase::permissionDenied, LiveTalkFailure::permissionDenied),
       true},
      {"capture error", connectedViewerWithTalk(LiveTalkPhase::error, LiveTalkFailure::capture), true},
      {"transport error", connectedViewerWithTalk(LiveTalkPhase::error, LiveTalkFailure::transport), false},
      {"active", connectedViewerWithTalk(LiveTalkPhase::active, std::nullopt), false},
      {"unavailable", connectedViewerWithTalk(LiveTalkPhase::unavailable, std::nullopt), false},
      {"camera", camera, false},
      {"not connected", connecting, false},
      {"no talk capability", noTalk, false},
  };
  for (const auto &testCase : cases) EXPECT_EQ(testCase.state.canStartTalking(), testCase.expected) << testCase.name;
}

// The list of controls counts only once the camera's capabilities are marked as known. Here
// setTorch is listed from the start, yet it is refused until the flag is set. After that
// switchLens is still refused because it is not listed, and the camera role is refused even for
// setTorch.
TEST(LivePeerState, CameraControlNeedsPublishedCapabilities) {
  LivePeerState state;
  state.phase = LivePeerPhase::connected;
  state.role = LivePeerRole::viewer;
  state.availableRemoteCameraControls = {RemoteCameraControlCommand::setTorch};
  EXPECT_FALSE(state.canRequestRemoteCameraControl(RemoteCameraControlCommand::setTorch));
  state.remoteCameraControlCapabilitiesKnown = true;
  EXPECT_TRUE(state.canRequestRemoteCameraControl(RemoteCameraControlCommand::setTorch));
  EXPECT_FALSE(state.canRequestRemoteCameraControl(RemoteCameraControlCommand::switchLens));
  state.role = LivePeerRole::camera;
  EXPECT_FALSE(state.canRequestRemoteCameraControl(RemoteCameraControlCommand::setTorch));
}

// The policy has three switches and the authorization four fields; the first field, live view, has
// no switch and passes through unchanged. The rest are combined so that both sides must agree.
TEST(LivePeerViewerFeaturePolicy, RestrictKeepsLiveViewAndNarrowsTheRest) {
  const auto granted = LivePeerAuthorization::allGranted();
  EXPECT_EQ(LivePeerViewerFeaturePolicy::allOn().restrict(granted), granted);
  EXPECT_EQ(LivePeerViewerFeaturePolicy::allOff().restrict(granted),
            (LivePeerAuthorization{true, false, false, false}));
  // Traced by field: live view stays true, the second is granted but switched off, and the third
  // and fourth are switched on but not granted. The result is {true, false, false, false}, so a
  // policy can take rights away but cannot add them.
  const LivePeerAuthorization talkOnly{true, true, false, false};
  EXPECT_EQ((LivePeerViewerFeaturePolicy{false, true, true}.restrict(talkOnly)),
            (LivePeerAuthorization{true, false, false, false}));
  EXPECT_EQ(LivePeerViewerFeaturePolicy::allOn().restrict(LivePeerAuthorization::noneGranted()),
            LivePeerAuthorization::noneGranted());
}

// Each variant differs from base in one field while the candidate text stays the same, so an
// identity built from the text alone would fail. A missing sdpMid must also differ from the mid
// "0".
TEST(LiveIceCandidate, IdentityTellsCandidatesApartByEveryField) {
  const LiveIceCandidate base{QStringLiteral("candidate:1 1 udp 1 127.0.0.1 5000 typ host"), QStringLiteral("0"), 0, 0};
  LiveIceCandidate otherLine = base;
  otherLine.sdpMLineIndex = 1;
  LiveIceCandidate otherGeneration = base;
  otherGeneration.iceGeneration = 1;
  LiveIceCandidate noMid = base;
  noMid.sdpMid.reset();
  EXPECT_EQ(base.identity(), LiveIceCandidate(base).identity());
  EXPECT_NE(base.identity(), otherLine.identity());
  EXPECT_NE(base.identity(), otherGeneration.identity());
  EXPECT_NE(base.identity(), noMid.identity());
}

TEST(LiveVideoNetworkSample, UsableOnlyWithEveryFieldInRange) {
  // A loss of 0.02 is two percent, since the fraction runs from 0 to 1. The last field is false
  // rather than unset: "not limited" is a known answer, while the noLimit variant below has no
  // answer and is unusable.
  const LiveVideoNetworkSample good{0.02, std::chrono::milliseconds(40), 2'000'000, false};
  EXPECT_TRUE(good.isUsable());
  EXPECT_FALSE(LiveVideoNetworkSample{}.isUsable());
  auto nanLoss = good;
  // NaN compares false with every number, so a check written as "below 0 or above 1" would let it
  // through. It needs its own case beside the plain overflow of 1.5.
  nanLoss.lossFraction = std::numeric_limits<double>::quiet_NaN();
  auto highLoss = good;
  highLoss.lossFraction = 1.5;
  auto negativeRtt = good;
  negativeRtt.roundTripTime = std::chrono::milliseconds(-1);
  auto negativeRate = good;
  negativeRate.availableOutgoingBitrate = -1;
  auto noLimit = good;
  noLimit.bandwidthLimited.reset();
  for (const auto &sample : {nanLoss, highLoss, negativeRtt, negativeRate, noLimit}) EXPECT_FALSE(sample.isUsable());
}

}  // namespace
}  // namespace qf
