// Camera enrollment through the durable camera service against the local service, the real client
// and a keychain file: this installation's own enrollment resumed after a lost answer with the same
// request, an owner's remote enrollment held open until it is completed or abandoned (which revokes
// the camera it created), one attempt at a time, the local decommission that stops camera operations,
// and the quiescence before an account deletion.
#include "network/durable_camera/control_plane_durable_camera_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;

// A remote camera's key, made from a fixed scalar so each test knows it.
AccountDeviceIdentity remoteCameraKey(char fill = 0x21) {
  // The same fill gives the same key each time, so one call can supply the fingerprint and another
  // the public key. Another fill gives a different camera.
  QByteArray scalar(32, fill);
  // The first byte is fixed whatever the fill, so two keys differ only in the other 31 bytes: 0x11
  // 0x21 0x21... against 0x11 0x22 0x22...
  scalar[0] = 0x11;
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

// Each test starts with a listening service, an owner account and an authenticated session, but no
// camera. Tests drive service_ and then look at both ends: the vaults for what was stored, and
// server_ for what was received.
class DurableCameraEnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must listen and the directory must exist before restart(), which takes the
    // server's origin and a file path inside the directory.
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    restart();
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    // The owner is bootstrapped before the session is authenticated, and camerasPath() needs that
    // session for its Space id.
    account_ = waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(stack_->service.authenticateEnrollment());
  }

  // Drops every client object and builds them anew over the same keychain file.
  void restart() {
    // Torn down in reverse order of construction: service_ is built from vaults_ and stack_, and
    // vaults_ from the store in stack_. server_ is left alone, so its cameras and recorded
    // requests carry over a restart.
    service_.reset();
    vaults_.reset();
    stack_.reset();
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
    vaults_ = std::make_unique<Vaults>(stack_->store);
    service_ = makeService();
  }

  // Builds a further service over the current stack and vaults, so two instances can run side by
  // side. The client factory reads stack_ when it is called, so a service must not be used after
  // the fixture has gone. The initializers are positional and must follow the member order of
  // Dependencies.
  std::unique_ptr<ControlPlaneDurableCameraService> makeService() {
    return std::make_unique<ControlPlaneDurableCameraService>(
        ControlPlaneDurableCameraService::Dependencies{stack_->enrollments,
                                                       stack_->sessions,
                                                       vaults_->viewerAttempts,
                                                       vaults_->enrollments,
                                                       vaults_->connections,
                                                       vaults_->cameraIdentities,
                                                       stack_->identities,
                                                       vaults_->enrollmentAttempts,
                                                       vaults_->decommissions,
                                                       [this] { return stack_->makeClient(); },
                                                       {}});
  }

  // Dereferences session_, so it may be called only once SetUp has authenticated.
  QString camerasPath() const { return QStringLiteral("/v1/control-plane/spaces/%1/cameras").arg(session_->spaceId()); }

  // The bodies of the enrollment requests the service received.
  std::vector<Json> enrollmentBodies() const {
    // The path alone does not identify an enrollment, so a body must also be an object with an
    // idempotency key. Bodies keep the order in which the server lists them, and a request whose
    // answer was dropped still counts.
    std::vector<Json> bodies;
    for (const auto &request : server_.requests()) {
      if (request.path == camerasPath() && request.body.is_object() && request.body.contains("idempotencyKey")) {
        bodies.push_back(request.body);
      }
    }
    return bodies;
  }

  ControlPlaneRemoteCameraEnrollmentHandoff enrollRemote(const AccountDeviceIdentity &key,
                                                         const QString &name = QStringLiteral("Porch")) {
    // Fingerprint and public key come from one key and so agree. The key label is fixed; tests
    // vary only the key and the camera name.
    return waitForTask(service_->enrollRemoteCameraOrResume(key.fingerprintSha256(), QStringLiteral("Porch key"), name,
                                                            key.publicKeySpki()));
  }

  // All the vaults share one store, the one the service works on. A test can therefore read what
  // the service persisted, or plant a record for it to find.
  struct Vaults {
    explicit Vaults(SecretStore &store)
        : viewerAttempts(store),
          enrollments(store),
          connections(store),
          cameraIdentities(store),
          enrollmentAttempts(store),
          decommissions(store) {}
    ViewerLiveSessionAttemptVault viewerAttempts;
    CameraEnrollmentVault enrollments;
    CameraConnectionSessionVault connections;
    CameraDeviceIdentityRepository cameraIdentities;
    CameraEnrollmentAttemptVault enrollmentAttempts;
    LocalCameraDecommissionAttemptVault decommissions;
  };

  // Members are destroyed in reverse order of declaration: service_ before vaults_, vaults_ before
  // stack_, and stack_ before the directory and server it uses. Keep this order when adding a
  // member.
  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> stack_;
  std::unique_ptr<Vaults> vaults_;
  std::unique_ptr<ControlPlaneDurableCameraService> service_;
  std::optional<AccountEnrollment> account_;
  std::optional<AccountSession> session_;
};

