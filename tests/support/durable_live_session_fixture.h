/*
 * Brings up a test control-plane server with one owner and one enrolled camera, then hands out
 * live-session credentials and the signaling clients that use them. start() has to come first: it
 * fills the stack, enrollment, account session, device identity and camera that later calls read
 * without a check. The viewer's side is authorised by the owner's account session, the camera's
 * side by tokens earned by proving the device identity against a challenge.
 * ViewerDurableCameraService stands apart and builds the durable camera service over a client
 * stack passed to it.
 */
#pragma once
// One owner account with an enrolled, ready camera on the local service, and real live-session
// credentials for it: a viewer opens a session through the real client and the camera claims it, so
// both ends hold the credentials the control plane issued. The relay at "/v1/live-signaling" of the
// same service admits them. Test-only; UI thread.
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/signaling/durable_live_signaling_client.h"
#include "network/wire/canonical_base64url.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <QSslConfiguration>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <utility>

namespace qf::testing {

class DurableLiveSessionFixture {
 public:
  struct Credentials {
    ControlPlaneViewerLiveSessionCredential viewer;
    ControlPlaneCameraLiveSessionCredential camera;
  };

  // False when the service or the owner could not be set up.
  bool start() {
    // The server must be listening before its origin is read for the stack below. A failure of
    // either check returns before any private member has been filled.
    if (!server.listen() || !dir_.isValid()) return false;
    // The keychain file does not exist yet in the new directory, and a missing file reads as an
    // empty keychain, so each fixture starts with no stored account.
    stack_ =
        std::make_unique<ControlPlaneClientStack>(std::make_unique<FileBackedKeychain>(dir_.filePath("keychain.json")),
                                                  server.origin(), server.trustedAuthorities());
    // Order matters from here on: the owner is enrolled, then authenticated, and the camera
    // enrollment needs the access token and space id of that session.
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    enrollment_ = waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(stack_->service.authenticateEnrollment());
    // The scalar is 32 bytes of 0x21, so the camera's device key is the same on every run, while
    // the idempotency key below is drawn afresh.
    QByteArray scalar(32, '\x21');
    identity_.emplace(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
    auto enrollmentRequest = ControlPlaneCameraEnrollmentRequest::fromIdentity(*identity_, QStringLiteral("Porch"))
                                 .withIdempotencyKey(freshKey());
    camera_ = waitForTask(enrollCamera(*client(), session_->accessToken(), enrollmentRequest, session_->spaceId()));
    // Set directly on the server rather than through the client API; it needs the camera id that
    // enrollment has just returned.
    server.spaces().setViewerCapacity(camera_->cameraId(), 4);
    reportReady();
    return true;
  }

  // Each call makes a new client that the caller owns. In waitForTask(f(*client(), ...)) the
  // temporary lives until the end of the full expression, so it is still there while the task
  // runs.
  std::unique_ptr<ControlPlaneApiClient> client() { return stack_->makeClient(); }

  // Publishes presence as the camera itself, not as the owner: a challenge is answered with a
  // proof from identity_, redeemed for a presence token, and that token authorises the publish. It
  // can be called again after start(), since each call asks for a new challenge.
  void reportReady() {
    auto api = client();
    // The scope names the presence action. claim() asks for the connection action instead, and the
    // two redeem calls return different tokens that are not interchangeable here.
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*api, scopeOf(kCameraPresenceAction)));
    const auto token =
        waitForTask(redeemCameraPresenceAuthenticationChallenge(*api, challenge.createProof(*identity_)));
    waitForTask(publishCameraPresence(*client(), camera_->spaceId(), camera_->cameraId(), camera_->revision(),
                                      token.cameraPresenceToken(), ControlPlaneCameraPresenceStatus::ready,
                                      std::nullopt));
  }

  // A new key is drawn per call, so repeated calls with equal arguments still send different
  // requests.
  ControlPlaneViewerLiveSessionCredential openViewerSession(LiveViewerPriority priority = LiveViewerPriority::primary,
                                                            bool preempt = false) {
    const ViewerLiveSessionRequest request{
        camera_->spaceId(), camera_->cameraId(), freshKey(), priority, ViewerLiveSessionMode::focused, preempt};
    return waitForTask(createViewerLiveSession(*client(), *session_, request));
  }

