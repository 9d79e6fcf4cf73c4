// The root's camera-side durable live factories: a durable camera peer stays within the server's media
// policy for its viewer, and a disposed root makes nothing.
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_durable_camera.h"
#include "media/station/durable_camera_runtime_doubles.h"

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

}  // namespace
}  // namespace qf
