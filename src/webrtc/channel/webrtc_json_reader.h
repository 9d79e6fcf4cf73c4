#pragma once
// The failure of a value the engine sent: a value of the wrong type fails the call or event that
// carried it with WebRtcBridgeException(unexpectedReply) naming the value. Fields are read with the
// one strict field reader (core/json_fields.h) and this failure.
#include "core/json_fields.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <QString>

#include <string_view>

namespace qf::webrtc_json {

WebRtcBridgeException unexpectedValue(std::string_view what);
[[noreturn]] void failType(std::string_view what);

const Json &requireMap(const Json &value, std::string_view what);

inline std::string text(const QString &value) { return value.toStdString(); }

}  // namespace qf::webrtc_json
