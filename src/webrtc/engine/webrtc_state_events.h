#pragma once
// The channel's events for changes of webrtcbin's state properties (connection, ICE connection,
// ICE gathering and signalling state), with the state names the channel protocol uses. Reads the
// property from the element; any thread.
#include "core/strict_json.h"

#include <gst/gst.h>

#include <string>

namespace qf::gst {

// `property` is the name of the property that changed, as its notify signal gives it.
Json stateEvent(GObject *webrtc, const std::string &property);

}  // namespace qf::gst
