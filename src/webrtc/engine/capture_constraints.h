#pragma once
// What a getUserMedia constraint map asks of this engine: which kinds, and for video the picture
// size, frame rate and device. Numbers may be plain, numeric texts, or maps with "exact", "ideal"
// or "min" (legacy "mandatory" minimums too). Sizes outside 16x16..3840x2160 or rates outside
// 1..60 throw EngineError "OverconstrainedError"; sizes are rounded down to even. Pure.
#include "core/strict_json.h"
#include "webrtc/engine/gst_capture_source.h"

#include <QString>

#include <optional>

namespace qf::gst {

// True when the constraints ask for that kind ("audio" or "video"): true, or a constraint map.
bool constraintWants(const Json &constraints, const char *kind);

std::optional<int> constraintNumber(const Json &value);

// The capture request for the video constraints (a map, or anything else for the defaults) and
// the device it names, if any.
struct VideoConstraints {
  VideoCaptureRequest request;
  std::optional<QString> deviceId;
};
VideoConstraints videoConstraints(const Json &constraints);

// The device the audio constraints name, if any.
std::optional<QString> audioDeviceId(const Json &constraints);

}  // namespace qf::gst
