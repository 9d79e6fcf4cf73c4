#pragma once
// The enums that Spaces, cameras and live sessions carry on the control-plane wire, with their exact
// wire words. Each parse accepts exactly the words listed and throws ControlPlaneProtocolException with
// the enum's own code for anything else. Printed forms are "<EnumName>.<value>". Any thread.
#include "core/strict_json.h"
#include "domain/account/live_viewer_priority.h"

#include <QString>

#include <set>
#include <string>

namespace qf {

enum class ViewerLiveSessionMode { focused, monitor };
// Richest first.
enum class ViewerMaximumVideoProfile { full, balanced, saver };
enum class ControlPlaneMembershipRole { owner, admin, viewer };
enum class ControlPlaneCameraReadiness { ready, stale, unavailable };
enum class ControlPlaneCameraPresenceStatus { ready, unavailable };
// Canonical order: the order of every permission list and comparison.
enum class ControlPlaneCameraPermission { liveView, talk, cameraControl };

using ControlPlaneCameraPermissions = std::set<ControlPlaneCameraPermission>;

QString wireWord(LiveViewerPriority value);
QString wireWord(ViewerLiveSessionMode value);
QString wireWord(ViewerMaximumVideoProfile value);
QString wireWord(ControlPlaneMembershipRole value);
QString wireWord(ControlPlaneCameraReadiness value);
// "ready" or "unavailable": the status words the control plane accepts.
QString wireWord(ControlPlaneCameraPresenceStatus value);
QString wireWord(ControlPlaneCameraPermission value);

std::string printed(LiveViewerPriority value);
std::string printed(ViewerLiveSessionMode value);
std::string printed(ViewerMaximumVideoProfile value);
std::string printed(ControlPlaneMembershipRole value);
std::string printed(ControlPlaneCameraReadiness value);
std::string printed(ControlPlaneCameraPresenceStatus value);

// "invalid_live_viewer_priority", "invalid_viewer_live_session_mode", "invalid_maximum_video_profile",
// "invalid_membership_role", "invalid_camera_readiness", "invalid_camera_permission".
LiveViewerPriority liveViewerPriorityFromWire(const QString &text);
ViewerLiveSessionMode viewerLiveSessionModeFromWire(const QString &text);
ViewerMaximumVideoProfile viewerMaximumVideoProfileFromWire(const QString &text);
ControlPlaneMembershipRole membershipRoleFromWire(const QString &text);
ControlPlaneCameraReadiness cameraReadinessFromWire(const QString &text);
ControlPlaneCameraPermission cameraPermissionFromWire(const QString &text);

// True when `value` ranks above `other`.
inline bool isHigherPriority(LiveViewerPriority value, LiveViewerPriority other) {
  return static_cast<int>(value) < static_cast<int>(other);
}

// A wire permission list: an array of 1 to 3 known words, none repeated, holding "live_view";
// an unknown word is "invalid_camera_permission", any other fault "invalid_camera_permissions".
ControlPlaneCameraPermissions cameraPermissionsFromWire(const Json &value);
// 1 to 3 values including liveView, else "invalid_camera_permissions".
void validateCameraPermissions(const ControlPlaneCameraPermissions &permissions);
// The wire words in canonical order joined by ",".
std::string printedPermissions(const ControlPlaneCameraPermissions &permissions);
Json permissionsToWire(const ControlPlaneCameraPermissions &permissions);

}  // namespace qf
