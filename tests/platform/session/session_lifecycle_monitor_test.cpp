// The session monitor over a logind stand-in on a private bus: sleep and the session's lock are read
// and announced once per change; without a bus nothing is watched or reported.
#include "platform/session/session_lifecycle_monitor.h"

#include "platform/keep_awake/fake_desktop_services.h"
#include "support/fake_logind.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qf {
namespace {

using testing::processUntil;

TEST(SessionLifecycleMonitorTest, SleepAndTheSessionLockFromLogindAreReadOncePerChange) {
  testing::PrivateDesktopBus bus;
  if (!bus.isRunning()) GTEST_SKIP() << "needs dbus-daemon";
  QDBusConnection serviceSide = bus.connect(QStringLiteral("logind"));
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.registerOn(serviceSide));
  SessionLifecycleMonitor monitor(bus.connect(QStringLiteral("monitor")));
  int changes = 0;
  QObject::connect(&monitor, &SessionLifecycleMonitor::changed, [&changes] { ++changes; });
  EXPECT_TRUE(monitor.watching());
  ASSERT_TRUE(processUntil([&] { return logind.sessionQueries == 1; }));

  struct Step {
    const char *name;
    std::function<void()> send;
    bool locked;
    bool sleeping;
  };
  const std::vector<Step> steps = {
      {"sleep", [&] { logind.prepareForSleep(true); }, false, true},
      {"lock while asleep", [&] { logind.sessionSignal(QStringLiteral("Lock")); }, true, true},
      {"wake", [&] { logind.prepareForSleep(false); }, true, false},
      {"unlock", [&] { logind.sessionSignal(QStringLiteral("Unlock")); }, false, false},
  };
  int expectedChanges = 0;
  for (const Step &step : steps) {
    // Sent again until it arrives: the session's signals are subscribed to once logind has answered,
    // and a repeated signal changes nothing.
    ASSERT_TRUE(processUntil([&] {
      step.send();
      return monitor.screenLocked() == step.locked && monitor.sleeping() == step.sleeping;
    })) << step.name;
    EXPECT_EQ(changes, ++expectedChanges) << step.name;
  }
}

TEST(SessionLifecycleMonitorTest, WithoutABusNothingIsWatchedOrReported) {
  SessionLifecycleMonitor monitor(QDBusConnection(QStringLiteral("quillfence-no-session-bus")));
  int changes = 0;
  QObject::connect(&monitor, &SessionLifecycleMonitor::changed, [&changes] { ++changes; });
  processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(monitor.watching());
  EXPECT_FALSE(monitor.screenLocked());
  EXPECT_FALSE(monitor.sleeping());
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace qf
