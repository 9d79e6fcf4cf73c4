// Durable viewer live sessions against the local service through the real client and keychain
// records: a lost answer is retried with the same idempotency key after the client objects restart
// and never opens a second session; refusals that answer the request end the attempt; completing,
// cancelling and ending follow the attempt's binding.
#include "network/durable_camera/control_plane_durable_camera_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "domain/camera/camera_health.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/crypto/sha256.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;

// Plays both ends of a live session from one installation: the signed-in owner opens sessions as
// the viewer, and the device's own enrolled camera reports presence and claims them. SetUp enrolls
// the owner and the camera and stores the camera's enrollment, and restart() rebuilds the client
// objects over the same keychain file. A viewer request needs a camera that has reported ready; it
// leaves a stored attempt until it is completed, cancelled or refused for good, while a claim
// leaves a stored connection. Two offsets move the server's and the camera's clocks separately.
class DurableViewerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    // The offset is read on each call, so a test can move the server's time by setting
    // serverShiftMs_ without touching the server again.
    server_.setNowEpochMs([this] { return QDateTime::currentMSecsSinceEpoch() + serverShiftMs_; });
    restart();
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    const auto enrollment = waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(stack_->service.authenticateEnrollment());
    // This installation's own camera key, enrolled in its home Space and recorded as its enrollment.
    const CameraDeviceIdentity identity = waitForTask(cameraIdentities_->loadOrCreate());
    const auto cameraRequest = ControlPlaneCameraEnrollmentRequest::fromIdentity(identity, QStringLiteral("Door"));
    auto api = stack_->makeClient();
    // Enrolled with a direct call and not through the service, so the client side has no record of
    // it until the save below.
    camera_ = waitForTask(enrollCamera(*api, session_->accessToken(),
                                       cameraRequest.withIdempotencyKey(canonicalBase64Url(QByteArray(32, 'k'))),
                                       session_->spaceId()));
    // Puts together the record that the service looks up, from the server's answer and the key's
    // fingerprint. The last field is the SHA-256 of the request's canonical payload, so it has to
    // be taken from the very request that was sent.
    waitForTask(cameraEnrollments_->save(CameraEnrollment(
        enrollment.accountId(), camera_->spaceId(), camera_->cameraId(), camera_->revision(), camera_->deviceKeyId(),
        identity.fingerprintSha256(), sha256(cameraRequest.canonicalIntentPayload().toUtf8()))));
    identity_.emplace(identity);
    accountId_ = enrollment.accountId();
  }

  // Drops every client object and builds them anew over the same keychain file.
  void restart() {
    // The service goes first and the stack last, since the service is built from the vaults and
    // the vaults from the stack's store. Whatever was held in memory, such as a presence token, is
    // lost here; the clock offsets stay.
    service_.reset();
    localDecommissions_.reset();
    cameraEnrollmentAttempts_.reset();
    attempts_.reset();
    cameraConnections_.reset();
    cameraEnrollments_.reset();
    cameraIdentities_.reset();
    stack_.reset();
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
    attempts_ = std::make_unique<ViewerLiveSessionAttemptVault>(stack_->store);
    cameraEnrollments_ = std::make_unique<CameraEnrollmentVault>(stack_->store);
    cameraConnections_ = std::make_unique<CameraConnectionSessionVault>(stack_->store);
    cameraIdentities_ = std::make_unique<CameraDeviceIdentityRepository>(stack_->store);
    cameraEnrollmentAttempts_ = std::make_unique<CameraEnrollmentAttemptVault>(stack_->store);
    localDecommissions_ = std::make_unique<LocalCameraDecommissionAttemptVault>(stack_->store);
    // The last dependency is the camera's clock. Like the server's, it reads its offset on each
    // call, so a test can age a stored connection without building a new service.
    service_ = std::make_unique<ControlPlaneDurableCameraService>(ControlPlaneDurableCameraService::Dependencies{
        stack_->enrollments, stack_->sessions, *attempts_, *cameraEnrollments_, *cameraConnections_, *cameraIdentities_,
        stack_->identities, *cameraEnrollmentAttempts_, *localDecommissions_, [this] { return stack_->makeClient(); },
        [this] { return QDateTime::currentMSecsSinceEpoch() + cameraShiftMs_; }});
  }

  // The server answers camera_not_ready to a viewer until this has been sent. A refused
  // publication throws and fails the test.
  void reportReady() {
    waitForTask(service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt));
  }

  // Built anew on each call with the same values, so a test can ask about a stored attempt with an
  // equal intent and need not keep the first one. The final false is allowPriorityPreemption.
  ViewerLiveSessionIntent intent(LiveViewerPriority priority = LiveViewerPriority::primary) const {
    return ViewerLiveSessionIntent{camera_->spaceId(), camera_->cameraId(), priority, ViewerLiveSessionMode::focused,
                                   false};
  }

  // Used to inject faults and to pick the create requests out of the server's log, so it must
  // equal the path the client sends.
  QString livePath() const {
    return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/live-sessions")
        .arg(camera_->spaceId(), camera_->cameraId());
  }

  // Declared first and so destroyed last: the server outlives the clients, and the service goes
  // before the vaults it was built from.
  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> stack_;
  std::unique_ptr<ViewerLiveSessionAttemptVault> attempts_;
  std::unique_ptr<CameraEnrollmentVault> cameraEnrollments_;
  std::unique_ptr<CameraConnectionSessionVault> cameraConnections_;
  std::unique_ptr<CameraDeviceIdentityRepository> cameraIdentities_;
  std::unique_ptr<CameraEnrollmentAttemptVault> cameraEnrollmentAttempts_;
  std::unique_ptr<LocalCameraDecommissionAttemptVault> localDecommissions_;
  std::unique_ptr<ControlPlaneDurableCameraService> service_;
  std::optional<AccountSession> session_;
  std::optional<ControlPlaneCameraEnrollmentResult> camera_;
  std::optional<CameraDeviceIdentity> identity_;
  QString accountId_;
  // Added to the camera's clock in the service. Positive values make stored connections look older
  // to the camera, without the server noticing.
  qint64 cameraShiftMs_ = 0;
  // Added to the server's clock, so lifetimes can pass on the server while the camera still
  // believes in them.
  qint64 serverShiftMs_ = 0;
};

