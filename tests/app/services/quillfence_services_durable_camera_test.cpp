// The root's camera-side durable live factories: a durable camera peer stays within the server's media
// policy for its viewer, a disposed root makes nothing, and a root disposed while its Space camera
// says it is unavailable settles with none of its network threads left. Its Space camera keeps a saved
// recovery that a retried claim did not settle for its person's cancellation, also where the server
// counts a claim consumed once answered, and waits as long as a rate limit's retry-after asks.
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_durable_camera.h"
#include "app/services/quillfence_services_records.h"
#include "network/controlplane/bootstrap_wire.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "security/account/account_enrollment.h"
#include "security/camera/camera_connection_session.h"
#include "media/station/durable_camera_runtime_doubles.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/control_plane_client_stack.h"
#include "support/pipeline_threads.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ClaimSpec;
using testing::LiveRoot;

class QuillfenceServicesDurableCameraTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.listen()); }

  // An owner whose account lives in `root`, with a Space of its own; its enrollment.
  AccountEnrollment bootstrapOwner(LiveRoot &root) {
    const AccountDeviceIdentity identity =
        waitForTask(root->records().accountDeviceIdentityRepository().loadOrCreate());
    const ControlPlaneOwnerBootstrapRequest request(
        QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC"),
        controlPlanePublicKeyInputFromIdentity(identity, QStringLiteral("Quillfence device")));
    ControlPlaneAccountService &accounts = root->accounts().controlPlaneAccountService();
    const AccountEnrollment enrollment = waitForTask(accounts.bootstrapOwnerOrResume(request));
    waitForTask(accounts.authenticateEnrollment());
    return enrollment;
  }

  // This installation of `root` enrolled as a camera of the owner's Space; the camera's id.
  QString enrollCamera(LiveRoot &root, const AccountEnrollment &owner) {
    const CameraDeviceIdentity identity = waitForTask(root->records().cameraDeviceIdentityRepository().loadOrCreate());
    const auto [cameraId, keyId] =
        service_.spaces().addCamera(owner.spaceId(), owner.accountId(), QStringLiteral("Porch"),
                                    identity.publicKeySpki(), identity.fingerprintSha256());
    waitForTask(root->records().cameraEnrollmentVault().save(CameraEnrollment(
        owner.accountId(), owner.spaceId(), cameraId, 1, keyId, identity.fingerprintSha256(), QByteArray(32, 'i'))));
    return cameraId;
  }

  testing::ControlPlaneTestService service_;
};

// Timers the test fires itself, for a root's Space camera.
testing::LiveRootAdjustment manualCameraTimers(testing::ManualDurableTimers &timers) {
  return [&timers](QuillfenceServicesOptions &options) {
    DurableCameraLiveTimerFactory factory = timers.factory();
    options.durableCameraTimers = [factory](std::chrono::milliseconds duration, std::function<void()> callback) {
      return factory(duration, std::move(callback));
    };
  };
}

// A stream provider that gives the camera's peers no picture: each launch fails before its hand-off.
DurableCameraStationProviders noPictureProviders() {
  return DurableCameraStationProviders{[]() -> QCoro::Task<MediaStreamPtr> { co_return MediaStreamPtr{}; }, {}, {}};
}

TEST_F(QuillfenceServicesDurableCameraTest, ACameraPeerStaysWithinTheServersMediaPolicy) {
  LiveRoot root(service_);
  QuillfenceDurableCameraLive &live = root->durableCameraLive();
  const auto request = [](LiveViewerPriority priority, std::optional<LiveVideoProfile> profile,
                          std::optional<LiveVideoPriority> videoPriority) {
    DurableCameraLivePeerRequest made{
        testing::testHandoff(ClaimSpec{testing::testIdentifier(81), priority}), profile, {}, {}, {}, videoPriority};
    return made;
  };
  EXPECT_EQ(
      testing::messageOf<LivePeerStateError>([&] {
        live.createDurableCameraLivePeer(request(LiveViewerPriority::standard, LiveVideoProfile::full, std::nullopt));
      }),
      "The camera video profile exceeds server policy.");
  EXPECT_EQ(testing::messageOf<LivePeerStateError>([&] {
              live.createDurableCameraLivePeer(
                  request(LiveViewerPriority::background, std::nullopt, LiveVideoPriority::primary));
            }),
            "The camera video priority mismatches server policy.");

  auto runtime = live.createDurableCameraLiveRuntime(
      DurableCameraStationProviders{[]() -> QCoro::Task<MediaStreamPtr> { co_return MediaStreamPtr{}; }, {}, {}});
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->state().phase, DurableCameraLivePhase::inactive);
  waitForTask(runtime->close());

  root->dispose();
  EXPECT_EQ(testing::messageOf<QuillfenceServicesStateError>([&] {
              live.createDurableCameraLivePeer(request(LiveViewerPriority::primary, std::nullopt, std::nullopt));
            }),
            "Quillfence services are disposed.");
}

