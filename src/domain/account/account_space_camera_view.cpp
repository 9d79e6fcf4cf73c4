/*
 * Derives display texts and the remaining ready lease from the fields of a camera view, without
 * changing it.
 */
#include "domain/account/account_space_camera_view.h"

namespace qf {

QString printedReadiness(AccountSpaceCameraReadiness readiness) {
  switch (readiness) {
    case AccountSpaceCameraReadiness::ready: return QStringLiteral("AccountSpaceCameraReadiness.ready");
    case AccountSpaceCameraReadiness::stale: return QStringLiteral("AccountSpaceCameraReadiness.stale");
    case AccountSpaceCameraReadiness::unavailable: return QStringLiteral("AccountSpaceCameraReadiness.unavailable");
  }
  // Reached only by a value outside the enumerators, which prints as a null string.
  return {};
}

Micros AccountSpaceCameraView::readyLeaseRemainingAt(Micros now) const {
  return boundedRelativeLeaseRemaining(readyLeaseDuration, now, readyLeaseObservedAt);
}

QString AccountSpaceCameraView::viewerSlotAvailabilityLabel() const {
  // The noun follows the capacity, not the free count: 1 free of 4 gives "1 of 4 viewer slots
  // available".
  return QStringLiteral("%1 of %2 viewer %3 available")
      .arg(availableViewerSlots)
      .arg(viewerCapacity)
      .arg(viewerCapacity == 1 ? QStringLiteral("slot") : QStringLiteral("slots"));
}

}  // namespace qf