// The server opens the session but the answer is lost. Repeating the request with a new key could
// open a second one, so the key has to come out of the keychain after the restart.
TEST_F(DurableViewerSessionTest, LostAnswerResumesWithTheSameKeyAfterARestart) {
  reportReady();
  server_.injectFault(livePath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(service_->createViewerLiveSession(intent())), "api:network_error");
  EXPECT_TRUE(waitForTask(service_->hasViewerLiveSessionRecovery(intent())));
  restart();
  // The second argument insists on resuming: with no stored attempt the call is refused, as the
  // next test shows. The camera need not report again, since the server has kept running.
  const auto handoff = waitForTask(service_->createViewerLiveSession(intent(), true));
  EXPECT_TRUE(handoff.isRecovery());
  // The total is one after two requests, so the second was answered with the session opened by the
  // first.
  EXPECT_EQ(server_.spaces().liveSessionTotal(), 1);
  const auto &sent = server_.requests();
  std::vector<std::string> keys;
  for (const auto &request : sent) {
    if (request.path == livePath()) keys.push_back(request.body["idempotencyKey"].get<std::string>());
  }
  // Checked with ASSERT because the next lines index both entries: the lost request and its
  // resend.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[1], handoff.attemptIdempotencyKey().toStdString());

  // Completing removes the stored attempt. Completing the same handoff again therefore finds
  // nothing that matches.
  waitForTask(service_->completeViewerLiveSessionHandoff(handoff));
  EXPECT_FALSE(waitForTask(service_->hasViewerLiveSessionRecovery(intent())));
  EXPECT_EQ(testing::controlPlaneOutcome(service_->completeViewerLiveSessionHandoff(handoff)),
            "record:live_session_request_mismatch");
  // Ending works although the attempt has gone, so it relies on the credential in the handoff and
  // not on the vault.
  waitForTask(service_->endViewerLiveSession(handoff));
  EXPECT_EQ(server_.spaces().liveSessionCount(camera_->cameraId(), QStringLiteral("revoked")), 1);
  // The printed form has to leave out the idempotency key, which would otherwise end up wherever a
  // handoff is printed.
  EXPECT_EQ(handoff.printed().find(handoff.attemptIdempotencyKey().toStdString()), std::string::npos);
}