// Camera Mode waits for Space viewers on an enrolled camera and is then closed, which sends the
// camera's unavailability; the service holds its answer. The root is disposed meanwhile, as the
// application's end disposes it. Once the root has settled, the publication has ended or its client
// was closed: no network thread of the root is left to run on while the process ends.
TEST_F(QuillfenceServicesDurableCameraTest, ADisposedRootSettlesOnlyOnceItsCamerasLastPublicationEnded) {
  testing::ControlPlaneClientStack owner(std::make_unique<InMemoryKeychain>(), service_.origin(),
                                         service_.trustedAuthorities());
  const auto ownerEnrollment =
      waitForTask(owner.service.bootstrapOwnerOrResume(waitForTask(owner.ownerRequest("Ada", "Home", "UTC"))));
  const struct {
    const char *name;
    std::chrono::milliseconds settleBound;
    bool answeredWhileSettling;
  } cases[] = {
      {"an answer held past the settle bound", std::chrono::milliseconds(100), false},
      {"an answer given while the root settles", kBoundedJsonExchangeBudget, true},
  };
  for (const auto &c : cases) {
    QTemporaryDir directory;
    QuillfenceServicesOptions options = testing::liveRootOptions(service_, directory.path());
    options.httpSettleBound = c.settleBound;
    auto root =
        std::make_unique<QuillfenceServices>(QuillfenceConfiguration(service_.baseUri(), false, QUrl(service_.origin()),
                                                                     QStringLiteral("quillfence-control-plane"),
                                                                     QStringLiteral("quillfence-live-signaling"), {}),
                                             std::make_unique<InMemoryKeychain>(),
                                             std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                 kAppLockPolicyLatchPath, [path = directory.path()] { return path; })),
                                             std::move(options));
    const CameraDeviceIdentity identity = waitForTask(root->records().cameraDeviceIdentityRepository().loadOrCreate());
    const auto [cameraId, keyId] =
        service_.spaces().addCamera(ownerEnrollment.spaceId(), ownerEnrollment.accountId(), QStringLiteral("Porch"),
                                    identity.publicKeySpki(), identity.fingerprintSha256());
    waitForTask(root->records().cameraEnrollmentVault().save(
        CameraEnrollment(ownerEnrollment.accountId(), ownerEnrollment.spaceId(), cameraId, 1, keyId,
                         identity.fingerprintSha256(), QByteArray(32, 'i'))));
    const QString presencePath =
        QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/presence").arg(ownerEnrollment.spaceId(), cameraId);
    const auto unavailabilities = [&] {
      int count = 0;
      for (const auto &request : service_.requests()) {
        if (request.path == presencePath && request.body.value("status", "") == "unavailable") ++count;
      }
      return count;
    };
    const int threadsBefore = testing::networkAccessThreads();

    auto runtime = root->durableCameraLive().createDurableCameraLiveRuntime(
        DurableCameraStationProviders{[]() -> QCoro::Task<MediaStreamPtr> { co_return MediaStreamPtr{}; }, {}, {}});
    runtime->setCameraModeEligible(true);
    ASSERT_TRUE(testing::processUntil([&] { return runtime->state().phase == DurableCameraLivePhase::ready; }))
        << c.name;
    waitForTask(runtime->startWaiting());
    ASSERT_TRUE(testing::processUntil([&] {
      return runtime->state().presencePhase == DurableCameraPresencePhase::ready;
    })) << c.name;

    service_.injectFault(presencePath, testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::holdAnswer));
    waitForTask(runtime->close());
    runtime.reset();
    // The step is held open at the service: the unavailability is in flight as the root is disposed.
    ASSERT_TRUE(testing::processUntil([&] { return service_.heldAnswerCount() == 1; })) << c.name;
    root->dispose();
    auto settling = root->settled();
    if (c.answeredWhileSettling) service_.releaseHeldAnswers();
    waitForTask(std::move(settling));

    EXPECT_EQ(unavailabilities(), 1) << c.name;
    EXPECT_EQ(root->clients().openHttpClientCount(), 0) << c.name;
    // Counted without an event taken: nothing after the settling ends them.
    EXPECT_TRUE(testing::networkAccessThreadsBecome(threadsBefore)) << c.name;
    service_.dropHeldAnswers();
    root.reset();
  }
}

