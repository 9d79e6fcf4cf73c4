/*
 * Checks that the display wake lock asks for one inhibition and gives it back, and that the
 * Android background service reports itself unsupported on the desktop. The lock works through a
 * ScreenSaverInhibitor on a private bus, where a fake screen saver on a second connection counts
 * the requests that arrive.
 */
#include "media/wake/camera_background_service.h"
#include "media/wake/camera_display_wake_lock.h"

#include "platform/keep_awake/fake_desktop_services.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(CameraDisplayWakeLockTest, EnablesOnceAndDisablesOnlyWhatItEnabled) {
  testing::PrivateDesktopBus bus;
  if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  testing::FakeScreenSaver screenSaver;
  QDBusConnection service = bus.connect(QStringLiteral("screensaver"));
  ASSERT_TRUE(screenSaver.registerOn(service));
  PlatformCameraDisplayWakeLock lock(std::make_unique<ScreenSaverInhibitor>(bus.connect(QStringLiteral("client"))));
  waitForTask(lock.disable());
  EXPECT_EQ(screenSaver.unInhibitCalls, 0);
  waitForTask(lock.enable());
  waitForTask(lock.enable());
  EXPECT_EQ(screenSaver.inhibitCalls, 1);
  EXPECT_TRUE(lock.isEnabled());
  // The screen saver still holds the inhibition after a refused release, so the lock must stay
  // enabled; otherwise the later disable() would have nothing to release.
  screenSaver.refuseRelease = true;
  EXPECT_THROW(waitForTask(lock.disable()), KeepAwakeError);
  EXPECT_TRUE(lock.isEnabled());
  screenSaver.refuseRelease = false;
  waitForTask(lock.disable());
  EXPECT_FALSE(lock.isEnabled());
  EXPECT_TRUE(screenSaver.inhibitions.empty());
}

TEST(CameraBackgroundServiceTest, IsUnsupportedOnTheDesktop) {
  AndroidCameraBackgroundServiceController controller;
  EXPECT_FALSE(waitForTask(controller.start(true)));
  // Stopping succeeds although starting did not, since nothing is running.
  EXPECT_TRUE(waitForTask(controller.stop()));
  EXPECT_FALSE(waitForTask(controller.refreshStatus()));
  EXPECT_FALSE(waitForTask(controller.updateMicrophoneEnabled(false)));
  EXPECT_EQ(controller.state().phase, AndroidCameraBackgroundServicePhase::unsupported);
  waitForTask(controller.close());
}

}  // namespace
}  // namespace qf
