// Camera revocation by an owner and the local decommission of this installation's own camera,
// against the local service through the real client and a keychain file: durable attempts that
// survive an interruption and are resent unchanged, refusals before anything is stored, the two
// flows that never overlap, and a clean-up that needs no session once the server has confirmed.
#include "network/controlplane/space_camera_endpoints.h"
#include "network/durable_camera/camera_revocation_service.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/durable_camera/local_camera_decommission_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/canonical_base64url.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/camera_record_vaults.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::CameraRecordVaults;
using testing::ControlPlaneClientStack;
using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;

// Exercises an owner's removal of a camera and the local decommission of this device's own camera.
// The fixture starts a local server, signs an owner in and keeps that session, and restart()
// imitates a process restart by rebuilding the client objects over the same keychain file. The
// tests then break an answer, a revision or the local purge and compare the outcome code, the
// server's state and the records still stored. Both services are given each other's attempt
// vaults, which is how an unfinished attempt in one flow can block the other.
class CameraRevocationTest : public ::testing::Test {
 protected:
  // The server must listen and the directory must exist before restart(), which reads the server's
  // origin and a path in that directory. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    restart();
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(stack_->service.authenticateEnrollment());
  }

  // Objects are dropped in the reverse order of their construction, because the services are built
  // from the vaults and the vaults from the stack's store. What survives is the keychain file, the
  // server and the fixture's own fields, including session_ and the purge counters.
  void restart() {
    decommission_.reset();
    revocation_.reset();
    durable_.reset();
    vaults_.reset();
    stack_.reset();
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
    vaults_ = std::make_unique<CameraRecordVaults>(stack_->store);
    // The factory captures the fixture and not a stack, so a client is made from whichever stack_
    // is current when a service asks for one.
    auto client = [this] { return stack_->makeClient(); };
    durable_ = std::make_unique<ControlPlaneDurableCameraService>(vaults_->durableDependencies(*stack_, client));
    revocation_ = std::make_unique<ControlPlaneCameraRevocationService>(vaults_->revocations, vaults_->decommissions,
                                                                        vaults_->enrollments, client);
    // The pause callback reaches durable_ through the fixture at the time of the call, so durable_
    // has to be in place before a decommission runs.
    decommission_ = std::make_unique<ControlPlaneLocalCameraDecommissionService>(
        ControlPlaneLocalCameraDecommissionService::Dependencies{
            vaults_->decommissions, vaults_->revocations, vaults_->enrollments, vaults_->cameraIdentities,
            vaults_->connections, vaults_->enrollmentAttempts,
            [this](CameraEnrollment enrollment) { return durable_->pauseCameraRuntimeForDecommission(enrollment); },
            [this](CameraEnrollment) -> QCoro::Task<> {
              // Counted before the failure check, so a purge that throws is included in purges_ as
              // well as one that succeeds.
              ++purges_;
              // The counter runs down by one per failure: with 1, the first purge throws and the
              // second goes through.
              if (failPurges_ > 0) {
                --failPurges_;
                throw std::runtime_error("journal unavailable");
              }
              // This makes the lambda a coroutine, so the exception above reaches the service
              // through the awaited task and is not thrown by the call itself.
              co_return;
            },
            client});
  }

  // Another device's camera in the owner's Space.
  ControlPlaneCameraEnrollmentResult enrollOtherCamera(char fill) {
    // The letter fills the remaining 31 bytes of the private scalar, so different letters give
    // different device keys. Use a letter once per test, since it also decides the idempotency key
    // below.
    QByteArray scalar(32, fill);
    scalar[0] = 0x17;
    const auto key = AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
    const auto request = ControlPlaneCameraEnrollmentRequest::fromPublicIdentity(
        key.fingerprintSha256(), QStringLiteral("Key"), QStringLiteral("Yard"), key.publicKeySpki());
    // The enrollment goes straight to the server with a fresh client and writes nothing to the
    // vaults, so this installation has no record of the camera and sees it as another device's.
    return waitForTask(enrollCamera(*stack_->makeClient(), session_->accessToken(),
                                    request.withIdempotencyKey(canonicalBase64Url(QByteArray(32, fill))),
                                    session_->spaceId()));
  }

  // The same path is used to inject faults and to count requests, so it has to match what the
  // client sends character for character. It assumes that the camera is in the signed-in owner's
  // Space.
  QString revokePath(const QString &cameraId) const {
    return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/revoke").arg(session_->spaceId(), cameraId);
  }

  // Members are destroyed in reverse order, so the services go before the vaults, the vaults
  // before the stack, and the server outlives its clients.
  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> stack_;
  std::unique_ptr<CameraRecordVaults> vaults_;
  std::unique_ptr<ControlPlaneDurableCameraService> durable_;
  std::unique_ptr<ControlPlaneCameraRevocationService> revocation_;
  std::unique_ptr<ControlPlaneLocalCameraDecommissionService> decommission_;
  std::optional<AccountSession> session_;
  // Belongs to the fixture and not to a service, so it adds up across restart() within one test.
  int purges_ = 0;
  // How many of the next purges are to throw; set it just before the run that should be
  // interrupted.
  int failPurges_ = 0;
};

