#pragma once
// The machine's cameras and microphones as GStreamer's device monitor sees them, in the channel's
// source map form ({deviceId, groupId, kind, label}). The device id is the one the capture
// elements take (a v4l2 path or a PipeWire/Pulse node name). UI thread; each call probes anew.
#include "core/strict_json.h"

namespace qf::gst {

// True when the machine has at least one video source.
bool hasVideoSourceDevice();

// Every video and audio source with a usable id, as source maps.
Json deviceSources();

}  // namespace qf::gst
