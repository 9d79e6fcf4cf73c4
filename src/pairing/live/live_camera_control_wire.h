#pragma once
// The camera-control records of a live session to and from the signalling channel's operations:
// commands by name, and the request a relayed control command describes. Pure functions.
#include "network/signaling/signaling_messages.h"
#include "live/contract/live_signaling_port.h"

#include <optional>

namespace qf::live_camera_control_wire {

RemoteCameraControlCommand liveCommand(CameraControlOperation operation);
CameraControlOperation networkCommand(RemoteCameraControlCommand command);
RemoteCameraControlStatus liveStatus(CameraControlResultStatus status);
CameraControlResultStatus networkStatus(RemoteCameraControlStatus status);
LiveVideoProfile liveProfile(CameraControlVideoProfile profile);
CameraControlVideoProfile networkProfile(LiveVideoProfile profile);

// The request of `operation`: a torch request needs `enabled`, a zoom request `zoom` and a quality
// request `profile`; std::invalid_argument when the one it needs is missing.
RemoteCameraControlRequest liveRequest(const QString &commandId, CameraControlOperation operation,
                                       std::optional<double> zoom, std::optional<bool> enabled,
                                       std::optional<CameraControlVideoProfile> profile);

}  // namespace qf::live_camera_control_wire
