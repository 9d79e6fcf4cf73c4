#pragma once
// An owner's revocation of another device's camera with a durable attempt: the attempt is stored
// before the request, the request is resent unchanged by retryPending after an interruption, and the
// attempt is deleted once the server has confirmed. This device's own camera is refused (it goes
// through the local decommission, which also clears its trust records). Revocations and local
// decommissions of the process run one at a time through ControlPlaneCameraRevocationGate, and
// neither starts while the other's attempt is stored. UI thread only; the vaults outlive the service.
#include "network/controlplane/control_plane_api_client.h"
#include "network/spaces/camera_enrollment_wire.h"
#include "security/account/account_session.h"
#include "security/camera/camera_revocation_attempt.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class CameraEnrollmentVault;
class LocalCameraDecommissionAttemptVault;

class ControlPlaneCameraRevocationServiceException : public AccountTrustCodeException {
 public:
  explicit ControlPlaneCameraRevocationServiceException(std::string code)
      : AccountTrustCodeException("ControlPlaneCameraRevocationServiceException", std::move(code)) {}
};

// The one queue of the process on which revocations and local decommissions run.
class ControlPlaneCameraRevocationGate {
 public:
  template <typename Operation>
  static auto serialize(Operation operation) -> decltype(operation()) {
    return operations().run(std::move(operation));
  }

 private:
  static SerialOperationQueue &operations();
};

class ControlPlaneCameraRevocationService {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;

  ControlPlaneCameraRevocationService(CameraRevocationAttemptVault &attempts,
                                      LocalCameraDecommissionAttemptVault &localDecommissions,
                                      CameraEnrollmentVault &cameraEnrollments, ClientFactory createClient);
  ~ControlPlaneCameraRevocationService();
  ControlPlaneCameraRevocationService(const ControlPlaneCameraRevocationService &) = delete;
  ControlPlaneCameraRevocationService &operator=(const ControlPlaneCameraRevocationService &) = delete;

  // The ids ("invalid_space_id", "invalid_camera_id": protocol failures), the revision (within what
  // the client can send, "invalid_camera_revision") and the name are checked before anything is
  // stored or queued. A second call for the revocation that runs joins it; another is
  // "camera_revocation_in_progress".
  QCoro::Task<ControlPlaneCameraRevocation> revokeCamera(AccountSession session, QString spaceId, QString cameraId,
                                                         qint64 expectedCameraRevision, QString cameraName);
  // Resends the stored request ("camera_revocation_attempt_missing" when none is stored).
  QCoro::Task<ControlPlaneCameraRevocation> retryPending(AccountSession session);
  QCoro::Task<std::optional<CameraRevocationAttempt>> loadPendingAttempt();
  // Gives up a stored revocation the server never confirmed (one it refuses for good): the attempt is
  // deleted and later revocations may start. Refused while a revocation runs.
  QCoro::Task<> abandonUnconfirmed();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
