/*
 * Turns the state of a live peer session into what the screen shows: a short badge, a title, a
 * sentence, a colour tone, an icon and a flag. LivePhasePresentation::from chooses by phase and
 * looks further into the state where one phase has several meanings, such as connected without
 * video or ended by a privacy pause. Failures get their sentence from livePeerFailureMessage. Two
 * further variants, for a silent camera and an ended link, are not chosen by from and have to be
 * asked for by the caller. Nothing here keeps state between calls.
 */
#include "presentation/live_view/live_phase_presentation.h"

#include "live/contract/live_signaling_port.h"

namespace qf {

// Keeps the presentation's icon meanings apart from the names of the drawn icons. The switch has
// no default, so a compiler can warn about a new enumerator that lacks an icon.
IconName livePhaseIconName(LivePhaseIcon icon) {
  switch (icon) {
    case LivePhaseIcon::videoCamera: return "camera"_icon;
    case LivePhaseIcon::lock: return "lock"_icon;
    case LivePhaseIcon::hourglass: return "hourglass"_icon;
    case LivePhaseIcon::lockSync: return "sync-lock"_icon;
    case LivePhaseIcon::networkSearch: return "wifi-find"_icon;
    case LivePhaseIcon::live: return "circle"_icon;
    case LivePhaseIcon::videoOff: return "camera-off"_icon;
    case LivePhaseIcon::refresh: return "refresh"_icon;
    case LivePhaseIcon::callEnd: return "call-end"_icon;
    case LivePhaseIcon::error: return "error"_icon;
  }
  // Reached only by a value outside the listed enumerators; the error icon is the fallback.
  return "error"_icon;
}
namespace {

// Tones by meaning rather than by phase: information for steps under way, warning for waiting and
// reconnecting, ready for a connected peer, muted for a normal end, error for failures and a lost
// link.
const QColor kLiveInformationTone(0x78, 0xA6, 0xFF);
const QColor kLiveWarningTone(0xF4, 0xB8, 0x60);
const QColor kLiveReadyTone(0x5F, 0xE0, 0xC0);
const QColor kLiveMutedTone(0xAF, 0xBA, 0xC9);
const QColor kLiveErrorTone(0xFF, 0x66, 0x75);

}  // namespace

// An absent failure and the unknown one share the general sentence at the end: unknown breaks out
// of the switch, and an empty optional skips it.
QString livePeerFailureMessage(std::optional<LivePeerFailure> failure) {
  if (failure) {
    switch (*failure) {
      case LivePeerFailure::signaling:
        return QStringLiteral("The paired camera could not be reached through signaling.");
      case LivePeerFailure::localMediaUnavailable:
        return QStringLiteral("Required media resources are unavailable on this device.");
      case LivePeerFailure::negotiation: return QStringLiteral("A compatible WebRTC session could not be negotiated.");
      case LivePeerFailure::connection: return QStringLiteral("The live media connection ended unexpectedly.");
      case LivePeerFailure::protocol:
        return QStringLiteral("The camera sent signaling data this viewer could not accept.");
      case LivePeerFailure::unsupported: return QStringLiteral("Live viewing is not supported on this device.");
      case LivePeerFailure::unknown: break;
    }
  }
  return QStringLiteral("The live viewer session could not be started.");
}

// The braces fill the fields by position, so their order must match the struct. The last flag is
// false for live video, an ordinary end and an error, where nothing more is awaited, and true for
// the phases still on their way, including a connection without video and a privacy pause.
LivePhasePresentation LivePhasePresentation::from(const LivePeerState &state) {
  switch (state.phase) {
    case LivePeerPhase::idle:
      return {"Starting",           "Preparing live view",      "The paired viewer session is about to start.",
              kLiveInformationTone, LivePhaseIcon::videoCamera, true};
    case LivePeerPhase::preparing:
      return {"Preparing",
              "Preparing secure live view",
              "Contacting the paired camera and waiting for it to join.",
              kLiveInformationTone,
              LivePhaseIcon::lock,
              true};
    case LivePeerPhase::waitingForPeer:
      return {"Waiting",        "Waiting for camera",     "The viewer is ready. The paired camera has not joined yet.",
              kLiveWarningTone, LivePhaseIcon::hourglass, true};
    case LivePeerPhase::negotiating:
      return {"Negotiating",
              "Negotiating protected stream",
              "The devices are agreeing on a compatible WebRTC session.",
              kLiveInformationTone,
              LivePhaseIcon::lockSync,
              true};
    case LivePeerPhase::connecting:
      return {
          "Connecting",         "Connecting to camera",       "Signaling is ready. Waiting for the live media path.",
          kLiveInformationTone, LivePhaseIcon::networkSearch, true};
    case LivePeerPhase::connected:
      // Connected means live only once a video track is there. Until then the phase has the ready
      // tone but the video-off icon, and the flag still marks it as waiting.
      if (state.remoteVideoAvailable) {
        return {"Live",         "Live video connected", "The remote video track is active.",
                kLiveReadyTone, LivePhaseIcon::live,    false};
      }
      // The sentence tells whether audio has arrived already, so a viewer who hears sound without
      // a picture is not told that no media track has come.
      return {"Connected",
              QStringLiteral("Connected — waiting for video"),
              state.remoteAudioAvailable ? QStringLiteral("Remote audio is available. No video track has arrived yet.")
                                         : QStringLiteral("The peer connection is active. No remote media track has "
                                                          "arrived yet."),
              kLiveReadyTone,
              LivePhaseIcon::videoOff,
              true};
    case LivePeerPhase::reconnecting:
      // The attempt number appears from 1 on: 0 gives the general sentence about an interruption,
      // and 3 gives "attempt 3".
      return {"Reconnecting",
              "Reconnecting to camera",
              state.reconnectAttempt < 1
                  ? QStringLiteral("The connection was interrupted. Restoring the paired session.")
                  : QStringLiteral("Restoring the paired session — attempt %1.").arg(state.reconnectAttempt),
              kLiveWarningTone,
              LivePhaseIcon::refresh,
              true};
    case LivePeerPhase::ended: {
      // Both parts are needed: the reason text counts only when the remote side hung up. Such an
      // end is shown as a pause and returns before the ordinary texts for an ended view are
      // chosen.
      if (state.endReason == LivePeerEndReason::remoteHangup &&
          state.remoteHangupReason == QLatin1String(kPrivacyPauseHangupReason)) {
        return pausedForPrivacy();
      }
      // The neutral sentence stands for any end reason other than the two hangups tested below,
      // which replace it.
      QString message = QStringLiteral("The live viewer session has ended.");
      if (state.endReason == LivePeerEndReason::localHangup) message = QStringLiteral("You ended this live view.");
      if (state.endReason == LivePeerEndReason::remoteHangup) {
        message = QStringLiteral("The paired camera ended this live view.");
      }
      return {"Ended", "Live view ended", message, kLiveMutedTone, LivePhaseIcon::callEnd, false};
    }
    case LivePeerPhase::error: {
      // A camera that never joined ends the session before any negotiation: say so.
      const bool cameraSilent = state.failure == LivePeerFailure::negotiation &&
                                state.errorMessage == QLatin1String(kLivePeerUnavailableMessage);
      // The advice to check Camera Mode needs both the negotiation failure and the exact
      // unavailable message. A negotiation failure with any other message gets the sentence about
      // a compatible session instead.
      return {"Unavailable",
              "Live view unavailable",
              cameraSilent ? QStringLiteral("The paired camera did not answer. Check that it is in Camera Mode, then "
                                            "try again.")
                           : livePeerFailureMessage(state.failure),
              kLiveErrorTone,
              LivePhaseIcon::error,
              false};
    }
  }
  // A phase value outside the listed ones is shown like idle, so the function returns a complete
  // presentation on every path.
  return {"Starting",           "Preparing live view",      "The paired viewer session is about to start.",
          kLiveInformationTone, LivePhaseIcon::videoCamera, true};
}

// Builds on from() and only puts a sentence in front, so badge, tone, icon and attempt count stay
// those of the given state. While reconnecting at attempt 2 the message reads "The paired camera
// did not answer. Restoring the paired session — attempt 2."
LivePhasePresentation LivePhasePresentation::reconnectingToSilentCamera(const LivePeerState &state) {
  LivePhasePresentation shown = from(state);
  shown.message = QStringLiteral("The paired camera did not answer. ") + shown.message;
  return shown;
}

// Uses the information tone and a true flag although the peer session has ended, because the view
// is expected to come back without the user doing anything.
LivePhasePresentation LivePhasePresentation::pausedForPrivacy() {
  return {"Paused",
          "Camera paused for privacy",
          QStringLiteral("The paired camera closed its privacy shutter. The live view comes back here when it "
                         "opens again."),
          kLiveInformationTone,
          LivePhaseIcon::videoOff,
          true};
}

// Unlike the privacy pause this is final: the flag is false and the message asks for a new
// pairing, since retrying over the same link cannot help.
LivePhasePresentation LivePhasePresentation::linkEnded() {
  return {"Unpaired",
          "Camera no longer paired",
          QStringLiteral("This protected device link is no longer valid. Pair the camera again to watch it."),
          kLiveErrorTone,
          LivePhaseIcon::error,
          false};
}

}  // namespace qf