// The server carries out the revocation but its answer is lost, so the client cannot know the
// result. The stored attempt has to bridge the restart and get the first result back when it is
// sent again.
TEST_F(CameraRevocationTest, AnInterruptedRevocationIsResentUnchanged) {
  const auto camera = enrollOtherCamera('a');
  server_.injectFault(revokePath(camera.cameraId()), ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(revocation_->revokeCamera(*session_, camera.spaceId(), camera.cameraId(),
                                                                   camera.revision(), QStringLiteral("Yard"))),
            "record:camera_revocation_unconfirmed");
  EXPECT_TRUE(server_.spaces().isCameraRevoked(camera.cameraId()));
  restart();
  // The stored attempt still expects the revision from before the revocation, although the server
  // has already moved on. A resend with a newer revision would be a different request.
  EXPECT_EQ(waitForTask(revocation_->loadPendingAttempt())->expectedCameraRevision(), camera.revision());
  const auto revoked = waitForTask(revocation_->retryPending(*session_));
  // The replay flag shows that the server recognised the request. The revision is one above the
  // original and not two, so the camera was revoked a single time.
  EXPECT_TRUE(revoked.replayed());
  EXPECT_EQ(revoked.cameraRevision(), camera.revision() + 1);
  // A confirmed result removes the attempt, so a further retry has nothing to send and says so.
  EXPECT_FALSE(waitForTask(revocation_->loadPendingAttempt()).has_value());
  EXPECT_EQ(testing::controlPlaneOutcome(revocation_->retryPending(*session_)),
            "record:camera_revocation_attempt_missing");
}

