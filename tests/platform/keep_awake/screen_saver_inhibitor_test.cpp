/*
 * Drives an inhibitor over a private bus and judges it by the calls the fake ScreenSaver counted
 * and the cookies it still holds. A test calls serve() to put the service on the bus; leaving that
 * out gives the case of an absent service.
 */
#include "platform/keep_awake/screen_saver_inhibitor.h"

#include "platform/keep_awake/fake_desktop_services.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

class ScreenSaverInhibitorTest : public ::testing::Test {
 protected:
  // Declared before screenSaver, so the fake is destroyed first, while its bus still exists.
  testing::PrivateDesktopBus bus;
  testing::FakeScreenSaver screenSaver;

  void SetUp() override {
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  }
  void serve() {
    QDBusConnection service = bus.connect(QStringLiteral("screensaver"));
    ASSERT_TRUE(screenSaver.registerOn(service));
  }
};

TEST_F(ScreenSaverInhibitorTest, HoldsOneInhibitionAndReleasesItOnEveryPath) {
  serve();
  {
    ScreenSaverInhibitor inhibitor(bus.connect(QStringLiteral("client")));
    waitForTask(inhibitor.keepAwake());
    // A second request while one is held must not reach the service, so the count below stays at
    // 1.
    waitForTask(inhibitor.keepAwake());
    EXPECT_EQ(screenSaver.inhibitCalls, 1);
    EXPECT_EQ(screenSaver.inhibitions.size(), 1u);
    waitForTask(inhibitor.release());
    EXPECT_TRUE(screenSaver.inhibitions.empty());
    waitForTask(inhibitor.release());  // nothing held: no call
    EXPECT_EQ(screenSaver.unInhibitCalls, 1);

    // A refused release keeps it held (the caller retries).
    waitForTask(inhibitor.keepAwake());
    screenSaver.refuseRelease = true;
    EXPECT_THROW(waitForTask(inhibitor.release()), KeepAwakeError);
    EXPECT_TRUE(inhibitor.isHeld());
    // Refusal has to be lifted before the inhibitor goes out of scope, or the release on
    // destruction would be refused too and the wait below would time out.
    screenSaver.refuseRelease = false;
  }
  // Destroyed while held: the inhibition is given back.
  ASSERT_TRUE(processUntil([&] { return screenSaver.inhibitions.empty(); }));
}

TEST_F(ScreenSaverInhibitorTest, AnAbsentServiceFailsTheRequest) {
  QDBusConnection lonely = bus.connect(QStringLiteral("lonely"));
  // Shows that the bus itself is reachable, so the failure below comes from the absent service.
  ASSERT_TRUE(lonely.isConnected()) << lonely.lastError().message().toStdString();
  ScreenSaverInhibitor inhibitor(lonely);
  EXPECT_THROW(waitForTask(inhibitor.keepAwake()), KeepAwakeError);
  EXPECT_FALSE(inhibitor.isHeld());
}

}  // namespace
}  // namespace qf
