#pragma once
// The pure rules of the camera media driver: the bounded capture profiles and their constraint
// maps, the check that a delivered size covers a profile, the safe camera label, and the camera
// input list rebuilt after a capture. No engine calls; any thread.
#include "core/strict_json.h"
#include "media/capture/camera_capture_types.h"
#include "webrtc/channel/media_stream_native.h"

#include <QString>

#include <optional>
#include <vector>

namespace qf {

struct CameraCaptureProfile {
  const char *name;
  int width;
  int height;
  bool useIdealConstraints;
};

// "ideal-720p", "verified-720p", "verified-540p", "verified-480p", in the order they are tried.
const std::vector<CameraCaptureProfile> &cameraCaptureProfiles();
inline constexpr int kCameraCaptureFrameRate = 24;

// The "video" constraint map of a profile, with the selected input's id when there is one.
Json cameraVideoConstraints(const CameraCaptureProfile &profile, const std::optional<QString> &deviceId);

// A positive whole number read from a settings value (integer, number or numeric text, rounded);
// none for anything else or below 1.
std::optional<qint64> positiveCameraSetting(const Json &settings, const char *key);

// True when the delivered width and height cover the profile in either orientation.
bool cameraProfileIsVerified(const CameraCaptureProfile &profile, const Json &settings);

// Control characters and white-space runs become one space, trimmed; empty gives "Camera <n>";
// more than 96 characters are cut to 95 and "…".
QString safeCameraLabel(const QString &text, int fallbackNumber);

// Non-blank after trimming, at most 1024 characters, no NUL.
bool isValidCameraDeviceId(const QString &id);

// A non-blank "deviceId" text of a track's settings.
std::optional<QString> reportedCameraDeviceId(const Json &settings);

struct CameraDeviceRefresh {
  std::vector<CameraInputDevice> devices;
  std::optional<QString> selectedDeviceId;
};

// The sorted camera input list after a capture: the enumeration's video inputs (or the previous
// list when enumeration gave no answer) plus the track's own device, and the selection.
CameraDeviceRefresh refreshCameraDevices(const std::vector<CameraInputDevice> &previous,
                                         const std::optional<std::vector<MediaDeviceInfo>> &enumerated,
                                         const std::optional<QString> &trackDeviceId, const QString &trackLabel,
                                         const std::optional<QString> &currentSelection);

}  // namespace qf
