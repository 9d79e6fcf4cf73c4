#pragma once
// The shared state of one durable camera service, for its viewer and camera sources only.
#include "core/serial_operation_queue.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"

#include <map>
#include <optional>

namespace qf {

struct ControlPlaneDurableCameraService::State {
  Dependencies deps;
  std::map<QString, SerialOperationQueue> viewerLanes;
  SerialOperationQueue cameraAuthenticationLane;
  SerialOperationQueue cameraPresenceLane;
  std::optional<ControlPlaneCameraPresenceToken> presenceToken;
};

}  // namespace qf
