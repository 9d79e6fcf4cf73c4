// What a wall tile and the wall's header say for each session and live peer state: the first
// matching row of the tile table wins, the pill's text and tone follow the counts, and the texts
// built from counts and names read as the person expects.
#include "presentation/monitor_wall/monitor_wall_presentation.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using P = DurableViewerSessionPhase;
using R = DurableViewerSessionFailureReason;
using L = LivePeerPhase;
using T = MonitorTileTone;

// Builds a tile's inputs from the phase, with every other field defaulting to "nothing known", so
// a table row spells out just what its match depends on. The optional fields have three states: an
// unset confirmation is not the same as false, which is what the two unconfirmed rows rely on.
MonitorTileInputs inputs(P phase, std::optional<bool> confirmed = std::nullopt, bool completed = false,
                         std::optional<L> live = std::nullopt, bool video = false,
                         std::optional<R> reason = std::nullopt, int attempt = 0) {
  MonitorTileInputs made;
  made.session.phase = phase;
  made.session.cancellationConfirmed = confirmed;
  made.session.failureReason = reason;
  made.session.reconnectAttempt = attempt;
  made.oneUseSessionCompleted = completed;
  made.livePhase = live;
  made.hasVideo = video;
  return made;
}

// Guards the order of the rows as well as their texts. Several inputs satisfy more than one
// condition, so moving a check in the tile table changes a title here.
TEST(MultiCameraMonitorPresentationTest, EachTileShowsTheFirstMatchingRow) {
  struct Case {
    MonitorTileInputs given;
    // Whether the whole wall has ended, handed over beside the tile's own inputs because the same
    // session state then reads differently.
    bool ended;
    const char *title;
    const char *label;
    T tone;
    // Not derivable from the tone: cancelling and removing saved recovery are amber yet busy,
    // while the other amber rows are idle.
    bool busy;
  };
  // The opening rows fix the precedence. A failed session with confirmation false shows "Saved
  // recovery needs review" even with the wall ended, so an unconfirmed attempt outranks the end of
  // the wall. The next two rows give identical live video inputs: ended gives "Monitor wall
  // ended", not ended gives "Live video". With confirmation true a failed session is described by
  // its reason, and without a reason it falls through to "Session could not start".
  const std::vector<Case> cases{
      {inputs(P::failed, false, true), false, "Session revocation unconfirmed", "Revoke pending", T::amber, false},
      {inputs(P::failed, false, false), true, "Saved recovery needs review", "Needs review", T::amber, false},
      {inputs(P::live, std::nullopt, true, L::connected, true), true, "Monitor wall ended", "Ended", T::grey, false},
      {inputs(P::live, std::nullopt, true, L::connected, true), false, "Live video", "Live", T::green, false},
      {inputs(P::live, std::nullopt, true, L::error), false, "Connection ended", "Ended", T::amber, false},
      {inputs(P::live, std::nullopt, true, L::negotiating), false, "Waiting for video", "Connecting", T::blue, true},
      {inputs(P::live, std::nullopt, true), false, "Waiting for video", "Connecting", T::blue, true},
      {inputs(P::live, std::nullopt, true, L::ended), false, "Camera disconnected", "Disconnected", T::amber, false},
      {inputs(P::idle), false, "Creating one-use session", "Authorizing", T::blue, true},
      {inputs(P::requestingAuthorization), false, "Creating one-use session", "Authorizing", T::blue, true},
      {inputs(P::waitingForCamera), false, "Waiting for camera", "Waiting", T::blue, true},
      {inputs(P::reconnecting), false, "Restoring camera", "Reconnecting", T::blue, true},
      {inputs(P::offline), false, "Camera offline", "Offline", T::amber, false},
      {inputs(P::cancelling), false, "Ending authorization", "Ending", T::amber, true},
      {inputs(P::abandoningRecovery), false, "Removing saved recovery", "Removing", T::amber, true},
      {inputs(P::cancelled), false, "Session not opened", "Cancelled", T::grey, false},
      {inputs(P::recoveryAbandoned), false, "Saved recovery removed", "Removed", T::amber, false},
      {inputs(P::failed, true, false, std::nullopt, false, R::cameraNotReady), false, "Camera is not ready",
       "Not ready", T::amber, false},
      {inputs(P::failed, true, true, std::nullopt, false, R::priorityPreempted), false, "This view was replaced",
       "Replaced", T::amber, false},
      {inputs(P::failed, true, false, std::nullopt, false, R::authorizationRevoked), false, "Live access was revoked",
       "Revoked", T::amber, false},
      {inputs(P::failed, true, false, std::nullopt, false, R::protocolViolation), false, "Live connection was rejected",
       "Rejected", T::amber, false},
      {inputs(P::failed, true, false, std::nullopt, false, R::reconnectUnavailable), false,
       "Reconnect could not be authorized", "Reconnect blocked", T::amber, false},
      {inputs(P::failed, true, false, std::nullopt, false, R::preemptionConfirmationRequired), false,
       "Replacing a view needs confirmation", "Needs confirmation", T::amber, false},
      {inputs(P::failed, true, false, std::nullopt, false, R::cameraDidNotJoin), false, "The camera did not answer",
       "No answer", T::amber, false},
      {inputs(P::failed, true), false, "Session could not start", "Unavailable", T::amber, false},
  };
  for (const Case &c : cases) {
    const MonitorTilePresentation shown = monitorTilePresentation(c.given, c.ended);
    // Expectations rather than assertions, so one wrong row does not hide the rest. The streamed
    // title names the row, though a few rows share one, such as the two for "Waiting for video".
    EXPECT_EQ(shown.title, QString::fromUtf8(c.title)) << c.title;
    EXPECT_EQ(shown.shortLabel, QString::fromUtf8(c.label)) << c.title;
    EXPECT_EQ(shown.tone, c.tone) << c.title;
    EXPECT_EQ(shown.busy, c.busy) << c.title;
  }
  // The table leaves the detail line unchecked. Here attempt 3 is passed through to the end of the
  // offline text.
  EXPECT_EQ(
      monitorTilePresentation(inputs(P::offline, std::nullopt, false, std::nullopt, false, std::nullopt, 3), false)
          .detail,
      "Waiting before a fresh non-preemptive session. Attempt 3.");
  EXPECT_EQ(monitorTilePresentation(inputs(P::live, std::nullopt, true, L::connected, true), false).detail,
            "Video live • no wall audio");
  // The colours are written as alpha, red, green, blue; the leading FF makes them opaque, and the
  // comparison includes alpha.
  EXPECT_EQ(monitorTileToneColor(T::amber), QColor::fromRgba(0xFFF4B860));
  EXPECT_EQ(monitorTileToneColor(T::grey), QColor::fromRgba(0xFFAFBAC9));
}

