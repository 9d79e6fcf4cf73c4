// The application's monitor wall page over a composition root: the wall's sessions are the root's
// durable viewer sessions in monitor mode (background, no pre-emption, camera audio off in the driver,
// every feature off), cameras that cannot make a wall leave no page, a wall shown where App Lock
// cannot vouch for the content never starts, and a page that goes ends its wall in a tracked teardown
// the root waits for.
#include "app/application/monitor_wall_page.h"

#include "app/live_root_fixture.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"
#include "presentation/monitor_wall/multi_camera_monitor_screen.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

AccountSpaceCameraView readyCamera(const QString &name) {
  AccountSpaceCameraView camera;
  camera.id = canonicalBase64Url(secureRandomBytes(16));
  camera.name = name;
  camera.readiness = AccountSpaceCameraReadiness::ready;
  camera.readyLeaseDuration = std::chrono::minutes(5);
  camera.readyLeaseObservedAt = quillfenceMonotonicNow();
  camera.permissions = {QStringLiteral("live_view")};
  return camera;
}

MonitorWallHandOver handOverFor(std::vector<AccountSpaceCameraView> cameras, const QString &spaceId) {
  MonitorWallHandOver handOver;
  handOver.cameras = std::move(cameras);
  handOver.spaceId = spaceId;
  handOver.sessionRequest = [spaceId](const QString &cameraId) {
    DurableViewerSessionRequest request;
    request.cameraId = cameraId;
    request.spaceId = spaceId;
    request.intent = {LiveViewerPriority::background, ViewerLiveSessionMode::monitor, false};
    request.monitor = true;
    request.featuresEnabled = false;
    return request;
  };
  return handOver;
}

TEST(MonitorWallPageTest, TheWallRunsTheRootsMonitorSessionsAndItsTeardownIsAwaited) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  testing::LiveRoot root(service);
  QuillfenceLiveViewPorts ports([&] { return root.services.get(); });
  const QString spaceId = canonicalBase64Url(secureRandomBytes(16));

  // One camera is no wall: nothing is built.
  EXPECT_EQ(testing::messageOf<MonitorWallArgumentError>(
                [&] { ports.createMonitorWallPage(handOverFor({readyCamera(QStringLiteral("Porch"))}, spaceId)); }),
            "Monitor wall requires two to four cameras.");

  QWidget *made = ports.createMonitorWallPage(
      handOverFor({readyCamera(QStringLiteral("Porch")), readyCamera(QStringLiteral("Gate"))}, spaceId));
  auto *page = dynamic_cast<MonitorWallPage *>(made);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->screen(), nullptr);
  MultiCameraMonitorController *wall = page->controller();
  ASSERT_EQ(wall->entries().size(), 2u);
  for (const MultiCameraMonitorEntry *entry : wall->entries()) {
    const DurableViewerSessionOptions &options = entry->session()->options();
    EXPECT_EQ(options.mode, ViewerLiveSessionMode::monitor);
    EXPECT_EQ(options.priority, LiveViewerPriority::background);
    EXPECT_FALSE(options.allowPriorityPreemption);
    EXPECT_TRUE(options.initialRemoteAudioMuted);
    EXPECT_EQ(options.featurePolicy, LivePeerViewerFeaturePolicy::allOff());
    EXPECT_FALSE(static_cast<bool>(options.captureFactory));
  }
  // Outside every App Lock gate protected content fails closed: the wall ends before any session.
  ASSERT_TRUE(testing::processUntil([&] { return wall->closed(); }));
  EXPECT_FALSE(wall->started());
  EXPECT_TRUE(page->screen()->endedByLifecycle());

  // The page goes; its teardown ends the wall and the root waits for it.
  QPointer<MultiCameraMonitorController> watched = wall;
  delete made;
  waitForTask(ports.settled());
  EXPECT_TRUE(watched.isNull());
}

}  // namespace
}  // namespace qf
