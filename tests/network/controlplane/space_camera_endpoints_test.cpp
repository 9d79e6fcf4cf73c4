// Spaces, cameras and live sessions through the real client against the local HTTPS service: an
// owner lists its Space and enrolls a camera, the camera proves itself and reports presence, a viewer
// opens a live session and the camera claims it with matching credentials; lost answers replay,
// pre-emption asks for confirmation, and each refusal reaches the caller with its code.
#include "network/controlplane/control_plane_api_client.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "domain/camera/camera_health.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/camera_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"
#include "support/probe_session.h"
#include "support/test_helpers.h"
#include "support/threaded_control_plane_service.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;
using Kind = ControlPlaneFault::Kind;

template <typename T>
std::string spaceOutcome(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const ControlPlaneApiException &error) {
    return "api:" + error.code() + ":" + std::to_string(error.statusCode().value_or(0));
  } catch (const ControlPlaneProtocolException &error) {
    return "protocol:" + error.code();
  }
}

CameraDeviceIdentity cameraIdentity(char last) {
  QByteArray scalar(32, '\x11');
  scalar[31] = last;
  return CameraDeviceIdentity(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
}

QString freshKey() { return canonicalBase64Url(secureRandomBytes(32)); }

class SpaceCameraEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    enrollment_ = waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(stack_->service.authenticateEnrollment());
  }

  std::unique_ptr<ControlPlaneApiClient> client() { return stack_->makeClient(); }

  ControlPlaneCameraEnrollmentResult enroll(const CameraDeviceIdentity &identity, const QString &name,
                                            const QString &key) {
    auto request = ControlPlaneCameraEnrollmentRequest::fromIdentity(identity, name).withIdempotencyKey(key);
    return waitForTask(enrollCamera(*client(), session_->accessToken(), request, session_->spaceId()));
  }

  CameraChallengeScope scopeOf(const ControlPlaneCameraEnrollmentResult &camera, const char *action) {
    return CameraChallengeScope{enrollment_->accountId(), camera.spaceId(),     camera.cameraId(),
                                camera.revision(),        camera.deviceKeyId(), QString::fromLatin1(action)};
  }

  ControlPlaneCameraPresenceToken presenceToken(const ControlPlaneCameraEnrollmentResult &camera,
                                                const CameraDeviceIdentity &identity) {
    auto api = client();
    const auto challenge =
        waitForTask(createCameraAuthenticationChallenge(*api, scopeOf(camera, kCameraPresenceAction)));
    return waitForTask(redeemCameraPresenceAuthenticationChallenge(*api, challenge.createProof(identity)));
  }

  ControlPlaneCameraConnectionToken connectionToken(const ControlPlaneCameraEnrollmentResult &camera,
                                                    const CameraDeviceIdentity &identity) {
    auto api = client();
    const auto challenge =
        waitForTask(createCameraAuthenticationChallenge(*api, scopeOf(camera, kCameraConnectionAction)));
    return waitForTask(redeemCameraAuthenticationChallenge(*api, challenge.createProof(identity)));
  }

  void reportReady(const ControlPlaneCameraEnrollmentResult &camera, const CameraDeviceIdentity &identity) {
    const auto token = presenceToken(camera, identity);
    waitForTask(publishCameraPresence(*client(), camera.spaceId(), camera.cameraId(), camera.revision(),
                                      token.cameraPresenceToken(), ControlPlaneCameraPresenceStatus::ready,
                                      std::nullopt));
  }

  ViewerLiveSessionRequest viewerRequest(const ControlPlaneCameraEnrollmentResult &camera, LiveViewerPriority priority,
                                         bool preempt = false, QString key = freshKey()) {
    return ViewerLiveSessionRequest{
        camera.spaceId(), camera.cameraId(), std::move(key), priority, ViewerLiveSessionMode::focused, preempt};
  }

  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> stack_;
  std::optional<AccountEnrollment> enrollment_;
  std::optional<AccountSession> session_;
};