// Camera Mode closes its runtime while a heartbeat is in flight (the service holds its answer), and the
// root is disposed at once: the runtime's last unavailability waits on the camera's lane behind the
// heartbeat. The root settles (the heartbeat's exchange closed at the settle bound) without that
// publication, which is refused, and nothing of the root runs once it has gone: no request reaches the
// server afterwards, and no freed record is read (the sanitizer says so).
TEST_F(QuillfenceServicesDurableCameraTest, APublicationQueuedAsTheRootIsDisposedDoesNotOutliveIt) {
  LiveRoot owner(service_);
  const AccountEnrollment enrollment = bootstrapOwner(owner);
  testing::ManualDurableTimers timers;
  auto cameraRoot =
      std::make_unique<LiveRoot>(service_, std::pair<int, int>{320, 240}, [&](QuillfenceServicesOptions &options) {
        manualCameraTimers(timers)(options);
        options.httpSettleBound = std::chrono::milliseconds(100);
      });
  const QString cameraId = enrollCamera(*cameraRoot, enrollment);
  auto runtime = (*cameraRoot)->durableCameraLive().createDurableCameraLiveRuntime(noPictureProviders());
  runtime->setCameraModeEligible(true);
  ASSERT_TRUE(testing::processUntil([&] { return runtime->state().phase == DurableCameraLivePhase::ready; }));
  waitForTask(runtime->startWaiting());
  ASSERT_TRUE(
      testing::processUntil([&] { return runtime->state().presencePhase == DurableCameraPresencePhase::ready; }));
  const QString presencePath =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/presence").arg(enrollment.spaceId(), cameraId);
  service_.injectFault(presencePath, testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::holdAnswer));
  timers.fireAll();
  ASSERT_TRUE(testing::processUntil([&] { return service_.heldAnswerCount() == 1; }));

  waitForTask(runtime->close());
  runtime.reset();
  cameraRoot.reset();  // disposed and settled
  const int published = service_.requestCount(presencePath);
  testing::processUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(service_.requestCount(presencePath), published) << "nothing of the root ran after it had gone";
  service_.dropHeldAnswers();
}

// A viewer's session claimed at the server while its camera stopped waiting: the claim's late answer
// halts new claims with the saved recovery, the session claimed and never handed over. "Retry safely"
// claims again over the saved connection, and a server that counts the first claim as consumed answers
// as if no viewer waited, the claimed session still held (a viewer place, and talk). The recovery
// stays for its person; its cancellation at the server revokes that session, and only then does the
// camera go back to ready.
TEST_F(QuillfenceServicesDurableCameraTest, ARetriedRecoveryAnsweredWithNoViewerKeepsItsCancellation) {
  LiveRoot owner(service_);
  const AccountEnrollment enrollment = bootstrapOwner(owner);
  testing::ManualDurableTimers timers;
  LiveRoot cameraRoot(service_, {320, 240}, manualCameraTimers(timers));
  const QString cameraId = enrollCamera(cameraRoot, enrollment);
  service_.spaces().setClaimsConsumedOnceAnswered(true);
  auto runtime = cameraRoot->durableCameraLive().createDurableCameraLiveRuntime(noPictureProviders());
  runtime->setCameraModeEligible(true);
  ASSERT_TRUE(testing::processUntil([&] { return runtime->state().phase == DurableCameraLivePhase::ready; }));
  waitForTask(runtime->startWaiting());
  ASSERT_TRUE(testing::processUntil([&] {
    return runtime->state().presencePhase == DurableCameraPresencePhase::ready &&
           runtime->state().phase == DurableCameraLivePhase::waitingForViewer;
  })) << runtime->state().printed();

  // The owner opens the camera; the camera's next claim takes the session at the server, and its answer
  // is held there while the camera's person stops waiting.
  ViewerLiveSessionIntent intent;
  intent.spaceId = enrollment.spaceId();
  intent.cameraId = cameraId;
  waitForTask(owner->accounts().controlPlaneDurableCameraService().createViewerLiveSession(intent));
  const QString claimPath = QStringLiteral("/v1/control-plane/live/cameras/%1/session-credential").arg(cameraId);
  service_.injectFault(claimPath, testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::holdAnswer));
  timers.fireAll();
  ASSERT_TRUE(testing::processUntil([&] { return service_.heldAnswerCount() == 1; }));
  runtime->stopWaiting();
  service_.releaseHeldAnswers();
  ASSERT_TRUE(testing::processUntil([&] { return runtime->state().phase == DurableCameraLivePhase::recoveryRequired; }))
      << runtime->state().printed();
  EXPECT_EQ(runtime->state().message, QString::fromUtf8(durable_camera_text::kUnauthenticated));
  EXPECT_EQ(service_.spaces().liveSessionCount(cameraId, QStringLiteral("claimed")), 1);

  // Retry safely: the server answers that no viewer waits.
  const int claims = service_.requestCount(claimPath);
  waitForTask(runtime->retry());
  timers.fireAll();
  ASSERT_TRUE(testing::processUntil([&] {
    return service_.requestCount(claimPath) == claims + 1 &&
           runtime->state().phase == DurableCameraLivePhase::recoveryRequired;
  })) << runtime->state().printed();
  EXPECT_EQ(runtime->state().message, QString::fromUtf8(durable_camera_text::kWaitingFailed));
  EXPECT_TRUE(runtime->state().recoveryRetained);
  EXPECT_EQ(service_.spaces().liveSessionCount(cameraId, QStringLiteral("claimed")), 1)
      << "the session claimed before is still held at the server";
  EXPECT_TRUE(waitForTask(cameraRoot->records().cameraConnectionSessionVault().load()).has_value());
  timers.fireAll();
  testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(service_.requestCount(claimPath), claims + 1) << "nothing more is claimed while the recovery waits";

  // Its person cancels the saved recovery: the server revokes the claimed session.
  waitForTask(runtime->abandonRecovery());
  EXPECT_EQ(runtime->state().phase, DurableCameraLivePhase::ready) << runtime->state().printed();
  EXPECT_FALSE(runtime->state().recoveryRetained);
  EXPECT_EQ(service_.spaces().liveSessionCount(cameraId, QStringLiteral("claimed")), 0);
  EXPECT_EQ(service_.spaces().liveSessionCount(cameraId, QStringLiteral("revoked")), 1);
  EXPECT_FALSE(waitForTask(cameraRoot->records().cameraConnectionSessionVault().load()).has_value());
  waitForTask(runtime->close());
}

