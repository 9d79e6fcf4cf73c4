#pragma once
// The Watch page's rules without widgets: which Space cameras may open or join a monitor wall, the
// derived lists, the heading and card texts, and the grid by width. Pure functions; any thread.
#include "core/monotonic_clock.h"
#include "domain/account/account_space_camera_view.h"
#include "domain/pairing/pair_credential.h"
#include "network/spaces/space_camera_enums.h"
#include "presentation/common/camera_readiness_presentation.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace qf {

// What the shell promised the person about a full camera's viewer slots, said on its card until seen:
// it waits for a slot and says here when one is free, or a slot is free (until the camera is opened).
enum class WatchSlotPromise { none, waiting, freed };

// A Space camera as the Watch page reads it: the account view plus what this viewer may do with it.
struct WatchSpaceCamera {
  AccountSpaceCameraView view;
  QStringList permissions;  // "live_view", "talk", "camera_control", ...
  LiveViewerPriority priorityCeiling = LiveViewerPriority::background;
  WatchSlotPromise slotPromise = WatchSlotPromise::none;
  // This viewer's last request for the Space's cameras never reached the server: what the view says
  // of the camera may be out of date, and a card that cannot be opened says why that is.
  bool serverOutOfReach = false;
};

struct WatchGridMetrics {
  int columns = 1;
  int horizontalMargin = 20;
  bool headingHasAddButton = false;
  bool compactOverview = true;
  double aspectRatio = 1.38;  // width over height of one card
};

inline constexpr int kWatchGridSpacing = 16;

WatchGridMetrics watchGridMetrics(double width, double textScale);

// Ready to join a monitor wall now.
bool isMonitorReady(const WatchSpaceCamera &camera, const QSet<QString> &pendingRecoveryCameraIds, Micros monotonicNow);
// Whether the page hands the card an open action.
bool spaceCameraOpenOffered(const WatchSpaceCamera &camera, const QSet<QString> &pendingRecoveryCameraIds,
                            Micros monotonicNow);
std::vector<WatchSpaceCamera> pendingRecoveryCameras(const std::vector<WatchSpaceCamera> &cameras,
                                                     const QSet<QString> &pendingRecoveryCameraIds);
std::vector<WatchSpaceCamera> monitorReadyCameras(const std::vector<WatchSpaceCamera> &cameras,
                                                  const QSet<QString> &pendingRecoveryCameraIds, Micros monotonicNow);

// The Space this account is connected to, as the Watch page names it.
struct WatchConnectedSpace {
  QString name;
  bool owner = false;
};

// Counts what the page shows; with nothing to show it says how to begin: connecting a Space is offered
// only while none is connected, and a connected Space without cameras says how one is added.
QString glimboardSubtitle(int spaceCameraCount, int pairedCount, const std::optional<WatchConnectedSpace> &space = {});

// "Live view • Talk • Camera control" in that order, or "No live permissions".
QString spaceCameraPermissionText(const QStringList &permissions);
// "Primary priority" or, short, "Primary".
QString spaceCameraPriorityText(LiveViewerPriority priority, bool shortForm = false);
// Why a Space camera cannot be opened, from its slots and pre-emption; for a full camera waited for,
// the promise to say on the card when a slot is free instead of asking for a refresh.
QString spaceCameraSlotReason(const AccountSpaceCameraView &camera, WatchSlotPromise promise = WatchSlotPromise::none);
// Why a card cannot be opened while the viewer cannot reach the server: the control plane's own text
// for a request that could not reach it.
QString spaceCameraServerOutOfReachReason();
// The readiness a Space camera's card shows: the camera's own (a stale ready lease when
// `deadlinePassed`), except that a camera it does not let open reads "Server unreachable" while the
// viewer cannot reach the server, since nothing said of the camera can be confirmed then.
CameraReadinessPresentation watchCameraReadiness(const WatchSpaceCamera &camera, bool deadlinePassed,
                                                 Micros monotonicNow);
// Why the card cannot simply be opened: the server out of reach when that is why its readiness does
// not let it open, else the slot reason.
QString spaceCameraBlockedReason(const WatchSpaceCamera &camera, const CameraReadinessPresentation &readiness);

// The card's line for a camera whose waited-for slot is free ("Porch has a free viewer slot. Open it
// from its card."), or empty.
QString spaceCameraFreedSlotNote(const WatchSpaceCamera &camera);

// The first 10 characters of the pair id.
QString pairedCameraShortId(const QString &pairId);
// Whole minutes left, rounded up, within 1..999.
int pairedCameraMinutesRemaining(std::chrono::microseconds remaining);
// "Protected credential • about 42 min remaining": the minutes rounded up, at least 1; past 999 of
// them the hours or days left, never the cap.
QString pairedCameraLifetimeText(std::chrono::microseconds remaining);

}  // namespace qf
