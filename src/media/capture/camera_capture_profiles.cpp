/*
 * Turns capture profiles into engine constraint maps, checks what a track reports against them,
 * and rebuilds the camera list after a capture. The driver walks the profile table in order, and
 * the settings that come back from the engine are measured against the profile that asked for
 * them. Settings are loosely typed JSON, so a missing or wrongly typed value is answered with none
 * instead of an exception. Nothing is remembered between calls except constant tables and compiled
 * patterns; the caller passes the previous device list and selection in and stores the result.
 */
#include "media/capture/camera_capture_profiles.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace qf {

// The order is the fallback order, as the driver keeps the first profile that verifies. 720p
// appears twice because the ideal form lets the engine deliver less, while the second form demands
// it.
const std::vector<CameraCaptureProfile> &cameraCaptureProfiles() {
  static const std::vector<CameraCaptureProfile> profiles{
      {"ideal-720p", 1280, 720, true},
      {"verified-720p", 1280, 720, false},
      {"verified-540p", 960, 540, false},
      {"verified-480p", 640, 480, false},
  };
  return profiles;
}

Json cameraVideoConstraints(const CameraCaptureProfile &profile, const std::optional<QString> &deviceId) {
  Json video = Json::object();
  if (profile.useIdealConstraints) {
    video["width"] = Json{{"ideal", profile.width}};
    video["height"] = Json{{"ideal", profile.height}};
    video["frameRate"] = Json{{"ideal", kCameraCaptureFrameRate}};
  } else {
    // Minimums are written as text here, unlike the numeric ideals above: the 540p profile gives
    // minWidth "960", minHeight "540" and minFrameRate "24".
    video["mandatory"] = Json{{"minWidth", std::to_string(profile.width)},
                              {"minHeight", std::to_string(profile.height)},
                              {"minFrameRate", std::to_string(kCameraCaptureFrameRate)}};
  }
  Json optional = Json::array();
  if (deviceId) {
    video["deviceId"] = deviceId->toStdString();
    optional.push_back(Json{{"sourceId", deviceId->toStdString()}});
  }
  video["optional"] = optional;
  return video;
}

std::optional<qint64> positiveCameraSetting(const Json &settings, const char *key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  std::optional<double> number;
  // Integers return here without passing through double, so they are neither rounded nor held to
  // the 1e15 bound below.
  if (it->is_number_integer()) {
    const qint64 value = it->get<qint64>();
    return value >= 1 ? std::optional<qint64>(value) : std::nullopt;
  }
  if (it->is_number()) {
    number = it->get<double>();
  } else if (it->is_string()) {
    bool ok = false;
    const double parsed = QString::fromStdString(it->get<std::string>()).trimmed().toDouble(&ok);
    if (ok) number = parsed;
  }
  // Text such as "nan" or "inf" parses as a number and is dropped here, and the bound keeps
  // llround within qint64. " 719.6 " gives 720; "0.4" rounds to 0 and gives none.
  if (!number || !std::isfinite(*number) || std::fabs(*number) > 1e15) return std::nullopt;
  const qint64 rounded = std::llround(*number);
  return rounded >= 1 ? std::optional<qint64>(rounded) : std::nullopt;
}

bool cameraProfileIsVerified(const CameraCaptureProfile &profile, const Json &settings) {
  const auto width = positiveCameraSetting(settings, "width");
  const auto height = positiveCameraSetting(settings, "height");
  if (!width || !height) return false;
  // Larger is compared with larger, so a portrait 720x1280 covers 1280x720. 960x720 fails that
  // profile because 960 < 1280, yet covers 960x540.
  const qint64 deliveredLarger = std::max(*width, *height);
  const qint64 deliveredSmaller = std::min(*width, *height);
  return deliveredLarger >= std::max(profile.width, profile.height) &&
         deliveredSmaller >= std::min(profile.width, profile.height);
}

QString safeCameraLabel(const QString &text, int fallbackNumber) {
  static const QRegularExpression controls(QStringLiteral("[\\x{0000}-\\x{001F}\\x{007F}]+"));
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  QString label = text;
  // Control characters go first, since the spaces they leave may stand next to others, which the
  // second pass then merges.
  label.replace(controls, QStringLiteral(" "));
  label.replace(spaces, QStringLiteral(" "));
  label = label.trimmed();
  if (label.isEmpty()) return QStringLiteral("Camera ") + QString::number(fallbackNumber);
  if (label.size() <= 96) return label;
  return label.left(95) + QChar(0x2026);
}

bool isValidCameraDeviceId(const QString &id) {
  return !id.trimmed().isEmpty() && id.size() <= 1024 && !id.contains(QChar(0));
}

std::optional<QString> reportedCameraDeviceId(const Json &settings) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("deviceId");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  // The id is returned untrimmed, because callers compare it exactly with listed and selected ids.
  const QString id = QString::fromStdString(it->get<std::string>());
  if (id.trimmed().isEmpty()) return std::nullopt;
  return id;
}

CameraDeviceRefresh refreshCameraDevices(const std::vector<CameraInputDevice> &previous,
                                         const std::optional<std::vector<MediaDeviceInfo>> &enumerated,
                                         const std::optional<QString> &trackDeviceId, const QString &trackLabel,
                                         const std::optional<QString> &currentSelection) {
  std::vector<CameraInputDevice> devices;
  // Reads the list as it grows, so the first entry with a given id wins and later duplicates are
  // skipped.
  auto known = [&devices](const QString &id) {
    return std::any_of(devices.begin(), devices.end(), [&id](const auto &device) { return device.deviceId == id; });
  };
  // No enumeration keeps the previous list, whereas an empty one clears it.
  if (!enumerated) {
    devices = previous;
  } else {
    for (const auto &entry : *enumerated) {
      if (entry.kind != QStringLiteral("videoinput") || !isValidCameraDeviceId(entry.deviceId)) continue;
      if (known(entry.deviceId)) continue;
      // The fallback number counts accepted entries before sorting: two unlabelled cameras become
      // "Camera 1" and "Camera 2", whatever entries were skipped between them.
      devices.push_back({entry.deviceId, safeCameraLabel(entry.label, static_cast<int>(devices.size()) + 1)});
    }
  }
  if (trackDeviceId && isValidCameraDeviceId(*trackDeviceId) && !known(*trackDeviceId)) {
    devices.push_back({*trackDeviceId, safeCameraLabel(trackLabel, static_cast<int>(devices.size()) + 1)});
  }
  // Equal labels are ordered by id, so the order does not depend on the enumeration. The driver's
  // switchCamera() steps through this order.
  std::stable_sort(devices.begin(), devices.end(), [](const auto &a, const auto &b) {
    const int byLabel = a.label.toLower().compare(b.label.toLower());
    if (byLabel != 0) return byLabel < 0;
    return a.deviceId < b.deviceId;
  });
  CameraDeviceRefresh refresh;
  refresh.devices = devices;
  // The device that is really delivering outranks the remembered selection. With neither known, a
  // single camera is selected by itself, and several leave the selection empty.
  if (trackDeviceId && known(*trackDeviceId)) {
    refresh.selectedDeviceId = trackDeviceId;
  } else if (currentSelection && known(*currentSelection)) {
    refresh.selectedDeviceId = currentSelection;
  } else if (devices.size() == 1) {
    refresh.selectedDeviceId = devices.front().deviceId;
  }
  return refresh;
}

}  // namespace qf