TEST_F(SpaceCameraEndpointsTest, OwnerListsSpaceEnrollsCameraAndSeesItsPresence) {
  const auto spaces = waitForTask(accessibleSpaces(*client(), *session_));
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].id(), enrollment_->spaceId());
  EXPECT_EQ(spaces[0].role(), ControlPlaneMembershipRole::owner);

  const auto identity = cameraIdentity(1);
  const QString key = freshKey();
  const auto camera = enroll(identity, QStringLiteral("Porch"), key);
  EXPECT_EQ(camera.spaceId(), enrollment_->spaceId());
  EXPECT_EQ(camera.revision(), 1);
  // The same key and request replays the answer; the same key with another request is refused.
  EXPECT_EQ(enroll(identity, QStringLiteral("Porch"), key).cameraId(), camera.cameraId());
  auto renamed =
      ControlPlaneCameraEnrollmentRequest::fromIdentity(identity, QStringLiteral("Yard")).withIdempotencyKey(key);
  EXPECT_EQ(spaceOutcome(enrollCamera(*client(), session_->accessToken(), renamed, session_->spaceId())),
            "api:idempotency_conflict:409");
  EXPECT_EQ(server_.spaces().cameraCount(), 1);

  auto before = waitForTask(authorizedCameraSnapshot(*client(), session_->accessToken(), session_->spaceId()));
  ASSERT_EQ(before.cameras().size(), 1u);
  EXPECT_EQ(before.cameras()[0].readiness(), ControlPlaneCameraReadiness::unavailable);
  EXPECT_EQ(before.membership().role(), ControlPlaneMembershipRole::owner);

  const auto token = presenceToken(camera, identity);
  EXPECT_TRUE(token.isUsableAt(WallInstant{server_.nowEpochMs(), true}));
  const CameraHealthSnapshot health(80, CameraPowerState::charging, CameraNetworkTransport::wifi);
  const auto published =
      waitForTask(publishCameraPresence(*client(), camera.spaceId(), camera.cameraId(), camera.revision(),
                                        token.cameraPresenceToken(), ControlPlaneCameraPresenceStatus::ready, health));
  EXPECT_EQ(published.readiness(), ControlPlaneCameraReadiness::ready);

  auto after = waitForTask(authorizedCameraSnapshot(*client(), session_->accessToken(), session_->spaceId()));
  const auto *listed = after.findCamera(camera.cameraId());
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->readiness(), ControlPlaneCameraReadiness::ready);
  EXPECT_GT(listed->readyLease(), Micros(0));
  ASSERT_TRUE(listed->health().has_value());
  EXPECT_EQ(listed->health()->snapshot(), health);

  // Unavailable with health is refused before anything is sent.
  const int sent = static_cast<int>(server_.requests().size());
  EXPECT_EQ(spaceOutcome(publishCameraPresence(*client(), camera.spaceId(), camera.cameraId(), camera.revision(),
                                               token.cameraPresenceToken(),
                                               ControlPlaneCameraPresenceStatus::unavailable, health)),
            "protocol:invalid_camera_health_status");
  EXPECT_EQ(static_cast<int>(server_.requests().size()), sent);
}

