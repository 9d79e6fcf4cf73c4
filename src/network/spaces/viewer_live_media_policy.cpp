/*
 * Builds, checks and serialises a live media policy in which mode and priority decide the
 * remaining values. Both of() and fromWire() end in the public constructor, so its rules hold for
 * every policy made here. profileForPriority supplies the profile in of() and the expected profile
 * in the constructor, which keeps the two in step. toWire() writes the same five keys that
 * fromWire() demands.
 */
#include "network/spaces/viewer_live_media_policy.h"

#include "core/json_fields.h"
#include "network/wire/control_plane_protocol_exception.h"

namespace qf {
namespace {

// background leaves the switch and shares the final return, so every path yields a value and saver
// is the fallback.
ViewerMaximumVideoProfile profileForPriority(LiveViewerPriority priority) {
  switch (priority) {
    case LiveViewerPriority::primary: return ViewerMaximumVideoProfile::full;
    case LiveViewerPriority::standard: return ViewerMaximumVideoProfile::balanced;
    case LiveViewerPriority::background: break;
  }
  return ViewerMaximumVideoProfile::saver;
}

}  // namespace

// The checks run after the members are set, and a throw means no object exists. Their order
// decides the code reported: monitor, primary, full, no audio passes the first three and fails the
// last.
ViewerLiveMediaPolicy::ViewerLiveMediaPolicy(int version, ViewerLiveSessionMode sessionMode,
                                             LiveViewerPriority priorityClass,
                                             ViewerMaximumVideoProfile maximumVideoProfile, bool cameraAudio)
    : version_(version),
      sessionMode_(sessionMode),
      priorityClass_(priorityClass),
      maximumVideoProfile_(maximumVideoProfile),
      cameraAudio_(cameraAudio) {
  if (version_ != kVersion) throw ControlPlaneProtocolException("invalid_viewer_media_policy_version");
  // The profile must be equal, not just within a limit: standard with saver is refused as well as
  // standard with full.
  if (maximumVideoProfile_ != profileForPriority(priorityClass_)) {
    throw ControlPlaneProtocolException("invalid_viewer_media_policy_profile");
  }
  // Catches both mismatches: a focused session without audio and a monitor session with it.
  if (cameraAudio_ != (sessionMode_ == ViewerLiveSessionMode::focused)) {
    throw ControlPlaneProtocolException("invalid_viewer_media_policy_audio");
  }
  // Together the rules leave four valid policies: focused at each of the three priorities, and
  // monitor at background.
  if (sessionMode_ == ViewerLiveSessionMode::monitor && priorityClass_ != LiveViewerPriority::background) {
    throw ControlPlaneProtocolException("invalid_monitor_media_policy");
  }
}

// Can still throw, because monitor with primary or standard breaks the constructor's last rule.
ViewerLiveMediaPolicy ViewerLiveMediaPolicy::of(ViewerLiveSessionMode sessionMode, LiveViewerPriority priorityClass) {
  return ViewerLiveMediaPolicy(kVersion, sessionMode, priorityClass, profileForPriority(priorityClass),
                               sessionMode == ViewerLiveSessionMode::focused);
}

ViewerLiveMediaPolicy ViewerLiveMediaPolicy::fromWire(const Json &value) {
  const ControlPlaneProtocolException invalid("invalid_viewer_media_policy");
  requireExactKeys(value, {"version", "sessionMode", "priorityClass", "maximumVideoProfile", "cameraAudio"}, invalid);
  // Version and audio types are read before the three words, so an ill-typed one is reported ahead
  // of an unknown word.
  const qint64 version = requireField<qint64>(value, "version", invalid);
  const bool cameraAudio = requireField<bool>(value, "cameraAudio", invalid);
  const auto mode = viewerLiveSessionModeFromWire(
      requireField<QString>(value, "sessionMode", ControlPlaneProtocolException("invalid_viewer_live_session_mode")));
  const auto priority = liveViewerPriorityFromWire(
      requireField<QString>(value, "priorityClass", ControlPlaneProtocolException("invalid_live_viewer_priority")));
  const auto profile = viewerMaximumVideoProfileFromWire(requireField<QString>(
      value, "maximumVideoProfile", ControlPlaneProtocolException("invalid_maximum_video_profile")));
  // A version outside int is not 1 either.
  const int narrowedVersion = version == kVersion ? kVersion : 0;
  // Any version other than kVersion arrives as 0 and is refused by the constructor. A plain cast
  // could turn 4294967297 into 1 and accept it.
  return ViewerLiveMediaPolicy(narrowedVersion, mode, priority, profile, cameraAudio);
}

Json ViewerLiveMediaPolicy::toWire() const {
  Json object = Json::object();
  object["version"] = version_;
  object["sessionMode"] = wireWord(sessionMode_).toStdString();
  object["priorityClass"] = wireWord(priorityClass_).toStdString();
  object["maximumVideoProfile"] = wireWord(maximumVideoProfile_).toStdString();
  object["cameraAudio"] = cameraAudio_;
  return object;
}

// Mixes in the same five fields that operator== compares, so equal policies hash equally. The
// shifts of seed make the result depend on the order of the combine calls.
std::size_t ViewerLiveMediaPolicy::hash() const {
  std::size_t seed = 0;
  const auto combine = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  combine(std::hash<int>{}(version_));
  combine(std::hash<int>{}(static_cast<int>(sessionMode_)));
  combine(std::hash<int>{}(static_cast<int>(priorityClass_)));
  combine(std::hash<int>{}(static_cast<int>(maximumVideoProfile_)));
  combine(std::hash<bool>{}(cameraAudio_));
  return seed;
}

std::string ViewerLiveMediaPolicy::printed() const {
  return "ViewerLiveMediaPolicy(version: " + std::to_string(version_) +
         ", sessionMode: " + wireWord(sessionMode_).toStdString() +
         ", priorityClass: " + wireWord(priorityClass_).toStdString() +
         ", maximumVideoProfile: " + wireWord(maximumVideoProfile_).toStdString() +
         ", cameraAudio: " + (cameraAudio_ ? "true" : "false") + ")";
}

}  // namespace qf