TEST(MultiCameraMonitorPresentationTest, TheHeaderPillFollowsTheCounts) {
  struct Case {
    MonitorWallCounts counts;
    bool ended;
    bool closing;
    bool compact;
    const char *text;
    T tone;
  };
  // The first count is the total and the second the connected tiles, so {3, 2, 2, 0, 0} reads "2
  // of 3 connected", or "2/3 linked" when compact. Raising the fourth count to 1 leaves that text
  // alone and turns blue to amber. Closing replaces the text with "Ending" but keeps the green
  // that the counts earned.
  const std::vector<Case> cases{
      {{3, 2, 2, 0, 0}, false, false, false, "2 of 3 connected", T::blue},
      {{3, 2, 2, 0, 0}, false, false, true, "2/3 linked", T::blue},
      {{3, 3, 3, 0, 0}, false, false, false, "All live", T::green},
      {{3, 2, 2, 1, 0}, false, false, false, "2 of 3 connected", T::amber},
      {{3, 3, 3, 0, 0}, false, true, false, "Ending", T::green},
      {{3, 0, 0, 0, 0}, true, false, false, "Ended", T::amber},
  };
  for (const Case &c : cases) {
    // Three booleans in a row: ended, closing, compact. Swapping two of them still compiles, so
    // keep this order in step with the struct.
    const MonitorWallPill pill = monitorWallStatusPill(c.counts, c.ended, c.closing, c.compact);
    EXPECT_EQ(pill.text, QString::fromUtf8(c.text));
    EXPECT_EQ(pill.tone, c.tone) << c.text;
    // Follows the ended flag alone; the row that is still closing expects false.
    EXPECT_EQ(pill.ended, c.ended);
  }
}

TEST(MultiCameraMonitorPresentationTest, TextsBuiltFromCountsAndNames) {
  EXPECT_EQ(monitorWallSafetyText(true, 1, ViewerLowLightLevel::off),
            "The wall ended outside the foreground. Resolve 1 saved attempt here, or leave and use the Glimboard "
            "recovery card.");
  // A lift other than off adds the closing low-light sentence.
  EXPECT_EQ(monitorWallSafetyText(false, 0, ViewerLowLightLevel::gentle),
            "Video-only view. Audio is excluded from media negotiation; use a single-camera view for talk, sound, "
            "capture, and controls. Low-light brightness lift is viewer-only.");
  // The tile's label names the low-light level even when it is off.
  EXPECT_EQ(monitorWallTileLabel(QStringLiteral("Porch"), QStringLiteral("Live video"), true, ViewerLowLightLevel::off,
                                 false),
            "Porch. Live video. Audio excluded from Monitor wall negotiation. Low-light display Off.");
  // Names are listed in the order given, one bullet a line, and two of them take the plural
  // "cameras have".
  EXPECT_EQ(monitorWallLeaveRecoveryText({QStringLiteral("Porch"), QStringLiteral("Gate")}),
            "2 cameras have an ambiguous saved one-use attempt:\n\n• Porch\n• Gate\n\nKeeping recovery is the safe "
            "default. Abandoning removes the local retry keys for every camera listed above; it does not confirm "
            "server revocation, so any old authorization must expire.");
  // The first 32 characters reach just past "saved", enough to check the count with its singular
  // noun and verb.
  EXPECT_EQ(monitorWallLeaveRecoveryText({QStringLiteral("Porch")}).left(32), "1 camera has an ambiguous saved ");
  EXPECT_DOUBLE_EQ(monitorWallTileAspectRatio(false, 1.0), 1.62);
  // An argument of 3.0 divides 1.55 by 1.12 and not by 3.0, giving about 1.38 where a plain
  // division would give about 0.52.
  EXPECT_DOUBLE_EQ(monitorWallTileAspectRatio(true, 3.0), 1.55 / 1.12);
  EXPECT_EQ(printedMonitorRecoveryLeaveChoice(MonitorRecoveryLeaveChoice::keep), "_MonitorRecoveryLeaveChoice.keep");
}

}  // namespace
}  // namespace qf