TEST_F(DurableCameraEnrollmentTest, ThisInstallationResumesTheStoredRequestAfterALostAnswer) {
  // The server commits the camera and then drops the answer, so the client sees a network error
  // although the camera exists.
  server_.injectFault(camerasPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(service_->enrollThisInstallationOrResume(QStringLiteral("Door"))),
            "api:network_error");
  // The stored attempt is this installation's own, so it is not reported as a remote recovery, and
  // abandoning it is an error rather than a plain false.
  EXPECT_FALSE(waitForTask(service_->hasPendingRemoteCameraEnrollmentRecovery()));
  EXPECT_EQ(testing::controlPlaneOutcome(service_->abandonRemoteCameraEnrollmentRecovery()),
            "record:enrollment_abandon_not_remote");
  // With all client objects rebuilt, the request can be resumed only from the keychain file.
  restart();
  // Another name for the same key and Space resumes the stored request unchanged.
  const CameraEnrollment enrollment = waitForTask(service_->enrollThisInstallationOrResume(QStringLiteral("Garage")));
  const auto bodies = enrollmentBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The whole bodies must match, idempotency key included. That is how two requests leave one
  // camera, and why "Garage" is never sent.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[1]["name"], "Door");
  EXPECT_EQ(server_.spaces().cameraCount(), 1);
  // Once the enrollment is stored the attempt is gone, so a later call has nothing left to resume.
  EXPECT_FALSE(waitForTask(vaults_->enrollmentAttempts.load()).has_value());
  EXPECT_TRUE(waitForTask(vaults_->enrollments.load())->hasSameScope(enrollment));

  // Stored: nothing is sent again, and the camera now authenticates as enrolled.
  EXPECT_TRUE(waitForTask(service_->enrollThisInstallationOrResume(QStringLiteral("Door"))).hasSameScope(enrollment));
  EXPECT_EQ(enrollmentBodies().size(), 2u);
  const auto published =
      waitForTask(service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt));
  EXPECT_EQ(published.cameraId(), enrollment.cameraId());
}

TEST_F(DurableCameraEnrollmentTest, RemoteEnrollmentStaysOpenUntilCompleted) {
  const auto camera = remoteCameraKey();
  const auto first = enrollRemote(camera);
  EXPECT_FALSE(first.isRecovery());
  // A successful answer does not close a remote attempt; it stays pending until the handoff is
  // completed or the attempt abandoned.
  EXPECT_TRUE(waitForTask(service_->hasPendingRemoteCameraEnrollmentRecovery()));
  // The result is bound: a second request for the same key sends nothing and says so.
  const auto second = enrollRemote(camera, QStringLiteral("Other name"));
  EXPECT_TRUE(second.isRecovery());
  EXPECT_TRUE(second.enrollment().hasSameScope(first.enrollment()));
  EXPECT_EQ(enrollmentBodies().size(), 1u);
  // The printed form of a handoff must not reveal the idempotency key, since completion is checked
  // against that key.
  EXPECT_EQ(first.printed().find(first.attemptIdempotencyKey().toStdString()), std::string::npos);

  // One attempt at a time: another camera, or this installation itself, must wait.
  EXPECT_EQ(testing::controlPlaneOutcome(
                service_->enrollRemoteCameraOrResume(remoteCameraKey(0x22).fingerprintSha256(), QStringLiteral("Key"),
                                                     QStringLiteral("Yard"), remoteCameraKey(0x22).publicKeySpki())),
            "record:enrollment_scope_mismatch");
  EXPECT_EQ(testing::controlPlaneOutcome(service_->enrollThisInstallationOrResume(QStringLiteral("Door"))),
            "record:enrollment_scope_mismatch");

  // This handoff carries the right enrollment but another idempotency key, so its refusal shows
  // that the enrollment alone does not close the attempt.
  const ControlPlaneRemoteCameraEnrollmentHandoff forged(first.enrollment(), false,
                                                         canonicalBase64Url(QByteArray(32, 'x')));
  EXPECT_EQ(testing::controlPlaneOutcome(service_->completeRemoteCameraEnrollmentHandoff(forged)),
            "record:enrollment_request_mismatch");
  waitForTask(service_->completeRemoteCameraEnrollmentHandoff(first));
  EXPECT_FALSE(waitForTask(service_->hasPendingRemoteCameraEnrollmentRecovery()));
  // Completion removed the attempt, so abandoning finds nothing, returns false and leaves the
  // camera unrevoked.
  EXPECT_FALSE(waitForTask(service_->abandonRemoteCameraEnrollmentRecovery()));
  EXPECT_FALSE(server_.spaces().isCameraRevoked(first.enrollment().cameraId()));
}

