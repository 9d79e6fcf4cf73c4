#pragma once
// Field readers the Space, camera and live-session parsers share over the one field reader: every
// missing or ill-typed field is "invalid_<key>" (texts: requireText with invalidWireField), a wrong
// key set "unexpected_response_shape". Internal to network/spaces.
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QString>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qf::spaces_wire {

inline void requireShape(const Json &object, std::initializer_list<std::string_view> keys) {
  requireExactKeys(object, keys, ControlPlaneProtocolException("unexpected_response_shape"));
}

inline qint64 integer(const Json &object, std::string_view key) {
  return requireField<qint64>(object, key, invalidWireField);
}

inline bool flag(const Json &object, std::string_view key) { return requireField<bool>(object, key, invalidWireField); }

// A representable UTC epoch-milliseconds time.
inline qint64 epochMs(const Json &object, std::string_view key) {
  const qint64 value = integer(object, key);
  if (!isRepresentableEpochMs(value)) throw invalidWireField(key);
  return value;
}

// A key that must be present and may be null.
inline std::optional<qint64> nullableEpochMs(const Json &object, std::string_view key) {
  const auto value = nullableField<qint64>(object, key, invalidWireField);
  if (value && !isRepresentableEpochMs(*value)) throw invalidWireField(key);
  return value;
}

inline std::optional<qint64> nullableInteger(const Json &object, std::string_view key) {
  return nullableField<qint64>(object, key, invalidWireField);
}

inline int revisionOf(qint64 value, const char *code) {
  if (value < 1 || value > 2147483647) throw ControlPlaneProtocolException(code);
  return static_cast<int>(value);
}

}  // namespace qf::spaces_wire