TEST_F(DurableViewerSessionTest, RefusalsThatAnswerTheRequestEndTheAttempt) {
  // A caller that asks to resume is refused when nothing is stored; no new session is opened in
  // its place.
  EXPECT_EQ(testing::controlPlaneOutcome(service_->createViewerLiveSession(intent(), true)),
            "record:live_session_recovery_missing");
  // No presence has been published yet. This answer settles the request, so the attempt is removed
  // and a later call starts afresh.
  EXPECT_EQ(testing::controlPlaneOutcome(service_->createViewerLiveSession(intent())), "api:camera_not_ready");
  EXPECT_FALSE(waitForTask(service_->hasViewerLiveSessionRecovery(intent())));
  reportReady();
  // A busy camera may become free, so this refusal keeps the attempt, in contrast to
  // camera_not_ready above.
  server_.injectFault(livePath(),
                      ControlPlaneFault::replacing(409, R"({"error":{"code":"camera_busy","message":"x"}})"));
  EXPECT_EQ(testing::controlPlaneOutcome(service_->createViewerLiveSession(intent())), "api:camera_busy");
  EXPECT_TRUE(waitForTask(service_->hasViewerLiveSessionRecovery(intent())));
  // The flag is left out, yet the stored attempt is resumed: an equal intent is enough for that.
  const auto handoff = waitForTask(service_->createViewerLiveSession(intent()));
  EXPECT_TRUE(handoff.isRecovery());

  // A handoff altered after the create no longer matches the stored attempt.
  ViewerLiveSessionIntent altered = handoff.intent();
  altered.allowPriorityPreemption = true;
  // The credential and the key are the real ones and only the preemption flag differs, so the
  // comparison has to cover the intent as well.
  const ControlPlaneViewerLiveSessionHandoff forged(handoff.credential(), true, altered,
                                                    handoff.attemptIdempotencyKey());
  EXPECT_EQ(testing::controlPlaneOutcome(service_->completeViewerLiveSessionHandoff(forged)),
            "record:live_session_request_mismatch");

  // The unaltered handoff still matches after the refused one. Cancelling it revokes the session
  // on the server and also removes the attempt.
  waitForTask(service_->cancelViewerLiveSession(handoff));
  EXPECT_FALSE(waitForTask(service_->hasViewerLiveSessionRecovery(intent())));
  EXPECT_EQ(server_.spaces().liveSessionCount(camera_->cameraId(), QStringLiteral("revoked")), 1);

  auto monitor = intent(LiveViewerPriority::standard);
  // The intent now pairs monitor mode with standard priority and no preemption, and that request
  // is refused as a protocol error.
  monitor.sessionMode = ViewerLiveSessionMode::monitor;
  EXPECT_EQ(testing::controlPlaneOutcome(service_->createViewerLiveSession(monitor)),
            "protocol:invalid_monitor_live_session_request");
}