TEST_F(CameraRevocationTest, RefusedRevocationsStoreNothingOrCanBeAbandoned) {
  const auto camera = enrollOtherCamera('b');
  // Each row breaks one argument and leaves the others valid, so the expected code can be put down
  // to that argument. The revisions lie at the two ends: 0 and 2147483647.
  struct Case {
    const char *what;
    qint64 revision;
    QString name;
    std::string outcome;
  } refused[] = {
      {"name of 129 code points", camera.revision(), QString(129, 'n'), "record:invalid_camera_name"},
      // Above what the client can send: refused before it could become a stored attempt.
      {"revision beyond the client's range", 2147483647, "Yard", "protocol:invalid_camera_revision"},
      {"revision zero", 0, "Yard", "protocol:invalid_camera_revision"},
  };
  // Argument failures are raised by the call itself, before any task exists.
  const auto refusedAtOnce = [&](const QString &spaceId, qint64 revision, const QString &name) -> std::string {
    try {
      auto task = revocation_->revokeCamera(*session_, spaceId, camera.cameraId(), revision, name);
      // A refusal that came later, out of the task, would carry this prefix. It then differs from
      // the expected outcome even if the error code is the same.
      return "queued: " + testing::controlPlaneOutcome(std::move(task));
    } catch (const ControlPlaneProtocolException &error) {
      return "protocol:" + error.code();
    } catch (const AccountTrustCodeException &error) {
      return "record:" + error.code();
    }
  };
  for (const auto &c : refused) EXPECT_EQ(refusedAtOnce(camera.spaceId(), c.revision, c.name), c.outcome) << c.what;
  // The revision and the name are acceptable here, so the refusal comes from the Space id alone.
  EXPECT_EQ(refusedAtOnce("short", 1, "Yard"), "protocol:invalid_space_id");
  EXPECT_FALSE(waitForTask(revocation_->loadPendingAttempt()).has_value());

  // A revision the server refuses for good stays stored, blocks other cameras, and can be abandoned.
  server_.spaces().bumpCameraRevision(camera.cameraId());
  // The outcome is the same code as for a lost answer, and here too the attempt stays stored. The
  // caller has to choose between retrying and abandoning.
  EXPECT_EQ(testing::controlPlaneOutcome(revocation_->revokeCamera(*session_, camera.spaceId(), camera.cameraId(),
                                                                   camera.revision(), QStringLiteral("Yard"))),
            "record:camera_revocation_unconfirmed");
  const auto other = enrollOtherCamera('c');
  // The stored attempt names the first camera, so a request for another one is refused as a scope
  // conflict and does not replace it.
  EXPECT_EQ(testing::controlPlaneOutcome(revocation_->revokeCamera(*session_, other.spaceId(), other.cameraId(),
                                                                   other.revision(), QStringLiteral("Gate"))),
            "record:camera_revocation_scope_conflict");
  // Abandoning clears the stored attempt, which frees the slot for the other camera's revocation
  // on the next line.
  waitForTask(revocation_->abandonUnconfirmed());
  waitForTask(revocation_->revokeCamera(*session_, other.spaceId(), other.cameraId(), other.revision(),
                                        QStringLiteral("Gate")));
  EXPECT_TRUE(server_.spaces().isCameraRevoked(other.cameraId()));
  // The refused and abandoned attempt left no trace on the server: the first camera is still
  // enrolled there.
  EXPECT_FALSE(server_.spaces().isCameraRevoked(camera.cameraId()));
}

TEST_F(CameraRevocationTest, ThisInstallationsCameraIsDecommissionedAndItsRecordsRemoved) {
  const CameraEnrollment enrollment = waitForTask(durable_->enrollThisInstallationOrResume(QStringLiteral("Door")));
  waitForTask(durable_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt));
  // Leaves no connection session stored, so the clean-up below also has to cope with a record that
  // is absent.
  waitForTask(durable_->abandonCameraConnectionRecovery());
  // The session, ids and revision are all right; the call is refused because the camera is this
  // installation's own. Its local records need the clean-up that the other flow performs.
  EXPECT_EQ(
      testing::controlPlaneOutcome(revocation_->revokeCamera(*session_, enrollment.spaceId(), enrollment.cameraId(),
                                                             enrollment.cameraRevision(), QStringLiteral("Door"))),
      "record:local_camera_requires_decommission_flow");
  EXPECT_FALSE(waitForTask(revocation_->loadPendingAttempt()).has_value());

  // The purge fails once after the server confirmed: the clean-up resumes later without a session.
  failPurges_ = 1;
  // This code means that the server has confirmed and local work is left. A decommission that the
  // server has not confirmed ends in local_camera_decommission_unconfirmed instead.
  EXPECT_EQ(testing::controlPlaneOutcome(
                decommission_->decommissionThisInstallation(*session_, QStringLiteral("Door"), enrollment)),
            "record:local_camera_cleanup_unconfirmed");
  EXPECT_TRUE(server_.spaces().isCameraRevoked(enrollment.cameraId()));
  // The stage is written to the keychain before the clean-up ends, and it is what lets a later run
  // skip the server.
  EXPECT_EQ(waitForTask(decommission_->loadPendingAttempt())->stage(), LocalCameraDecommissionStage::serverConfirmed);
  // From this stage there is no way back: the server has already revoked the camera, and dropping
  // the attempt would lose the record that a clean-up is still owed.
  EXPECT_EQ(testing::controlPlaneOutcome(decommission_->abandonUnconfirmed()),
            "record:local_camera_decommission_scope_conflict");
  // While the attempt is stored, the enrollment is still present but may not be used to publish.
  EXPECT_EQ(testing::controlPlaneOutcome(
                durable_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt)),
            "record:local_camera_decommission_pending");
  // The block works across flows: an unfinished decommission also refuses the revocation of an
  // unrelated camera.
  EXPECT_EQ(testing::controlPlaneOutcome(revocation_->revokeCamera(
                *session_, enrollment.spaceId(), enrollOtherCamera('d').cameraId(), 1, QStringLiteral("Yard"))),
            "record:camera_revocation_scope_conflict");
  restart();
  // Taken before the retry, so that the comparison below shows whether the retry sent another
  // revocation.
  const int revokes = server_.requestCount(revokePath(enrollment.cameraId()));
  // No account session is passed. The stored stage is serverConfirmed, so what remains is local
  // work.
  waitForTask(decommission_->retryPending(std::nullopt));
  EXPECT_EQ(server_.requestCount(revokePath(enrollment.cameraId())), revokes);
  // The attempt goes along with the records it was cleaning up; if it stayed, it would keep the
  // camera blocked as pending.
  EXPECT_FALSE(waitForTask(vaults_->decommissions.load()).has_value());
  EXPECT_FALSE(waitForTask(vaults_->enrollments.load()).has_value());
  EXPECT_FALSE(waitForTask(vaults_->cameraIdentities.loadExisting()).has_value());
  EXPECT_FALSE(waitForTask(vaults_->connections.load()).has_value());
  // The refusal has changed from a pending decommission to a missing enrollment, so the block is
  // gone and the camera is simply not enrolled.
  EXPECT_EQ(testing::controlPlaneOutcome(
                durable_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt)),
            "state:A camera enrollment is required.");
  EXPECT_EQ(testing::controlPlaneOutcome(decommission_->retryPending(std::nullopt)),
            "record:local_camera_decommission_attempt_missing");
}

