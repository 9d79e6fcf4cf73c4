#pragma once
// What the durable live view's authorization surface shows for a durable viewer session's state:
// title, message, status label, colour and icon of each phase and failure, the permissions in
// effect and the note under the failure actions. Pure.
#include "media/durable_viewer/durable_viewer_session_state.h"
#include "media/live/live_peer_state.h"
#include "presentation/live_view/durable_live_view_icons.h"

#include <QColor>
#include <QString>
#include <QStringList>

namespace qf {

struct DurableAuthorizationPresentation {
  QString title;
  QString message;
  QString status;
  QColor color;
  DurableLiveIcon icon = DurableLiveIcon::error;
};

namespace durable_live_colors {
inline constexpr QRgb kBlue = 0xFF78A6FF;
inline constexpr QRgb kTeal = 0xFF5FE0C0;
inline constexpr QRgb kAmber = 0xFFF4B860;
inline constexpr QRgb kGrey = 0xFFAFBAC9;
}  // namespace durable_live_colors

// `establishedEnded`: a session of this view had been handed off and then ended.
DurableAuthorizationPresentation durableAuthorizationPresentation(const DurableViewerSessionState &state,
                                                                  bool establishedEnded);

// The permissions in effect, in the order live_view, talk, camera_control: the authorization's once
// resolved, before that the Space snapshot's narrowed by the viewer's switches.
QStringList durableEffectivePermissions(const DurableViewerSessionState &state, const QStringList &snapshotPermissions,
                                        const LivePeerViewerFeaturePolicy &policy);

// The session failed because the account, device or camera grant no longer authorizes it: nothing
// of it is granted any more, and the camera card it came from may be gone.
bool durableAccessRevoked(const DurableViewerSessionState &state);

// The note under the failure actions, or empty.
QString durableFailureNote(const DurableViewerSessionState &state, bool canAbandonRecovery, bool establishedEnded);

// While the view waits for the camera to take up its session: how long that takes at most; else empty.
QString durableWaitingNote(const DurableViewerSessionState &state);

// The camera label as shown: trimmed, or "Authorized camera" when blank.
QString durableCameraLabel(const QString &name);

}  // namespace qf