TEST_F(SpaceCameraEndpointsTest, ViewerAndCameraObtainMatchingCredentialsAndLostAnswersReplay) {
  const auto identity = cameraIdentity(2);
  const auto camera = enroll(identity, QStringLiteral("Hall"), freshKey());
  reportReady(camera, identity);

  const auto request = viewerRequest(camera, LiveViewerPriority::primary);
  const QString livePath =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/live-sessions").arg(camera.spaceId(), camera.cameraId());
  // The first answer is lost after the server committed it; the same key gets the same session.
  server_.injectFault(livePath, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(spaceOutcome(createViewerLiveSession(*client(), *session_, request)), "api:network_error:0");
  const auto viewer = waitForTask(createViewerLiveSession(*client(), *session_, request));
  EXPECT_EQ(server_.spaces().liveSessionTotal(), 1);
  EXPECT_TRUE(viewer.isUsableAt(quillfenceMonotonicNow()));
  EXPECT_TRUE(viewer.mayTalk());
  ASSERT_TRUE(viewer.iceServerLease().has_value());
  EXPECT_EQ(viewer.mediaPolicy(),
            ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, LiveViewerPriority::primary));

  const auto connection = connectionToken(camera, identity);
  const QString claimPath =
      QStringLiteral("/v1/control-plane/live/cameras/%1/session-credential").arg(camera.cameraId());
  server_.injectFault(claimPath, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(
      spaceOutcome(retrieveCameraLiveSessionCredential(*client(), connection.cameraConnectionToken(), camera.cameraId(),
                                                       camera.deviceKeyId(), camera.spaceId())),
      "api:network_error:0");
  const auto claimed = waitForTask(retrieveCameraLiveSessionCredential(
      *client(), connection.cameraConnectionToken(), camera.cameraId(), camera.deviceKeyId(), camera.spaceId()));
  EXPECT_EQ(claimed.sessionId(), viewer.sessionId());
  EXPECT_EQ(claimed.mediaPolicy(), viewer.mediaPolicy());
  EXPECT_EQ(claimed.permissions(), viewer.permissions());
  EXPECT_TRUE(claimed.acceptViewerAudio());
  ASSERT_TRUE(claimed.iceServerLease().has_value());
  EXPECT_TRUE(claimed.iceServerLease()->isScopedTo(QuillfenceIceServerLeaseRole::camera, claimed.sessionId()));
  EXPECT_EQ(server_.spaces().liveSessionCount(camera.cameraId(), QStringLiteral("claimed")), 1);
  EXPECT_EQ(claimed.printed().find(camera.cameraId().toStdString()), std::string::npos);

  // Nothing else waits: a further claim finds no session.
  const auto second = connectionToken(camera, identity);
  EXPECT_EQ(spaceOutcome(retrieveCameraLiveSessionCredential(
                *client(), second.cameraConnectionToken(), camera.cameraId(), camera.deviceKeyId(), camera.spaceId())),
            "api:live_session_unavailable:409");

  const auto cancelled =
      waitForTask(cancelCameraConnection(*client(), connection.cameraConnectionToken(), camera.cameraId()));
  EXPECT_TRUE(cancelled.claimedSessionRevoked());
  waitForTask(revokeViewerLiveSession(*client(), *session_, camera.spaceId(), camera.cameraId(), viewer.sessionId()));
}

TEST_F(SpaceCameraEndpointsTest, RefusalsMapToTheirCodes) {
  const auto identity = cameraIdentity(3);
  const auto camera = enroll(identity, QStringLiteral("Garage"), freshKey());
  server_.spaces().setViewerCapacity(camera.cameraId(), 1);

  // Not ready yet.
  EXPECT_EQ(
      spaceOutcome(createViewerLiveSession(*client(), *session_, viewerRequest(camera, LiveViewerPriority::primary))),
      "api:camera_not_ready:409");
  reportReady(camera, identity);

  // A background viewer fills the one slot; a primary viewer must confirm the pre-emption.
  waitForTask(createViewerLiveSession(*client(), *session_, viewerRequest(camera, LiveViewerPriority::background)));
  EXPECT_EQ(
      spaceOutcome(createViewerLiveSession(*client(), *session_, viewerRequest(camera, LiveViewerPriority::primary))),
      "api:priority_preemption_confirmation_required:409");
  const auto preempting = waitForTask(
      createViewerLiveSession(*client(), *session_, viewerRequest(camera, LiveViewerPriority::primary, true)));
  EXPECT_TRUE(preempting.replacedLowerPriorityViewer());
  EXPECT_EQ(
      spaceOutcome(createViewerLiveSession(*client(), *session_, viewerRequest(camera, LiveViewerPriority::primary))),
      "api:camera_busy:409");

  // A monitor request that is not background is refused before sending.
  auto monitor = viewerRequest(camera, LiveViewerPriority::standard);
  monitor.sessionMode = ViewerLiveSessionMode::monitor;
  EXPECT_EQ(spaceOutcome(createViewerLiveSession(*client(), *session_, monitor)),
            "protocol:invalid_monitor_live_session_request");

  // Rate limiting carries its delay.
  const QString spacesPath = QStringLiteral("/v1/control-plane/spaces");
  ControlPlaneFault limited = ControlPlaneFault::of(Kind::rateLimit);
  limited.retryAfter = "7";
  server_.injectFault(spacesPath, limited);
  try {
    waitForTask(accessibleSpaces(*client(), *session_));
    ADD_FAILURE() << "expected a refusal";
  } catch (const ControlPlaneApiException &error) {
    EXPECT_EQ(error.code(), "rate_limited");
    EXPECT_EQ(error.retryAfter(), std::chrono::seconds(7));
  }
  server_.injectFault(spacesPath,
                      ControlPlaneFault::replacing(503, R"({"error":{"code":"service_unavailable","message":"x"}})"));
  EXPECT_EQ(spaceOutcome(accessibleSpaces(*client(), *session_)), "api:service_unavailable:503");

  // Another Space is not found; a malformed echo is a protocol failure.
  EXPECT_EQ(spaceOutcome(
                authorizedCameraSnapshot(*client(), session_->accessToken(), canonicalBase64Url(QByteArray(16, 'x')))),
            "api:space_not_found:404");
  const QString camerasPath = QStringLiteral("/v1/control-plane/spaces/%1/cameras").arg(camera.spaceId());
  server_.injectFault(camerasPath, ControlPlaneFault::mutating([](Json &json) {
                        json["space"]["id"] = canonicalBase64Url(QByteArray(16, 'y')).toStdString();
                      }));
  EXPECT_EQ(spaceOutcome(authorizedCameraSnapshot(*client(), session_->accessToken(), camera.spaceId())),
            "protocol:space_scope_mismatch");

  // Revocation: the terminal revision, a replay flag, and the camera can no longer prove itself.
  const auto revoked = waitForTask(revokeCamera(*client(), *session_, camera.cameraId(), 1, camera.spaceId()));
  EXPECT_EQ(revoked.cameraRevision(), 2);
  EXPECT_FALSE(revoked.replayed());
  EXPECT_TRUE(waitForTask(revokeCamera(*client(), *session_, camera.cameraId(), 1, camera.spaceId())).replayed());
  EXPECT_EQ(
      spaceOutcome(revokeCamera(*client(), *session_, camera.cameraId(), kMaxControlPlaneRevision, camera.spaceId())),
      "protocol:invalid_camera_revision");
  EXPECT_EQ(spaceOutcome(createCameraAuthenticationChallenge(*client(), scopeOf(camera, kCameraPresenceAction))),
            "api:device_not_authorized:403");
}

TEST_F(SpaceCameraEndpointsTest, ForeignCameraKeyCannotRedeemAChallenge) {
  const auto identity = cameraIdentity(4);
  const auto camera = enroll(identity, QStringLiteral("Attic"), freshKey());
  auto api = client();
  const auto challenge =
      waitForTask(createCameraAuthenticationChallenge(*api, scopeOf(camera, kCameraConnectionAction)));
  EXPECT_EQ(testing::codeOf<ControlPlaneProtocolException>([&] { return challenge.createProof(cameraIdentity(5)); }),
            "challenge_identity_mismatch");
  // A proof signed by another key over the same transcript is refused by the server.
  const auto other = cameraIdentity(5);
  const ControlPlaneCameraAuthenticationProof forged(challenge.challengeId(), challenge.nonce(),
                                                     other.sign(challenge.transcriptBytes()));
  EXPECT_EQ(spaceOutcome(redeemCameraAuthenticationChallenge(*api, forged)), "api:authentication_failed:401");
}

// The probe runs the same operations in a child process, one line each, keeping its keychain in a
// state file; a lost answer to the viewer's request is retried with the stored attempt.
TEST(SpaceCameraProbeTest, ProbeOperationsRunTheMainRoad) {
  testing::ThreadedControlPlaneService threaded;
  QTemporaryDir dir;
  QString origin;
  threaded.onThread([&] {
    origin = threaded.service().origin();
    testing::writeAuthorityCertificate(threaded.service().tlsMaterial(), dir.filePath("ca.pem"));
  });
  const Json common{{"origin", origin.toStdString()},
                    {"caFile", dir.filePath("ca.pem").toStdString()},
                    {"stateFile", dir.filePath("state.json").toStdString()}};
  testing::ProbeSession probe;
  const auto ask = [&](const char *op, const Json &fields) {
    Json request = common;
    request["op"] = op;
    for (const auto &[key, value] : fields.items()) request[key] = value;
    return probe.ask(writeCanonicalJson(request));
  };
  const Json owner =
      ask("controlplane.bootstrapOwner", Json{{"displayName", "Ada"}, {"spaceName", "Home"}, {"timeZone", "UTC"}});
  ASSERT_EQ(owner["ok"], true) << owner.dump();
  const Json directory = ask("controlplane.loadSpaceDirectory", Json::object());
  EXPECT_EQ(directory["selectedSpaceId"], owner["spaceId"]) << directory.dump();
  EXPECT_EQ(directory["didFallBackFromUnavailableSelection"], false);
  const Json spaces = ask("controlplane.accessibleSpaces", Json::object());
  ASSERT_EQ(spaces["ok"], true) << spaces.dump();
  EXPECT_EQ(spaces["spaces"][0]["role"], "owner");
  const Json camera =
      ask("controlplane.enrollCamera", Json{{"spaceId", owner["spaceId"]},
                                            {"name", "Porch"},
                                            {"idempotencyKey", canonicalBase64Url(QByteArray(32, 'p')).toStdString()}});
  ASSERT_EQ(camera["ok"], true) << camera.dump();
  const Json scope{{"accountId", owner["accountId"]},
                   {"spaceId", owner["spaceId"]},
                   {"cameraId", camera["cameraId"]},
                   {"cameraRevision", camera["revision"]},
                   {"deviceKeyId", camera["deviceKeyId"]}};
  Json presence = scope;
  presence["status"] = "ready";
  presence["health"] = Json{{"batteryPercentage", 70}, {"powerState", "battery"}, {"networkTransport", "wifi"}};
  EXPECT_EQ(ask("controlplane.publishCameraPresence", presence)["readiness"], "ready");
  const Json snapshot = ask("controlplane.authorizedCameraSnapshot", Json{{"spaceId", owner["spaceId"]}});
  ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
  EXPECT_EQ(snapshot["cameras"][0]["readiness"], "ready");
  EXPECT_EQ(snapshot["cameras"][0]["health"]["batteryPercentage"], 70);

  const Json intent{{"spaceId", owner["spaceId"]},
                    {"cameraId", camera["cameraId"]},
                    {"requestedPriority", "primary"},
                    {"sessionMode", "focused"},
                    {"allowPriorityPreemption", false}};
  threaded.onThread([&] {
    threaded.service().injectFault(QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/live-sessions")
                                       .arg(QString::fromStdString(owner["spaceId"].get<std::string>()),
                                            QString::fromStdString(camera["cameraId"].get<std::string>())),
                                   ControlPlaneFault::of(Kind::dropAfterCommit));
  });
  EXPECT_EQ(ask("controlplane.createViewerLiveSession", intent), (Json{{"ok", false}, {"code", "network_error"}}));
  EXPECT_EQ(ask("controlplane.hasViewerLiveSessionRecovery", intent)["pending"], true);
  const Json viewer = ask("controlplane.createViewerLiveSession", intent);
  ASSERT_EQ(viewer["ok"], true) << viewer.dump();
  EXPECT_EQ(viewer["isRecovery"], true);

  ASSERT_EQ(ask("controlplane.authenticateCamera", scope)["ok"], true);
  const Json claimed = ask(
      "controlplane.retrieveCameraLiveSessionCredential",
      Json{{"cameraId", camera["cameraId"]}, {"deviceKeyId", camera["deviceKeyId"]}, {"spaceId", owner["spaceId"]}});
  ASSERT_EQ(claimed["ok"], true) << claimed.dump();
  EXPECT_EQ(claimed["sessionId"], viewer["sessionId"]);
  EXPECT_EQ(claimed["mediaPolicy"], viewer["mediaPolicy"]);
  EXPECT_EQ(ask("controlplane.completeViewerLiveSessionHandoff", Json{{"sessionId", viewer["sessionId"]}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(ask("controlplane.hasViewerLiveSessionRecovery", intent)["pending"], false);
  EXPECT_EQ(ask("controlplane.cancelCameraConnection", Json{{"cameraId", camera["cameraId"]}})["claimedSessionRevoked"],
            true);
  EXPECT_EQ(ask("controlplane.endViewerLiveSession", Json{{"sessionId", viewer["sessionId"]}}), (Json{{"ok", true}}));
  int sessions = 0;
  threaded.onThread([&] { sessions = threaded.service().spaces().liveSessionTotal(); });
  EXPECT_EQ(sessions, 1);
}

TEST(SpaceCameraProbeTest, ProbeEnrollsThisInstallationAndClaimsThroughTheDurableService) {
  testing::ThreadedControlPlaneService threaded;
  QTemporaryDir dir;
  QString origin;
  threaded.onThread([&] {
    origin = threaded.service().origin();
    testing::writeAuthorityCertificate(threaded.service().tlsMaterial(), dir.filePath("ca.pem"));
  });
  const Json common{{"origin", origin.toStdString()},
                    {"caFile", dir.filePath("ca.pem").toStdString()},
                    {"stateFile", dir.filePath("state.json").toStdString()}};
  testing::ProbeSession probe;
  const auto ask = [&](const char *op, const Json &fields) {
    Json request = common;
    request["op"] = op;
    for (const auto &[key, value] : fields.items()) request[key] = value;
    return probe.ask(writeCanonicalJson(request));
  };
  const Json owner =
      ask("controlplane.bootstrapOwner", Json{{"displayName", "Ada"}, {"spaceName", "Home"}, {"timeZone", "UTC"}});
  ASSERT_EQ(owner["ok"], true) << owner.dump();
  EXPECT_EQ(ask("controlplane.claimNextCameraLiveSession", Json::object()),
            (Json{{"ok", false}, {"code", "state_error"}}));
  const Json enrolled = ask("controlplane.enrollThisInstallationOrResume", Json{{"name", "Door"}});
  ASSERT_EQ(enrolled["ok"], true) << enrolled.dump();
  EXPECT_EQ(ask("controlplane.enrollThisInstallationOrResume", Json{{"name", "Door"}}), enrolled);
  Json presence = enrolled;
  presence.erase("ok");
  presence["status"] = "ready";
  EXPECT_EQ(ask("controlplane.publishCameraPresence", presence)["readiness"], "ready");
  const Json viewer = ask("controlplane.createViewerLiveSession", Json{{"spaceId", enrolled["spaceId"]},
                                                                       {"cameraId", enrolled["cameraId"]},
                                                                       {"requestedPriority", "primary"},
                                                                       {"sessionMode", "focused"},
                                                                       {"allowPriorityPreemption", false}});
  ASSERT_EQ(viewer["ok"], true) << viewer.dump();
  const Json claimed = ask("controlplane.claimNextCameraLiveSession", Json::object());
  ASSERT_EQ(claimed["ok"], true) << claimed.dump();
  EXPECT_EQ(claimed["sessionId"], viewer["sessionId"]);
  EXPECT_EQ(claimed["mediaPolicy"], viewer["mediaPolicy"]);
  // The connection session stayed stored: the repeated claim answers the same session.
  EXPECT_EQ(ask("controlplane.claimNextCameraLiveSession", Json::object())["sessionId"], viewer["sessionId"]);
}

}  // namespace
}  // namespace qf
