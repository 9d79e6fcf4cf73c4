/*
 * Translates the enums to and from control-plane text through one word table per enum, where a
 * word's position equals the enumerator's integer value. The wireWord and printed overloads index
 * a table, and the FromWire functions search the same table and cast the position back, so both
 * directions agree. Permission sets are built on the single-permission functions: parsing adds
 * list rules and finishes in validateCameraPermissions, while writing relies on the sorted order
 * of std::set. The tables are constant and there is no other shared state.
 */
#include "network/spaces/space_camera_enums.h"

#include "core/json_fields.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <array>
#include <string_view>

namespace qf {
namespace {

// In each table the words must stand in the declaration order of their enum. Swapping two entries
// still compiles but changes what is sent and what is understood, and an enumerator added without
// a word would index past the end.
constexpr std::array<std::string_view, 3> kPriorityWords{"primary", "standard", "background"};
constexpr std::array<std::string_view, 2> kModeWords{"focused", "monitor"};
constexpr std::array<std::string_view, 3> kProfileWords{"full", "balanced", "saver"};
constexpr std::array<std::string_view, 3> kRoleWords{"owner", "admin", "viewer"};
constexpr std::array<std::string_view, 3> kReadinessWords{"ready", "stale", "unavailable"};
// Separate from kReadinessWords because the positions differ: "unavailable" is 1 here and 2 there.
constexpr std::array<std::string_view, 2> kPresenceWords{"ready", "unavailable"};
// These are wire spellings, not enumerator names: liveView has value 0 and becomes "live_view".
constexpr std::array<std::string_view, 3> kPermissionWords{"live_view", "talk", "camera_control"};

// The index is not range-checked, so the value must be a declared enumerator. The explicit length
// matters because a string_view does not promise a terminating zero.
template <std::size_t N>
QString spaceEnumWord(const std::array<std::string_view, N> &words, int index) {
  const std::string_view word = words[static_cast<std::size_t>(index)];
  return QString::fromLatin1(word.data(), static_cast<qsizetype>(word.size()));
}

// Compares whole words byte for byte, so case and surrounding spaces count and empty text matches
// nothing. For example "monitor" is found at i = 1 in kModeWords and becomes
// ViewerLiveSessionMode::monitor.
template <typename Enum, std::size_t N>
Enum spaceEnumFromWord(const std::array<std::string_view, N> &words, const QString &text, const char *code) {
  // Kept in a named local because the views made in the loop point into its bytes.
  const QByteArray utf8 = text.toUtf8();
  for (std::size_t i = 0; i < N; ++i) {
    if (std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())) == words[i]) {
      return static_cast<Enum>(i);
    }
  }
  throw ControlPlaneProtocolException(code);
}

// Joins prefix and word, for example "ViewerLiveSessionMode.monitor". It has the same unchecked
// index as spaceEnumWord.
template <std::size_t N>
std::string spaceEnumPrinted(const char *prefix, const std::array<std::string_view, N> &names, int index) {
  return std::string(prefix) + "." + std::string(names[static_cast<std::size_t>(index)]);
}

}  // namespace

QString wireWord(LiveViewerPriority value) { return spaceEnumWord(kPriorityWords, static_cast<int>(value)); }
QString wireWord(ViewerLiveSessionMode value) { return spaceEnumWord(kModeWords, static_cast<int>(value)); }
QString wireWord(ViewerMaximumVideoProfile value) { return spaceEnumWord(kProfileWords, static_cast<int>(value)); }
QString wireWord(ControlPlaneMembershipRole value) { return spaceEnumWord(kRoleWords, static_cast<int>(value)); }
QString wireWord(ControlPlaneCameraReadiness value) { return spaceEnumWord(kReadinessWords, static_cast<int>(value)); }
QString wireWord(ControlPlaneCameraPresenceStatus value) {
  return spaceEnumWord(kPresenceWords, static_cast<int>(value));
}
QString wireWord(ControlPlaneCameraPermission value) {
  return spaceEnumWord(kPermissionWords, static_cast<int>(value));
}