  // The same challenge and proof steps as reportReady(), but for a connection token, which is then
  // exchanged for the credential together with the camera, device key and space ids.
  ControlPlaneCameraLiveSessionCredential claim() {
    auto api = client();
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*api, scopeOf(kCameraConnectionAction)));
    const auto token = waitForTask(redeemCameraAuthenticationChallenge(*api, challenge.createProof(*identity_)));
    return waitForTask(retrieveCameraLiveSessionCredential(
        *client(), token.cameraConnectionToken(), camera_->cameraId(), camera_->deviceKeyId(), camera_->spaceId()));
  }

  Credentials openSession(LiveViewerPriority priority = LiveViewerPriority::primary) {
    // Two separate statements keep the order: the viewer's session has to exist before the camera
    // claims it.
    auto viewer = openViewerSession(priority);
    auto camera = claim();
    return Credentials{std::move(viewer), std::move(camera)};
  }

  // The collaborators that trust the service's own certificate.
  DurableLiveSignalingCollaborators collaborators() const {
    // A copy of the default configuration is changed, so the service's authorities apply to
    // sockets from this factory and the process-wide default stays as it was.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(server.trustedAuthorities());
    DurableLiveSignalingCollaborators collaborators;
    collaborators.socketFactory = nativeSignalingSocketFactory(tls);
    return collaborators;
  }

  // To join both ends to one session, pass the viewer half of a single openSession() result here
  // and the camera half to cameraClient().
  std::unique_ptr<DurableLiveSignalingClient> viewerClient(const ControlPlaneViewerLiveSessionCredential &credential) {
    return DurableLiveSignalingClient::viewer(false, server.baseUri(), credential, collaborators());
  }
  std::unique_ptr<DurableLiveSignalingClient> cameraClient(const ControlPlaneCameraLiveSessionCredential &credential) {
    return DurableLiveSignalingClient::camera(false, server.baseUri(), credential, collaborators());
  }

  // Refers into an optional that start() fills, so it must not be called earlier; the same holds
  // for stack() and camera().
  const AccountSession &accountSession() const { return *session_; }
  // The owner's client stack, over the keychain that holds the account session.
  ControlPlaneClientStack &stack() { return *stack_; }
  const ControlPlaneCameraEnrollmentResult &camera() const { return *camera_; }
  static QString freshKey() { return canonicalBase64Url(secureRandomBytes(32)); }

  // Declared ahead of the private members, so it is destroyed after the client stack that talks to
  // it.
  ControlPlaneTestService server;

 private:
  // Ties a challenge to one action by this account, camera revision and device key. Both
  // enrollment_ and camera_ must be set.
  CameraChallengeScope scopeOf(const char *action) const {
    return CameraChallengeScope{enrollment_->accountId(), camera_->spaceId(),     camera_->cameraId(),
                                camera_->revision(),      camera_->deviceKeyId(), QString::fromLatin1(action)};
  }

  // Declared before stack_, so the directory is removed only after the keychain that writes into
  // it is gone.
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> stack_;
  std::optional<AccountEnrollment> enrollment_;
  std::optional<AccountSession> session_;
  std::optional<CameraDeviceIdentity> identity_;
  std::optional<ControlPlaneCameraEnrollmentResult> camera_;
};

// The owner's durable camera service over a client stack, with the records it keeps, as a viewer's
// root holds them.
struct ViewerDurableCameraService {
  // The vaults are built over the store of the given stack, so they see the records its other
  // users keep there. The stack must outlive this object, because the client factory captures it
  // by reference.
  explicit ViewerDurableCameraService(ControlPlaneClientStack &stack)
      : attempts(stack.store),
        cameraEnrollments(stack.store),
        cameraConnections(stack.store),
        cameraIdentities(stack.store),
        cameraEnrollmentAttempts(stack.store),
        decommissions(stack.store),
        service(ControlPlaneDurableCameraService::Dependencies{stack.enrollments,
                                                               stack.sessions,
                                                               attempts,
                                                               cameraEnrollments,
                                                               cameraConnections,
                                                               cameraIdentities,
                                                               stack.identities,
                                                               cameraEnrollmentAttempts,
                                                               decommissions,
                                                               [&stack] { return stack.makeClient(); },
                                                               {}}) {}

  ViewerLiveSessionAttemptVault attempts;
  CameraEnrollmentVault cameraEnrollments;
  CameraConnectionSessionVault cameraConnections;
  CameraDeviceIdentityRepository cameraIdentities;
  CameraEnrollmentAttemptVault cameraEnrollmentAttempts;
  LocalCameraDecommissionAttemptVault decommissions;
  // Declared last: members are initialised in declaration order, so the vaults handed to it are
  // already constructed.
  ControlPlaneDurableCameraService service;
};

}  // namespace qf::testing
