#pragma once
// What one viewer live session may carry: its mode, the priority it runs at, the richest video
// profile it may receive and whether the camera's audio is sent. The profile and the audio are fully
// determined by the priority and the mode; the wire form repeats them so both sides confirm them.
// Immutable value with equality and hash over all five fields. Any thread.
#include "core/strict_json.h"
#include "network/spaces/space_camera_enums.h"

#include <cstddef>
#include <functional>
#include <string>

namespace qf {

class ViewerLiveMediaPolicy {
 public:
  static constexpr int kVersion = 1;

  // Applies the version, profile, audio and monitor rules in that order (ControlPlaneProtocolException
  // "invalid_viewer_media_policy_version", "invalid_viewer_media_policy_profile",
  // "invalid_viewer_media_policy_audio", "invalid_monitor_media_policy").
  ViewerLiveMediaPolicy(int version, ViewerLiveSessionMode sessionMode, LiveViewerPriority priorityClass,
                        ViewerMaximumVideoProfile maximumVideoProfile, bool cameraAudio);
  // The one policy of a mode and priority.
  static ViewerLiveMediaPolicy of(ViewerLiveSessionMode sessionMode, LiveViewerPriority priorityClass);
  // An object of exactly "version", "sessionMode", "priorityClass", "maximumVideoProfile",
  // "cameraAudio" ("invalid_viewer_media_policy" for another shape or an ill-typed version or audio).
  static ViewerLiveMediaPolicy fromWire(const Json &value);
  Json toWire() const;

  int version() const { return version_; }
  ViewerLiveSessionMode sessionMode() const { return sessionMode_; }
  LiveViewerPriority priorityClass() const { return priorityClass_; }
  ViewerMaximumVideoProfile maximumVideoProfile() const { return maximumVideoProfile_; }
  bool cameraAudio() const { return cameraAudio_; }

  bool operator==(const ViewerLiveMediaPolicy &) const = default;
  std::size_t hash() const;
  // "ViewerLiveMediaPolicy(version: 1, sessionMode: focused, priorityClass: primary, ...)".
  std::string printed() const;

 private:
  int version_;
  ViewerLiveSessionMode sessionMode_;
  LiveViewerPriority priorityClass_;
  ViewerMaximumVideoProfile maximumVideoProfile_;
  bool cameraAudio_;
};

}  // namespace qf

template <>
struct std::hash<qf::ViewerLiveMediaPolicy> {
  std::size_t operator()(const qf::ViewerLiveMediaPolicy &policy) const noexcept { return policy.hash(); }
};
