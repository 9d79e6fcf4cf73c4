#pragma once
// The words the Members page and its dialogs show for roles, statuses, permissions, live priorities,
// invitation expiries, camera counts and invitation lifetimes. Pure functions; any thread.
#include "network/household/control_plane_sharing_models.h"

#include <QDateTime>
#include <QString>

namespace qf {

// First character upper-cased: "viewer" becomes "Viewer"; empty stays empty.
QString membersTitleRole(const QString &role);
// Split at "_", each piece title-cased, joined with spaces: "pending" becomes "Pending".
QString membersTitleStatus(const QString &status);
// "Live view · Talk · Camera control" for those present, in that order.
QString membersPermissionLabel(const ControlPlaneCameraPermissions &permissions);
// "Primary", "Standard", "Background".
QString membersPriorityLabel(LiveViewerPriority priority);
// "expired", "in N min" (at least 1), "in N hr" below 48 hours, else "in N days".
QString membersExpiryLabel(const QDateTime &expiresAtUtc, const QDateTime &nowUtc);
// "1 authorized camera", "2 authorized cameras".
QString membersAuthorizedCameras(int count);
// "1 hour", "24 hours", "7 days", else "N hours".
QString invitationDurationLabel(qint64 seconds);

}  // namespace qf
