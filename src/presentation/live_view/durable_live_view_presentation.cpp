/*
 * Turns a session state into what the authorization surface says: title, message, status, colour,
 * icon, the permissions in effect and the notes below. The functions keep nothing between calls,
 * so the same arguments give the same answer. The main one decides in steps: first two causes that
 * explain a search for the camera, then the phase, and for a failed phase the failure reason.
 * Permissions and the failure note read the same state on their own, and both test for revocation
 * before anything else.
 */
#include "presentation/live_view/durable_live_view_presentation.h"

#include "presentation/live_view/live_phase_presentation.h"

namespace qf {

namespace {

using P = DurableViewerSessionPhase;
using R = DurableViewerSessionFailureReason;
using namespace durable_live_colors;

// The literals are read as UTF-8 and the message is moved into the result. The colour goes through
// fromRgba, which keeps the alpha byte; the palette constants carry 0xFF there, so they are
// opaque.
DurableAuthorizationPresentation shown(const char *title, QString message, const char *status, QRgb color,
                                       DurableLiveIcon icon) {
  return {QString::fromUtf8(title), std::move(message), QString::fromUtf8(status), QColor::fromRgba(color), icon};
}

// A reconnect's message, after the cause of the drop when it was the media path.
QString attempt(const DurableViewerSessionState &state, const char *text) {
  // The number is joined directly to the text, so `text` has to end in a space: "Attempt " with
  // reconnectAttempt 3 gives "Attempt 3."
  const QString message = QString::fromUtf8(text) + QString::number(state.reconnectAttempt) + QLatin1Char('.');
  if (!state.mediaPathFailed) return message;
  return livePeerFailureMessage(LivePeerFailure::connection) + QLatin1Char(' ') + message;
}

// Phase failed: the failure reason decides.
DurableAuthorizationPresentation failedAuthorizationPresentation(const DurableViewerSessionState &state,
                                                                 bool establishedEnded) {
  // Each test returns at once, so a reason with its own wording does not reach the shared texts at
  // the end, where cancellationConfirmed and establishedEnded are looked at.
  if (state.failureReason == R::cameraNotReady) {
    return shown("Camera is not ready",
                 QStringLiteral("The camera stopped waiting or its readiness expired. Return to the Glimboard and "
                                "refresh before trying again."),
                 "Not ready", kAmber, DurableLiveIcon::videoCameraOff);
  }
  if (state.failureReason == R::priorityPreempted) {
    return shown("This view was replaced",
                 QStringLiteral("A higher-priority viewer replaced this session. Quillfence will not automatically "
                                "replace another viewer."),
                 "Replaced", kAmber, DurableLiveIcon::priority);
  }
  if (state.failureReason == R::authorizationRevoked) {
    return shown("Live access was revoked",
                 QStringLiteral("The current account, device, or camera grant no longer authorizes this live view."),
                 "Revoked", kAmber, DurableLiveIcon::lock);
  }
  if (state.failureReason == R::cameraAtCapacity) {
    return shown("Camera is at capacity",
                 QStringLiteral("All viewer slots of this camera are in use, so no live session was opened. Return "
                                "to the Glimboard: the camera's card shows when a slot is free again."),
                 "At capacity", kAmber, DurableLiveIcon::block);
  }
  if (state.failureReason == R::preemptionConfirmationRequired) {
    return shown("Replacing a view needs confirmation",
                 QStringLiteral("Opening this camera requires explicit priority preemption confirmation."),
                 "Needs confirmation", kAmber, DurableLiveIcon::priority);
  }
  // The 30 seconds are plain text here and again in durableWaitingNote. A change to how long the
  // view waits has to be carried into both strings.
  if (state.failureReason == R::cameraDidNotJoin) {
    return shown("The camera did not answer",
                 QStringLiteral("The camera did not join this live session within 30 seconds. It may be restarting or "
                                "letting its other viewers in one at a time. Open it again from the Glimboard to keep "
                                "waiting."),
                 "No answer", kAmber, DurableLiveIcon::videoCameraOff);
  }
  // An end the viewer asked for gets grey and a check mark, unlike the amber of the other
  // failures, so it does not read as trouble.
  if (state.failureReason == R::endedByViewer) {
    return shown("Live session ended", QStringLiteral("You ended this live view."), "Ended", kGrey,
                 DurableLiveIcon::check);
  }
  if (state.failureReason == R::protocolViolation) {
    return shown("Live connection was rejected",
                 QStringLiteral("The replacement session failed a scope or protocol check and was not retried."),
                 "Rejected", kAmber, DurableLiveIcon::badShield);
  }
  // Every reason not matched above shares this ending. The title depends on whether a session had
  // been live; the message depends on the reason first and the cancellation second.
  const char *title = establishedEnded ? "Live session ended" : "Live session could not start";
  QString message;
  if (state.failureReason == R::reconnectUnavailable) {
    message = establishedEnded
                  ? QStringLiteral(
                        "The established session ended. Exact server revocation or authority for a fresh "
                        "reconnect could not be proven.")
                  : QStringLiteral(
                        "A fresh session was not started because exact old-session revocation or reconnect "
                        "authority could not be proven.");
  } else if (state.cancellationConfirmed == true) {
    // Said only when the cancellation is known to have worked. An established session that ended
    // can also come here, with its own title above this message.
    message = QStringLiteral("The pending authorization was cancelled before the live route opened.");
  } else {
    // Any value other than a confirmed true lands here, so an unclear outcome is worded as
    // unconfirmed and not as a success.
    message = QStringLiteral(
        "Remote cancellation could not be confirmed. The authorization remains one-use and will "
        "expire; it was not reused.");
  }
  return shown(title, message, "Not connected", kAmber, DurableLiveIcon::error);
}

}  // namespace

// Outer white space is cut before the test for blank: "  Porch " becomes "Porch", while three
// spaces become "Authorized camera".
QString durableCameraLabel(const QString &name) {
  const QString trimmed = name.trimmed();
  return trimmed.isEmpty() ? QStringLiteral("Authorized camera") : trimmed;
}

// `establishedEnded` matters only when the call ends in failedAuthorizationPresentation; the texts
// of the other phases do not depend on it.
DurableAuthorizationPresentation durableAuthorizationPresentation(const DurableViewerSessionState &state,
                                                                  bool establishedEnded) {
  // Why a view that looks for its camera again is not live yet.
  const bool lookingAgain =
      state.phase == P::offline || state.phase == P::reconnecting || state.phase == P::requestingAuthorization;
  // Tested before the switch, since offline and reconnecting would otherwise show their general
  // texts and hide the cause. The limit to the searching phases keeps a reason that is still set
  // from changing the text of a live or waiting session.
  if (lookingAgain && state.failureReason == R::cameraPausedForPrivacy) {
    return shown("Camera paused for privacy",
                 QStringLiteral("The camera closed its privacy shutter. The live view comes back here when it opens "
                                "again."),
                 "Paused", kBlue, DurableLiveIcon::videoCameraOff);
  }
  // Wins over the phase text in the same way, and counts attempts: reconnectAttempt 2 ends the
  // message in "Attempt 2."
  if (lookingAgain && state.failureReason == R::controlPlaneUnreachable) {
    return shown("Server could not be reached",
                 attempt(state,
                         "The control-plane service could not be reached. Quillfence sends the same live request "
                         "again until it answers. Attempt "),
                 "Offline", kAmber, DurableLiveIcon::cloudOff);
  }
  // Every case returns except failed. With no default case, a compiler that warns about switches
  // can report a new phase that has no text.
  switch (state.phase) {
    case P::idle:
      return shown("Preparing authorized live view",
                   QStringLiteral("No camera or microphone is opened on this viewer."), "Preparing", kBlue,
                   DurableLiveIcon::hourglass);
    case P::requestingAuthorization:
      return shown("Creating a one-use live session",
                   QStringLiteral("The account control plane is issuing a new role-specific credential for this exact "
                                  "viewer and camera."),
                   "Authorizing", kBlue, DurableLiveIcon::verifiedShield);
    case P::waitingForCamera:
      return shown("Waiting for the camera",
                   QStringLiteral("Media negotiation begins only after both roles authenticate to the same server "
                                  "session."),
                   "Waiting", kBlue, DurableLiveIcon::sync);
    case P::live:
      return shown("Authorized", QStringLiteral("The live controller now owns this one-use session."), "Authorized",
                   kTeal, DurableLiveIcon::lockOpen);
    // Blue marks an attempt that is running, while offline below is amber because the view is
    // between attempts. Both put the media path failure first when there was one, through
    // attempt().
    case P::reconnecting:
      return shown("Restoring live view",
                   attempt(state,
                           "The ended session is being revoked and a fresh non-preemptive authorization is being "
                           "checked. Attempt "),
                   "Reconnecting", kBlue, DurableLiveIcon::sync);
    case P::offline:
      return shown("Camera connection is offline",
                   attempt(state,
                           "The old one-use session is closed. Quillfence will retry with a fresh non-preemptive "
                           "authorization after a bounded delay. Attempt "),
                   "Offline", kAmber, DurableLiveIcon::cloudOff);
    case P::cancelling:
      return shown("Cancelling the pending session",
                   QStringLiteral("Quillfence is asking the control plane to revoke this exact live authorization."),
                   "Cancelling", kAmber, DurableLiveIcon::cancel);
    case P::abandoningRecovery:
      return shown("Removing saved recovery",
                   QStringLiteral("The local retry key is being removed after your explicit confirmation. This does "
                                  "not claim server revocation."),
                   "Removing", kAmber, DurableLiveIcon::deleteMark);
    case P::cancelled:
      return shown("Live request cancelled", QStringLiteral("The pending one-use authorization was not reused."),
                   "Cancelled", kGrey, DurableLiveIcon::cancel);
    case P::recoveryAbandoned:
      return shown("Saved recovery removed",
                   QStringLiteral("The old server authorization was not reused and must expire. Return to the "
                                  "Glimboard to start a separate session."),
                   "Recovery removed", kAmber, DurableLiveIcon::deleteSweep);
    // Leaves the switch, so that the failure reason is examined in one place after it.
    case P::failed: break;
  }
  return failedAuthorizationPresentation(state, establishedEnded);
}

// Both parts are needed: the revoked reason in a phase other than failed does not take the
// permissions away.
bool durableAccessRevoked(const DurableViewerSessionState &state) {
  return state.phase == P::failed && state.failureReason == R::authorizationRevoked;
}

// The order of the result comes from the order of the appends, not from the order in the snapshot.
QStringList durableEffectivePermissions(const DurableViewerSessionState &state, const QStringList &snapshotPermissions,
                                        const LivePeerViewerFeaturePolicy &policy) {
  QStringList permissions;
  // Comes before the resolved branch, because a session that was authorized and then revoked may
  // still have authorizationResolved and its grants set. Without this exit they would still be
  // listed.
  if (durableAccessRevoked(state)) return permissions;
  // Once resolved, the authorization alone decides. A snapshot that lists talk does not help when
  // mayTalk is false: the result is then live_view, plus camera_control if mayControlCamera is
  // set.
  if (state.authorizationResolved) {
    permissions << QStringLiteral("live_view");
    if (state.mayTalk) permissions << QStringLiteral("talk");
    if (state.mayControlCamera) permissions << QStringLiteral("camera_control");
    return permissions;
  }
  // Before that, a permission has to be in the snapshot, and talk and camera control also need
  // their policy switch. A snapshot of talk and live_view with allowsTalk off gives live_view
  // alone.
  if (snapshotPermissions.contains(QStringLiteral("live_view"))) permissions << QStringLiteral("live_view");
  if (policy.allowsTalk && snapshotPermissions.contains(QStringLiteral("talk"))) permissions << QStringLiteral("talk");
  if (policy.allowsCameraControl && snapshotPermissions.contains(QStringLiteral("camera_control"))) {
    permissions << QStringLiteral("camera_control");
  }
  return permissions;
}

// The first matching text wins, so the order of the tests is part of the result. The screen asks
// for this note in the phases failed, cancelled and recoveryAbandoned.
QString durableFailureNote(const DurableViewerSessionState &state, bool canAbandonRecovery, bool establishedEnded) {
  if (durableAccessRevoked(state)) {
    // Nothing here can start again: the camera card this view came from is gone with the grant.
    return QStringLiteral(
        "This camera is no longer shared with this account. The Glimboard shows only the cameras this account may "
        "still watch.");
  }
  // A value that is neither false nor true fails this test and the two for true below, and then
  // gets the last text unless the phase is recoveryAbandoned.
  const bool unconfirmed = state.cancellationConfirmed == false;
  // Tested before establishedEnded: when both flags are true, the note has to explain the abandon
  // button, which the screen shows in the failed phase under the same two conditions.
  if (unconfirmed && state.phase != P::recoveryAbandoned && canAbandonRecovery) {
    return QStringLiteral(
        "Keeping recovery is the safe default. A fresh session remains blocked until cancellation "
        "succeeds or you explicitly abandon the saved retry key.");
  }
  if (unconfirmed && state.phase != P::recoveryAbandoned && establishedEnded) {
    return QStringLiteral(
        "The live session ended, but server revocation could not be confirmed. The completed "
        "authorization was not reused and will expire automatically.");
  }
  // The two tests above leave this phase out, so that an unconfirmed cancellation does not offer a
  // recovery that has already been removed.
  if (state.phase == P::recoveryAbandoned) {
    return QStringLiteral(
        "The saved retry key was removed by your explicit choice. The unconfirmed server session "
        "was not reused and must expire.");
  }
  // The narrower case goes first. A confirmed cancellation in another phase, such as failed, falls
  // to the next text.
  if (state.cancellationConfirmed == true && state.phase == P::cancelled) {
    return QStringLiteral(
        "Any saved pending authorization was cancelled. Return and tap the camera again to create a "
        "separate one-use session.");
  }
  if (state.cancellationConfirmed == true) {
    return QStringLiteral(
        "Start a fresh live session from the camera card. This one-use authorization is never "
        "retried.");
  }
  // Left for an unconfirmed end with no recovery to abandon and no established session, and for a
  // cancellation whose outcome is not set.
  return QStringLiteral(
      "Remote cancellation could not be confirmed. No saved recovery action is available on this "
      "route; any one-use authorization was not reused and will expire automatically.");
}

// The empty string doubles as the signal to hide the label: renderSurface shows it only when there
// is text.
QString durableWaitingNote(const DurableViewerSessionState &state) {
  if (state.phase != P::waitingForCamera && state.phase != P::reconnecting) return {};
  // The camera takes up a waiting session within its claim interval of 25 s, and the view's port waits
  // 30 s for it to join.
  return QStringLiteral(
      "The camera checks for new live sessions about every 25 seconds, so this can take up to 30 seconds.");
}

}  // namespace qf
