// The root's camera-side durable live factories: a durable camera peer stays within the server's media
// policy for its viewer, a disposed root makes nothing, and a root disposed while its Space camera
// says it is unavailable settles with none of its network threads left.
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_durable_camera.h"
#include "app/services/quillfence_services_records.h"
#include "media/station/durable_camera_runtime_doubles.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/control_plane_client_stack.h"
#include "support/pipeline_threads.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ClaimSpec;
using testing::LiveRoot;

class QuillfenceServicesDurableCameraTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.listen()); }
  testing::ControlPlaneTestService service_;
};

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
    // A network thread of an earlier test may still be ending: only those there now may remain.
    const std::set<QString> threadsBefore = testing::networkAccessThreadIds();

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
    EXPECT_TRUE(testing::networkAccessThreadsBecomeAmong(threadsBefore)) << c.name;
    service_.dropHeldAnswers();
    root.reset();
  }
}

}  // namespace
}  // namespace qf
