#pragma once
// What every control-plane probe operation shares: the real client stack over `origin`, trusting only
// the CA in `caFile`, with its keychain kept in `stateFile`; and the answer {"ok":false,"code":C} for a
// failure of the client, its wire checks or the account records.
#include "probe/probe_registry.h"
#include "support/control_plane_client_stack.h"

#include <functional>
#include <memory>
#include <string>

namespace qf::probe {

std::unique_ptr<testing::ControlPlaneClientStack> controlPlaneStackFor(const Json &request);

Json controlPlaneFailure(const std::string &code);

// Runs an operation and answers {"ok":false,"code":C} with the failure's code; a bad request passes.
Json answeringControlPlane(const std::function<Json()> &operation);

}  // namespace qf::probe