TEST_F(DurableCameraEnrollmentTest, AbandoningRevokesTheCameraTheAttemptCreated) {
  const auto camera = remoteCameraKey();
  // The answer is lost: the abandonment finishes the enrollment with the stored key, then revokes.
  server_.injectFault(camerasPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_EQ(
      testing::controlPlaneOutcome(service_->enrollRemoteCameraOrResume(
          camera.fingerprintSha256(), QStringLiteral("Porch key"), QStringLiteral("Porch"), camera.publicKeySpki())),
      "api:network_error");
  // The abandonment has to work from the stored attempt alone, as it would after the application
  // was restarted.
  restart();
  EXPECT_TRUE(waitForTask(service_->hasPendingRemoteCameraEnrollmentRecovery()));
  EXPECT_TRUE(waitForTask(service_->abandonRemoteCameraEnrollmentRecovery()));
  // Two requests with one idempotency key made one camera: the abandonment's resend found the
  // first commit instead of enrolling again.
  EXPECT_EQ(server_.spaces().cameraCount(), 1);
  const auto bodies = enrollmentBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["idempotencyKey"], bodies[1]["idempotencyKey"]);
  EXPECT_FALSE(waitForTask(vaults_->enrollmentAttempts.load()).has_value());

  // A camera the server no longer lists (the revocation answers 409) still lets the attempt go.
  const auto again = enrollRemote(remoteCameraKey(0x23));
  // Revoking through a separate client bypasses the service, so its stored attempt remains and now
  // names a camera that is already revoked.
  waitForTask(revokeCamera(*stack_->makeClient(), *session_, again.enrollment().cameraId(),
                           again.enrollment().cameraRevision(), session_->spaceId()));
  EXPECT_TRUE(waitForTask(service_->abandonRemoteCameraEnrollmentRecovery()));

  // A camera still listed keeps the attempt and passes the refusal on.
  const auto listed = enrollRemote(remoteCameraKey(0x24));
  // The attempt still holds the revision from enrollment, so the revocation is refused as stale.
  // The camera is still active, and dropping the attempt here would lose the means to revoke it
  // later.
  server_.spaces().bumpCameraRevision(listed.enrollment().cameraId());
  EXPECT_EQ(testing::controlPlaneOutcome(service_->abandonRemoteCameraEnrollmentRecovery()),
            "api:stale_camera_revision");
  EXPECT_TRUE(waitForTask(service_->hasPendingRemoteCameraEnrollmentRecovery()));
}

TEST_F(DurableCameraEnrollmentTest, KeysOfTheWrongRoleAreRefusedBeforeAnythingIsStored) {
  // The owner's fingerprint and public key match each other, so only the role of the key can cause
  // the refusal.
  const AccountDeviceIdentity owner = waitForTask(stack_->identities.loadOrCreate());
  EXPECT_EQ(testing::controlPlaneOutcome(service_->enrollRemoteCameraOrResume(
                owner.fingerprintSha256(), QStringLiteral("Key"), QStringLiteral("Porch"), owner.publicKeySpki())),
            "protocol:camera_key_role_conflict");
  const auto camera = remoteCameraKey();
  // The fingerprint has a plausible length of 32 bytes but does not belong to the public key.
  EXPECT_EQ(testing::controlPlaneOutcome(service_->enrollRemoteCameraOrResume(
                QByteArray(32, 'z'), QStringLiteral("Key"), QStringLiteral("Porch"), camera.publicKeySpki())),
            "protocol:public_key_fingerprint_mismatch");
  // The name holds the control character 0x07. The escape ends there because "r" is not a
  // hexadecimal digit.
  EXPECT_EQ(testing::controlPlaneOutcome(service_->enrollRemoteCameraOrResume(
                camera.fingerprintSha256(), QStringLiteral("Key"), QString("Po\x07rch"), camera.publicKeySpki())),
            "protocol:invalid_camera_name");
  // Checked after all three refusals: none left an attempt that would block a later enrollment,
  // and none reached the server.
  EXPECT_FALSE(waitForTask(vaults_->enrollmentAttempts.load()).has_value());
  EXPECT_TRUE(enrollmentBodies().empty());
}

