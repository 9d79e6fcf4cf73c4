#include "webrtc/channel/webrtc_engine_channel.h"

#include <utility>

namespace qf {

// what() is the message, or the code without one; the base copies them before the members move
// them.
WebRtcPlatformException::WebRtcPlatformException(std::string code, std::optional<std::string> message, Json details)
    : std::runtime_error(message.value_or(code)),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

}  // namespace qf
