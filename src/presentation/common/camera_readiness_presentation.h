#pragma once
// How a Space camera's readiness reads on screen: a short label, the long description for assistive
// technology and for explaining a blocked open, its tone and icon, and whether a live view may be
// opened from this state. Free viewer slots decide first, then readiness and the ready lease.
#include "core/monotonic_clock.h"
#include "domain/account/account_space_camera_view.h"
#include "presentation/common/icon_source.h"

#include <QColor>
#include <QString>

#include <optional>

namespace qf {

enum class CameraReadinessIcon { swap, linkOff, checkCircle, warning, cloudOff };

// The icon font's icon for a readiness icon.
IconName iconName(CameraReadinessIcon icon);

struct LastReadyAge {
  QString shortText;  // "Last ready 5 min ago"
  QString longText;   // "Last ready 5 minutes ago"
};

// The age of the last ready report at a UTC instant, or nothing when the camera never reported ready.
std::optional<LastReadyAge> boundedLastReadyAge(std::optional<qint64> lastReadyAtUtcMs, qint64 nowUtcMs);

struct CameraReadinessPresentation {
  QString label;
  std::optional<QString> lastReadyLabel;
  QString description;
  QColor color;
  CameraReadinessIcon icon = CameraReadinessIcon::linkOff;
  bool allowsOpen = false;

  // `readyLeaseExpired` marks a lease already known to be over; monotonicNow defaults to the clock.
  static CameraReadinessPresentation fromCamera(const AccountSpaceCameraView &camera, bool readyLeaseExpired,
                                                std::optional<Micros> monotonicNow = std::nullopt);
};

}  // namespace qf
