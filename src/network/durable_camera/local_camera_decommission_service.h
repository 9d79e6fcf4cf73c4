#pragma once
// Turns this installation back from a Space camera into a plain device: the control plane revokes the
// camera ("awaiting_server"), the confirmation is stored ("server_confirmed"), and then every local
// trust record of the camera (connection session, pending enrollment attempt, enrollment, camera key)
// is removed in a verified way together with the camera's pending cloud uploads. The confirmed stage
// needs no account session, so an interrupted clean-up finishes without one; once confirmed, no retry
// calls the server again. Runs on the revocation gate, never beside a camera revocation. UI thread
// only; the vaults and the durable camera service outlive it.
#include "network/controlplane/control_plane_api_client.h"
#include "security/account/account_session.h"
#include "security/camera/local_camera_decommission_attempt.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class CameraConnectionSessionVault;
class CameraDeviceIdentityRepository;
class CameraEnrollmentAttemptVault;
class CameraEnrollmentVault;
class CameraRevocationAttemptVault;

class ControlPlaneLocalCameraDecommissionServiceException : public AccountTrustCodeException {
 public:
  explicit ControlPlaneLocalCameraDecommissionServiceException(std::string code)
      : AccountTrustCodeException("ControlPlaneLocalCameraDecommissionServiceException", std::move(code)) {}
};

class ControlPlaneLocalCameraDecommissionService {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;
  // The durable camera service's pause, and the composition root's purge of the camera's pending
  // cloud uploads; both given the enrollment being decommissioned.
  using EnrollmentStep = std::function<QCoro::Task<>(CameraEnrollment)>;

  struct Dependencies {
    LocalCameraDecommissionAttemptVault &attempts;
    CameraRevocationAttemptVault &revocationAttempts;
    CameraEnrollmentVault &cameraEnrollments;
    CameraDeviceIdentityRepository &cameraIdentities;
    CameraConnectionSessionVault &cameraConnections;
    CameraEnrollmentAttemptVault &cameraEnrollmentAttempts;
    EnrollmentStep pauseCameraRuntime;
    EnrollmentStep purgeLocalMedia;
    ClientFactory createClient;
  };

  explicit ControlPlaneLocalCameraDecommissionService(Dependencies dependencies);
  ~ControlPlaneLocalCameraDecommissionService();
  ControlPlaneLocalCameraDecommissionService(const ControlPlaneLocalCameraDecommissionService &) = delete;
  ControlPlaneLocalCameraDecommissionService &operator=(const ControlPlaneLocalCameraDecommissionService &) = delete;

  // A second call for the enrollment that runs joins it; another is
  // "local_camera_decommission_in_progress".
  QCoro::Task<> decommissionThisInstallation(AccountSession session, QString cameraName, CameraEnrollment enrollment);
  // Resumes the stored attempt: the server stage needs a session ("account_session_required"), the
  // clean-up does not. The conflict repair proceeds while a camera revocation attempt is stored.
  QCoro::Task<> retryPending(std::optional<AccountSession> accountSession, bool allowRemoteConflictRepair = false);
  // Drops an attempt the server never confirmed; a confirmed one is kept.
  QCoro::Task<> abandonUnconfirmed();
  // Clears this installation's camera after its owner removed it from the Space elsewhere, without an
  // account session: the server is asked once more and must refuse the camera's authentication
  // (isEndedCameraAuthority). Only then is the removal saved as confirmed and cleaned up as a
  // decommission's; a saved removal of the camera is resumed the same way. The camera still served
  // is "camera_authority_not_ended", an answer that cannot be had "camera_authority_unconfirmed";
  // both store and delete nothing. Nothing enrolled and nothing saved: nothing to do.
  QCoro::Task<> clearEndedCameraAuthority();
  QCoro::Task<std::optional<LocalCameraDecommissionAttempt>> loadPendingAttempt();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
