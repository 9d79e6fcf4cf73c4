#pragma once
// How a live session's phase reads on the live view: a short label for the status pill, a title and
// message for the body, the tone, an icon, and whether progress is shown instead of the icon. Also
// the fixed message of each session failure. Pure functions; any thread.
#include "media/live/live_peer_state.h"
#include "presentation/common/icon_source.h"

#include <QColor>
#include <QString>

namespace qf {

enum class LivePhaseIcon {
  videoCamera,
  lock,
  hourglass,
  lockSync,
  networkSearch,
  live,
  videoOff,
  refresh,
  callEnd,
  error
};

// The icon font's icon of a phase.
IconName livePhaseIconName(LivePhaseIcon icon);

struct LivePhasePresentation {
  QString label;
  QString title;
  QString message;
  QColor tone;
  LivePhaseIcon icon = LivePhaseIcon::videoCamera;
  bool busy = false;

  static LivePhasePresentation from(const LivePeerState &state);
  // A failed session whose link the pairing service no longer knows: pairing again is the way back.
  static LivePhasePresentation linkEnded();
  // The camera closed its privacy shutter: the view waits for it to open again.
  static LivePhasePresentation pausedForPrivacy();
  // Reconnecting to a camera that did not join the last attempt.
  static LivePhasePresentation reconnectingToSilentCamera(const LivePeerState &state);
  bool operator==(const LivePhasePresentation &) const = default;
};

// The user's message for a failed session; an unknown or absent failure has the generic one.
QString livePeerFailureMessage(std::optional<LivePeerFailure> failure);

}  // namespace qf
