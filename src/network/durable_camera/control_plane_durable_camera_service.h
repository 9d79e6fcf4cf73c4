#pragma once
// The viewer side of durable live sessions: each request for a Space camera's one-use credential is
// bound to a durable attempt whose idempotency key is sent again when the request is retried (after a
// lost answer or a restart), the credential is handed over with the attempt's key and recovery flag,
// and the session is later completed, cancelled, ended or its recovery abandoned. Operations on one
// Space camera run one at a time in call order; different cameras run side by side. Every exchange
// uses a client of its own, closed on every path. The service never authenticates the account: a
// missing or expired session is a state error. The lanes are shared by every instance of the process,
// so a service rebuilt after an account deletion queues behind the old one's work. UI thread only;
// the vaults outlive the service.
#include "domain/camera/camera_health.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/spaces/camera_authentication_wire.h"
#include "network/spaces/live_session_credentials.h"
#include "security/camera/camera_enrollment.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qf {

class AccountDeviceIdentityRepository;
class AccountEnrollmentVault;
class AccountSessionVault;
class CameraEnrollmentAttemptVault;
class LocalCameraDecommissionAttemptVault;
class CameraConnectionSessionVault;
class CameraDeviceIdentityRepository;
class CameraEnrollmentVault;
class ViewerLiveSessionAttemptVault;
class SerialOperationQueue;

struct ViewerLiveSessionIntent {
  QString spaceId;
  QString cameraId;
  LiveViewerPriority requestedPriority = LiveViewerPriority::primary;
  ViewerLiveSessionMode sessionMode = ViewerLiveSessionMode::focused;
  bool allowPriorityPreemption = false;
};

class ControlPlaneViewerLiveSessionHandoff {
 public:
  ControlPlaneViewerLiveSessionHandoff(ControlPlaneViewerLiveSessionCredential credential, bool isRecovery,
                                       ViewerLiveSessionIntent intent, QString attemptIdempotencyKey)
      : credential_(std::move(credential)),
        isRecovery_(isRecovery),
        intent_(std::move(intent)),
        attemptIdempotencyKey_(std::move(attemptIdempotencyKey)) {}
  const ControlPlaneViewerLiveSessionCredential &credential() const { return credential_; }
  bool isRecovery() const { return isRecovery_; }
  LiveViewerPriority requestedPriority() const { return intent_.requestedPriority; }
  ViewerLiveSessionMode sessionMode() const { return intent_.sessionMode; }
  bool allowPriorityPreemption() const { return intent_.allowPriorityPreemption; }
  const ViewerLiveSessionIntent &intent() const { return intent_; }
  const QString &attemptIdempotencyKey() const { return attemptIdempotencyKey_; }
  bool mayTalk() const { return credential_.mayTalk(); }
  bool mayControlCamera() const { return credential_.mayControlCamera(); }
  std::string printed() const;

 private:
  ControlPlaneViewerLiveSessionCredential credential_;
  bool isRecovery_;
  ViewerLiveSessionIntent intent_;
  QString attemptIdempotencyKey_;
};

// What the camera live runtime receives for one viewer: the camera's credential and the connection
// token it was claimed with.
class ControlPlaneCameraLiveSessionHandoff {
 public:
  ControlPlaneCameraLiveSessionHandoff(ControlPlaneCameraLiveSessionCredential credential,
                                       SecretBytes cameraConnectionToken)
      : credential_(std::move(credential)), cameraConnectionToken_(std::move(cameraConnectionToken)) {}
  const ControlPlaneCameraLiveSessionCredential &credential() const { return credential_; }
  const SecretBytes &cameraConnectionToken() const { return cameraConnectionToken_; }
  bool acceptViewerAudio() const { return credential_.acceptViewerAudio(); }
  bool acceptCameraControl() const { return credential_.acceptCameraControl(); }
  std::string printed() const;

 private:
  ControlPlaneCameraLiveSessionCredential credential_;
  SecretBytes cameraConnectionToken_;
};

class ControlPlaneRemoteCameraEnrollmentHandoff {
 public:
  ControlPlaneRemoteCameraEnrollmentHandoff(CameraEnrollment enrollment, bool isRecovery, QString attemptIdempotencyKey)
      : enrollment_(std::move(enrollment)),
        isRecovery_(isRecovery),
        attemptIdempotencyKey_(std::move(attemptIdempotencyKey)) {}
  const CameraEnrollment &enrollment() const { return enrollment_; }
  bool isRecovery() const { return isRecovery_; }
  const QString &attemptIdempotencyKey() const { return attemptIdempotencyKey_; }
  std::string printed() const;

 private:
  CameraEnrollment enrollment_;
  bool isRecovery_;
  QString attemptIdempotencyKey_;
};

// The server's refusal of the camera itself when it asks to authenticate: the control plane no longer
// authorizes the camera's key (403 "device_not_authorized") or no longer knows the camera in its
// Space (404 "space_not_found"). Every camera operation begins with that authentication, so an
// enrollment refused this way can serve nothing more: its owner removed it from the Space.
bool isEndedCameraAuthority(std::exception_ptr failure);

class ControlPlaneDurableCameraService {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;
  // UTC epoch milliseconds.
  using WallClock = std::function<qint64()>;

