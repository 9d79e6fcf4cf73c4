/*
 * Turns Space cameras, pair ids and remaining lifetimes into the yes/no decisions, filtered lists,
 * layout numbers and sentences that the Watch page's widgets show. Nothing is kept between calls:
 * the caller passes in the current monotonic time, the ids pending recovery and the page width.
 * The wall and open decisions share one set of base checks and differ only in whether pre-emption
 * counts. For a card, watchCameraReadiness comes first, and its result is then handed to
 * spaceCameraBlockedReason so that badge and reason agree.
 */
#include "presentation/watch/watch_page_model.h"

#include "presentation/common/camera_permission_words.h"
#include "presentation/common/lifetime_text.h"
#include "presentation/common/quillfence_theme.h"

#include <algorithm>

namespace qf {
namespace {

// Conditions no free slot or pre-emption can override: this device's own camera, a viewer without
// live_view and a camera pending recovery are refused for walls and single opening alike.
bool watchCameraOpenBase(const WatchSpaceCamera &camera, const QSet<QString> &pending) {
  return !camera.view.isThisInstallation && camera.permissions.contains(QStringLiteral("live_view")) &&
         !pending.contains(camera.view.id);
}

// The lease is measured against the caller's time, so a view still marked ready stops counting
// once its lease runs out, even with no new data.
bool watchCameraReadyNow(const AccountSpaceCameraView &view, Micros monotonicNow) {
  return view.readiness == AccountSpaceCameraReadiness::ready && view.availableViewerSlots > 0 &&
         view.readyLeaseRemainingAt(monotonicNow) > Micros::zero();
}

// Whole minutes left, rounded up, at least 1.
qint64 minutesRoundedUp(std::chrono::microseconds remaining) {
  const qint64 micros = remaining.count();
  const qint64 perMinute = 60'000'000;
  // Adding one microsecond less than a minute before dividing rounds up: 61 s gives 120,999,999 /
  // 60,000,000 = 2, while exactly 60 s stays 1. Zero or negative time gives 0, which the outer max
  // lifts to 1.
  return std::max<qint64>(micros <= 0 ? 0 : (micros + perMinute - 1) / perMinute, 1);
}

}  // namespace

// Each width limit applies on its own, so a width of 700 gives two columns, a margin of 20, the
// add button and still the compact overview.
WatchGridMetrics watchGridMetrics(double width, double textScale) {
  WatchGridMetrics metrics;
  metrics.columns = width >= 1180 ? 3 : width >= 660 ? 2 : 1;
  metrics.horizontalMargin = width >= 1024 ? 32 : 20;
  metrics.headingHasAddButton = width >= 540;
  metrics.compactOverview = width < 760;
  const double scale = std::clamp(textScale, 1.0, 2.0);
  const double base = metrics.columns == 1 ? 1.38 : 1.32;
  // Larger text lowers the ratio, which makes a card taller for the same width. With two columns
  // and a text scale of 1.5 this is 1.32 / 1.175, about 1.12; scales beyond 2 change nothing
  // further.
  metrics.aspectRatio = base / (1.0 + 0.35 * (scale - 1.0));
  return metrics;
}

bool isMonitorReady(const WatchSpaceCamera &camera, const QSet<QString> &pendingRecoveryCameraIds,
                    Micros monotonicNow) {
  return watchCameraOpenBase(camera, pendingRecoveryCameraIds) && watchCameraReadyNow(camera.view, monotonicNow);
}

bool spaceCameraOpenOffered(const WatchSpaceCamera &camera, const QSet<QString> &pendingRecoveryCameraIds,
                            Micros monotonicNow) {
  if (!watchCameraOpenBase(camera, pendingRecoveryCameraIds)) return false;
  // A full camera can still be offered through pre-emption, though it never counts as ready for a
  // monitor wall.
  return watchCameraReadyNow(camera.view, monotonicNow) || camera.view.priorityPreemptionAvailable;
}

// Keeps the order of the given cameras; a pending id that matches none of them adds nothing.
std::vector<WatchSpaceCamera> pendingRecoveryCameras(const std::vector<WatchSpaceCamera> &cameras,
                                                     const QSet<QString> &pendingRecoveryCameraIds) {
  std::vector<WatchSpaceCamera> pending;
  for (const WatchSpaceCamera &camera : cameras) {
    if (!camera.view.isThisInstallation && pendingRecoveryCameraIds.contains(camera.view.id)) {
      pending.push_back(camera);
    }
  }
  return pending;
}

std::vector<WatchSpaceCamera> monitorReadyCameras(const std::vector<WatchSpaceCamera> &cameras,
                                                  const QSet<QString> &pendingRecoveryCameraIds, Micros monotonicNow) {
  std::vector<WatchSpaceCamera> ready;
  for (const WatchSpaceCamera &camera : cameras) {
    // Every camera is judged at the same instant, and the page order is kept.
    if (isMonitorReady(camera, pendingRecoveryCameraIds, monotonicNow)) ready.push_back(camera);
  }
  return ready;
}

QString glimboardSubtitle(int spaceCameraCount, int pairedCount, const std::optional<WatchConnectedSpace> &space) {
  const int s = spaceCameraCount;
  const int p = pairedCount;
  if (s == 0 && p == 0 && space) {
    return space->owner ? QStringLiteral(
                              "%1 has no cameras yet. Enroll one from the account panel or pair a "
                              "nearby camera to begin.")
                              .arg(space->name)
                        : QStringLiteral(
                              "No camera of %1 is shared with this account yet. Its owner can share "
                              "one, or pair a nearby camera to begin.")
                              .arg(space->name);
  }
  if (s == 0 && p == 0) return QStringLiteral("Connect your private Space or pair a nearby camera to begin.");
  if (p == 0) {
    return s == 1 ? QStringLiteral("1 authorized Space camera shown.")
                  : QStringLiteral("%1 authorized Space cameras shown.").arg(s);
  }
  if (s == 0) {
    return p == 1 ? QStringLiteral("1 protected nearby camera link is ready.")
                  : QStringLiteral("%1 protected nearby camera links are ready.").arg(p);
  }
  // Each arg fills the lowest-numbered marker left, so the calls must follow the sentence: 1 and 2
  // give "1 authorized Space camera and 2 nearby pairs shown."
  return QStringLiteral("%1 authorized Space %2 and %3 nearby %4 shown.")
      .arg(s)
      .arg(s == 1 ? QStringLiteral("camera") : QStringLiteral("cameras"))
      .arg(p)
      .arg(p == 1 ? QStringLiteral("pair") : QStringLiteral("pairs"));
}

QString spaceCameraPermissionText(const QStringList &permissions) {
  const QStringList words = cameraPermissionWords(permissions);
  return words.isEmpty() ? QStringLiteral("No live permissions") : words.join(QStringLiteral(" • "));
}

QString spaceCameraPriorityText(LiveViewerPriority priority, bool shortForm) {
  QString word;
  switch (priority) {
    case LiveViewerPriority::primary: word = QStringLiteral("Primary"); break;
    case LiveViewerPriority::standard: word = QStringLiteral("Standard"); break;
    case LiveViewerPriority::background: word = QStringLiteral("Background"); break;
  }
  return shortForm ? word : word + QStringLiteral(" priority");
}

QString spaceCameraSlotReason(const AccountSpaceCameraView &camera, WatchSlotPromise promise) {
  // Free slots are tested first, so the capacity texts below are reached only when no slot is
  // left.
  if (camera.availableViewerSlots > 0) return QStringLiteral("Camera Mode must enable Wait for Space viewers.");
  if (camera.priorityPreemptionAvailable) {
    return QStringLiteral(
        "At capacity. A higher-priority opening can replace one lower-priority view after confirmation.");
  }
  // The shell already asks for the cameras while the person waits: a refresh is not the person's to do.
  if (promise == WatchSlotPromise::waiting) {
    return QStringLiteral("All viewer slots are in use. Quillfence will say here when one is free.");
  }
  return QStringLiteral("All viewer slots are in use. Refresh after a viewer leaves.");
}

QString spaceCameraServerOutOfReachReason() {
  return QStringLiteral("The control-plane service could not be reached.");
}

CameraReadinessPresentation watchCameraReadiness(const WatchSpaceCamera &camera, bool deadlinePassed,
                                                 Micros monotonicNow) {
  CameraReadinessPresentation readiness =
      CameraReadinessPresentation::fromCamera(camera.view, deadlinePassed, monotonicNow);
  // A camera that may be opened keeps its own readiness even while the server is out of reach.
  if (!camera.serverOutOfReach || readiness.allowsOpen) return readiness;
  // Not the camera's fault, nor anything its person could mend: no age of a last ready report either.
  readiness.label = QStringLiteral("Server unreachable");
  readiness.lastReadyLabel.reset();
  // Rebuilt along with the label because the card's spoken text uses the description, not the
  // label.
  readiness.description = QStringLiteral("Server unreachable. ") + camera.view.viewerSlotAvailabilityLabel();
  readiness.color = QColor::fromRgb(theme_colors::kWarning);
  readiness.icon = CameraReadinessIcon::cloudOff;
  return readiness;
}

QString spaceCameraBlockedReason(const WatchSpaceCamera &camera, const CameraReadinessPresentation &readiness) {
  // Must stay the same test as in watchCameraReadiness, or the badge and the reason below it could
  // disagree.
  if (camera.serverOutOfReach && !readiness.allowsOpen) return spaceCameraServerOutOfReachReason();
  return spaceCameraSlotReason(camera.view, camera.slotPromise);
}

QString spaceCameraFreedSlotNote(const WatchSpaceCamera &camera) {
  // The promise alone is not enough: if the slot has been taken again, the count is zero and the
  // note disappears. The card drops the note's last character before joining its spoken parts, so
  // the text has to end in a full stop.
  if (camera.slotPromise != WatchSlotPromise::freed || camera.view.availableViewerSlots <= 0) return {};
  return camera.view.name + QStringLiteral(" has a free viewer slot. Open it from its card.");
}

QString pairedCameraShortId(const QString &pairId) { return pairId.left(10); }

int pairedCameraMinutesRemaining(std::chrono::microseconds remaining) {
  // Capped while still 64-bit, so the narrowing to int cannot overflow; 1500 minutes returns 999.
  return static_cast<int>(std::min<qint64>(minutesRoundedUp(remaining), 999));
}

QString pairedCameraLifetimeText(std::chrono::microseconds remaining) {
  // Takes the uncapped minutes, so 1500 minutes reaches the wording as 1500 rather than 999.
  return QStringLiteral("Protected credential • about ") + lifetimeAmountText(minutesRoundedUp(remaining)) +
         QStringLiteral(" remaining");
}

}  // namespace qf
