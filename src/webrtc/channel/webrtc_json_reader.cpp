#include "webrtc/channel/webrtc_json_reader.h"

#include "webrtc/channel/webrtc_bridge_errors.h"

#include <string>

namespace qf::webrtc_json {

void failType(std::string_view what) {
  throw WebRtcBridgeException(WebRtcBridgeFailure::unexpectedReply,
                              "The WebRTC engine sent an unexpected value for " + std::string(what) + ".");
}

namespace {
const Json *find(const Json &map, std::string_view key) {
  if (!map.is_object()) failType(key);
  auto it = map.find(std::string(key));
  if (it == map.end()) return nullptr;
  return &*it;
}
}  // namespace

const Json &requireMap(const Json &value, std::string_view what) {
  if (!value.is_object()) failType(what);
  return value;
}

const Json &requireList(const Json &map, std::string_view key) {
  const Json *value = find(map, key);
  if (value == nullptr || !value->is_array()) failType(key);
  return *value;
}

QString requireText(const Json &map, std::string_view key) {
  const Json *value = find(map, key);
  if (value == nullptr || !value->is_string()) failType(key);
  return QString::fromStdString(value->get<std::string>());
}

bool requireBool(const Json &map, std::string_view key) {
  const Json *value = find(map, key);
  if (value == nullptr || !value->is_boolean()) failType(key);
  return value->get<bool>();
}

qint64 requireInteger(const Json &map, std::string_view key) {
  auto value = optionalInteger(map, key);
  if (!value) failType(key);
  return *value;
}

double requireNumber(const Json &map, std::string_view key) {
  auto value = optionalNumber(map, key);
  if (!value) failType(key);
  return *value;
}

std::optional<QString> optionalText(const Json &map, std::string_view key) {
  const Json *value = find(map, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) failType(key);
  return QString::fromStdString(value->get<std::string>());
}

std::optional<qint64> optionalInteger(const Json &map, std::string_view key) {
  const Json *value = find(map, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<qint64>();
  if (value->is_number_unsigned()) {
    auto raw = value->get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) failType(key);
    return static_cast<qint64>(raw);
  }
  failType(key);
}

std::optional<bool> optionalBool(const Json &map, std::string_view key) {
  const Json *value = find(map, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) failType(key);
  return value->get<bool>();
}

std::optional<double> optionalNumber(const Json &map, std::string_view key) {
  const Json *value = find(map, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number()) failType(key);
  return value->get<double>();
}

}  // namespace qf::webrtc_json