// A camera key that is not the enrolled one (another fingerprint) stops the clean-up before anything is
// deleted: no record is removed, no pending upload is purged, and the confirmed stage is kept for an
// explicit repair; a later retry refuses the same way and never asks the server again.
TEST_F(CameraRevocationTest, AStoredCameraKeyWithAnotherFingerprintStopsTheCleanupBeforeAnythingIsDeleted) {
  const CameraEnrollment enrollment = waitForTask(durable_->enrollThisInstallationOrResume(QStringLiteral("Door")));
  // A claim with no viewer waiting leaves the camera's connection session stored.
  EXPECT_EQ(testing::controlPlaneOutcome(durable_->claimNextCameraLiveSession()), "api:live_session_unavailable");
  // Without a stored connection here, the later check that it survived would prove nothing.
  ASSERT_TRUE(waitForTask(vaults_->connections.load()).has_value());
  // Deleting the enrolled key and creating a new one leaves the enrollment record naming a
  // fingerprint that no stored key has.
  waitForTask(vaults_->cameraIdentities.deleteExactFingerprint(enrollment.deviceFingerprintSha256()));
  const CameraDeviceIdentity other = waitForTask(vaults_->cameraIdentities.loadOrCreate());
  ASSERT_NE(other.fingerprintSha256(), enrollment.deviceFingerprintSha256());

  // The revocation itself goes through, as the next line shows; the mismatch stops the run in the
  // local clean-up that follows it.
  EXPECT_EQ(testing::controlPlaneOutcome(
                decommission_->decommissionThisInstallation(*session_, QStringLiteral("Door"), enrollment)),
            "record:local_camera_cleanup_unconfirmed");
  EXPECT_TRUE(server_.spaces().isCameraRevoked(enrollment.cameraId()));
  const int revokes = server_.requestCount(revokePath(enrollment.cameraId()));
  EXPECT_EQ(testing::controlPlaneOutcome(decommission_->retryPending(std::nullopt)),
            "record:local_camera_cleanup_unconfirmed");
  EXPECT_EQ(server_.requestCount(revokePath(enrollment.cameraId())), revokes);

  const auto attempt = waitForTask(decommission_->loadPendingAttempt());
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->stage(), LocalCameraDecommissionStage::serverConfirmed);
  // The counter rises even for a purge that fails, so zero means that the purge was not reached at
  // all.
  EXPECT_EQ(purges_, 0);
  const auto storedEnrollment = waitForTask(vaults_->enrollments.load());
  ASSERT_TRUE(storedEnrollment.has_value());
  EXPECT_TRUE(storedEnrollment->hasSameScope(enrollment));
  EXPECT_TRUE(waitForTask(vaults_->connections.load()).has_value());
  const auto storedKey = waitForTask(vaults_->cameraIdentities.loadExisting());
  ASSERT_TRUE(storedKey.has_value());
  // The foreign key is neither deleted nor replaced; it is still the one created above.
  EXPECT_EQ(storedKey->fingerprintSha256(), other.fingerprintSha256());
}