// Cancelling and ending act only on a credential issued to this device for live signalling: one
// naming another device key or another audience is refused, no session is revoked and the attempt
// stays for the real handoff.
TEST_F(DurableViewerSessionTest, CancellingAndEndingRefuseACredentialOutsideThisDevicesLiveScope) {
  reportReady();
  const auto handoff = waitForTask(service_->createViewerLiveSession(intent()));
  const auto &real = handoff.credential();
  QString otherDevice = real.deviceKeyId();
  // Swaps the first character so that the id keeps its length but is certain to differ: an id
  // starting with A gets B, and one starting with anything else gets A.
  otherDevice.front() = otherDevice.front() == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  // Copies the real credential field by field and changes just the device key id or the audience.
  // A refusal can then be traced to that one field.
  const auto altered = [&](const QString &deviceKeyId, const QString &audience) {
    LiveSessionCredentialFields fields;
    fields.sessionId = real.sessionId();
    fields.spaceId = real.spaceId();
    fields.cameraId = real.cameraId();
    fields.deviceKeyId = deviceKeyId;
    fields.credential = real.viewerCredential();
    fields.audience = audience;
    fields.expiresAtEpochMs = real.expiresAtEpochMs();
    fields.leaseDuration = real.leaseDuration();
    fields.leaseObservedAt = real.leaseObservedAt();
    fields.permissions = real.permissions();
    fields.mediaPolicy = real.mediaPolicy();
    fields.leaseRevision = real.leaseRevision();
    fields.iceGeneration = real.iceGeneration();
    fields.iceServerLease = real.iceServerLease();
    return ControlPlaneViewerLiveSessionHandoff(ControlPlaneViewerLiveSessionCredential(std::move(fields)),
                                                handoff.isRecovery(), handoff.intent(),
                                                handoff.attemptIdempotencyKey());
  };
  // Each row keeps one of the two fields real, so neither check can hide behind the other.
  const struct {
    const char *what;
    ControlPlaneViewerLiveSessionHandoff handoff;
  } cases[] = {
      {"another device key", altered(otherDevice, real.audience())},
      {"another audience", altered(real.deviceKeyId(), QStringLiteral("quillfence-other-audience"))},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(testing::controlPlaneOutcome(service_->cancelViewerLiveSession(c.handoff)),
              "record:live_session_scope_conflict")
        << "cancel, " << c.what;
    EXPECT_EQ(testing::controlPlaneOutcome(service_->endViewerLiveSession(c.handoff)),
              "record:live_session_scope_conflict")
        << "end, " << c.what;
  }
  // Four refused calls, two for each altered credential, have revoked nothing.
  EXPECT_EQ(server_.spaces().liveSessionCount(camera_->cameraId(), QStringLiteral("revoked")), 0);
  EXPECT_TRUE(waitForTask(service_->hasViewerLiveSessionRecovery(intent())));
  // The attempt is still usable after the refusals: the real handoff cancels and revokes its one
  // session.
  waitForTask(service_->cancelViewerLiveSession(handoff));
  EXPECT_EQ(server_.spaces().liveSessionCount(camera_->cameraId(), QStringLiteral("revoked")), 1);
}

