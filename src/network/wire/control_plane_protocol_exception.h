#pragma once
// The failure of anything malformed, unbound, oversized or locally invalid on the control-plane wire.
// The code is a short snake_case text that names the failing field ("invalid_<wire field>"); callers
// branch on it, never on the message. It carries no input text.
#include <stdexcept>
#include <string>

namespace qf {

class ControlPlaneProtocolException : public std::runtime_error {
 public:
  explicit ControlPlaneProtocolException(std::string code);

  const std::string &code() const noexcept { return code_; }

 private:
  std::string code_;
};

}  // namespace qf
