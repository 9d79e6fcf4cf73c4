/*
 * Turns a change of one of webrtcbin's state properties into the channel's JSON event. The
 * property name picks a branch, which reads the element's current value with g_object_get and maps
 * it to a protocol word. Connection and ICE connection states go through switches, while gathering
 * and signalling states index name tables. Nothing is kept between calls.
 */
#include "webrtc/engine/webrtc_state_events.h"

#include <gst/webrtc/webrtc.h>

#include <algorithm>

namespace qf::gst {

namespace {

const char *connectionStateText(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  // Reached only by a value outside the enumerators above. Without a default label, a compiler
  // that checks enum switches can point out a state added later.
  return "closed";
}

const char *iceConnectionStateText(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "closed";
}

}  // namespace

Json stateEvent(GObject *webrtc, const std::string &property) {
  if (property == "connection-state") {
    GstWebRTCPeerConnectionState state;
    // Read at call time, so after two quick changes both events may carry the later state.
    g_object_get(webrtc, "connection-state", &state, nullptr);
    return Json{{"event", "peerConnectionState"}, {"state", connectionStateText(state)}};
  }
  if (property == "ice-connection-state") {
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    return Json{{"event", "iceConnectionState"}, {"state", iceConnectionStateText(state)}};
  }
  if (property == "ice-gathering-state") {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    // The order must follow the enum's numbering: GATHERING is 1 and gives "gathering". The clamp
    // keeps an unknown number inside the table, so 7 would read as "complete".
    const char *names[] = {"new", "gathering", "complete"};
    return Json{{"event", "iceGatheringState"}, {"state", names[std::clamp(static_cast<int>(state), 0, 2)]}};
  }
  // Each name other than the three above ends here, so a further property needs its own branch
  // before this point.
  GstWebRTCSignalingState state;
  g_object_get(webrtc, "signaling-state", &state, nullptr);
  const char *names[] = {
      "stable", "closed", "have-local-offer", "have-remote-offer", "have-local-pranswer", "have-remote-pranswer"};
  return Json{{"event", "signalingState"}, {"state", names[std::clamp(static_cast<int>(state), 0, 5)]}};
}

}  // namespace qf::gst
