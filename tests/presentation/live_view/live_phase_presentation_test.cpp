/*
 * Pins down the wording, colour and busy flag shown for a live peer's state. The first test builds
 * states by hand, passes them through LivePhasePresentation::from and compares the label, title,
 * message, tone and busy flag with a table. The second calls livePeerFailureMessage directly,
 * including with no failure given. Nothing is shared between the two tests and no window or event
 * loop is needed, so a mismatch points to the mapping itself.
 */
#include "presentation/live_view/live_phase_presentation.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Sets the phase alone and leaves the other fields at their defaults, so a row built from this
// shows the text used when no track, attempt number, end reason or failure is known.
LivePeerState livePhaseState(LivePeerPhase phase) {
  LivePeerState state;
  state.phase = phase;
  return state;
}

TEST(LivePhasePresentationTest, EachPhaseReadsWithItsTextsToneAndProgress) {
  // The connected phase splits three ways: with remote video it reads "Live" and stops being busy,
  // with audio only or no track at all it reads "Connected" and stays busy, because the picture is
  // still awaited.
  LivePeerState liveVideo = livePhaseState(LivePeerPhase::connected);
  liveVideo.remoteVideoAvailable = true;
  LivePeerState audioOnly = livePhaseState(LivePeerPhase::connected);
  audioOnly.remoteAudioAvailable = true;
  // An attempt number of 2 ends up in the message as "attempt 2"; the plain reconnecting row, with
  // the default number, expects a sentence without one.
  LivePeerState secondAttempt = livePhaseState(LivePeerPhase::reconnecting);
  secondAttempt.reconnectAttempt = 2;
  LivePeerState localEnd = livePhaseState(LivePeerPhase::ended);
  localEnd.endReason = LivePeerEndReason::localHangup;
  LivePeerState remoteEnd = livePhaseState(LivePeerPhase::ended);
  remoteEnd.endReason = LivePeerEndReason::remoteHangup;
  LivePeerState failed = livePhaseState(LivePeerPhase::error);
  failed.failure = LivePeerFailure::negotiation;
  // Copied from the failed state, so it still carries the negotiation failure. Its row expects the
  // "did not answer" text instead, which proves that this error message wins over the failure's
  // own sentence.
  LivePeerState unanswered = failed;
  unanswered.errorMessage = QString::fromUtf8(kLivePeerUnavailableMessage);
  const struct {
    LivePeerState state;
    const char *label;
    const char *title;
    const char *message;
    QRgb tone;
    bool busy;
  } cases[] = {
      {livePhaseState(LivePeerPhase::idle), "Starting", "Preparing live view",
       "The paired viewer session is about to start.", 0x78A6FF, true},
      {livePhaseState(LivePeerPhase::preparing), "Preparing", "Preparing secure live view",
       "Contacting the paired camera and waiting for it to join.", 0x78A6FF, true},
      {livePhaseState(LivePeerPhase::waitingForPeer), "Waiting", "Waiting for camera",
       "The viewer is ready. The paired camera has not joined yet.", 0xF4B860, true},
      {livePhaseState(LivePeerPhase::negotiating), "Negotiating", "Negotiating protected stream",
       "The devices are agreeing on a compatible WebRTC session.", 0x78A6FF, true},
      {livePhaseState(LivePeerPhase::connecting), "Connecting", "Connecting to camera",
       "Signaling is ready. Waiting for the live media path.", 0x78A6FF, true},
      {liveVideo, "Live", "Live video connected", "The remote video track is active.", 0x5FE0C0, false},
      {audioOnly, "Connected", "Connected — waiting for video",
       "Remote audio is available. No video track has arrived yet.", 0x5FE0C0, true},
      {livePhaseState(LivePeerPhase::connected), "Connected", "Connected — waiting for video",
       "The peer connection is active. No remote media track has arrived yet.", 0x5FE0C0, true},
      {livePhaseState(LivePeerPhase::reconnecting), "Reconnecting", "Reconnecting to camera",
       "The connection was interrupted. Restoring the paired session.", 0xF4B860, true},
      {secondAttempt, "Reconnecting", "Reconnecting to camera", "Restoring the paired session — attempt 2.", 0xF4B860,
       true},
      {localEnd, "Ended", "Live view ended", "You ended this live view.", 0xAFBAC9, false},
      {remoteEnd, "Ended", "Live view ended", "The paired camera ended this live view.", 0xAFBAC9, false},
      {livePhaseState(LivePeerPhase::ended), "Ended", "Live view ended", "The live viewer session has ended.", 0xAFBAC9,
       false},
      {failed, "Unavailable", "Live view unavailable", "A compatible WebRTC session could not be negotiated.", 0xFF6675,
       false},
      {unanswered, "Unavailable", "Live view unavailable",
       "The paired camera did not answer. Check that it is in Camera Mode, then try again.", 0xFF6675, false},
  };
  // The expected message is unique to its row, so it is printed with the other checks to tell
  // which state failed; the label would not do, since "Connected" and "Ended" repeat.
  for (const auto &c : cases) {
    const LivePhasePresentation shown = LivePhasePresentation::from(c.state);
    // The expected texts are decoded as UTF-8 because some hold a long dash, which a Latin-1
    // conversion would turn into several wrong characters.
    EXPECT_EQ(shown.label, QString::fromUtf8(c.label)) << c.message;
    EXPECT_EQ(shown.title, QString::fromUtf8(c.title)) << c.message;
    EXPECT_EQ(shown.message, QString::fromUtf8(c.message));
    // QColor::rgb() returns an opaque alpha in its top byte, 0xFF78A6FF for example, so the mask
    // drops it before the comparison with the table's 0x78A6FF.
    EXPECT_EQ(shown.tone.rgb() & 0xFFFFFF, c.tone) << c.message;
    EXPECT_EQ(shown.busy, c.busy) << c.message;
  }
}

TEST(LivePhasePresentationTest, FailureMessages) {
  const struct {
    // Optional because a state can be in error without naming a failure; an empty value must read
    // the same as the unknown failure.
    std::optional<LivePeerFailure> failure;
    const char *message;
  } cases[] = {
      {LivePeerFailure::signaling, "The paired camera could not be reached through signaling."},
      {LivePeerFailure::localMediaUnavailable, "Required media resources are unavailable on this device."},
      {LivePeerFailure::negotiation, "A compatible WebRTC session could not be negotiated."},
      {LivePeerFailure::connection, "The live media connection ended unexpectedly."},
      {LivePeerFailure::protocol, "The camera sent signaling data this viewer could not accept."},
      {LivePeerFailure::unsupported, "Live viewing is not supported on this device."},
      {LivePeerFailure::unknown, "The live viewer session could not be started."},
      {std::nullopt, "The live viewer session could not be started."},
  };
  for (const auto &c : cases) EXPECT_EQ(livePeerFailureMessage(c.failure), QString::fromUtf8(c.message));
}

}  // namespace
}  // namespace qf
