#pragma once
// A camera of the shown Space as the screens read it: identity, readiness, its ready lease as
// observed on the monotonic clock, viewer slots and the pre-emption flag. A value; a new view replaces
// the old one whole. The values come from the authorised camera snapshot, which validated them.
#include "core/monotonic_clock.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qf {

enum class AccountSpaceCameraReadiness { ready, stale, unavailable };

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

  // The ready lease still remaining at a monotonic instant; zero once over or when `now` is before
  // the observation.
  Micros readyLeaseRemainingAt(Micros now) const;
  // "<available> of <capacity> viewer slot(s) available".
  QString viewerSlotAvailabilityLabel() const;
};

}  // namespace qf
