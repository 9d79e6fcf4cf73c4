/*
 * Translates camera-control values between the live session's enums and those of the signalling
 * channel, with one switch for each direction, and builds the live request a relayed command
 * describes. The functions keep no state, so they can be called in any order. An unknown value
 * ends in std::invalid_argument instead of a default, so callers must be ready for a throw. A new
 * operation, status or profile has to be added to both directions, or it will translate one way
 * and throw the other.
 */
#include "pairing/live/live_camera_control_wire.h"

#include <stdexcept>

namespace qf::live_camera_control_wire {

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator added later without a case here.
RemoteCameraControlCommand liveCommand(CameraControlOperation operation) {
  switch (operation) {
    case CameraControlOperation::switchLens: return RemoteCameraControlCommand::switchLens;
    case CameraControlOperation::setTorch: return RemoteCameraControlCommand::setTorch;
    case CameraControlOperation::setSensorZoom: return RemoteCameraControlCommand::setSensorZoom;
    case CameraControlOperation::setVideoQuality: return RemoteCameraControlCommand::setVideoQuality;
  }
  // Reached when the value matches no enumerator above, for example an integer cast to the enum.
  throw std::invalid_argument("Unknown camera-control operation.");
}

// Inverse of liveCommand: setTorch goes out as setTorch and comes back unchanged, which lets a
// result be matched to the command it answers.
CameraControlOperation networkCommand(RemoteCameraControlCommand command) {
  switch (command) {
    case RemoteCameraControlCommand::switchLens: return CameraControlOperation::switchLens;
    case RemoteCameraControlCommand::setTorch: return CameraControlOperation::setTorch;
    case RemoteCameraControlCommand::setSensorZoom: return CameraControlOperation::setSensorZoom;
    case RemoteCameraControlCommand::setVideoQuality: return CameraControlOperation::setVideoQuality;
  }
  throw std::invalid_argument("Unknown camera-control command.");
}

RemoteCameraControlStatus liveStatus(CameraControlResultStatus status) {
  switch (status) {
    case CameraControlResultStatus::applied: return RemoteCameraControlStatus::applied;
    case CameraControlResultStatus::rejected: return RemoteCameraControlStatus::rejected;
    case CameraControlResultStatus::unsupported: return RemoteCameraControlStatus::unsupported;
    case CameraControlResultStatus::failed: return RemoteCameraControlStatus::failed;
  }
  throw std::invalid_argument("Unknown camera-control status.");
}

CameraControlResultStatus networkStatus(RemoteCameraControlStatus status) {
  switch (status) {
    case RemoteCameraControlStatus::applied: return CameraControlResultStatus::applied;
    case RemoteCameraControlStatus::rejected: return CameraControlResultStatus::rejected;
    case RemoteCameraControlStatus::unsupported: return CameraControlResultStatus::unsupported;
    case RemoteCameraControlStatus::failed: return CameraControlResultStatus::failed;
  }
  throw std::invalid_argument("Unknown camera-control status.");
}

LiveVideoProfile liveProfile(CameraControlVideoProfile profile) {
  switch (profile) {
    case CameraControlVideoProfile::saver: return LiveVideoProfile::saver;
    case CameraControlVideoProfile::balanced: return LiveVideoProfile::balanced;
    case CameraControlVideoProfile::full: return LiveVideoProfile::full;
  }
  throw std::invalid_argument("Unknown video profile.");
}

CameraControlVideoProfile networkProfile(LiveVideoProfile profile) {
  switch (profile) {
    case LiveVideoProfile::saver: return CameraControlVideoProfile::saver;
    case LiveVideoProfile::balanced: return CameraControlVideoProfile::balanced;
    case LiveVideoProfile::full: return CameraControlVideoProfile::full;
  }
  throw std::invalid_argument("Unknown video profile.");
}

// The operation alone decides which optional is read; the others are ignored even when set. With
// setSensorZoom and zoom 2.0, the result holds commandId and 2.0, whatever enabled and profile
// contain.
RemoteCameraControlRequest liveRequest(const QString &commandId, CameraControlOperation operation,
                                       std::optional<double> zoom, std::optional<bool> enabled,
                                       std::optional<CameraControlVideoProfile> profile) {
  switch (operation) {
    case CameraControlOperation::switchLens: return SwitchRemoteCameraLensRequest{commandId};
    case CameraControlOperation::setTorch:
      // Tests whether the optional is present, not its value: enabled set to false is a valid
      // request to turn the torch off. The zoom check below likewise lets 0.0 through, since no
      // range is checked here.
      if (!enabled) throw std::invalid_argument("A torch request needs enabled.");
      return SetRemoteCameraTorchRequest{commandId, *enabled};
    case CameraControlOperation::setSensorZoom:
      if (!zoom) throw std::invalid_argument("A sensor-zoom request needs zoom.");
      return SetRemoteCameraSensorZoomRequest{commandId, *zoom};
    case CameraControlOperation::setVideoQuality:
      if (!profile) throw std::invalid_argument("A video-quality request needs a profile.");
      // The profile is the one argument with a separate live enum, so it is translated and can
      // throw for an unknown value too.
      return SetRemoteCameraVideoQualityRequest{commandId, liveProfile(*profile)};
  }
  throw std::invalid_argument("Unknown camera-control operation.");
}

}  // namespace qf::live_camera_control_wire