// The owner removes this installation's camera from another device. The camera learns it from the
// server's refusal and clears its enrollment without an account session, but only once the server has
// refused it afresh: while the camera is still served, or the server cannot be asked, nothing is saved
// or deleted. An interrupted clean-up is resumed the same way.
TEST_F(CameraRevocationTest, ACameraItsOwnerRemovedElsewhereIsClearedOnceTheServerRefusesIt) {
  const CameraEnrollment enrollment = waitForTask(durable_->enrollThisInstallationOrResume(QStringLiteral("Door")));
  EXPECT_EQ(testing::controlPlaneOutcome(durable_->claimNextCameraLiveSession()), "api:live_session_unavailable");
  const QString challenges = QStringLiteral("/v1/control-plane/live/camera/challenges");

  // The server still accepts the camera, so there is no refusal to act on and the call ends
  // without saving an attempt.
  EXPECT_EQ(testing::controlPlaneOutcome(decommission_->clearEndedCameraAuthority()),
            "record:camera_authority_not_ended");
  EXPECT_FALSE(waitForTask(decommission_->loadPendingAttempt()).has_value());
  EXPECT_TRUE(waitForTask(vaults_->enrollments.load()).has_value());

  // Removed from the Space by its owner elsewhere.
  waitForTask(revokeCamera(*stack_->makeClient(), *session_, enrollment.cameraId(), enrollment.cameraRevision(),
                           enrollment.spaceId()));
  // The next camera operation finds the camera refused.
  std::exception_ptr refusal;
  // The exception itself is kept, not its outcome string, because isEndedCameraAuthority judges an
  // exception_ptr.
  try {
    waitForTask(durable_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt));
  } catch (...) {
    refusal = std::current_exception();
  }
  EXPECT_TRUE(isEndedCameraAuthority(refusal));
  // A claim with no viewer waiting gets this answer in normal use, as above. Treating it as an end
  // would delete the enrollment of a healthy camera.
  EXPECT_FALSE(isEndedCameraAuthority(
      std::make_exception_ptr(ControlPlaneApiException("live_session_unavailable", 409, false, std::nullopt))));

  // The refusal seen a moment ago does not count: the clean-up asks for itself, and when that
  // request is lost it reports the authority as unconfirmed.
  server_.injectFault(challenges, ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(decommission_->clearEndedCameraAuthority()),
            "record:camera_authority_unconfirmed");
  EXPECT_FALSE(waitForTask(decommission_->loadPendingAttempt()).has_value());
  EXPECT_EQ(purges_, 0);

  // The clean-up stops once after the server refused the camera again; the saved removal holds the
  // camera until the next run finishes it.
  failPurges_ = 1;
  EXPECT_EQ(testing::controlPlaneOutcome(decommission_->clearEndedCameraAuthority()),
            "record:local_camera_cleanup_unconfirmed");
  // The attempt is at serverConfirmed without a revocation sent from here; the server's refusal
  // takes the place of a confirmation.
  EXPECT_EQ(waitForTask(decommission_->loadPendingAttempt())->stage(), LocalCameraDecommissionStage::serverConfirmed);
  EXPECT_EQ(testing::controlPlaneOutcome(durable_->claimNextCameraLiveSession()),
            "record:local_camera_decommission_pending");
  restart();
  const int asked = server_.requestCount(challenges);
  waitForTask(decommission_->clearEndedCameraAuthority());
  // Confirmed once, it is not asked again, and no revocation is ever sent from here.
  EXPECT_EQ(server_.requestCount(challenges), asked);
  // The single request is the owner's removal above, sent directly and not through either service.
  EXPECT_EQ(server_.requestCount(revokePath(enrollment.cameraId())), 1);
  // One purge failed before the restart and one succeeded after it. The two earlier runs, not
  // ended and unconfirmed, added none.
  EXPECT_EQ(purges_, 2);
  EXPECT_FALSE(waitForTask(vaults_->decommissions.load()).has_value());
  EXPECT_FALSE(waitForTask(vaults_->enrollments.load()).has_value());
  EXPECT_FALSE(waitForTask(vaults_->cameraIdentities.loadExisting()).has_value());
  EXPECT_FALSE(waitForTask(vaults_->connections.load()).has_value());
  // Nothing is left to clear, and the installation can be enrolled again.
  waitForTask(decommission_->clearEndedCameraAuthority());
  const CameraEnrollment again = waitForTask(durable_->enrollThisInstallationOrResume(QStringLiteral("Door")));
  // The old key and enrollment are gone, so enrolling makes a new camera and does not bring back
  // the revoked one.
  EXPECT_NE(again.cameraId(), enrollment.cameraId());
  waitForTask(durable_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt));
}