// Presence: health with an unavailable status is refused before anything is read or sent, enrolled
// or not; a 401 leads to one new challenge, one new token and one resend, whose 401 is final and
// whose token stays; any other refusal keeps the token, so the next report sends at once.
TEST_F(DurableViewerSessionTest, PresenceRefusesHealthWhenUnavailableAndResendsOnceAfterA401) {
  const QString challengePath = QStringLiteral("/v1/control-plane/live/camera/challenges");
  const QString presencePath =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/presence").arg(camera_->spaceId(), camera_->cameraId());
  const CameraHealthSnapshot health(80, CameraPowerState::charging, CameraNetworkTransport::wifi);
  // SetUp has already sent requests, so the check compares against this count and not against
  // zero.
  const std::size_t before = server_.requests().size();
  // The camera is enrolled and could publish, so the pairing of status and health is what is
  // refused.
  EXPECT_EQ(testing::controlPlaneOutcome(
                service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::unavailable, health)),
            "protocol:invalid_camera_health_status");
  EXPECT_EQ(server_.requests().size(), before) << "nothing was sent";

  reportReady();
  // The first publication has to obtain a token, which costs one challenge.
  EXPECT_EQ(server_.requestCount(challengePath), 1);
  const QByteArray refused = R"({"error":{"code":"invalid_credential","message":"x"}})";
  // One 401: one new challenge and one resend, which succeeds.
  server_.injectFault(presencePath, ControlPlaneFault::replacing(401, refused));
  reportReady();
  EXPECT_EQ(server_.requestCount(challengePath), 2);
  // One publication from before, the one answered with 401 and its resend make three. The
  // challenge count went from one to two for the new token.
  EXPECT_EQ(server_.requestCount(presencePath), 3);
  // Two 401s: the second is the caller's, and the token issued for the resend stays.
  server_.injectFault(presencePath, ControlPlaneFault::replacing(401, refused));
  // One fault answers one request, so the second is needed to make the resend fail too.
  server_.injectFault(presencePath, ControlPlaneFault::replacing(401, refused));
  EXPECT_EQ(testing::controlPlaneOutcome(
                service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt)),
            "api:invalid_credential");
  EXPECT_EQ(server_.requestCount(challengePath), 3);
  // Three before, plus a first try and one resend. A service that kept trying would go beyond
  // five.
  EXPECT_EQ(server_.requestCount(presencePath), 5);
  reportReady();
  EXPECT_EQ(server_.requestCount(challengePath), 3) << "the resend's token was kept";
  // A 500 is the caller's at once, and the token stays.
  server_.injectFault(presencePath,
                      ControlPlaneFault::replacing(500, R"({"error":{"code":"internal_error","message":"x"}})"));
  EXPECT_EQ(testing::controlPlaneOutcome(
                service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt)),
            "api:internal_error");
  reportReady();
  EXPECT_EQ(server_.requestCount(challengePath), 3);
  // After the five came one report that succeeded, one answered with 500 and not resent, and one
  // more that succeeded, which makes eight. The challenge count did not move during these three.
  EXPECT_EQ(server_.requestCount(presencePath), 8);

  // Without any camera enrollment the health is refused all the same, before the enrollment is asked for.
  waitForTask(testing::FileBackedKeychain(dir_.filePath("keychain.json"))
                  .remove(QString::fromLatin1(CameraEnrollmentVault::kStorageKey)));
  // The enrollment was removed through a second keychain object on the same file, so the client
  // objects are rebuilt to start from the changed file.
  restart();
  // The code is the same as for an enrolled camera. Had the enrollment been looked up first, the
  // error would have been about the missing enrollment.
  EXPECT_EQ(testing::controlPlaneOutcome(
                service_->publishCameraPresence(ControlPlaneCameraPresenceStatus::unavailable, health)),
            "protocol:invalid_camera_health_status");
}

