#pragma once
// What the monitor wall shows, without widgets: each tile's title, detail, short label, tone, icon and
// busy flag for its session and live peer, the header's status pill and safety text, the tiles'
// accessibility labels, the leave question's text and the grid's tile proportions. Pure.
#include "media/durable_viewer/durable_viewer_session_state.h"
#include "media/live/live_peer_state.h"
#include "presentation/live_view/live_video_presentation.h"

#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>

namespace qf {

class MultiCameraMonitorEntry;

enum class MonitorTileTone { amber, green, blue, grey };
QColor monitorTileToneColor(MonitorTileTone tone);

enum class MonitorTileIcon {
  warning,
  stop,
  camera,
  error,
  sync,
  verifiedUser,
  cameraOff,
  cloudOff,
  cancel,
  remove,
  removeSweep,
  lowPriority,
  lock,
  brokenShield
};

struct MonitorTilePresentation {
  QString title;
  QString detail;
  QString shortLabel;
  MonitorTileTone tone = MonitorTileTone::grey;
  MonitorTileIcon icon = MonitorTileIcon::error;
  bool busy = false;
  bool operator==(const MonitorTilePresentation &) const = default;
};

// What a tile's presentation is decided from.
struct MonitorTileInputs {
  DurableViewerSessionState session;
  bool oneUseSessionCompleted = false;  // the session ever completed a hand-off
  std::optional<LivePeerPhase> livePhase;
  bool hasVideo = false;
};

MonitorTileInputs monitorTileInputs(const MultiCameraMonitorEntry &entry);
// First match of the tile table; `ended` is the wall's closed flag.
MonitorTilePresentation monitorTilePresentation(const MonitorTileInputs &inputs, bool ended);
MonitorTilePresentation failedMonitorTilePresentation(std::optional<DurableViewerSessionFailureReason> reason);

struct MonitorWallPill {
  QString text;
  MonitorTileTone tone = MonitorTileTone::blue;
  bool ended = false;  // a stop icon rather than the grid icon
};

struct MonitorWallCounts {
  int total = 0;
  int connected = 0;
  int video = 0;
  int failed = 0;
  int unresolved = 0;
};

MonitorWallPill monitorWallStatusPill(const MonitorWallCounts &counts, bool ended, bool closing, bool compact);
QString monitorWallSafetyText(bool endedByLifecycle, int unresolved, ViewerLowLightLevel level);
// One tile's accessibility label.
QString monitorWallTileLabel(const QString &cameraName, const QString &title, bool videoShown,
                             ViewerLowLightLevel level, bool unresolvedRecovery);
// The leave question's text for the cameras whose saved recovery is unresolved.
QString monitorWallLeaveRecoveryText(const QStringList &cameraNames);
// Width over height of a tile at a text scale factor.
double monitorWallTileAspectRatio(bool compact, double textScaleFactor);

enum class MonitorRecoveryLeaveChoice { stay, keep, abandon };
// "_MonitorRecoveryLeaveChoice.<name>".
QString printedMonitorRecoveryLeaveChoice(MonitorRecoveryLeaveChoice choice);

}  // namespace qf