TEST_F(CameraRevocationTest, AnUnconfirmedDecommissionNeedsASessionOrIsAbandoned) {
  const CameraEnrollment enrollment = waitForTask(durable_->enrollThisInstallationOrResume(QStringLiteral("Door")));
  // The enrollment now holds a stale revision, so the server turns the decommission down and the
  // attempt cannot reach the confirmed stage.
  server_.spaces().bumpCameraRevision(enrollment.cameraId());
  EXPECT_EQ(testing::controlPlaneOutcome(
                decommission_->decommissionThisInstallation(*session_, QStringLiteral("Door"), enrollment)),
            "record:local_camera_decommission_unconfirmed");
  EXPECT_EQ(waitForTask(decommission_->loadPendingAttempt())->stage(), LocalCameraDecommissionStage::awaitingServer);
  // In this stage a retry still has to send the revocation, which needs the owner's session. A
  // confirmed attempt can be retried without one.
  EXPECT_EQ(testing::controlPlaneOutcome(decommission_->retryPending(std::nullopt)), "record:account_session_required");
  // Allowed here because the server has not confirmed anything, unlike the refusal at the
  // serverConfirmed stage.
  waitForTask(decommission_->abandonUnconfirmed());
  EXPECT_FALSE(waitForTask(decommission_->loadPendingAttempt()).has_value());
  // The camera stays enrolled on this device; nothing was cleaned up.
  EXPECT_TRUE(waitForTask(vaults_->enrollments.load()).has_value());
  EXPECT_TRUE(waitForTask(vaults_->cameraIdentities.loadExisting()).has_value());
}

TEST_F(CameraRevocationTest, AStoredRevocationHoldsTheDecommissionUnlessRepairIsAsked) {
  const CameraEnrollment enrollment = waitForTask(durable_->enrollThisInstallationOrResume(QStringLiteral("Door")));
  const auto other = enrollOtherCamera('e');
  // The request is lost before the server acts, so the other camera stays enrolled while its
  // revocation stays stored.
  server_.injectFault(revokePath(other.cameraId()), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(revocation_->revokeCamera(*session_, other.spaceId(), other.cameraId(),
                                                                   other.revision(), QStringLiteral("Yard"))),
            "record:camera_revocation_unconfirmed");
  EXPECT_EQ(testing::controlPlaneOutcome(
                decommission_->decommissionThisInstallation(*session_, QStringLiteral("Door"), enrollment)),
            "record:camera_revocation_scope_conflict");
  EXPECT_FALSE(waitForTask(decommission_->loadPendingAttempt()).has_value());
  // Writes the attempt straight into the vault, past the check that has just refused it, to set up
  // a state in which both flows have something stored.
  waitForTask(vaults_->decommissions.loadOrCreate(QStringLiteral("Door"), enrollment));
  // The second argument asks for the repair, which lets the decommission finish in spite of the
  // stored revocation. The session is needed because the server has yet to be asked.
  waitForTask(decommission_->retryPending(*session_, true));
  EXPECT_TRUE(server_.spaces().isCameraRevoked(enrollment.cameraId()));
  // The repair finishes its own attempt and leaves the other camera's revocation stored for its
  // own retry.
  EXPECT_TRUE(waitForTask(revocation_->loadPendingAttempt()).has_value());
  EXPECT_EQ(purges_, 1);
}

}  // namespace
}  // namespace qf
