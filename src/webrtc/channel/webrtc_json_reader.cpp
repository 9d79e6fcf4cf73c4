/*
 * Turns an engine value of the wrong type into an exception that names it.
 */
#include "webrtc/channel/webrtc_json_reader.h"

#include <string>

namespace qf::webrtc_json {

WebRtcBridgeException unexpectedValue(std::string_view what) {
  return WebRtcBridgeException(WebRtcBridgeFailure::unexpectedReply,
                               "The WebRTC engine sent an unexpected value for " + std::string(what) + ".");
}

void failType(std::string_view what) { throw unexpectedValue(what); }

const Json &requireMap(const Json &value, std::string_view what) {
  if (!value.is_object()) failType(what);
  // This is the caller's own object, not a copy, so it must outlive the use of the result.
  return value;
}

}  // namespace qf::webrtc_json