// A rate limit on the camera's claim and on its heartbeat, with the retry-after the server sends: the
// next of each waits that long (longer than a check), the same saved claim, and the checks go on every
// 25 s once answered.
TEST_F(QuillfenceServicesDurableCameraTest, ARateLimitedCameraWaitsForTheServersRetryAfter) {
  LiveRoot owner(service_);
  const AccountEnrollment enrollment = bootstrapOwner(owner);
  testing::ManualDurableTimers timers;
  LiveRoot cameraRoot(service_, {320, 240}, manualCameraTimers(timers));
  const QString cameraId = enrollCamera(cameraRoot, enrollment);
  const QString claimPath = QStringLiteral("/v1/control-plane/live/cameras/%1/session-credential").arg(cameraId);
  const QString presencePath =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/presence").arg(enrollment.spaceId(), cameraId);
  testing::ControlPlaneFault limited = testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::rateLimit);
  limited.retryAfter = "40";
  service_.injectFault(claimPath, limited);
  service_.injectFault(presencePath, limited);
  auto runtime = cameraRoot->durableCameraLive().createDurableCameraLiveRuntime(noPictureProviders());
  runtime->setCameraModeEligible(true);
  ASSERT_TRUE(testing::processUntil([&] { return runtime->state().phase == DurableCameraLivePhase::ready; }));
  waitForTask(runtime->startWaiting());
  const auto timed = [&] {
    std::vector<std::chrono::milliseconds> durations;
    for (const auto &timer : timers.live()) durations.push_back(timer->duration);
    std::sort(durations.begin(), durations.end());
    return durations;
  };
  // Both answered 429 with "retry-after: 40": the next claim and heartbeat 40 s on (less the few
  // milliseconds the answers took).
  ASSERT_TRUE(testing::processUntil([&] {
    return service_.requestCount(claimPath) == 1 && service_.requestCount(presencePath) == 1 && timed().size() == 2;
  })) << runtime->state().printed();
  EXPECT_EQ(runtime->state().message, QStringLiteral("Too many control-plane requests. Try again later."));
  for (const std::chrono::milliseconds waited : timed()) {
    EXPECT_GT(waited, std::chrono::seconds(35));
    EXPECT_LE(waited, std::chrono::seconds(40));
  }
  timers.fireAll();
  ASSERT_TRUE(testing::processUntil([&] {
    return service_.requestCount(claimPath) == 2 && service_.requestCount(presencePath) == 2 && timed().size() == 2;
  })) << runtime->state().printed();
  EXPECT_EQ(runtime->state().phase, DurableCameraLivePhase::waitingForViewer);
  EXPECT_EQ(runtime->state().message, std::nullopt);
  for (const std::chrono::milliseconds waited : timed()) EXPECT_LE(waited, DurableCameraLiveRuntime::kClaimInterval);
  waitForTask(runtime->close());
}

}  // namespace
}  // namespace qf