  struct Dependencies {
    AccountEnrollmentVault &accountEnrollments;
    AccountSessionVault &accountSessions;
    ViewerLiveSessionAttemptVault &viewerAttempts;
    CameraEnrollmentVault &cameraEnrollments;
    CameraConnectionSessionVault &cameraConnections;
    CameraDeviceIdentityRepository &cameraIdentities;
    AccountDeviceIdentityRepository &accountIdentities;
    CameraEnrollmentAttemptVault &cameraEnrollmentAttempts;
    LocalCameraDecommissionAttemptVault &localDecommissions;
    ClientFactory createClient;
    WallClock wallClock;
  };

  explicit ControlPlaneDurableCameraService(Dependencies dependencies);
  ~ControlPlaneDurableCameraService();
  ControlPlaneDurableCameraService(const ControlPlaneDurableCameraService &) = delete;
  ControlPlaneDurableCameraService &operator=(const ControlPlaneDurableCameraService &) = delete;

  // A bad Space or camera id ("invalid_space_id", "invalid_camera_id") or a monitor intent that is
  // not background without pre-emption ("invalid_monitor_live_session_request") fails before anything
  // is queued. A refusal 409 "camera_not_ready", "priority_preemption_confirmation_required" or
  // "idempotency_conflict" completes the attempt; every other failure keeps it for a retry.
  QCoro::Task<ControlPlaneViewerLiveSessionHandoff> createViewerLiveSession(ViewerLiveSessionIntent intent,
                                                                            bool requireRecovery = false);
  // The live layer took the credential: the attempt is completed; nothing is sent.
  QCoro::Task<> completeViewerLiveSessionHandoff(ControlPlaneViewerLiveSessionHandoff handoff);
  // Revokes a handed-over session whose attempt is still pending, then completes the attempt.
  QCoro::Task<> cancelViewerLiveSession(ControlPlaneViewerLiveSessionHandoff handoff);
  // Revokes a completed session at the end of viewing.
  QCoro::Task<> endViewerLiveSession(ControlPlaneViewerLiveSessionHandoff handoff);
  // Forgets the pending attempt of the intent on this device; nothing is sent.
  QCoro::Task<> abandonViewerLiveSessionRecovery(ViewerLiveSessionIntent intent);
  QCoro::Task<bool> hasViewerLiveSessionRecovery(ViewerLiveSessionIntent intent);

  // The attempt's request digest of an intent for an account session's principal.
  // --- Camera side: this installation as an enrolled camera ---

  // This installation's camera enrollment, or nothing; no lane and no check.
  QCoro::Task<std::optional<CameraEnrollment>> loadCameraEnrollment();
  // Publishes readiness with a presence token kept in memory while more than 15 s remain; a 401
  // answer drops the token and the publication is tried once more with a fresh one.
  QCoro::Task<ControlPlaneCameraPresencePublication> publishCameraPresence(ControlPlaneCameraPresenceStatus status,
                                                                           std::optional<CameraHealthSnapshot> health);
  // Asks the server once, with a fresh presence token, whether it still takes this installation as the
  // camera its enrollment names; the token is kept for the next publication. Publishes nothing. A
  // camera the server no longer authorizes fails as isEndedCameraAuthority() tells.
  QCoro::Task<> confirmCameraAuthority();
  // Claims the next viewer's session with the stored connection token, or with a new one that is saved
  // as the camera connection session before it is used.
  QCoro::Task<ControlPlaneCameraLiveSessionHandoff> claimNextCameraLiveSession();
  // The live runtime took the claim: the connection session that claimed it is deleted.
  QCoro::Task<> completeCameraLiveSessionHandoff(ControlPlaneCameraLiveSessionHandoff handoff);
  // Cancels a stored connection on the server and deletes it; nothing stored sends nothing.
  QCoro::Task<> abandonCameraConnectionRecovery();
  // Drops the cached presence token; running operations go on.
  void close();

  // --- Camera enrollment: one lane per process ---

  // This installation's enrollment in the account's Space, resumed from the stored request when one
  // is pending (the name given this time does not replace it). A stored enrollment is returned as it is.
  QCoro::Task<CameraEnrollment> enrollThisInstallationOrResume(QString cameraName);
  // An owner enrolls a remote camera's key, or resumes the pending attempt; the attempt stays open
  // until the camera has acknowledged (complete) or the owner gives it up (abandon).
  QCoro::Task<ControlPlaneRemoteCameraEnrollmentHandoff> enrollRemoteCameraOrResume(QByteArray fingerprintSha256,
                                                                                    QString keyLabel,
                                                                                    QString cameraName,
                                                                                    QByteArray publicKeySpki);
  QCoro::Task<> completeRemoteCameraEnrollmentHandoff(ControlPlaneRemoteCameraEnrollmentHandoff handoff);
  // Revokes the camera a pending remote enrollment created (or finds it already gone) and deletes the
  // attempt: true; nothing pending: false.
  QCoro::Task<bool> abandonRemoteCameraEnrollmentRecovery();
  QCoro::Task<bool> hasPendingRemoteCameraEnrollmentRecovery();

  // --- Account deletion and local decommission ---

  // Refuses every operation from now on and completes once every operation this instance queued has
  // finished; every call shares one drain.
  QCoro::Task<> quiesceForAccountDeletion();
  // Completes once the enrollment, camera authentication and presence lanes have run everything
  // queued before it; requires the stored decommission attempt of the same enrollment scope.
  QCoro::Task<> pauseCameraRuntimeForDecommission(CameraEnrollment enrollment);

  static QByteArray viewerIntentDigest(const QString &accountId, const QString &deviceKeyId,
                                       const ViewerLiveSessionIntent &intent);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