TEST_F(DurableCameraEnrollmentTest, ALocalDecommissionStopsCameraOperationsAndEnrollment) {
  const CameraEnrollment enrollment = waitForTask(service_->enrollThisInstallationOrResume(QStringLiteral("Door")));
  // Pausing requires a stored decommission for the enrollment; without one it is refused.
  EXPECT_EQ(testing::controlPlaneOutcome(service_->pauseCameraRuntimeForDecommission(enrollment)),
            "record:local_camera_decommission_scope_conflict");
  // The test writes the record straight into the vault the service reads, and the same pause call
  // then succeeds.
  waitForTask(vaults_->decommissions.loadOrCreate(QStringLiteral("Door"), enrollment));
  waitForTask(service_->pauseCameraRuntimeForDecommission(enrollment));
  const std::string pending = "record:local_camera_decommission_pending";
  EXPECT_EQ(testing::controlPlaneOutcome(
                service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt)),
            pending);
  EXPECT_EQ(testing::controlPlaneOutcome(service_->claimNextCameraLiveSession()), pending);
  EXPECT_EQ(testing::controlPlaneOutcome(service_->abandonCameraConnectionRecovery()), pending);
  // This camera is already enrolled, and the call would otherwise return the stored enrollment.
  // The pending decommission takes precedence even over that.
  EXPECT_EQ(testing::controlPlaneOutcome(service_->enrollThisInstallationOrResume(QStringLiteral("Door"))), pending);
  const auto camera = remoteCameraKey();
  EXPECT_EQ(testing::controlPlaneOutcome(service_->enrollRemoteCameraOrResume(
                camera.fingerprintSha256(), QStringLiteral("Key"), QStringLiteral("Porch"), camera.publicKeySpki())),
            pending);
}

TEST_F(DurableCameraEnrollmentTest, QuiescingFinishesRunningWorkAndRefusesTheRest) {
  // Publishing presence needs an enrolled camera, so this comes before the fault is set.
  waitForTask(service_->enrollThisInstallationOrResume(QStringLiteral("Door")));
  // The first publication runs (its answer held until the rest is queued); the second waits behind it on
  // the lane.
  const QString challenges = QStringLiteral("/v1/control-plane/live/camera/challenges");
  server_.injectFault(challenges, ControlPlaneFault::of(ControlPlaneFault::Kind::holdAnswer));
  auto running = service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt);
  // Waiting for the held answer proves that the first publication is already under way before
  // anything is queued behind it.
  ASSERT_TRUE(testing::processUntil([&] { return server_.heldAnswerCount() == 1; }));
  auto waiting = service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt);
  // A rebuilt service shares the lanes: its publication queues behind the old instance's work.
  auto rebuilt = makeService();
  auto later = rebuilt->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt);
  // Both drains are requested while the answer is still held. Releasing it first could let the
  // waiting publication run before the service was quiesced.
  auto drain = service_->quiesceForAccountDeletion();
  auto sameDrain = service_->quiesceForAccountDeletion();
  // The drain waits for the running publication, which cannot finish until its answer is released,
  // so this must come before the waits below.
  server_.releaseHeldAnswers();
  waitForTask(std::move(drain));
  waitForTask(std::move(sameDrain));
  EXPECT_EQ(testing::controlPlaneOutcome(std::move(running)), "ok");
  // This publication was queued before the quiescence began but had not started, so it is refused
  // rather than run.
  EXPECT_EQ(testing::controlPlaneOutcome(std::move(waiting)), "state:Durable camera service is quiesced.");
  EXPECT_EQ(testing::controlPlaneOutcome(service_->enrollThisInstallationOrResume(QStringLiteral("Door"))),
            "state:Durable camera service is quiesced.");
  // Quiescence belongs to the instance, although the lanes are shared: the rebuilt service was
  // never quiesced, so its publication succeeds once its turn comes.
  EXPECT_EQ(testing::controlPlaneOutcome(std::move(later)), "ok");
}

}  // namespace
}  // namespace qf
