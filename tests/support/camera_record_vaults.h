#pragma once
// The camera records one installation keeps in its secret store, each vault over the same store as
// the composition root opens them, and the durable camera service's dependencies over these records
// and an account client stack.
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/camera_revocation_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/control_plane_client_stack.h"

#include <utility>

namespace qf::testing {

struct CameraRecordVaults {
  explicit CameraRecordVaults(SecretStore &store)
      : viewerAttempts(store),
        enrollments(store),
        connections(store),
        cameraIdentities(store),
        enrollmentAttempts(store),
        decommissions(store),
        revocations(store) {}

  ControlPlaneDurableCameraService::Dependencies durableDependencies(
      ControlPlaneClientStack &stack, ControlPlaneDurableCameraService::ClientFactory client) {
    return ControlPlaneDurableCameraService::Dependencies{
        stack.enrollments, stack.sessions,     viewerAttempts, enrollments,       connections, cameraIdentities,
        stack.identities,  enrollmentAttempts, decommissions,  std::move(client), {}};
  }

  ViewerLiveSessionAttemptVault viewerAttempts;
  CameraEnrollmentVault enrollments;
  CameraConnectionSessionVault connections;
  CameraDeviceIdentityRepository cameraIdentities;
  CameraEnrollmentAttemptVault enrollmentAttempts;
  LocalCameraDecommissionAttemptVault decommissions;
  CameraRevocationAttemptVault revocations;
};

}  // namespace qf::testing
