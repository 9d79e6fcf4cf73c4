/*
 * Turns a camera's view into the texts, colour, icon and flag that the screens show for its
 * readiness. fromCamera goes through the cases in order of precedence and returns at the first
 * that applies: no free viewer slot, unavailable, ready under a running lease, and otherwise
 * "Check camera", the only one that tells how long ago the camera was ready. Each description ends
 * with the slot text.
 */
#include "presentation/common/camera_readiness_presentation.h"

#include "presentation/common/quillfence_theme.h"

#include <chrono>

namespace qf {

IconName iconName(CameraReadinessIcon icon) {
  switch (icon) {
    case CameraReadinessIcon::swap: return "swap"_icon;
    case CameraReadinessIcon::linkOff: return "link-off"_icon;
    case CameraReadinessIcon::checkCircle: return "check-circle"_icon;
    case CameraReadinessIcon::warning: return "warning"_icon;
    case CameraReadinessIcon::cloudOff: return "cloud-off"_icon;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new icon is not handled.
  return "link-off"_icon;
}
namespace {

QString unit(qint64 count, const char *singular, const char *plural) {
  return QString::fromLatin1(count == 1 ? singular : plural);
}

LastReadyAge age(qint64 count, const char *shortUnit, const char *singular, const char *plural) {
  return LastReadyAge{QStringLiteral("Last ready %1 %2 ago").arg(count).arg(QString::fromLatin1(shortUnit)),
                      QStringLiteral("Last ready %1 %2 ago").arg(count).arg(unit(count, singular, plural))};
}

}  // namespace

// Divisions round down and each unit is used until the next one reaches 1, so a count of zero is
// never shown: 59 min 59 s reads as 59 minutes, and 90,000,000 ms is 25 hours, past 23, so it
// reads "1 d" and "1 day". A time in the future counts as an age of zero and reads "just now"; no
// time at all gives nullopt.
std::optional<LastReadyAge> boundedLastReadyAge(std::optional<qint64> lastReadyAtUtcMs, qint64 nowUtcMs) {
  if (!lastReadyAtUtcMs) return std::nullopt;
  const qint64 ageMs = std::max<qint64>(0, nowUtcMs - *lastReadyAtUtcMs);
  const qint64 minutes = ageMs / 60000;
  if (minutes < 1)
    return LastReadyAge{QStringLiteral("Last ready just now"), QStringLiteral("Last ready less than one minute ago")};
  if (minutes <= 59) return age(minutes, "min", "minute", "minutes");
  const qint64 hours = ageMs / 3600000;
  if (hours <= 23) return age(hours, "hr", "hour", "hours");
  const qint64 days = ageMs / 86400000;
  if (days <= 29) return age(days, "d", "day", "days");
  return LastReadyAge{QStringLiteral("Last ready 30+ d ago"), QStringLiteral("Last ready at least 30 days ago")};
}

CameraReadinessPresentation CameraReadinessPresentation::fromCamera(const AccountSpaceCameraView &camera,
                                                                    bool readyLeaseExpired,
                                                                    std::optional<Micros> monotonicNow) {
  const Micros now = monotonicNow.value_or(quillfenceMonotonicNow());
  const QString slotText = camera.viewerSlotAvailabilityLabel();
  const QColor warning = QColor::fromRgb(theme_colors::kWarning);
  const QColor muted = QColor::fromRgb(theme_colors::kMutedText);
  // Slots are tested before readiness, so even a ready camera reads as at capacity when none is
  // free.
  if (camera.availableViewerSlots == 0) {
    if (camera.priorityPreemptionAvailable) {
      return {QStringLiteral("Priority opening"),
              std::nullopt,
              QStringLiteral("At capacity. A higher-priority opening is available after confirmation. ") + slotText,
              warning,
              CameraReadinessIcon::swap,
              true};
    }
    return {QStringLiteral("At capacity"), std::nullopt, QStringLiteral("At capacity. ") + slotText, muted,
            CameraReadinessIcon::linkOff,  false};
  }
  if (camera.readiness == AccountSpaceCameraReadiness::unavailable) {
    return {QStringLiteral("Unavailable"), std::nullopt, QStringLiteral("Unavailable. ") + slotText, muted,
            CameraReadinessIcon::linkOff,  false};
  }
  // All three must hold: `readyLeaseExpired` overrules any time left, and a lease with exactly
  // zero left no longer counts. A camera still reported as ready then falls through to "Check
  // camera".
  if (camera.readiness == AccountSpaceCameraReadiness::ready && !readyLeaseExpired &&
      camera.readyLeaseRemainingAt(now) > Micros::zero()) {
    return {QStringLiteral("Ready for viewers"),
            std::nullopt,
            QStringLiteral("Ready for viewers. ") + slotText,
            QColor::fromRgb(theme_colors::kAccent),
            CameraReadinessIcon::checkCircle,
            true};
  }
  // The snapshot's server time moved on by the monotonic time since the view arrived.
  const Micros sinceReceived = nonNegativeMonotonicElapsed(camera.readyLeaseObservedAt, now);
  // The device's wall clock plays no part, so a wrong one cannot distort the age. With a snapshot
  // at 1,000,000 ms received 90 s ago, now is 1,090,000; a camera last ready at 700,000 is 390,000
  // ms old, which gives 6 minutes.
  const qint64 nowUtcMs =
      camera.cameraSnapshotAtUtcMs + std::chrono::duration_cast<std::chrono::milliseconds>(sinceReceived).count();
  const std::optional<LastReadyAge> lastReady = boundedLastReadyAge(camera.lastReadyAtUtcMs, nowUtcMs);
  QString description = QStringLiteral("Check camera. ");
  // The long wording goes into the description and the short one into its own field; without a
  // last ready time both are left out.
  if (lastReady) description += lastReady->longText + QStringLiteral(". ");
  description += slotText;
  return {QStringLiteral("Check camera"),
          lastReady ? std::optional<QString>(lastReady->shortText) : std::nullopt,
          description,
          warning,
          CameraReadinessIcon::warning,
          false};
}

}  // namespace qf
