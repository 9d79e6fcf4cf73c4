#pragma once
// A camera of the shown Space as the screens read it: identity and revision, the granted permissions
// (wire names, server order), readiness, its ready lease as observed on the monotonic clock, viewer
// slots, the priority ceiling and pre-emption flag, and the owner-only health report. A value; a new
// view replaces the old one whole. The values come from the authorised camera snapshot, which
// validated them; the account Space view checks them again when it is built.
#include "core/monotonic_clock.h"
#include "domain/account/live_viewer_priority.h"
#include "domain/camera/camera_health.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace qf {

enum class AccountSpaceCameraReadiness { ready, stale, unavailable };

// "AccountSpaceCameraReadiness.<name>".
QString printedReadiness(AccountSpaceCameraReadiness readiness);

struct AccountSpaceCameraView {
  QString id;
  QString name;
  bool isThisInstallation = false;
  AccountSpaceCameraReadiness readiness = AccountSpaceCameraReadiness::unavailable;
  std::optional<qint64> lastReadyAtUtcMs;  // UTC epoch milliseconds
  qint64 cameraSnapshotAtUtcMs = 0;        // server time of the snapshot, UTC epoch milliseconds
  int viewerCapacity = 1;
  int activeViewerCount = 0;
  int availableViewerSlots = 1;
  bool priorityPreemptionAvailable = false;
  Micros readyLeaseDuration{0};    // remaining ready lease as observed
  Micros readyLeaseObservedAt{0};  // monotonic instant at which the view was received
  qint64 revision = 1;
  QStringList permissions;                // "live_view", "talk", "camera_control", server order
  std::optional<qint64> readyUntilUtcMs;  // end of the current ready lease, UTC epoch milliseconds
  LiveViewerPriority priorityCeiling = LiveViewerPriority::background;
  std::optional<CameraHealthObservation> health;  // owner-only

  // The ready lease still remaining at a monotonic instant; zero once over or when `now` is before
  // the observation.
  Micros readyLeaseRemainingAt(Micros now) const;
  // "<available> of <capacity> viewer slot(s) available".
  QString viewerSlotAvailabilityLabel() const;
};

}  // namespace qf
