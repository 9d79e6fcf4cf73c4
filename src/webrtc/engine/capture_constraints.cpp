/*
 * Turns loosely typed JSON constraints into capture settings. A missing or unreadable number keeps
 * the value the request already has, while a final size or rate outside the limits is refused.
 */
#include "webrtc/engine/capture_constraints.h"

#include "webrtc/engine/engine_error.h"

#include <cmath>

namespace qf::gst {

bool constraintWants(const Json &constraints, const char *kind) {
  auto it = constraints.find(kind);
  if (it == constraints.end()) return false;
  // Both true and an object, even an empty one, ask for this kind; null, numbers and text do not.
  if (it->is_boolean()) return it->get<bool>();
  return it->is_object();
}

std::optional<int> constraintNumber(const Json &value) {
  if (value.is_number()) return static_cast<int>(std::lround(value.get<double>()));
  if (value.is_string()) {
    bool ok = false;
    const double number = QString::fromStdString(value.get<std::string>()).toDouble(&ok);
    if (ok && std::isfinite(number)) return static_cast<int>(std::lround(number));
    return std::nullopt;
  }
  if (value.is_object()) {
    // The first key present decides: {"ideal": 640, "exact": 1280} gives 1280. If its value cannot
    // be read, the later keys are not tried.
    for (const char *key : {"exact", "ideal", "min"}) {
      if (value.contains(key)) return constraintNumber(value[key]);
    }
  }
  return std::nullopt;
}

VideoConstraints videoConstraints(const Json &constraints) {
  VideoConstraints out;
  VideoCaptureRequest &request = out.request;
  if (constraints.is_object()) {
    auto apply = [&](const Json &map, const char *key, int &target) {
      if (auto it = map.find(key); it != map.end()) target = constraintNumber(*it).value_or(target);
    };
    apply(constraints, "width", request.width);
    apply(constraints, "height", request.height);
    apply(constraints, "frameRate", request.frameRate);
    // Read after the plain fields, so it wins over them: width 640 with minWidth 1280 gives 1280.
    if (auto it = constraints.find("mandatory"); it != constraints.end() && it->is_object()) {
      apply(*it, "minWidth", request.width);
      apply(*it, "minHeight", request.height);
      apply(*it, "minFrameRate", request.frameRate);
    }
    if (auto it = constraints.find("deviceId"); it != constraints.end() && it->is_string()) {
      out.deviceId = QString::fromStdString(it->get<std::string>());
    }
  }
  if (request.width < 16 || request.width > 3840 || request.height < 16 || request.height > 2160 ||
      request.frameRate < 1 || request.frameRate > 60) {
    failEngine("OverconstrainedError", "The requested capture size is not supported.");
  }
  // Clears the lowest bit to make the size even, 641 becoming 640. The lower limit of 16 is even,
  // so rounding down cannot leave the range checked above.
  request.width &= ~1;
  request.height &= ~1;
  return out;
}

std::optional<QString> audioDeviceId(const Json &constraints) {
  if (!constraints.is_object()) return std::nullopt;
  auto it = constraints.find("deviceId");
  if (it == constraints.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace qf::gst