// Follows one session from the viewer's request to the camera's claim. The camera's claim is lost
// after the server has recorded it, and the stored connection has to lead back to the same
// session.
TEST_F(DurableViewerSessionTest, CameraClaimsTheViewersSessionAndALostClaimResumesAfterARestart) {
  reportReady();
  // The presence token is kept in memory: a second publication asks for no new challenge.
  const QString challengePath = QStringLiteral("/v1/control-plane/live/camera/challenges");
  reportReady();
  EXPECT_EQ(server_.requestCount(challengePath), 1);

  const auto viewer = waitForTask(service_->createViewerLiveSession(intent()));
  // Finishes the viewer's side, so from here on the camera's claim is the only unfinished step.
  waitForTask(service_->completeViewerLiveSessionHandoff(viewer));
  const QString claimPath =
      QStringLiteral("/v1/control-plane/live/cameras/%1/session-credential").arg(camera_->cameraId());
  // The server marks the session as claimed before the answer is dropped. A retry that counted as
  // a new claim could find nothing waiting.
  server_.injectFault(claimPath, ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(service_->claimNextCameraLiveSession()), "api:network_error");
  // The connection is stored before the outcome is known, which is what makes the claim repeatable
  // after a restart.
  EXPECT_TRUE(waitForTask(cameraConnections_->load()).has_value());
  restart();
  const auto claimed = waitForTask(service_->claimNextCameraLiveSession());
  // The same session id on both sides shows that the retry returned the viewer's session.
  EXPECT_EQ(claimed.credential().sessionId(), viewer.credential().sessionId());
  EXPECT_EQ(claimed.credential().mediaPolicy(), viewer.credential().mediaPolicy());
  EXPECT_TRUE(claimed.acceptViewerAudio());
  // The stored connection served the retry: one connection challenge in all, one claimed session.
  EXPECT_EQ(server_.requestCount(challengePath), 2);
  EXPECT_EQ(server_.spaces().liveSessionCount(camera_->cameraId(), QStringLiteral("claimed")), 1);
  // As with the viewer's handoff, the printed form has to hold back identifying values, here the
  // camera id.
  EXPECT_EQ(claimed.printed().find(camera_->cameraId().toStdString()), std::string::npos);

  // Completing lets the connection go, so the next call has no recovery session to complete and
  // fails on that state.
  waitForTask(service_->completeCameraLiveSessionHandoff(claimed));
  EXPECT_FALSE(waitForTask(cameraConnections_->load()).has_value());
  EXPECT_EQ(testing::controlPlaneOutcome(service_->completeCameraLiveSessionHandoff(claimed)),
            "state:A camera connection recovery session is required.");
  // Nothing waits now; the next claim authenticates anew and finds no session, keeping its connection.
  EXPECT_EQ(testing::controlPlaneOutcome(service_->claimNextCameraLiveSession()), "api:live_session_unavailable");
  EXPECT_TRUE(waitForTask(cameraConnections_->load()).has_value());
  waitForTask(service_->abandonCameraConnectionRecovery());
  EXPECT_FALSE(waitForTask(cameraConnections_->load()).has_value());
  // Abandoning with nothing stored is accepted, so callers need not check first.
  waitForTask(service_->abandonCameraConnectionRecovery());
}

// Waiting for viewers lasts for days: a stored connection whose life has passed by either clock is
// renewed, and one the server no longer honours is let go instead of blocking its cancellation.
TEST_F(DurableViewerSessionTest, CameraRenewsItsConnectionOnceItsLifeHasPassed) {
  // Eleven minutes, or 660000 ms. The test depends on this being longer than a stored connection
  // lives.
  constexpr qint64 kPastTheConnectionLife = 11 * 60 * 1000;
  struct Case {
    const char *name;
    bool cameraClockMoved;
    bool serverClockMoved;
  };
  // Moving one clock at a time matters: with the camera's clock the client can see the expiry for
  // itself, while with the server's clock alone it has to learn of it from the server.
  for (const Case &c : {Case{"both clocks", true, true}, Case{"camera clock only", true, false},
                        Case{"server clock only", false, true}}) {
    SCOPED_TRACE(c.name);
    // Each pass starts with both clocks back at real time, undoing the shift of the pass before.
    cameraShiftMs_ = 0;
    serverShiftMs_ = 0;
    // The account session is renewed whenever the clocks have changed, so its own age does not
    // affect what the pass says about the connection.
    waitForTask(stack_->service.authenticateEnrollment());
    reportReady();
    // Nothing waits yet: the claim leaves its connection stored.
    EXPECT_EQ(testing::controlPlaneOutcome(service_->claimNextCameraLiveSession()), "api:live_session_unavailable");
    // Kept so that its token can be compared with the one stored after the clocks have moved.
    const auto first = waitForTask(cameraConnections_->load());
    ASSERT_TRUE(first.has_value());

    if (c.cameraClockMoved) cameraShiftMs_ = kPastTheConnectionLife;
    if (c.serverClockMoved) serverShiftMs_ = kPastTheConnectionLife;
    waitForTask(stack_->service.authenticateEnrollment());
    // The camera reports again under the moved clocks, so the viewer's request below finds it
    // ready.
    reportReady();
    const auto viewer = waitForTask(service_->createViewerLiveSession(intent()));
    waitForTask(service_->completeViewerLiveSessionHandoff(viewer));
    const auto claimed = waitForTask(service_->claimNextCameraLiveSession());
    EXPECT_EQ(claimed.credential().sessionId(), viewer.credential().sessionId());
    const auto renewed = waitForTask(cameraConnections_->load());
    ASSERT_TRUE(renewed.has_value());
    // A different token shows that the old connection was replaced and not merely accepted again.
    EXPECT_NE(renewed->cameraConnectionToken(), first->cameraConnectionToken());
    waitForTask(service_->completeCameraLiveSessionHandoff(claimed));
    EXPECT_FALSE(waitForTask(cameraConnections_->load()).has_value());
    // The pass must leave no stored connection and no open session, because the next one starts by
    // expecting that nothing waits for the camera.
    waitForTask(service_->endViewerLiveSession(viewer));
  }

  // A stored connection the server no longer honours is cancelled by letting it go.
  cameraShiftMs_ = 0;
  serverShiftMs_ = 0;
  // Stores a fresh connection with both clocks at real time, ready to be outlived below.
  EXPECT_EQ(testing::controlPlaneOutcome(service_->claimNextCameraLiveSession()), "api:live_session_unavailable");
  ASSERT_TRUE(waitForTask(cameraConnections_->load()).has_value());
  // The camera's clock stays put, so the client still takes the connection for a live one and the
  // server is the side that turns it down.
  serverShiftMs_ = kPastTheConnectionLife;
  // The server's refusal must not surface here; otherwise a dead connection could not be removed
  // by the very call meant to drop it.
  waitForTask(service_->abandonCameraConnectionRecovery());
  EXPECT_FALSE(waitForTask(cameraConnections_->load()).has_value());
}

