/*
 * Turns sharing roles, statuses, permissions, priorities, expiries and counts into short English
 * words. The status wording is built on the role wording, piece by piece, and the expiry wording
 * takes the current time as an argument, so the same input gives the same text.
 */
#include "presentation/members/members_labels.h"

#include <QStringList>

namespace qf {

QString membersTitleRole(const QString &role) {
  if (role.isEmpty()) return role;
  return role.left(1).toUpper() + role.mid(1);
}

QString membersTitleStatus(const QString &status) {
  // A word without "_" comes back from split as one piece, so it takes the same path as a longer
  // status.
  QStringList pieces;
  for (const QString &piece : status.split(QLatin1Char('_'))) pieces << membersTitleRole(piece);
  return pieces.join(QLatin1Char(' '));
}

QString membersPermissionLabel(const ControlPlaneCameraPermissions &permissions) {
  QStringList words;
  if (permissions.contains(ControlPlaneCameraPermission::liveView)) words << QStringLiteral("Live view");
  if (permissions.contains(ControlPlaneCameraPermission::talk)) words << QStringLiteral("Talk");
  if (permissions.contains(ControlPlaneCameraPermission::cameraControl)) words << QStringLiteral("Camera control");
  return words.join(QStringLiteral(" · "));
}

QString membersPriorityLabel(LiveViewerPriority priority) {
  switch (priority) {
    case LiveViewerPriority::primary: return QStringLiteral("Primary");
    case LiveViewerPriority::standard: return QStringLiteral("Standard");
    case LiveViewerPriority::background: return QStringLiteral("Background");
  }
  return {};
}

QString membersExpiryLabel(const QDateTime &expiresAtUtc, const QDateTime &nowUtc) {
  const qint64 leftMs = nowUtc.msecsTo(expiresAtUtc);
  if (leftMs <= 0) return QStringLiteral("expired");
  // Units are cut, not rounded: 119 minutes reads "in 1 hr", 47 hr 59 min "in 47 hr" and 71 hours
  // "in 2 days". Below one minute the count is 0 and is raised to 1.
  const qint64 minutes = leftMs / 60'000;
  if (minutes >= 60) {
    const qint64 hours = minutes / 60;
    if (hours < 48) return QStringLiteral("in %1 hr").arg(hours);
    return QStringLiteral("in %1 days").arg(hours / 24);
  }
  return QStringLiteral("in %1 min").arg(std::max<qint64>(minutes, 1));
}

QString membersAuthorizedCameras(int count) {
  return QStringLiteral("%1 authorized %2")
      .arg(count)
      .arg(count == 1 ? QStringLiteral("camera") : QStringLiteral("cameras"));
}

QString invitationDurationLabel(qint64 seconds) {
  if (seconds == 3'600) return QStringLiteral("1 hour");
  if (seconds == 86'400) return QStringLiteral("24 hours");
  if (seconds == 604'800) return QStringLiteral("7 days");
  // Whole hours, cut: 7'200 gives "2 hours".
  return QStringLiteral("%1 hours").arg(seconds / 3'600);
}

}  // namespace qf
