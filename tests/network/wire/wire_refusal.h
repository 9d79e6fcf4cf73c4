#pragma once
// The code a wire check refused a value with, or "accepted" when it raised nothing.
#include "network/wire/control_plane_protocol_exception.h"
#include "support/test_helpers.h"

#include <string>
#include <utility>

namespace qf::testing {

template <typename Action>
std::string wireRefusalOf(Action &&action) {
  return codeOf<ControlPlaneProtocolException>(std::forward<Action>(action)).value_or("accepted");
}

}  // namespace qf::testing
