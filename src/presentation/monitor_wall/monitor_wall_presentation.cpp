/*
 * Turns a monitor wall's session and video state into the words, tones and icons to show, with
 * plain functions that keep no state of their own. For a tile, monitorTileInputs takes a snapshot
 * of the entry, monitorTilePresentation tests the special cases in order and then switches on the
 * session phase, and a failed session ends in failedMonitorTilePresentation. The header's pill and
 * safety text are worked out from wall-wide counts and flags instead. The order of the tests is
 * the rule to keep: an unconfirmed cancellation outranks a closed wall, and a closed wall outranks
 * whatever the session is doing.
 */
#include "presentation/monitor_wall/monitor_wall_presentation.h"

#include "presentation/monitor_wall/multi_camera_monitor_controller.h"

#include <algorithm>

namespace qf {

namespace {

using P = DurableViewerSessionPhase;
using R = DurableViewerSessionFailureReason;
using T = MonitorTileTone;
using I = MonitorTileIcon;

// The title and label are literals decoded as UTF-8, while the detail comes as a finished QString
// because some details carry a number.
MonitorTilePresentation shown(const char *title, QString detail, const char *label, T tone, I icon, bool busy) {
  return {QString::fromUtf8(title), std::move(detail), QString::fromUtf8(label), tone, icon, busy};
}

// Adds the number and a full stop, so the text passed in must end with a space: "Attempt " with 3
// gives "Attempt 3."
QString attempt(const char *text, int number) {
  return QString::fromUtf8(text) + QString::number(number) + QLatin1Char('.');
}

}  // namespace

// The colours are written as 0xAARRGGBB with alpha FF, so they are opaque.
QColor monitorTileToneColor(MonitorTileTone tone) {
  switch (tone) {
    case T::amber: return QColor::fromRgba(0xFFF4B860);
    case T::green: return QColor::fromRgba(0xFF5FE0C0);
    case T::blue: return QColor::fromRgba(0xFF78A6FF);
    case T::grey: return QColor::fromRgba(0xFFAFBAC9);
  }
  // Reached only by a value outside the enum. The switch has no default, which lets a compiler
  // warn when a new tone is left out.
  return QColor::fromRgba(0xFFAFBAC9);
}

// The entry must have a session, since its pointer is used unchecked. A live peer is optional:
// without one, livePhase stays empty, and a live session without video then reads as still waiting
// for it.
MonitorTileInputs monitorTileInputs(const MultiCameraMonitorEntry &entry) {
  MonitorTileInputs inputs;
  inputs.session = entry.sessionState();
  inputs.oneUseSessionCompleted = entry.session()->everHandedOff();
  if (const LivePeerState *live = entry.liveState()) inputs.livePhase = live->phase;
  inputs.hasVideo = entry.hasVideo();
  return inputs;
}

// Gives one tile per failure reason. A missing reason gets the general text, which is also the
// fallback for reasons that have no text of their own here.
MonitorTilePresentation failedMonitorTilePresentation(std::optional<DurableViewerSessionFailureReason> reason) {
  if (!reason) {
    return shown("Session could not start", QStringLiteral("Other wall cameras remain independent."), "Unavailable",
                 T::amber, I::error, false);
  }
  switch (*reason) {
    case R::cameraNotReady:
      return shown("Camera is not ready", QStringLiteral("Refresh the Glimboard before trying this camera again."),
                   "Not ready", T::amber, I::cameraOff, false);
    case R::priorityPreempted:
      return shown("This view was replaced", QStringLiteral("A higher-priority viewer replaced this wall session."),
                   "Replaced", T::amber, I::lowPriority, false);
    case R::authorizationRevoked:
      return shown("Live access was revoked",
                   QStringLiteral("This account, device, or camera grant no longer allows viewing."), "Revoked",
                   T::amber, I::lock, false);
    case R::protocolViolation:
      return shown("Live connection was rejected", QStringLiteral("The replacement failed a scope or protocol check."),
                   "Rejected", T::amber, I::brokenShield, false);
    case R::cameraAtCapacity:
      return shown("Camera is at capacity", QStringLiteral("All viewer slots of this camera are in use."),
                   "At capacity", T::amber, I::cameraOff, false);
    case R::preemptionConfirmationRequired:
      return shown("Replacing a view needs confirmation",
                   QStringLiteral("Opening this camera requires explicit priority preemption confirmation."),
                   "Needs confirmation", T::amber, I::lowPriority, false);
    case R::cameraDidNotJoin:
      return shown("The camera did not answer",
                   QStringLiteral("It did not join this wall session within 30 seconds. Open the wall again to keep "
                                  "waiting."),
                   "No answer", T::amber, I::cameraOff, false);
    // The only reason shown in grey; the others are amber.
    case R::endedByViewer:
      return shown("Live session ended", QStringLiteral("This wall session was ended here."), "Ended", T::grey,
                   I::cameraOff, false);
    // Reasons of a view that is not live yet, never of a failed one.
    case R::cameraPausedForPrivacy:
    // Leaves the switch for the general text. monitorTilePresentation words these two itself while
    // the session is offline, reconnecting or requesting authorization.
    case R::controlPlaneUnreachable: break;
    case R::reconnectUnavailable:
      return shown("Reconnect could not be authorized",
                   QStringLiteral("Exact old-session revocation or reconnect authority was unavailable."),
                   "Reconnect blocked", T::amber, I::cloudOff, false);
  }
  // Calls itself with no reason, which returns at the first test, so it goes one level deep at
  // most.
  return failedMonitorTilePresentation(std::nullopt);
}

// The first test that holds decides. An offline session whose reason is cameraPausedForPrivacy
// passes the first three tests and gives the blue "Paused" tile; with `ended` true the same
// session stops earlier, at the grey "Ended" tile.
MonitorTilePresentation monitorTilePresentation(const MonitorTileInputs &inputs, bool ended) {
  const DurableViewerSessionState &state = inputs.session;
  // Only the failed phase counts, so a session that is still cancelling is not called unconfirmed
  // and keeps its own text in the switch.
  const bool unconfirmed = state.phase == P::failed && state.cancellationConfirmed == false;
  // Both unconfirmed texts come before the `ended` test, so a closed wall still shows which
  // cameras need attention. This one is for a session that once completed a hand-off, where
  // nothing saved can be removed from the wall.
  if (unconfirmed && inputs.oneUseSessionCompleted) {
    return shown("Session revocation unconfirmed",
                 QStringLiteral("No saved recovery can be removed here. Open this camera once from the Glimboard to "
                                "recover and revoke the unconfirmed server session."),
                 "Revoke pending", T::amber, I::warning, false);
  }
  // This is wording only. Whether the tile offers to abandon the recovery is asked of the session
  // separately, through canAbandonFailedRecovery.
  if (unconfirmed) {
    return shown("Saved recovery needs review",
                 QStringLiteral("Review this exact attempt or keep it for the Glimboard."), "Needs review", T::amber,
                 I::warning, false);
  }
  // From here on a closed wall hides the session's own phase, even a live one with video.
  if (ended) {
    return shown("Monitor wall ended", QStringLiteral("Start a fresh wall from the Glimboard."), "Ended", T::grey,
                 I::stop, false);
  }
  // The two reasons below are looked at only in these phases, so a reason still set in another
  // phase, such as live, does not replace that phase's text.
  const bool lookingAgain =
      state.phase == P::offline || state.phase == P::reconnecting || state.phase == P::requestingAuthorization;
  if (lookingAgain && state.failureReason == R::cameraPausedForPrivacy) {
    return shown("Camera paused for privacy",
                 QStringLiteral("Its privacy shutter is closed. The wall shows it again when it opens."), "Paused",
                 T::blue, I::cameraOff, false);
  }
  // The tile is busy only while a request is under way. Between requests the same text and
  // "Offline" label stand with a still icon, and the attempt number comes from the session's own
  // counter.
  if (lookingAgain && state.failureReason == R::controlPlaneUnreachable) {
    return shown("Server could not be reached",
                 attempt("The control-plane service could not be reached. The same request is sent again. Attempt ",
                         state.reconnectAttempt),
                 "Offline", T::amber, I::cloudOff, state.phase == P::requestingAuthorization);
  }
  switch (state.phase) {
    // A live session need not have a picture yet. Video is tested first, so it wins over a peer
    // phase of error or ended; with no video, those two phases get their own texts and anything
    // else, including no peer at all, means waiting.
    case P::live:
      if (inputs.hasVideo) {
        return shown("Live video", QStringLiteral("Video live • no wall audio"), "Live", T::green, I::camera, false);
      }
      if (inputs.livePhase == LivePeerPhase::error) {
        return shown("Connection ended", QStringLiteral("Leave the wall before starting a fresh session."), "Ended",
                     T::amber, I::error, false);
      }
      if (inputs.livePhase == LivePeerPhase::ended) {
        return shown("Camera disconnected", QStringLiteral("The one-use session was not reused."), "Disconnected",
                     T::amber, I::cameraOff, false);
      }
      return shown("Waiting for video", QStringLiteral("The authorized peer is negotiating media."), "Connecting",
                   T::blue, I::sync, true);
    // A session that has not begun shares the text of one that is requesting, so a new tile shows
    // progress at once.
    case P::idle:
    case P::requestingAuthorization:
      return shown("Creating one-use session", QStringLiteral("Requesting this camera authorization."), "Authorizing",
                   T::blue, I::verifiedUser, true);
    case P::waitingForCamera:
      return shown("Waiting for camera", QStringLiteral("Both roles must authenticate to this session."), "Waiting",
                   T::blue, I::sync, true);
    case P::reconnecting:
      return shown(
          "Restoring camera",
          attempt("Revoking the ended session and checking fresh authorization. Attempt ", state.reconnectAttempt),
          "Reconnecting", T::blue, I::sync, true);
    // Reached for the offline reasons not handled above. It is not busy, because this phase waits
    // between attempts.
    case P::offline:
      return shown("Camera offline",
                   attempt("Waiting before a fresh non-preemptive session. Attempt ", state.reconnectAttempt),
                   "Offline", T::amber, I::cloudOff, false);
    case P::cancelling:
      return shown("Ending authorization", QStringLiteral("Revoking this exact pending session."), "Ending", T::amber,
                   I::cancel, true);
    case P::abandoningRecovery:
      return shown("Removing saved recovery", QStringLiteral("Deleting only this local retry key."), "Removing",
                   T::amber, I::remove, true);
    case P::cancelled:
      return shown("Session not opened", QStringLiteral("The one-use authorization was not reused."), "Cancelled",
                   T::grey, I::cancel, false);
    case P::recoveryAbandoned:
      return shown("Saved recovery removed", QStringLiteral("The old server authorization must expire."), "Removed",
                   T::amber, I::removeSweep, false);
    // Failures whose cancellation is not known to be unconfirmed arrive here, and their reason
    // picks the text after the switch.
    case P::failed: break;
  }
  return failedMonitorTilePresentation(state.failureReason);
}

// The text and the tone are chosen by separate chains. With 4 cameras, 3 connected, 2 showing
// video and 1 failed, the wide pill reads "3 of 4 connected" in amber; with all 4 showing video
// and none failed it reads "All live" in green.
MonitorWallPill monitorWallStatusPill(const MonitorWallCounts &counts, bool ended, bool closing, bool compact) {
  MonitorWallPill pill;
  if (ended) {
    pill.text = QStringLiteral("Ended");
  } else if (closing) {
    pill.text = QStringLiteral("Ending");
  } else if (counts.video == counts.total) {
    pill.text = QStringLiteral("All live");
  } else if (compact) {
    pill.text = QString::number(counts.connected) + QLatin1Char('/') + QString::number(counts.total) +
                QStringLiteral(" linked");
  } else {
    pill.text = QString::number(counts.connected) + QStringLiteral(" of ") + QString::number(counts.total) +
                QStringLiteral(" connected");
  }
  // Closing has no tone of its own: a wall that is ending keeps the tone its counts give.
  if (ended || counts.failed > 0) {
    pill.tone = T::amber;
  } else if (counts.video == counts.total) {
    pill.tone = T::green;
  } else {
    pill.tone = T::blue;
  }
  pill.ended = ended;
  return pill;
}

// The low-light level matters only while the wall is running. After a lifecycle end, one
// unresolved attempt gives "Resolve 1 saved attempt here" and two give "Resolve 2 saved attempts
// here".
QString monitorWallSafetyText(bool endedByLifecycle, int unresolved, ViewerLowLightLevel level) {
  if (endedByLifecycle && unresolved == 0) {
    return QStringLiteral("The wall ended when Quillfence left the foreground. Start a fresh wall from the Glimboard.");
  }
  if (endedByLifecycle) {
    return QStringLiteral("The wall ended outside the foreground. Resolve ") + QString::number(unresolved) +
           (unresolved == 1 ? QStringLiteral(" saved attempt") : QStringLiteral(" saved attempts")) +
           QStringLiteral(" here, or leave and use the Glimboard recovery card.");
  }
  QString text = QStringLiteral(
      "Video-only view. Audio is excluded from media negotiation; use a single-camera view for talk, sound, capture, "
      "and controls.");
  // The leading space separates this sentence from the one before it.
  if (level != ViewerLowLightLevel::off) text += QStringLiteral(" Low-light brightness lift is viewer-only.");
  return text;
}

QString monitorWallTileLabel(const QString &cameraName, const QString &title, bool videoShown,
                             ViewerLowLightLevel level, bool unresolvedRecovery) {
  QString label =
      cameraName + QStringLiteral(". ") + title + QStringLiteral(". Audio excluded from Monitor wall negotiation. ");
  // The low-light sentence is left out when no video is shown, because the lift then has nothing
  // to act on.
  if (videoShown) label += QStringLiteral("Low-light display ") + viewerLowLightLabel(level) + QLatin1Char('.');
  label += QLatin1Char(' ');
  if (unresolvedRecovery) label += QStringLiteral("Double tap to review this saved recovery.");
  // Removes the spaces left at the end when no recovery sentence follows.
  return label.trimmed();
}

// Expects at least one name. The first bullet is part of the fixed text and join puts the others
// only between names, so two names give two bullets, while an empty list would still leave one
// bare bullet.
QString monitorWallLeaveRecoveryText(const QStringList &cameraNames) {
  const qsizetype count = cameraNames.size();
  return QString::number(count) + QLatin1Char(' ') +
         (count == 1 ? QStringLiteral("camera has") : QStringLiteral("cameras have")) +
         QStringLiteral(" an ambiguous saved one-use attempt:\n\n• ") + cameraNames.join(QStringLiteral("\n• ")) +
         QStringLiteral(
             "\n\nKeeping recovery is the safe default. Abandoning removes the local retry keys for every camera "
             "listed above; it does not confirm server revocation, so any old authorization must expire.");
}

// Larger text makes a tile taller for the same width. The scale is held between 1 and 2, so the
// height grows by at most 12 percent: a compact tile 310 wide is 200 high at scale 1 and 224 high
// at scale 2 or more.
double monitorWallTileAspectRatio(bool compact, double textScaleFactor) {
  const double ratio = compact ? 1.55 : 1.62;
  const double scale = std::clamp(textScaleFactor, 1.0, 2.0);
  return ratio / (1.0 + 0.12 * (scale - 1.0));
}

QString printedMonitorRecoveryLeaveChoice(MonitorRecoveryLeaveChoice choice) {
  switch (choice) {
    case MonitorRecoveryLeaveChoice::stay: return QStringLiteral("_MonitorRecoveryLeaveChoice.stay");
    case MonitorRecoveryLeaveChoice::keep: return QStringLiteral("_MonitorRecoveryLeaveChoice.keep");
    case MonitorRecoveryLeaveChoice::abandon: return QStringLiteral("_MonitorRecoveryLeaveChoice.abandon");
  }
  // A value outside the enum prints as stay, the choice that neither leaves nor abandons anything.
  return QStringLiteral("_MonitorRecoveryLeaveChoice.stay");
}

}  // namespace qf
