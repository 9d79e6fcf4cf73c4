#pragma once
// The channel a trusted transfer runs over: the same paired signalling interface the remote camera
// enrollment uses (connection states, relayed messages with their sender, transport errors, and an
// awaited dispose), with its native form over the pair credential's SignalingClient.
#include "pairing/enrollment/remote_camera_enrollment_signaling.h"

namespace qf {

using AccountDeviceTransferSignaling = RemoteCameraEnrollmentSignaling;
using NativeAccountDeviceTransferSignaling = NativeRemoteCameraEnrollmentSignaling;

}  // namespace qf
