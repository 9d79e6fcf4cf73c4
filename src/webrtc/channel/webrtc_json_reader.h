#pragma once
// Exact readers for the values the engine sends. A value of the wrong type fails the call or event
// that carried it with WebRtcBridgeException(unexpectedReply).
#include "core/strict_json.h"

#include <QString>

#include <optional>
#include <string_view>

namespace qf::webrtc_json {

[[noreturn]] void failType(std::string_view what);

const Json &requireMap(const Json &value, std::string_view what);
const Json &requireList(const Json &map, std::string_view key);
QString requireText(const Json &map, std::string_view key);
bool requireBool(const Json &map, std::string_view key);
qint64 requireInteger(const Json &map, std::string_view key);
double requireNumber(const Json &map, std::string_view key);
// Absent or null reads as none; any other non-matching type fails.
std::optional<QString> optionalText(const Json &map, std::string_view key);
std::optional<qint64> optionalInteger(const Json &map, std::string_view key);
std::optional<bool> optionalBool(const Json &map, std::string_view key);
std::optional<double> optionalNumber(const Json &map, std::string_view key);

inline std::string text(const QString &value) { return value.toStdString(); }

}  // namespace qf::webrtc_json
