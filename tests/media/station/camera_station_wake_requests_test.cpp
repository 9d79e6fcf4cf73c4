// The station's keep-awake requests over the real desktop wake lock, talking to a screen saver
// service on a private D-Bus.
#include "media/station/camera_station_wake_requests.h"

#include "core/async/wait_for_task.h"
#include "platform/keep_awake/fake_desktop_services.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Members are destroyed in reverse order, so `requests` goes first, while the bus and the screen
// saver it talks to still exist.
struct WakeFixture {
  testing::PrivateDesktopBus bus;
  testing::FakeScreenSaver screenSaver;
  std::unique_ptr<CameraStationWakeRequests> requests;

  // Service and client get separate connections to the same private bus. On false, `requests` is
  // still null, so a test must skip before using it.
  bool connect() {
    if (!bus.isRunning()) return false;
    QDBusConnection service = bus.connect(QStringLiteral("screensaver"));
    if (!screenSaver.registerOn(service)) return false;
    requests = std::make_unique<CameraStationWakeRequests>(std::make_shared<PlatformCameraDisplayWakeLock>(
        std::make_unique<ScreenSaverInhibitor>(bus.connect(QStringLiteral("client")))));
    return true;
  }
};

TEST(CameraStationWakeRequests, OnlyTheNewestOfQueuedRequestsActs) {
  WakeFixture fixture;
  if (!fixture.connect()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  // All three are queued before the drain. Acting on each in turn would take two inhibits and one
  // release; only the last one acts, giving 1 and 0.
  fixture.requests->request(true);
  fixture.requests->request(false);
  fixture.requests->request(true);
  waitForTask(fixture.requests->drain());
  EXPECT_EQ(fixture.screenSaver.inhibitCalls, 1);
  EXPECT_EQ(fixture.screenSaver.unInhibitCalls, 0);
  EXPECT_EQ(fixture.screenSaver.inhibitions.size(), 1U);
  EXPECT_FALSE(fixture.requests->warning());

  fixture.requests->request(false);
  waitForTask(fixture.requests->drain());
  EXPECT_TRUE(fixture.screenSaver.inhibitions.empty());
}

TEST(CameraStationWakeRequests, ARefusedReleaseWarnsAndIsRetriedOnceUntilALaterReleaseSucceeds) {
  WakeFixture fixture;
  if (!fixture.connect()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  // The inhibition must be held before releases are refused, or there would be nothing to release.
  fixture.requests->request(true);
  waitForTask(fixture.requests->drain());
  fixture.screenSaver.refuseRelease = true;
  fixture.requests->request(false);
  waitForTask(fixture.requests->drain());
  EXPECT_TRUE(fixture.requests->warning());
  // The refused release is call 1. The retry, call 2, comes without a new request, so events are
  // processed until it arrives.
  ASSERT_TRUE(testing::processUntil([&]() { return fixture.screenSaver.unInhibitCalls == 2; }));
  waitForTask(fixture.requests->drain());
  // The retry itself is not retried.
  EXPECT_EQ(fixture.screenSaver.unInhibitCalls, 2);
  EXPECT_EQ(fixture.screenSaver.inhibitions.size(), 1U);

  // With the single retry spent, only a new request releases the inhibition and clears the
  // warning.
  fixture.screenSaver.refuseRelease = false;
  fixture.requests->request(false);
  waitForTask(fixture.requests->drain());
  EXPECT_FALSE(fixture.requests->warning());
  EXPECT_TRUE(fixture.screenSaver.inhibitions.empty());
}

}  // namespace
}  // namespace qf
