#pragma once
// The failure of anything malformed, unbound, oversized or locally invalid on the control-plane wire.
// The code is a short snake_case text that names the failing field ("invalid_<wire field>"); callers
// branch on it, never on the message. It carries no input text.
#include "core/coded_exception.h"

#include <string>
#include <string_view>

namespace qf {

class ControlPlaneProtocolException : public CodedException<std::string> {
 public:
  explicit ControlPlaneProtocolException(std::string code) : CodedException("ControlPlaneProtocolException", code) {}
};

// The field reader's failure for a control-plane answer: the refusal of the field `key`,
// "invalid_<key>". requireText(answer, "cameraId", 64, invalidWireField).
struct InvalidWireField {
  ControlPlaneProtocolException operator()(std::string_view key) const {
    return ControlPlaneProtocolException("invalid_" + std::string(key));
  }
};
inline constexpr InvalidWireField invalidWireField{};

}  // namespace qf