// The value names equal the wire words for every enum printed here.
std::string printed(LiveViewerPriority value) {
  return spaceEnumPrinted("LiveViewerPriority", kPriorityWords, static_cast<int>(value));
}
std::string printed(ViewerLiveSessionMode value) {
  return spaceEnumPrinted("ViewerLiveSessionMode", kModeWords, static_cast<int>(value));
}
std::string printed(ViewerMaximumVideoProfile value) {
  return spaceEnumPrinted("ViewerMaximumVideoProfile", kProfileWords, static_cast<int>(value));
}
std::string printed(ControlPlaneMembershipRole value) {
  return spaceEnumPrinted("ControlPlaneMembershipRole", kRoleWords, static_cast<int>(value));
}
std::string printed(ControlPlaneCameraReadiness value) {
  return spaceEnumPrinted("ControlPlaneCameraReadiness", kReadinessWords, static_cast<int>(value));
}
std::string printed(ControlPlaneCameraPresenceStatus value) {
  return spaceEnumPrinted("ControlPlaneCameraPresenceStatus", kPresenceWords, static_cast<int>(value));
}

LiveViewerPriority liveViewerPriorityFromWire(const QString &text) {
  return spaceEnumFromWord<LiveViewerPriority>(kPriorityWords, text, "invalid_live_viewer_priority");
}
ViewerLiveSessionMode viewerLiveSessionModeFromWire(const QString &text) {
  return spaceEnumFromWord<ViewerLiveSessionMode>(kModeWords, text, "invalid_viewer_live_session_mode");
}
ViewerMaximumVideoProfile viewerMaximumVideoProfileFromWire(const QString &text) {
  return spaceEnumFromWord<ViewerMaximumVideoProfile>(kProfileWords, text, "invalid_maximum_video_profile");
}
ControlPlaneMembershipRole membershipRoleFromWire(const QString &text) {
  return spaceEnumFromWord<ControlPlaneMembershipRole>(kRoleWords, text, "invalid_membership_role");
}
ControlPlaneCameraReadiness cameraReadinessFromWire(const QString &text) {
  return spaceEnumFromWord<ControlPlaneCameraReadiness>(kReadinessWords, text, "invalid_camera_readiness");
}
ControlPlaneCameraPermission cameraPermissionFromWire(const QString &text) {
  return spaceEnumFromWord<ControlPlaneCameraPermission>(kPermissionWords, text, "invalid_camera_permission");
}

// Entries may arrive in any order, since the set sorts them: ["talk", "live_view"] gives
// {liveView, talk}. ["talk"] alone passes the loop and is refused by the final validation.
ControlPlaneCameraPermissions cameraPermissionsFromWire(const Json &value) {
  const ControlPlaneProtocolException invalid("invalid_camera_permissions");
  const Json &list = requireValue<JsonArray>(value, invalid);
  // Tested before any entry is read, so a list of four is reported as a bad list even when it also
  // holds an unknown word.
  if (list.empty() || list.size() > 3) throw invalid;
  ControlPlaneCameraPermissions permissions;
  for (const Json &entry : list) {
    const auto permission = cameraPermissionFromWire(
        requireValue<QString>(entry, ControlPlaneProtocolException("invalid_camera_permission")));
    // insert reports false for a value already present; without this test a repeated word would
    // vanish silently into the set.
    if (!permissions.insert(permission).second) throw invalid;
  }
  validateCameraPermissions(permissions);
  return permissions;
}

// Also serves sets that were not parsed from the wire, which is why it repeats the size limits.
void validateCameraPermissions(const ControlPlaneCameraPermissions &permissions) {
  if (permissions.empty() || permissions.size() > 3 || !permissions.contains(ControlPlaneCameraPermission::liveView)) {
    throw ControlPlaneProtocolException("invalid_camera_permissions");
  }
}

// Does not validate: an empty set gives an empty string. {cameraControl, liveView} prints as
// "live_view,camera_control".
std::string printedPermissions(const ControlPlaneCameraPermissions &permissions) {
  std::string out;
  for (const auto permission : permissions) {
    if (!out.empty()) out += ",";
    out += wireWord(permission).toStdString();
  }
  return out;
}

// An empty set becomes an empty array, which cameraPermissionsFromWire refuses, so validate a set
// first if it must be readable again.
Json permissionsToWire(const ControlPlaneCameraPermissions &permissions) {
  Json list = Json::array();
  for (const auto permission : permissions) list.push_back(wireWord(permission).toStdString());
  return list;
}

}  // namespace qf
