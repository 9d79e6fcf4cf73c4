/*
 * Builds the exception's text by wrapping the failure code in the type's name.
 */
#include "network/wire/control_plane_protocol_exception.h"

#include <utility>

namespace qf {

ControlPlaneProtocolException::ControlPlaneProtocolException(std::string code)
    : std::runtime_error("ControlPlaneProtocolException(" + code + ")"), code_(std::move(code)) {}

}  // namespace qf