// Camera Mode asks once whether the server still takes this camera: a fresh presence token and nothing
// published; the token serves the next publication. Once its owner removed it, the answer is the
// refusal that ends its authority.
TEST_F(DurableViewerSessionTest, TheCameraAsksWhetherItsAuthorityStandsWithoutPublishingAnything) {
  const QString challengePath = QStringLiteral("/v1/control-plane/live/camera/challenges");
  const QString presencePath =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/presence").arg(camera_->spaceId(), camera_->cameraId());
  // The question costs one challenge and no presence request, so nothing about the camera's status
  // changes on the server.
  waitForTask(service_->confirmCameraAuthority());
  EXPECT_EQ(server_.requestCount(challengePath), 1);
  EXPECT_EQ(server_.requestCount(presencePath), 0);
  reportReady();
  EXPECT_EQ(server_.requestCount(challengePath), 1) << "the token asked for serves the publication";

  auto api = stack_->makeClient();
  // Sent directly to the server, so the camera's local records still say it is enrolled and the
  // refusal has to come from the server.
  waitForTask(revokeCamera(*api, *session_, camera_->cameraId(), camera_->revision(), camera_->spaceId()));
  std::exception_ptr refused;
  // A token is already held in memory from the first question. The service has to ask anew, since
  // that token says nothing about what happened afterwards.
  try {
    waitForTask(service_->confirmCameraAuthority());
  } catch (...) {
    refused = std::current_exception();
  }
  EXPECT_TRUE(isEndedCameraAuthority(refused));
  // The one publication is the reportReady() above; neither question added another.
  EXPECT_EQ(server_.requestCount(presencePath), 1);
}

TEST_F(DurableViewerSessionTest, WithoutASessionNothingIsSent) {
  // Removes the account session alone; the owner's and the camera's enrollments stay stored.
  waitForTask(stack_->sessions.remove());
  const int before = static_cast<int>(server_.requests().size());
  EXPECT_EQ(testing::controlPlaneOutcome(service_->createViewerLiveSession(intent())),
            "state:An active account session is required.");
  // The refusal comes before an attempt is saved, so there is nothing to resume after the owner
  // signs in again.
  EXPECT_FALSE(waitForTask(service_->hasViewerLiveSessionRecovery(intent())));
  EXPECT_EQ(static_cast<int>(server_.requests().size()), before);
}

}  // namespace
}  // namespace qf
