/*
 * Checks battery readings over a private bus, first with no UPower present and then with a fake
 * display device. One reader serves throughout while the fake's fields change between reads, so a
 * reader that kept an old answer would fail.
 */
#include "platform/power/upower_battery_reader.h"

#include "platform/keep_awake/fake_desktop_services.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(UPowerBatteryReaderTest, ReadsTheDisplayDeviceAndFailsWithoutABattery) {
  testing::PrivateDesktopBus bus;
  if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  UPowerBatteryReader reader(bus.connect(QStringLiteral("client")));
  // No UPower on the bus: no reading.
  EXPECT_THROW(waitForTask(reader.batteryLevel()), BatteryReadError);
  EXPECT_THROW(waitForTask(reader.batteryState()), BatteryReadError);

  testing::FakeUPowerDevice device;
  QDBusConnection service = bus.connect(QStringLiteral("upower"));
  ASSERT_TRUE(device.registerOn(service));
  device.percentage = 56.6;
  // 56.6 must be rounded to 57; cutting off the fraction would give 56.
  EXPECT_EQ(waitForTask(reader.batteryLevel()), 57);
  struct Case {
    uint state;
    BatteryChargeState expected;
  };
  // The mapping is not one to one: codes 2 and 6 both count as discharging.
  const std::vector<Case> cases{{0, BatteryChargeState::undetermined},         {1, BatteryChargeState::charging},
                                {2, BatteryChargeState::discharging},          {4, BatteryChargeState::full},
                                {5, BatteryChargeState::connectedNotCharging}, {6, BatteryChargeState::discharging}};
  for (const auto &entry : cases) {
    device.state = entry.state;
    EXPECT_EQ(waitForTask(reader.batteryState()), entry.expected) << entry.state;
  }
  // With no battery present the level throws, while the state has an undetermined value to return,
  // even though the device still holds code 6 from the loop.
  device.present = false;
  EXPECT_THROW(waitForTask(reader.batteryLevel()), BatteryReadError);
  EXPECT_EQ(waitForTask(reader.batteryState()), BatteryChargeState::undetermined);
}

}  // namespace
}  // namespace qf
